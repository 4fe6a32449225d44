// The "host:port" part of rfc2217:// and ip232:// port-map entries, from arbitrary text: either a
// host and a port from 1 to 65535 that put back together give the text again, or a reason.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "telnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data), size);
    std::string host = "unset", err;
    int port = -1;
    if (!kit::net::split_host_port(rest, host, port, err)) {
        FUZZ_CHECK(!err.empty());
        return 0;
    }
    FUZZ_CHECK(err.empty());
    FUZZ_CHECK(port >= 1 && port <= 65535);
    // The port's digits as written: at most five, leading zeros kept.
    const std::size_t colon = rest.rfind(':');
    FUZZ_CHECK(colon != std::string::npos);
    const std::string digits = rest.substr(colon + 1);
    FUZZ_CHECK(!digits.empty() && digits.size() <= 5);
    FUZZ_CHECK(std::stoi(digits) == port);
    if (!rest.empty() && rest[0] == '[') {
        FUZZ_CHECK(rest == "[" + host + "]:" + digits);
        FUZZ_CHECK(host.find(']') == std::string::npos);
    } else {
        FUZZ_CHECK(!host.empty());
        FUZZ_CHECK(rest == host + ":" + digits);
    }
    return 0;
}
