// setup: the full-screen editor of setup.dat. Loads the record (or the defaults), runs the
// main loop over keys and mouse clicks until Esc or the exit mark, then saves it.
#include <cstdio>

#include "console.hpp"
#include "editor.hpp"
#include "images.hpp"
#include "mouse.hpp"

int main() {
    const char* error = "";
    int cols = 0, rows = 0;
    if (!con::start(error, cols, rows)) {
        if (cols > 0)
            std::fprintf(stderr, "%s; this one has %d columns and %d rows.\n", error, cols, rows);
        else
            std::fprintf(stderr, "%s.\n", error);
        return 1;
    }
    read_file();
    con::put_image(IMAGEDATA.data(), 1, 1, SCREEN_COLS, SCREEN_ROWS);
    init_mouse();
    current_setings();

    int ch = '-';
    while (ch != 27 && outahere == 0) {
        bool acted = false;
        if (left_button()) {
            get_mouse();
            acted = true;
        }
        if (con::kbhit()) {
            ch = con::getch();
            get_keystroke(ch);
            acted = true;
        }
        if (!acted && !left_press_waiting()) con::wait_input();  // nothing to do: block until input comes
    }

    write_file();
    mouse_call(2, 0, 0, 0);
    con::clrscr();  // in the start-up colours, which the last redraw restored
    con::present();
    con::stop();
    return 0;
}
