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
    bool kept = false;       // DTR still raised at the end
    bool validated = false;  // the verification went through after all
    const char* also_logged = "";  // a second activity.log message, when one tells more
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// A dead line must not make the door spin: a waiting loop that no longer blocks burns the
// whole wait in CPU time, far beyond this bound.
constexpr double kCpuBound = 8.0;

void check_outcome(Line& line, const Case& c) {
    EXPECT_EQ(line.status, 0) << line.run.console();
    EXPECT_LT(fault::children_cpu_seconds(), kCpuBound);
    EXPECT_TRUE(line.logged(c.logged)) << line.file("activity.log");
    if (*c.also_logged != '\0') {
        EXPECT_TRUE(line.logged(c.also_logged)) << line.file("activity.log");
    }
    EXPECT_NE(line.run.console().find(c.console), std::string::npos) << line.run.console();
    EXPECT_TRUE(fault::broken_lines(line.file("activity.log"), true).empty()) << line.file("activity.log");
    EXPECT_EQ(!line.file("user.dat").empty(), c.validated) << "a number recorded";
    EXPECT_EQ(std::filesystem::exists(line.dir + "/args"), c.validated) << "validate runs only after a Y";
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

class SilentModem : public ::testing::TestWithParam<Case> {};
class PeerReset : public ::testing::TestWithParam<Case> {};
class CarrierDrop : public ::testing::TestWithParam<Case> {};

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

TEST_P(SilentModem, DialBackFailsAndDropsTheLine) {
    const Case& c = GetParam();
    Line line;
    line.rules = c.rules;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, c.timeout_ms);
    check_outcome(line, c);
    EXPECT_FALSE(line.sim->state().dtr) << "a failed dial-back drops DTR";
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentModem, ::testing::ValuesIn(kSilentModem), case_name);

// The network peer (the RFC 2217 server) vanishing with a TCP reset in each phase. With no
// line, the session's waits end in their time-out; the dial-back's carrier checks find none.
const Case kPeerReset[] = {
    {"menu", {{Proxy::Dir::to_modem, "3) Hang up", Proxy::Act::reset}}, {}, " Keyboard Response Timeout!\r\n",
     "line lost"},
    {"entry", {{Proxy::Dir::to_modem, "Enter phone number", Proxy::Act::reset}}, {},
     " Keyboard Response Timeout!\r\n", "line lost"},
    // Gone while the modem is reset: the line is lost, not a modem without OK at any rate.
    {"reset", {{Proxy::Dir::to_modem, "ATQ0Z", Proxy::Act::reset}}, {}, " error reseting modem = 11\r\n", "line lost"},
    // Gone as the modem is hung up before the call-back: the kit's I/O error (11) ends it.
    {"prepare", {{Proxy::Dir::to_modem, "ATQ0E0V1M1\r", Proxy::Act::reset, 800}}, {}, " error haning up = 11\r\n\r\n"},
    // Gone while the dial command is sent: the rest of it finds no line.
    {"dial", {{Proxy::Dir::to_modem, "ATQ0DT", Proxy::Act::reset}}, {}, " error dialing = 11, modem response = -1\r\n",
     "line lost", 150000, false, false, " Call-back not connected: the line to the modem failed while dialling\r\n"},
    {"confirmation", {{Proxy::Dir::to_modem, "did you call", Proxy::Act::reset}}, {},
     " They did not press Y on connect\r\n"},
};

TEST_P(PeerReset, SessionEndsWithoutSpinning) {
    const Case& c = GetParam();
    Line line;
    line.rules = c.rules;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, c.timeout_ms);
    EXPECT_TRUE(line.proxy->fired());
    check_outcome(line, c);
    // Text for a caller who is gone is not shown as if it had been sent.
    EXPECT_EQ(line.run.console().find("Response Timeout!"), std::string::npos) << line.run.console();
}

INSTANTIATE_TEST_SUITE_P(Faults, PeerReset, ::testing::ValuesIn(kPeerReset), case_name);

// The caller hangs up (carrier lost) during each wait of the session. The session does not
// watch the carrier there; the modem's "NO CARRIER" reaches it as keys, and its carriage
// return is the Enter that ends the wait: at the menu that is "back to the BBS" (DTR held, the
// BBS sees the carrier gone), in an entry an empty and so refused entry (DTR dropped), at the
// number's confirmation a yes, so the call-back goes ahead and verifies whoever answers.
// Nothing more is sent after the drop: the modem would take it as commands. Where the next
// step waits for more keys than NO CARRIER brings (after the long-distance question), it ends
// in its time-out.
const Case kCarrierDrop[] = {
    {.name = "menu", .rules = {}, .caller = {step("3) Hang up", "", 300, true)}, .logged = "", .kept = true},
    {.name = "long_distance", .rules = {}, .caller = {step("3) Hang up", "1"), step("Long Distance", "", 300, true)},
     .logged = "NULL Night_Owl 1", .console = "\nCarrier lost: nothing more is sent to the line\n",
     .also_logged = " Keyboard Response Timeout!\r\n"},
    {.name = "area_code",
     .rules = {}, .caller = {step("3) Hang up", "1"), step("Long Distance", "y"), step("Area Code", "", 300, true)},
     .logged = " Invalid areacode number\r\n"},
    {.name = "number", .rules = {}, .caller = {step("3) Hang up", "1"), step("Long Distance", "n"), step("phone number", "", 300, true)},
     .logged = " Invalid Number\r\n"},
    {.name = "number_confirm",
     .rules = {}, .caller = {step("3) Hang up", "1"), step("Long Distance", "n"), step("phone number", fault::kNumber),
                step("correct?", "", 300, true)},
     .logged = " Successfully Validated\r\n", .kept = true, .validated = true},
};

TEST_P(CarrierDrop, EndsAsTheModemsNoCarrierSays) {
    const Case& c = GetParam();
    Line line;
    line.rec.long_dist = 1;
    line.cfg.caller = c.caller;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, c.timeout_ms);
    check_outcome(line, c);
    EXPECT_EQ(line.sim->state().dtr, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Faults, CarrierDrop, ::testing::ValuesIn(kCarrierDrop), case_name);

// The called-back caller hangs up while validate runs: the validation's outcome still counts.
TEST(CarrierDropWhileValidating, OutcomeStillRecorded) {
    Line line;
    line.validate = "sleep 3\nexit 0";
    line.cfg.numbers[fault::kNumber].script = {step("BBS? ", "Y"), step("Validating you now", "", 300, true)};
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
    EXPECT_EQ(fault::line_count(line.file("user.dat")), 1u);
    EXPECT_EQ(fault::line_count(line.file("validate.log")), 1u);
    EXPECT_FALSE(line.sim->state().dcd);
}

}  // namespace
