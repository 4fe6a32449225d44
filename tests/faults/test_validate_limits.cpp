// A validation program that never ends, refuses SIGTERM, floods its output while the console
// is read late, or is still running when the BBS ends the door: the door ends validate's
// whole process group, records a failed validation (or the success that came), leaves no
// process of it behind and ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "fault_harness.hpp"

using fault::Line;

namespace {

struct Case {
    const char* name;
    std::string body;       // validate, after it has written its process group to "pgid"
    bool hold_console;      // the console is not read until the outcome is logged
    bool sigterm;           // the BBS sends SIGTERM while validate runs
    std::vector<std::string> logged;
    bool validated;
    std::string shown = {};  // on the console, from validate's output
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"sleeps", "echo 'looking up Night Owl' >&2\nexec sleep 600", false, false,
     {" validate did not finish in 10 s\r\n", " Doserror level = -1, from validate.com!\r\n"}, false,
     "\nlooking up Night Owl\n"},
    {"ignores_sigterm", "trap '' TERM\nsleep 600\nsleep 600", false, false,
     {" validate did not finish in 10 s\r\n", " Doserror level = -1, from validate.com!\r\n"}, false},
    {"floods_output", "yes 'validate says: level raised' | head -c 3000000\nexit 0", true, false,
     {" Successfully Validated\r\n"}, true},
    {"door_told_to_stop", "exec sleep 600", false, true,
     {" validate stopped: SIGTERM\r\n", " Doserror level = -1, from validate.com!\r\n",
      " Ended by signal SIGTERM\r\n"}, false},
};

bool log_has(const Line& line, const std::string& text, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        if (line.logged(text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class ValidateLimits : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateLimits, GroupEndedOutcomeLoggedStatusZero) {
    const Case& c = GetParam();
    Line line;
    line.files["screen.cfg"] = "validate-wait 10\n";
    // Field 5 of /proc/PID/stat is the process group.
    line.validate = "read -r _ _ _ _ group _ < /proc/$$/stat\necho $group > pgid\n" + c.body;
    line.setup_dir();
    line.start_sim();
    if (c.hold_console) line.run.hold_console(4096);
    const auto t0 = std::chrono::steady_clock::now();
    line.run.start(line.dir, {"c", "Night_Owl", "10", "1", "2400"}, {{"PATH", "/usr/bin:/bin"}}, line.device());
    if (c.sigterm) {
        ASSERT_TRUE(line.run.expect_console("validate Night Owl", 120000)) << line.run.console();
        for (int waited = 0; line.file("pgid").empty() && waited < 20000; waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(line.run.pid(), SIGTERM);
    }
    if (c.hold_console) {
        // The outcome comes while nobody reads the console; then the BBS catches up.
        EXPECT_TRUE(log_has(line, c.logged.back(), 120000)) << line.file("activity.log");
        line.run.release_console();
    }
    line.status = line.run.wait_exit(150000);
    line.settle();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(line.status, 0) << line.run.console();
    for (const std::string& text : c.logged) EXPECT_TRUE(line.logged(text)) << text << "\n" << line.file("activity.log");
    EXPECT_EQ(line.logged(" Successfully Validated\r\n"), c.validated) << line.file("activity.log");
    EXPECT_EQ(fault::line_count(line.file("user.dat")), c.validated ? 1u : 0u);
    EXPECT_TRUE(fault::broken_lines(line.file("activity.log"), true).empty()) << line.file("activity.log");

    const std::string pgid = line.file("pgid");
    ASSERT_FALSE(pgid.empty());
    // What SIGKILL ended is gone at once, but an orphan's zombie waits for init to reap it.
    bool gone = false;
    for (int waited = 0; !gone && waited < 10000; waited += 50) {
        gone = kill(-std::stoi(pgid), 0) == -1 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "validate's group is still there";
    EXPECT_NE(std::stoi(pgid), line.run.pid()) << "validate runs in a group of its own";
    EXPECT_LT(secs, 140.0) << "the door waited on validate";
    if (c.hold_console) {
        EXPECT_NE(line.run.console().find("[console fell behind: "), std::string::npos) << line.run.console();
    } else {
        const std::string why = c.logged.front().substr(1, c.logged.front().size() - 3);
        EXPECT_NE(line.run.console().find(why), std::string::npos) << line.run.console();
        EXPECT_NE(line.run.console().find(c.shown), std::string::npos) << line.run.console();
    }
}

INSTANTIATE_TEST_SUITE_P(Validate, ValidateLimits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Told twice to stop (timeout(1) signals the door, then its group) while a validate that
// ignores SIGTERM is being ended: the door ends at once by the signal, and validate's whole
// group goes with it instead of running on without the door.
TEST(ValidateStop, SecondSignalTakesTheGroupAlong) {
    Line line;
    line.validate = "read -r _ _ _ _ group _ < /proc/$$/stat\necho $group > pgid\ntrap '' TERM\nsleep 600\nsleep 600";
    line.setup_dir();
    line.start_sim();
    line.run.start(line.dir, {"c", "Night_Owl", "10", "1", "2400"}, {{"PATH", "/usr/bin:/bin"}}, line.device());
    ASSERT_TRUE(line.run.expect_console("validate Night Owl", 120000)) << line.run.console();
    for (int waited = 0; line.file("pgid").empty() && waited < 20000; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string pgid = line.file("pgid");
    ASSERT_FALSE(pgid.empty());
    kill(line.run.pid(), SIGTERM);
    // The first signal's SIGTERM to the group is ignored: the door is in its 5 s of grace.
    ASSERT_TRUE(line.run.expect_console("validate stopped: SIGTERM", 20000)) << line.run.console();
    kill(line.run.pid(), SIGTERM);
    line.status = line.run.wait_exit(30000);
    line.settle();
    EXPECT_EQ(line.status, 128 + SIGTERM) << line.run.console();
    bool gone = false;
    for (int waited = 0; !gone && waited < 10000; waited += 50) {
        gone = kill(-std::stoi(pgid), 0) == -1 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "validate's group outlived the door";
    if (!gone) kill(-std::stoi(pgid), SIGKILL);
}

}  // namespace
