// Drop files: the caller as a Linux BBS hands it to a door in a file instead of on the command
// line. DOOR32.SYS (comm type, the line's handle, rate, handle/alias, security level, emulation)
// and DOOR.SYS (COMn:, rate, name, security level, graphics mode) are told apart by their
// first line. The file is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

struct DropFile {
    enum Kind { DOOR_SYS, DOOR32_SYS };
    Kind kind = DOOR_SYS;
    // 0 local, 1 serial, 2 telnet (DOOR.SYS: 0 for COM0:, else 1).
    int comm_type = 0;
    // DOOR32.SYS: the line's handle (a descriptor, or a COM number on some BBSes; negative:
    // the door's standard input and output are the caller's line); DOOR.SYS: the COM number.
    long handle = 0;
    long rate = 0;            // bits per second, as the command line's BAUD
    std::string name;         // the user's name, blanks made underscores: one word
    std::int16_t level = 0;   // security level (held at 32767)
    char mode = 'm';          // c for ANSI or more, m otherwise
};

inline constexpr std::size_t MAX_DROP_FILE = 64 * 1024;  // more than either format ever holds

// Reads a drop file's text (CR LF or LF line ends). Returns 0, or the number of the first line
// that is missing or malformed, with `why` saying what is wrong there.
int parse_drop_file(std::string_view text, DropFile& out, std::string& why);

// Reads `path` (a regular file, at most MAX_DROP_FILE bytes are looked at) and parses it.
// Returns true, or false with `problem` naming the file's path and, when it is the content
// that is wrong, the line; `brief` says the same with the file's own name, no directories,
// for a screen the caller may be reading.
bool read_drop_file(const char* path, DropFile& out, std::string& problem, std::string& brief);

}  // namespace quor
