// The two fixed screen images of setup (main screen and about box) as PC text cells, and the
// code page 437 <-> Unicode mapping used to show those cells and to store typed characters.
// Owns IMAGEDATA, ABOUTIMAGE and the code page table; no terminal access here.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int SCREEN_COLS = 80;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SHOWN_ROWS_MIN = 24;  // the last row is empty: a window of 24 rows shows all there is
inline constexpr int ABOUT_COLS = 27;
inline constexpr int ABOUT_ROWS = 6;
inline constexpr int ABOUT_LEFT = 28;  // screen column of the box's left side
inline constexpr int ABOUT_TOP = 10;   // screen row of the box's top

// PC text attributes used on the screens.
inline constexpr std::uint8_t ATTR_BLUE = 0x1F;   // bright white on blue
inline constexpr std::uint8_t ATTR_RED = 0x4F;    // bright white on red
inline constexpr std::uint8_t ATTR_BLACK = 0x0F;  // bright white on black

// Cells in row order, each two bytes: character (code page 437), then attribute.
extern const std::array<std::uint8_t, SCREEN_COLS * SCREEN_ROWS * 2> IMAGEDATA;
extern const std::array<std::uint8_t, ABOUT_COLS * ABOUT_ROWS * 2> ABOUTIMAGE;

// The Unicode character that shows a code page 437 byte (0 shows as a blank).
char32_t cp437_to_unicode(std::uint8_t ch);
// The code page 437 byte for a Unicode character, or -1 when the code page has none.
int unicode_to_cp437(char32_t u);
