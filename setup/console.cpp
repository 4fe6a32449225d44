#include "console.hpp"
#include "job_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#undef getch  // curses defines it as a macro; ours is the PC form below

#include "images.hpp"

namespace con {
namespace {

constexpr std::uint8_t START_ATTR = 0x07;  // the terminal's own colours: grey on black
constexpr int WAIT_MS = 200;               // longest single block, so a break is seen promptly
// How long curses waits for the next byte of a key's sequence. Over ssh or a serial console the
// bytes of one key may come 200 ms apart; a lone Esc still acts well within 300 ms.
constexpr int ESC_DELAY_MS = 230;
constexpr wint_t ESC = 27;
// The scan code given to a key the PC has none for (an unknown sequence, an Alt+key): it is an
// extended key like F8, so it only redraws, and a line entry ignores it.
constexpr std::uint8_t OTHER_SCAN = 0xFF;

Cell screen[SCREEN_ROWS][SCREEN_COLS];
bool screen_ready = false;
int cur_col = 1, cur_row = 1;
std::uint8_t text_attr = START_ATTR;
bool dirty = true;

SCREEN* term = nullptr;
bool have_colour = false;
bool bright_colours = false;   // 16 colours: bright white is colour 15, else white + bold
short pair_of[128] = {};       // PC attribute (without blink) -> colour pair, 0 = not made yet
short pairs_made = 0;

std::uint8_t keys[256];        // key codes waiting, as a ring
unsigned key_head = 0, key_tail = 0;

// One key, character or mouse report from curses (rc OK or KEY_CODE_YES).
struct Event {
    int rc = ERR;
    wint_t wch = 0;
};
Event pending;                 // read while looking for the end of a sequence, not part of it
bool utf8_input = true;        // the locale is UTF-8: keys arrive as characters, else as bytes

void (*mouse_sink)(int, int, int) = nullptr;
bool mouse_reports = false;    // the terminal was asked for mouse reports
volatile std::sig_atomic_t break_signal = 0;

void ensure_screen() {
    if (screen_ready) return;
    for (auto& row : screen)
        for (auto& c : row) c = Cell{0x20, START_ATTR};
    screen_ready = true;
}

bool inside(int col, int row) { return col >= 1 && col <= SCREEN_COLS && row >= 1 && row <= SCREEN_ROWS; }

Cell& at(int col, int row) { return screen[row - 1][col - 1]; }

void push_key(std::uint8_t k) {
    if (key_tail - key_head >= sizeof keys) return;  // full: drop, as a PC keyboard buffer does
    keys[key_tail++ % sizeof keys] = k;
}

// The PC's scan code for a curses key, or 0 when the PC has none.
std::uint8_t scan_code(int key) {
    if (key >= KEY_F(1) && key <= KEY_F(10)) return static_cast<std::uint8_t>(0x3B + key - KEY_F(1));
    switch (key) {
        case KEY_F(11): return 0x85;
        case KEY_F(12): return 0x86;
        case KEY_HOME: return 0x47;
        case KEY_UP: return 0x48;
        case KEY_PPAGE: return 0x49;
        case KEY_LEFT: return 0x4B;
        case KEY_RIGHT: return 0x4D;
        case KEY_END: return 0x4F;
        case KEY_DOWN: return 0x50;
        case KEY_NPAGE: return 0x51;
        case KEY_IC: return 0x52;
        case KEY_DC: return 0x53;
        default: return 0;
    }
}

// One KEY_MOUSE may stand for several reports read together; getmouse hands them out newest
// first, so they are all taken and replayed oldest first. Releases are in the mask only so that
// ncurses never folds or drops a report; they are ignored here.
void take_mouse_events() {
    MEVENT got[32];
    int n = 0;
    MEVENT ev;
    while (n < 32 && getmouse(&ev) == OK) got[n++] = ev;
    if (mouse_sink == nullptr) return;
    while (n-- > 0) {
        if (got[n].bstate & BUTTON1_PRESSED) mouse_sink(0, got[n].x, got[n].y);
        if (got[n].bstate & BUTTON3_PRESSED) mouse_sink(1, got[n].x, got[n].y);
    }
}

void take_escape();

void take_input(int rc, wint_t wch) {
    if (rc == OK && wch == ESC) {
        take_escape();
        return;
    }
    if (rc == KEY_CODE_YES) {
        int key = static_cast<int>(wch);
        if (key == KEY_MOUSE) {
            take_mouse_events();
        } else if (key == KEY_RESIZE) {
            clearok(curscr, TRUE);
            dirty = true;
        } else if (key == KEY_BACKSPACE) {
            push_key(8);
        } else if (key == KEY_ENTER) {
            push_key(13);
        } else if (std::uint8_t sc = scan_code(key); sc != 0) {
            push_key(0);
            push_key(sc);
        }
        return;
    }
    char32_t u = static_cast<char32_t>(wch);
    if (u == 127) u = 8;       // terminals send DEL for Backspace
    if (u == '\n') u = '\r';
    if (u == 0) return;        // a lone 0 would read as the start of a function key
    int b = u < 0x20 ? static_cast<int>(u) : unicode_to_cp437(u);
    if (b > 0) push_key(static_cast<std::uint8_t>(b));
}

void on_break(int sig) { break_signal = sig; }

// The process group that had the terminal before setup took its foreground; 0 when setup
// did not take it.
pid_t foreground_before = 0;

// An editor reads its keys in the foreground: taken here, given back at the end.
void take_foreground() {
    const sigset_t old = quor::hold_job_signals();
    const pid_t fg = tcgetpgrp(STDIN_FILENO);  // fails unless it is this session's terminal
    if (fg > 0 && fg != getpgrp() && tcsetpgrp(STDIN_FILENO, getpgrp()) == 0) foreground_before = fg;
    quor::release_job_signals(old);
}

void give_foreground() {
    if (foreground_before <= 0) return;
    const sigset_t old = quor::hold_job_signals();
    if (tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetpgrp(STDIN_FILENO, foreground_before);
    foreground_before = 0;
    quor::release_job_signals(old);
}

// A break ends the program without saving, but hands the terminal back first.
void check_break() {
    int sig = break_signal;
    if (sig == 0) return;
    stop();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    _exit(128 + sig);
}

// Blocks until the terminal has input or timeout_ms pass. The waiting is done here and not in
// wget_wch: after a mouse report ncurses reads on inside the same call with the window's whole
// delay, which would hold a click up for that long. A terminal that has gone away counts as a
// hang-up, so a dead descriptor is never polled in a tight loop. A signal that cuts the wait
// short counts as input, so that a resize (SIGWINCH) is taken at once.
bool input_ready(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) return true;
    if (n == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0)
        break_signal = SIGHUP;
    return n == 1 && (p.revents & POLLIN) != 0;
}

// A byte above 127 typed where the locale is not UTF-8: the code page 437 letter when the
// locale's character has one, else the byte as typed (as the character that shows it).
wint_t byte_char(int byte) {
    wint_t w = std::btowc(byte);
    if (w != WEOF && unicode_to_cp437(static_cast<char32_t>(w)) > 0) return w;
    return static_cast<wint_t>(cp437_to_unicode(static_cast<std::uint8_t>(byte)));
}

// One key from curses. Outside UTF-8 it is read byte by byte: curses' own reading of
// characters would drop every byte the locale does not know, and the rest after it.
int read_key(wint_t& wch) {
    if (utf8_input) return wget_wch(stdscr, &wch);
    int c = wgetch(stdscr);
    if (c == ERR) return ERR;
    if (c >= KEY_MIN) {
        wch = static_cast<wint_t>(c);
        return KEY_CODE_YES;
    }
    wch = c < 0x80 ? static_cast<wint_t>(c) : byte_char(c);
    return OK;
}

// The next event from curses, waiting at most timeout_ms (0: only what is there already).
bool next_event(int timeout_ms, Event& e) {
    if (pending.rc != ERR) {
        e = pending;
        pending = Event{};
        return true;
    }
    wtimeout(stdscr, timeout_ms);
    e.rc = read_key(e.wch);
    check_break();
    return e.rc != ERR;
}

bool is_char(const Event& e, wint_t lo, wint_t hi) { return e.rc == OK && e.wch >= lo && e.wch <= hi; }

// Reads the rest of a control sequence after ESC [ : the Linux console's one letter after a
// second [, or parameter bytes up to a final byte. Whatever else comes is kept for later.
void skip_csi() {
    Event e;
    if (!next_event(ESC_DELAY_MS, e)) return;
    if (is_char(e, '[', '[')) {
        if (next_event(ESC_DELAY_MS, e) && !is_char(e, 0x40, 0x7E)) pending = e;
        return;
    }
    while (is_char(e, 0x20, 0x3F))
        if (!next_event(ESC_DELAY_MS, e)) return;
    if (!is_char(e, 0x40, 0x7E)) pending = e;
}

// An Esc from curses. Curses has already waited ESC_DELAY_MS for the rest of any key it knows,
// so an Esc that nothing follows at once was pressed on its own (several of them together are
// several presses). An Esc before anything else starts a key curses does not know (a sequence
// of another terminal, an Alt+key), which is read to its end and only redraws.
void take_escape() {
    int escs = 1;
    Event e;
    while (next_event(0, e) && is_char(e, ESC, ESC)) ++escs;
    bool own = e.rc == ERR || (e.rc == KEY_CODE_YES && (e.wch == KEY_MOUSE || e.wch == KEY_RESIZE));
    if (own) {
        while (escs-- > 0) push_key(ESC);
        if (e.rc != ERR) pending = e;  // a click or a resize is no part of a key
        return;
    }
    if (is_char(e, '[', '[')) {
        skip_csi();
    } else if (is_char(e, 'O', 'O')) {  // ESC O and one letter
        if (next_event(ESC_DELAY_MS, e) && !is_char(e, 0x20, 0x7E)) pending = e;
    }
    push_key(0);
    push_key(OTHER_SCAN);
}

// Reads one key or mouse report without waiting in curses; with timeout_ms > 0 it first waits
// that long for input to arrive. Curses is asked even when the wait saw no input: a resize
// signalled while nothing was waiting becomes KEY_RESIZE only then.
bool read_one(int timeout_ms) {
    if (pending.rc == ERR && timeout_ms > 0 && !input_ready(timeout_ms)) check_break();
    Event e;
    if (!next_event(0, e)) return false;
    take_input(e.rc, e.wch);
    return true;
}

// The function keys F1 to F7 as xterm, screen and tmux (ESC O P), PuTTY and rxvt (ESC [ 11 ~)
// and the Linux console (ESC [ [ A) send them. These bytes win over the terminal's description:
// PuTTY's entries call ESC O P..S keypad keys, the old DEC entries number ESC [ 17 ~ F5, and
// the SCO ones bind ESC [ [ as a key of its own, so that ESC [ [ A could never be read whole.
void teach_function_keys() {
    static constexpr struct {
        const char* seq;
        int n;
    } known[] = {
        {"\033OP", 1},    {"\033OQ", 2},    {"\033OR", 3},    {"\033OS", 4},
        {"\033[11~", 1},  {"\033[12~", 2},  {"\033[13~", 3},  {"\033[14~", 4},
        {"\033[[A", 1},   {"\033[[B", 2},   {"\033[[C", 3},   {"\033[[D", 4}, {"\033[[E", 5},
        {"\033[15~", 5},  {"\033[17~", 6},  {"\033[18~", 7},
    };
    for (const auto& k : known) {
        if (key_defined(k.seq) == KEY_F(k.n)) continue;
        std::string seq = k.seq;
        for (std::size_t len = 2; len < seq.size(); ++len) {
            std::string prefix = seq.substr(0, len);
            if (key_defined(prefix.c_str()) > 0) define_key(prefix.c_str(), 0);
        }
        define_key(k.seq, KEY_F(k.n));  // replaces whatever the sequence meant before
    }
}

short colour_pair(std::uint8_t attr) {
    static constexpr short pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                              COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    std::uint8_t a = attr & 0x7F;
    if (pair_of[a] != 0) return pair_of[a];
    if (pairs_made + 1 >= COLOR_PAIRS) return 0;
    short fg = pc_to_curses[a & 7];
    if (bright_colours && (a & 8)) fg = static_cast<short>(fg + 8);
    short bg = pc_to_curses[(a >> 4) & 7];
    ++pairs_made;
    init_pair(pairs_made, fg, bg);
    pair_of[a] = pairs_made;
    return pairs_made;
}

// Where the locale cannot show a character (not UTF-8, or a glyph two cells wide): the frame
// from the terminal's line-drawing set, the marks as ASCII, anything else as '?'.
void fallback(std::uint8_t ch, wchar_t* wc, attr_t& a) {
    const cchar_t* line = nullptr;
    switch (ch) {
        case 0xB3: line = WACS_VLINE; break;
        case 0xC4: line = WACS_HLINE; break;
        case 0xDA: line = WACS_ULCORNER; break;
        case 0xBF: line = WACS_URCORNER; break;
        case 0xC0: line = WACS_LLCORNER; break;
        case 0xD9: line = WACS_LRCORNER; break;
        case 0xF0: wc[0] = L'='; return;
        case 0xFB: wc[0] = L'*'; return;
        default: wc[0] = L'?'; return;
    }
    attr_t line_attr = 0;
    short line_pair = 0;
    getcchar(line, wc, &line_attr, &line_pair, nullptr);
    a |= line_attr;
}

void draw_cell(int col, int row, const Cell& c) {
    wchar_t wc[CCHARW_MAX + 1] = {static_cast<wchar_t>(cp437_to_unicode(c.ch)), 0};
    attr_t a = A_NORMAL;
    if (wcwidth(wc[0]) != 1) fallback(c.ch, wc, a);
    short pair = 0;
    if (have_colour) {
        pair = colour_pair(c.attr);
        if (!bright_colours && (c.attr & 8)) a |= A_BOLD;
    } else {
        // Without colours: light backgrounds in reverse, so the frame and the value
        // fields still differ; bright text in bold.
        if (c.attr & 0x70) a |= A_REVERSE;
        if (c.attr & 8) a |= A_BOLD;
    }
    cchar_t cc;
    setcchar(&cc, wc, a, pair, nullptr);
    mvwadd_wch(stdscr, row - 1, col - 1, &cc);  // the last cell cannot advance the cursor: ERR is expected
}

bool set_in(const char* var) {
    const char* v = std::getenv(var);
    return v != nullptr && *v != '\0';
}

// GNU screen, while mouse reports are on, holds a lone Esc back until the next key and sends
// the two together, which reads as Alt+key: under screen the mouse stays off so that Esc saves
// and quits at once. tmux calls its terminal screen too, but says who it is in TMUX.
bool esc_held_by_mouse_mode() {
    if (set_in("STY")) return true;
    if (set_in("TMUX")) return false;
    const char* name = std::getenv("TERM");
    return name != nullptr && std::string_view(name).substr(0, 6) == "screen";
}

// Ends a start that found the terminal unusable, leaving it as it was.
bool refuse(std::string& error, std::string why) {
    const sigset_t old = quor::hold_job_signals();
    endwin();
    delscreen(term);
    quor::release_job_signals(old);
    term = nullptr;
    give_foreground();
    error = std::move(why);
    return false;
}

}  // namespace

bool start(std::string& error) {
    ensure_screen();
    std::setlocale(LC_ALL, "");
    utf8_input = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "setup needs a terminal";
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_break;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

    take_foreground();
    const sigset_t old = quor::hold_job_signals();
    term = newterm(nullptr, stdout, stdin);
    quor::release_job_signals(old);
    if (term == nullptr) {
        give_foreground();
        error = "setup cannot drive this terminal (is TERM set?)";
        return false;
    }
    const char* name = std::getenv("TERM");
    const char* cup = tigetstr("cup");
    if (cup == nullptr || cup == reinterpret_cast<char*>(-1))
        return refuse(error, "setup cannot drive this terminal: TERM=" + std::string(name ? name : "") +
                                 " has no cursor addressing");
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    // The main screen's last row holds nothing, so the 24 rows most terminals open with will do.
    if (cols < SCREEN_COLS || rows < SHOWN_ROWS_MIN) {
        std::string why = "setup needs a screen of at least 80 columns and 24 rows; this one has " +
                          std::to_string(cols) + " columns and " + std::to_string(rows) + " rows";
        // A row or two short on a wide enough screen: most likely tmux's or screen's status line.
        if (cols >= SCREEN_COLS && rows >= SHOWN_ROWS_MIN - 2)
            why += ".\nA status line may hold the 24th row: in tmux, run \"tmux set -g status off\"; in GNU "
                   "screen, type Ctrl-a :hardstatus ignore and Ctrl-a :caption splitonly";
        return refuse(error, why);
    }
    const sigset_t held = quor::hold_job_signals();
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(ESC_DELAY_MS);
    teach_function_keys();
    scrollok(stdscr, FALSE);
    if (has_colors()) {
        start_color();
        have_colour = true;
        bright_colours = COLORS >= 16;
    }
    mouseinterval(0);
    mouse_reports = !esc_held_by_mouse_mode() &&
                    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON3_PRESSED | BUTTON3_RELEASED, nullptr) != 0;
    quor::release_job_signals(held);
    dirty = true;
    return true;
}

void stop() {
    if (term == nullptr) return;
    const sigset_t old = quor::hold_job_signals();
    if (mouse_reports) mousemask(0, nullptr);
    mouse_reports = false;
    endwin();
    delscreen(term);
    quor::release_job_signals(old);
    term = nullptr;
    give_foreground();
}

bool started() { return term != nullptr; }

void put_image(const std::uint8_t* cells, int left, int top, int width, int height) {
    ensure_screen();
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            if (!inside(left + c, top + r)) continue;
            const std::uint8_t* p = cells + (r * width + c) * 2;
            at(left + c, top + r) = Cell{p[0], p[1]};
        }
    dirty = true;
}

void save_rect(Cell* out, int left, int top, int right, int bottom) {
    ensure_screen();
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) *out++ = inside(c, r) ? at(c, r) : Cell{0x20, START_ATTR};
}

void restore_rect(const Cell* in, int left, int top, int right, int bottom) {
    ensure_screen();
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) {
            if (inside(c, r)) at(c, r) = *in;
            ++in;
        }
    dirty = true;
}

void gotoxy(int col, int row) {
    cur_col = std::clamp(col, 1, SCREEN_COLS);
    cur_row = std::clamp(row, 1, SCREEN_ROWS);
    dirty = true;
}

int wherex() { return cur_col; }
int wherey() { return cur_row; }

namespace {
// Moves the cursor one cell on, to the next row at the right edge; stays on the last cell.
void advance() {
    if (cur_col < SCREEN_COLS) {
        ++cur_col;
    } else if (cur_row < SCREEN_ROWS) {
        cur_col = 1;
        ++cur_row;
    }
}
}  // namespace

void cputs(std::string_view bytes) {
    ensure_screen();
    for (char ch : bytes) {
        at(cur_col, cur_row).ch = static_cast<std::uint8_t>(ch);
        advance();
    }
    dirty = true;
}

void textattr(std::uint8_t attr) { text_attr = attr; }

void putch(std::uint8_t ch) {
    ensure_screen();
    at(cur_col, cur_row) = Cell{ch, text_attr};
    advance();
    dirty = true;
}

void normvideo() { text_attr = START_ATTR; }

void clrscr() {
    ensure_screen();
    for (auto& row : screen)
        for (auto& c : row) c = Cell{0x20, text_attr};
    cur_col = cur_row = 1;
    dirty = true;
}

Cell cell_at(int col, int row) {
    ensure_screen();
    return inside(col, row) ? at(col, row) : Cell{0x20, START_ATTR};
}

void present() {
    if (term == nullptr || !dirty) return;
    int shown = std::min(SCREEN_ROWS, getmaxy(stdscr));  // a 24-row window leaves out the empty last row
    for (int r = 1; r <= shown; ++r)
        for (int c = 1; c <= SCREEN_COLS; ++c) draw_cell(c, r, at(c, r));
    wmove(stdscr, cur_row - 1, cur_col - 1);
    wrefresh(stdscr);
    dirty = false;
}

void bell() {
    present();
    if (term != nullptr) beep();
}

void poll_input() {
    if (term == nullptr) return;
    while (read_one(0)) {
    }
}

bool kbhit() {
    present();
    poll_input();
    return key_head != key_tail;
}

int getch() {
    present();
    while (key_head == key_tail) {
        if (term == nullptr) return 27;  // no keyboard at all: as if Esc was pressed
        read_one(WAIT_MS);
        present();  // a resize repaints at once, not at the next key
    }
    return keys[key_head++ % sizeof keys];
}

void wait_input() {
    present();
    // A key read while looking for something else is already there: no waiting then.
    if (term != nullptr && key_head == key_tail) read_one(WAIT_MS);
}

bool mouse_available() { return term != nullptr && mouse_reports && has_mouse(); }

void set_mouse_sink(void (*sink)(int, int, int)) { mouse_sink = sink; }

}  // namespace con
