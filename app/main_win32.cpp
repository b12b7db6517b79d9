#include <windows.h>
// commctrl.h and objbase.h need windows.h first.
#include <commctrl.h>
#include <objbase.h>

#include "app/program.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Never load a DLL planted beside the exe or in a folder the user browsed to.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  // The file dialogs need the component library on this thread.
  if (FAILED(CoInitialize(nullptr))) return 0;
  RunProgram();
}

void EndProcess() { ExitProcess(0); }
