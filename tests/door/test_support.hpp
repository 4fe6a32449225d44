// Fixtures the door and fault tests share: a scratch BBS directory with its files, the
// setup.dat and validate writers, and the simulator's scripted steps.
#pragma once

#include <map>
#include <string>

#include "setup_rec.hpp"

#if __has_include("modemsim.hpp")
#include "modemsim.hpp"
#endif

namespace door_test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The record most tests use: validation to level 20, no long distance, no delay.
SETUP_REC test_setup();
// The 133 bytes setup.dat holds for `rec`, and the file written with them in `dir`.
std::string setup_dat(const SETUP_REC& rec);
void write_setup_dat(const std::string& dir, const SETUP_REC& rec);
// A `validate` program in `dir` that appends its arguments to "args" and then runs `body`.
void write_validate(const std::string& dir, const std::string& body);

// The files of a minimal BBS directory: menu, newuser and olduser notices.
std::map<std::string, std::string> basic_files();
// A fresh directory with setup.dat (unless `rec` is null) and the given files. A record with
// test_setup()'s path /tmp gets the new directory as its BBS directory, with a validate
// (write_validate's, exiting 0) in it.
std::string make_bbs_dir(const SETUP_REC* rec, const std::map<std::string, std::string>& files);

// What of the console's output could act on the sysop's terminal: every control byte (CR,
// LF and BS aside) and DEL left once the door's own colour sequences are taken out, and
// every byte from 0x80 up (the tests run the door in the C locale). Empty when all is text.
std::string terminal_controls(const std::string& console);

// The number the simulated callers give, and that answers the call-back.
inline const std::string kNumber = "5550188";

#if __has_include("modemsim.hpp")
// A step of a simulated party: once `wait_for` has come, send `send` after `delay_ms`
// (then drop the line when `hang`).
inline modemsim::Step step(const std::string& wait_for, const std::string& send, int delay_ms = 200,
                           bool hang = false) {
    modemsim::Step s;
    s.wait_for = wait_for;
    s.send = send;
    s.delay_ms = delay_ms;
    s.hang_up = hang;
    return s;
}
#endif

}  // namespace door_test
