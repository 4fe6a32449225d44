// The ip232 receive side on arbitrary bytes: against a model of the escapes, the same result
// in any chunking, a stop at the first garbled line report; and data the sender escapes comes
// back unchanged.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "ip232.hpp"
#include "telnet.hpp"

namespace {

struct Result {
    std::vector<std::uint8_t> data;
    bool dcd = false;
    bool garbled = false;
    bool partial = false;
    std::size_t used = 0;  // bytes taken up to and including a garbled one
};

Result model(const std::uint8_t* p, std::size_t n) {
    Result r;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] != 0xFF) {
            r.data.push_back(p[i++]);
            continue;
        }
        if (i + 1 == n) {
            r.partial = true;
            i = n;
            break;
        }
        const std::uint8_t b = p[i + 1];
        i += 2;
        if (b == 0xFF) {
            r.data.push_back(0xFF);
        } else if ((b & ~3u) != 0) {
            r.garbled = true;
            break;
        } else {
            r.dcd = (b & 1) != 0;
        }
    }
    r.used = i;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t step = static_cast<std::uint8_t>(data[0] % 7 + 1);
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;

    Result want = model(p, n);
    // Fed in groups of `step` bytes, as the backend takes what each read returned; the backend
    // stops taking bytes at the first garbled report.
    kit::ip232::Decoder d;
    Result got;
    std::size_t i = 0;
    for (; i < n && !got.garbled; i += step) {
        for (std::size_t k = i; k < i + step && k < n; ++k) {
            if (!d.take(p[k], got.data)) {
                got.garbled = true;
                got.used = k + 1;
                break;
            }
        }
    }
    if (!got.garbled) got.used = n;
    got.dcd = d.dcd();
    got.partial = d.partial();
    FUZZ_CHECK(got.data == want.data);
    FUZZ_CHECK(got.garbled == want.garbled);
    FUZZ_CHECK(got.used == want.used);
    FUZZ_CHECK(got.dcd == want.dcd);
    if (!got.garbled) FUZZ_CHECK(got.partial == want.partial);

    // What our sender puts on the wire for data (0xFF doubled) decodes to that data.
    kit::telnet::Bytes wire;
    kit::telnet::put_data(wire, p, n);
    kit::ip232::Decoder e;
    std::vector<std::uint8_t> back;
    for (std::uint8_t b : wire) FUZZ_CHECK(e.take(b, back));
    FUZZ_CHECK(back == std::vector<std::uint8_t>(p, p + n));
    FUZZ_CHECK(!e.partial() && !e.dcd());
    return 0;
}
