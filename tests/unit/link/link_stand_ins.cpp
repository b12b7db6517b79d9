/*
 * Replaces the serial port, clock, window, log, message box and thread calls with fakes that keep
 * their state in globals. Time moves only through SleepMilliseconds; bytes queued by Arrive become
 * readable once a BytesWaiting poll finds them due. Writes go to an optional transceiver that
 * answers XL and XS commands from Trx memory. Window and port calls append texts to Effects in
 * call order, and ResetStandIns restores the defaults before each test.
 */
#include "tests/unit/link/link_stand_ins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "app/activity_log.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "link/port_survey.h"
#include "link/serial_port.h"
#include "link/sleep_clock.h"

FakeLine Line;
std::vector<std::string> Effects;
std::wstring SelectedPort;
FakeTrx Trx;

namespace {

// The texts involved are all ASCII.
std::string Narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

// Copies each due arrival into Queue in the order queued; erase_if with the same test then drops
// exactly the copied ones.
void DeliverArrivals() {
  auto due = [](const FakeArrival& a) { return a.AtMilliseconds <= Line.NowMilliseconds; };
  for (const FakeArrival& arrival : Line.Pending) {
    if (due(arrival)) {
      Line.Queue.insert(Line.Queue.end(), arrival.Bytes.begin(), arrival.Bytes.end());
    }
  }
  std::erase_if(Line.Pending, due);
}

// Digits from first to last, or -1 when there are none or anything else among them.
int Number(std::string_view text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone accepts a leading part; requiring end to reach the text's end turns "12x"
  // into -1, while "1005" gives 1005.
  return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

void AnswerLikeTrx(const std::string& command) {
  const std::string_view text(command);
  // Characters 2 to 5 hold the address plus 1000: "XL1005;" gives address 5.
  const int address = text.size() >= 7 ? Number(text.substr(2, 4)) - 1000 : -1;
  const bool read = text.size() == 7 && text.starts_with("XL") && text.ends_with(';');
  const bool write =
      text.size() >= 9 && text.starts_with("XS") && text[6] == ' ' && text.ends_with(';');
  // Anything outside 0 to 1023 or of the wrong shape fails the test and gets no answer.
  if (address < 0 || address >= 1024 || !(read || write)) {
    ADD_FAILURE() << "not a command: " << command;
    return;
  }
  // Addresses at or above SilentFrom stay silent, like a device that never answers.
  if (address >= Trx.SilentFrom) {
    return;
  }
  if (read) {
    char reply[8];
    // "R:", three digits and ';' are seven characters, plus the NUL fits in 8: memory 7 gives
    // "R:007;", due 2 ms later.
    std::snprintf(reply, sizeof reply, "R:%03u;", unsigned{Trx.Memory[address]});
    Arrive(2, reply);
    return;
  }
  // The value lies between the blank at index 6 and the final ';': "XS1005 42;" gives "42".
  const int value = Number(text.substr(7, text.size() - 8));
  if (value < 0 || value > 255) {
    ADD_FAILURE() << "bad value: " << command;
    return;
  }
  Trx.Memory[address] = static_cast<uint8_t>(value);
  Arrive(2, "W:0;");
}

}  // namespace

void ResetStandIns() {
  Line = FakeLine{};
  Line.PortOpens = [](const std::wstring&) { return true; };
  Effects.clear();
  SelectedPort = L"COM1";
  Trx = FakeTrx{};
}

void Arrive(uint64_t delayMilliseconds, std::string_view bytes) {
  Line.Pending.push_back({Line.NowMilliseconds + delayMilliseconds, std::string(bytes)});
}

void AttachFakeTrx() { Line.Transceiver = AnswerLikeTrx; }

void SurveyPorts() { Effects.push_back("survey"); }

void EndPortSurvey() { Effects.push_back("survey ended"); }

intptr_t OpenPort(const std::wstring& name, const SerialLineSettings& settings) {
  Effects.push_back("open " + Narrow(name));
  EXPECT_EQ(settings.BaudRate, 9600);
  // A second open while already open fails, as does a name PortOpens refuses; Effects records the
  // attempt either way.
  if (Line.Open || !Line.PortOpens(name)) {
    return 0;
  }
  Line.Open = true;
  return 1;
}

void ClosePort() {
  Effects.push_back("close");
  Line.Open = false;
}

int32_t BytesWaiting() {
  ++Line.Counts;
  if (!Line.Open) {
    return 0;
  }
  // The hook runs before delivery, so a test can act just before bytes become visible.
  if (Line.BeforeCount) {
    Line.BeforeCount();
  }
  DeliverArrivals();
  return static_cast<int32_t>(Line.Queue.size());
}

int32_t ReadBytes(uint8_t* buffer, int32_t count) {
  if (!Line.Open) {
    return 0;
  }
  Line.ReadCounts.push_back(count);
  // A negative ReadsFailFrom never fails; with 2, the third read and later return 0, though each
  // is still recorded.
  if (Line.ReadsFailFrom >= 0 && std::ssize(Line.ReadCounts) > Line.ReadsFailFrom) {
    return 0;
  }
  if (static_cast<std::size_t>(count) > Line.Queue.size()) {
    // The real port would wait here for bytes that may never come.
    ADD_FAILURE() << "ReadBytes asked for " << count << " with " << Line.Queue.size() << " waiting";
    count = static_cast<int32_t>(Line.Queue.size());
  }
  std::copy_n(Line.Queue.begin(), count, buffer);
  Line.Queue.erase(Line.Queue.begin(), Line.Queue.begin() + count);
  return count;
}

int32_t WriteBytes(const uint8_t* buffer, int32_t count) {
  if (!Line.Open) {
    return 0;
  }
  const std::string command(buffer, buffer + count);
  Line.Sent.push_back(command);
  if (Line.Transceiver) {
    // The transceiver answers at once, but its reply arrives only after the clock moves on.
    Line.Transceiver(command);
  }
  return count;
}

void SleepMilliseconds(unsigned milliseconds) {
  Line.Sleeps.push_back(milliseconds);
  Line.NowMilliseconds += milliseconds;
}

void SetTransferControlsEnabled(bool enabled) {
  Effects.push_back(enabled ? "controls on" : "controls off");
}

void SetProgress(int value) { Effects.push_back("progress " + std::to_string(value)); }

std::wstring CurrentPortName() { return SelectedPort; }

void AddPortName(const std::wstring& name) { Effects.push_back("add " + Narrow(name)); }

void AppendLogEntry(std::wstring_view message) { Effects.push_back("log " + Narrow(message)); }

void ShowErrorBox(std::wstring_view text) { Effects.push_back("box " + Narrow(text)); }

bool StartWorkerThread(void (*body)()) {
  // ThreadsStart false makes the start fail before anything is recorded.
  if (!Line.ThreadsStart) return false;
  // Runs the body at once: the effects of the start and of the job show in one sequence.
  Effects.push_back("thread");
  body();
  return true;
}
