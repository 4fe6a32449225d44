/*
 * Measures waits as the difference between two second-of-day readings. A caller keeps the value
 * from startltimer and hands it to timeout, which goes through ltimeout and elapsedltime to take a
 * fresh reading and subtract. Readings pass through read_clock, so a source set in the shared
 * pointer drives the deadlines too.
 */
#include "ltimer.hpp"

#include <sys/time.h>

#include <ctime>

#include "numlist.hpp"
#include "serial.hpp"

namespace quor {
namespace {

void system_clock(date& d, time& t) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    d.da_year = static_cast<std::int16_t>(tm.tm_year + 1900);
    d.da_mon = static_cast<std::uint8_t>(tm.tm_mon + 1);
    d.da_day = static_cast<std::uint8_t>(tm.tm_mday);
    t.ti_hour = static_cast<std::uint8_t>(tm.tm_hour);
    t.ti_min = static_cast<std::uint8_t>(tm.tm_min);
    // A leap second (60) is held at 59, keeping seconds_of_day at or below 86399.
    t.ti_sec = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    t.ti_hund = static_cast<std::uint8_t>(tv.tv_usec / 10000);
}

ClockSource clock_source = nullptr;

}  // namespace

void read_clock(date& d, time& t) {
    if (clock_source != nullptr)
        clock_source(d, t);
    else
        system_clock(d, t);
}

void set_clock_source(ClockSource source) { clock_source = source; }

std::int32_t seconds_of_day(const time& t) {
    return static_cast<std::int32_t>(t.ti_hour) * 3600 + static_cast<std::int32_t>(t.ti_min) * 60 + t.ti_sec;
}

std::int32_t elapsed_between(std::int32_t start, std::int32_t current) {
    if (current >= start) return current - start;
    // Start 86390 and current 5 give 15. The result stays below 86400, so a wait of a full day
    // reads as 0.
    return 86400 - start + current;
}

std::int32_t startltimer() {
    date d{};
    time newtime{};
    read_clock(d, newtime);
    std::int32_t st = seconds_of_day(newtime);
    return st;
}

std::int32_t elapsedltime(std::int32_t timeval) {
    std::int32_t currenttime = startltimer();
    return elapsed_between(timeval, currenttime);
}

std::uint8_t ltimeout(std::int32_t timeval, std::int32_t interval) {
    std::int32_t eltime = elapsedltime(timeval);
    return eltime >= interval ? 1 : 0;
}

std::int16_t timeout(std::int32_t startime) {
    if (ltimeout(startime, 30) == 0) return 0;
    // The message has to go out before close_port gives up the line.
    send_ch_string("\r\nResponse Timeout!\r\n");
    activity_log("Keyboard Response Timeout!");
    close_port();
    cleanup();
}

// At 98 hundredths the wait is 1000 - 980 + 5 = 25 ms; results run from 15 to 1005.
int ms_to_next_second() {
    if (clock_source != nullptr) return 50;  // an injected clock moves on its own terms
    date d{};
    time t{};
    system_clock(d, t);
    // A little past the boundary, so the clock has surely moved on when the waiter looks.
    return 1000 - t.ti_hund * 10 + 5;
}

}  // namespace quor
