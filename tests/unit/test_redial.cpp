// screen.cfg `redial`: a call-back is dialled again only where the called line was not free
// yet (busy, not answered, no carrier before any CONNECT); a modem that refused the dial, a
// call lost after CONNECT, or no result at all would fail the same way again.
#include <gtest/gtest.h>

#include "dialback.hpp"

TEST(Redial, OnlyALineNotFreeYetIsDialledAgain) {
    const struct {
        const char* why;
        bool again;
    } cases[] = {
        {"BUSY", true},
        {"NO ANSWER", true},
        {"NO CARRIER", true},
        {"carrier lost 6 s after CONNECT", false},
        {"NO DIALTONE", false},
        {"+CME ERROR: SIM PIN required", false},
        {"NO MSN/EAZ", false},
        {"no result in 84 s", false},
        {"the line to the modem failed while dialling", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quor::may_redial(c.why), c.again) << c.why;
}
