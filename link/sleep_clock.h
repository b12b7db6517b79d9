// The program's one way to sleep, to the millisecond (on Windows the first call raises the timer
// resolution to 1 ms for good).
#pragma once

void SleepMilliseconds(unsigned milliseconds);
