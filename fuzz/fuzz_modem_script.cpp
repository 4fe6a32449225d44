// The simulator's script files: arbitrary text either reads into settings within their ranges,
// or is refused with the line and the reason.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "script.hpp"

namespace ms = modemsim;

namespace {

bool delay_ok(int ms) { return ms >= 0 && ms <= 3600000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ms::Config c;
    std::string err;
    if (!ms::parse_script(text, c, err)) {
        FUZZ_CHECK(err.rfind("line ", 0) == 0);
        const std::size_t colon = err.find(": ");
        FUZZ_CHECK(colon != std::string::npos && colon + 2 < err.size());
        return 0;
    }
    FUZZ_CHECK(c.caller_speed >= 300 && c.caller_speed <= 115200);
    FUZZ_CHECK(c.max_speed >= 300 && c.max_speed <= 115200);
    FUZZ_CHECK(delay_ok(c.other_numbers.delay_ms));
    for (const auto& s : c.caller) FUZZ_CHECK(delay_ok(s.delay_ms));
    for (const auto& [digits, n] : c.numbers) {
        FUZZ_CHECK(delay_ok(n.delay_ms));
        for (const auto& s : n.script) FUZZ_CHECK(delay_ok(s.delay_ms));
    }
    // The same text read again gives the same settings.
    ms::Config again;
    std::string err2;
    FUZZ_CHECK(ms::parse_script(text, again, err2));
    FUZZ_CHECK(again.caller.size() == c.caller.size() && again.numbers.size() == c.numbers.size() &&
               again.model_reply == c.model_reply && again.caller_on_line == c.caller_on_line);
    return 0;
}
