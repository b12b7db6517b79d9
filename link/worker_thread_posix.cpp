// Worker threads on POSIX: detached at start, so nothing ever waits for one.
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "link/worker_thread.h"

namespace {

void* RunBody(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

}  // namespace

bool StartWorkerThread(void (*body)()) {
  // A new thread starts with its creator's signal mask. Signals sent to the process (a Ctrl+C, a
  // logout's SIGTERM) then go to the GUI thread; the faults a thread causes itself stay its own.
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0) return false;

  pthread_attr_t attributes;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    // Nobody joins it: what it holds is released when it ends.
    pthread_t thread;
    started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attributes, RunBody, reinterpret_cast<void*>(body)) == 0;
    pthread_attr_destroy(&attributes);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}
