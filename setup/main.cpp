// setup: the full-screen editor of setup.dat. Loads the record (or the defaults), runs the
// main loop over keys and mouse clicks until Esc or the exit mark, then saves it.
#include <cstdio>
#include <cstring>
#include <string>

#include "console.hpp"
#include "editor.hpp"
#include "images.hpp"
#include "mouse.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: quor-setup [--help | --version]\n"
    "Edits setup.dat, the configuration of the quor door, in the current directory.\n"
    "Run it in the door's directory on a terminal of at least 80 columns and 24 rows.\n"
    "F1 to F7 edit the settings, Space shows the about box, Esc saves and leaves.\n";

// --help and --version answer without a terminal and touch no file. Returns -1 when the
// editor is to run, else the exit status.
int answer_options(int argc, char** argv) {
    if (argc < 2) return -1;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quor-setup %s\n", QUOR_VERSION);  // the name it is known by, wherever it runs from
        return 0;
    }
    std::fprintf(stderr, "setup: unknown argument %s\nTry setup --help.\n", argv[1]);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = answer_options(argc, argv); status >= 0) return status;
    std::string error;
    if (!con::start(error)) {
        std::fprintf(stderr, "%s.\n", error.c_str());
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
