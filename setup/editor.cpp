#include "editor.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "console.hpp"
#include "files.hpp"
#include "images.hpp"
#include "mouse.hpp"
#include "store.hpp"

SETUP_REC setup{};
std::int16_t outahere = 0;

namespace {

constexpr const char* SETUP_FILE = "setup.dat";
constexpr int VALUE_COL = 38;
constexpr int MARK_YES_COL = 39;
constexpr int MARK_NO_COL = 49;
constexpr std::uint8_t MARK = 0xFB;

void put_mark(std::int16_t value, int row) {
    if (value != 0 && value != 1) return;  // a value the editor never sets has no mark
    con::gotoxy(value == 1 ? MARK_YES_COL : MARK_NO_COL, row);
    con::putch(MARK);
}

void put_value(int row, std::string_view text) {
    con::gotoxy(VALUE_COL, row);
    con::cputs(text);
}

// Reads typed characters into buf (at most cap), echoing them at the cursor, until Enter.
// Returns how many were typed. Function keys and other control keys are ignored.
std::size_t read_line(char* buf, std::size_t cap) {
    std::size_t len = 0;
    for (;;) {
        int k = con::getch();
        if (k == '\r') return len;
        if (k == 0) {
            con::getch();  // the scan code of an extended key
            continue;
        }
        if (k == 8) {
            if (len == 0) continue;
            --len;
            con::gotoxy(con::wherex() - 1, con::wherey());
            con::cputs(" ");
            con::gotoxy(con::wherex() - 1, con::wherey());
            continue;
        }
        if (k < 0x20 || len >= cap) continue;
        buf[len++] = static_cast<char>(k);
        con::cputs(std::string_view(&buf[len - 1], 1));
    }
}

void start_entry(int row, int blanks) {
    con::gotoxy(VALUE_COL, row);
    con::cputs(std::string(static_cast<std::size_t>(blanks), ' '));
    con::gotoxy(VALUE_COL, row);
}

void on_record(void*) { current_setings(); }

// The name setup.dat has in the current directory, whatever its case, found at load; the
// save goes back to it.
std::string file_name = SETUP_FILE;

[[noreturn]] void save_failed(const StoreFailure& why) {
    static constexpr const char* msg = "Cant open port setup file";
    con::cputs(msg);
    con::present();
    con::stop();
    // The screen is gone once the terminal is handed back: say it on the shell's screen too,
    // with the file and the system's reason.
    std::fprintf(stderr, "%s\n%s: %s\n", msg, why.path.c_str(), std::strerror(why.error));
    std::exit(1);
}

}  // namespace

DelayEntry parse_delay(std::string_view text, int lowest) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 100000) value = 100000;  // only "too big" matters from here on
    }
    if (negative) value = -value;
    if (value > 999 || value < lowest) return {FALLBACK_DELAY, true};
    return {static_cast<std::int16_t>(value), false};
}

void toggle(std::int16_t& member) {
    int v = member + 1;
    member = static_cast<std::int16_t>(v >= 2 ? 0 : v);
}

void current_setings() {
    con::put_image(IMAGEDATA.data(), 1, 1, SCREEN_COLS, SCREEN_ROWS);
    con::textattr(ATTR_RED);
    put_mark(setup.long_dist, 10);
    put_mark(setup.disconnect, 14);
    put_value(4, field_text(setup.bbs_name));
    put_value(6, field_text(setup.path));
    put_value(8, field_text(setup.area_code));
    put_value(12, std::to_string(setup.delay));
    put_value(18, field_text(setup.validate_string));
    con::gotoxy(2, 1);
    con::normvideo();
}

void line_entry(char* field, std::size_t size, int row, int blanks) {
    start_entry(row, blanks);
    char text[64];
    std::size_t cap = size - 1 < sizeof text ? size - 1 : sizeof text;
    std::size_t n = read_line(text, cap);
    std::memcpy(field, text, n);
    field[n] = '\0';
    current_setings();
}

void number_entry(int lowest) {
    char text[4] = {};
    start_entry(12, 3);
    std::size_t n = read_line(text, 3);
    DelayEntry e = parse_delay(std::string_view(text, n), lowest);
    setup.delay = e.value;
    if (e.bell) con::bell();
    current_setings();
}

void about_box(bool keyboard_form) {
    static con::Cell buf[24 * 79];
    con::save_rect(buf, 1, 1, 79, 24);
    con::put_image(ABOUTIMAGE.data(), ABOUT_LEFT, ABOUT_TOP, ABOUT_COLS, ABOUT_ROWS);
    for (;;) {
        if (con::kbhit()) break;
        if (right_button()) break;
        con::wait_input();
    }
    con::restore_rect(buf, 1, 1, 79, 24);
    if (keyboard_form) {
        con::getch();  // the closing key (of a function key, its leading 0), or the next one
        current_setings();
    }
}

void get_keystroke(int ch) {
    if (ch == ' ') {
        about_box(true);
    } else if (ch == 0) {
        switch (con::getch()) {
            case 0x3B: line_entry(setup.bbs_name, 4, 37); break;
            case 0x3C: line_entry(setup.path, 6, 37); break;
            case 0x3D: line_entry(setup.area_code, 8, 3); break;
            case 0x3E: toggle(setup.long_dist); break;
            case 0x3F: number_entry(KEY_LOWEST_DELAY); break;
            case 0x40: toggle(setup.disconnect); break;
            case 0x41: line_entry(setup.validate_string, 18, 37); break;
            default: break;
        }
    }
    current_setings();
}

void get_mouse() {
    // The click is taken once, before anything runs: a right press that closes an about box
    // opened here moves globcx/globdx, but it only closes the box and edits nothing.
    switch (click_region(globcx, globdx)) {
        case Region::exit_mark: outahere = 1; break;
        case Region::about_mark: about_box(false); break;
        case Region::bbs_name: line_entry(setup.bbs_name, 4, 37); break;
        case Region::path: line_entry(setup.path, 6, 37); break;
        case Region::area_code: line_entry(setup.area_code, 8, 3); break;
        case Region::long_yes: setup.long_dist = 1; break;
        case Region::long_no: setup.long_dist = 0; break;
        case Region::delay: number_entry(MOUSE_LOWEST_DELAY); break;
        case Region::disconnect_yes: setup.disconnect = 1; break;
        case Region::disconnect_no: setup.disconnect = 0; break;
        case Region::validate_string: line_entry(setup.validate_string, 18, 37); break;
        case Region::none: break;
    }
    current_setings();
}

// A file that cannot be read as a setup file (missing, a directory or another special file,
// too short for one whole record) gives the defaults.
int read_file() {
    file_name = find_name_nocase(AT_FDCWD, SETUP_FILE);
    if (read_setup_records(file_name.c_str(), setup, on_record, nullptr) <= 0) {
        con::cputs("Setup file not found, using defaults");
        con::present();
        setup = setup_defaults();
    }
    return 0;
}

int write_file() {
    SetupBytes bytes = encode_setup(setup);
    StoreFailure why;
    if (!store_file(file_name, bytes.data(), bytes.size(), why)) save_failed(why);
    return 0;
}
