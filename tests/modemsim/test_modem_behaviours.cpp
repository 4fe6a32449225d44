// The simulated modem's ways from real modems' manuals, on the modem's state machine with a
// clock the test moves: what reaches the terminal, and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem.hpp"

using modemsim::Behaviours;
using modemsim::Kind;
using modemsim::LineEnd;
using modemsim::ms_t;
using modemsim::Outcome;

namespace {

struct Recorder : modemsim::Sink {
    std::string dte;
    std::vector<std::string> dials, notes;
    void to_dte(const std::string& bytes) override { dte += bytes; }
    void to_line(const std::string&) override {}
    void dial(const std::string& number) override { dials.push_back(number); }
    void on_hook() override {}
    void note(Kind k, const std::string& text) override { notes.push_back(std::string(modemsim::kind_name(k)) + " " + text); }
};

// An idle modem (no call up) and the time, which moves only when the test says.
struct Bench {
    Recorder rec;
    modemsim::Modem modem{rec, "2400", 2400};
    ms_t t = 0;

    explicit Bench(const Behaviours& b = {}) { EXPECT_TRUE(modem.set_behaviours(b)); }
    // Runs the modem's timers up to `ms` from now.
    void pass(ms_t ms) {
        const ms_t end = t + ms;
        for (ms_t d = modem.next_deadline(); d >= 0 && d <= end; d = modem.next_deadline()) {
            if (d > t) t = d;
            modem.tick(t);
        }
        t = end;
        modem.tick(t);
    }
    // Sends `bytes` now and returns what the terminal got within `ms`.
    std::string say(const std::string& bytes, ms_t ms = 0) {
        rec.dte.clear();
        modem.from_dte(bytes, 0, t);
        pass(ms);
        return rec.dte;
    }
    // Dials; the far end's outcome comes `after` ms later. What the terminal got by then.
    std::string dial(Outcome o, ms_t after) {
        rec.dte.clear();
        modem.from_dte("ATDT5551234\r", 0, t);
        pass(after);
        modem.call_result(o, t);
        pass(0);
        return rec.dte;
    }
    bool noted(const std::string& text) const {
        for (const std::string& n : rec.notes)
            if (n.find(text) != std::string::npos) return true;
        return false;
    }
};

Behaviours with_profile(const std::string& p) {
    Behaviours b;
    b.stored_profile = p;
    return b;
}

}  // namespace

// The words, numbers and line ends of results, each as its manual shows them.
TEST(ModemBehaviours, ResultLines) {
    struct Case {
        const char* name;
        Behaviours b;
        Outcome outcome;  // of the dial
        const char* got;
    };
    auto b = [](const char* profile, void (*more)(Behaviours&) = nullptr) {
        Behaviours x = with_profile(profile);
        if (more != nullptr) more(x);
        return x;
    };
    const Case cases[] = {
        {"plain", b("E0"), Outcome::busy, "\r\nBUSY\r\n"},
        {"cr", b("E0", [](Behaviours& x) { x.line_end = LineEnd::cr; }), Outcome::busy, "\rBUSY\r"},
        {"lf", b("E0", [](Behaviours& x) { x.line_end = LineEnd::lf; }), Outcome::busy, "\nBUSY\n"},
        {"numeric", b("E0V0"), Outcome::busy, "7\r"},
        {"numeric lf", b("E0V0", [](Behaviours& x) { x.line_end = LineEnd::lf; }), Outcome::busy, "7\n"},
        {"quiet", b("E0Q1"), Outcome::busy, ""},
        {"hayes no dialtone", b("E0"), Outcome::no_dialtone, "\r\nNO DIALTONE\r\n"},
        {"usr no dial tone", b("E0", [](Behaviours& x) { x.spaced_dial_tone = true; }), Outcome::no_dialtone,
         "\r\nNO DIAL TONE\r\n"},
        {"delayed", b("E0"), Outcome::delayed, "\r\nDELAYED\r\n"},
        {"blacklisted", b("E0"), Outcome::blacklisted, "\r\nBLACKLISTED\r\n"},
        {"delayed numeric", b("E0V0"), Outcome::delayed, "24\r"},
        {"blacklisted numeric, even at X0", b("E0V0X0"), Outcome::blacklisted, "32\r"},
        {"connect", b("E0"), Outcome::answer, "\r\nCONNECT 2400\r\n"},
        {"extended connect", b("E0", [](Behaviours& x) { x.connect_text = "CONNECT 2400/ARQ/V42BIS"; }), Outcome::answer,
         "\r\nCONNECT 2400/ARQ/V42BIS\r\n"},
        {"extended connect, numeric", b("E0V0", [](Behaviours& x) { x.connect_text = "CONNECT 2400/ARQ"; }),
         Outcome::answer, "10\r"},
        {"reports", b("E0", [](Behaviours& x) { x.connect_reports = true; }), Outcome::answer,
         "\r\nCARRIER 2400\r\n\r\nPROTOCOL: LAP-M\r\n\r\nCOMPRESSION: V.42BIS\r\n\r\nCONNECT 2400\r\n"},
        {"reports, numeric: the result alone", b("E0V0", [](Behaviours& x) { x.connect_reports = true; }),
         Outcome::answer, "10\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.b);
        EXPECT_EQ(bench.dial(c.outcome, 1000), c.got);
    }
    Bench lf(b("", [](Behaviours& x) { x.line_end = LineEnd::lf; }));
    EXPECT_EQ(lf.say("ATI0\r"), "ATI0\r\n2400\n\nOK\n");
}

// RINGING while the far end rings (any number of them), never after the call is answered or
// has failed; S7 still ends a dial nobody answers.
TEST(ModemBehaviours, RingingUntilTheFarEndAnswers) {
    Behaviours b = with_profile("E0");
    b.ringing_ms = 6000;
    Bench bench(b);
    EXPECT_EQ(bench.dial(Outcome::answer, 19000), "\r\nRINGING\r\n\r\nRINGING\r\n\r\nRINGING\r\n\r\nCONNECT 2400\r\n");
    EXPECT_EQ(bench.say("", 20000), "");

    b.stored_profile = "E0V0";
    Bench numeric(b);
    EXPECT_EQ(numeric.dial(Outcome::busy, 7000), "11\r7\r");  // the USR Courier's RINGING is 11
    EXPECT_EQ(numeric.say("", 20000), "");

    Bench unanswered(b);
    unanswered.modem.from_dte("ATS7=10DT5551234\r", 0, 0);
    unanswered.pass(12000);  // S6 2 s + S7 10 s
    EXPECT_EQ(unanswered.rec.dte, "11\r11\r3\r");
    EXPECT_EQ(unanswered.say("", 20000), "");
}

// A dial the far end answers after 50 s: cut by an S7 of 40, connected with 60.
TEST(ModemBehaviours, LongDialAgainstS7) {
    Bench short_wait(with_profile("E0"));
    EXPECT_EQ(short_wait.say("ATS7=40\r"), "\r\nOK\r\n");
    EXPECT_EQ(short_wait.dial(Outcome::answer, 50000), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(short_wait.modem.carrier());
    Bench usr_default(with_profile("E0S7=60"));
    EXPECT_EQ(usr_default.dial(Outcome::answer, 50000), "\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(usr_default.modem.carrier());
}

// Late echo, noise at reset, a slow reset and deafness after OK: what comes when, and what
// goes unheard.
TEST(ModemBehaviours, TimingOfEchoResetAndDeafness) {
    Behaviours late;
    late.late_echo_ms = 300;
    Bench echo(late);
    EXPECT_EQ(echo.say("AT\r", 299), "");
    EXPECT_EQ(echo.say("", 1), "AT\r\r\nOK\r\n");  // the result waits behind its echo

    Behaviours slow;
    slow.slow_reset_ms = 2500;
    slow.reset_noise = true;
    Bench reset(slow);
    EXPECT_EQ(reset.say("ATZ\r", 1000), std::string("ATZ\r\x80\xF8\xFF\x00\xC3\xFE\x9C", 11));
    EXPECT_EQ(reset.say("AT\r", 1499), "");  // deaf while resetting
    EXPECT_TRUE(reset.noted("ignored AT\r"));
    EXPECT_EQ(reset.say("", 1), "\r\nOK\r\n");
    EXPECT_EQ(reset.say("AT\r"), "AT\r\r\nOK\r\n");

    Behaviours deaf;
    deaf.deaf_after_ok_ms = 600;
    Bench d(deaf);
    EXPECT_EQ(d.say("AT\r", 599), "AT\r\r\nOK\r\n");
    EXPECT_EQ(d.say("AT\r", 1), "");
    EXPECT_EQ(d.say("AT\r", 600), "AT\r\r\nOK\r\n");
    EXPECT_EQ(d.say("ATX9\r"), "ATX9\r\r\nERROR\r\n");  // no OK, no deafness
    EXPECT_EQ(d.say("AT\r"), "AT\r\r\nOK\r\n");
}

// &D3: every DTR drop resets the modem to its stored profile, dropping a call first; with a
// slow reset the modem is deaf after DTR comes back.
TEST(ModemBehaviours, DtrDropUnderD3ResetsToTheStoredProfile) {
    Behaviours b = with_profile("&D3S7=60");
    b.slow_reset_ms = 2000;
    Bench bench(b);
    EXPECT_EQ(bench.say("ATZ\r", 2000), "ATZ\r\r\nOK\r\n");
    EXPECT_EQ(bench.say("ATE0S7=40M0\r"), "ATE0S7=40M0\r\r\nOK\r\n");
    bench.modem.set_dtr(false, bench.t);
    bench.pass(100);
    bench.modem.set_dtr(true, bench.t);
    EXPECT_TRUE(bench.noted("reset stored profile (DTR dropped under &D3)"));
    EXPECT_EQ(bench.modem.reg(7), 60);
    EXPECT_EQ(bench.say("AT\r", 1900), "");  // still resetting
    EXPECT_EQ(bench.say("AT\r"), "AT\r\r\nOK\r\n");  // echo is back on: the stored E1

    EXPECT_EQ(bench.dial(Outcome::answer, 1000), "ATDT5551234\r\r\nCONNECT 2400\r\n");
    bench.rec.dte.clear();
    bench.modem.set_dtr(false, bench.t);
    EXPECT_EQ(bench.rec.dte, "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(bench.modem.carrier());
}

// The escape as the stored profile and the modem's make allow: off when S2 > 127, a guard
// time of 3 s for S12=150, and a modem whose escape hangs up.
TEST(ModemBehaviours, EscapeAsTheProfileSays) {
    auto online = [](Bench& bench) {
        bench.dial(Outcome::answer, 1000);
        ASSERT_TRUE(bench.modem.online());
        bench.pass(3100);
        bench.rec.dte.clear();
    };
    Bench off(with_profile("E0S2=128"));
    online(off);
    EXPECT_EQ(off.say("+++", 3100), "");
    EXPECT_TRUE(off.modem.online());

    Bench long_guard(with_profile("E0S12=150"));
    online(long_guard);
    EXPECT_EQ(long_guard.say("x", 1100), "");
    EXPECT_EQ(long_guard.say("+++", 2999), "");  // 1.1 s of silence is no guard time here
    EXPECT_TRUE(long_guard.modem.online());
    long_guard.pass(3000);
    EXPECT_EQ(long_guard.say("+++", 3000), "\r\nOK\r\n");
    EXPECT_TRUE(long_guard.modem.carrier());

    Behaviours b = with_profile("E0");
    b.escape_hangs_up = true;
    Bench hangs(b);
    online(hangs);
    EXPECT_EQ(hangs.say("+++", 1000), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(hangs.modem.carrier());
}

// DCD forced on (&C0) shows a carrier through a BUSY dial.
TEST(ModemBehaviours, ForcedDcdStaysUpThroughABusyDial) {
    Bench bench(with_profile("E0&C0"));
    EXPECT_EQ(bench.dial(Outcome::busy, 2000), "\r\nBUSY\r\n");
    EXPECT_TRUE(bench.modem.dcd());
    EXPECT_FALSE(bench.modem.carrier());
}

// S-register queries and AT&V show the active and the stored profile; &W stores; a stored
// profile holds settings only.
TEST(ModemBehaviours, ProfileQueriesAndStoring) {
    Bench bench(with_profile("&D3S2=128S12=150"));
    EXPECT_EQ(bench.say("ATE0S12?\r"), "ATE0S12?\r\r\n150\r\n\r\nOK\r\n");
    EXPECT_EQ(bench.say("AT&D2&V\r"),
              "\r\nACTIVE PROFILE:\r\nE0 Q0 V1 X4 &C1 &D2\r\nS00:000 S02:128 S03:013 S04:010 S05:008 S06:002\r\n"
              "S07:050 S08:002 S10:014 S12:150\r\n\r\nSTORED PROFILE 0:\r\nE1 Q0 V1 X4 &C1 &D3\r\n"
              "S00:000 S02:128 S03:013 S04:010 S05:008 S06:002\r\nS07:050 S08:002 S10:014 S12:150\r\n\r\nOK\r\n");
    EXPECT_EQ(bench.say("ATS2=43&W\r"), "\r\nOK\r\n");
    bench.say("ATZ\r");
    EXPECT_EQ(bench.modem.reg(2), 43);
    EXPECT_NE(bench.say("AT&V\r").find("STORED PROFILE 0:\r\nE0 Q0 V1 X4 &C1 &D2\r\nS00:000 S02:043"), std::string::npos);

    std::string err;
    for (const char* good : {"", "&D3S2=128Q1", "AT&C0", "at v0 x0 s7=60 m0"}) EXPECT_TRUE(modemsim::check_profile(good, err)) << good;
    for (const char* bad : {"DT555", "Z", "S2=300", "Q2", "&V", "&D3I0", "&Z"}) {
        EXPECT_FALSE(modemsim::check_profile(bad, err)) << bad;
        Behaviours b = with_profile(bad);
        Recorder r;
        modemsim::Modem m(r, "2400", 2400);
        EXPECT_FALSE(m.set_behaviours(b)) << bad;
        EXPECT_EQ(m.reg(2), 43) << bad;  // nothing of it loaded
    }
}
