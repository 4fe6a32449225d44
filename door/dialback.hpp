// The dial-back: hang up on the caller, wait, call the number back, confirm who answered,
// run the BBS's validation program, record the outcome and keep or drop the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "policy.hpp"

struct MODEM;

namespace quor {

extern int resp_code;  // result code of the modem's last reply
extern int bcode;      // line-speed code at which the modem answered the reset

// Returns 0 when it gives up before a confirmed connection; otherwise ends the program.
int modem_command(const char* number);
void fix_user_name();

// The dial-back's modem descriptor for `portnum`: the BBS's line-speed code tried first.
int prepare_modem(MODEM** pm, int portnum, int baud_code);
// Sent once the modem is on hook: speaker off, no answering of its own.
inline constexpr const char* QUIET_COMMAND = "M0S0=0";
// Whether the carrier is up after a dial; asks a few times, as one reading can be stale.
bool carrier_found();
// One dial of the call-back and its carrier check: true when the call is up; else false with
// `why`, the modem's words or what the carrier did, and the call hung up. No result in time
// ends the program.
bool call_back_dial(const char* number, std::string& why);
// Whether a dial that failed so is worth another (the line busy or not answering yet).
bool may_redial(std::string_view why);

// The validation program's argument vector: "validate", the words of the name, the words
// of the arguments. No shell ever sees them, and a name word that begins with '/' or '-' has
// that character made '_': only the sysop's arguments are switches.
std::vector<std::string> validation_argv(std::string_view name, std::string_view args);
// How long validate's group has to end after SIGTERM before SIGKILL.
inline constexpr int VALIDATE_GRACE_MS = 5000;
// Runs it in the current directory (./validate when present, else from PATH) in a process
// group of its own, showing its output on the console line by line, for at most `wait_s`
// seconds; returns its exit status, -1 when it could not be started, 128+n when signal n
// ended it. Past the time, or when the door is told to stop, its group is ended, the reason
// ("validate did not finish in N s", "validate stopped: SIGTERM") goes to the console and to
// `unfinished`, and the result is -1.
int run_validate(const std::vector<std::string>& argv, int wait_s = DEFAULT_VALIDATE_WAIT, std::string* unfinished = nullptr);

}  // namespace quor
