/*
 * Carries out Load File and Save File: a file dialog supplies the name, the file-access functions
 * do the work, and each outcome is logged, with an error box on failure. Loading goes through a
 * staging array, so a failed or short read leaves the settings image as it was.
 */
#include "settings/settings_file.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "app/activity_log.h"
#include "app/file_dialog.h"
#include "app/message_box.h"
#include "settings/file_access.h"
#include "settings/settings_file_rules.h"
#include "settings/settings_image.h"

namespace {

constexpr std::wstring_view SettingsFilterText = L"Setting (*.set)|*.set;";

}  // namespace

void LoadSettingsFile() {
  const std::wstring name =
      ChooseFileName(FileDialogKind::Open, L"Please choose file to load", SettingsFilterText);
  std::array<std::uint8_t, SettingsCount> staged{};
  const std::size_t read = ReadSettingsFile(name, staged);
  // Only a complete file reaches the image.
  if (CommitLoadedImage(std::span(staged.data(), read))) {
    AppendLogEntry(L" Load file:" + name);
    return;
  }
  ShowErrorBox(L"May not load the file!");
  AppendLogEntry(L" May not load the file:" + name);
}

void SaveSettingsFile() {
  std::wstring name =
      ChooseFileName(FileDialogKind::Save, L"Please choose file to save", SettingsFilterText);
  if (name.empty()) {
    ShowErrorBox(L"May not create the file!");
    AppendLogEntry(L" May not create the file");
    return;
  }
  name = WithSetExtension(std::move(name), LowerCase);
  // A file another program holds open fails this probe, so no prompt appears, and
  // WriteSettingsFile then refuses to overwrite it.
  if (OpensForReading(name) && !AskYesNo(L"File exists, replace?")) return;
  if (WriteSettingsFile(name)) {
    AppendLogEntry(L" Save file:" + name);
    return;
  }
  ShowErrorBox(L"May not create the file!");
  AppendLogEntry(L" May not create the file:" + name);
}
