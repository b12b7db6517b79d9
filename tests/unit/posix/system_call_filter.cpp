/*
 * Builds small BPF seccomp programs from rules and installs them on a new thread, so only that
 * thread's system calls are affected and the filter ends with it. RunWithFailingCalls makes each
 * listed call return a chosen errno. RunWithCallsStopped installs the filter with a listener: the
 * worker reports over a pipe whether the filter is in place, then runs body. Meanwhile the calling
 * thread receives each stopped call, runs onCall, and lets the call go on.
 */
#include "tests/unit/posix/system_call_filter.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

// Command -1 matches any call with that number; Action is the seccomp return value used on a
// match.
struct Rule {
  long Number;
  long Command;
  unsigned Action;
};

// One test per rule: the call's number, and for a command the low word of the second argument.
std::vector<sock_filter> Program(std::span<const Rule> rules) {
  constexpr unsigned numberAt = offsetof(seccomp_data, nr);
  // args holds 64-bit values, so one __u64 past its start is the second argument.
  constexpr unsigned commandAt = offsetof(seccomp_data, args) + sizeof(__u64);
  std::vector<sock_filter> program;
  for (const Rule& rule : rules) {
    const bool command = rule.Command >= 0;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, numberAt));
    // On a number mismatch, skip this rule: the return alone (1), or the load, compare and return
    // (3).
    const __u8 pastRule = command ? 3 : 1;
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(rule.Number), 0, pastRule));
    if (command) {
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, commandAt));
      // A command mismatch skips just the return and lands on the next rule's load.
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(rule.Command), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.Action));
  }
  // A call that no rule matched runs normally.
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// On the calling thread only. The listener's descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER,
// otherwise 0; -1 when refused.
int Install(std::span<const Rule> rules, unsigned flags) {
  std::vector<sock_filter> program = Program(rules);
  const sock_fprog header{static_cast<unsigned short>(program.size()), program.data()};
  // The kernel requires no_new_privs before an unprivileged thread may install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &header));
}

}  // namespace

bool RunWithFailingCalls(std::span<const FailedCall> failures, const std::function<void()>& body) {
  std::vector<Rule> rules;
  for (const FailedCall& failure : failures) {
    rules.push_back(
        {failure.Number, failure.Command,
         SECCOMP_RET_ERRNO | (static_cast<unsigned>(failure.Error) & SECCOMP_RET_DATA)});
  }
  bool installed = false;
  std::thread([&] {
    installed = Install(rules, 0) == 0;
    if (installed) body();
  }).join();
  return installed;
}

bool RunWithCallsStopped(std::span<const long> numbers, const std::function<void()>& onCall,
                         const std::function<void()>& body) {
  std::vector<Rule> rules;
  for (const long number : numbers) rules.push_back({number, -1, SECCOMP_RET_USER_NOTIF});
  int listener = -1;
  bool ready = false;
  int readyPipe[2];
  if (pipe(readyPipe) != 0) return false;
  std::thread worker([&] {
    listener = Install(rules, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    const char sign = 1;
    ready = listener >= 0;
    (void)!write(readyPipe[1], &sign, 1);
    if (ready) body();
  });
  char sign = 0;
  (void)!read(readyPipe[0], &sign, 1);
  close(readyPipe[0]);
  close(readyPipe[1]);
  // The listener hangs up once the thread that carries the filter has ended.
  while (ready) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, -1) < 0 && errno == EINTR) continue;
    // Without POLLIN the listener has hung up, so no call can arrive any more.
    if ((entry.revents & POLLIN) == 0) break;
    seccomp_notif call{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
    onCall();
    seccomp_notif_resp answer{};
    answer.id = call.id;
    // CONTINUE makes the kernel carry out the stopped call as made.
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  worker.join();
  if (listener >= 0) close(listener);
  return ready;
}
