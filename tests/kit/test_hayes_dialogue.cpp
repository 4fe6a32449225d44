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
    if (t.size() > 1) EXPECT_GE(t.back() - t.front(), gap * static_cast<kit::ms_t>(t.size() - 1) - 1);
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

    // Input and unsent output are discarded before the command; DTR is up for it, down after.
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
    ASSERT_EQ(dtr.size(), 2u);
    EXPECT_EQ(dtr[0].first, 1);
    EXPECT_LE(dtr[0].second, bytes.front());
    EXPECT_EQ(dtr[1].first, 0);
    EXPECT_GE(dtr[1].second, bytes.back());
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
        {"line flood", answer(std::string(100, '\r') + "OK\r\n"), 2, 0, -1, 2},  // OK beyond 42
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

TEST_F(HayesLine, HangUpWithTheCarrierStayingEscapesWithGuardTimes) {
    fm->dcd = true;  // a modem that does not follow DTR
    fm->on_line = [](fake::Modem& f, const std::string& line) {
        if (line == "+++") f.reply("\r\nOK\r\n");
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
    EXPECT_GE(plus.front() - dtr.front().second, 200 + 1500);  // DTR wait, then the guard time
    EXPECT_GE(plus.front() - t0, 200 + 1500);
    expect_paced(plus, 10);
    EXPECT_GE(h0.front() - plus.back(), 1500);
    expect_paced(h0, 10);
    EXPECT_STREQ(m.cmdstr, "H0");
    // No reply is read, neither the escape's nor H0's: done once the carrier has gone.
    EXPECT_LT(kit::now_ms() - h0.back(), m.resp_delay);
    EXPECT_LT(h0.front() - plus.back(), 1500 + m.resp_delay);
}

TEST_F(HayesLine, HangUpWithTheCarrierDroppingOnlyLowersDtr) {
    struct Case {
        const char* what;
        bool has_lines, follows;
        std::size_t dtr_changes;
    };
    const Case cases[] = {
        {"modem follows DTR", true, true, 1},
        {"no modem-control lines", false, false, 0},
    };
    quick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        fm->has_lines = c.has_lines;
        fm->dcd_follows_dtr = c.follows;
        fm->dcd = c.follows;
        fm->on_line = answer("\r\nOK\r\n");
        const kit::ms_t t0 = kit::now_ms();
        EXPECT_EQ(hngup_hm(&m), 0);
        EXPECT_GE(kit::now_ms() - t0, 200);
        EXPECT_TRUE(fm->written().empty());
        EXPECT_EQ(fm->dtr_changes().size(), c.dtr_changes);
        EXPECT_FALSE(fm->dtr && c.has_lines);
    }
}

TEST_F(HayesLine, CarrierIsReportedAndAbsentLinesReadAsDown) {
    int dcd = 99;
    fm->dcd = true;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_NE(dcd, 0);
    fm->dcd = false;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_EQ(dcd, 0);
    fm->dcd = true;
    fm->has_lines = false;
    dcd = 99;
    EXPECT_EQ(isdcd_hm(&m, &dcd), 0);
    EXPECT_EQ(dcd, 0);

    // Without the lines a command still goes out and is answered.
    quick();
    fm->on_line = answer("\r\nOK\r\n");
    int code = 99;
    EXPECT_EQ(query_hm(&m, "Z", nullptr, &code), 0);
    EXPECT_EQ(code, 0);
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
    EXPECT_EQ(fm->received, (Lines{"ATQ0Z", "+++", "ATQ0H0", "ATQ0Z"}));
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
        {"\r\n1200\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0X1", sregs, "ATQ0E0V1M1"}, MOD_1200, plain},
        {"\r\n1320\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0X4", sregs, "ATQ0E0V1M1"}, MOD_1200PLUS, extended},
        {"\r\n2400\r\n", MOD_UNKNOWN, {"ATQ0I0", "ATQ0&FX4", "ATQ0&C1&D2", sregs, "ATQ0E0V1M1"}, MOD_2400, extended},
        {"\r\n300\r\n", MOD_UNKNOWN, {"ATQ0I0", sregs, "ATQ0E0V1M1"}, MOD_300, plain},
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
    const Case cases[] = {{"\r\nBUSY\r\n", 7}, {"\r\nNO DIALTONE\r\n", 6}, {"3\r", 3}, {"\r\n?\r\n", -1}};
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

}  // namespace
