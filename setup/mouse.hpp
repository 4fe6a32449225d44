// Mouse input of setup: an emulation of the PC mouse driver's functions 0, 1, 2, 4 and 5 over
// the terminal's mouse reports (press counts and last-press positions in 640x200 units), the
// driver calls setup makes, and the table of click regions on the main screen, which turns a
// click into the command it stands for; acting on it is the editor's.
// Owns the driver state and the registers globax..globdx.
#pragma once

#include <cstdint>

extern std::int16_t globax, globbx, globcx, globdx;

// The driver's own state, kept apart from the terminal so it can be driven directly.
struct MouseDriver {
    bool installed = false;
    int presses[2] = {0, 0};              // per button (0 left, 1 right) since the last query
    std::int16_t x[2] = {0, 0}, y[2] = {0, 0};  // position of each button's last press
};
extern MouseDriver mouse_driver;

// A press of `button` on the cell at `col`, `row` (counted from 0). Presses off the 80x25
// screen are ignored: the PC driver never reports them.
void driver_press(MouseDriver& d, int button, int col, int row);

void mouse_call(std::int16_t regax, std::int16_t regbx, std::int16_t regcx, std::int16_t regdx);
int init_mouse();
int right_button();
int left_button();
// A left press is counted and not yet queried (it may have come in while keys were read).
bool left_press_waiting();

enum class Region {
    none, exit_mark, about_mark, bbs_name, path, area_code,
    long_yes, long_no, delay, disconnect_yes, disconnect_no, validate_string,
};
// The click region at a driver position (multiples of 8), or Region::none.
Region click_region(int x, int y);
