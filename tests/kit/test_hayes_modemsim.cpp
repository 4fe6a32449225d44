// The Hayes operations against the modem simulator over RFC 2217, in the order of a call-back:
// reset while the caller is still on line, initialise, hang up, quiet the speaker, dial, check
// the carrier, hang up. Shortened reply and guard times keep it quick; the simulator's own
// guard time (S12 before the initialisation) is shorter still.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hayes.hpp"
#include "modemsim.hpp"
#include "port.hpp"

namespace {

std::vector<std::string> commands(const modemsim::Simulator& sim) {
    std::vector<std::string> out;
    for (const auto& e : sim.log())
        if (e.kind == modemsim::Kind::Command) out.push_back(e.text);
    return out;
}

TEST(HayesModemsim, CallBackDialogue) {
    modemsim::Config c;
    c.caller_on_line = true;
    c.caller_speed = 2400;
    c.numbers["5554444"] = {modemsim::Outcome::answer, 2000, {}};
    modemsim::Simulator sim(c);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    setenv("QUOR_COM1", sim.url().c_str(), 1);
    unsigned char iobuf[256];
    ASSERT_EQ(open_a1(1, 128, 128, 4, 0x3F8, iobuf), 0) << open_error_a1(1);
    ASSERT_EQ(setop_a1(1, 1, 5), 0);

    MODEM* m = nullptr;
    ASSERT_EQ(struc_hm(&m), 0);
    m->port_no = 1;
    m->baud_to_try[0] = 5;
    m->dcd_wait = 40;
    m->resp_delay = 150;
    m->esc_guardtime = 1100;

    int bcode = -1, code = 99, dcd = 99;
    ASSERT_EQ(reset_hm(m, &bcode, &code), 0);
    EXPECT_EQ(bcode, 5);
    EXPECT_EQ(code, 0);
    // The first pass reached the caller as data; the second escaped and hung up.
    EXPECT_NE(sim.received("caller").find("ATQ0Z"), std::string::npos);
    EXPECT_TRUE(sim.wait_log(modemsim::Kind::Escape, "command mode", 100));

    ASSERT_EQ(init_hm(m, &code, 1), 0);
    EXPECT_EQ(m->model, MOD_2400);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(hngup_hm(m), 0);
    char resp[50];
    ASSERT_EQ(query_hm(m, "M0S0=0", resp, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(resp, "\r\nOK\r\n");  // echo is off by now

    // The answer comes after the dial-tone wait, when the echo has been emptied away.
    // The answer comes after the dial-tone wait, which empties the echo away.
    ASSERT_EQ(dial_hm(m, "555-4444", &code, nullptr), 0);
    EXPECT_EQ(code, 10);
    ASSERT_EQ(isdcd_hm(m, &dcd), 0);
    EXPECT_NE(dcd, 0);
    ASSERT_EQ(hngup_hm(m), 0);
    ASSERT_EQ(isdcd_hm(m, &dcd), 0);
    EXPECT_EQ(dcd, 0);

    const std::vector<std::string> want = {
        "ATQ0H0", "ATQ0Z", "ATQ0I0", "ATQ0&FX4", "ATQ0&C1&D2", "ATQ0S0=0S2=43S6=2S7=40S12=55",
        "ATQ0E0V1M1", "ATQ0M0S0=0", "ATQ0DT555-4444",
    };
    EXPECT_EQ(commands(sim), want);
    EXPECT_EQ(sim.state().modem_speed, 2400);
    EXPECT_EQ(sim.state().dtr, false);

    delete m;
    close_a1(1);
}

}  // namespace
