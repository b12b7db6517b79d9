/*
 * Checks that FilterListFromText turns each bar into a NUL and then appends two more NULs, so a
 * trailing bar leaves three at the end.
 */
#include "app/file_dialog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(FilterList, EveryBarBecomesNulAndTwoNulsEndTheList) {
  struct Case {
    std::wstring_view Text;
    // The expected lists use the s suffix so the embedded NULs stay inside the wstring instead of
    // ending the literal.
    std::wstring List;
  };
  const Case cases[] = {
      {L"Setting (*.set)|*.set;", L"Setting (*.set)\0*.set;\0\0"s},
      {L"A|a|B|b|", L"A\0a\0B\0b\0\0\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterListFromText(c.Text), c.List) << testing::PrintToString(std::wstring(c.Text));
  }
}

}  // namespace
