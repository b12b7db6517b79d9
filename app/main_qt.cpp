#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>

#include "app/program.h"
#include "link/port_survey.h"

// GCC names an AddressSanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define QM_CHECK_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_CHECK_LEAKS 1
#endif
#endif
#ifdef QM_CHECK_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

int main(int, char** argv) {
  BeginPortSurvey();
  // The program has no command line, so Qt's own options are not taken from it either.
  int arguments = 1;
  // At 125 % or 150 % the window is drawn at that scale, not rounded to 100 % or 200 %.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication application(arguments, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quellmark.ico")));
  RunProgram();
}

void EndProcess() {
  std::fflush(nullptr);
#ifdef QM_CHECK_LEAKS
  // _exit skips the leak check the sanitizer makes at a normal exit: it is made here instead.
  __lsan_do_leak_check();
#endif
  _exit(0);
}
