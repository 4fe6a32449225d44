/*
 * Lays out the main screen and the about box cell by cell, and converts characters between code
 * page 437 and Unicode. Both images come from functions that can run at compile time, so the
 * global arrays are filled before other code runs. Each starts from a full background and is
 * overpainted, so later steps win where areas overlap. Field and mark positions repeat the columns
 * and rows that click_region tests, so moving one means changing both. Both conversions read the
 * same table, one by index and one by search.
 */
#include "images.hpp"

#include <string_view>

namespace {

constexpr int W = SCREEN_COLS;

// Columns and rows count from 1, and nothing checks them: column 81 lands in column 1 of the next
// row. Characters and attributes are set separately, so text keeps the colour already under it.
struct Image {
    std::array<std::uint8_t, SCREEN_COLS * SCREEN_ROWS * 2> b{};

    // Characters take the even bytes and attributes the odd ones: column 6, row 4 gives ((3 * 80)
    // + 5) * 2 = 490 here and 491 in attr.
    constexpr void put(int col, int row, std::uint8_t ch) { b[static_cast<std::size_t>(((row - 1) * W + col - 1) * 2)] = ch; }
    constexpr void attr(int col, int row, std::uint8_t a) { b[static_cast<std::size_t>(((row - 1) * W + col - 1) * 2 + 1)] = a; }
    constexpr void text(int col, int row, std::string_view s) {
        for (char c : s) put(col++, row, static_cast<std::uint8_t>(c));
    }
    // Both ends are included, here and in paint.
    constexpr void fill(int from, int to, int row, std::uint8_t ch) {
        for (int c = from; c <= to; ++c) put(c, row, ch);
    }
    constexpr void paint(int from, int to, int row, std::uint8_t a) {
        for (int c = from; c <= to; ++c) attr(c, row, a);
    }
};

// Label texts must end exactly at column 36 (and the toggle rows at 53), or the value
// fields and marks would no longer line up with them.
constexpr std::string_view L_NAME = "BBS Name ..................F1 -";
constexpr std::string_view L_PATH = "Path to BBS Files......... F2 -";
constexpr std::string_view L_AREA = "Area Code................. F3 -";
// The blanks between the parentheses fall on columns 39 and 49 when the text starts at column 6,
// the two cells click_region accepts. The length check below does not notice a mark shifted within
// the text.
constexpr std::string_view L_LONG = "Allow Long Dist........... F4 - ( ) Yes   ( ) No";
constexpr std::string_view L_DELAY = "Delay until calling back.. F5 -";
constexpr std::string_view L_DISC = "Disconnect on Validation.. F6 - ( ) Yes   ( ) No";
constexpr std::string_view L_VALID = "Validation Command Line... F7 -";
// Starting at column 6, 31 characters end at 6 + 31 - 1 = 36, and 48 end at 53.
static_assert(L_NAME.size() == 31 && L_PATH.size() == 31 && L_AREA.size() == 31);
static_assert(L_DELAY.size() == 31 && L_VALID.size() == 31);
static_assert(L_LONG.size() == 48 && L_DISC.size() == 48);

constexpr auto make_imagedata() {
    Image im;
    // The array starts as zeros, so every cell first gets a blank and a colour; rows 2 and 23 to
    // 25 keep this black.
    for (int r = 1; r <= SCREEN_ROWS; ++r) {
        im.fill(1, W, r, 0x20);
        im.paint(1, W, r, ATTR_BLACK);
    }
    im.paint(1, W, 1, ATTR_BLUE);
    // The sign in column 2 is the clickable about mark, and "Esc" stands in the clickable exit
    // columns 76 to 80.
    im.put(2, 1, 0xF0);
    im.text(29, 1, "Validate Door Setup Menu");
    im.text(76, 1, "Esc");

    // The red goes on before the black value fields, which would otherwise be painted over.
    for (int r = 3; r <= 22; ++r) im.paint(3, 78, r, ATTR_RED);
    im.put(3, 3, 0xDA);
    im.fill(4, 77, 3, 0xC4);
    im.put(78, 3, 0xBF);
    for (int r = 4; r <= 21; ++r) {
        im.put(3, r, 0xB3);
        im.put(78, r, 0xB3);
    }
    im.put(3, 22, 0xC0);
    im.fill(4, 77, 22, 0xC4);
    im.put(78, 22, 0xD9);

    im.text(6, 4, L_NAME);
    // Column 37 stays red as a gap after the label; the field is 37 cells wide, the same columns a
    // click selects.
    im.paint(38, 74, 4, ATTR_BLACK);
    im.text(6, 6, L_PATH);
    im.paint(38, 74, 6, ATTR_BLACK);
    im.text(6, 8, L_AREA);
    im.paint(38, 40, 8, ATTR_BLACK);
    im.text(6, 10, L_LONG);
    im.text(6, 12, L_DELAY);
    im.paint(38, 40, 12, ATTR_BLACK);
    im.text(42, 12, "Sec");
    im.text(6, 14, L_DISC);
    // The caption fills columns 23 to 59, leaving one blank cell between it and the line on either
    // side.
    im.fill(5, 21, 16, 0xC4);
    im.text(23, 16, "validation.exe command line arguments");
    im.fill(61, 76, 16, 0xC4);
    im.text(6, 18, L_VALID);
    im.paint(38, 74, 18, ATTR_BLACK);
    im.text(25, 20, "{  Example - /An  /Fn  /Tn  /Rn  /Sn  }");
    im.put(25, 21, '{');
    // This corner sits right under the n of "/An" in the row above (25 + 15 = 40), tying the note
    // to it. The closing braces share column 63 in the same way.
    im.put(40, 21, 0xC0);
    im.text(42, 21, "( n = number 0-255)");
    im.put(63, 21, '}');

    im.text(32, 24, "[ESC] Save & Exit");
    return im.b;
}

// Columns and rows count from 0 here, unlike in Image. Each text must hold exactly ABOUT_COLS - 2
// = 25 characters, because the loop below reads that many without looking at its length.
constexpr auto make_aboutimage() {
    std::array<std::uint8_t, ABOUT_COLS * ABOUT_ROWS * 2> b{};
    constexpr std::string_view rows[ABOUT_ROWS - 2] = {
        "   Quorvantel Validate   ",
        "   Door Config Program   ",
        "          v1.0           ",
        " Press a key to continue ",
    };
    auto set = [&b](int col, int row, std::uint8_t ch) {
        auto i = static_cast<std::size_t>((row * ABOUT_COLS + col) * 2);
        b[i] = ch;
        b[i + 1] = ATTR_BLUE;
    };
    for (int c = 1; c < ABOUT_COLS - 1; ++c) {
        set(c, 0, 0xC4);
        set(c, ABOUT_ROWS - 1, 0xC4);
    }
    set(0, 0, 0xDA);
    set(ABOUT_COLS - 1, 0, 0xBF);
    set(0, ABOUT_ROWS - 1, 0xC0);
    set(ABOUT_COLS - 1, ABOUT_ROWS - 1, 0xD9);
    for (int r = 1; r < ABOUT_ROWS - 1; ++r) {
        set(0, r, 0xB3);
        set(ABOUT_COLS - 1, r, 0xB3);
        for (int c = 0; c < ABOUT_COLS - 2; ++c) set(c + 1, r, static_cast<std::uint8_t>(rows[r - 1][static_cast<std::size_t>(c)]));
    }
    return b;
}

// Indexed by the code page byte. Entries 0x20 to 0x7E equal their own index, which
// unicode_to_cp437 relies on to skip them.
constexpr char16_t CP437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// The extern declarations in images.hpp give these arrays external linkage; a const at namespace
// scope would otherwise be visible in this file only.
const std::array<std::uint8_t, SCREEN_COLS * SCREEN_ROWS * 2> IMAGEDATA = make_imagedata();
const std::array<std::uint8_t, ABOUT_COLS * ABOUT_ROWS * 2> ABOUTIMAGE = make_aboutimage();

char32_t cp437_to_unicode(std::uint8_t ch) { return CP437[ch]; }

// Printable ASCII is returned unchanged and the rest is searched for: U+00E9 is found at 0x82. The
// search starts at 1, so byte 0 is never a result, and control characters such as a line feed give
// -1.
int unicode_to_cp437(char32_t u) {
    if (u >= 0x20 && u < 0x7F) return static_cast<int>(u);
    for (int i = 1; i < 256; ++i) {
        if (i >= 0x20 && i < 0x7F) continue;
        if (CP437[i] == u) return i;
    }
    return -1;
}
