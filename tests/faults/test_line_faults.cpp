// Faults of the line through the real door and the simulator: a modem that stops answering at
// each step of the dial-back, the network peer vanishing (TCP reset) in each phase, and the
// carrier dropping during each wait. Each case is a test of its own, so ctest runs them side
// by side; most of their time is the modem dialogue's pauses and the 30-second time-outs.
#include <gtest/gtest.h>

#include <filesystem>

#include "fault_harness.hpp"

using fault::Line;
using fault::Proxy;
using fault::step;

namespace {

struct Case {
    const char* name;
    std::vector<Proxy::Rule> rules;      // how the link fails
    std::vector<modemsim::Step> caller;  // empty: the usual caller
    const char* logged;                  // the activity.log message that tells what happened
    const char* console = "";            // and what the sysop sees, when it says more
    int timeout_ms = 150000;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

void check_outcome(Line& line, const Case& c) {
    EXPECT_EQ(line.status, 0) << line.run.console();
    EXPECT_TRUE(line.logged(c.logged)) << line.file("activity.log");
    EXPECT_NE(line.run.console().find(c.console), std::string::npos) << line.run.console();
    EXPECT_TRUE(fault::broken_lines(line.file("activity.log"), true).empty()) << line.file("activity.log");
    EXPECT_FALSE(std::filesystem::exists(line.dir + "/user.dat"));
    EXPECT_FALSE(std::filesystem::exists(line.dir + "/args")) << "validate must not run";
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

class LineFault : public ::testing::TestWithParam<Case> {};

// A step of the dial-back that gets no answer from the modem.
const Case kSilentModem[] = {
    {"reset", {{Proxy::Dir::to_modem, "ATQ0Z", Proxy::Act::mute}}, {}, " error reseting modem = "},
    {"init", {{Proxy::Dir::to_modem, "ATQ0I0", Proxy::Act::mute}}, {}, " error initializing modem = 102\r\n"},
    // The hang-up judges no reply, so a modem that went quiet there is found by the next query.
    {"hangup", {{Proxy::Dir::to_modem, "ATQ0E0V1M1\r", Proxy::Act::mute, 800}}, {},
     " Error turning off speaker, ercode = 102\r\n"},
    {"query", {{Proxy::Dir::to_modem, "ATQ0M0S0=0", Proxy::Act::mute}}, {},
     " Error turning off speaker, ercode = 102\r\n"},
    {"dial", {{Proxy::Dir::to_modem, "ATQ0DT", Proxy::Act::mute}}, {},
     " error dialing = 12, modem response = -1\r\n", "", 200000},
};

TEST_P(LineFault, ModemStopsAnswering) {
    const Case& c = GetParam();
    Line line;
    line.rules = c.rules;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, c.timeout_ms);
    check_outcome(line, c);
    EXPECT_FALSE(line.sim->state().dtr) << "a failed dial-back drops DTR";
}

INSTANTIATE_TEST_SUITE_P(Silent, LineFault, ::testing::ValuesIn(kSilentModem), case_name);

}  // namespace
