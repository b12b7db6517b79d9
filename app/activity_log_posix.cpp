#include <time.h>

#include "app/activity_log.h"
#include "app/main_window.h"

void AppendLogEntry(std::wstring_view message) {
  // The clock is read on the caller's thread: after an error box, the stamp is when it was closed.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  AppendLogLine(FormatLogEntry(local.tm_hour, local.tm_min, local.tm_sec, message));
}
