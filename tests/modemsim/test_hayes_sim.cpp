// The simulated modem as the door's kit sees it: AT commands and result codes, dial outcomes,
// the escape sequence and its guard times, DTR, and what a wrong DTE speed does.
#include <gtest/gtest.h>

#include "modemsim.hpp"
#include "net_fixture.hpp"

using modemsim::Kind;
using modemsim::Outcome;

namespace {

modemsim::Config idle_modem() {
    modemsim::Config c;
    c.caller_on_line = false;
    c.numbers["5551111"] = {Outcome::busy, 50, {}};
    c.numbers["5552222"] = {Outcome::no_dialtone, 50, {}};
    c.numbers["5553333"] = {Outcome::no_answer, 50, {}};
    c.numbers["1,5554444"] = {Outcome::answer, 50, {{"did you call", 20, "Y", false}}};
    return c;
}

// Sends a command and expects `reply` (empty: no reply at all) as the whole new input.
void expect_reply(KitLine& line, const std::string& cmd, const std::string& reply) {
    SCOPED_TRACE(cmd);
    line.got.clear();
    ASSERT_TRUE(line.send(cmd));
    if (reply.empty()) {
        line.read_for(300);
        EXPECT_EQ(line.got, "");
    } else {
        EXPECT_TRUE(line.read_until(reply, 3000)) << "got: " << line.got;
        line.read_for(20);
        EXPECT_EQ(line.got, reply);
    }
}

}  // namespace

TEST(HayesSim, CommandsAndResultCodes) {
    modemsim::Simulator sim(idle_modem());
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    expect_reply(line, "ATE0\r", "ATE0\r\r\nOK\r\n");  // echoed while echo was still on
    const std::pair<const char*, const char*> steps[] = {
        {"ATZ\r", "\r\nOK\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},  // Z turned echo back on
        {"atz\r", "\r\nOK\r\n"},
        {"aTe0\r", "aTe0\r\r\nOK\r\n"},
        {"ATI0\r", "\r\n2400\r\n\r\nOK\r\n"},
        {"AT S7=40 S7?\r", "\r\n040\r\n\r\nOK\r\n"},
        {"ATX9\r", "\r\nERROR\r\n"},
        {"ATS99=1\r", "\r\nERROR\r\n"},
        {"ATK\r", "\r\nERROR\r\n"},
        {"ATQ0V0\r", "0\r"},
        {"ATDT5551111\r", "7\r"},
        {"ATV1M1X4&D2&C1\r", "\r\nOK\r\n"},
        {"ATQ1\r", ""},
        {"ATQ0\r", "\r\nOK\r\n"},
        {"ATDT5551111\r", "\r\nBUSY\r\n"},
        {"ATDT5552222\r", "\r\nNO DIALTONE\r\n"},
        {"ATDP555-3333\r", "\r\nNO ANSWER\r\n"},
        {"ATX0DT5551111\r", "\r\nNO CARRIER\r\n"},
        {"ATX1DT5559999\r", "\r\nNO CARRIER\r\n"},  // a number nobody configured
        {"ATX4DT1,5554444\r", "\r\nCONNECT 2400\r\n"},
    };
    for (const auto& [cmd, reply] : steps) expect_reply(line, cmd, reply);
    EXPECT_TRUE(line.dcd_becomes(1, 3000));
    EXPECT_TRUE(sim.wait_log(Kind::Dial, "15554444", 1000));
    // Online now: the answerer's script replies to the question.
    line.got.clear();
    line.send("\r\nIs this Joe, and did you call us? ");
    EXPECT_TRUE(line.read_until("Y", 3000));
    EXPECT_NE(sim.received("15554444").find("did you call us?"), std::string::npos);
}

TEST(HayesSim, EscapeNeedsItsGuardTimes) {
    modemsim::Simulator sim(idle_modem());
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    expect_reply(line, "ATE0S12=10\r", "ATE0S12=10\r\r\nOK\r\n");  // guard time 200 ms
    expect_reply(line, "ATDT15554444\r", "\r\nCONNECT 2400\r\n");

    line.got.clear();
    line.send("abc+++");  // no silence before
    line.read_for(500);
    line.send("+++x");  // silence before, but not after
    line.read_for(500);
    EXPECT_EQ(line.got, "");
    EXPECT_FALSE(sim.wait_log(Kind::Escape, "", 10));

    line.send("+++");
    ASSERT_TRUE(line.read_until("\r\nOK\r\n", 3000));
    kit::ms_t last_plus = -1, escape = -1;
    for (const auto& e : sim.log()) {
        if (e.kind == Kind::FromDte) last_plus = e.t_ms;
        if (e.kind == Kind::Escape) escape = e.t_ms;
    }
    EXPECT_GE(escape - last_plus, 200);
    EXPECT_TRUE(sim.state().dcd);  // the call stays up in command mode
    EXPECT_EQ(sim.received("15554444"), "abc++++++x+++");

    expect_reply(line, "ATO\r", "\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(sim.state().online);
    line.read_for(300);
    line.send("+++");
    ASSERT_TRUE(line.read_until("OK", 3000));
    expect_reply(line, "ATH0\r", "\r\nOK\r\n");
    EXPECT_TRUE(line.dcd_becomes(0, 3000));
}

TEST(HayesSim, DtrDropHangsUpAndSilencesCommands) {
    modemsim::Simulator sim(modemsim::Config{});
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    ASSERT_TRUE(line.dcd_becomes(1, 3000));
    ASSERT_EQ(setdtr_a1(1, 0), 0);
    EXPECT_TRUE(line.read_until("NO CARRIER", 3000));
    EXPECT_TRUE(line.dcd_becomes(0, 3000));
    EXPECT_TRUE(sim.wait_log(Kind::Call, "DTR dropped", 1000));
    expect_reply(line, "ATZ\r", "");  // nobody listens while DTR is low
    ASSERT_EQ(setdtr_a1(1, 1), 0);
    expect_reply(line, "ATZ\r", "ATZ\r\r\nOK\r\n");
}

// The door's reset: commands at the caller's speed reach the caller as data, commands at other
// speeds arrive garbled; only the escape at the caller's speed gets the modem back.
TEST(HayesSim, ResetOfAModemOnLineWithTheCaller) {
    modemsim::Simulator sim(modemsim::Config{});
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    ASSERT_EQ(setop_a1(1, 9, 0), 0);
    line.send("ATQ0Z\r");
    EXPECT_TRUE(sim.wait_received("caller", "ATQ0Z\r", 3000));
    for (int code : {2, 6}) {  // 300 and 4800 bit/s
        ASSERT_EQ(setop_a1(1, 1, code), 0);
        std::size_t before = sim.received("caller").size();
        line.send("ATQ0Z\r");
        line.read_for(300);
        std::string now = sim.received("caller").substr(before);
        EXPECT_EQ(now.find_first_of("ATQZ0\r"), std::string::npos) << code;
    }
    EXPECT_EQ(line.got, "");
    ASSERT_EQ(setop_a1(1, 1, 5), 0);  // back to 2400
    line.read_for(1100);              // S12's default guard: one second
    line.send("+++");
    ASSERT_TRUE(line.read_until("\r\nOK\r\n", 4000)) << line.got;
    expect_reply(line, "ATQ0H0\r", "ATQ0H0\r\r\nOK\r\n");
    EXPECT_TRUE(line.dcd_becomes(0, 2000));
    expect_reply(line, "ATQ0Z\r", "ATQ0Z\r\r\nOK\r\n");
}

// A terminal faster than the modem gets no answer, and the log says why instead of leaving a
// puzzle of garbled echoes.
TEST(HayesSim, CommandAtASpeedTheModemDoesNotTakeIsLoggedWithTheReason) {
    modemsim::Simulator sim(idle_modem());
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    ASSERT_EQ(setop_a1(1, 1, 6), 0);  // 4800 bit/s; the modem takes up to 2400
    line.send("ATZ\r");
    EXPECT_TRUE(sim.wait_log(Kind::Protocol, "AT ignored: the terminal sends at 4800 bps, and this modem takes only "
                                             "300, 1200, 2400 bps", 3000));
    line.read_for(300);  // the garbled echo
    ASSERT_EQ(setop_a1(1, 1, 5), 0);  // 2400: heard again, and nothing more is logged as ignored
    expect_reply(line, "ATZ\r", "ATZ\r\r\nOK\r\n");
    int ignored = 0;
    for (const modemsim::LogEntry& e : sim.log()) ignored += e.text.find("AT ignored") != std::string::npos;
    EXPECT_EQ(ignored, 1);
}
