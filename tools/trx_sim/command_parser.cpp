/*
 * Splits incoming bytes, however they are chunked, into read, write, rejected and garbage events,
 * and keeps an unfinished command in the parser's pending string between calls. FeedParser walks
 * pending. Bytes before an 'X' become garbage. At an 'X', MatchCommand decides whether the text is
 * still a possible prefix, cannot be a command, or is complete. CommandEvent then checks the
 * address and value ranges of complete commands. Each event records how many bytes of the current
 * feed had arrived by its end.
 */
#include "tools/trx_sim/command_parser.h"

namespace {

constexpr int kWireOffset = 1000;
constexpr int kAddressCount = 1024;

enum class Match : std::uint8_t { kPrefix, kMismatch, kComplete };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// text[0] is 'X'. On kComplete, *length is the command's length.
Match MatchCommand(std::string_view text, std::size_t* length) {
  if (text.size() < 2) return Match::kPrefix;
  if (text[1] != 'L' && text[1] != 'S') return Match::kMismatch;
  for (std::size_t i = 2; i < 6; ++i) {
    if (i >= text.size()) return Match::kPrefix;
    if (!IsDigit(text[i])) return Match::kMismatch;
  }
  if (text[1] == 'L') {
    if (text.size() < 7) return Match::kPrefix;
    if (text[6] != ';') return Match::kMismatch;
    *length = 7;
    return Match::kComplete;
  }
  if (text.size() < 7) return Match::kPrefix;
  if (text[6] != ' ') return Match::kMismatch;
  for (std::size_t i = 7; i < 11; ++i) {
    if (i >= text.size()) return Match::kPrefix;
    if (text[i] == ';' && i > 7) {
      *length = i + 1;
      return Match::kComplete;
    }
    if (!IsDigit(text[i]) || i == 10) return Match::kMismatch;
  }
  return Match::kMismatch;
}

ParseEvent CommandEvent(std::string_view text) {
  ParseEvent event{ParseEventKind::kRejected, std::string(text), 0, 0, 0};
  // The four wire digits less 1000: "XL1005;" gives address 5, while wire 0999 or 2024 falls
  // outside 0..1023 and stays rejected.
  const int address = DigitsValue(text.substr(2, 4)) - kWireOffset;
  if (address < 0 || address >= kAddressCount) return event;
  event.address = address;
  if (text[1] == 'L') {
    event.kind = ParseEventKind::kRead;
    return event;
  }
  // Skips "XS", the four digits and the space (seven bytes) and drops the final ';'.
  const std::string_view digits = text.substr(7, text.size() - 8);
  // The program never sends leading zeros; the radio is strict so such a fault shows.
  if (digits.size() > 1 && digits[0] == '0') return event;
  event.value = DigitsValue(digits);
  if (event.value > 255) return event;
  event.kind = ParseEventKind::kWrite;
  return event;
}

}  // namespace

std::vector<ParseEvent> FeedParser(CommandParser& parser, std::string_view bytes) {
  std::vector<ParseEvent> events;
  std::string& pending = parser.pending;
  // Bytes of this feed not yet in pending; pending always starts with 'X' or is empty.
  const std::size_t carried = pending.size();
  pending.append(bytes);
  std::size_t start = 0;
  // Maps a position in pending to a count of this feed's bytes: with "XL1" carried and "005;" fed,
  // the command ends at 7, which is 4 bytes into the feed.
  auto end_in_feed = [&](std::size_t end) { return end > carried ? end - carried : 0; };
  while (start < pending.size()) {
    if (pending[start] != 'X') {
      std::size_t next = pending.find('X', start);
      if (next == std::string::npos) next = pending.size();
      events.push_back(
          {ParseEventKind::kGarbage, pending.substr(start, next - start), 0, 0, end_in_feed(next)});
      start = next;
      continue;
    }
    std::size_t length = 0;
    const std::string_view rest = std::string_view(pending).substr(start);
    const Match match = MatchCommand(rest, &length);
    // The rest of pending may still become a command, so it waits for the next feed.
    if (match == Match::kPrefix) break;
    if (match == Match::kMismatch) {
      // Searching from start + 1 makes this 'X' part of the garbage, so the loop always advances.
      std::size_t next = pending.find('X', start + 1);
      if (next == std::string::npos) next = pending.size();
      events.push_back(
          {ParseEventKind::kGarbage, pending.substr(start, next - start), 0, 0, end_in_feed(next)});
      start = next;
      continue;
    }
    ParseEvent event = CommandEvent(rest.substr(0, length));
    event.end_in_feed = end_in_feed(start + length);
    events.push_back(std::move(event));
    start += length;
  }
  // Only the unfinished prefix, or nothing, is left for the next call.
  pending.erase(0, start);
  return events;
}
