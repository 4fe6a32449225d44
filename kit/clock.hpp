// The kit's one clock: a monotonic millisecond count and sleeps to absolute deadlines, so
// long runs of paced output do not drift. Every pause in the door and the kit goes through here.
#pragma once

#include <cstdint>

namespace kit {

using ms_t = std::int64_t;

ms_t now_ms();                      // monotonic milliseconds
void sleep_until_ms(ms_t deadline); // returns at or after the deadline
void sleep_ms(ms_t ms);

}  // namespace kit

// Waits until the PC's 18.2 Hz timer would have advanced by `ticks`; returns the ticks elapsed.
unsigned wait_a1(unsigned ticks);
