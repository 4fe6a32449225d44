/*
 * Answers mouse driver calls from press counts that the terminal's reports build up through sink
 * and driver_press. init_mouse has to run first, since its reset call registers that sink. Button
 * queries leave the press position in globcx and globdx, which both buttons share, so a click must
 * be used before the next query.
 */
#include "mouse.hpp"

#include "console.hpp"
#include "images.hpp"

std::int16_t globax = 0, globbx = 0, globcx = 0, globdx = 0;
MouseDriver mouse_driver;

namespace {

constexpr std::int16_t DRIVER_PRESENT = -1;  // 0xFFFF in AX
constexpr int CELL = 8;                      // driver units per text cell

void sink(int button, int col, int row) { driver_press(mouse_driver, button, col, row); }

}  // namespace

// Only the newest position is kept per button: two quick presses count as 2, but the first one's
// place is lost.
void driver_press(MouseDriver& d, int button, int col, int row) {
    if (button < 0 || button > 1) return;
    if (col < 0 || col >= SCREEN_COLS || row < 0 || row >= SCREEN_ROWS) return;
    ++d.presses[button];
    d.x[button] = static_cast<std::int16_t>(col * CELL);
    d.y[button] = static_cast<std::int16_t>(row * CELL);
}

void mouse_call(std::int16_t regax, std::int16_t regbx, std::int16_t regcx, std::int16_t regdx) {
    (void)regcx;
    (void)regdx;
    switch (regax) {
        case 0:  // reset and status
            // The whole state is replaced, so presses not yet queried are dropped.
            mouse_driver = MouseDriver{};
            mouse_driver.installed = con::mouse_available();
            con::set_mouse_sink(sink);
            globax = mouse_driver.installed ? DRIVER_PRESENT : 0;
            globbx = mouse_driver.installed ? 2 : 0;
            break;
        case 5: {  // button press information; reading it clears the count
            con::poll_input();  // reports still in the terminal's queue count too
            int b = regbx == 1 ? 1 : 0;
            globax = 0;
            // The count is capped at 32767 so that it fits the 16-bit register without turning
            // negative.
            globbx = static_cast<std::int16_t>(mouse_driver.presses[b] > 0x7FFF ? 0x7FFF : mouse_driver.presses[b]);
            globcx = mouse_driver.x[b];
            globdx = mouse_driver.y[b];
            mouse_driver.presses[b] = 0;
            break;
        }
        default:  // 1, 2, 4: the terminal draws its own pointer, there is nothing to show, hide or move
            break;
    }
}

// The follow-up calls are made only when the reset reported a driver; the result is 0 in both
// cases.
int init_mouse() {
    mouse_call(0, 0, 0, 0);
    if (globax == DRIVER_PRESENT) {
        mouse_call(1, 0, 0, 0);
        mouse_call(4, 0, 320, 200);
    }
    return 0;
}

int right_button() {
    mouse_call(5, 1, 0, 0);
    return globbx != 0 ? 1 : 0;
}

// Asking uses up the count, so several presses since the last query give a single 1.
int left_button() {
    mouse_call(5, 0, 0, 0);
    return globbx != 0 ? 1 : 0;
}

bool left_press_waiting() { return mouse_driver.presses[0] > 0; }

// Positions are cell corners, so a row needs an exact match. A click on column 40, row 4 arrives
// as x = 312, y = 24; columns 38 to 74 span 296 to 584, which gives bbs_name.
Region click_region(int x, int y) {
    auto cols = [x](int from, int to) { return x >= CELL * (from - 1) && x <= CELL * (to - 1); };
    auto row = [y](int r) { return y == CELL * (r - 1); };
    if (row(1) && cols(76, 80)) return Region::exit_mark;
    if (row(1) && cols(2, 2)) return Region::about_mark;
    if (row(4) && cols(38, 74)) return Region::bbs_name;
    if (row(6) && cols(38, 74)) return Region::path;
    if (row(8) && cols(38, 40)) return Region::area_code;
    if (row(10) && cols(39, 39)) return Region::long_yes;
    if (row(10) && cols(49, 49)) return Region::long_no;
    if (row(12) && cols(38, 40)) return Region::delay;
    if (row(14) && cols(39, 39)) return Region::disconnect_yes;
    if (row(14) && cols(49, 49)) return Region::disconnect_no;
    if (row(18) && cols(38, 74)) return Region::validate_string;
    return Region::none;
}
