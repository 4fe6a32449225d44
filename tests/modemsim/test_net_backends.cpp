// The kit's network backends through the port operations: against the simulator (settings,
// data with 0xFF, DTR at close, carrier) and against peers that refuse, garble or vanish.
#include <gtest/gtest.h>

#include "modemsim.hpp"
#include "net_fixture.hpp"

using modemsim::Kind;
using modemsim::Protocol;

namespace {

// Drives the kit's port operations on port 1 over real TCP connections, with the far side in the
// same process. That side is either the simulator, whose state, log and received bytes show what
// arrived, or a FakePeer that sends chosen bytes and may hang up. Tests on behaviour common to
// both protocols are parameterised and run once for each; the others are tied to one protocol or
// to the address syntax. Effects cross a socket, so checks on the far side wait with a time limit
// instead of looking once.
std::string all_bytes() {
    std::string s;
    // The counter is an int because a char could not reach 256 and the loop would not end. The
    // result includes 0x00, which would cut a C string, and 0xFF, which Telnet reserves as its
    // command byte.
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// Everything but the protocol keeps its default, which includes a caller already on line; the
// carrier and data tests depend on that.
modemsim::Config config(Protocol p) {
    modemsim::Config c;
    c.protocol = p;
    return c;
}

// Reads until the port reports the line failed (11) or the time is up; returns the last code.
int read_error(int timeout_ms) {
    kit::ms_t deadline = kit::now_ms() + timeout_ms;
    int rc = A1_EMPTY;
    while (kit::now_ms() < deadline) {
        char c = 0;
        // Bytes that arrive before the failure are read and dropped, as with the "ab" sent ahead
        // of the garbage in one faulty server case. Only an empty port waits, up to 50 ms a turn.
        // On a timeout the result is A1_OK or A1_EMPTY, so a comparison with 11 fails.
        rc = rdch_a1(1, &c, nullptr, nullptr);
        if (rc != A1_OK && rc != A1_EMPTY) return rc;
        if (rc == A1_EMPTY) waitev_a1(1, 50, -1);
    }
    return rc;
}

}  // namespace

TEST(Rfc2217Backend, LineSettingsReachTheServer) {
    modemsim::Simulator sim(config(Protocol::rfc2217));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    // The kit opens at 2400 8N1 with the CTS handshake on.
    EXPECT_TRUE(sim.wait_state([](const modemsim::LineState& s) { return s.client_baud == 2400 && s.flow == "hardware"; }, 3000));
    EXPECT_EQ(setop_a1(1, 1, 7), 0);  // 9600
    EXPECT_EQ(setop_a1(1, 2, 2), 0);  // even
    EXPECT_EQ(setop_a1(1, 3, 2), 0);  // 7 bits
    EXPECT_EQ(setop_a1(1, 4, 1), 0);  // 2 stop bits
    EXPECT_EQ(setop_a1(1, 9, 0), 0);  // no handshake
    // The four changes are separate calls, but the log shows the combined setting, so this text
    // can appear only once speed, parity, data bits and stop bits have all arrived.
    EXPECT_TRUE(sim.wait_log(Kind::Settings, "9600 7E2", 3000));
    EXPECT_TRUE(sim.wait_log(Kind::Settings, "flow none", 3000));
    EXPECT_EQ(iflsh_a1(1), 0);
    EXPECT_EQ(oflsh_a1(1), 0);
    EXPECT_TRUE(sim.wait_log(Kind::Purge, "receive", 3000));
    EXPECT_TRUE(sim.wait_log(Kind::Purge, "transmit", 3000));
}

class NetBackend : public ::testing::TestWithParam<Protocol> {};

TEST_P(NetBackend, EveryByteValueCrossesBothWays) {
    modemsim::Simulator sim(config(GetParam()));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    const std::string all = all_bytes();
    ASSERT_TRUE(line.send(all));
    // Waits for the bytes first; the exact comparison after it then catches extras, such as a
    // doubled 0xFF left in the data or negotiation bytes leaking through.
    EXPECT_TRUE(sim.wait_received("caller", all, 5000));
    EXPECT_EQ(sim.received("caller"), all);
    int q = -1;
    // The caller has everything by now, so the kit's output queue must count as empty.
    EXPECT_EQ(outq_a1(1, &q), 0);
    EXPECT_EQ(q, 0);
    sim.far_end_send(all);
    EXPECT_TRUE(line.read_until(all, 5000));
    EXPECT_EQ(line.got, all);
}

TEST_P(NetBackend, CarrierFollowsTheCall) {
    modemsim::Simulator sim(config(GetParam()));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    EXPECT_TRUE(line.dcd_becomes(1, 3000));  // the caller is on line when the door starts
    sim.far_end_hang_up();
    EXPECT_TRUE(line.dcd_becomes(0, 3000));
    // The modem's message must still be readable after DCD has fallen: losing carrier ends the
    // call, not the connection to the modem.
    EXPECT_TRUE(line.read_until("NO CARRIER", 3000));
}

TEST_P(NetBackend, CloseKeepsOrDropsDtr) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep DTR" : "drop DTR");
        modemsim::Simulator sim(config(GetParam()));
        ASSERT_TRUE(sim.start());
        {
            KitLine line(sim.url());
            ASSERT_EQ(line.rc, 0) << open_error_a1(1);
            // Carrier has to be up before the close; otherwise a low DCD afterwards would prove
            // nothing about DTR.
            ASSERT_TRUE(line.dcd_becomes(1, 3000));
            // Option 15 decides what the close at the end of this scope does with DTR: 3 keeps it
            // up, 0 drops it.
            ASSERT_EQ(setop_a1(1, 15, keep ? 3 : 0), 0);
        }
        ASSERT_TRUE(sim.wait_log(Kind::Disconnect, "", 3000));
        auto s = sim.state();
        // ip232 has no way to keep DTR across a disconnect: the modem hangs up either way.
        bool stays = keep && GetParam() == Protocol::rfc2217;
        EXPECT_EQ(s.dtr, stays);
        EXPECT_EQ(s.dcd, stays);
        if (GetParam() == Protocol::rfc2217) {
            EXPECT_EQ(s.rts, stays);
        }
        // One call checks both outcomes. When DTR stays up no entry may come, and the full 200 ms
        // is spent waiting for it; when it drops, up to 3000 ms is allowed but the wait can end
        // early.
        EXPECT_EQ(sim.wait_log(Kind::Call, "DTR dropped", stays ? 200 : 3000), !stays);
    }
}

TEST_P(NetBackend, PeerClosingMidSessionIsALineError) {
    modemsim::Simulator sim(config(GetParam()));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    sim.stop();
    EXPECT_EQ(read_error(3000), 11);
    std::string notice = take_notice_a1(1);
    EXPECT_NE(notice.find("connection closed by 127.0.0.1:" + std::to_string(sim.port())), std::string::npos) << notice;
    int dcd = -1;
    // Asking for carrier on a lost line still succeeds and reports 0, so a program that polls DCD
    // sees the caller as gone.
    EXPECT_EQ(getdcd_a1(1, &dcd), 0);
    EXPECT_EQ(dcd, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetBackend, ::testing::Values(Protocol::rfc2217, Protocol::ip232),
                         [](const ::testing::TestParamInfo<Protocol>& p) { return p.param == Protocol::rfc2217 ? "rfc2217" : "ip232"; });

TEST(Ip232Backend, DtrDropIsHeldLongEnoughToBeSeen) {
    modemsim::Simulator sim(config(Protocol::ip232));
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    // Opening over ip232 leaves a notice that the protocol carries no line speed.
    EXPECT_NE(take_notice_a1(1).find("no line speed"), std::string::npos);
    // Drop and raise follow each other with no pause, so any gap between them in the log was made
    // by the kit.
    ASSERT_EQ(setdtr_a1(1, 0), 0);
    ASSERT_EQ(setdtr_a1(1, 1), 0);
    ASSERT_TRUE(sim.wait_log(Kind::Dtr, "1", 3000));
    kit::ms_t low = -1, high = -1;
    for (const auto& e : sim.log()) {
        if (e.kind == Kind::Dtr && e.text == "0") low = e.t_ms;
        // A "1" counts only after a "0" has been seen, which skips DTR going up at the open. With
        // low at 1000 and high at 1200 the gap is 200 and passes; with no later "1", high stays -1
        // and the check fails.
        if (e.kind == Kind::Dtr && e.text == "1" && low >= 0) high = e.t_ms;
    }
    ASSERT_GE(low, 0);
    EXPECT_GE(high - low, 180);
}

// Servers that refuse, garble, truncate or vanish: a kit error code and a message, no hang.
TEST(Rfc2217Backend, FaultyServersGiveCodesAndReasons) {
    const std::string DO44 = "\xFF\xFD\x2C";
    // A Telnet subnegotiation for option 44 (0x2C) with modem state 0x80, the carrier detect bit
    // in RFC 2217. It is why the cases that open can expect DCD to be up.
    const std::string STATE_UP = "\xFF\xFA\x2C\x6B\x80\xFF\xF0";
    struct Case {
        const char* what;
        std::string reply;      // sent once the client has offered COM port control
        std::string after;      // sent once the open is complete and the client has sent "x"
        bool close_after;       // hang up after `after`
        int open_code;          // expected from open_a1
        const char* message;    // expected in the open error or the line-lost notice
    };
    // Cases with code 4 fail during the open, those with 0 only after it. The truncated report
    // gives its length, 8, because its zero bytes would otherwise end the string early; it carries
    // two bytes of speed where RFC 2217 has four.
    const Case cases[] = {
        {"refuses the option", "\xFF\xFE\x2C", "", false, 4, "refused COM port control"},
        {"garbage instead of Telnet", "\xFF\x05hello", "", false, 4, "garbled Telnet stream"},
        {"closes during negotiation", "", "", true, 4, "connection closed by"},
        {"truncated baud rate report", DO44 + STATE_UP, std::string("\xFF\xFA\x2C\x65\x00\x00\xFF\xF0", 8), false, 0,
         "malformed SET-BAUDRATE"},
        {"empty subnegotiation", DO44 + STATE_UP, "\xFF\xFA\x2C\xFF\xF0", false, 0, "empty COM port subnegotiation"},
        {"closes inside a subnegotiation", DO44 + STATE_UP, "\xFF\xFA\x2C\x6B", true, 0,
         "in the middle of a Telnet command"},
        {"garbage mid-session", DO44 + STATE_UP, "ab\xFF\xFA\x2C\x6B\x80\xFF\x07", false, 0, "unterminated subnegotiation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer peer([&c](int fd) {
            // Waits for the client's WILL 44, so the reply answers an offer already made.
            FakePeer::read_until(fd, "\xFF\xFB\x2C", 3000);
            if (c.reply.empty() && c.close_after) return;
            FakePeer::send(fd, c.reply);
            if (c.open_code != 0) {
                // The client does not send "never", so this is just a pause that holds the
                // connection open; without it the client might report a closed connection instead
                // of the bad reply.
                FakePeer::read_until(fd, "never", 500);
                return;
            }
            FakePeer::read_until(fd, "x", 3000);  // no 'x' in the kit's own control traffic
            FakePeer::send(fd, c.after);
            if (!c.close_after) FakePeer::read_until(fd, "never", 1500);
        });
        KitLine line(peer.url());
        EXPECT_EQ(line.rc, c.open_code);
        if (c.open_code != 0) {
            EXPECT_NE(open_error_a1(1).find(c.message), std::string::npos) << open_error_a1(1);
            // The open failed, so there is no session for the remaining checks.
            continue;
        }
        EXPECT_TRUE(line.dcd_becomes(1, 2000));
        // This byte releases the peer's second half, which keeps the fault from arriving while the
        // open is still under way.
        line.send("x");
        EXPECT_EQ(read_error(3000), 11);
        std::string notice = take_notice_a1(1);
        EXPECT_NE(notice.find(c.message), std::string::npos) << notice;
    }
}

// Whether a server's modem state tells the carrier: a modem that is on holds DSR and CTS, so a
// report with CD, DSR and CTS all low (a pty or a three-wire cable behind the server), or no
// report at all, cannot say that nobody is on the line.
TEST(Rfc2217Backend, CarrierIsToldOnlyByADeviceWithModemLines) {
    const std::string DO44 = "\xFF\xFD\x2C";
    struct Case {
        const char* what;
        std::string report;  // NOTIFY-MODEMSTATE value, or empty for none
        int state;
    } cases[] = {
        {"no modem state", "", -1},
        {"all lines low", std::string(1, '\0'), -1},
        {"modem on, no carrier", "\x30", 0},
        {"DSR alone, no carrier", "\x20", 0},
        {"carrier up", "\xB0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer peer([&c, &DO44](int fd) {
            FakePeer::read_until(fd, "\xFF\xFB\x2C", 3000);
            std::string reply = DO44;
            if (!c.report.empty()) reply += "\xFF\xFA\x2C\x6B" + c.report + "\xFF\xF0";
            FakePeer::send(fd, reply);
            FakePeer::read_until(fd, "never", 1500);
        });
        KitLine line(peer.url());
        ASSERT_EQ(line.rc, 0) << open_error_a1(1);
        int state = 9;
        EXPECT_EQ(carrier_a1(1, &state), 0);
        EXPECT_EQ(state, c.state);
    }
}

TEST(NetBackends, ConnectionRefusedAndBadAddresses) {
    const int port = closed_port();
    struct Case {
        std::string url;
        const char* message;
    };
    // Refused connections and malformed addresses share code 4, so only the message tells them
    // apart. 99999 is above the highest port, 65535, and "12x" must be refused as a whole, not
    // read as 12.
    const Case cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(port), "connection refused by 127.0.0.1:"},
        {"ip232://127.0.0.1:" + std::to_string(port), "connection refused by 127.0.0.1:"},
        {"rfc2217://127.0.0.1", "is not host:port"},
        {"ip232://127.0.0.1:99999", "bad port number"},
        {"rfc2217://127.0.0.1:12x", "bad port number"},
    };
    for (const Case& c : cases) {
        KitLine line(c.url);
        EXPECT_EQ(line.rc, 4) << c.url;
        EXPECT_NE(open_error_a1(1).find(c.message), std::string::npos) << open_error_a1(1);
    }
}
