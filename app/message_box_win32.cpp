/*
 * Shows the message boxes with MessageBoxW. A ModalOwner, built just before the box and destroyed
 * once it returns, picks this process's foreground window as the owner. Meanwhile it takes the
 * topmost flag off the calling thread's other visible windows and disables them, then restores
 * both in its destructor.
 */
#include <windows.h>

#include <string>

#include "app/main_window.h"
#include "app/message_box.h"
#include "app/modal_owner_win32.h"

ModalOwner::ModalOwner() {
  HWND foreground = GetForegroundWindow();
  DWORD process = 0;
  if (foreground != nullptr) GetWindowThreadProcessId(foreground, &process);
  if (process == GetCurrentProcessId()) owner_ = foreground;
  EnumThreadWindows(GetCurrentThreadId(), Collect, reinterpret_cast<LPARAM>(this));
}

BOOL CALLBACK ModalOwner::Collect(HWND window, LPARAM self) {
  auto* scope = reinterpret_cast<ModalOwner*>(self);
  // The owner and hidden windows are left as they are; returning TRUE keeps the enumeration going.
  if (window == scope->owner_ || !IsWindowVisible(window)) return TRUE;
  if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) {
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    scope->untopped_.push_back(window);
  }
  if (IsWindowEnabled(window)) {
    EnableWindow(window, FALSE);
    scope->disabled_.push_back(window);
  }
  return TRUE;
}

ModalOwner::~ModalOwner() {
  for (HWND window : disabled_) EnableWindow(window, TRUE);
  for (HWND window : untopped_) {
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

namespace {

int ShowMessageBox(std::wstring_view text, const wchar_t* title, UINT style) {
  // A job still running at shutdown must not put up a box over a window that is going away.
  if (ShellShuttingDown()) return 0;
  const std::wstring shown(text);
  // scope lives until MessageBoxW returns, so the other windows stay changed exactly while the box
  // is up.
  ModalOwner scope;
  return MessageBoxW(scope.owner(), shown.c_str(), title, style);
}

}  // namespace

void ShowErrorBox(std::wstring_view text) { ShowMessageBox(text, L"Error", MB_ICONERROR | MB_OK); }

bool AskYesNo(std::wstring_view question) {
  // When shutdown skips the box, 0 is not IDNO, so the answer counts as Yes.
  return ShowMessageBox(question, L"", MB_ICONWARNING | MB_YESNO) != IDNO;
}
