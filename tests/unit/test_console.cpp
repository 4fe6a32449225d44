// The console's filter: text from the caller, the BBS or validate reaches the sysop's
// terminal as characters it shows, never as sequences it acts on.
#include <gtest/gtest.h>

#include <string>

#include "console.hpp"

using quor::ConsoleCharset;

namespace {

// The default charset: no byte from 0x80 up counts as text, so each is shown in M- form.
ConsoleCharset ascii() { return {}; }

ConsoleCharset utf8() {
    ConsoleCharset cs;
    cs.utf8 = true;
    return cs;
}

// ISO 8859-1: 0xA0-0xFF are characters, 0x80-0x9F the C1 controls.
ConsoleCharset latin1() {
    ConsoleCharset cs;
    for (int b = 0xA0; b <= 0xFF; ++b) cs.high_text[b - 0x80] = true;
    return cs;
}

}  // namespace

// The expected strings fix three notations. A control shows as ^ and the byte with bit 0x40
// flipped: ESC 0x1B gives ^[ and DEL 0x7F gives ^?. A high byte that is not text shows as M- and
// its low seven bits: 0xE9 gives M-i, 0x9B gives M-^[. In UTF-8 mode, bytes that form no
// acceptable character show as their code page 437 glyphs: 0x81 gives ü.
TEST(ConsoleText, ShowsControlsAsText) {
    struct Case {
        const char* what;
        ConsoleCharset cs;
        // A std::string, so a NUL can be part of the input; that case passes its length of 4.
        // Literals such as "\x9b" "2J" are split because the 2 would otherwise join the hex
        // escape.
        std::string in;
        std::string shown;
    } cases[] = {
        {"plain text and line ends", ascii(), "Night Owl\r\n5\b \b", "Night Owl\r\n5\b \b"},
        {"title change", ascii(), "\x1b]0;title\x07", "^[]0;title^G"},
        {"printer on, status report", ascii(), "\x1b[5i\x1b[6n", "^[[5i^[[6n"},
        {"NUL, tab, DEL, last control", ascii(), std::string("\0\t\x7f\x1f", 4), "^@^I^?^_"},
        {"high bytes without a locale", ascii(), "\x9b" "2J\xe9\xff\x80", "M-^[2JM-iM-^?M-^@"},
        {"ISO 8859-1: letters stay, C1 does not", latin1(), "\xe9t\xe9\x9b" "2J", "\xe9t\xe9M-^[2J"},
        {"UTF-8 text stays", utf8(), "Jos\xc3\xa9 \xe2\x94\x80 \xf0\x9f\x98\x80", "Jos\xc3\xa9 \xe2\x94\x80 \xf0\x9f\x98\x80"},
        {"UTF-8 C1 CSI is code page 437", utf8(), "\xc2\x9b" "2J", "\xe2\x94\xac\xc2\xa2" "2J"},
        {"lone high bytes are code page 437", utf8(), "\x81\xb0\xff", "\xc3\xbc\xe2\x96\x91\xc2\xa0"},
        {"cut and overlong sequences", utf8(), "\xe2\x94 \xc0\xaf", "\xce\x93\xc3\xb6 \xe2\x94\x94\xc2\xbb"},
        {"ESC inside UTF-8 still shown", utf8(), "\xc3\x1b[2J", "\xe2\x94\x9c^[[2J"},
    };
    for (const Case& c : cases) {
        std::string out;
        quor::console_text(c.in, c.cs, out);
        EXPECT_EQ(out, c.shown) << c.what;
    }
}
