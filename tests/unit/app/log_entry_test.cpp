/*
 * Checks FormatLogEntry: hour, minute and second become a zero-padded HH:MM:SS stamp, and the
 * message follows it unchanged, so any blank between them must come from the message itself.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/activity_log.h"

namespace {

// Each case holds the clock fields, the message and the exact line expected; name also becomes the
// generated test name, so it must be unique and made of letters and digits.
struct StampCase {
  const char* name;
  int hour, minute, second;
  const wchar_t* message;
  const wchar_t* line;
};

// Failure messages and test listings show the case by its name, not its bytes.
void PrintTo(const StampCase& c, std::ostream* out) { *out << c.name; }

class LogEntryFormat : public testing::TestWithParam<StampCase> {};

TEST_P(LogEntryFormat, StampThenMessageWithNothingBetween) {
  const StampCase& c = GetParam();
  EXPECT_EQ(FormatLogEntry(c.hour, c.minute, c.second, c.message), c.line);
}

// An empty message leaves the bare stamp, and a non-ASCII path passes through the wide string
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEntryFormat,
    testing::Values(StampCase{"LeadingBlank", 9, 5, 3, L" Start program",
                              L"09:05:03 Start program"},
                    StampCase{"NoLeadingBlank", 14, 0, 0, L"TRX reading!", L"14:00:00TRX reading!"},
                    StampCase{"Midnight", 0, 0, 0, L" Save file:", L"00:00:00 Save file:"},
                    StampCase{"LastSecondTrailingBlank", 23, 59, 59, L" Can't open port: ",
                              L"23:59:59 Can't open port: "},
                    StampCase{"EmptyMessage", 10, 10, 10, L"", L"10:10:10"},
                    StampCase{"NonAsciiPath", 7, 8, 9, L" Load file:Z:\\tmp\\Müller.set",
                              L"07:08:09 Load file:Z:\\tmp\\Müller.set"}),
    [](const testing::TestParamInfo<StampCase>& c) { return std::string(c.param.name); });

}  // namespace
