// The system's open and save dialogs, owned and shown like the message boxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class FileDialogKind : std::uint8_t { Open, Save };

// The full path the user chose; empty when the user cancels or the dialog fails. The dialog
// starts with an empty name and no default extension, and asks nothing about an existing file.
// filterText holds pairs of a description and a pattern, every part ended by "|".
std::wstring ChooseFileName(FileDialogKind kind, std::wstring_view title,
                            std::wstring_view filterText);

// Every "|" becomes a NUL and two NULs end the list, as the Windows dialogs expect.
std::wstring FilterListFromText(std::wstring_view text);
