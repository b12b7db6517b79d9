// Modal message boxes, owned by the program's active window when it has one. Each blocks the
// calling thread until the user has answered.
#pragma once

#include <string_view>

// The box titled "Error" with the error icon and a single OK button.
void ShowErrorBox(std::wstring_view text);

// A box with an empty title, the warning icon and the buttons Yes and No, Yes the default; true
// unless the user answered No.
bool AskYesNo(std::wstring_view question);
