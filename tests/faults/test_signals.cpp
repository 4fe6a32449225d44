// The BBS ending the door with SIGTERM or SIGHUP in each phase of a session, with the sysop's
// keyboard on a terminal: the door hangs up (DTR dropped), puts the terminal back as it found
// it, logs which signal ended it, leaves no half-written log line and ends by the same signal;
// while validate runs, it ends validate, records the failed validation and ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>

#include "fault_harness.hpp"

using fault::Line;
using fault::step;

namespace {

struct Case {
    const char* name;
    int sig;
    std::function<void(Line&)> arrange;             // caller, far end, setup for the phase
    std::function<bool(Line&, fault::TtyDoor&)> in_phase;  // true once the door is in it
    bool validated = false;                         // the validation finished before the end
    bool outcome_recorded = false;                  // the session's outcome is logged: status 0
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

// An upper bound for reaching a phase, in milliseconds; the call-back phases come only after the
// whole modem dialogue.
constexpr int kPhaseMs = 90000;

bool caller_got(Line& l, const std::string& text) { return l.sim->wait_received("caller", text, kPhaseMs); }

const Case kCases[] = {
    {"menu_term", SIGTERM, [](Line& l) { l.cfg.caller = {}; },
     [](Line& l, fault::TtyDoor&) { return caller_got(l, "3) Hang up"); }},
    {"entry_hup", SIGHUP, [](Line& l) { l.cfg.caller = {step("3) Hang up", "1"), step("phone number", "555")}; },
     [](Line& l, fault::TtyDoor&) { return caller_got(l, "555"); }},
    {"reset_term", SIGTERM, [](Line&) {},
     [](Line& l, fault::TtyDoor&) { return caller_got(l, "ATQ0Z"); }},
    {"delay_hup", SIGHUP, [](Line& l) { l.rec.delay = 20; },
     [](Line&, fault::TtyDoor& d) { return d.expect_console("Waiting to call back", kPhaseMs); }},
    {"dial_term", SIGTERM, [](Line& l) { l.cfg.numbers[fault::kNumber].outcome = modemsim::Outcome::silence; },
     [](Line& l, fault::TtyDoor&) { return l.sim->wait_log(modemsim::Kind::Dial, fault::kNumber, kPhaseMs); }},
    {"confirm_hup", SIGHUP, [](Line& l) { l.cfg.numbers[fault::kNumber].script = {}; },
     [](Line& l, fault::TtyDoor&) { return l.sim->wait_received(fault::kNumber, "did you call", kPhaseMs); }},
    {"validate_term", SIGTERM, [](Line& l) { l.validate = "sleep 3\nexit 0"; },
     [](Line&, fault::TtyDoor& d) { return d.expect_console("validate Night Owl", kPhaseMs); }, false, true},
};

class Signalled : public ::testing::TestWithParam<Case> {};

TEST_P(Signalled, HangsUpAndRestoresTheTerminal) {
    const Case& c = GetParam();
    Line line;
    c.arrange(line);
    line.files["activity.log"] = "NULL Old_Caller 1/2/1994 03:04:05 Keyboard Response Timeout!\r\n";
    line.setup_dir();
    line.start_sim();
    fault::TtyDoor door;
    door.start(line.dir, {"c", "Night_Owl", "10", "1", "2400"}, line.device());
    ASSERT_TRUE(c.in_phase(line, door)) << door.console();
    termios during = door.tty_now();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "the door runs the keyboard raw";
    kill(door.pid(), c.sig);
    EXPECT_EQ(door.wait_exit(60000), c.outcome_recorded ? 0 : 128 + c.sig) << door.console();
    line.settle();

    termios after = door.tty_now();
    const termios& before = door.tty_before();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_NE(door.console().find("Signal " + std::to_string(c.sig) + ": ending the session"), std::string::npos)
        << door.console();
    EXPECT_FALSE(line.sim->state().dtr) << "the BBS ends the session: the line is dropped";
    EXPECT_FALSE(line.sim->state().dcd);
    const std::string log = line.file("activity.log");
    EXPECT_EQ(log.rfind("NULL Old_Caller 1/2/1994 03:04:05 Keyboard Response Timeout!\r\n", 0), 0u);
    EXPECT_TRUE(fault::broken_lines(log, true).empty()) << log;
    EXPECT_NE(log.find(std::string(" Ended by signal SIG") + sigabbrev_np(c.sig) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Successfully Validated") != std::string::npos, c.validated) << log;
    EXPECT_EQ(fault::line_count(line.file("user.dat")), c.validated ? 1u : 0u);
    if (c.outcome_recorded) {
        EXPECT_NE(log.find(" Doserror level = -1, from validate.com!\r\n"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, Signalled, ::testing::ValuesIn(kCases), case_name);

}  // namespace
