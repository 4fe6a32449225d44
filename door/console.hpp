// The local console: the sysop's screen (standard output) and keyboard (standard input).
// A terminal on standard input is put into no-echo, non-canonical mode for the run and
// restored on every way out; a pipe or file works too, its bytes being keys. Output never
// blocks the session: what the console cannot take yet waits in a buffer of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor {

// Makes sure descriptors 0-2 are open (on /dev/null), so no port or file lands on them.
void console_guard_std_fds();
void console_init();
// Puts the terminal back and gives the console a bounded time to take buffered text.
void console_restore();
// The ending signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) received so far, or 0.
int console_quit_signal();
// The process group of a program the door runs (0: none). A second ending signal, which
// ends the door at once, kills that group first, so nothing the door started outlives it.
void console_child_group(int pgid);

// Text for the sysop. Whatever it holds (a caller's name, a drop file's words, validate's
// output) is shown as text through console_text: nothing a caller or the BBS chooses can
// act on the sysop's terminal.
void con_puts(const char* s);
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A byte of caller traffic, shown the same way; on a UTF-8 console a byte 0x80-0xFF shows
// as its code page 437 character.
void con_echo(char c);
// The door's own control sequences (its colours, the bell), passed to the terminal as they are.
void con_control(const char* s);
// A run of such bytes at once (a line of the validation program's output).
void con_echo_text(const char* s, std::size_t n);
void con_clear();

// What the sysop's terminal shows as text: UTF-8, or a single-byte character set in which
// the bytes 0x80-0xFF marked in `high_text` are characters.
struct ConsoleCharset {
    bool utf8 = false;
    bool high_text[128] = {};
};
// Appends `bytes` to `out` as text the terminal shows and never acts on. CR, LF, BS and
// printable ASCII stay; another control byte becomes ^X (ESC ^[, DEL ^?). Bytes 0x80-0xFF:
// on UTF-8, a well-formed sequence of a character from U+00A0 up stays and any other byte
// shows as its code page 437 character; else a byte the character set shows stays and the
// rest read M- and the low byte's form (0x9B is M-^[).
void console_text(std::string_view bytes, const ConsoleCharset& charset, std::string& out);

// The sysop's keyboard: a key waiting, and reading it without echo.
bool console_key_waiting();
bool console_read_key(char& c);
// The descriptor to wait on for keys, or -1 when the keyboard has reached its end.
int console_key_fd();

}  // namespace quor
