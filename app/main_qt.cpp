#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>

#include "app/program.h"
#include "link/port_survey.h"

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
  _exit(0);
}
