/*
 * Checks the timer that counts in seconds of the day, using a clock the tests set by hand:
 * set_time fills fake_now, and the fixture installs fake_clock, which hands that time to the timer
 * functions.
 */
#include <gtest/gtest.h>

#include "ltimer.hpp"

namespace {

quor::time fake_now{};
void fake_clock(quor::date& d, quor::time& t) {
    d = quor::date{1994, 7, 3};
    t = fake_now;
}
void set_time(int h, int m, int s) {
    fake_now.ti_hour = static_cast<std::uint8_t>(h);
    fake_now.ti_min = static_cast<std::uint8_t>(m);
    fake_now.ti_sec = static_cast<std::uint8_t>(s);
}

struct LongTimer : ::testing::Test {
    void SetUp() override { quor::set_clock_source(fake_clock); }
    // Takes the fake clock out again so that no later test runs on it.
    void TearDown() override { quor::set_clock_source(nullptr); }
};

}  // namespace

TEST_F(LongTimer, IntervalsAndMidnight) {
    set_time(10, 0, 0);
    std::int32_t t0 = quor::startltimer();
    EXPECT_EQ(t0, 36000);
    set_time(10, 0, 29);
    EXPECT_EQ(quor::ltimeout(t0, 30), 0);
    set_time(10, 0, 30);
    EXPECT_EQ(quor::ltimeout(t0, 30), 1);
    set_time(10, 0, 0);
    EXPECT_EQ(quor::elapsedltime(t0), 0);
    EXPECT_EQ(quor::ltimeout(t0, 0), 1);

    set_time(23, 59, 50);
    std::int32_t late = quor::startltimer();
    EXPECT_EQ(late, 86390);
    // The clock now reads 5, less than the start, so a day is added: 5 - 86390 + 86400 = 15.
    set_time(0, 0, 5);
    EXPECT_EQ(quor::elapsedltime(late), 15);
}

TEST_F(LongTimer, ClockSetBackCountsAsMidnight) {
    EXPECT_EQ(quor::elapsed_between(36000, 35990), 86390);
    EXPECT_EQ(quor::elapsed_between(0, 86399), 86399);
    set_time(10, 0, 0);
    std::int32_t t0 = quor::startltimer();
    // One second back counts as 86399 seconds gone, far over the 30 asked for.
    set_time(9, 59, 59);
    EXPECT_EQ(quor::ltimeout(t0, 30), 1);  // reached at once
}
