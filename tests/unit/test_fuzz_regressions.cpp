// Inputs the fuzz targets (fuzz/) found faults with, kept as plain cases so the normal and the
// sanitizer builds check them on every run.
#include <gtest/gtest.h>

#include <string>

#include "telnet.hpp"

namespace {

// A port-map entry such as rfc2217://host:<20 digits> made the port reading overflow a long
// (undefined behaviour) before the length check refused it.
TEST(FuzzRegressions, HostPortWithAnOverlongPortIsRefusedWithoutOverflow) {
    struct Case {
        std::string rest;
        bool ok;
        int port;
    } cases[] = {
        {"ht:02222222222222222222222222222222222222", false, 0},  // the input the fuzzer found
        {"host:99999999999999999999", false, 0},
        {"[::1]:99999999999999999999999", false, 0},
        {"host:9223372036854775808", false, 0},
        {"host:000023", false, 0},  // six characters: too long even though the value fits
        {"host:00023", true, 23},
        {"host:65535", true, 65535},
        {"host:65536", false, 0},
    };
    for (const Case& c : cases) {
        std::string host, err;
        int port = -1;
        const bool ok = kit::net::split_host_port(c.rest, host, port, err);
        EXPECT_EQ(ok, c.ok) << c.rest;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.rest;
            EXPECT_EQ(host, "host");
        } else {
            EXPECT_NE(err.find("bad port number"), std::string::npos) << c.rest << ": " << err;
        }
    }
}

}  // namespace
