// Worker threads on Windows: started and their handles let go.
#include <windows.h>

#include "link/worker_thread.h"

namespace {

DWORD WINAPI RunBody(LPVOID body) {
  reinterpret_cast<void (*)()>(body)();
  return 0;
}

}  // namespace

bool StartWorkerThread(void (*body)()) {
  HANDLE thread = CreateThread(nullptr, 0, RunBody, reinterpret_cast<LPVOID>(body), 0, nullptr);
  if (thread == nullptr) return false;
  // The thread is not kept: its handle is released at once and the thread runs on.
  CloseHandle(thread);
  return true;
}
