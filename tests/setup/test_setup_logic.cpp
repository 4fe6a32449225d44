// The parts of setup that need no terminal: delay parsing, toggles, the click regions, the
// mouse driver's press counts, and the code page mapping.
#include <gtest/gtest.h>

#include <set>

#include "editor.hpp"
#include "images.hpp"
#include "mouse.hpp"

// A rejected entry becomes 30 with a bell whatever the lowest value is, so "19" with lowest 20
// gives 30 and not 20. Reading passes leading blanks and a sign and stops at the first character
// that is no digit: "30x" is 30 without a bell, "4 5" is 4 and so too low. 1000 and numbers too
// long for an integer are rejected too.
TEST(SetupDelay, EntryIsParsedAndRangeChecked) {
    struct Case {
        const char* text;
        int lowest;
        int value;
        bool bell;
    } cases[] = {
        {"25", 30, 30, true},    {"25", 20, 25, false},   {"19", 20, 30, true},  {"20", 20, 20, false},
        {"30", 30, 30, false},   {"29", 30, 30, true},    {"", 30, 30, true},    {"abc", 30, 30, true},
        {"-5", 20, 30, true},    {"999", 30, 999, false}, {"1000", 30, 30, true}, {"30x", 30, 30, false},
        {"  45", 30, 45, false}, {"+45", 30, 45, false},  {"4 5", 30, 30, true},  {"99999999999999999999", 20, 30, true},
        {"-99999999999999999999", 20, 30, true},
    };
    for (const auto& c : cases) {
        DelayEntry e = parse_delay(c.text, c.lowest);
        EXPECT_EQ(e.value, c.value) << '"' << c.text << "\" lowest " << c.lowest;
        EXPECT_EQ(e.bell, c.bell) << '"' << c.text << "\" lowest " << c.lowest;
    }
}

// The table amounts to adding one and turning a result above 1 into 0: 2 and 300 end at 0,
// negative values climb by one. 32767 is the edge where one more would not fit in 16 bits and must
// still give 0.
TEST(SetupToggle, GoesUpByOneAndWrapsToZeroFromTwo) {
    struct Case {
        std::int16_t from, to;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {300, 0}, {32767, 0}, {-1, 0}, {-5, -4}, {-32768, -32767}};
    for (auto c : cases) {
        std::int16_t v = c.from;
        toggle(v);
        EXPECT_EQ(v, c.to) << "from " << c.from;
    }
}

TEST(SetupMouse, ClickRegionsHaveExactEdges) {
    struct Case {
        int col, row;
        Region want;
    } cases[] = {
        {75, 1, Region::none},       {76, 1, Region::exit_mark},  {80, 1, Region::exit_mark},
        {1, 1, Region::none},        {2, 1, Region::about_mark},  {3, 1, Region::none},
        {2, 2, Region::none},        {76, 2, Region::none},
        {37, 4, Region::none},       {38, 4, Region::bbs_name},   {74, 4, Region::bbs_name},
        {75, 4, Region::none},       {38, 3, Region::none},       {38, 5, Region::none},
        {37, 6, Region::none},       {38, 6, Region::path},       {74, 6, Region::path},      {75, 6, Region::none},
        {37, 8, Region::none},       {38, 8, Region::area_code},  {40, 8, Region::area_code}, {41, 8, Region::none},
        {38, 10, Region::none},      {39, 10, Region::long_yes},  {40, 10, Region::none},     {43, 10, Region::none},
        {48, 10, Region::none},      {49, 10, Region::long_no},   {50, 10, Region::none},     {39, 11, Region::none},
        {37, 12, Region::none},      {38, 12, Region::delay},     {40, 12, Region::delay},    {41, 12, Region::none},
        {38, 14, Region::none},      {39, 14, Region::disconnect_yes}, {40, 14, Region::none},
        {48, 14, Region::none},      {49, 14, Region::disconnect_no},  {50, 14, Region::none},
        {37, 18, Region::none},      {38, 18, Region::validate_string}, {74, 18, Region::validate_string},
        {75, 18, Region::none},      {38, 17, Region::none},      {38, 19, Region::none},
    };
    // click_region takes mouse units, eight to a cell and counted from 0, so column 39 of row 10
    // is passed as 304 and 72.
    for (const auto& c : cases)
        EXPECT_EQ(click_region(8 * (c.col - 1), 8 * (c.row - 1)), c.want) << "column " << c.col << " row " << c.row;
    // Positions between cell boundaries are never reported; they hit no single-cell region.
    EXPECT_EQ(click_region(8 * 38 + 1, 8 * 9), Region::none);
    EXPECT_EQ(click_region(8 * 38, 8 * 9 + 1), Region::none);
}

TEST(SetupMouse, DriverCountsPressesPerButtonUntilQueried) {
    // The driver's state is global, so presses left by another test would be counted here without
    // this reset.
    mouse_driver = MouseDriver{};
    driver_press(mouse_driver, 0, 75, 0);  // exit mark
    driver_press(mouse_driver, 0, 38, 9);  // then the Yes cell of row 10
    driver_press(mouse_driver, 1, 10, 20);
    driver_press(mouse_driver, 0, 80, 0);  // off the 80x25 screen: not reported
    driver_press(mouse_driver, 1, 5, 25);

    // A query returns 1 when presses are pending, puts their number in globbx and the position of
    // the last one in globcx and globdx. The press at column 80 is off the screen and changes
    // neither.
    ASSERT_EQ(left_button(), 1);
    EXPECT_EQ(globbx, 2);
    EXPECT_EQ(globcx, 8 * 38);
    EXPECT_EQ(globdx, 8 * 9);
    EXPECT_EQ(left_button(), 0) << "a query clears the count";
    EXPECT_EQ(globcx, 8 * 38) << "the last press position stays";

    ASSERT_EQ(right_button(), 1);
    EXPECT_EQ(globbx, 1);
    EXPECT_EQ(globcx, 8 * 10);
    EXPECT_EQ(globdx, 8 * 20);
    EXPECT_EQ(right_button(), 0);
}

TEST(SetupImages, CodePageMapsBothWays) {
    std::set<char32_t> seen;
    // Byte 0 is left out. No two of the others may share a character, or the way back from that
    // character could not give both bytes.
    for (int b = 1; b < 256; ++b) {
        char32_t u = cp437_to_unicode(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(seen.insert(u).second) << "byte " << b << " shares its character";
        EXPECT_EQ(unicode_to_cp437(u), b) << "byte " << b;
    }
    EXPECT_EQ(cp437_to_unicode(0xF0), U'≡');
    EXPECT_EQ(cp437_to_unicode(0xFB), U'√');
    EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

TEST(SetupImages, AboutBoxFrameAndLines) {
    auto row = [](int r) {
        std::string s;
        for (int c = 0; c < ABOUT_COLS; ++c) {
            // Each cell is two bytes, character then attribute, row after row: with 27 columns the
            // first cell of row 1 has its character at index 54 and its attribute at 55.
            EXPECT_EQ(ABOUTIMAGE[static_cast<std::size_t>((r * ABOUT_COLS + c) * 2 + 1)], ATTR_BLUE);
            s += static_cast<char>(ABOUTIMAGE[static_cast<std::size_t>((r * ABOUT_COLS + c) * 2)]);
        }
        return s;
    };
    EXPECT_EQ(row(0), "\xDA" + std::string(25, '\xC4') + "\xBF");
    EXPECT_EQ(row(1), "\xB3   Quorvantel Validate   \xB3");
    EXPECT_EQ(row(2), "\xB3   Door Config Program   \xB3");
    EXPECT_EQ(row(3), "\xB3          v1.0           \xB3");
    // Of this row only the width is checked, not the text.
    EXPECT_EQ(row(4).size(), 27u);
    EXPECT_EQ(row(5), "\xC0" + std::string(25, '\xC4') + "\xD9");
}
