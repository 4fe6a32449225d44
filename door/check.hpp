// quor --check: the sysop's look at the door's directory after editing setup.dat or
// screen.cfg, with no caller and no line. Every problem is printed as FILE:LINE: message (or
// FILE: message), then the rules in effect; the exit status says whether anything is wrong.
#pragma once

#include <string>
#include <vector>

#include "setup_rec.hpp"

namespace quor {

// Problems of a setup.dat record the door has read, as "setup.dat: message".
std::vector<std::string> setup_problems(const SETUP_REC& rec);

// The dial settings of setup.dat in effect, a setting a line.
std::string describe_setup(const SETUP_REC& rec);

// Prints the problems, one a line, and a closing verdict; returns the exit status: 0 when
// there are none, 1 otherwise.
int report_problems(const std::vector<std::string>& problems);

// The whole check in the current directory; returns the exit status.
int check_main();

// quor --check NUMBER: what the door in the current directory would do with NUMBER as a
// caller typed it. The last line printed is "dial DIGITS" (status 0) or "refused: REASON"
// (status 1).
int check_number_main(const char* typed);

}  // namespace quor
