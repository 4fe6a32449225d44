// The kit's Hayes dialogue against the simulator, the way the door's dial-back runs it: the
// reset ends the caller's call on its second pass, the model is found from ATI0, and the dial
// result and carrier come through. Slow (the dialogue's own pauses): one test.
#include <gtest/gtest.h>

#include "hayes.hpp"
#include "modemsim.hpp"
#include "net_fixture.hpp"

using modemsim::Kind;

TEST(KitDialogue, ResetInitHangUpAndDialAgainstTheSimulator) {
    modemsim::Config c;  // the caller is on line at 2400
    c.numbers["5551234"] = {modemsim::Outcome::answer, 1500, {}};
    modemsim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    KitLine line(sim.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);
    ASSERT_EQ(setop_a1(1, 1, 5), 0);
    ASSERT_EQ(setop_a1(1, 9, 0), 0);

    MODEM* m = nullptr;
    ASSERT_EQ(struc_hm(&m), 0);
    m->port_no = 1;
    m->baud_to_try[0] = 5;
    m->dcd_wait = 40;
    int bcode = -1, resp = -1;
    EXPECT_EQ(reset_hm(m, &bcode, &resp), 0);
    EXPECT_EQ(bcode, 5);
    // The first pass reached the caller as data; the second escaped and hung up.
    EXPECT_NE(sim.received("caller").find("ATQ0Z\r"), std::string::npos);
    EXPECT_TRUE(sim.wait_log(Kind::Escape, "", 100));
    EXPECT_TRUE(sim.wait_log(Kind::Call, "hung up: H0", 100));

    EXPECT_EQ(init_hm(m, &resp, 1), 0);
    EXPECT_EQ(m->model, MOD_2400);
    EXPECT_TRUE(sim.wait_log(Kind::Command, "ATQ0&FX4", 100));
    EXPECT_TRUE(sim.wait_log(Kind::Command, "ATQ0S0=0S2=43S6=2S7=40S12=75", 100));
    EXPECT_TRUE(sim.wait_log(Kind::Command, "ATQ0E0V1M1", 100));
    EXPECT_EQ(hngup_hm(m), 0);
    char reply[50] = {};
    EXPECT_EQ(query_hm(m, "M0S0=0", reply, &resp), 0);
    EXPECT_EQ(resp, 0);

    EXPECT_EQ(dial_hm(m, "5551234", &resp, nullptr), 0);
    EXPECT_EQ(resp, 10);  // CONNECT 2400
    int dcd = 0;
    EXPECT_EQ(isdcd_hm(m, &dcd), 0);
    EXPECT_NE(dcd, 0);
    EXPECT_TRUE(sim.wait_log(Kind::Command, "ATQ0DT5551234", 100));
    delete m;
}
