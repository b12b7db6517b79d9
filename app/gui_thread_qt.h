// What the Qt shell's files share: calls carried over to the GUI thread, and the owner of a
// modal box or dialog.
#pragma once

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include "app/main_window.h"

// Runs function on the GUI thread while the calling thread waits; calls from one thread keep their
// order. Once shutdown has begun it does nothing. The call is queued on the application object,
// which lives until the process ends, never on a widget that shutdown deletes.
template <typename Function>
void RunOnGuiThread(const Function& function) {
  if (ShellShuttingDown()) return;
  QCoreApplication* application = QCoreApplication::instance();
  if (QThread::currentThread() == application->thread()) {
    function();
    return;
  }
  // Shutdown may begin while the call waits in the queue.
  QMetaObject::invokeMethod(
      application,
      [&function] {
        if (!ShellShuttingDown()) function();
      },
      Qt::BlockingQueuedConnection);
}

// Our active window, which owns the next modal box or dialog; none when another program's window
// is active.
inline QWidget* ModalOwner() { return QApplication::activeWindow(); }
