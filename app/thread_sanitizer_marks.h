// Marks that show ThreadSanitizer an ordering between threads that it cannot see by itself.
#pragma once

// A hand-over at one address comes before the take-over at the same address. They are no code
// outside that build.
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
inline void MarkHandOver(const void* at) { __tsan_release(const_cast<void*>(at)); }
inline void MarkTakeOver(const void* at) { __tsan_acquire(const_cast<void*>(at)); }
#else
inline void MarkHandOver(const void*) {}
inline void MarkTakeOver(const void*) {}
#endif
