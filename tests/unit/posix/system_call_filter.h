// Makes the kernel act as another file system would, for one thread: some calls fail with a
// chosen error, or stop until the test has done something, then go on. A seccomp filter on a
// thread of its own, so nothing else of the test process is affected and it ends with the thread.
#pragma once

#include <functional>
#include <span>

struct FailedCall {
  long Number;        // the system call, __NR_...
  int Error;          // the errno it fails with
  long Command = -1;  // for fcntl: only this command; -1 for any
};

// Runs body on a new thread on which the listed calls fail. False when the filter could not be
// set up (body did not run).
bool RunWithFailingCalls(std::span<const FailedCall> failures, const std::function<void()>& body);

// Runs body on a new thread; each time it makes one of the calls, the call waits while onCall
// runs on this thread, then goes on as made. False when the filter could not be set up.
bool RunWithCallsStopped(std::span<const long> numbers, const std::function<void()>& onCall,
                         const std::function<void()>& body);
