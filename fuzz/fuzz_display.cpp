// Display files: render_display on arbitrary file bytes, user names and delays, against a model
// of the text-mode reading and the two codes, plus the invariants the pacing relies on (one
// pause flag per byte, every LF followed by an unpaced CR, no CR of the file left alone).
#include <cstdint>
#include <string>
#include <string_view>

#include "display.hpp"
#include "fuzz_check.hpp"

namespace {

struct Model {
    std::string bytes, pause;
    void put(char c, bool p) {
        bytes += c;
        pause += p ? '1' : '0';
    }
    void send(char c) {
        put(c, true);
        if (c == '\n') put('\r', false);
    }
    void text(std::string_view s) {
        for (char c : s) put(c, true);
    }
};

Model model(std::string_view file, std::string_view user, int delay) {
    // Text mode first: CR bytes gone, Ctrl-Z is the end.
    std::string t;
    for (char c : file) {
        if (c == 0x1A) break;
        if (c != '\r') t += c;
    }
    Model m;
    std::size_t i = 0;
    auto more = [&] { return i < t.size(); };
    while (more()) {
        char c = t[i++];
        if (c != '\\') {
            m.send(c);
            continue;
        }
        if (!more()) {
            m.send('\\');
            break;
        }
        char n = t[i++];
        if (n != '%') {
            m.put('\\', false);
            m.send(n);
            continue;
        }
        if (!more()) break;
        n = t[i++];
        if (n == 'K' || n == 'k') {
            m.text(user);
            if (!more()) break;
            n = t[i++];
        }
        if (n == 'D' || n == 'd') {
            m.text(std::to_string(delay));
            if (!more()) break;
            n = t[i++];
        }
        m.send(n);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes of delay (a signed 16-bit setting), the user name up to a zero byte (at most
    // 19 characters, as the door holds it), then the file.
    if (size < 2) return 0;
    const int delay = static_cast<std::int16_t>(data[0] | data[1] << 8);
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t zero = rest.find('\0');
    std::string_view user = rest.substr(0, zero == std::string_view::npos ? 0 : zero);
    if (user.size() > 19) user = user.substr(0, 19);
    std::string_view file = zero == std::string_view::npos ? rest : rest.substr(zero + 1);

    quor::Rendered r = quor::render_display(file, user, delay);
    FUZZ_CHECK(r.pause_after.size() == r.bytes.size());
    for (char f : r.pause_after) FUZZ_CHECK(f == '0' || f == '1');
    const bool user_has_cr = user.find('\r') != std::string_view::npos;
    const bool user_has_lf = user.find('\n') != std::string_view::npos;
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        if (r.bytes[i] == '\n' && !user_has_lf) {
            FUZZ_CHECK(i + 1 < r.bytes.size() && r.bytes[i + 1] == '\r' && r.pause_after[i + 1] == '0');
        }
        if (r.bytes[i] == '\r' && !user_has_cr) {
            FUZZ_CHECK(i > 0 && r.bytes[i - 1] == '\n' && r.pause_after[i] == '0');
        }
    }
    Model m = model(file, user, delay);
    FUZZ_CHECK(r.bytes == m.bytes);
    FUZZ_CHECK(r.pause_after == m.pause);
    return 0;
}
