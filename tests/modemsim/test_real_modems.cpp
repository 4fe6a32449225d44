// The kit's Hayes dialogue against modems as they are found today, played by the simulator:
// a serial side locked at a fast rate, factory defaults of &C0 &D0, a network modem that
// answers the dial at once, and ip232 carrying DTR in the data stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>

#include <cstdlib>

#include "hayes.hpp"
#include "modemsim.hpp"
#include "net_fixture.hpp"

using modemsim::Kind;
using modemsim::Outcome;

namespace {

const char* const kNumber = "5551234";

modemsim::Config idle_modem(modemsim::Protocol p = modemsim::Protocol::rfc2217) {
    modemsim::Config c;
    c.protocol = p;
    c.caller_on_line = false;
    c.numbers[kNumber] = {Outcome::answer, 300, {}};
    return c;
}

// The door's descriptor with shorter reads, on COM1.
struct Descriptor {
    MODEM* m = nullptr;
    explicit Descriptor(std::int16_t first_rate = 5) {
        struc_hm(&m);
        m->port_no = 1;
        m->baud_to_try[0] = first_rate;
        m->resp_delay = 150;
        m->query_retries = 1;
        m->dcd_wait = 5;
    }
    ~Descriptor() { delete m; }
};

bool carrier_up(MODEM* m) {
    int dcd = 0;
    return isdcd_hm(m, &dcd) == 0 && dcd != 0;
}

}  // namespace

// The modem hears only its locked rate; the reset finds it there, first, at each fast rate.
TEST(RealModems, LockedSerialSideIsFoundAtTheCallersFastRate) {
    const std::pair<std::int16_t, long> rates[] = {{9, 38400}, {10, 57600}, {11, 115200}, {12, 230400}};
    for (const auto& [code, bps] : rates) {
        SCOPED_TRACE(bps);
        modemsim::Config c = idle_modem();
        c.locked_speed = bps;
        modemsim::Simulator sim(c);
        ASSERT_TRUE(sim.start());
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0);
        Descriptor d(code);
        int bcode = -1, resp = -1;
        ASSERT_EQ(reset_hm(d.m, &bcode, &resp), 0);
        EXPECT_EQ(bcode, code);
        EXPECT_EQ(resp, 0);
        EXPECT_EQ(init_hm(d.m, &resp, 1), 0);
        EXPECT_EQ(sim.state().client_baud, bps);
        EXPECT_EQ(d.m->model, MOD_2400);
    }
    // At any other rate the locked modem stays silent: the reset tries them all in vain.
    modemsim::Config c = idle_modem();
    c.locked_speed = 38400;
    modemsim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    Descriptor d(5);
    d.m->esc_guardtime = 100;
    int bcode = -1, resp = -1;
    EXPECT_EQ(reset_hm(d.m, &bcode, &resp), HM_NOBAUD);
    EXPECT_FALSE(sim.wait_log(Kind::Command, "AT", 10));
}

// ip232 has no line speeds and a pty takes any of them: the fast codes set both.
TEST(RealModems, FastLineSpeedCodesOnIp232AndTtys) {
    modemsim::Simulator sim(idle_modem(modemsim::Protocol::ip232));
    ASSERT_TRUE(sim.start());
    {
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0);
        for (int code = 9; code <= 12; ++code) EXPECT_EQ(setop_a1(1, 1, code), 0) << code;
        EXPECT_EQ(setop_a1(1, 1, 13), A1_BADVALUE);
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    {
        KitLine line(ptsname(master));
        ASSERT_EQ(line.rc, 0) << open_error_a1(1);
        const std::pair<int, speed_t> speeds[] = {{9, B38400}, {10, B57600}, {11, B115200}, {12, B230400}};
        for (const auto& [code, speed] : speeds) {
            ASSERT_EQ(setop_a1(1, 1, code), 0) << code;
            termios t{};
            ASSERT_EQ(tcgetattr(master, &t), 0);
            EXPECT_EQ(cfgetospeed(&t), speed) << code;
            int now = -1;
            EXPECT_EQ(getbaud_a1(1, &now), 0);
            EXPECT_EQ(now, code);
        }
    }
    close(master);
}

// &F loads DCD always on and DTR ignored; the initialisation asks for &C1&D2 right after it,
// so no carrier shows without a call and dropping DTR ends one.
TEST(RealModems, FactoryDefaultsOfC0D0AreCorrectedAfterTheFactoryReset) {
    modemsim::Config c = idle_modem();
    c.factory_c0d0 = true;
    modemsim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0);
    // The simulator's profile itself: &F gives a carrier signal with no call, Z takes it back.
    ASSERT_TRUE(line.send("AT&F\r"));
    EXPECT_TRUE(line.dcd_becomes(1, 2000));
    ASSERT_TRUE(line.send("ATZ\r"));
    EXPECT_TRUE(line.dcd_becomes(0, 2000));

    Descriptor d;
    int bcode = -1, resp = -1;
    ASSERT_EQ(reset_hm(d.m, &bcode, &resp), 0);
    ASSERT_EQ(init_hm(d.m, &resp, 1), 0);
    EXPECT_EQ(take_notice_hm(d.m), "");
    EXPECT_FALSE(carrier_up(d.m)) << "no call, no carrier";
    ASSERT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
    EXPECT_EQ(resp, 10);
    EXPECT_TRUE(carrier_up(d.m));
    EXPECT_EQ(hngup_hm(d.m), 0);
    EXPECT_TRUE(sim.wait_log(Kind::Call, "hung up: DTR dropped", 100));
    EXPECT_FALSE(carrier_up(d.m));
}

// A network modem's CONNECT (or BUSY) is in before the dial-tone wait ends; it is the result.
TEST(RealModems, ResultArrivedDuringTheDialToneWaitIsTheDialsResult) {
    struct Case {
        Outcome outcome;
        long speed;  // the modem's, which its CONNECT tells
        int code;
    };
    // CONNECT 19200 is none of the kit's codes, but a whole line all the same.
    const Case cases[] = {{Outcome::answer, 2400, 10}, {Outcome::busy, 2400, 7}, {Outcome::answer, 19200, -1}};
    for (const auto& [outcome, speed, code] : cases) {
        SCOPED_TRACE(code);
        modemsim::Config c = idle_modem(modemsim::Protocol::ip232);
        c.instant_dial = true;
        c.locked_speed = speed;
        c.numbers[kNumber].outcome = outcome;
        modemsim::Simulator sim(c);
        ASSERT_TRUE(sim.start());
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0);
        Descriptor d;
        d.m->model = MOD_2400;
        int resp = -1;
        ASSERT_EQ(query_hm(d.m, "E1", nullptr, &resp), 0);  // the echo comes first, and goes
        const kit::ms_t t0 = kit::now_ms();
        EXPECT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
        EXPECT_EQ(resp, code);
        EXPECT_LT(kit::now_ms() - t0, 5000) << "far from the wait for a result";
        EXPECT_EQ(carrier_up(d.m), outcome == Outcome::answer);
    }
}

// A modem that ignores DTR is hung up by escape and H0; over ip232 the DTR raise for the
// escape must come before its guard silence, or the modem never hears the escape.
TEST(RealModems, Ip232HangUpRaisesDtrBeforeTheGuardSilence) {
    modemsim::Simulator sim(idle_modem(modemsim::Protocol::ip232));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0);
    Descriptor d;
    d.m->esc_guardtime = 1100;  // a little over the modem's S12 default (50 x 20 ms)
    int resp = -1;
    ASSERT_EQ(query_hm(d.m, "&D0", nullptr, &resp), 0);
    ASSERT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
    ASSERT_TRUE(carrier_up(d.m));
    EXPECT_EQ(hngup_hm(d.m), 0);
    EXPECT_TRUE(sim.wait_log(Kind::Escape, "command mode", 100));
    EXPECT_TRUE(sim.wait_log(Kind::Call, "hung up: H0", 100));
    EXPECT_FALSE(carrier_up(d.m));
    // DTR went up at least a guard time before the first escape character.
    kit::ms_t raised = -1, first_plus = -1;
    for (const modemsim::LogEntry& e : sim.log()) {
        if (e.kind == Kind::Dtr && e.text == "1") raised = e.t_ms;
        if (e.kind == Kind::FromDte && e.text.find('+') != std::string::npos && first_plus < 0) first_plus = e.t_ms;
    }
    ASSERT_GE(first_plus, 0);
    EXPECT_GE(first_plus - raised, 1100 - 20);
}

// Every family's final result ends the dial at once, and is kept in the modem's own words:
// V.250's in verbose and numeric form, a GSM module's +CME ERROR, an ISDN adapter's NO
// MSN/EAZ, and reports and CONNECT printed on one line.
TEST(RealModems, EveryFamilysFinalResultEndsTheDial) {
    struct Case {
        const char* name;
        Outcome outcome;
        const char* command;  // sent before the dial ("" none)
        std::string final_text, one_line;  // the ways set
        std::string words;                // what the kit makes of the final result
        hayes::DialResult result;
    };
    using R = hayes::DialResult;
    const Case cases[] = {
        {"GSM, text", Outcome::answer, "", "+CME ERROR: SIM PIN required", "", "+CME ERROR: SIM PIN required", R::failed},
        {"GSM, number", Outcome::answer, "", "+CME ERROR: 30", "", "+CME ERROR: 30", R::failed},
        {"GSM, SMS", Outcome::answer, "V0", "+CMS ERROR: 500", "", "+CMS ERROR: 500", R::failed},
        {"ISDN", Outcome::answer, "", "NO MSN/EAZ", "", "NO MSN/EAZ", R::failed},
        {"one line", Outcome::answer, "", "", "y", "CONNECT 2400", R::connected},
        {"busy", Outcome::busy, "", "", "", "BUSY", R::failed},
        {"busy, numeric", Outcome::busy, "V0", "", "", "BUSY", R::failed},
        {"busy at X0", Outcome::busy, "X0", "", "", "NO CARRIER", R::failed},
        {"no answer", Outcome::no_answer, "", "", "", "NO ANSWER", R::failed},
        {"blacklisted, numeric", Outcome::blacklisted, "V0", "", "", "BLACKLISTED", R::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Config cfg = idle_modem();
        cfg.numbers[kNumber].outcome = c.outcome;
        cfg.behaviours.final_text = c.final_text;
        cfg.behaviours.one_line_connect = !c.one_line.empty();
        modemsim::Simulator sim(cfg);
        ASSERT_TRUE(sim.start());
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0);
        Descriptor d;
        int resp = -1;
        if (*c.command != '\0') {
            ASSERT_EQ(query_hm(d.m, c.command, nullptr, &resp), 0);
        }
        const kit::ms_t t0 = kit::now_ms();
        EXPECT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
        EXPECT_LT(kit::now_ms() - t0, 5000) << "the dial ended at its result, not at the wait's end";
        const std::string final = hayes::final_result(d.m->respstr);
        EXPECT_EQ(hayes::result_words(final), c.words) << d.m->respstr;
        EXPECT_EQ(hayes::dial_result(final), c.result);
        EXPECT_EQ(carrier_up(d.m), c.result == R::connected);
    }
}

// A modem whose result the kit cannot read (results off) still raises DCD: the dial ends
// there, connected, without its result.
TEST(RealModems, CarrierRisingDuringTheDialIsTheAnswer) {
    modemsim::Config cfg = idle_modem();
    cfg.behaviours.stored_profile = "Q1";
    modemsim::Simulator sim(cfg);
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0);
    Descriptor d;
    d.m->resp_on[0] = '\0';  // the commands leave results off
    int resp = 99;
    const kit::ms_t t0 = kit::now_ms();
    EXPECT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
    EXPECT_LT(kit::now_ms() - t0, 5000);
    EXPECT_EQ(resp, -1);
    EXPECT_TRUE(carrier_up(d.m));
}

// Where no DCD tells of the call (a pty, or a network port whose device has no DCD wire and
// the door is told so), it is up from CONNECT until the hang-up, which escapes and sends ATH;
// before the dial it is down once the reset has been answered.
TEST(RealModems, ThreeWireLineCallIsReadFromTheResults) {
    for (const bool pty : {true, false}) {
        SCOPED_TRACE(pty ? "pty" : "rfc2217 without DCD");
        modemsim::Config cfg = idle_modem(pty ? modemsim::Protocol::pty : modemsim::Protocol::rfc2217);
        cfg.behaviours.no_dcd = true;
        modemsim::Simulator sim(cfg);
        ASSERT_TRUE(sim.start());
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0) << open_error_a1(1);
        Descriptor d;
        d.m->esc_guardtime = 1100;
        if (!pty) {
            EXPECT_EQ(carrier_by_results_hm(d.m), 0);
            ASSERT_EQ(results_carrier_hm(d.m, 1), 0);
        }
        EXPECT_EQ(carrier_by_results_hm(d.m), 1);
        int bcode = -1, resp = -1;
        ASSERT_EQ(reset_hm(d.m, &bcode, &resp), 0);
        EXPECT_FALSE(carrier_up(d.m)) << "on hook after the reset";
        ASSERT_EQ(dial_hm(d.m, kNumber, &resp, nullptr), 0);
        EXPECT_EQ(resp, 10);
        EXPECT_TRUE(carrier_up(d.m)) << "up from CONNECT";
        EXPECT_FALSE(sim.state().dcd);
        EXPECT_EQ(hngup_hm(d.m), 0);
        // DTR goes down too where there is one; the escape and ATH follow all the same.
        EXPECT_TRUE(sim.wait_log(Kind::Call, pty ? "hung up: H0" : "hung up: DTR dropped", 100));
        EXPECT_TRUE(sim.wait_log(Kind::Command, "ATQ0H0", 100));
        EXPECT_FALSE(carrier_up(d.m));
        EXPECT_FALSE(sim.state().online);
    }
}

// A reset answered ERROR (Wi-Fi modem firmware: ERROR to all but AT and ATDT) is told apart
// from silence.
TEST(RealModems, ResetAnsweredErrorIsToldApartFromSilence) {
    for (const bool refuses : {true, false}) {
        SCOPED_TRACE(refuses ? "ERROR" : "silent");
        modemsim::Config cfg = idle_modem();
        cfg.behaviours.reset_error = refuses;
        cfg.faults.silent = !refuses;
        modemsim::Simulator sim(cfg);
        ASSERT_TRUE(sim.start());
        KitLine line(sim.url());
        ASSERT_EQ(line.rc, 0);
        Descriptor d;
        d.m->esc_guardtime = 100;
        d.m->baud_to_try[1] = -1;  // the modem's rate only
        int bcode = -1, resp = -1;
        EXPECT_EQ(reset_hm(d.m, &bcode, &resp), HM_NOBAUD);
        EXPECT_EQ(resp, refuses ? 4 : -1);
        if (refuses) {
            d.m->resp_on[0] = '\0';
            ASSERT_EQ(query_hm(d.m, "", nullptr, &resp), 0);
            EXPECT_EQ(resp, 0) << "a bare AT is answered OK";
        }
    }
}
