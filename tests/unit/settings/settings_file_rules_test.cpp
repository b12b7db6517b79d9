/*
 * Tests the rules behind settings files without touching the file system. WithSetExtension keeps a
 * name that already ends in .set in any case and appends .set otherwise. FitsPathLimit is checked
 * against MaxPathCharacters, ScratchNameBeside must give distinct names beside the target, and
 * CommitLoadedImage must copy only an image of exactly SettingsCount bytes into SettingsImage.
 */
#include "settings/settings_file_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "settings/settings_image.h"

namespace {

using namespace std::string_literals;

// Stands in for CharLowerW: enough for the letters the cases use.
void LowerAscii(wchar_t* text) {
  // Lowers only A to Z in place, so the non-ASCII names in the table pass through unchanged.
  for (; *text != L'\0'; ++text) {
    if (*text >= L'A' && *text <= L'Z') *text = static_cast<wchar_t>(*text - L'A' + L'a');
  }
}

TEST(ExtensionRule, TableOfNames) {
  struct Case {
    const wchar_t* name;
    const wchar_t* saved;
  };
  // Only a dotted .set ending, in any case, is kept. .se, .sets and a bare set get .set appended,
  // an empty name becomes .set, and dots in folder names do not count.
  const Case cases[] = {
      {L"report", L"report.set"},
      {L"report.set", L"report.set"},
      {L"report.SET", L"report.SET"},
      {L"report.Set", L"report.Set"},
      {L"report.txt", L"report.txt.set"},
      {L"report.se", L"report.se.set"},
      {L"report.sets", L"report.sets.set"},
      {L"REPORT", L"REPORT.set"},
      {L"C:\\Data\\My.Radio\\report", L"C:\\Data\\My.Radio\\report.set"},
      {L".set", L".set"},
      {L".SeT", L".SeT"},
      {L"set", L"set.set"},
      {L".se", L".se.set"},
      {L"x", L"x.set"},
      {L"", L".set"},
      {L"Einstellungen_M\u00fcller_\u8a2d\u5b9a.set",
       L"Einstellungen_M\u00fcller_\u8a2d\u5b9a.set"},
      {L"\u8a2d\u5b9a", L"\u8a2d\u5b9a.set"},
  };
  for (const Case& c : cases) {
    // The lowering function is passed in, so the rule compares case without depending on a
    // platform call.
    EXPECT_EQ(WithSetExtension(c.name, LowerAscii), c.saved)
        << "name: " << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(PathLimit, RoomForTheNulOnly) {
  // MaxPathCharacters - 1 fits and MaxPathCharacters does not: one position is kept for the
  // terminating NUL.
  EXPECT_TRUE(FitsPathLimit(std::wstring(MaxPathCharacters - 1, L'a')));
  EXPECT_FALSE(FitsPathLimit(std::wstring(MaxPathCharacters, L'a')));
  // The longest name a dialog can return, once ".set" is appended, no longer fits.
  const std::wstring longest = L"C:\\" + std::wstring(MaxPathCharacters - 4, L'a');
  // longest has 3 + MaxPathCharacters - 4 = MaxPathCharacters - 1 characters, the most that fits.
  // The four characters of .set push it over.
  ASSERT_TRUE(FitsPathLimit(longest));
  EXPECT_FALSE(FitsPathLimit(WithSetExtension(longest, LowerAscii)));
}

TEST(ScratchName, SameFolderAndLengthAndNeverTheTarget) {
  const std::wstring target = L"Z:\\tmp\\dir.x\\report.SET";
  std::vector<std::wstring> names;
  // Every attempt must give a name of the target's length, in the target's folder and without a
  // .set ending, so a scratch file is never taken for a settings file.
  for (unsigned attempt = 0; attempt < ScratchNameAttempts; ++attempt) {
    const std::wstring scratch = ScratchNameBeside(target, attempt);
    EXPECT_EQ(scratch.size(), target.size());
    EXPECT_EQ(scratch.substr(0, scratch.rfind(L'\\')), L"Z:\\tmp\\dir.x");
    EXPECT_NE(WithSetExtension(scratch, LowerAscii), scratch) << "looks like a settings file";
    names.push_back(scratch);
  }
  // Sorting brings equal names together, so adjacent_find reaching end proves all attempts differ.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(CommitLoadedImage, OnlyAWholeImageIsTaken) {
  // 0x5A marks untouched bytes. The source runs 0, 1, 2, and so on, so a partial copy would show.
  std::fill(SettingsImage.begin(), SettingsImage.end(), std::uint8_t{0x5A});
  std::vector<std::uint8_t> bytes(SettingsCount);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});

  // 0, 1 and SettingsCount - 1 cover an empty input, a minimal one and one that is one byte short.
  for (std::size_t shortCount : {std::size_t{0}, std::size_t{1}, std::size_t{SettingsCount - 1}}) {
    EXPECT_FALSE(CommitLoadedImage(std::span(bytes.data(), shortCount)));
    EXPECT_TRUE(std::all_of(SettingsImage.begin(), SettingsImage.end(),
                            [](std::uint8_t b) { return b == 0x5A; }))
        << shortCount << " bytes changed the image";
  }
  std::vector<std::uint8_t> tooMany(SettingsCount + 1, 0x01);
  EXPECT_FALSE(CommitLoadedImage(tooMany));
  EXPECT_EQ(SettingsImage[0], 0x5A);

  ASSERT_TRUE(CommitLoadedImage(bytes));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), SettingsImage.begin()));
  // SettingsImage has a byte at index SettingsCount that a load must leave alone.
  EXPECT_EQ(SettingsImage[SettingsCount], 0x5A) << "the spare byte is never loaded";
}

}  // namespace
