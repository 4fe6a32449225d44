// The list of validated numbers (user.dat) and the logs (validate.log, activity.log), all in
// the door's start directory. Every line is appended with one write, so doors on other nodes
// writing the same files at the same time never mix their lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "session.hpp"

namespace quor {

int search_user(const char* whole_number_arg);
int log_user();
int validate_log();
int activity_log(const char* message);
// How many characters of a message the next activity.log line keeps.
std::size_t activity_log_room();

// The pieces above, as functions of their inputs.

// Widths of the four words of a user.dat record (a field holds the width plus a NUL).
inline constexpr std::size_t NUMBER_WIDTH = NUMBER_SIZE - 1;
inline constexpr std::size_t NAME_WIDTH = 40;
inline constexpr std::size_t DATE_WIDTH = 10;
inline constexpr std::size_t TIME_WIDTH = 8;

// Reads one line of user.dat (to its LF, or the end of the file): its first word goes into
// `number_field` (`size` bytes, NUL-ended, a longer word cut to the field) and its full
// length into `number_length`. Returns how many blank-separated words the line holds, -1 at
// the end of the file.
int read_record(std::FILE* file, char* number_field, std::size_t size, std::size_t& number_length);

// A stored number (its bytes and full length) against the number looked up: the whole
// numbers, case aside, a ten-digit number in the BBS's own area code `home` being its
// local seven digits. A word cut to its field never matches.
bool numbers_match(const char* stored, std::size_t stored_length, const char* wanted,
                   std::string_view home = {});

// Reads user.dat records (a line of four words: number, user, date, time; more are
// allowed) from `file` until `wanted` is found: 1 when found, else 0. A line with fewer words
// (a record cut short) is no record.
int find_number(std::FILE* file, const char* wanted, std::string_view home = {});

// A list or log line: number, user, m/d/yyyy, hh:mm:ss and, when given, the message, with
// CR LF at the end. The words never hold blanks or control characters (written as '_') and
// are never empty, so user.dat keeps four words to a line. Returns the line's length.
inline constexpr std::size_t LINE_SIZE = 132;
std::size_t format_log_line(char (&line)[LINE_SIZE], const char* number_field,
                            const char* user_field, const date& d, const time& t,
                            const char* message);

// Appends a line of `length` bytes (at most LINE_SIZE) to `file` (created when missing) with
// one write, after a line end when the file's last line has none: whole or not at all (a part
// written before the disk filled up is cut off again). On failure, tells the sysop on the
// console which file and why; returns 0 on success, else the errno value.
int append_line(const char* file, const char* line, std::size_t length);

}  // namespace quor
