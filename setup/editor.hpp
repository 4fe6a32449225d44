// The setup screen and its editing: the record being edited, the redraw of the main screen,
// the keyboard and mouse commands with line entry, number entry, toggles and the about box,
// and the loading and saving of setup.dat. Owns the globals `setup` and `outahere`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup_rec.hpp"

extern SETUP_REC setup;
extern std::int16_t outahere;

inline constexpr int KEY_LOWEST_DELAY = 30;    // lowest delay accepted from the keyboard
inline constexpr int MOUSE_LOWEST_DELAY = 20;  // lowest delay accepted after a click
inline constexpr std::int16_t FALLBACK_DELAY = 30;

void current_setings();
void get_keystroke(int ch);
// Acts on the last left press (globcx, globdx): the command of its click region, then a redraw.
void get_mouse();
int read_file();
int write_file();

// Line entry of a text member on `row`: `blanks` cells are cleared, at most size-1 characters
// are taken, and only they and one zero are stored (the rest of the member is kept).
void line_entry(char* field, std::size_t size, int row, int blanks);
template <std::size_t N>
void line_entry(char (&field)[N], int row, int blanks) {
    line_entry(field, N, row, blanks);
}
void number_entry(int lowest);
void toggle(std::int16_t& member);
// The about box; the keyboard form swallows one key after it closes.
void about_box(bool keyboard_form);

struct DelayEntry {
    std::int16_t value;
    bool bell;  // the entry was refused and FALLBACK_DELAY taken instead
};
// The delay an entry gives: its leading decimal integer (blanks skipped, one optional sign,
// 0 without digits), refused when above 999 or below `lowest`.
DelayEntry parse_delay(std::string_view text, int lowest);
