#include "link/transfer_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "settings/settings_image.h"
#include "tests/unit/link/link_stand_ins.h"

namespace {

// Sentinel kept at SettingsImage[SettingsCount], one past the last setting; tests check it
// survives every job.
constexpr uint8_t SpareByte = 0x5A;

using Job = void (*)();

// Pairs a printable name with a job so a loop over both jobs can say which one failed.
struct JobCase {
  const char* Name;
  Job Run;
};

const JobCase BothJobs[] = {{"ReadJob", ReadJob}, {"WriteJob", WriteJob}};

class TransferJobs : public ::testing::Test {
 protected:
  // Memory gets a*7+3 truncated to a byte and the image its complement, e.g. address 1 holds 10 in
  // memory and 245 in the image, so each byte a completed read fills must differ from the old one.
  void SetUp() override {
    ResetStandIns();
    AttachFakeTrx();
    for (int a = 0; a < SettingsCount; ++a) {
      Trx.Memory[a] = static_cast<uint8_t>(a * 7 + 3);
      SettingsImage[a] = static_cast<uint8_t>(~Trx.Memory[a]);
    }
    SettingsImage[SettingsCount] = SpareByte;
    // ImageBefore is the reference for ImageUnchanged and for the per-address checks after a job
    // stops early.
    std::copy_n(SettingsImage.begin(), SettingsCount, ImageBefore);
  }

  bool ImageUnchanged() const {
    return std::equal(ImageBefore, ImageBefore + SettingsCount, SettingsImage.begin()) &&
           SettingsImage[SettingsCount] == SpareByte;
  }

  uint8_t ImageBefore[SettingsCount] = {};
};

// The effects of a job on COM1 whose exchanges for addresses 0 to done - 1 succeeded.
std::vector<std::string> Started(int done) {
  std::vector<std::string> effects = {"controls off", "open COM1"};
  for (int a = 0; a < done; ++a) {
    // One progress effect per finished address, showing address / 10: address 599 reports 59 and
    // the last of 1024 reports 102.
    effects.push_back("progress " + std::to_string(a / 10));
  }
  return effects;
}

// Takes effects by value, so Started(n) can be extended inline inside an EXPECT_EQ.
std::vector<std::string> Then(std::vector<std::string> effects,
                              std::initializer_list<std::string> more) {
  effects.insert(effects.end(), more);
  return effects;
}

// Selected is the port name given to the job; Name is how it appears in the effects, so an empty
// selection yields "open " with nothing after it.
struct NoPortCase {
  std::wstring Selected;
  std::string Name;
};

TEST_F(TransferJobs, PortNotOpenedShowsTheBoxThenLogsTheName) {
  const NoPortCase cases[] = {{L"", ""}, {L"COM3", "COM3"}};
  for (const JobCase& job : BothJobs) {
    for (const NoPortCase& c : cases) {
      ResetStandIns();
      SelectedPort = c.Selected;
      // Refuses every name, so both the empty and the named selection fail at the open.
      Line.PortOpens = [](const std::wstring&) { return false; };
      job.Run();
      const std::vector<std::string> expected = {
          "controls off",         "open " + c.Name,
          "box Can't open port!", "log  Can't open port: " + c.Name,
          "controls on",          "progress 0"};
      EXPECT_EQ(Effects, expected) << job.Name;
      // Without an open port no sleep is recorded at all.
      EXPECT_TRUE(Line.Sleeps.empty()) << job.Name << ": no settle time without a port";
      EXPECT_TRUE(ImageUnchanged()) << job.Name;
    }
  }
}

TEST_F(TransferJobs, SilentTransceiverTimesOutAtTheFirstAddress) {
  for (const JobCase& job : BothJobs) {
    ResetStandIns();
    // ResetStandIns is called without AttachFakeTrx, and the expectations show no answer ever
    // arrives, so the job stops at address 0.
    job.Run();
    EXPECT_EQ(Effects, Then(Started(0), {"box TRX not responding!", "log  TRX not responding!",
                                         "close", "controls on", "progress 0"}))
        << job.Name;
    // The expected sleeps are one 100 ms sleep followed by 500 sleeps of 1 ms, 501 entries in all,
    // before the time-out is reported.
    std::vector<unsigned> sleeps(501, 1);
    sleeps[0] = 100;
    EXPECT_EQ(Line.Sleeps, sleeps) << job.Name;
    // Only the command for address 0 goes out; nothing is sent after the time-out.
    EXPECT_EQ(Line.Sent.size(), 1u) << job.Name;
    EXPECT_FALSE(Line.Open) << job.Name;
    EXPECT_TRUE(ImageUnchanged()) << job.Name;
  }
}

TEST_F(TransferJobs, ReadStoppedAt600KeepsTheOldTail) {
  Trx.SilentFrom = 600;
  ReadJob();
  EXPECT_EQ(Effects, Then(Started(600), {"box TRX not responding!", "log  TRX not responding!",
                                         "close", "controls on", "progress 0"}));
  // Five effects follow the last progress, so Effects.size() - 6 is the progress for address 599,
  // which is 599 / 10 = 59.
  EXPECT_EQ(Effects[Effects.size() - 6], "progress 59");
  for (int a = 0; a < SettingsCount; ++a) {
    ASSERT_EQ(SettingsImage[a], a < 600 ? Trx.Memory[a] : ImageBefore[a]) << "address " << a;
  }
  EXPECT_EQ(SettingsImage[SettingsCount], SpareByte);
}

// The reply was counted, but taking it failed (an adapter pulled out at that instant): the
// address is no more read than after a silence, and no older reply's value lands there.
TEST_F(TransferJobs, ReadWhoseReplyCannotBeTakenStopsThereAsATimeOut) {
  // Reads from number 300 on fail; the expectations show addresses 0 to 299 complete, so each
  // address takes one read.
  Line.ReadsFailFrom = 300;
  ReadJob();
  EXPECT_EQ(Effects, Then(Started(300), {"box TRX not responding!", "log  TRX not responding!",
                                         "close", "controls on", "progress 0"}));
  for (int a = 0; a < SettingsCount; ++a) {
    ASSERT_EQ(SettingsImage[a], a < 300 ? Trx.Memory[a] : ImageBefore[a]) << "address " << a;
  }
}

TEST_F(TransferJobs, WriteStoppedAt600HasSentUpToThatAddress) {
  Trx.SilentFrom = 600;
  WriteJob();
  // 600 answered commands for addresses 0 to 599 plus the unanswered one for address 600.
  ASSERT_EQ(Line.Sent.size(), 601u);
  // A write command is "XS", then 1000 plus the address, a space, the decimal byte and ";", so
  // address 600 gives "XS1600 " followed by its value.
  EXPECT_EQ(Line.Sent.back(), "XS1600 " + std::to_string(SettingsImage[600]) + ";");
  EXPECT_EQ(Effects, Then(Started(600), {"box TRX not responding!", "log  TRX not responding!",
                                         "close", "controls on", "progress 0"}));
}

TEST_F(TransferJobs, CompletedReadFillsTheImageAfterAStrayBurst) {
  // Forty stray bytes arrive 30 ms into the fake clock; the read must still store exactly the
  // transceiver's bytes, so none of them may be taken as a reply.
  Arrive(30, std::string(40, '#'));
  ReadJob();
  const std::vector<std::string> effects = Started(SettingsCount);
  EXPECT_EQ(effects.back(), "progress 102");
  // On success the port is closed before the completion log, and no box is shown.
  EXPECT_EQ(Effects, Then(effects, {"close", "log TRX reading!", "controls on", "progress 0"}));
  EXPECT_TRUE(std::equal(Trx.Memory, Trx.Memory + SettingsCount, SettingsImage.begin()));
  EXPECT_EQ(SettingsImage[SettingsCount], SpareByte);
}

TEST_F(TransferJobs, CompletedWriteSendsEveryImageByte) {
  WriteJob();
  ASSERT_EQ(Line.Sent.size(), 1024u);
  for (int a = 0; a < SettingsCount; ++a) {
    ASSERT_EQ(Line.Sent[a],
              "XS" + std::to_string(1000 + a) + " " + std::to_string(ImageBefore[a]) + ";");
  }
  // After a full write the transceiver's memory equals the image as it was, and the image itself
  // is left as it was.
  EXPECT_TRUE(std::equal(ImageBefore, ImageBefore + SettingsCount, Trx.Memory));
  EXPECT_TRUE(ImageUnchanged());
  EXPECT_EQ(Effects, Then(Started(SettingsCount),
                          {"close", "log TRX writing!", "controls on", "progress 0"}));
}

TEST_F(TransferJobs, StartLocksTheControlsBeforeTheWorkerExists) {
  struct StartCase {
    const char* Name;
    void (*Start)();
    const char* Completion;
  };
  const StartCase starts[] = {{"StartReadJob", StartReadJob, "log TRX reading!"},
                              {"StartWriteJob", StartWriteJob, "log TRX writing!"}};
  for (const StartCase& start : starts) {
    ResetStandIns();
    AttachFakeTrx();
    start.Start();
    // Guards the three-element slice and the index below against a shorter effects list.
    ASSERT_GE(Effects.size(), 3u) << start.Name;
    // Start records its own "controls off" before "thread"; the job run on that thread records the
    // second one.
    EXPECT_EQ(std::vector<std::string>(Effects.begin(), Effects.begin() + 3),
              (std::vector<std::string>{"controls off", "thread", "controls off"}))
        << start.Name;
    // The completion log is followed only by "controls on" and "progress 0", so it sits third from
    // the end.
    EXPECT_EQ(Effects[Effects.size() - 3], start.Completion) << start.Name;

    // No thread: the click has no effect, and the controls are usable again.
    ResetStandIns();
    // With no worker thread the controls are unlocked right away and no command goes out.
    Line.ThreadsStart = false;
    start.Start();
    EXPECT_EQ(Effects, (std::vector<std::string>{"controls off", "controls on"})) << start.Name;
    EXPECT_TRUE(Line.Sent.empty()) << start.Name;
  }
}

}  // namespace
