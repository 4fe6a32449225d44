/*
 * Prints what the door would make of its settings, or of one typed number, instead of dialling.
 * Both entry points first store the working directory and the setup record in state shared with
 * the rest of the program, then read screen.cfg. The directory check gathers problems as text
 * lines and prints them last. The number check picks a path by the numbering plan and passes a
 * refusal reason back up, where an empty string means the door would dial. Either way the result
 * is 0 when nothing is wrong and 1 otherwise.
 */
#include "check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "entry.hpp"
#include "files.hpp"
#include "ltimer.hpp"
#include "numbering.hpp"
#include "numlist.hpp"
#include "policy.hpp"
#include "session.hpp"

namespace quor {

// Judges only the values of a record that was really read; check_main skips it when the record is
// just the defaults.
std::vector<std::string> setup_problems(const SETUP_REC& rec) {
    std::vector<std::string> problems;
    const std::string area(field_text(rec.area_code));
    // An empty or all-blank field means no area code and is accepted. Anything else must survive
    // home_area_code, which gives an empty string for a code it rejects.
    if (area.find_first_not_of(' ') != std::string::npos && home_area_code(rec).empty())
        problems.push_back("setup.dat: area code '" + area +
                           "' is none a caller could give (three digits, not 0xx, 1xx, 8xx, 9xx or 411)");
    // Every test of this field here is for exactly 1, so a 2 would behave as off, and the sysop is
    // told.
    if (rec.long_dist != 0 && rec.long_dist != 1)
        problems.push_back("setup.dat: long distance is " + std::to_string(rec.long_dist) +
                           "; only 1 turns it on (run quor-setup)");
    // Zero passes: it is a valid wait of no seconds.
    if (rec.delay < 0)
        problems.push_back("setup.dat: delay " + std::to_string(rec.delay) +
                           " is negative; the door would call back at once (run quor-setup)");
    return problems;
}

// Each line ends in its own newline, so callers print the text as it is. Any disconnect value but
// 0 reads as "disconnect".
std::string describe_setup(const SETUP_REC& rec) {
    std::string out = "long distance " + std::string(rec.long_dist == 1 ? "on" : "off") + "\n";
    const std::string home = home_area_code(rec);
    out += "area code " + (home.empty() ? std::string("(none)") : home) + "\n";
    out += "delay " + std::to_string(rec.delay) + " seconds before calling back\n";
    out += std::string("after validation ") + (rec.disconnect == 0 ? "stay on line" : "disconnect") + "\n";
    return out;
}

namespace {

// A reason the door would refuse a call-back, in the check's FILE: message form: a log or list
// that cannot be written under its own name, the BBS directory and its validate under
// setup.dat, which names them (F2 of quor-setup).
std::string preflight_problem(const std::string& reason) {
    // The space in `head` makes the file name match as a whole word. A reason starting
    // "validate.log " gets that file's heading, while one starting "validate " matches none and
    // falls through to setup.dat.
    for (const char* name : {"activity.log", "user.dat", "validate.log"}) {
        const std::string head = std::string(name) + " ";
        if (reason.rfind(head, 0) == 0) return std::string(name) + ": " + reason.substr(head.size());
    }
    return "setup.dat: " + reason;
}

}  // namespace

// The result is handed on by check_main as its own. Warnings are in the same list, so a single
// warning also gives 1.
int report_problems(const std::vector<std::string>& problems) {
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (problems.empty()) {
        std::printf("No problems found.\n");
        return 0;
    }
    std::printf("%zu problem%s found.\n", problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
}

int check_main() {
    current_directory(workdir);
    std::vector<std::string> problems;
    SETUP_REC rec = setup_defaults();
    const std::string name = find_name_nocase(AT_FDCWD, "setup.dat");
    // With several records in the file the last whole one counts: 266 bytes give 2 and the second
    // is judged, 132 bytes give 0.
    const int records = read_setup_records(name.c_str(), rec, nullptr, nullptr);
    if (records < 0) {
        // errno still belongs to the failed open here, so no other call may come between the read
        // and this line.
        problems.push_back("setup.dat: " + std::string(std::strerror(errno)) +
                           " (run quor-setup in the door's directory)");
    } else if (records == 0) {
        problems.push_back("setup.dat: shorter than one 133-byte record (run quor-setup)");
    } else {
        const std::vector<std::string> more = setup_problems(rec);
        problems.insert(problems.end(), more.begin(), more.end());
    }
    // Without a whole record this stores the defaults, the same values that are printed below.
    setup = rec;

    // What would refuse a caller's call-back before anyone is called (the BBS directory only
    // once setup.dat names one).
    if (records > 0) {
        for (const std::string& reason : call_back_preflight(false)) problems.push_back(preflight_problem(reason));
    }

    const ScreenReading reading = load_screen_config();
    if (reading.read_error != 0)
        problems.push_back("screen.cfg: cannot be read: " + std::string(door_file_error(reading.read_error)) +
                           "; call-backs are refused");
    for (const ScreenProblem& p : reading.problems) problems.push_back(problem_text(p));
    // A reference into `reading`, which must therefore stay alive and unchanged until the last use
    // of `plan`.
    const Plan& plan = reading.cfg.plan;
    const std::string setup_area = home_area_code(rec);
    // Compares setup.dat's own code, taken without the plan, with the one in bbs-number. With 212
    // in one and 305 in the other it warns; when setup.dat has no usable code there is nothing to
    // contradict.
    if (plan.calling_code == 1 && plan.area.size() == 3 && !setup_area.empty() && setup_area != plan.area)
        problems.push_back("screen.cfg: warning: bbs-number's area code " + plan.area + " is not setup.dat's " +
                           setup_area + "; the door takes " + plan.area);

    // Settings and rules are printed even when they have problems, so the sysop sees the values in
    // effect beside the complaints that follow.
    std::printf("Dial settings (setup.dat%s):\n%s", records > 0 ? "" : ", defaults", describe_setup(rec).c_str());
    std::printf("Rules (%s):\n%s", reading.exists ? "screen.cfg" : "no screen.cfg, the built-in ones",
                describe_rules(reading.cfg, plan.north_american() ? home_area_code(rec, plan) : std::string()).c_str());
    if (reading.has_errors()) std::printf("While screen.cfg has errors the door refuses every call-back.\n");
    return report_problems(problems);
}

namespace {

// The door's directory as the door reads it: setup.dat (defaults when it cannot be read)
// and screen.cfg.
struct DoorView {
    SETUP_REC rec = setup_defaults();
    ScreenReading reading;
    // Stays false for a file shorter than one record too, not only for one that cannot be opened.
    bool setup_read = false;
};

// Sets shared state as well as returning the view, so it must run before any number is checked.
// use_plan comes last because the plan is known only once screen.cfg is read.
DoorView read_door_view() {
    DoorView v;
    current_directory(workdir);
    const std::string name = find_name_nocase(AT_FDCWD, "setup.dat");
    v.setup_read = read_setup_records(name.c_str(), v.rec, nullptr, nullptr) > 0;
    setup = v.rec;
    v.reading = load_screen_config();
    use_plan(v.reading.cfg.plan);
    return v;
}

// The call-backs to `number_word` (as activity.log writes it) in the last 24 hours, from
// activity.log and activity.log.1.
int callbacks_to(const std::string& number_word, std::string_view home) {
    date d{};
    time t{};
    read_clock(d, t);
    // One count goes through both files, so a log rotated within the day still gives the full
    // total.
    CallbackCount count;
    const std::string key = log_number_key(number_word, home);
    for (const char* file : {"activity.log", "activity.log.1"}) {
        const int fd = open_record_file(file, O_RDONLY);
        // A log that does not open adds nothing; a board with neither file counts 0.
        if (fd < 0) continue;
        // The line break stands in for a caller's name: no name inside a log line can contain one,
        // and only the count by number is used.
        count_callbacks(fd, key, "\n", home, d, t, count);
        close(fd);
    }
    return count.by_number;
}

bool listed_in_user_dat(const char* number_word, std::string_view home) {
    const int fd = open_record_file("user.dat", O_RDONLY);
    if (fd < 0) return false;
    // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
    // is still ours and must be closed here.
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    const bool found = find_number(file, number_word, home) != 0;
    std::fclose(file);
    return found;
}

// check_north_american passes false for `with_area`, as it prints its own area line with local and
// long distance told apart.
void print_facts(const Screened& s, const Plan& plan, bool with_area = true) {
    std::printf("international form: %s\n", s.international.c_str());
    std::printf("country: %s%s\n", s.region.c_str(), s.national ? "" : " (abroad)");
    std::printf("type: %s\n", type_word(s.type));
    if (!with_area)
        return;
    if (s.area.empty())
        std::printf("area code: none\n");
    else if (s.national && s.area == plan.area)
        std::printf("area code: %s (the BBS's)\n", s.area.c_str());
    else
        std::printf("area code: %s (%s)\n", s.area.c_str(), plan.area.empty() ? "the BBS has none" : "another");
}

// What stays after the number's own screening: the sysop's patterns, user.dat, the limits.
// Prints its lines; returns the refusal's reason, empty when the door would dial.
std::string after_screening(const DoorView& v, const std::string& number_word, bool blocked,
                            const std::string& pattern, std::string_view home) {
    // The pattern, the count and the limit are printed before any verdict, so they appear for a
    // blocked number too.
    if (!pattern.empty()) std::printf("rule: %s\n", pattern.c_str());
    const int calls = callbacks_to(number_word, home);
    const int limit = v.reading.cfg.max_per_number;
    std::printf("call-backs in the last 24 hours: %d%s\n", calls,
                limit == 0 ? " (no limit)" : (" (limit " + std::to_string(limit) + ")").c_str());
    // The first reason that holds is the one given: block, then user.dat, then limit. With a limit
    // of 3, two earlier calls pass and three refuse; a limit of 0 never refuses.
    if (blocked) return "Blocked number" + (pattern.empty() ? std::string(" (built-in block)") : " (" + pattern + ")");
    if (listed_in_user_dat(number_word.c_str(), home)) return "Number found in list (user.dat): no call-back";
    if (limit > 0 && calls >= limit) return "Call-back limit reached";
    return {};
}

// The North American entry: 7 digits, or 10 with the area code (a leading 1 or +1 aside).
std::string check_north_american(const DoorView& v, std::string_view typed, std::string& dial) {
    // Punctuation is dropped: "+1 (212) 555-0188" becomes 12125550188, and then 2125550188 once
    // the leading 1 is removed.
    std::string digits;
    for (char c : typed) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() == 11 && digits[0] == '1') digits.erase(0, 1);
    const std::string home = home_area_code(v.rec, v.reading.cfg.plan);
    // Only exactly 10 digits are split into area and local part. Any other length goes whole to
    // screen_number, which judges it.
    bool long_distance = digits.size() == 10;
    std::string area = long_distance ? digits.substr(0, 3) : std::string();
    std::string local = long_distance ? digits.substr(3) : digits;
    // A number in the BBS's own area code is a local call.
    if (long_distance && area == home) {
        // With home 212, 2125550188 is handled from here on as 5550188, so the long-distance
        // switch does not apply to it.
        long_distance = false;
        area.clear();
    }
    std::string reasons;
    // Collects the log text of each refusal reported, joined by "; ", so that one run can show
    // several reasons.
    const Refusal collect = [&](const char*, const char* log_text) {
        reasons += (reasons.empty() ? "" : "; ") + std::string(log_text);
    };
    if (long_distance) screen_areacode(area.c_str(), collect);
    screen_number(local.c_str(), collect);
    // Reaches 10 digits for a local number only when the home code is known, as in 212 + 5550188;
    // otherwise the facts are left out.
    const std::string full = long_distance ? area + local : (home.empty() ? std::string() : home + local);
    if (full.size() == 10) {
        Plan us;
        std::string why;
        plan_of_country(v.reading.cfg.plan.region.empty() ? "US" : v.reading.cfg.plan.region, us, why);
        // Parsed only for its facts. Its refusals are not read, because the two screening calls
        // above decide.
        const Screened s = screen_typed("+1" + full, us, NumberRules{});
        if (s.parsed) print_facts(s, us, false);
    }
    std::printf("area code: %s\n", long_distance ? (area + " (long distance)").c_str()
                                                  : (home.empty() ? "the BBS's (local call)" : (home + " (the BBS's, local call)").c_str()));
    if (!reasons.empty()) return reasons;
    if (long_distance && v.rec.long_dist != 1) return "long distance is off in setup.dat";
    char area_field[4] = {};
    char local_field[NUMBER_SIZE] = {};
    std::snprintf(area_field, sizeof area_field, "%s", area.c_str());
    std::snprintf(local_field, sizeof local_field, "%s", local.c_str());
    const NumberForms forms = number_forms(long_distance, area_field, local_field, home);
    // The sysop's pattern that decides, as number_blocked weighs them.
    auto best = [&](const std::vector<std::string>& patterns, std::string& which) {
        // Starting at -1 means only a score of 0 or more is taken, and on a tie the earlier
        // pattern stays. With none, the result is -1 and `which` stays empty.
        int score = -1;
        for (const std::string& p : patterns) {
            const int sc = pattern_score(p, forms);
            if (sc > score) {
                score = sc;
                which = p;
            }
        }
        return score;
    };
    std::string best_block, best_allow;
    const int block = best(v.reading.cfg.blocks, best_block);
    const int allow = best(v.reading.cfg.allows, best_allow);
    std::string pattern;
    // Equal scores go to the block. This text only explains the outcome; the verdict itself comes
    // from number_blocked.
    if (block >= 0 || allow >= 0) pattern = block >= allow ? "block " + best_block : "allow " + best_allow;
    const bool blocked = number_blocked(v.reading.cfg, long_distance, area_field, local_field, home);
    if (builtin_blocked(long_distance, area_field, local_field, home, v.reading.cfg.plan) && !blocked)
        std::printf("an allow lifts the built-in block\n");
    const std::string number_word = long_distance ? area + local : local;
    const std::string reason = after_screening(v, number_word, blocked, pattern, home);
    // `dial` is filled only on success: 5550188 for a local call, 1,2125550188 for long distance.
    if (reason.empty()) dial = long_distance ? "1," + number_word : number_word;
    return reason;
}

std::string check_by_plan(const DoorView& v, std::string_view typed, std::string& dial) {
    const ScreenConfig& cfg = v.reading.cfg;
    NumberRules rules;
    rules.types = cfg.taken_types();
    rules.international = cfg.international;
    // The long-distance switch goes into the screening itself here, while the North American path
    // tests it afterwards.
    rules.long_distance = v.rec.long_dist == 1;
    const Screened s = screen_typed(typed, cfg.plan, rules);
    // An unparsed number has no facts to print, so the first refusal alone is returned, or a
    // general one when the list is empty.
    if (!s.parsed) return s.refusals.empty() ? "Invalid Number" : s.refusals.front().log_text;
    print_facts(s, cfg.plan);
    std::printf("shown as: %s\n", s.shown.c_str());
    if (!s.refusals.empty()) {
        std::string reasons;
        for (const Refused& r : s.refusals) reasons += (reasons.empty() ? "" : "; ") + r.log_text;
        return reasons;
    }
    const std::string key = number_key_of(s.dial, cfg.plan);
    // Patterns are matched against the key, while the logs and user.dat are searched for the dial
    // form. The home code is left empty on this path.
    const std::string reason = after_screening(v, s.dial, key_blocked(cfg, key), deciding_pattern(cfg, key), {});
    if (reason.empty()) dial = s.dial;
    return reason;
}

}  // namespace

// `typed` must be a terminated string, not null. Trouble with either file refuses before the
// number is examined, and the first trouble found is the one reported.
int check_number_main(const char* typed) {
    const DoorView v = read_door_view();
    std::printf("typed: %s\n", typed);
    std::string reason;
    std::string dial;
    if (!v.setup_read) {
        reason = "setup.dat cannot be read (run quor-setup in the door's directory)";
    } else if (v.reading.read_error != 0) {
        reason = "screen.cfg cannot be read: " + std::string(door_file_error(v.reading.read_error));
    } else if (v.reading.has_errors()) {
        reason = "errors in screen.cfg (quor --check lists them)";
    } else {
        reason = v.reading.cfg.plan.north_american() ? check_north_american(v, typed, dial)
                                                     : check_by_plan(v, typed, dial);
    }
    if (reason.empty()) {
        std::printf("dial %s\n", dial.c_str());
        return 0;
    }
    std::printf("refused: %s\n", reason.c_str());
    return 1;
}

}  // namespace quor
