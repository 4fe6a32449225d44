/*
 * Checks how render_display turns the text of a display file into the bytes sent, with the user
 * name and a number put in for its codes, and which of those bytes are followed by a pause.
 */
#include <gtest/gtest.h>

#include <string>

#include "display.hpp"

using quor::render_display;

TEST(DisplayFile, CodesAndTextMode) {
    struct Case {
        std::string file;
        std::string sent;
    } cases[] = {
        {"Hello \\%K, see you in \\%D seconds", "Hello JOHN_DOE, see you in 30 seconds"},
        {"\\%kd!", "JOHN_DOE30!"},
        {"\\%K\\%D", "JOHN_DOE\\%D"},
        {"\\%x", "x"},
        {"\\x", "\\x"},
        {"\\\\%K", "\\\\%K"},
        {"end\\", "end\\"},
        {"end\\%", "end"},
        {"end\\%K", "endJOHN_DOE"},
        {"a\r\nb\n", "a\n\rb\n\r"},
        {"lone\rcr", "lonecr"},
        {"stop\x1ahidden", "stop"},
        {std::string("nul\0and\xff", 8), std::string("nul\0and\xff", 8)},
        {"\\\n", "\\\n\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_display(c.file, "JOHN_DOE", 30).bytes, c.sent) << c.file;
}

TEST(DisplayFile, PacingFollowsTheBytesOfTheFile) {
    // A line end's CR and a backslash sent before an ordinary byte go out without a pause.
    quor::Rendered r = render_display("a\n\\x", "U", -5);
    EXPECT_EQ(r.bytes, "a\n\r\\x");
    // One digit for each byte in bytes: a and LF pause, CR and the backslash do not, x does.
    EXPECT_EQ(r.pause_after, "11001");
    EXPECT_EQ(render_display("\\%D", "U", -5).bytes, "-5");
}
