/*
 * Checks two link helpers. StartWorkerThread is tested with a body that writes what the new thread
 * sees of itself into a shared WorkerView under a mutex, while the test waits on a condition
 * variable and compares the caller's signal mask before and after the start. SleepMilliseconds is
 * timed while a repeating SIGALRM keeps interrupting it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "link/sleep_clock.h"
#include "link/worker_thread.h"

namespace {

// What the worker saw of itself.
struct WorkerView {
  bool Ran = false;
  pthread_t Thread{};
  sigset_t Blocked{};
  // Stays -1 unless pthread_getattr_np succeeds, so a failed query cannot pass for either detach
  // state.
  int DetachState = -1;
};

// Guards View. The worker writes it once, and the test waits on ViewReady until Ran is set.
std::mutex ViewLock;
std::condition_variable ViewReady;
WorkerView View;

void LookAtSelf() {
  WorkerView seen;
  seen.Ran = true;
  seen.Thread = pthread_self();
  // With a null new set, the call only reads the thread's current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &seen.Blocked);
  pthread_attr_t attributes;
  // pthread_getattr_np reports the attributes of the running thread, including its actual detach
  // state.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getdetachstate(&attributes, &seen.DetachState);
    pthread_attr_destroy(&attributes);
  }
  const std::lock_guard lock(ViewLock);
  // The view is assigned whole under the lock, so the waiting test never sees it half filled.
  View = seen;
  ViewReady.notify_all();
}

TEST(StartWorkerThread, RunsTheBodyDetachedAndLeavesProcessSignalsToTheCaller) {
  sigset_t callerBefore;
  pthread_sigmask(SIG_BLOCK, nullptr, &callerBefore);
  ASSERT_TRUE(StartWorkerThread(LookAtSelf));
  sigset_t callerAfter;
  pthread_sigmask(SIG_BLOCK, nullptr, &callerAfter);

  std::unique_lock lock(ViewLock);
  // Ran is the predicate, so both a spurious wake-up and a notify sent before the wait are
  // handled. The 30 s limit only bounds a hung worker.
  ASSERT_TRUE(ViewReady.wait_for(lock, std::chrono::seconds(30), [] { return View.Ran; }));
  EXPECT_FALSE(pthread_equal(View.Thread, pthread_self()));
  EXPECT_EQ(View.DetachState, PTHREAD_CREATE_DETACHED);
  // Process-directed signals must be blocked in the worker, so they go to other threads, and the
  // caller's own mask must come back unchanged.
  for (const int sent : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE}) {
    EXPECT_EQ(sigismember(&View.Blocked, sent), 1) << "signal " << sent << " reaches the worker";
    EXPECT_EQ(sigismember(&callerAfter, sent), sigismember(&callerBefore, sent))
        << "the caller's mask changed for " << sent;
  }
  // Fault signals must stay deliverable to the worker, because they are raised in the thread that
  // faults.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    EXPECT_EQ(sigismember(&View.Blocked, fault), 0) << "fault " << fault << " is blocked";
  }
}

volatile sig_atomic_t Interruptions = 0;

// The handler touches only a volatile sig_atomic_t, the kind of object a signal handler may write.
void CountInterruption(int) { Interruptions = Interruptions + 1; }

TEST(SleepMilliseconds, SignalsDoNotCutTheSleepShort) {
  struct sigaction count {};
  count.sa_handler = CountInterruption;
  // sa_flags is zero from the {} initialisation, so SA_RESTART is not set.
  sigemptyset(&count.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &count, &previous), 0);
  // A signal every 2 ms, without SA_RESTART: the sleep is interrupted over and over.
  itimerval every2ms{{0, 2000}, {0, 2000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

  const auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(40);
  const auto slept = std::chrono::steady_clock::now() - start;

  // The timer is stopped and the old handler restored before any check, so later tests run without
  // SIGALRM.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(Interruptions, 0);
  // At least 40 ms shows that the sleep went on for the remaining time after each interruption.
  EXPECT_GE(slept, std::chrono::milliseconds(40));
}

}  // namespace
