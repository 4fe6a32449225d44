/*
 * Relative waits, in milliseconds or ticks, become one absolute sleep on the clock now_ms reads.
 */
#include "clock.hpp"

#include <cerrno>
#include <ctime>

namespace kit {

ms_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ms_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_until_ms(ms_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000);
    ts.tv_nsec = static_cast<long>((deadline % 1000) * 1000000);
    // A signal can interrupt the sleep; the absolute deadline lets it resume without lengthening.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void sleep_ms(ms_t ms) {
    if (ms > 0) sleep_until_ms(now_ms() + ms);
}

}  // namespace kit

unsigned wait_a1(unsigned ticks) {
    // 18.2 ticks a second: one tick is 1000/18.2 ms.
    kit::sleep_ms(static_cast<kit::ms_t>(ticks) * 10000 / 182);
    return ticks;
}
