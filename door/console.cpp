#include "console.hpp"
#include "job_signals.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "clock.hpp"
#include "port.hpp"

namespace quor {
namespace {

termios saved_tio{};
volatile sig_atomic_t tio_saved = 0;
// The process group the terminal goes back to when the door took its foreground, else 0.
volatile pid_t foreground_before = 0;
volatile sig_atomic_t quit_signal = 0;
ConsoleCharset charset;
volatile sig_atomic_t child_group = 0;
bool key_eof = false;
bool have_pending = false;
char pending = 0;

// Code page 437, bytes 0x80-0xFF, as Unicode.
const char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void put_utf8(char16_t u, std::string& out) {
    if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
}

// A byte below 0x80 that is not text, in caret form.
void put_caret(unsigned char b, std::string& out) {
    out += '^';
    out += b == 0x7F ? '?' : static_cast<char>(b + 0x40);
}

// The length of the well-formed UTF-8 sequence at the start of `s` when it encodes a
// character from U+00A0 up (the C1 controls U+0080-U+009F act on some terminals), else 0.
std::size_t utf8_char_length(std::string_view s) {
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return at(i) >= lo && at(i) <= hi;
    };
    const unsigned b = at(0);
    if (b == 0xC2) return cont(1, 0xA0) ? 2 : 0;
    if (b >= 0xC3 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The console is secondary: it must never hold up the caller's session. Output goes
// through a descriptor that does not block and a buffer of its own; past the buffer, text
// is dropped and counted, and one line tells the sysop once the console takes text again.
constexpr std::size_t OUT_LIMIT = 64 * 1024;
int out_fd = STDOUT_FILENO;
bool out_is_socket = false;
bool out_gone = false;           // the console went away (EPIPE and the like): stop writing
int out_shared_flags = -1;       // flags to put back when the shared descriptor had to change
std::string out_buf;
std::size_t out_head = 0;        // bytes of out_buf already written
std::size_t out_lost = 0;

std::size_t out_pending() { return out_buf.size() - out_head; }

ssize_t out_write(const char* s, std::size_t n) {
    if (out_is_socket) return ::send(out_fd, s, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    const sigset_t old = hold_job_signals();
    ssize_t w = ::write(out_fd, s, n);
    const int err = errno;
    release_job_signals(old);
    errno = err;
    return w;
}

// Writes what the console takes now, without waiting.
void out_flush() {
    while (out_pending() > 0 && !out_gone) {
        ssize_t w = out_write(out_buf.data() + out_head, out_pending());
        if (w > 0) {
            out_head += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            out_gone = true;  // reader closed, terminal hung up, disk full: go on without it
        }
    }
    if (out_gone || out_pending() == 0) {
        out_buf.clear();
        out_head = 0;
    } else if (out_head >= OUT_LIMIT / 2) {
        out_buf.erase(0, out_head);
        out_head = 0;
    }
}

void write_all(const char* s, std::size_t n) {
    if (out_gone) return;
    out_flush();
    if (out_lost > 0) {
        char note[80];
        int len = std::snprintf(note, sizeof note, "\n[console fell behind: %zu bytes not shown]\n", out_lost);
        if (len > 0 && out_pending() + static_cast<std::size_t>(len) + n <= OUT_LIMIT) {
            out_buf.append(note, static_cast<std::size_t>(len));
            out_lost = 0;
        } else {
            out_lost += n;
            return;
        }
    }
    std::size_t room = OUT_LIMIT - out_pending();
    std::size_t take = n < room ? n : room;
    out_buf.append(s, take);
    out_lost += n - take;
    out_flush();
}

// A descriptor of the console's own that never blocks. A pipe or terminal is opened anew,
// so the O_NONBLOCK flag does not reach the BBS that shares the original; a file does not
// block anyway (and must keep its offset), a socket is sent to with MSG_DONTWAIT.
void open_console_output() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        out_is_socket = true;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        out_fd = fd;
        return;
    }
    if (errno == ENXIO) {  // a FIFO nobody reads any more
        out_gone = true;
        return;
    }
    // No way to a descriptor of our own: make the shared one non-blocking until the end.
    int fl = fcntl(STDOUT_FILENO, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK) == 0 && fcntl(STDOUT_FILENO, F_SETFL, fl | O_NONBLOCK) == 0)
        out_shared_flags = fl;
}

// At the end: gives the console a bounded time to take what is still buffered.
void out_drain(int max_ms) {
    kit::ms_t give_up = kit::now_ms() + max_ms;
    write_all("", 0);  // the note of a loss, when there is room for it now
    while (out_pending() > 0 && !out_gone) {
        kit::ms_t left = give_up - kit::now_ms();
        if (left <= 0) break;
        pollfd p{out_fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        write_all("", 0);
    }
    if (out_shared_flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, out_shared_flags);
    out_shared_flags = -1;
}

void con_text(std::string_view bytes) {
    std::string shown;
    shown.reserve(bytes.size());
    console_text(bytes, charset, shown);
    write_all(shown.data(), shown.size());
}

void restore_tio() {
    const sigset_t old = hold_job_signals();
    if (tio_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    // The terminal goes back to the group that had it (the BBS script waiting for the door).
    if (foreground_before > 0 && tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetpgrp(STDIN_FILENO, foreground_before);
    foreground_before = 0;
    release_job_signals(old);
}

// A door started in the background of its own terminal takes the foreground, so that the
// sysop's keys (and on a getty's line, the caller's) reach it.
void take_foreground() {
    const sigset_t old = hold_job_signals();
    const pid_t fg = tcgetpgrp(STDIN_FILENO);  // fails unless it is this session's terminal
    if (fg > 0 && fg != getpgrp() && tcsetpgrp(STDIN_FILENO, getpgrp()) == 0) foreground_before = fg;
    release_job_signals(old);
}

void on_signal(int sig) {
    // Only async-signal-safe calls here. The terminal is put back at once, in case a kill
    // follows; the session notices the signal at its next wait and ends the call properly.
    if (quit_signal != 0) {
        // Asked twice (timeout(1) passes a SIGTERM on to the door and to its group as well):
        // end now, without the orderly close, but with the line's settings back and no lock
        // file left. The ports first: on a getty's line the port is the console's own
        // terminal, opened after the console had made it raw, and the console's settings are
        // the ones it came with.
        if (child_group > 0) kill(-child_group, SIGKILL);
        abandon_ports_a1();
        restore_tio();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    restore_tio();
    quit_signal = sig;
}

}  // namespace

void console_guard_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = ::open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            ::close(n);
        }
    }
}

void console_init() {
    std::setlocale(LC_ALL, "");
    const char* cs = nl_langinfo(CODESET);
    charset.utf8 = cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
        const wint_t w = btowc(b);
        charset.high_text[b - 0x80] = w != WEOF && std::iswprint(w) != 0;
    }
    std::setlocale(LC_NUMERIC, "C");
    termios t{};
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &t) == 0) {
        take_foreground();
        saved_tio = t;
        tio_saved = 1;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // Enter must arrive as the CR it is, not turned into a line feed.
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        const sigset_t old = hold_job_signals();
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
        release_job_signals(old);
    }
    open_console_output();
    std::atexit(console_restore);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    // A file size limit (ulimit -f) must fail a write with EFBIG, reported like a full disk,
    // not end the door with the caller on line.
    std::signal(SIGXFSZ, SIG_IGN);
}

void console_restore() {
    restore_tio();
    out_drain(2000);
}

int console_quit_signal() { return quit_signal; }

void console_child_group(int pgid) { child_group = pgid; }

void console_text(std::string_view bytes, const ConsoleCharset& cs, std::string& out) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\b') {
            out += static_cast<char>(b);
        } else if (b < 0x80) {
            put_caret(b, out);
        } else if (cs.utf8) {
            const std::size_t n = utf8_char_length(bytes.substr(i));
            if (n == 0) {
                put_utf8(cp437_high[b - 0x80], out);
            } else {
                out.append(bytes.substr(i, n));
                i += n - 1;
            }
        } else if (cs.high_text[b - 0x80]) {
            out += static_cast<char>(b);
        } else {
            // As cat -v writes it: M- and the form of the byte without its top bit.
            out += "M-";
            const auto low = static_cast<unsigned char>(b & 0x7F);
            if (low >= 0x20 && low < 0x7F)
                out += static_cast<char>(low);
            else
                put_caret(low, out);
        }
    }
}

void con_puts(const char* s) { con_text(s); }

void con_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    con_text(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1));
}

void con_echo(char c) { con_text(std::string_view(&c, 1)); }

void con_control(const char* s) { write_all(s, std::strlen(s)); }

void con_echo_text(const char* s, std::size_t n) { con_text(std::string_view(s, n)); }

void con_clear() {
    if (isatty(STDOUT_FILENO)) con_control("\x1b[2J\x1b[H");
}

bool console_key_waiting() {
    out_flush();  // every waiting loop passes here: buffered text goes out once it can
    if (have_pending) return true;
    if (key_eof) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    const sigset_t old = hold_job_signals();
    ssize_t r = ::read(STDIN_FILENO, &c, 1);
    const int err = errno;
    release_job_signals(old);
    errno = err;
    if (r == 1) {
        pending = c;
        have_pending = true;
        return true;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) key_eof = true;
    return false;
}

bool console_read_key(char& c) {
    if (!console_key_waiting()) return false;
    c = pending;
    have_pending = false;
    return true;
}

int console_key_fd() { return key_eof ? -1 : STDIN_FILENO; }

}  // namespace quor
