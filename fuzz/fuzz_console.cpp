// The console's byte filter: whatever bytes a caller or the BBS send, what reaches the sysop's
// terminal holds no control byte but CR, LF and BS, no DEL, and on UTF-8 only well-formed
// characters from U+00A0 up (on a single-byte set only the bytes it shows); filtering the
// result again changes nothing; text that is already safe passes unchanged, and the rest
// matches a model (caret form, M- form); one byte at a time (as the echo goes) is as safe.
// Input: a charset byte (0 ASCII, 1 UTF-8, 2 ISO 8859-1, 3: the next 16 bytes say which
// high bytes are text), then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "console.hpp"
#include "fuzz_check.hpp"

namespace {

using quor::ConsoleCharset;

// The code point of the well-formed UTF-8 sequence at `s[i]` and its length, or length 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool safe(const std::string& out, const ConsoleCharset& cs) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        if (b < 0x20 && b != '\r' && b != '\n' && b != '\b') return false;
        if (b == 0x7F) return false;
        if (b < 0x80) continue;
        if (!cs.utf8) {
            if (!cs.high_text[b - 0x80]) return false;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8(out, i, cp);
        if (n == 0 || cp < 0xA0) return false;
        i += n - 1;
    }
    return true;
}

std::string filter(std::string_view in, const ConsoleCharset& cs) {
    std::string out;
    quor::console_text(in, cs, out);
    return out;
}

// The form of a byte that is not shown as it is, written from the rules' wording.
std::string model_byte(unsigned char b) {
    static const char* const names = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    std::string s;
    if (b >= 0x80) s = "M-";
    const unsigned char low = b & 0x7F;
    if (low == 0x7F) return s + "^?";
    if (low < 0x20) return s + "^" + names[low];
    return s + static_cast<char>(low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ConsoleCharset cs;
    std::size_t at = 1;
    switch (data[0] % 4) {
    case 1: cs.utf8 = true; break;
    case 2:
        for (int b = 0xA0; b <= 0xFF; ++b) cs.high_text[b - 0x80] = true;
        break;
    case 3:
        for (std::size_t b = 0; b < 128 && 1 + b / 8 < size; ++b) cs.high_text[b] = (data[1 + b / 8] >> (b % 8)) & 1;
        at = size < 17 ? size : 17;
        break;
    default: break;
    }
    const std::string_view in(reinterpret_cast<const char*>(data + at), size - at);

    const std::string out = filter(in, cs);
    FUZZ_CHECK(safe(out, cs));
    FUZZ_CHECK(filter(out, cs) == out);
    FUZZ_CHECK(out.size() <= 4 * in.size());

    // Byte by byte, as the echo of caller traffic goes: as safe, and the same away from UTF-8.
    std::string echoed;
    for (char c : in) quor::console_text(std::string_view(&c, 1), cs, echoed);
    FUZZ_CHECK(safe(echoed, cs));
    if (!cs.utf8) FUZZ_CHECK(echoed == out);

    // Against the model, byte by byte where no UTF-8 sequence is taken whole.
    std::string model;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        const bool text = (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\b';
        if (text || (b >= 0x80 && !cs.utf8 && cs.high_text[b - 0x80])) {
            model += static_cast<char>(b);
        } else if (b < 0x80 || !cs.utf8) {
            model += model_byte(b);
        } else {
            model.clear();  // UTF-8's high bytes: checked by safe() and the round trip above
            break;
        }
        if (i + 1 == in.size()) FUZZ_CHECK(model == out);
    }
    // What is already text the terminal shows stays exactly as it is.
    if (safe(std::string(in), cs)) FUZZ_CHECK(out == in);
    return 0;
}
