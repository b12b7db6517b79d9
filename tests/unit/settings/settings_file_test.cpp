// Load File and Save File against recording stand-ins for the dialogs, the boxes, the log and the
// file system: the order of effects on every way out.
#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity_log.h"
#include "app/file_dialog.h"
#include "app/message_box.h"
#include "settings/file_access.h"
#include "settings/settings_image.h"

namespace {

// What the stand-ins answer, and what they saw, in order.
struct Script {
  // What the open and save dialogs return. An empty name plays a cancelled dialog.
  std::wstring ChosenName;
  // How many bytes ReadSettingsFile fills and reports. SettingsCount stands for a complete file.
  std::size_t BytesRead = 0;
  // Answer of OpensForReading, which the save path uses to find an existing target.
  bool Opens = false;
  bool AnswerYes = true;
  bool Writes = true;
};

// These are globals so the free functions below can reach them. SetUp resets both before each
// case.
Script Answers;
// Each recorder appends one line for its call, so a test compares the whole sequence of effects at
// once.
std::vector<std::string> Effects;

// The texts involved are all ASCII.
std::string Narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

// Gives a known byte for each index, for example 1 for i = 0 and 14 for i = 1, so the loaded image
// can be checked position by position.
std::uint8_t FileByte(int i) { return static_cast<std::uint8_t>(i * 13 + 1); }

}  // namespace

// Defined at namespace scope with the signatures the handlers call, so LoadSettingsFile and
// SaveSettingsFile reach these recorders. The recorded line has the same form as LoadDialog and
// SaveDialog.
std::wstring ChooseFileName(FileDialogKind kind, std::wstring_view title,
                            std::wstring_view filterText) {
  Effects.push_back(std::string(kind == FileDialogKind::Open ? "open" : "save") + " dialog " +
                    Narrow(title) + " | " + Narrow(filterText));
  return Answers.ChosenName;
}

void ShowErrorBox(std::wstring_view text) { Effects.push_back("box " + Narrow(text)); }

bool AskYesNo(std::wstring_view question) {
  Effects.push_back("ask " + Narrow(question));
  return Answers.AnswerYes;
}

void AppendLogEntry(std::wstring_view message) { Effects.push_back("log " + Narrow(message)); }

std::size_t ReadSettingsFile(const std::wstring& name,
                             std::span<std::uint8_t, SettingsCount> staged) {
  Effects.push_back("read " + Narrow(name));
  // Fills only the first BytesRead bytes of the staging area, as a short read would.
  for (std::size_t i = 0; i < Answers.BytesRead; ++i) staged[i] = FileByte(static_cast<int>(i));
  return Answers.BytesRead;
}

bool OpensForReading(const std::wstring& name) {
  Effects.push_back("opens? " + Narrow(name));
  return Answers.Opens;
}

bool WriteSettingsFile(const std::wstring& name) {
  Effects.push_back("write " + Narrow(name));
  return Answers.Writes;
}

// Lowers only A to Z in place, which is enough for the ASCII names used here.
void LowerCase(wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text >= L'A' && *text <= L'Z') *text = static_cast<wchar_t>(*text - L'A' + L'a');
  }
}

namespace {

// The first effect of every load and of every save: dialog kind, title and filter text.
const std::string LoadDialog = "open dialog Please choose file to load | Setting (*.set)|*.set;";
const std::string SaveDialog = "save dialog Please choose file to save | Setting (*.set)|*.set;";

class SettingsFileHandlers : public ::testing::Test {
 protected:
  // Also called again for each table row, so every case starts with default answers, no effects
  // and an all-0x5A image.
  void SetUp() override {
    Answers = Script{};
    Effects.clear();
    std::fill(SettingsImage.begin(), SettingsImage.end(), std::uint8_t{0x5A});
  }

  static bool ImageUnchanged() {
    return std::all_of(SettingsImage.begin(), SettingsImage.end(),
                       [](std::uint8_t b) { return b == 0x5A; });
  }
};

struct LoadCase {
  const char* Way;
  std::wstring Chosen;
  std::size_t BytesRead;
  std::vector<std::string> Effects;
};

// Every failed load shows the box before the log, and the log ends with the chosen name. A
// cancelled dialog still reaches the read, with an empty name. The double space comes from the
// logged message itself starting with a space.
TEST_F(SettingsFileHandlers, LoadOrderOfEffectsOnEveryWayOut) {
  const LoadCase cases[] = {
      {"cancelled",
       L"",
       0,
       {LoadDialog, "read ", "box May not load the file!", "log  May not load the file:"}},
      {"refused",
       L"/home/op/radio.set",
       0,
       {LoadDialog, "read /home/op/radio.set", "box May not load the file!",
        "log  May not load the file:/home/op/radio.set"}},
      {"short read",
       L"/home/op/radio.set",
       SettingsCount - 1,
       {LoadDialog, "read /home/op/radio.set", "box May not load the file!",
        "log  May not load the file:/home/op/radio.set"}},
  };
  for (const LoadCase& c : cases) {
    SetUp();
    Answers.ChosenName = c.Chosen;
    Answers.BytesRead = c.BytesRead;
    LoadSettingsFile();
    // EXPECT rather than ASSERT, so every row reports its result; Way names the row that failed.
    EXPECT_EQ(Effects, c.Effects) << c.Way;
    // A failed load must leave the image untouched, even after a short read filled part of the
    // staging area.
    EXPECT_TRUE(ImageUnchanged()) << c.Way;
  }
}

TEST_F(SettingsFileHandlers, LoadedFileFillsTheImageThenTheLogSaysSo) {
  // A name without .set is read exactly as chosen, because loading appends no extension.
  Answers.ChosenName = L"/home/op/radio";
  Answers.BytesRead = SettingsCount;
  LoadSettingsFile();
  EXPECT_EQ(Effects, (std::vector<std::string>{LoadDialog, "read /home/op/radio",
                                               "log  Load file:/home/op/radio"}));
  // Each loaded byte must equal FileByte of its index.
  for (int i = 0; i < SettingsCount; ++i) ASSERT_EQ(SettingsImage[i], FileByte(i)) << i;
  EXPECT_EQ(SettingsImage[SettingsCount], 0x5A) << "the spare byte is never loaded";
}

struct SaveCase {
  const char* Way;
  std::wstring Chosen;
  bool Opens;
  bool AnswerYes;
  bool Writes;
  std::vector<std::string> Effects;
};

// The existence check and the write both use the name with .set appended when needed, for example
// report.txt becomes report.txt.set. A cancelled save logs without a colon or a name. A declined
// overwrite ends right after the question, with no box and no log. A refused write gives the box
// and then the log, whether or not the file existed.
TEST_F(SettingsFileHandlers, SaveOrderOfEffectsOnEveryWayOut) {
  const SaveCase cases[] = {
      {"cancelled",
       L"",
       false,
       true,
       true,
       {SaveDialog, "box May not create the file!", "log  May not create the file"}},
      {"new file, extension added",
       L"/home/op/report",
       false,
       true,
       true,
       {SaveDialog, "opens? /home/op/report.set", "write /home/op/report.set",
        "log  Save file:/home/op/report.set"}},
      {"own extension kept",
       L"/home/op/report.SET",
       false,
       true,
       true,
       {SaveDialog, "opens? /home/op/report.SET", "write /home/op/report.SET",
        "log  Save file:/home/op/report.SET"}},
      {"exists, answered No",
       L"/home/op/report",
       true,
       false,
       true,
       {SaveDialog, "opens? /home/op/report.set", "ask File exists, replace?"}},
      {"exists, answered Yes",
       L"/home/op/report.txt",
       true,
       true,
       true,
       {SaveDialog, "opens? /home/op/report.txt.set", "ask File exists, replace?",
        "write /home/op/report.txt.set", "log  Save file:/home/op/report.txt.set"}},
      {"write refused",
       L"/home/op/report",
       false,
       true,
       false,
       {SaveDialog, "opens? /home/op/report.set", "write /home/op/report.set",
        "box May not create the file!", "log  May not create the file:/home/op/report.set"}},
      {"exists, Yes, write refused",
       L"/ro/a.set",
       true,
       true,
       false,
       {SaveDialog, "opens? /ro/a.set", "ask File exists, replace?", "write /ro/a.set",
        "box May not create the file!", "log  May not create the file:/ro/a.set"}},
  };
  for (const SaveCase& c : cases) {
    SetUp();
    Answers.ChosenName = c.Chosen;
    Answers.Opens = c.Opens;
    Answers.AnswerYes = c.AnswerYes;
    Answers.Writes = c.Writes;
    SaveSettingsFile();
    EXPECT_EQ(Effects, c.Effects) << c.Way;
    // Saving only reads the image, so it must stay all 0x5A.
    EXPECT_TRUE(ImageUnchanged()) << c.Way;
  }
}

}  // namespace
