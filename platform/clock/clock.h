// Wall-clock time broken into the fields the host's log line prints.
#pragma once

namespace platform::clock {

struct LocalTime {
  int year = 0;
  int month = 0;   // 1-12
  int day = 0;     // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime NowLocal();

}  // namespace platform::clock
