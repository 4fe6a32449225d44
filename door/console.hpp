// The local console: the sysop's screen (standard output) and keyboard (standard input).
// A terminal on standard input is put into no-echo, non-canonical mode for the run and
// restored on every way out; a pipe or file works too, its bytes being keys. Output never
// blocks the session: what the console cannot take yet waits in a buffer of its own.
#pragma once

#include <cstddef>

namespace quor {

// Makes sure descriptors 0-2 are open (on /dev/null), so no port or file lands on them.
void console_guard_std_fds();
void console_init();
// Puts the terminal back and gives the console a bounded time to take buffered text.
void console_restore();
// The ending signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) received so far, or 0.
int console_quit_signal();

// Plain text for the sysop.
void con_puts(const char* s);
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A byte of caller traffic: on a UTF-8 console, bytes 0x80-0xFF show as code page 437.
void con_echo(char c);
void con_clear();

// The sysop's keyboard: a key waiting, and reading it without echo.
bool console_key_waiting();
bool console_read_key(char& c);
// The descriptor to wait on for keys, or -1 when the keyboard has reached its end.
int console_key_fd();

}  // namespace quor
