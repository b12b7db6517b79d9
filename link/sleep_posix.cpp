// The millisecond sleep on POSIX.
#include <time.h>

#include <cerrno>

#include "link/sleep_clock.h"

void SleepMilliseconds(unsigned milliseconds) {
  // Linux timers are fine-grained already. Sleeping to a fixed moment on the monotonic clock
  // lets a signal interrupt the sleep without shortening or stretching it.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (until.tv_nsec >= 1'000'000'000L) {
    until.tv_nsec -= 1'000'000'000L;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
