// Modem replies: result-code recognition and echo removal on arbitrary replies, against a model
// of the rule (a verbal code is a whole line, a numeric one its digits then CR; the first code of
// the table that occurs wins); and command framing, dial strings and the S-register command
// built from descriptor texts that may lack their terminating zero.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hayes.hpp"

namespace {

bool is_end(char c) { return c == '\r' || c == '\n'; }

// A line `line` ended by `ends` (any of them) somewhere in the reply, starting at its head or
// after a CR or LF.
bool has_line(std::string_view reply, std::string_view line, std::string_view ends) {
    for (std::size_t at = reply.find(line); at != std::string_view::npos; at = reply.find(line, at + 1)) {
        bool starts = at == 0 || is_end(reply[at - 1]);
        std::size_t after = at + line.size();
        bool ended = after < reply.size() && ends.find(reply[after]) != std::string_view::npos;
        if (starts && ended) return true;
    }
    return false;
}

int model_code(std::string_view reply) {
    struct C {
        int code;
        const char* verbal;
        const char* numeric;
    };
    static const C table[] = {{0, "OK", "0"},         {1, "CONNECT", "1"},       {2, "RING", "2"},
                              {3, "NO CARRIER", "3"}, {4, "ERROR", "4"},         {5, "CONNECT 1200", "5"},
                              {6, "NO DIALTONE", "6"}, {7, "BUSY", "7"},         {8, "NO ANSWER", "8"},
                              {10, "CONNECT 2400", "10"}};
    for (const C& c : table) {
        if (has_line(reply, c.verbal, "\r\n")) return c.code;
        if (c.code == 6 && has_line(reply, "NO DIAL TONE", "\r\n")) return 6;
    }
    for (const C& c : table)
        if (has_line(reply, c.numeric, "\r")) return c.code;
    return -1;
}

std::string_view take(const std::uint8_t*& p, const std::uint8_t* end, std::size_t n) {
    std::size_t k = static_cast<std::size_t>(end - p) < n ? static_cast<std::size_t>(end - p) : n;
    std::string_view s(reinterpret_cast<const char*>(p), k);
    p += k;
    return s;
}

template <std::size_t N>
void fill(char (&field)[N], std::string_view s) {
    // Arbitrary bytes to the brim: the descriptor's readers must stop at the field's end.
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), s.size() < N ? s.size() : N);
}

template <std::size_t N>
std::string_view text_of(const char (&field)[N]) {
    return {field, strnlen(field, N)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    // A length byte and the command sent, then the reply.
    std::size_t sent_len = p < end ? *p++ % (hayes::TEXT_MAX + 1) : 0;
    std::string_view sent = take(p, end, sent_len);
    std::string_view reply(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));

    const int code = hayes::result_code(reply);
    FUZZ_CHECK(code == -1 || (code >= 0 && code <= 8) || code == 10);
    FUZZ_CHECK(code == model_code(reply));
    // A line counts only once ended: more text without a line end changes nothing.
    std::string longer(reply);
    longer += "CONNECT 2400";
    if (!reply.empty() && !is_end(reply.back())) FUZZ_CHECK(hayes::result_code(longer) == code);

    std::string_view s = hayes::strip_echo(reply, sent);
    FUZZ_CHECK(s.data() + s.size() == reply.data() + reply.size());
    FUZZ_CHECK(s.size() <= reply.size());
    if (s.size() < reply.size()) {
        const std::size_t cut = reply.size() - s.size();
        FUZZ_CHECK(cut == sent.size() || s.empty());
        for (std::size_t i = 0; i < cut; ++i) {
            char a = reply[i];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
            FUZZ_CHECK(a == sent[i]);
        }
    }

    // Descriptor texts from the same bytes, none of them necessarily terminated.
    MODEM m = mdefault;
    const std::uint8_t* q = data;
    fill(m.cmd_prefix, take(q, end, 8));
    fill(m.resp_on, take(q, end, 8));
    fill(m.cmd_suffix, take(q, end, 8));
    fill(m.dial_prefix, take(q, end, 8));
    fill(m.dial_chars, take(q, end, 42));
    m.escape_char = static_cast<char>(size);
    m.rings_to_answer = static_cast<std::uint16_t>(size * 7);
    m.esc_guardtime = static_cast<std::uint16_t>(size * 131);

    const std::string framed = hayes::frame_command(m, sent);
    FUZZ_CHECK(framed.size() == text_of(m.cmd_prefix).size() + text_of(m.resp_on).size() + sent.size() +
                                    text_of(m.cmd_suffix).size());
    for (char c : framed) FUZZ_CHECK((static_cast<unsigned char>(c) & 0x80) == 0 && !(c >= 'a' && c <= 'z'));
    // The modem's echo of the framed command, whole or begun, is taken off its reply.
    FUZZ_CHECK(hayes::strip_echo(framed + std::string(reply), framed) == reply);
    FUZZ_CHECK(hayes::strip_echo(std::string_view(framed).substr(0, framed.size() / 2), framed).empty());

    const std::string dial = hayes::dial_string(m, reply);
    const std::string_view prefix = text_of(m.dial_prefix);
    FUZZ_CHECK(dial.compare(0, prefix.size(), prefix) == 0);
    const std::string_view keep = text_of(m.dial_chars);
    for (std::size_t i = prefix.size(); i < dial.size(); ++i) {
        char c = dial[i];
        FUZZ_CHECK(c != '\0');
        FUZZ_CHECK((c >= '0' && c <= '9') || keep.find(c) != std::string_view::npos);
    }

    const std::string sreg = hayes::sreg_command(m);
    FUZZ_CHECK(sreg.rfind("S0=", 0) == 0 && sreg.find("S12=") != std::string::npos);
    const H_MODEL model = hayes::model_from_id(reply);
    FUZZ_CHECK(model == MOD_300 || model == MOD_1200 || model == MOD_1200PLUS || model == MOD_2400);
    return 0;
}
