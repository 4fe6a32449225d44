// The Hayes operations against a scripted fake modem: what goes on the line, when, with which
// DTR, and what the operations make of the replies. Tests about sequence use a quick
// descriptor; the few about timing use the kit's own values and check lower bounds only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "fake_modem.hpp"
#include "hayes.hpp"
#include "port.hpp"

namespace {

using Script = std::function<void(fake::Modem&, const std::string&)>;
using Lines = std::vector<std::string>;

bool is_command(const std::string& line) { return line.rfind("AT", 0) == 0; }

Script answer(const std::string& reply, kit::ms_t delay_ms = 5) {
    return [reply, delay_ms](fake::Modem& f, const std::string& line) {
        if (is_command(line)) f.reply(reply, delay_ms);
    };
}

class HayesLine : public ::testing::Test {
protected:
    void SetUp() override {
        fm = std::make_shared<fake::Modem>();
        fake::install(fm);
        setenv("QUOR_COM1", "fake://modem", 1);
        ASSERT_EQ(open_a1(1, 128, 128, 4, 0x3F8, iobuf), 0);
        m = mdefault;
        take_notice_hm(&m);  // a remark left by an earlier test on this port
        forget();
    }
    void TearDown() override { close_a1(1); }

    // Starts the record afresh (the open's own line changes are not the dialogue's).
    void forget() {
        iflsh_a1(1);
        fm->pending.clear();
        fm->events.clear();
        fm->received.clear();
    }
    void dtr_low() {
        ASSERT_EQ(setdtr_a1(1, 0), 0);
        forget();
    }
    // Short waits, for tests about the sequence rather than the timing.
    void quick() {
        m.ib_delay = 2;
        m.resp_delay = 30;
        m.esc_guardtime = 60;
        m.query_timeout = 300;
    }

    std::shared_ptr<fake::Modem> fm;
    MODEM m{};
    unsigned char iobuf[256]{};
};

// Times of the bytes of `text` within what was written, which must contain it.
std::vector<kit::ms_t> times_of(const fake::Modem& f, const std::string& text) {
    const std::string all = f.written();
    const std::size_t at = all.find(text);
    EXPECT_NE(at, std::string::npos) << text << " not in " << all;
    if (at == std::string::npos) return {};
    const auto t = f.byte_times();
    return {t.begin() + static_cast<long>(at), t.begin() + static_cast<long>(at + text.size())};
}

// Paced on deadlines from the first byte: `gap` apart on average, never closer than half of it.
void expect_paced(const std::vector<kit::ms_t>& t, kit::ms_t gap) {
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], gap / 2 - 1) << "byte " << i;
    }
    if (t.size() > 1) {
        EXPECT_GE(t.back() - t.front(), gap * static_cast<kit::ms_t>(t.size() - 1) - 1);
    }
}

TEST_F(HayesLine, QueryFramesPacesRaisesDtrAndReadsThreeTimes) {
    dtr_low();
    fm->on_line = [](fake::Modem& f, const std::string&) {
        f.reply("\r\nOK", 50);
        f.reply("\r\n", 1000);   // completes the line only for the third read
        f.reply("RING\r\n", 1700);  // too late for any read
    };
    char resp[50];
    int code = 99;
    const kit::ms_t t0 = kit::now_ms();
    ASSERT_EQ(query_hm(&m, "m0s0=0", resp, &code), 0);
    const kit::ms_t took = kit::now_ms() - t0;

    EXPECT_EQ(code, 0);
    EXPECT_STREQ(resp, "\r\nOK\r\n");
    EXPECT_STREQ(m.respstr, "\r\nOK\r\n");
    EXPECT_STREQ(m.cmdstr, "m0s0=0");
    EXPECT_EQ(fm->written(), "ATQ0M0S0=0\r");
    EXPECT_EQ(fm->received, Lines{"ATQ0M0S0=0"});
    const auto bytes = fm->byte_times();
    expect_paced(bytes, 10);
    EXPECT_GE(took, 1200);

    // Input and unsent output are discarded before the command; DTR is up for it and stays up
    // (a modem set to reset on a DTR drop would lose its settings after every command).
    ASSERT_FALSE(fm->events.empty());
    bool purged_in = false, purged_out = false;
    for (const auto& e : fm->events) {
        if (e.kind == fake::Event::Byte) break;
        purged_in |= e.kind == fake::Event::PurgeIn;
        purged_out |= e.kind == fake::Event::PurgeOut;
    }
    EXPECT_TRUE(purged_in);
    EXPECT_TRUE(purged_out);
    const auto dtr = fm->dtr_changes();
    ASSERT_EQ(dtr.size(), 1u);
    EXPECT_EQ(dtr[0].first, 1);
    EXPECT_LE(dtr[0].second, bytes.front());
    EXPECT_TRUE(fm->dtr);
}

TEST_F(HayesLine, QueryLeavesARaisedDtrAlone) {
    quick();
    fm->on_line = answer("\r\nOK\r\n");
    int code = 99;
    ASSERT_EQ(query_hm(&m, "Z", nullptr, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fm->dtr_changes().empty());
    EXPECT_TRUE(fm->dtr);
}

TEST_F(HayesLine, QueryRepliesRetriesAndCodes) {
    struct Case {
        const char* what;
        Script script;
        int retries;
        int rc, code;
        std::size_t sends;
    };
    int calls = 0;
    const Case cases[] = {
        {"silence", nullptr, 2, 102, -1, 2},
        {"garbage", answer("\r\nHUH?\r\n"), 2, 0, -1, 2},
        {"ERROR is a reply", answer("\r\nERROR\r\n"), 2, 0, 4, 1},
        {"echo removed", [](fake::Modem& f, const std::string& l) { f.reply(l + "\r\r\nOK\r\n", 5); }, 2, 0, 0, 1},
        {"echo alone is no reply", [](fake::Modem& f, const std::string& l) { f.reply(l + "\r", 5); }, 2, 102, -1, 2},
        {"numeric", answer("0\r"), 2, 0, 0, 1},
        {"blank lines and a stray RING", answer("\r\n\r\nRING\r\n\r\nOK\r\n"), 2, 0, 0, 1},
        {"second attempt answered",
         [&calls](fake::Modem& f, const std::string&) { f.reply(++calls == 1 ? "\r\n?\r\n" : "\r\nOK\r\n", 5); }, 2,
         0, 0, 2},
        {"retries 0 still tries once", nullptr, 0, 102, -1, 1},
        {"three retries", answer("\r\nHUH?\r\n"), 3, 0, -1, 3},
        {"8-bit flood", answer(std::string(300, '\xb0')), 2, 0, -1, 2},
        {"blank lines before the result", answer(std::string(100, '\r') + "OK\r\n"), 2, 0, 0, 1},
        {"line flood", answer([] { std::string t; for (int i = 0; i < 600; ++i) t += "GARBAGE\r\n"; return t; }()),
         2, 0, -1, 2},
        {"CR line ends", answer("\rOK\r"), 2, 0, 0, 1},
        {"LF line ends", answer("\nOK\n"), 2, 0, 0, 1},
        {"8-bit noise before the result", answer("\xb0\xfe\x80OK\r\n"), 2, 0, 0, 1},
        {"noise lines around", answer("\xff\xfe\r\n\r\nOK\r\n\x80"), 2, 0, 0, 1},
        // What came in the reads keeps the reading going, past them, up to the command's limit.
        {"echo, then the result after the three reads",
         [](fake::Modem& f, const std::string& l) {
             f.reply(l + "\r", 40);
             f.reply("\r\nOK\r\n", 220);
         },
         2, 0, 0, 1},
        {"result later than the limit", [](fake::Modem& f, const std::string& l) {
             f.reply(l + "\r", 40);
             f.reply("\r\nOK\r\n", 400);
         },
         1, 102, -1, 1},
    };
    quick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        fm->on_line = c.script;
        m.query_retries = static_cast<std::uint16_t>(c.retries);
        char resp[50];
        std::memset(resp, 'x', sizeof resp);
        int code = 99;
        EXPECT_EQ(query_hm(&m, "Z", resp, &code), c.rc);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fm->received, Lines(c.sends, "ATQ0Z"));
        EXPECT_LE(std::strlen(resp), 41u);
        EXPECT_STREQ(resp, m.respstr);
    }
}

TEST_F(HayesLine, QueryRefusesACommandTooLongForItsField) {
    const std::string text(42, 'S');
    int code = 99;
    EXPECT_EQ(query_hm(&m, text.c_str(), nullptr, &code), 4);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(query_hm(&m, nullptr, nullptr, &code), 4);
    EXPECT_TRUE(fm->written().empty());
}

TEST_F(HayesLine, QueryGivesUpWhenTheOutputQueueStalls) {
    fm->stuck = true;
    fm->on_line = answer("\r\nOK\r\n");
    int code = 99;
    const kit::ms_t t0 = kit::now_ms();
    EXPECT_EQ(query_hm(&m, "Z", nullptr, &code), 12);
    EXPECT_GE(kit::now_ms() - t0, 900);  // 18 ticks of the PC timer
    EXPECT_EQ(code, -1);
    EXPECT_EQ(fm->received.size(), 1u);  // abandoned, not retried
    fm->stuck_bytes = 0;                  // let the port close without waiting on it
}

// A modem that ignores DTR: the escape, with its full guard time after "+++" and a margin
// past it (a byte exactly at the modem's boundary is data), its reply read, then H0.
TEST_F(HayesLine, HangUpWithTheCarrierStayingEscapesWithGuardTimes) {
    struct Case {
        std::uint16_t guard, resp_delay;
    };
    for (const Case& c : {Case{1500, 400}, Case{500, 20}}) {
        SCOPED_TRACE(c.guard);
        ASSERT_EQ(setdtr_a1(1, 1), 0);
        forget();
        m.esc_guardtime = c.guard;
        m.resp_delay = c.resp_delay;
        fm->dcd = true;
        fm->on_line = [](fake::Modem& f, const std::string& line) {
            if (line == "+++") f.reply("\r\nOK\r\n", 5);
            if (line == "ATQ0H0") {
                f.reply("\r\nOK\r\n", 5);
                f.dcd = false;
            }
        };
        const kit::ms_t t0 = kit::now_ms();
        ASSERT_EQ(hngup_hm(&m), 0);
        EXPECT_EQ(fm->written(), "+++ATQ0H0\r");
        EXPECT_EQ(fm->received, (Lines{"+++", "ATQ0H0"}));

        const auto dtr = fm->dtr_changes();
        ASSERT_FALSE(dtr.empty());
        EXPECT_EQ(dtr.front().first, 0);
        EXPECT_EQ(dtr.back().first, 0);  // left low
        EXPECT_FALSE(fm->dtr);
        const auto plus = times_of(*fm, "+++");
        const auto h0 = times_of(*fm, "ATQ0H0\r");
        ASSERT_EQ(plus.size(), 3u);
        ASSERT_FALSE(h0.empty());
        EXPECT_GE(plus.front() - dtr.front().second, 200 + c.guard);  // DTR wait, then the guard time
        EXPECT_GE(plus.front() - t0, 200 + c.guard);
        expect_paced(plus, 10);
        EXPECT_GE(h0.front() - plus.back(), c.guard + c.guard / 5);
        EXPECT_GE(h0.front() - plus.back(), c.guard + 3 * c.resp_delay);  // the escape's reply read
        expect_paced(h0, 10);
        EXPECT_STREQ(m.cmdstr, "H0");
        EXPECT_STREQ(m.respstr, "\r\nOK\r\n");  // the escape's
        // H0's reply is not waited for: done once the carrier has gone.
        EXPECT_LT(kit::now_ms() - h0.back(), c.resp_delay + 60);
    }
}

TEST_F(HayesLine, HangUpWithTheCarrierDroppingOnlyLowersDtr) {
    struct Case {
        const char* what;
        bool has_lines, follows;
        std::size_t dtr_changes;
    };
    // Without the lines the call is read from the results: down once a reset was answered.
    const Case cases[] = {
        {"modem follows DTR", true, true, 1},
        {"no modem-control lines, on hook after its reset", false, false, 0},
    };
    quick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fm->has_lines = c.has_lines;
        fm->dcd_follows_dtr = c.follows;
        fm->dcd = c.follows;
        fm->on_line = answer("\r\nOK\r\n");
        int code = -1;
        if (!c.has_lines) {
            ASSERT_EQ(query_hm(&m, "Z", nullptr, &code), 0);
        }
        forget();
        const kit::ms_t t0 = kit::now_ms();
        EXPECT_EQ(hngup_hm(&m), 0);
        EXPECT_GE(kit::now_ms() - t0, 200);
        EXPECT_TRUE(fm->written().empty());
        EXPECT_EQ(fm->dtr_changes().size(), c.dtr_changes);
        EXPECT_FALSE(fm->dtr && c.has_lines);
    }
}

// Hanging up a call that is up by the modem's commands: the escape first, and the hang-up
// command only once the modem has answered it OK, since otherwise the command would be text
// for the far end. DTR is never lowered.
TEST_F(HayesLine, EscapeHangUpSendsH0OnlyAfterTheEscapeIsAnswered) {
    struct Case {
        const char* what;
        bool has_lines, escape_ok, drops;
        Lines lines;
        int rc;
    };
    const Case cases[] = {
        {"carrier drops on H0", true, true, true, {"+++", "ATQ0H0"}, 0},
        {"carrier stays", true, true, false, {"+++", "ATQ0H0"}, 12},
        {"escape unanswered: still on line", true, false, false, {"+++"}, 102},
    };
    quick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(setdtr_a1(1, 1), 0);
        forget();
        fm->has_lines = c.has_lines;
        fm->dcd = c.has_lines;
        const bool escape_ok = c.escape_ok, drops = c.drops;
        fm->on_line = [escape_ok, drops](fake::Modem& f, const std::string& line) {
            if (line == "+++" && escape_ok) f.reply("\r\nOK\r\n", 5);
            if (line == "ATQ0H0") {
                f.reply("\r\nOK\r\n", 5);
                if (drops) f.dcd = false;
            }
        };
        EXPECT_EQ(hngup_esc_hm(&m), c.rc);
        EXPECT_EQ(fm->received, c.lines);
        EXPECT_TRUE(fm->dtr_changes().empty());
        if (c.lines.size() == 2) {
            const auto plus = times_of(*fm, "+++");
            const auto h0 = times_of(*fm, "ATQ0H0\r");
            ASSERT_FALSE(plus.empty() || h0.empty());
            EXPECT_GE(h0.front() - plus.back(), m.esc_guardtime + m.esc_guardtime / 5);
        }
    }
    fm->has_lines = true;
}

TEST_F(HayesLine, CarrierIsReportedAndWithoutLinesReadFromTheResults) {
    int dcd = 99;
    fm->dcd = true;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_NE(dcd, 0);
    fm->dcd = false;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_EQ(dcd, 0);
    // Without the lines the BBS's caller is taken as on line until the modem says otherwise.
    fm->dcd = false;
    fm->has_lines = false;
    dcd = 99;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_NE(dcd, 0);
    EXPECT_EQ(carrier_by_results_hm(&m), 1);

    // A command still goes out and is answered; the reset's OK puts the modem on hook.
    quick();
    fm->on_line = answer("\r\nOK\r\n");
    int code = 99;
    EXPECT_EQ(query_hm(&m, "Z", nullptr, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_EQ(dcd, 0);
}

// A modem still on line with a caller at `online_code`'s speed: commands are data for the
// caller until an escape at that speed; afterwards it answers OK at that speed only.
Script online_modem(long online_baud, std::shared_ptr<bool> online) {
    return [online_baud, online](fake::Modem& f, const std::string& line) {
        if (f.baud != online_baud) return;
        if (line == "+++" && *online) {
            *online = false;
            f.reply("\r\nOK\r\n");
        } else if (!*online && is_command(line)) {
            f.reply("\r\nOK\r\n", 5);
        }
    };
}

TEST_F(HayesLine, ResetTriesEveryRateThenEscapesAtEachAndPutsTheSpeedBack) {
    quick();
    ASSERT_EQ(setop_a1(1, 1, 7), 0);
    forget();
    m.baud_to_try[0] = 5;  // the caller's rate first: 2400, 300, 2400, 4800
    fm->on_line = online_modem(300, std::make_shared<bool>(true));
    int bcode = 99, code = 99;
    ASSERT_EQ(reset_hm(&m, &bcode, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bcode, 2);
    EXPECT_EQ(m.init_baud, 2);
    Lines want(8, "ATQ0Z");  // first pass: every rate, two attempts each, no answer
    for (const char* l : {"+++", "ATQ0H0", "ATQ0Z", "ATQ0Z", "+++", "ATQ0H0", "ATQ0Z"}) want.push_back(l);
    EXPECT_EQ(fm->received, want);
    EXPECT_EQ(fm->bauds(), (std::vector<long>{2400, 300, 2400, 4800, 2400, 300, 9600}));
    int now = 0;
    ASSERT_EQ(getbaud_a1(1, &now), 0);
    EXPECT_EQ(now, 7);
}

TEST_F(HayesLine, ResetAnsweredAtOnceStopsThere) {
    quick();
    fm->on_line = answer("\r\nOK\r\n");
    int bcode = 99, code = 99;
    ASSERT_EQ(reset_hm(&m, &bcode, &code), 0);
    EXPECT_EQ(bcode, 4);
    EXPECT_EQ(fm->received, Lines{"ATQ0Z"});
}

// Both passes in vain: a hang-up by DTR, and a third pass; then the reset gives up.
TEST_F(HayesLine, ResetWithNoOkAnywhereFailsAndStopsAtTheFirstMinusOne) {
    quick();
    m.query_retries = 1;
    const std::int16_t rates[6] = {13, 5, -1, 2, 6, -1};  // 13 is no line speed: skipped
    std::memcpy(m.baud_to_try, rates, sizeof rates);
    fm->on_line = answer("\r\nERROR\r\n");
    int bcode = 99, code = 99;
    EXPECT_EQ(reset_hm(&m, &bcode, &code), 103);
    EXPECT_EQ(bcode, 99);
    EXPECT_EQ(m.init_baud, -1);
    EXPECT_EQ(fm->received, (Lines{"ATQ0Z", "+++", "ATQ0H0", "ATQ0Z", "ATQ0Z"}));
    const auto dtr = fm->dtr_changes();
    ASSERT_EQ(dtr.size(), 2u);
    EXPECT_EQ(dtr[0].first, 0);
    EXPECT_GE(dtr[0].second, times_of(*fm, "ATQ0H0\r").back());
    EXPECT_EQ(dtr[1].first, 1);
    EXPECT_GE(dtr[1].second - dtr[0].second, 200);
    EXPECT_LE(dtr[1].second, fm->byte_times().back());
    EXPECT_TRUE(fm->dtr);
    int now = 0;
    ASSERT_EQ(getbaud_a1(1, &now), 0);
    EXPECT_EQ(now, 5);
}

TEST_F(HayesLine, InitConfiguresByModel) {
    const std::string sregs = "ATQ0S0=0S2=43S6=2S7=40S12=75";
    const std::string plain = mdefault.dial_chars, extended = plain + "/!@W";
    struct Case {
        const char* id;
        H_MODEL preset;
        Lines lines;
        H_MODEL model;
        std::string dial_chars;
    };
    const Case cases[] = {
        {"\r\n1200\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0X1", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_1200, plain},
        {"\r\n1320\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0X4", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_1200PLUS,
         extended},
        {"\r\n2400\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0&FX4", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_2400, extended},
        {"\r\n300\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_300, plain},
        // Today's modems answer with their top rate: none of the known models, yet they take
        // &C1&D2, which replaces a stored &D3 or &C0.
        {"\r\n56000\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_300, plain},
        {"", MOD_2400, {"ATQ0&FX4", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_2400, extended},
    };
    quick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        forget();
        const std::string id = c.id;
        fm->on_line = [id](fake::Modem& f, const std::string& line) {
            f.reply((line == "ATQ0I0" ? id : std::string()) + "\r\nOK\r\n", 5);
        };
        MODEM d = mdefault;
        d.ib_delay = m.ib_delay;
        d.resp_delay = m.resp_delay;
        d.dcd_wait = 40;
        d.model = c.preset;
        int code = 99;
        ASSERT_EQ(init_hm(&d, &code, 0), 0);
        EXPECT_EQ(fm->received, c.lines);
        EXPECT_EQ(take_notice_hm(&d), "");
        EXPECT_EQ(d.model, c.model);
        EXPECT_STREQ(d.dial_chars, c.dial_chars.c_str());
        // A second initialisation adds no dial characters twice.
        ASSERT_EQ(init_hm(&d, &code, 0), 0);
        EXPECT_STREQ(d.dial_chars, c.dial_chars.c_str());
    }
}

TEST_F(HayesLine, InitSetsTheResetRateAndJudgesNoResultCodes) {
    quick();
    m.init_baud = 6;
    fm->on_line = [](fake::Modem& f, const std::string& line) {
        f.reply(line == "ATQ0I0" ? "\r\n2400\r\n\r\nOK\r\n" : "\r\nERROR\r\n", 5);
    };
    int code = 99;
    ASSERT_EQ(init_hm(&m, &code, 1), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(fm->received.size(), 5u);
    // A modem without &C1&D2 is still used; the console is told once.
    EXPECT_EQ(fm->received[2], "ATQ0&C1&D2");
    EXPECT_NE(take_notice_hm(&m).find("ERROR to &C1&D2"), std::string::npos);
    EXPECT_EQ(take_notice_hm(&m), "");
    int now = 0;
    ASSERT_EQ(getbaud_a1(1, &now), 0);
    EXPECT_EQ(now, 6);
    EXPECT_EQ(fm->bauds(), std::vector<long>{4800});
}

TEST_F(HayesLine, InitStopsAtTheFirstFailingQuery) {
    quick();
    fm->on_line = [](fake::Modem& f, const std::string& line) {
        if (line != "ATQ0X1") f.reply("\r\n1200\r\nOK\r\n", 5);
    };
    int code = 99;
    EXPECT_EQ(init_hm(&m, &code, 0), 102);
    EXPECT_EQ(fm->received, (Lines{"ATQ0I0", "ATQ0X1", "ATQ0X1"}));
    // No reset rate found yet: the port cannot be set to it.
    EXPECT_EQ(init_hm(&m, &code, 1), 4);
}

TEST_F(HayesLine, DialFiltersTheNumberKeepsDtrUpAndDeliversTheResult) {
    dtr_low();
    m.resp_delay = 100;
    m.dialtone_wait = 1;
    m.dcd_wait = 1;
    fm->on_line = [](fake::Modem& f, const std::string& line) {
        f.reply(line + "\r");                    // echo, to be emptied away
        f.reply("\r\nCONNECT 2400\r\n", 1000);  // after the dial-tone wait
    };
    int code = 99;
    const kit::ms_t t0 = kit::now_ms();
    ASSERT_EQ(dial_hm(&m, "1,555 123.4567x", &code, nullptr), 0);
    EXPECT_EQ(code, 10);
    EXPECT_EQ(fm->written(), "ATQ0DT1,5551234567\r");
    EXPECT_STREQ(m.dialstr, "DT1,5551234567");
    EXPECT_STREQ(m.respstr, "\r\nCONNECT 2400\r\n");
    expect_paced(fm->byte_times(), 10);
    EXPECT_GE(kit::now_ms() - t0, 1000 + 300);
    const auto dtr = fm->dtr_changes();
    ASSERT_EQ(dtr.size(), 1u);  // raised, and left raised
    EXPECT_EQ(dtr[0].first, 1);
    EXPECT_LE(dtr[0].second, fm->byte_times().front());
    EXPECT_TRUE(fm->dtr);
}

TEST_F(HayesLine, DialDeliversAnyResultAndRefusesAnOverlongNumber) {
    quick();
    m.dialtone_wait = 0;
    m.dcd_wait = 2;
    struct Case {
        std::string reply;
        int code;
    };
    const Case cases[] = {{"\r\nBUSY\r\n", 7}, {"\r\nNO DIALTONE\r\n", 6}, {"3\r", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        forget();
        fm->on_line = answer(c.reply, 400);  // well after the input is emptied
        int code = 99;
        EXPECT_EQ(dial_hm(&m, "5551234", &code, nullptr), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fm->received, Lines{"ATQ0DT5551234"});
    }
    forget();
    int code = 99;
    EXPECT_EQ(dial_hm(&m, std::string(40, '5').c_str(), &code, nullptr), 4);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(fm->written().empty());
}

TEST_F(HayesLine, DialTimeOutAbandonsTheCallAndHangsUpOnlyWhileTheCarrierIsUp) {
    struct Case {
        bool carrier;
        Lines lines;
        bool dtr_at_end;
    };
    const Case cases[] = {
        {false, {"ATQ0DT5551234", "ATQ0H0"}, true},
        {true, {"ATQ0DT5551234", "ATQ0H0", "+++", "ATQ0H0"}, false},
    };
    quick();
    m.dialtone_wait = 0;
    m.dcd_wait = 1;  // the result may take 2 seconds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.carrier);
        forget();
        fm->dcd = c.carrier;
        fm->on_line = [](fake::Modem& f, const std::string& line) {
            if (line != "ATQ0DT5551234") f.reply("\r\nOK\r\n", 5);
        };
        int code = 99;
        EXPECT_EQ(dial_hm(&m, "5551234", &code, nullptr), 12);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(fm->received, c.lines);
        const auto dial = times_of(*fm, "ATQ0DT5551234\r");
        const auto abandon = times_of(*fm, "ATQ0H0\r");
        ASSERT_FALSE(dial.empty());
        ASSERT_FALSE(abandon.empty());
        EXPECT_GE(abandon.front() - dial.back(), 2000);
        EXPECT_EQ(fm->dtr, c.dtr_at_end);
    }
}

int abort_now() { return 1; }

TEST_F(HayesLine, DialAbortFunctionEndsTheWait) {
    quick();
    m.dialtone_wait = 0;
    m.dcd_wait = 30;
    fm->on_line = [](fake::Modem& f, const std::string& line) {
        if (line == "ATQ0H0") f.reply("\r\nOK\r\n", 5);
    };
    int code = 99;
    const kit::ms_t t0 = kit::now_ms();
    EXPECT_EQ(dial_hm(&m, "5551234", &code, abort_now), 12);
    EXPECT_LT(kit::now_ms() - t0, 30000);  // far from the 60 seconds it would wait
    EXPECT_EQ(fm->received, (Lines{"ATQ0DT5551234", "ATQ0H0"}));
}

// Modems of the manuals at the first call's end: on line with the caller (commands are data
// for the caller until an escape at `rate` works), then in command mode. What each does in
// command mode is the script's; `escapes` false: the escape never works (S2 > 127, or a guard
// time longer than the kit's), only a DTR drop ends the call.
struct OnLine {
    long rate = 2400;
    bool escapes = true;
    std::function<void(fake::Modem&, const std::string&)> command_mode;
};
Script on_line_then(std::shared_ptr<OnLine> o) {
    return [o](fake::Modem& f, const std::string& line) {
        if (f.baud != o->rate) return;
        if (f.dcd) {  // on line: data for the caller
            if (line == "+++" && o->escapes) f.reply("\r\nOK\r\n", 5);
            if (line == "ATQ0H0" && o->escapes) {
                f.dcd = false;
                f.reply("\r\nOK\r\n", 5);
            }
            return;
        }
        o->command_mode(f, line);
    };
}

struct Said {
    std::string command, reply;
};

// Each command's reply is its own: a reset answered late does not answer the next command.
// Hayes allows up to 2.6 s for the OK to ATZ; the modem hears nothing meanwhile.
TEST_F(HayesLine, ResetAnsweredLateKeepsEachReplyWithItsCommand) {
    quick();  // Z may take 10 reads' time (300 ms here), any other command 6
    m.baud_to_try[0] = 5;
    fm->dcd = true;
    fm->dcd_follows_dtr = true;
    auto deaf_until = std::make_shared<kit::ms_t>(0);
    auto o = std::make_shared<OnLine>();
    o->command_mode = [deaf_until](fake::Modem& f, const std::string& line) {
        if (kit::now_ms() < *deaf_until) return;
        if (line == "ATQ0Z") {
            *deaf_until = kit::now_ms() + 250;
            f.reply("\r\nOK\r\n", 250);
        } else if (line == "ATQ0I0") {
            f.reply("\r\n56000\r\n\r\nOK\r\n", 5);
        } else if (is_command(line)) {
            f.reply("\r\nOK\r\n", 5);
        }
    };
    fm->on_line = on_line_then(o);
    std::vector<Said> said;
    hayes::watch_queries([&said](std::string_view c, std::string_view r, int, int) {
        said.push_back({std::string(c), std::string(r)});
    });
    int bcode = 99, code = 99;
    const int reset = reset_hm(&m, &bcode, &code);
    const int init = init_hm(&m, &code, 1);
    hayes::watch_queries(nullptr);
    ASSERT_EQ(reset, 0);
    EXPECT_EQ(bcode, 5);
    ASSERT_EQ(init, 0);
    // Pass 2 at the caller's rate: the escape, H0 with its reply read, then Z answered late;
    // the identification's reply is the identification's.
    const Lines want = {"+++", "ATQ0H0", "ATQ0Z", "ATQ0I0", "ATQ0&C1&D2", "ATQ0S0=0S2=43S6=2S7=30S12=3", "ATQ0E0V1M1"};
    ASSERT_GE(fm->received.size(), want.size());
    EXPECT_EQ(Lines(fm->received.end() - static_cast<long>(want.size()), fm->received.end()), want);
    ASSERT_GE(said.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> last = {
        {"H0", "\r\nOK\r\n"}, {"Z", "\r\nOK\r\n"}, {"I0", "\r\n56000\r\n\r\nOK\r\n"}, {"&C1&D2", "\r\nOK\r\n"}};
    for (std::size_t i = 0; i < last.size(); ++i) {
        const Said& x = said[said.size() - 6 + i];
        EXPECT_EQ(x.command, last[i].first);
        EXPECT_EQ(x.reply, last[i].second) << x.command;
    }
    EXPECT_EQ(m.model, MOD_300);
}

// When neither pass reaches the modem (the escape disabled, or results kept off by the
// profile Z loads), the reset hangs up by DTR and tries again.
TEST_F(HayesLine, ResetEndsTheCallByDtrWhenTheEscapeCannotWork) {
    struct Case {
        const char* what;
        bool escapes;
        bool results_off;
        Lines last;  // the last commands the modem heard
    };
    const Case cases[] = {
        {"escape disabled (S2=128)", false, false, {"ATQ0Z"}},
        {"results off after Z (Q1), escape refused", false, true, {"ATQ0Z", "ATQ0Z", "ATQ0"}},
        {"results off after Z (Q1), escape works", true, true, {"+++", "ATQ0H0", "ATQ0Z", "ATQ0Z", "ATQ0"}},
    };
    quick();
    m.baud_to_try[0] = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        fm->dcd = true;
        fm->dcd_follows_dtr = true;
        fm->dtr = true;
        auto quiet = std::make_shared<bool>(false);
        auto o = std::make_shared<OnLine>();
        o->escapes = c.escapes;
        const bool results_off = c.results_off;
        o->command_mode = [quiet, results_off](fake::Modem& f, const std::string& line) {
            if (line == "ATQ0Z") *quiet = results_off;  // the stored profile's Q1
            else if (line.rfind("ATQ0", 0) == 0) *quiet = false;
            if (is_command(line) && !*quiet) f.reply("\r\nOK\r\n", 5);
        };
        fm->on_line = on_line_then(o);
        int bcode = 99, code = 99;
        ASSERT_EQ(reset_hm(&m, &bcode, &code), 0);
        EXPECT_EQ(bcode, 5);
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(fm->dcd);
        ASSERT_GE(fm->received.size(), c.last.size());
        EXPECT_EQ(Lines(fm->received.end() - static_cast<long>(c.last.size()), fm->received.end()), c.last);
        // The escape took the call down, or DTR did; either way DTR is up for what follows.
        const auto dtr = fm->dtr_changes();
        EXPECT_EQ(dtr.size(), c.escapes ? 0u : 2u);
        EXPECT_TRUE(fm->dtr);
    }
}

// The dial's result is its final line: report lines before it are no result, whatever their
// number, line ends or noise; without a final line the wait ends at its deadline.
TEST_F(HayesLine, DialWaitsPastReportLinesForTheFinalResult) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, kit::ms_t>> replies;
        int rc, code;
        const char* respstr;
    };
    const std::string ringing = "\r\nRINGING\r\n";
    const Case cases[] = {
        {"RINGING, then CONNECT", {{ringing, 300}, {ringing, 300}, {ringing, 300}, {"\r\nCONNECT 2400\r\n", 300}},
         0, 10, "\r\nCONNECT 2400\r\n"},
        {"reports and an extended CONNECT",
         {{"\r\nCARRIER 28800\r\n", 300}, {"\r\nPROTOCOL: LAP-M\r\n", 50}, {"\r\nCOMPRESSION: V.42BIS\r\n", 50},
          {"\r\nCONNECT 28800/ARQ/V42BIS\r\n", 300}},
         0, -1, "\r\nCONNECT 28800/ARQ/V42BIS\r\n"},
        {"RINGING, then BUSY", {{ringing, 300}, {"\r\nBUSY\r\n", 300}}, 0, 7, "\r\nBUSY\r\n"},
        {"numeric RINGING (11), then CONNECT 2400", {{"11\r", 300}, {"10\r", 300}}, 0, 10, "11\r10\r"},
        {"CR line ends", {{"\rRINGING\r", 300}, {"\rNO ANSWER\r", 300}}, 0, 8, "\rNO ANSWER\r"},
        {"DELAYED", {{"\r\nDELAYED\r\n", 300}}, 0, -1, "\r\nDELAYED\r\n"},
        {"RINGING and no end", {{ringing, 300}, {ringing, 800}, {ringing, 800}, {ringing, 800}}, 12, -1, ""},
        {"binary", {{std::string(200, '\xfe'), 300}}, 12, -1, ""},
    };
    quick();
    m.dialtone_wait = 0;
    m.dcd_wait = 1;  // the result may take 2 seconds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        const auto replies = c.replies;
        fm->on_line = [replies](fake::Modem& f, const std::string& line) {
            if (line == "ATQ0DT5551234")
                for (const auto& [text, after] : replies) f.reply(text, after);
            else if (is_command(line))
                f.reply("\r\nOK\r\n", 5);
        };
        int code = 99;
        const kit::ms_t t0 = kit::now_ms();
        EXPECT_EQ(dial_hm(&m, "5551234", &code, nullptr), c.rc);
        EXPECT_EQ(code, c.code);
        EXPECT_LT(kit::now_ms() - t0, 2000 + 1000);
        if (c.rc == 0) {
            EXPECT_STREQ(m.respstr, c.respstr);
            EXPECT_EQ(fm->received, Lines{"ATQ0DT5551234"});
        } else {
            EXPECT_EQ(fm->received, (Lines{"ATQ0DT5551234", "ATQ0H0"}));  // the call abandoned
            EXPECT_NE(take_notice_hm(&m), "");
        }
    }
}

}  // namespace
