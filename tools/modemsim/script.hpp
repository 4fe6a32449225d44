// The simulator's script files: the phone line (the caller on line, each number's outcome and
// its answerer's actions) and the modem's settings, one statement a line.
#pragma once

#include <string>

#include "modemsim.hpp"

namespace modemsim {

// Reads a script into `c`; false with "line N: why" when a statement is malformed.
bool parse_script(const std::string& text, Config& c, std::string& err);

// The script language, for --help.
extern const char* const SCRIPT_HELP;

}  // namespace modemsim
