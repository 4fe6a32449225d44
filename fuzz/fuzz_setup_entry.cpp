// setup's delay entry on arbitrary typed text, against the C library's reading of a decimal
// integer (blanks, a sign, digits) and the accepted range; and the code page 437 mapping the
// screen goes through, on arbitrary characters.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "editor.hpp"
#include "fuzz_check.hpp"
#include "images.hpp"

namespace {

long model_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == i) return 0;
    // Leading zeros aside, more than nine digits is out of range whatever follows.
    std::size_t first = i;
    while (first + 1 < digits && text[first] == '0') ++first;
    if (digits - first > 9) return text[start] == '-' ? -1000000000L : 1000000000L;
    std::string number(text.substr(start, i - start));
    number += text.substr(first, digits - first);
    errno = 0;
    long v = std::strtol(number.c_str(), nullptr, 10);
    FUZZ_CHECK(errno == 0);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The lowest accepted value: 30 from the keyboard, 20 from the mouse, or any other.
    const int lowest = data[0] < 200 ? (data[0] & 1 ? 20 : 30) : static_cast<std::int8_t>(data[0]) * 8;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const DelayEntry e = parse_delay(text, lowest);
    const long v = model_value(text);
    if (v > 999 || v < lowest) {
        FUZZ_CHECK(e.bell && e.value == FALLBACK_DELAY);
    } else {
        FUZZ_CHECK(!e.bell && e.value == v);
    }

    // Characters from the input, four bytes each: back to the same character when the code
    // page has one.
    for (std::size_t i = 1; i + 4 <= size; i += 4) {
        char32_t u = static_cast<char32_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                                           static_cast<std::uint32_t>(data[i + 3] & 0x1F) << 24);
        int b = unicode_to_cp437(u);
        FUZZ_CHECK(b >= -1 && b <= 255);
        if (b >= 0) FUZZ_CHECK(cp437_to_unicode(static_cast<std::uint8_t>(b)) == u);
    }
    static const bool every_byte_maps_back = [] {
        for (int b = 1; b < 256; ++b)
            FUZZ_CHECK(unicode_to_cp437(cp437_to_unicode(static_cast<std::uint8_t>(b))) == b);
        return true;
    }();
    FUZZ_CHECK(every_byte_maps_back);
    return 0;
}
