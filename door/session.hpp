// The door's session state and its ways out. Every part of the door shares these globals;
// they are declared here once and defined in session.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "setup_rec.hpp"

struct MODEM;

namespace quor {

// The system clock's records, as the log writers and the timers read them.
struct date {
    std::int16_t da_year;
    std::uint8_t da_day;
    std::uint8_t da_mon;
};
struct time {
    std::uint8_t ti_min;
    std::uint8_t ti_hour;
    std::uint8_t ti_hund;
    std::uint8_t ti_sec;
};

extern char ansi;              // c C m M n N from the command line; r once RIP is detected
extern char user[20];          // the user name as the BBS gave it (at most 19 characters)
extern std::string user_arg;   // the user name whole, as the BBS passed it: screened for forbidden words
extern char user_name[20];     // user with underscores as spaces, for the validation program
extern std::int16_t port;      // COM port number
extern std::int16_t baud_rate; // line-speed code of the open line
extern std::int16_t dtr;       // 1: keep DTR raised at close (caller stays on line)
extern std::int16_t ld;        // 1: long-distance call
extern char areacode[4];
// Room for a number dialled abroad (international prefix and up to 15 digits); the North
// American entry keeps to its 8 characters.
inline constexpr std::size_t NUMBER_SIZE = 24;
extern char number[NUMBER_SIZE];
extern char whole_number[NUMBER_SIZE];
extern char workdir[128];      // the start directory's path, for messages (cut when longer)
extern int workdir_fd;         // the start directory, held open: its files are found through it
                               // whatever the length of its path and wherever the door is now
extern date today;
extern time now;
extern std::int32_t timer;     // start of the current wait for the caller
extern char ch;                // last character read
extern char response[80];      // last text read from the line
extern std::int16_t modem_response_code;
extern char red[14];
extern char yellow[14];
extern char reset[14];
extern SETUP_REC setup;
extern MODEM* pmodem;          // the kit's modem descriptor, made by the dial-back

// Prints `reset` and ends the program with status 0. The line must be closed already.
[[noreturn]] void cleanup();
// For a display file that cannot be opened: back to the BBS with the caller on line.
[[noreturn]] void exit_gracefully();

// When an ending signal has come (the BBS ends the session): drops DTR, closes the line,
// restores the console and ends the program by the same signal. Called where the door waits.
void quit_if_signalled();
// The same hang-up and log line when an ending signal has come, but for a session whose
// outcome is recorded already (a validation the signal cut short): it ends normally, status 0.
void end_if_signalled();

// The validated access level: the digits after the first "/A" or "/a" in the whole
// 41-byte field (tail included), at most three of them; 20 when the field has no such switch.
std::int16_t validated_access_of(const char (&field)[41]);
std::int16_t get_validated_access();

// Opens the current directory as `workdir_fd` and fills `path` (128 bytes) with its path for
// messages (its end, after "...", when longer); returns `path`.
char* current_directory(char* path);

// The door's own files, found in the start directory whatever the case of their names
// (the exact name wins; a file about to be created gets the name as given).
std::string door_file_name(const char* name);
// Opens one of them without blocking and only when it is a regular file (`open_regular_at`).
int open_door_file(const char* name, int flags);
// The lists and logs (user.dat, validate.log, activity.log), the same way, but never through a
// symbolic link (a link planted in the directory would send callers' numbers elsewhere), and
// created readable by the owner and group only: they hold callers' telephone numbers.
inline constexpr mode_t RECORD_FILE_MODE = 0640;
int open_record_file(const char* name, int flags);
// The reason to show for an open_door_file or open_record_file failure with errno `err`.
const char* door_file_error(int err);

// Decimal text as the command line gives it: leading blanks, a sign, digits to the first
// other character; 0 without digits. Kept to 16 bits the way the original integer type wraps.
std::int16_t arg_to_int16(const char* text);
// The line speed as the command line gives it, read as a whole number: leading blanks, a
// sign, digits to the first other character; 0 without digits or when negative, and held at
// 99999999 so that no length of text overflows it.
long arg_to_rate(const char* text);
// Line-speed code for a rate in bits per second: 300 2, 1200 4, 4800 6, 9600 7, 19200 8,
// 38400 9, 57600 10, 115200 11, 230400 12, else 5.
int baud_code_of(long rate);
// The port number for the PORT argument: a COM number as decimal text, or, for a device path
// (starting with '/') or an address (scheme://), a port named for this run.
int port_of_argument(const char* text);
// True for a mode letter the command line may give: c C m M n N.
bool is_mode(char c);

// The door's entry point.
int door_main(int argc, char** argv);

}  // namespace quor
