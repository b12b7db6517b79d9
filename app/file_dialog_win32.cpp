#include <windows.h>
// Needs windows.h first.
#include <commdlg.h>

#include <array>
#include <string>

#include "app/file_dialog.h"
#include "app/modal_owner_win32.h"

namespace {

// Characters the name buffer holds, its terminating NUL included.
constexpr DWORD NameBufferCharacters = 260;

using ShowFileDialog = BOOL(WINAPI*)(OPENFILENAMEW*);

// The dialogs' library brings the printing system with it, whose start costs a noticeable part
// of the program's start-up; it is loaded from the system folder when a dialog is first wanted.
ShowFileDialog FindFileDialog(FileDialogKind kind) {
  static const HMODULE library =
      LoadLibraryExW(L"comdlg32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return nullptr;
  FARPROC found = GetProcAddress(
      library, kind == FileDialogKind::Open ? "GetOpenFileNameW" : "GetSaveFileNameW");
  return reinterpret_cast<ShowFileDialog>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

std::wstring ChooseFileName(FileDialogKind kind, std::wstring_view title,
                            std::wstring_view filterText) {
  const auto show = FindFileDialog(kind);
  if (show == nullptr) return {};
  const std::wstring filter = FilterListFromText(filterText);
  const std::wstring caption(title);
  std::array<wchar_t, NameBufferCharacters> name{};
  ModalOwner scope;
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = scope.owner();
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = NameBufferCharacters;
  dialog.lpstrTitle = caption.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (show(&dialog) == FALSE) return {};
  return name.data();
}
