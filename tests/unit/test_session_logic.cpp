/*
 * Checks how session text becomes numbers: the access level in a fixed 41-byte field, 16-bit
 * command-line values and line-speed codes. Each table pairs a text with its expected number. The
 * access tests also set bytes behind the terminating zero, because the scan reads them too.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "session.hpp"

namespace {

// Copying at most 40 characters keeps the last byte zero. The tail is laid over the field without
// a terminator, so tail_at plus its length must stay within 41.
std::int16_t level_of(const char* text, std::size_t tail_at = 0, const char* tail = nullptr) {
    char field[41] = {};
    std::strncpy(field, text, 40);
    if (tail != nullptr) std::memcpy(field + tail_at, tail, std::strlen(tail));
    return quor::validated_access_of(field);
}

}  // namespace

// Without a switch the level is 20. At most three digits count, so "/A1000" gives 100, and a blank
// straight after the switch gives 0.
TEST(ValidatedAccess, ExamplesAndEdges) {
    struct Case {
        const char* text;
        int level;
    } cases[] = {
        {"/A50 /T60", 50}, {"/T60 /a255", 255}, {"/A1000", 100}, {"/A 5", 0},  {"/A5x7", 5},
        {"/T60", 20},      {"", 20},            {"A50 /B7", 20}, {"//A7", 7}, {"/A999", 999},
    };
    for (const Case& c : cases) EXPECT_EQ(level_of(c.text), c.level) << c.text;
}

TEST(ValidatedAccess, ScansTheWholeFieldIncludingTheTail) {
    // A shorter value typed over a longer one leaves "/A30" behind the terminating zero.
    EXPECT_EQ(level_of("/T5", 10, "/A30"), 30);
    // A switch at the very end of the field reads only the digits inside it.
    char field[41];
    // No zero byte is left in the field, so only its size can stop the scan. Offset 37 is where
    // the last four bytes begin.
    std::memset(field, ' ', sizeof field);
    std::memcpy(field + 37, "/A12", 4);
    EXPECT_EQ(quor::validated_access_of(field), 12);
    std::memcpy(field + 37, " /A1", 4);
    EXPECT_EQ(quor::validated_access_of(field), 1);
    std::memcpy(field + 37, "  /A", 4);
    EXPECT_EQ(quor::validated_access_of(field), 0);
}

// Values wrap modulo 65536 into the signed range: 38400 - 65536 = -27136.
TEST(CommandLine, NumbersAreSixteenBitDecimalText) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"10", 10},     {"  -7", -7},   {"+3", 3},         {"abc", 0},
                 {"12abc", 12},  {"", 0},        {"32767", 32767},  {"32768", -32768},
                 {"65537", 1},   {"38400", -27136}, {"1000000000000000000000", 0}};
    for (const Case& c : cases) EXPECT_EQ(quor::arg_to_int16(c.text), c.value) << c.text;
}

// Rates do not wrap: 49664 is 115200 - 65536, yet it gets the fallback code 5.
TEST(CommandLine, LineSpeedCodes) {
    struct Case {
        const char* arg;
        int code;
    } cases[] = {{"300", 2},    {"1200", 4},   {"4800", 6},    {"9600", 7},    {"19200", 8},
                 {"38400", 9},  {"57600", 10}, {"115200", 11}, {"230400", 12}, {" +38400x", 9},
                 {"2400", 5},   {"0", 5},      {"110", 5},     {"x", 5},       {"-38400", 5},
                 {"49664", 5},  {"76800", 5},  {"1000000000000000000038400", 5}, {"4294967296115200", 5}};
    for (const Case& c : cases) EXPECT_EQ(quor::baud_code_of(quor::arg_to_rate(c.arg)), c.code) << c.arg;
}
