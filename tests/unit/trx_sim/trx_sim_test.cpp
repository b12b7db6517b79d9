// Runs the simulator binary and talks to it over its pty, as the program does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Passed to posix_spawn, so the simulator inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A private folder for one test's files, removed with everything in it.
struct TempDir {
  // Empty when mkdtemp failed; the destructor then removes nothing.
  std::string path;
  TempDir() {
    // mkdtemp rewrites the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/trx_sim_test.XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    // Removes the folder and everything the simulator wrote into it.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string File(const char* name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads exactly `count` bytes unless `timeout_ms` passes first; never more than asked.
std::string ReadBytes(int fd, std::size_t count, int timeout_ms) {
  // Each read asks only for the bytes still missing, so anything beyond count stays in the
  // descriptor for the next call.
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check. For example, with
    // 2000 ms and nothing arriving, poll returns 0 after about 2000 ms, left drops to 0, and the
    // loop ends with whatever was read.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    // A read of 0 or an error, such as on a hung-up pty, ends the loop early with a short result.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// True only if nothing became readable within ms. A hangup also makes poll return 1, so it counts
// as not quiet.
bool QuietFor(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, ms) == 0;
}

void Send(int fd, const std::string& bytes) {
  // A fatal assertion in a void helper returns only from the helper; the calling test goes on.
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// One simulator process with its stdout and a client end of its pty; killed if still running.
struct Sim {
  // -1 before a successful spawn and after Wait has reaped the process.
  pid_t pid = -1;
  // Becomes readable when the process ends, which lets Wait use poll with a timeout.
  int pidfd = -1;
  // Read end of the pipe that is the simulator's stdout.
  int out = -1;
  // The test's own open end of the simulator's pty.
  int line = -1;
  // Path taken from the simulator's first output line.
  std::string pty;

  // The line is closed first, then the process is killed and reaped, so a failed assertion never
  // leaves a simulator running. After Wait has reaped it, pid is -1 and no kill is sent.
  ~Sim() {
    if (line >= 0) close(line);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) close(pidfd);
    if (out >= 0) close(out);
  }

  bool Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv[0] is the program path. copies keeps the argument strings alive, because argv points
    // into them until posix_spawn returns.
    std::string program = TRX_SIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child closes the read end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that the simulator's exit shows up as EOF on out.
    close(pipe_fds[1]);
    out = pipe_fds[0];
    if (rc != 0) {
      pid = -1;
      return false;
    }
    // pidfd_open is called through syscall. Spawn reports failure if no pidfd can be had, because
    // Wait depends on it.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return pidfd >= 0;
  }

  // The next line the simulator prints, or "" after `timeout_ms`.
  std::string OutputLine(int timeout_ms = 10000) {
    std::string text;
    for (;;) {
      // Reads one byte at a time so nothing after the newline is consumed. Each byte gets the
      // whole timeout, so a slow trickle can take longer than timeout_ms in total.
      const std::string c = ReadBytes(out, 1, timeout_ms);
      if (c.empty()) return "";
      if (c == "\n") return text;
      text += c;
    }
  }

  // Starts it and opens the pty as the program would.
  bool Start(const std::vector<std::string>& args) {
    // The first stdout line must be "PTY " followed by a path. For example, "PTY /dev/pts/5" gives
    // pty = "/dev/pts/5".
    if (!Spawn(args)) return false;
    const std::string first = OutputLine();
    if (first.rfind("PTY ", 0) != 0) return false;
    pty = first.substr(4);
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    line = open(pty.c_str(), O_RDWR | O_NOCTTY);
    return line >= 0;
  }

  // Exit status, or -1 if it has not ended within the limit.
  int Wait(int timeout_ms = 10000) {
    pollfd pfd{pidfd, POLLIN, 0};
    // Anything other than one ready pidfd counts as still running; the process and pid are left as
    // they are.
    if (poll(&pfd, 1, timeout_ms) != 1) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    // Death by a signal maps to 128 plus the signal number, so SIGKILL gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Stop() {
    kill(pid, SIGTERM);
    return Wait();
  }
};

// True while the process exists and has not ended (a zombie has ended).
bool Running(pid_t pid) {
  // A stat line reads "pid (name) state ...". Searching for the last ')' copes with names that
  // contain parentheses, and the state letter sits two characters after it. A process that is gone
  // gives an empty line and so false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  const std::string id = std::to_string(pid);
  // Lists the children of the main thread's task, separated by spaces. An unreadable file gives an
  // empty vector.
  std::ifstream list("/proc/" + id + "/task/" + id + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// Waits up to 2 s for exactly reply_length bytes.
std::string Exchange(Sim& sim, const std::string& command, std::size_t reply_length) {
  Send(sim.line, command);
  return ReadBytes(sim.line, reply_length, 2000);
}

// The address is the command number minus 1000: XL1300 reads 300 and XL2023 reads 1023. With ramp
// the value is the address mod 256, so 300 gives 44 and 1023 gives 255.
TEST(TrxSim, ReadReplyCarriesTheStartPatternInBytesTwoToFour) {
  struct Case {
    const char* pattern;
    const char* reply_300;   // address 300
    const char* reply_1023;  // address 1023
  };
  const Case cases[] = {{"zero", "V:000;", "V:000;"},
                        {"ff", "V:255;", "V:255;"},
                        {"ramp", "V:044;", "V:255;"},
                        {"mix", "V:055;", "V:252;"}};
  for (const Case& c : cases) {
    Sim sim;
    ASSERT_TRUE(sim.Start({"--pattern", c.pattern})) << c.pattern;
    EXPECT_EQ(Exchange(sim, "XL1300;", 6), c.reply_300) << c.pattern;
    EXPECT_EQ(Exchange(sim, "XL2023;", 6), c.reply_1023) << c.pattern;
    EXPECT_TRUE(QuietFor(sim.line, 50)) << "nothing follows a reply";
    EXPECT_EQ(sim.Stop(), 0);
  }
}

// Start memory byte i is i * 3 kept to a char. The dump after SIGUSR2 and the dump at exit must
// equal it with the writes to addresses 0, 1023 and 500 applied.
TEST(TrxSim, WritesAreStoredAndDumpedOnRequestAndAtExit) {
  TempDir dir;
  std::string memory(1024, '\0');
  for (int i = 0; i < 1024; ++i) memory[i] = static_cast<char>(i * 3);
  std::ofstream(dir.File("start.bin"), std::ios::binary) << memory;

  Sim sim;
  ASSERT_TRUE(sim.Start({"--memory", dir.File("start.bin"), "--dump", dir.File("dump.bin"),
                         "--record", dir.File("record.txt")}));
  EXPECT_EQ(Exchange(sim, "XS1000 7;", 4), "OK;\r");
  EXPECT_EQ(Exchange(sim, "XS2023 255;", 4), "OK;\r");
  EXPECT_EQ(Exchange(sim, "XS1500 0;", 4), "OK;\r");
  // Refused commands get no answer and change nothing.
  Send(sim.line, "XS1001 256;XS1002 07;XL2024;");
  // A value over 255, a leading zero and an address past 1023 are all refused. 200 ms of silence
  // shows that none was answered.
  EXPECT_TRUE(QuietFor(sim.line, 200));
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:007;");

  memory[0] = 7;
  memory[1023] = static_cast<char>(255);
  memory[500] = 0;
  // SIGUSR2 asks for a dump, which the simulator announces on stdout as DUMPED.
  kill(sim.pid, SIGUSR2);
  EXPECT_EQ(sim.OutputLine(), "DUMPED");
  EXPECT_EQ(ReadFile(dir.File("dump.bin")), memory);

  // A write made after the dump must still reach the file written at exit.
  EXPECT_EQ(Exchange(sim, "XS1001 1;", 4), "OK;\r");
  memory[1] = 1;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(ReadFile(dir.File("dump.bin")), memory);

  const std::string record = ReadFile(dir.File("record.txt"));
  // Record lines carry raw bytes in hex: 5853313030302037 is the command XS1000 7, and 4F4B3B0D is
  // the reply OK;\r.
  EXPECT_NE(record.find(" RX 5853313030302037"), std::string::npos) << record;
  EXPECT_NE(record.find(" CMD XS1000 7;\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" TX 4F4B3B0D\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" REJ XS1001 256;\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" REJ XS1002 07;\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" REJ XL2024;\n"), std::string::npos) << record;
  // A refused command appears only as REJ, never as CMD.
  EXPECT_EQ(record.find(" CMD XS1001 256;"), std::string::npos) << record;
}

// Two garbage bytes come first, then a command split over three writes. Nothing is answered until
// the closing ;. The garbage is logged as BAD in hex, which is 2321 for #!.
TEST(TrxSim, CommandInPiecesAfterGarbageIsAnswered) {
  TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--pattern", "ramp", "--record", dir.File("record.txt")}));
  for (const char* piece : {"#!", "XL1", "00", "2"}) {
    Send(sim.line, piece);
    EXPECT_TRUE(QuietFor(sim.line, 30)) << piece;
  }
  EXPECT_EQ(Exchange(sim, ";", 6), "V:002;");
  EXPECT_EQ(sim.Stop(), 0);
  const std::string record = ReadFile(dir.File("record.txt"));
  EXPECT_NE(record.find(" BAD 2321\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" CMD XL1002;\n"), std::string::npos) << record;
}

// With --stop-at 3, addresses 0 to 2 are answered and 3 and above are ignored.
TEST(TrxSim, StopAtAnswersOnlyLowerAddresses) {
  TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--stop-at", "3", "--pattern", "ramp", "--dump", dir.File("dump.bin")}));
  EXPECT_EQ(Exchange(sim, "XL1002;", 6), "V:002;");
  Send(sim.line, "XL1003;");
  EXPECT_TRUE(QuietFor(sim.line, 300));
  Send(sim.line, "XS1004 9;");
  EXPECT_TRUE(QuietFor(sim.line, 300));
  EXPECT_EQ(Exchange(sim, "XL1001;", 6), "V:001;");
  EXPECT_EQ(sim.Stop(), 0);
  // Address 4 keeps its ramp value 4, because the ignored write to it is not stored.
  EXPECT_EQ(ReadFile(dir.File("dump.bin"))[4], 4) << "an unanswered write is not stored";
}

// --field replaces the three value bytes at one address, and the bytes need not be digits: 2D3031
// gives -01. --field-all gives ABC at address 7, which has no field of its own.
TEST(TrxSim, FieldReplacesTheValueBytes) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--field", "5=2D3031", "--field", "6=31B233", "--field-all", "414243"}));
  EXPECT_EQ(Exchange(sim, "XL1005;", 6), "V:-01;");
  // The literal is split so that the hex escape \xB2 does not absorb the following 3.
  EXPECT_EQ(Exchange(sim, "XL1006;", 6),
            "V:1\xB2"
            "3;");
  EXPECT_EQ(Exchange(sim, "XL1007;", 6), "V:ABC;");
  EXPECT_EQ(sim.Stop(), 0);
}

// The exchange is 7 command bytes plus 6 reply bytes.
TEST(TrxSim, PacedExchangeTakesTheLineTime) {
  TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--paced", "--record", dir.File("record.txt")}));
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:000;");
  const auto elapsed = Clock::now() - start;
  // 13 bytes at 1.04 ms each; the upper bound only catches a sim that stalls.
  EXPECT_GE(elapsed, std::chrono::milliseconds(12));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_EQ(sim.Stop(), 0);

  std::ifstream record(dir.File("record.txt"));
  long long cmd_us = -1;
  std::vector<long long> tx_us;
  std::string line;
  while (std::getline(record, line)) {
    // Each record line starts with a stamp in microseconds, which stoll reads up to the first
    // space.
    const long long us = std::stoll(line);
    if (line.find(" CMD XL1000;") != std::string::npos) cmd_us = us;
    if (line.find(" TX ") != std::string::npos) {
      // Exactly two hex digits after TX means one byte per write.
      EXPECT_EQ(line.size() - line.find(" TX ") - 4, 2u) << "one byte per TX line: " << line;
      tx_us.push_back(us);
    }
  }
  ASSERT_EQ(tx_us.size(), 6u);
  // The first reply byte must come at least one byte time, about 1041 µs, after the command was
  // taken.
  EXPECT_GE(tx_us[0] - cmd_us, 1041) << "the first byte needs a byte time on the line";
  // Byte times are due times, so their spacing is exact however late the sim woke.
  for (std::size_t i = 1; i < tx_us.size(); ++i) EXPECT_NEAR(tx_us[i] - tx_us[i - 1], 1042, 1);
}

TEST(TrxSim, FaultModesShapeTheReply) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;  // "" means no reply at all
    int min_ms;
  };
  // Each reply must arrive whole within 3 s, no sooner than min_ms, and be followed by 50 ms of
  // quiet. --extra 2 appends two # characters, and --flood-at 0:40 appends forty for address 0.
  const std::vector<Case> cases = {
      {{"--extra", "2"}, "V:000;##", 0},
      {{"--flood-at", "0:40"}, "V:000;" + std::string(40, '#'), 0},
      {{"--delay-ms", "250"}, "V:000;", 250},
      {{"--delay-ms", "900", "--delay-at", "0:250"}, "V:000;", 250},
      {{"--fragment", "--fragment-max-ms", "100", "--seed", "7"}, "V:000;", 0},
      {{"--silent"}, "", 0},
  };
  for (const Case& c : cases) {
    Sim sim;
    ASSERT_TRUE(sim.Start(c.args)) << c.args[0];
    const auto start = Clock::now();
    Send(sim.line, "XL1000;");
    // --silent gets no reply at all, checked by 600 ms of quiet.
    if (c.reply.empty()) {
      EXPECT_TRUE(QuietFor(sim.line, 600)) << c.args[0];
    } else {
      EXPECT_EQ(ReadBytes(sim.line, c.reply.size(), 3000), c.reply) << c.args[0];
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.min_ms)) << c.args[0];
      EXPECT_TRUE(QuietFor(sim.line, 50)) << c.args[0];
    }
    EXPECT_EQ(sim.Stop(), 0);
  }
}

// Six TX lines mean one write per reply byte. The first and last stamps must fall within the bound
// plus slack.
TEST(TrxSim, FragmentSendsOneBytePerWriteWithinTheBound) {
  TempDir dir;
  Sim sim;
  ASSERT_TRUE(
      sim.Start({"--fragment", "--fragment-max-ms", "100", "--record", dir.File("record.txt")}));
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:000;");
  EXPECT_EQ(sim.Stop(), 0);
  std::ifstream record(dir.File("record.txt"));
  std::vector<long long> tx_us;
  std::string line;
  while (std::getline(record, line)) {
    if (line.find(" TX ") != std::string::npos) tx_us.push_back(std::stoll(line));
  }
  ASSERT_EQ(tx_us.size(), 6u);
  // Stamps are write times; allow for a late wake-up on a loaded machine.
  EXPECT_LT(tx_us.back() - tx_us.front(), 100000 + 200000);
}

// --stray 5 holds back five # characters until SIGUSR1 arrives. A normal exchange still works
// afterwards.
TEST(TrxSim, StrayBytesGoOutOnSigusr1) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--stray", "5"}));
  EXPECT_TRUE(QuietFor(sim.line, 50));
  kill(sim.pid, SIGUSR1);
  EXPECT_EQ(ReadBytes(sim.line, 5, 2000), "#####");
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:000;");
  EXPECT_EQ(sim.Stop(), 0);
}

// --drop-at 1 answers address 0, then closes the line when address 1 is asked. The test's end sees
// POLLHUP, and the device node and the --pty-link symlink both disappear, while the simulator
// keeps running until stopped.
TEST(TrxSim, DropAtHangsUpTheLineAndKeepsRunning) {
  TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start(
      {"--drop-at", "1", "--record", dir.File("record.txt"), "--pty-link", dir.File("com1")}));
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("com1")), sim.pty);
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:000;");
  Send(sim.line, "XL1001;");
  pollfd pfd{sim.line, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_NE(pfd.revents & (POLLHUP | POLLERR), 0);
  char byte = 0;
  EXPECT_LE(read(sim.line, &byte, 1), 0) << "the dropped line delivers nothing";
  EXPECT_FALSE(std::filesystem::exists(sim.pty)) << "the port is gone";
  // Its number goes to the next pty opened anywhere: a link left behind would lead there.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.File("com1"))) << "the link outlived the line";
  // -1 from Wait(200) means the process has not ended.
  EXPECT_EQ(sim.Wait(200), -1) << "still running";
  // The link taken over by a later sim stays that sim's.
  std::filesystem::create_symlink("/dev/null", dir.File("com1"));
  EXPECT_EQ(sim.Stop(), 0);
  // At stop the simulator leaves alone a link that no longer names its pty.
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("com1")), "/dev/null");
  EXPECT_NE(ReadFile(dir.File("record.txt")).find(" DROP\n"), std::string::npos);
}

// Wine's server, a session leader without a controlling terminal, opens the port without
// O_NOCTTY. Had it acquired the pty, the line's hangup would reach it as SIGHUP.
TEST(TrxSim, PtyIsNoOtherSessionsControllingTerminal) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  // The child becomes a session leader with no terminal and opens the pty without O_NOCTTY. It
  // exits 0 if /dev/tty still cannot be opened, meaning no controlling terminal was acquired, and
  // 2 if setsid or the open failed.
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    if (setsid() < 0 || open(sim.pty.c_str(), O_RDWR) < 0) _exit(2);
    _exit(open("/dev/tty", O_RDWR) < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the new session got the pty as its terminal";
  EXPECT_EQ(Exchange(sim, "XL1000;", 6), "V:000;");
  EXPECT_EQ(sim.Stop(), 0);
}

// The simulator has exactly one child, which holds the pty. SIGTERM must give exit 0 and SIGKILL
// 137, and either way the holder must be gone within 10 s.
TEST(TrxSim, LeavesNoProcessBehindWhenStoppedOrKilled) {
  for (const int signo : {SIGTERM, SIGKILL}) {
    Sim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::vector<pid_t> children = ChildrenOf(sim.pid);
    ASSERT_EQ(children.size(), 1u) << "the pty's holder";
    ASSERT_TRUE(Running(children[0]));
    kill(sim.pid, signo);
    EXPECT_EQ(sim.Wait(), signo == SIGTERM ? 0 : 128 + SIGKILL);
    // A killed sim cannot reap it: the holder sees its socket close and ends by itself.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Running(children[0]) && Clock::now() < deadline) usleep(10000);
    // strsignal names the signal of the loop pass that left the holder running.
    EXPECT_FALSE(Running(children[0])) << strsignal(signo);
  }
}

// The start memory must be exactly 1024 bytes. 1023 bytes, 1025 bytes and a missing file all exit
// with 2, as does a non-numeric --stop-at. Spawn is used instead of Start because no PTY line
// comes.
TEST(TrxSim, ExitsWithTwoOnBadStartContent) {
  TempDir dir;
  std::ofstream(dir.File("short.bin"), std::ios::binary) << std::string(1023, 'a');
  std::ofstream(dir.File("long.bin"), std::ios::binary) << std::string(1025, 'a');
  const std::vector<std::vector<std::string>> bad = {{"--memory", dir.File("short.bin")},
                                                     {"--memory", dir.File("long.bin")},
                                                     {"--memory", dir.File("missing.bin")},
                                                     {"--stop-at", "x"}};
  for (const auto& args : bad) {
    Sim sim;
    ASSERT_TRUE(sim.Spawn(args));
    EXPECT_EQ(sim.Wait(), 2) << args[1];
    // The simulator has exited, so out is at EOF and OutputLine returns "" without waiting out the
    // 100 ms.
    EXPECT_EQ(sim.OutputLine(100), "") << "no PTY line";
  }
}

}  // namespace
