// The simulator's script files: the phone line (the caller on line, each number's outcome and
// its answerer's actions) and the modem's settings, one statement a line.
#pragma once

#include <string>

#include "modemsim.hpp"

namespace modemsim {

// Reads a script into `c`; false with "line N: why" when a statement is malformed.
bool parse_script(const std::string& text, Config& c, std::string& err);

// The behaviour NAME of real modems (a statement "NAME [VALUE]" and an option "--NAME [VALUE]")
// set in `b`; false with the reason for an unknown name or a bad value.
bool set_behaviour(const std::string& name, const std::string& value, Behaviours& b, std::string& err);
// Whether NAME is a behaviour, and whether it takes a value.
bool behaviour_known(const std::string& name, bool& takes_value);

// The script language, for --help.
std::string script_help();

}  // namespace modemsim
