// The door's command line: the mode check and the number arguments on arbitrary texts, against
// the C library's reading of decimal text kept to 16 bits; and the line-speed table.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "session.hpp"

namespace {

// Leading blanks (space, tab), a sign, digits to the first other character; 0 without digits.
// The value wraps as a 16-bit integer does, whatever the number of digits.
std::int16_t model_int(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t sign_at = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == i) return 0;
    // Nine digits at most fit a long without overflow; longer texts keep their value mod 2^16,
    // which the last digits alone do not give, so those are folded step by step.
    std::uint32_t mod = 0;
    for (std::size_t k = i; k < digits; ++k) mod = (mod * 10 + static_cast<std::uint32_t>(s[k] - '0')) % 65536;
    if (digits - i <= 9) {
        errno = 0;
        long v = std::strtol(s.substr(sign_at, digits - sign_at).c_str(), nullptr, 10);
        FUZZ_CHECK(errno == 0);
        FUZZ_CHECK(static_cast<std::uint32_t>(v < 0 ? -v : v) % 65536 == mod);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long>(v)));
    }
    if (s[sign_at] == '-') mod = (65536 - mod) % 65536;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(mod));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Arguments separated by zero bytes, as the system hands them over.
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    for (const std::string& a : args) {
        const std::int16_t v = quor::arg_to_int16(a.c_str());
        FUZZ_CHECK(v == model_int(a));
        const int code = quor::baud_code_of(v);
        FUZZ_CHECK(code == 2 || (code >= 4 && code <= 8));
    }
    // The mode letters and nothing else.
    for (int c = 0; c < 256; c += 1 + static_cast<int>(size % 7)) {
        const char ch = static_cast<char>(c);
        const bool want = ch == 'c' || ch == 'C' || ch == 'm' || ch == 'M' || ch == 'n' || ch == 'N';
        FUZZ_CHECK(quor::is_mode(ch) == want);
    }
    return 0;
}
