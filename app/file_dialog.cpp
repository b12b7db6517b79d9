/*
 * Turns "|"-separated filter text into the NUL-separated, double-NUL-ended list the dialogs read.
 */
#include "app/file_dialog.h"

#include <algorithm>

std::wstring FilterListFromText(std::wstring_view text) {
  std::wstring list(text);
  std::replace(list.begin(), list.end(), L'|', L'\0');
  list.append(2, L'\0');
  return list;
}
