// The call-back policy beyond the fixed screening: numbers the door never calls (service,
// premium and test exchanges, non-geographic area codes and those billed at international
// rates, the sysop's own blocks) and how often one number or one user may be called back in
// 24 hours, counted from activity.log (and activity.log.1, which log rotation leaves) under a
// lock, so doors on other nodes count one after the other. The sysop's settings come from the
// optional screen.cfg in the door's directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "numbering.hpp"
#include "session.hpp"

namespace quor {

inline constexpr int DEFAULT_CALLBACK_LIMIT = 3;
inline constexpr int DEFAULT_VALIDATE_WAIT = 120;
inline constexpr std::size_t READ_BLOCK = 64 * 1024;

struct ScreenConfig {
    std::vector<std::string> blocks;  // digits, or digits and a final '*' for a prefix
    std::vector<std::string> allows;
    int max_per_number = DEFAULT_CALLBACK_LIMIT;  // 0: no limit
    int max_per_user = DEFAULT_CALLBACK_LIMIT;    // 0: no limit
    int dial_wait = 40;                           // seconds: S7 and the wait for the dial's result
    // How the door knows the call-back's call is up: DCD where the line has the wire (and the
    // modem's results where it has not), or always the results (`carrier results`: a network
    // port whose far device has no DCD), from CONNECT to NO CARRIER.
    enum class Carrier { automatic, dcd, results };
    Carrier carrier = Carrier::automatic;
    int redial_count = 0;    // dials after a BUSY, NO ANSWER or NO CARRIER before any CONNECT
    int redial_seconds = 0;  // the pause before each of them
    int validate_wait = DEFAULT_VALIDATE_WAIT;    // seconds validate may run
    // The BBS's country and area code (`bbs-number`, `country`), the number types taken
    // (`allow-type`, `block-type`) and calls abroad (`international`).
    Plan plan;
    unsigned types = DEFAULT_TYPES;
    unsigned blocked_types = 0;  // a block-type wins over an allow-type
    bool international = false;
    unsigned taken_types() const { return types & ~blocked_types; }
};

// Whether screen.cfg says the line's far device has no DCD (`carrier results`): the call is
// then known from the modem's results alone, and DCD down says nothing about a caller.
inline bool carrier_from_results(const ScreenConfig& cfg) { return cfg.carrier == ScreenConfig::Carrier::results; }

// The hooks of the session. Each tells the caller and logs when it refuses, and returns 0;
// 1 when the call-back may go on.
// After the fixed screening has accepted the number (`ld`, `areacode`, `number`).
int number_may_be_called();
// Right before the new-user notice: counts the call-backs of `whole_number` and `user` and,
// within the limits, logs "Beginning dial back", both under the call-back lock.
int begin_call_back();

// Refuses the call-back for a reason of the door's own (a file it cannot read or write, a
// BBS directory that is not there), before the caller is told of any call-back: tells the
// caller the service is not available, the console the reason, and logs "Call-back refused: "
// with it. The caller stays on line (`dtr` = 1).
void refuse_call_back(const char* reason);

// What would keep a call-back from being finished and recorded, checked before the caller is
// told of one: activity.log, user.dat and validate.log must take an appended line (each is
// opened for append, created when missing, nothing written), the BBS directory of setup.dat
// must exist and hold a validate the door can run (or PATH must). One reason per problem,
// naming the file or directory; empty when the call-back may go on. With `create_missing`
// false (quor --check, which writes nothing) a missing file only needs a directory that
// lets the door make it.
std::vector<std::string> call_back_preflight(bool create_missing = true);

// The pieces above, as functions of their inputs.

// The number the door dials, without the long-distance "1,": area code and number, or the
// local number alone.
std::string dialled_number(bool long_distance, const char* area, const char* local);

// The BBS's own area code from setup.dat, when it is one a caller could give (three digits,
// passing the fixed area-code rules); empty otherwise.
std::string home_area_code(const SETUP_REC& rec);
// The BBS's own area code for the North American rules: a North American `bbs-number`'s,
// else setup.dat's.
std::string home_area_code(const SETUP_REC& rec, const Plan& plan);

// A number in the forms patterns and counts compare. A local number, or a long-distance one
// in the BBS's own area code, has its seven-digit `local` form; `full` is area code and
// number, known for a local number only when the BBS's area code is.
struct NumberForms {
    std::string local;
    std::string full;
};
NumberForms number_forms(bool long_distance, const char* area, const char* local,
                         std::string_view home);
// The one key counts compare: the local form when there is one, else the full one.
std::string number_key(const NumberForms& forms);
// A number word of activity.log as that key: a ten-digit number in the home area code
// becomes its local seven digits. Under a plan that is not North American (`active_plan`)
// every form of a number gives its international form.
std::string log_number_key(std::string_view word, std::string_view home);

// True when the built-in blocks hold the exchange (first three digits of the local number)
// or, for a long-distance call outside the BBS's own area code, the numbering plan refuses
// the number (not valid, not geographic, another country of the plan).
bool builtin_blocked(bool long_distance, const char* area, const char* local,
                     std::string_view home = {}, const Plan& plan = {});

// The verdict under a plan that is not North American, on the number's key (international
// form): the longest of the sysop's matching patterns decides, a block on equal length.
bool key_blocked(const ScreenConfig& cfg, std::string_view key);
// The pattern deciding that verdict ("block +44909*", "allow +44*"); empty when none matches.
std::string deciding_pattern(const ScreenConfig& cfg, std::string_view key);

// How specifically a screen.cfg pattern matches a number: the digits it pins down counted
// in the ten-digit form (a local pattern implies the area code's three), or -1 when it does
// not match. A whole pattern matches a whole form; "digits*" the start of one.
int pattern_score(std::string_view pattern, const NumberForms& forms);

// The verdict on a number: of the sysop's patterns that match, the longest decides (block
// on equal length); with none matching, the built-in blocks decide. The fixed screening is
// not part of it.
bool number_blocked(const ScreenConfig& cfg, bool long_distance, const char* area,
                    const char* local, std::string_view home = {});

// screen.cfg pattern text as a sysop writes it ("(212) 555-6789", "1-212-555-*") in the
// form the door compares: digits, or digits and a final '*'. Returns an empty string and
// sets `why` when it is no pattern, or one that can never match a number the door calls.
std::string normal_pattern(std::string_view text, std::string& why);

// One problem found in screen.cfg. An error is a line whose meaning the door could not take
// (a block or a limit it could be missing): it refuses call-backs until it is mended. A
// warning leaves the rules at least as strict as the sysop wrote them.
struct ScreenProblem {
    int line = 0;
    bool error = false;
    std::string message;
};
// "screen.cfg:LINE: error: message" (or "warning: ").
std::string problem_text(const ScreenProblem& problem);

// What reading screen.cfg gave. `read_error` is the errno value of a file that is there but
// cannot be read whole (0 otherwise, also when there is none).
struct ScreenReading {
    ScreenConfig cfg;
    std::vector<ScreenProblem> problems;
    int read_error = 0;
    bool exists = false;
    bool has_errors() const;
};

// Applies one line of screen.cfg (without its line end) to `reading`, adding its problems
// under number `line_no`. `seen` keeps which single-valued words came already.
void apply_screen_line(ScreenReading& reading, std::string_view line, int line_no, unsigned& seen);

// Reads screen.cfg from `fd`, `block` bytes at a time. On a failed read `read_error` is set
// and the settings are the built-in ones.
void read_screen_config(int fd, ScreenReading& reading, std::size_t block = READ_BLOCK);

// The same over text in memory, given out `block` bytes at a time.
void read_screen_text(std::string_view text, ScreenReading& reading, std::size_t block = READ_BLOCK);

// screen.cfg of the door's directory, read without a word to anyone.
ScreenReading load_screen_config();

// screen.cfg of this run: read once, when first needed; its problems are told on the
// console and logged then, once.
const ScreenReading& session_screening();
// The BBS's place in the numbering plan from screen.cfg of this run, read without a word.
const Plan& session_plan();

// The rules in effect, one setting a line, as `quor --check` shows them.
std::string describe_rules(const ScreenConfig& cfg, std::string_view home);

struct CallbackCount {
    int by_number = 0;
    int by_user = 0;
};

// Adds to `count` the "Beginning dial back" lines of an activity log read from `fd`, stamped
// later than 24 hours before `d` `t` (the log's local times; lines stamped after it count
// too, so a clock set back frees nothing), whose number word (as `log_number_key` with
// `home`) or user word (case aside) is the one given. Lines that do not parse are skipped.
// Returns 0, or the errno value of a failed read (`count` is then unchanged).
int count_callbacks(int fd, std::string_view number_key, std::string_view user_word,
                    std::string_view home, const date& d, const time& t, CallbackCount& count,
                    std::size_t block = READ_BLOCK);

// The same over a log in memory, given out `block` bytes at a time.
int count_callbacks_in(std::string_view log, std::string_view number_key, std::string_view user_word,
                       std::string_view home, const date& d, const time& t, CallbackCount& count,
                       std::size_t block = READ_BLOCK);

// True when either count has reached its limit (a limit of 0 never is).
bool limit_reached(const ScreenConfig& cfg, const CallbackCount& count);

// The call-back lock: activity.log of the door's directory (created when missing), held with
// flock. Waits up to `wait_ms` in short sleeps. Returns the locked descriptor, or -1 with
// errno (EWOULDBLOCK when another door held it all that time).
int take_callback_lock(int wait_ms);

}  // namespace quor
