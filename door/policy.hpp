// The call-back policy beyond the fixed screening: numbers the door never calls (service,
// premium and test exchanges, area codes billed at international rates, the sysop's own
// blocks) and how often one number or one user may be called back in 24 hours, counted from
// activity.log. The sysop's settings come from the optional screen.cfg in the door's directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session.hpp"

namespace quor {

inline constexpr int DEFAULT_CALLBACK_LIMIT = 3;

struct ScreenConfig {
    std::vector<std::string> blocks;  // digits, or digits and a final '*' for a prefix
    std::vector<std::string> allows;
    int max_per_number = DEFAULT_CALLBACK_LIMIT;  // 0: no limit
    int max_per_user = DEFAULT_CALLBACK_LIMIT;    // 0: no limit
};

// The hooks of the session. Each tells the caller and logs when it refuses, and returns 0;
// 1 when the call-back may go on.
// After the fixed screening has accepted the number (`ld`, `areacode`, `number`).
int number_may_be_called();
// Right before the dial-back of `whole_number` for `user`.
int within_callback_limits();

// Refuses the call-back for a reason of the door's own (a file it cannot read or write, a
// BBS directory that is not there), before the caller is told of any call-back: tells the
// caller the service is not available, the console the reason, and logs "Call-back refused: "
// with it. The caller stays on line (`dtr` = 1).
void refuse_call_back(const char* reason);

// What would keep a call-back from being finished and recorded, checked before the caller is
// told of one: activity.log, user.dat and validate.log must take an appended line (each is
// opened for append, created when missing, nothing written), the BBS directory of setup.dat
// must exist and hold a validate the door can run (or PATH must). One reason per problem,
// naming the file or directory; empty when the call-back may go on.
std::vector<std::string> call_back_preflight();

// The pieces above, as functions of their inputs.

// The number the door dials, without the long-distance "1,": area code and number, or the
// local number alone.
std::string dialled_number(bool long_distance, const char* area, const char* local);

// True when the built-in blocks hold the exchange (first three digits of the local number)
// or, for a long-distance call, the area code.
bool builtin_blocked(bool long_distance, const char* area, const char* local);

// A screen.cfg pattern against a dialled number: the whole number, or its start when the
// pattern ends in '*'.
bool pattern_matches(std::string_view pattern, std::string_view dialled);

// The verdict on a number: a sysop's block always blocks; a built-in block holds unless an
// allow matches. The fixed screening is not part of it.
bool number_blocked(const ScreenConfig& cfg, bool long_distance, const char* area,
                    const char* local);

// Applies one line of screen.cfg to `cfg`. Returns nullptr when the line was taken (or is
// blank or a comment), otherwise why it was ignored.
const char* apply_screen_line(ScreenConfig& cfg, std::string_view line);

// Reads screen.cfg from `fd` into `cfg`; each ignored line is told on the console with its
// number. Returns 0, or the errno value of a failed read (`cfg` is then left as it was).
int read_screen_config(int fd, ScreenConfig& cfg);

// Settings of the door's directory: defaults when screen.cfg is missing or unreadable.
ScreenConfig load_screen_config();

struct CallbackCount {
    int by_number = 0;
    int by_user = 0;
};

// Counts the "Beginning dial back" lines of an activity log read from `fd` whose time lies
// within the 24 hours up to `d` `t` (the log's local times) and whose number word or user
// word (case aside) is the one given. Lines that do not parse are skipped. Returns 0, or the
// errno value of a failed read.
int count_callbacks(int fd, std::string_view number_word, std::string_view user_word,
                    const date& d, const time& t, CallbackCount& count);

// True when either count has reached its limit (a limit of 0 never is).
bool limit_reached(const ScreenConfig& cfg, const CallbackCount& count);

}  // namespace quor
