// What the Qt shell's files share: calls carried over to the GUI thread, and the owner of a
// modal box or dialog.
#pragma once

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include "app/main_window.h"
#include "app/thread_sanitizer_marks.h"

// Qt carries a blocking call to the GUI thread in a queue and wakes the caller on a semaphore,
// both inside its library where ThreadSanitizer sees no ordering: the calls below mark it.

// The call as Qt queues it. Qt copies it into the event it posts, and the last copy is made after
// all the caller wrote, Qt's own parts of the event included: each copy hands over at its own
// address, where the call takes over before it reads anything. The end of the call hands over to
// the woken caller, and to whichever thread frees the copy.
template <typename Function>
class GuiCall {
 public:
  explicit GuiCall(const Function& function) : function_(&function) {}
  GuiCall(const GuiCall& other) : function_(other.function_) { MarkHandOver(this); }
  GuiCall& operator=(const GuiCall&) = delete;
  ~GuiCall() { MarkTakeOver(function_); }

  // Shutdown may begin while the call waits in the queue.
  void operator()() const {
    MarkTakeOver(this);
    if (!ShellShuttingDown()) (*function_)();
    MarkHandOver(function_);
  }

 private:
  const Function* function_;
};

// True when the call needs no queue: dropped once shutdown has begun, run at once on the GUI
// thread itself.
template <typename Function>
bool SettledWithoutQueue(const Function& function) {
  if (ShellShuttingDown()) return true;
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) return false;
  function();
  return true;
}

// Runs function on the GUI thread while the calling thread waits; calls from one thread keep their
// order. Once shutdown has begun it does nothing. The call is queued on the application object,
// which lives until the process ends, never on a widget that shutdown deletes.
template <typename Function>
void RunOnGuiThread(const Function& function) {
  if (SettledWithoutQueue(function)) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), GuiCall(function),
                            Qt::BlockingQueuedConnection);
  MarkTakeOver(&function);
}

// A call posted to the GUI thread, which the caller does not wait for: it owns what it runs. Each
// copy hands over at its own address, where the call takes over; the call hands over there in turn
// to whichever thread ends the copy (Qt frees it on the thread that lets go of it last).
template <typename Function>
class PostedGuiCall {
 public:
  explicit PostedGuiCall(const Function& function) : function_(function) {}
  PostedGuiCall(const PostedGuiCall& other) : function_(other.function_) { MarkHandOver(this); }
  PostedGuiCall& operator=(const PostedGuiCall&) = delete;
  ~PostedGuiCall() { MarkTakeOver(this); }

  void operator()() const {
    MarkTakeOver(this);
    if (!ShellShuttingDown()) function_();
    MarkHandOver(this);
  }

 private:
  Function function_;
};

// Runs function on the GUI thread without waiting for it, in order with the calls above: for
// what a job only shows, so that the job's next exchange does not wait on the window. Once
// shutdown has begun it does nothing.
template <typename Function>
void PostToGuiThread(const Function& function) {
  if (SettledWithoutQueue(function)) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), PostedGuiCall(function),
                            Qt::QueuedConnection);
}

// Our active window, which owns the next modal box or dialog; none when another program's window
// is active.
inline QWidget* ModalOwner() { return QApplication::activeWindow(); }
