// The COM numbering: Wine's rule, what lies beyond its gaps, and the names that stand for a number.
#include "link/com_numbering.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Builds prefix0 up to prefix(count-1) in a set, so iteration is lexical: with count 12, prefix10
// and prefix11 come before prefix2.
std::set<std::string> Series(const std::string& prefix, unsigned count) {
  std::set<std::string> paths;
  for (unsigned index = 0; index < count; ++index) paths.insert(prefix + std::to_string(index));
  return paths;
}

// The first set is taken by value and returned as the union; names in both collapse to one.
std::set<std::string> Join(std::set<std::string> paths, const std::set<std::string>& more) {
  paths.insert(more.begin(), more.end());
  return paths;
}

// Lists the set in lexical order without repeats, the order the cases hand to the numbering.
std::vector<std::string> List(const std::set<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

struct NumberingCase {
  const char* What;
  std::set<std::string> Devices;
  std::vector<std::string> Numbered;  // COM1, COM2, ...
};

// Wine's names come first: ttyS, then ttyUSB, then ttyACM, each from index 0 up to its first
// missing index. Devices past a gap follow, by series and then by numeric index, so ttyUSB3
// precedes ttyUSB10.
TEST(NumberComDevices, WinesRuleFirstThenEveryDeviceBeyondAGap) {
  // ttyS0 to ttyS3 plus one adapter: no gap anywhere, so the adapter simply takes COM5.
  const std::set<std::string> fourAndUsb = Join(Series("/dev/ttyS", 4), {"/dev/ttyUSB0"});
  const NumberingCase cases[] = {
      {"no devices", {}, {}},
      {"four ttyS and an adapter",
       fourAndUsb,
       {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0"}},
      {"series in turn",
       {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"},
       {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}},
      {"a lone replugged adapter", {"/dev/ttyUSB1"}, {"/dev/ttyUSB1"}},
      {"replugged beside ttyS and ACM",
       {"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyACM0"},
       {"/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyUSB1"}},
      {"gap at ttyS1: Wine's names stay, the rest follow",
       {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0"},
       {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS2", "/dev/ttyS3"}},
      {"gaps in every series, by series then index",
       {"/dev/ttyS5", "/dev/ttyUSB3", "/dev/ttyUSB0", "/dev/ttyACM2", "/dev/ttyUSB10",
        "/dev/ttyACM0"},
       {"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS5", "/dev/ttyUSB3", "/dev/ttyUSB10",
        "/dev/ttyACM2"}},
      {"other names are no serial devices",
       {"/dev/ttyS0", "/dev/ttyS01", "/dev/ttyUSB", "/dev/ttyUSBx", "/dev/ttyAMA0", "/dev/tty1",
        "/dev/pts/0", "/tmp/ttyS1", "/dev/serial/ttyS1", "/dev/ttyS-1", "/dev/ttyS1 "},
       {"/dev/ttyS0"}},
      {"USB after 32 ttyS is COM33", Join(Series("/dev/ttyS", 32), {"/dev/ttyUSB0"}),
       [] {
         // Built by a loop because Series yields lexical order, which would put ttyS10 before
         // ttyS2.
         std::vector<std::string> paths;
         for (int n = 0; n < 32; ++n) paths.push_back("/dev/ttyS" + std::to_string(n));
         paths.push_back("/dev/ttyUSB0");
         return paths;
       }()},
  };
  for (const NumberingCase& c : cases) {
    EXPECT_EQ(NumberComDevices(List(c.Devices)), c.Numbered) << c.What;
  }
  // The order of the listing does not matter, nor does a path given twice.
  EXPECT_EQ(NumberComDevices({"/dev/ttyUSB0", "/dev/ttyS3", "/dev/ttyS1", "/dev/ttyS2",
                              "/dev/ttyS0", "/dev/ttyS0"}),
            (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3",
                                      "/dev/ttyUSB0"}));
}

TEST(NumberComDevices, NoMoreThan99Names) {
  // Beyond-the-gap devices come after Wine's names, also when that puts them past COM99.
  const std::vector<std::string> numbered =
      NumberComDevices(List(Join(Series("/dev/ttyS", 120), {"/dev/ttyUSB5"})));
  // ttyS0 to ttyS119 are all Wine's names; only the first 99 are kept, so ttyS99 onward and
  // ttyUSB5 get no number.
  ASSERT_EQ(numbered.size(), 99u);
  EXPECT_EQ(numbered.front(), "/dev/ttyS0");
  EXPECT_EQ(numbered.back(), "/dev/ttyS98");
}

// Only upper-case COM followed by ASCII digits 1 to 99 with no leading zero counts; anything else,
// a full-width digit or a device path included, gives 0.
TEST(ComPortNumber, OnlyCOMAndANumberFrom1To99NamesAPort) {
  const std::pair<const wchar_t*, int> names[] = {
      {L"COM1", 1},  {L"COM9", 9},        {L"COM10", 10},    {L"COM99", 99},    {L"", 0},
      {L"COM", 0},   {L"COM0", 0},        {L"COM01", 0},     {L"COM007", 0},    {L"COM100", 0},
      {L"com1", 0},  {L"Com1", 0},        {L"COM1 ", 0},     {L" COM1", 0},     {L"COM+1", 0},
      {L"COM-1", 0}, {L"COM1x", 0},       {L"COMx", 0},      {L"COM\uff11", 0}, {L"LPT1", 0},
      {L"COM 1", 0}, {L"\\\\.\\COM1", 0}, {L"/dev/ttyS0", 0}};
  // PrintToString shows the failing name quoted, so an empty or blank-padded name stays visible.
  for (const auto& [name, number] : names) {
    EXPECT_EQ(ComPortNumber(name), number) << testing::PrintToString(std::wstring(name));
  }
}

}  // namespace
