// The long timer: waits measured in whole seconds of the time of day, across one midnight,
// and the 30-second response time-out that ends a session. Also the door's clock reader,
// which tests can replace.
#pragma once

#include <cstdint>

#include "session.hpp"

namespace quor {

// Reads the local date and time of day. Tests install their own source.
void read_clock(date& d, time& t);
using ClockSource = void (*)(date& d, time& t);
void set_clock_source(ClockSource source);  // nullptr restores the system clock

std::int32_t seconds_of_day(const time& t);
// Seconds from `start` to `current` (both seconds since midnight); a current time earlier
// than the start counts as a passage of midnight.
std::int32_t elapsed_between(std::int32_t start, std::int32_t current);

std::int32_t startltimer();
std::int32_t elapsedltime(std::int32_t timeval);
std::uint8_t ltimeout(std::int32_t timeval, std::int32_t interval);
// 0 while fewer than 30 seconds have passed; otherwise tells the caller, logs, closes the
// line and ends the program.
std::int16_t timeout(std::int32_t startime);

// Milliseconds until the clock's next whole second: how long a wait may block before a
// seconds-based deadline needs looking at again.
int ms_to_next_second();

}  // namespace quor
