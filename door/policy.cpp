/*
 * Decides whether the number a caller asked for may be called back, from the rules in screen.cfg
 * and the call-backs already noted in activity.log. screen.cfg is read once per process, on first
 * use, into a ScreenReading that gathers problems as it goes, so a bad line does not stop the
 * reading of the next. number_may_be_called refuses on errors there and then judges the number;
 * begin_call_back counts the last 24 hours and writes the line that later counts depend on.
 * begin_call_back does not look at configuration errors itself, so number_may_be_called has to
 * come first. Both work on the door's globals, such as whole_number, number, user and dtr.
 */
#include "policy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "ltimer.hpp"
#include "numlist.hpp"
#include "serial.hpp"

namespace quor {

namespace {

// Service codes the fixed rules leave through, premium, carrier access and test exchanges.
constexpr const char* BLOCKED_EXCHANGES[] = {"211", "311", "511", "611", "711",
                                             "811", "900", "950", "958", "959"};
constexpr std::size_t MAX_CONFIG_LINE = 256;
constexpr std::size_t MAX_PATTERN_DIGITS = 10;  // area code and number
constexpr std::size_t QUOTE_WIDTH = 16;         // of a sysop's text inside a message
// Both the text begin_call_back writes to activity.log and the text count_lines looks for at the
// end of a line. With other words here, the call-backs already in the log would stop counting
// against the limits.
constexpr const char* CALLBACK_MESSAGE = "Beginning dial back";
constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";
// begin_call_back waits this long for the lock, trying every LOCK_STEP_MS, so about 100 tries
// before the call-back is refused.
constexpr int LOCK_WAIT_MS = 5000;
constexpr int LOCK_STEP_MS = 50;

// The single-valued words of screen.cfg, as bits of `seen`.
constexpr unsigned SEEN_MAX_PER_NUMBER = 1;
constexpr unsigned SEEN_MAX_PER_USER = 2;
constexpr unsigned SEEN_DIAL_WAIT = 4;
constexpr unsigned SEEN_CARRIER = 8;
constexpr unsigned SEEN_REDIAL = 16;
constexpr unsigned SEEN_VALIDATE_WAIT = 32;
// Each of these needs a bit of its own, in whatever order they stand; 1 to 512 are taken, so the
// next free one is 1024.
constexpr unsigned SEEN_BBS_NUMBER = 512;
constexpr unsigned SEEN_COUNTRY = 64;
constexpr unsigned SEEN_INTERNATIONAL = 128;
constexpr unsigned SEEN_PATTERN = 256;  // a block or an allow came already

// Compares just the first three characters of `text`, so a whole local number can be given:
// "9005555" matches "900". A shorter text ends at its NUL and matches none of the three-digit
// codes.
template <std::size_t N>
bool listed(const char* const (&list)[N], const char* text) {
    for (const char* code : list) {
        if (std::strncmp(text, code, 3) == 0) return true;
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text as well, so the callers test the length beside it.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only and does not depend on the locale; bytes above 0x7F must be equal as they
// stand.
bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of `text` at or after `pos` (blanks are spaces, tabs and CRs), moving `pos`
// past it; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && blank(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !blank(text[pos])) ++pos;
    // The result is a view into `text`, good only while the caller's buffer is. At the end `start`
    // equals the size, which substr allows, and the view is empty.
    return text.substr(start, pos - start);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A sysop's text for a message: quoted, cut, and anything unprintable as '?' (a binary file
// must not reach the console or the log as control bytes).
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < QUOTE_WIDTH; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    if (text.size() > QUOTE_WIDTH) out += "...";
    return out + "'";
}

// Visits every line that `source(buffer, room)` gives (read()'s contract) without its line
// end (LF, or CR LF), asking for `block` bytes at a time. A line longer than `max_line` comes
// cut to that length, with `cut` set.
template <typename Source, typename Visit>
int for_each_line(Source source, std::size_t block, std::size_t max_line, Visit visit) {
    // With a block of 0 the source would be asked for nothing, and its answer of 0 would pass for
    // the end of the file.
    block = std::max<std::size_t>(block, 1);
    // Room for a longest line with its CR, and one more byte to see it is longer.
    std::vector<char> buf(std::max(block, max_line + 2));
    // Bytes of an unfinished line at the front of `buf`. At the top of the loop this is at most
    // max_line + 1, and the buffer has at least max_line + 2, so there is room for one more byte
    // at least and a result of 0 can only mean the end.
    std::size_t held = 0;
    bool skipping = false;  // the rest of a line already visited cut
    auto emit = [&](const char* p, std::size_t n) {
        // The CR goes before the length is compared, so a line of exactly max_line characters with
        // CR LF is not taken as too long.
        if (n > 0 && p[n - 1] == '\r') --n;
        const bool cut = n > max_line;
        visit(std::string_view(p, cut ? max_line : n), cut);
    };
    for (;;) {
        const ssize_t got = source(buf.data() + held, std::min(block, buf.size() - held));
        if (got < 0) {
            if (errno == EINTR) continue;
            // Lines visited before the failure stay visited, so a caller that must not act on half
            // a file collects into a local first, as read_screen_lines and count_lines do.
            return errno;
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (const void* found = std::memchr(buf.data() + start, '\n', held - start)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buf.data());
            // The line feed that ends an overlong line only clears `skipping`; that line was
            // handed over when it outgrew the buffer, and visiting its tail would make two lines
            // of one and put the line numbers out.
            if (!skipping) emit(buf.data() + start, end - start);
            skipping = false;
            start = end + 1;
        }
        const std::size_t rest = held - start;
        // One byte over max_line may still be the CR of a line that fits. With max_line 132, 133
        // held bytes can be 132 characters and a CR; only at 134 is the line surely too long.
        if (!skipping && rest > max_line + 1) {
            emit(buf.data() + start, rest);
            skipping = true;
        }
        // The rest of a line already visited is thrown away, so a line of any length needs no more
        // memory than the buffer.
        if (skipping) {
            held = 0;
            continue;
        }
        // The unfinished line moves to the front and the next read is put behind it. The two
        // ranges may overlap, hence memmove.
        std::memmove(buf.data(), buf.data() + start, rest);
        held = rest;
    }
    // A last line without a line feed counts as a line too. A file that ends in a line feed holds
    // nothing here, so it gives no extra empty line.
    if (held > 0 && !skipping) emit(buf.data(), held);
    return 0;
}

// The sources of for_each_line: a file, or text in memory given out as reads would.
auto file_source(int fd) {
    return [fd](char* buffer, std::size_t room) { return read(fd, buffer, room); };
}
// Takes the view by reference and shortens it with each call, so the view must outlive the source
// and is used up by it. Once it is empty the source gives 0, as read() does at the end of a file.
auto text_source(std::string_view& text) {
    return [&text](char* buffer, std::size_t room) {
        const std::size_t n = std::min(room, text.size());
        std::memcpy(buffer, text.data(), n);
        text.remove_prefix(n);
        return static_cast<ssize_t>(n);
    };
}

// Digits only: a sign, a blank or an empty text fails and leaves `value` alone. The callers allow
// at most 6 digits, so the sum cannot overflow an int.
bool parse_count(std::string_view text, std::size_t max_digits, int& value) {
    if (text.empty() || text.size() > max_digits || !all_digits(text)) return false;
    value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to begin in March, so a leap day is its last day and the month lengths
    // follow one formula. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The -3 is added to an unsigned, which wraps
    // round to the right small value for m > 2.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads a decimal field of `min_len` to `max_len` digits up to `sep` (or the end when sep is
// 0); true when it is there and within [lo, hi].
bool take_field(std::string_view& text, char sep, std::size_t min_len, std::size_t max_len, int lo,
                int hi, int& out) {
    // `text` and `out` change only on success. Reading stops after max_len digits and the
    // separator must come next, so a longer field fails there: with max_len 2, "013/" stops after
    // "01" and finds '3' where '/' should be.
    std::size_t n = 0;
    int v = 0;
    while (n < text.size() && is_digit(text[n]) && n < max_len) v = v * 10 + (text[n++] - '0');
    if (n < min_len || v < lo || v > hi) return false;
    if (sep == '\0') {
        if (n != text.size()) return false;
        text.remove_prefix(n);
    } else {
        if (n >= text.size() || text[n] != sep) return false;
        text.remove_prefix(n + 1);
    }
    out = v;
    return true;
}

// Seconds on a naive local-time scale of the log's "m/d/yyyy" and "hh:mm:ss"; -1 when they do
// not parse.
std::int64_t log_stamp(std::string_view day, std::string_view clock) {
    // The fields are eaten from the views' own copies, and each call takes up where the one before
    // stopped. One digit is enough in a date or time field, as format_log_line writes months and
    // days without a leading zero. Second 60 is taken for a leap second.
    int mon = 0, mday = 0, year = 0, h = 0, m = 0, s = 0;
    if (!take_field(day, '/', 1, 2, 1, 12, mon) || !take_field(day, '/', 1, 2, 1, 31, mday) ||
        !take_field(day, '\0', 1, 5, 0, 99999, year))
        return -1;
    if (!take_field(clock, ':', 1, 2, 0, 23, h) || !take_field(clock, ':', 1, 2, 0, 59, m) ||
        !take_field(clock, '\0', 1, 2, 0, 60, s))
        return -1;
    // A date before 1970 comes out negative, and count_lines drops it just as it drops the -1 of a
    // stamp that does not parse.
    return days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday)) * 86400 +
           h * 3600 + m * 60 + s;
}

// The same scale as log_stamp, with no time zone in either, so the two can be compared directly.
// Both must keep the same reckoning or the 24-hour window shifts.
std::int64_t clock_stamp(const date& d, const time& t) {
    return days_from_civil(d.da_year, d.da_mon, d.da_day) * 86400 + t.ti_hour * 3600 +
           t.ti_min * 60 + t.ti_sec;
}

// `error` decides what a problem does: one error makes has_errors true and number_may_be_called
// refuses every number, while a warning is only reported.
void add_problem(ScreenReading& reading, int line_no, bool error, std::string message) {
    reading.problems.push_back({line_no, error, std::move(message)});
}

// A single-valued setting: `max_digits` digits within [lo, hi]. An error when its value could
// have made the rules stricter, a warning otherwise (`error`).
void apply_setting(ScreenReading& reading, int line_no, std::string_view word, std::string_view values,
                   unsigned bit, unsigned& seen, int& setting, int lo, int hi, bool error) {
    // A repeated word is only a warning, and the later line replaces the earlier one. `setting` is
    // written at the very end, so a line that fails one of the checks leaves it as it was.
    if ((seen & bit) != 0)
        add_problem(reading, line_no, false, std::string(word) + " given again; this value counts");
    seen |= bit;
    std::size_t pos = 0;
    const std::string_view value = next_word(values, pos);
    if (value.empty()) {
        add_problem(reading, line_no, error, std::string(word) + ": a value is missing");
        return;
    }
    if (!next_word(values, pos).empty()) {
        add_problem(reading, line_no, error, std::string(word) + ": more than one value");
        return;
    }
    int v = 0;
    // At most 6 digits are read, which is enough for the largest bound used, 999999. Leading zeros
    // count as digits, so 0000030 is refused although its value would fit.
    if (!parse_count(value, 6, v) || v < lo || v > hi) {
        add_problem(reading, line_no, error,
                    std::string(word) + ": bad number " + quoted(value) + " (" + std::to_string(lo) +
                        " to " + std::to_string(hi) + ")");
        return;
    }
    setting = v;
}

// "carrier dcd|results". Neither changes a rule: a bad one is a warning, the default stays.
void apply_carrier(ScreenReading& reading, int line_no, std::string_view values, unsigned& seen) {
    if ((seen & SEEN_CARRIER) != 0) add_problem(reading, line_no, false, "carrier given again; this value counts");
    seen |= SEEN_CARRIER;
    // The whole rest of the line is the value, so "dcd results" matches neither word and is
    // reported as bad.
    const std::string_view value = trimmed(values);
    if (same_nocase(value, "dcd"))
        reading.cfg.carrier = ScreenConfig::Carrier::dcd;
    else if (same_nocase(value, "results"))
        reading.cfg.carrier = ScreenConfig::Carrier::results;
    else
        add_problem(reading, line_no, false,
                    "carrier: " + (value.empty() ? std::string("a value is missing") : "bad value " + quoted(value)) +
                        " (dcd or results)");
}

// "redial COUNT SECONDS": COUNT 0 to 5 more dials, SECONDS 10 to 300 before each. A bad line
// is a warning and leaves the single dial.
void apply_redial(ScreenReading& reading, int line_no, std::string_view values, unsigned& seen) {
    if ((seen & SEEN_REDIAL) != 0) add_problem(reading, line_no, false, "redial given again; this value counts");
    seen |= SEEN_REDIAL;
    std::size_t pos = 0;
    const std::string_view count = next_word(values, pos);
    const std::string_view secs = next_word(values, pos);
    int c = 0, w = 0;
    // A count above 0 needs its seconds; a count of 0 may stand alone, and seconds given with it
    // need only be a number of up to three digits. "redial 3 60" gives 3 and 60, "redial 0" and
    // "redial 0 5" both pass, and "redial 3" or a third word does not.
    if (!next_word(values, pos).empty() || !parse_count(count, 1, c) || c > 5 ||
        (c > 0 && (!parse_count(secs, 3, w) || w < 10 || w > 300)) || (c == 0 && !secs.empty() && !parse_count(secs, 3, w))) {
        add_problem(reading, line_no, false,
                    "redial: bad value " + quoted(values) + " (COUNT 0 to 5, then SECONDS 10 to 300)");
        return;
    }
    // Both values are stored together after all the checks, so a bad line cannot leave a count
    // without its pause.
    reading.cfg.redial_count = c;
    reading.cfg.redial_seconds = c > 0 ? w : 0;
}

// The words of the BBS's place in the numbering plan and of the numbers taken. A mistake in
// them could let a number through: errors, but for an allow-type that cannot be taken.
// False when `word` is none of them.
bool apply_plan_line(ScreenReading& reading, int line_no, std::string_view word, std::string_view values,
                     unsigned& seen) {
    ScreenConfig& cfg = reading.cfg;
    const bool bbs_number = same_nocase(word, "bbs-number");
    if (bbs_number || same_nocase(word, "country")) {
        const char* name = bbs_number ? "bbs-number" : "country";
        const unsigned bit = bbs_number ? SEEN_BBS_NUMBER : SEEN_COUNTRY;
        // A block or allow pattern is brought to its stored form with the plan in force at its
        // line. A plan that came later would leave the earlier patterns in a form made for another
        // plan.
        if ((seen & SEEN_PATTERN) != 0) {
            add_problem(reading, line_no, true, std::string(name) + " comes before any block or allow");
            return true;
        }
        if ((seen & bit) != 0) add_problem(reading, line_no, false, std::string(name) + " given again; this value counts");
        seen |= bit;
        if (values.empty()) {
            add_problem(reading, line_no, true, std::string(name) + ": a value is missing");
            return true;
        }
        // Worked out in a local first, so a line that fails keeps the plan set before it.
        Plan plan;
        std::string why;
        if (!(bbs_number ? plan_of_bbs_number(values, plan, why) : plan_of_country(values, plan, why))) {
            add_problem(reading, line_no, true, std::string(name) + ": " + quoted(values) + ": " + why);
            return true;
        }
        // With both, the number's country must be the one named (its area code is kept).
        const bool other_given = (seen & (bbs_number ? SEEN_COUNTRY : SEEN_BBS_NUMBER)) != 0;
        // A line that failed has set its bit in `seen` too, so the region must also be filled in
        // before the two calling codes are compared.
        if (other_given && !cfg.plan.region.empty() && plan.calling_code != cfg.plan.calling_code) {
            add_problem(reading, line_no, true, "bbs-number and country name different countries");
            return true;
        }
        // Needed only when country is the second of the two: its plan would otherwise replace the
        // one that holds the area code. In the other order the plan from the number is stored as
        // it is.
        if (!bbs_number && other_given) plan.area = cfg.plan.area;
        cfg.plan = plan;
    } else if (same_nocase(word, "international")) {
        if ((seen & SEEN_INTERNATIONAL) != 0)
            add_problem(reading, line_no, false, "international given again; this value counts");
        seen |= SEEN_INTERNATIONAL;
        if (same_nocase(values, "yes")) {
            cfg.international = true;
        } else if (same_nocase(values, "no")) {
            cfg.international = false;
        } else {
            add_problem(reading, line_no, true, "international: yes or no, not " + quoted(values));
        }
    } else if (same_nocase(word, "allow-type") || same_nocase(word, "block-type")) {
        // The word is known to be one of the two by now, so its first letter tells them apart.
        const bool allow = lower(word[0]) == 'a';
        NumberType type{};
        if (!type_of_word(values, type)) {
            add_problem(reading, line_no, !allow,
                        std::string(allow ? "allow-type" : "block-type") + ": unknown type " + quoted(values) +
                            " (fixed-line, mobile, voip, premium-rate, ...)");
        } else if (!allow) {
            // Blocked types are gathered in a mask of their own, so an allow-type line for the
            // same type, before or after, does not wipe the block out.
            cfg.blocked_types |= type_bit(type);
        } else if ((LIFTABLE_TYPES & type_bit(type)) == 0 && (DEFAULT_TYPES & type_bit(type)) == 0) {
            add_problem(reading, line_no, false,
                        std::string("allow-type: ") + type_word(type) + " numbers are never called back");
        } else {
            cfg.types |= type_bit(type);
        }
    } else {
        // False only for a word not known here, which the caller then reports. A known word with a
        // bad value gives true, as its problem is already noted.
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Loads on the first call and gives the same object from then on, so a change to screen.cfg during
// the session is not seen. use_plan comes in the same step, before any caller has the reading,
// because log_number_key works with the active plan and not with one handed to it.
ScreenReading& loaded_screening() {
    static std::optional<ScreenReading> reading;
    if (!reading) {
        reading = load_screen_config();
        use_plan(reading->cfg.plan);
    }
    return *reading;
}

}  // namespace

// Gives the plan without reporting problems, so search_user can ask for it and write nothing to
// the console or the log.
const Plan& session_plan() { return loaded_screening().cfg.plan; }

const ScreenReading& session_screening() {
    // Problems are told once per process, by the first call, and `told` is set before the loop so
    // that the telling cannot start itself again. activity_log puts "NULL" into an empty
    // whole_number, so with problems to report the first call can change that global.
    static bool told = false;
    const ScreenReading& reading = loaded_screening();
    if (!told) {
        told = true;
        for (const ScreenProblem& p : reading.problems) {
            const std::string text = problem_text(p);
            con_printf("\n%s\n", text.c_str());
            activity_log(text.c_str());
        }
    }
    return reading;
}

namespace {

std::string session_home() { return home_area_code(setup, session_screening().cfg.plan); }

}  // namespace

// Puts no trunk digit in front: area 212 and local 5556789 give "2125556789", and a local call
// gives "5556789".
std::string dialled_number(bool long_distance, const char* area, const char* local) {
    return long_distance ? std::string(area) + local : std::string(local);
}

// Empty means the BBS's own area code is not known: the field is not three digits, or
// screen_areacode refuses it. The function handed to screen_areacode does nothing, so its messages
// are dropped here.
std::string home_area_code(const SETUP_REC& rec) {
    const std::string area(field_text(rec.area_code));
    if (area.size() != 3 || !all_digits(area)) return {};
    // Only an area code a caller could enter can be the caller's own.
    return screen_areacode(area.c_str(), [](const char*, const char*) {}) != 0 ? area : std::string();
}

// An area code from screen.cfg goes before the one in the setup record. The setup record is used
// when the plan has no three-digit area or another calling code than 1.
std::string home_area_code(const SETUP_REC& rec, const Plan& plan) {
    if (plan.calling_code == 1 && plan.area.size() == 3) return plan.area;
    return home_area_code(rec);
}

// With home 212, the local 5556789 and the long-distance 212 5556789 both give {5556789,
// 2125556789}, so a rule written either way meets both. 415 5556789 has no local form, and a local
// number has no full form while home is unknown.
NumberForms number_forms(bool long_distance, const char* area, const char* local,
                         std::string_view home) {
    if (!long_distance) return {local, home.empty() ? std::string() : std::string(home) + local};
    if (!home.empty() && home == area) return {local, std::string(area) + local};
    return {std::string(), std::string(area) + local};
}

// The local form is preferred, so a number in the home area has one key however it was dialled.
// number_forms fills at least one of the two, given a local number.
std::string number_key(const NumberForms& forms) {
    return forms.local.empty() ? forms.full : forms.local;
}

std::string log_number_key(std::string_view word, std::string_view home) {
    const Plan& plan = active_plan();
    if (!plan.north_american()) {
        std::string key = number_key_of(word, plan);
        // A word that gives no key, perhaps the "NULL" activity_log writes for a missing number,
        // stands for itself, so it does not turn into an empty key that equals other empty ones.
        return key.empty() ? std::string(word) : key;
    }
    // With home 212, "2125556789" becomes "5556789" and "4155556789" stays whole. The words of
    // user.dat and activity.log both pass through here, so a change alters which old records
    // match.
    if (home.size() == 3 && word.size() == 10 && word.substr(0, 3) == home && all_digits(word))
        return std::string(word.substr(3));
    return std::string(word);
}

bool builtin_blocked(bool long_distance, const char* area, const char* local, std::string_view home,
                     const Plan& plan) {
    // The exchange is tested for local and long-distance calls alike, so 415 900 5555 is stopped
    // here too. Only numbers outside the home area go on to the check against the numbering plan.
    if (std::strlen(local) >= 3 && listed(BLOCKED_EXCHANGES, local)) return true;
    if (!long_distance || area == home) return false;
    return north_american_refused(std::string(area) + local, plan);
}

// The score is the number of digits a pattern pins down, or -1 for no match. A pattern that meets
// the local form gets 3 more for the area code it implies, so both ways of writing a rule weigh
// the same. For the local 5556789 with home 212, "555*" scores 3 + 3 = 6, "212555*" scores 6,
// "212*" scores 3 and "*" scores 0.
int pattern_score(std::string_view pattern, const NumberForms& forms) {
    const bool prefix = !pattern.empty() && pattern.back() == '*';
    if (prefix) pattern.remove_suffix(1);
    int best = -1;
    auto against = [&](std::string_view form, int implied) {
        if (form.empty()) return;
        // A prefix longer than the form cannot match, since substr then gives fewer characters
        // than the pattern has.
        const bool match = prefix ? form.substr(0, pattern.size()) == pattern : form == pattern;
        // "*" alone pins nothing down, not even the area code.
        if (match) best = std::max(best, static_cast<int>(pattern.size()) + (pattern.empty() ? 0 : implied));
    };
    against(forms.local, 3);
    against(forms.full, 0);
    return best;
}

// The most exact pattern wins, and a block wins a tie. With block "555*" (6) and allow "5556789"
// (7 + 3 = 10) that one number is let through and the rest of 555 is not. Order in the file plays
// no part.
bool number_blocked(const ScreenConfig& cfg, bool long_distance, const char* area,
                    const char* local, std::string_view home) {
    const NumberForms forms = number_forms(long_distance, area, local, home);
    auto best = [&](const std::vector<std::string>& patterns) {
        int score = -1;
        for (const std::string& p : patterns) score = std::max(score, pattern_score(p, forms));
        return score;
    };
    const int block = best(cfg.blocks);
    const int allow = best(cfg.allows);
    // The built-in rules count only when no pattern matches, so an allow that matches, even "*",
    // lifts them.
    if (block < 0 && allow < 0) return builtin_blocked(long_distance, area, local, home, cfg.plan);
    return block >= allow;
}

namespace {

// The best score of `patterns` against a key: the pattern's length, -1 when none matches.
int key_score(const std::vector<std::string>& patterns, std::string_view key, std::string* best) {
    // Unlike pattern_score, nothing is added for an implied area code, because a key has one form
    // only. The comparison below is strict, so of equally long patterns the first in the file is
    // the one given in `best`.
    int score = -1;
    for (const std::string& p : patterns) {
        const bool prefix = !p.empty() && p.back() == '*';
        const std::string_view digits = prefix ? std::string_view(p).substr(0, p.size() - 1) : std::string_view(p);
        const bool match = prefix ? key.substr(0, digits.size()) == digits : key == digits;
        if (match && static_cast<int>(digits.size()) > score) {
            score = static_cast<int>(digits.size());
            if (best != nullptr) *best = p;
        }
    }
    return score;
}

}  // namespace

// The built-in exchanges are not consulted: a key that no pattern matches is not blocked. The test
// for block >= 0 is needed because two scores of -1 would otherwise count as a tie and block the
// number.
bool key_blocked(const ScreenConfig& cfg, std::string_view key) {
    const int block = key_score(cfg.blocks, key, nullptr);
    const int allow = key_score(cfg.allows, key, nullptr);
    return block >= 0 && block >= allow;
}

// Uses the same scores and the same tie rule as key_blocked, so the pattern named is the one that
// decided. Empty when no pattern matched.
std::string deciding_pattern(const ScreenConfig& cfg, std::string_view key) {
    std::string block, allow;
    const int b = key_score(cfg.blocks, key, &block);
    const int a = key_score(cfg.allows, key, &allow);
    if (b < 0 && a < 0) return {};
    return b >= a ? "block " + block : "allow " + allow;
}

// Gives bare digits with an optional final '*', the form the scorers compare. "(212) 555-6789"
// becomes "2125556789", and "*" alone is kept. An empty result means failure, with the reason in
// `why`.
std::string normal_pattern(std::string_view text, std::string& why) {
    std::string digits;
    bool prefix = false;
    for (char c : text) {
        // Even a blank after the '*' is refused, so the caller trims the value first.
        if (prefix) {
            why = "'*' comes only at the end";
            return {};
        }
        if (is_digit(c)) {
            digits += c;
        } else if (c == '*') {
            prefix = true;
        } else if (!(blank(c) || c == '-' || c == '.' || c == '(' || c == ')')) {
            why = "only digits, - . ( ) spaces and a final *";
            return {};
        }
    }
    // 1-212-555-6789 is the number 212 555-6789.
    if (!prefix && digits.size() == MAX_PATTERN_DIGITS + 1 && digits[0] == '1') digits.erase(0, 1);
    if (prefix && digits.size() > MAX_PATTERN_DIGITS) {
        why = "more than 10 digits before the *";
    } else if (!prefix && digits.size() != 7 && digits.size() != MAX_PATTERN_DIGITS) {
        why = "7 digits, or 10 with the area code";
    } else if (!digits.empty() && (digits[0] == '0' || digits[0] == '1')) {
        // The leading 1 is dropped above only from a whole number, so the prefix "1212*" is
        // refused here and has to be written "212*".
        why = "no number begins with 0 or 1";
    } else if (!prefix && digits.size() == MAX_PATTERN_DIGITS && (digits[3] == '0' || digits[3] == '1')) {
        // The fourth of ten digits is the first of the local number; the length test before it
        // makes the index valid.
        why = "no local number begins with 0 or 1";
    } else {
        return prefix ? digits + "*" : digits;
    }
    return {};
}

std::string problem_text(const ScreenProblem& problem) {
    return "screen.cfg:" + std::to_string(problem.line) + (problem.error ? ": error: " : ": warning: ") +
           problem.message;
}

// A file that could not be read counts as an error even though it has no entry in `problems`.
bool ScreenReading::has_errors() const {
    return read_error != 0 ||
           std::any_of(problems.begin(), problems.end(), [](const ScreenProblem& p) { return p.error; });
}

void apply_screen_line(ScreenReading& reading, std::string_view line, int line_no, unsigned& seen) {
    // A '#' ends the line wherever it stands, even inside a value. Without one, find gives npos
    // and the whole line is kept; a line that is only a remark comes out empty and is skipped.
    line = line.substr(0, line.find('#'));
    std::size_t pos = 0;
    const std::string_view word = next_word(line, pos);
    if (word.empty()) return;
    const std::string_view values = trimmed(line.substr(pos));
    ScreenConfig& cfg = reading.cfg;
    const bool block = same_nocase(word, "block");
    if (block || same_nocase(word, "allow")) {
        // A block the door cannot take could let a number through; an allow never could.
        const char* kind = block ? "block" : "allow";
        seen |= SEEN_PATTERN;  // even a bad one: the country words come first
        if (values.empty()) {
            add_problem(reading, line_no, block, std::string(kind) + ": a number or a prefix is missing");
            return;
        }
        std::string why;
        // The plan used is the one set by the lines above this one, or the default when there was
        // none.
        std::string pattern = cfg.plan.north_american() ? normal_pattern(values, why)
                                                        : plan_pattern(values, cfg.plan, why);
        if (pattern.empty()) {
            add_problem(reading, line_no, block,
                        std::string(kind) + ": bad pattern " + quoted(values) + ": " + why);
            return;
        }
        (block ? cfg.blocks : cfg.allows).push_back(std::move(pattern));
    } else if (same_nocase(word, "max-per-number")) {
        apply_setting(reading, line_no, "max-per-number", values, SEEN_MAX_PER_NUMBER, seen,
                      cfg.max_per_number, 0, 999999, true);
    } else if (same_nocase(word, "max-per-user")) {
        apply_setting(reading, line_no, "max-per-user", values, SEEN_MAX_PER_USER, seen,
                      cfg.max_per_user, 0, 999999, true);
    } else if (same_nocase(word, "dial-wait")) {
        // How long a dial may ring changes no rule: the default stays.
        apply_setting(reading, line_no, "dial-wait", values, SEEN_DIAL_WAIT, seen, cfg.dial_wait,
                      30, 255, false);
    } else if (same_nocase(word, "carrier")) {
        apply_carrier(reading, line_no, values, seen);
    } else if (same_nocase(word, "redial")) {
        apply_redial(reading, line_no, values, seen);
    } else if (same_nocase(word, "validate-wait")) {
        // Nor does how long validate may run.
        apply_setting(reading, line_no, "validate-wait", values, SEEN_VALIDATE_WAIT, seen,
                      cfg.validate_wait, 10, 3600, false);
    } else if (!apply_plan_line(reading, line_no, word, values, seen)) {
        // It may have been meant as a block.
        add_problem(reading, line_no, true, "unknown word " + quoted(word));
    }
}

namespace {

template <typename Source>
void read_screen_lines(Source source, ScreenReading& reading, std::size_t block) {
    // Filled apart and moved over at the end, so the caller gets either all the lines or none of
    // them.
    ScreenReading read;
    read.exists = reading.exists;
    int line_no = 0;
    unsigned seen = 0;
    // The 3 extra bytes leave room for the byte order mark: a first line of 256 characters with
    // the mark is 259 bytes and arrives uncut. The limit of 256 is then tested again after the
    // mark is gone.
    const int err = for_each_line(source, block, MAX_CONFIG_LINE + 3, [&](std::string_view line, bool cut) {
        ++line_no;
        // Windows editors start a UTF-8 file with a byte order mark.
        if (line_no == 1 && line.substr(0, 3) == UTF8_BOM) line.remove_prefix(3);
        if (cut || line.size() > MAX_CONFIG_LINE) {
            add_problem(read, line_no, true, "line too long (more than 256 characters)");
            return;
        }
        apply_screen_line(read, line, line_no, seen);
    });
    // What was read before the failure is dropped, problems included, because a missing later
    // block could let a number through. `exists` is kept.
    if (err != 0) {
        reading = ScreenReading{};
        reading.exists = read.exists;
        reading.read_error = err;
        return;
    }
    reading = std::move(read);
}

}  // namespace

// Reads on from where `fd` stands and leaves it open; load_screen_config closes it.
void read_screen_config(int fd, ScreenReading& reading, std::size_t block) {
    read_screen_lines(file_source(fd), reading, block);
}

void read_screen_text(std::string_view text, ScreenReading& reading, std::size_t block) {
    read_screen_lines(text_source(text), reading, block);
}

ScreenReading load_screen_config() {
    ScreenReading reading;
    const int fd = open_door_file("screen.cfg", O_RDONLY);
    if (fd < 0) {
        // Missing: the built-in rules. Anything else that is there cannot be read.
        if (errno != ENOENT) {
            reading.exists = true;
            reading.read_error = errno;
        }
        // For a missing file, `exists` is false, read_error is 0 and the settings keep their
        // defaults, so the door works without a screen.cfg.
        return reading;
    }
    reading.exists = true;
    read_screen_config(fd, reading);
    close(fd);
    return reading;
}

std::string describe_rules(const ScreenConfig& cfg, std::string_view home) {
    std::string out;
    auto patterns = [&](const char* word, const std::vector<std::string>& list) {
        out += word;
        if (list.empty()) out += " (none)";
        for (const std::string& p : list) out += " " + p;
        out += "\n";
    };
    // 0 is shown as no limit because limit_reached passes over a limit of 0.
    auto limit = [&](const char* word, int value) {
        out += std::string(word) + " " + std::to_string(value) + (value == 0 ? " (no limit)\n" : "\n");
    };
    if (!cfg.plan.north_american()) {
        out += "country " + cfg.plan.region + " (+" + std::to_string(cfg.plan.calling_code) + ")" +
               (cfg.plan.area.empty() ? std::string(", no area code") : ", area code " + cfg.plan.area) + "\n";
        out += "fixed rules (no allow lifts them): numbers that are not valid, emergency and short numbers, "
               "any holding 1234\n";
        out += "types taken:";
        // Goes through the types by number up to `unknown`, so a type numbered after `unknown`
        // would not be listed.
        for (int t = 0; t <= static_cast<int>(NumberType::unknown); ++t) {
            if ((cfg.taken_types() & type_bit(static_cast<NumberType>(t))) != 0)
                out += std::string(" ") + type_word(static_cast<NumberType>(t));
        }
        out += "\ninternational " + std::string(cfg.international ? "yes" : "no") + "\n";
    } else {
        if (cfg.plan.calling_code == 1)
            out += "country " + cfg.plan.region + " (+1)" + (cfg.plan.area.empty() ? "" : ", area code " + cfg.plan.area) + "\n";
        // This text is written by hand and not drawn from the checks, so a change to the fixed
        // rules must be repeated here. The exchanges below come from BLOCKED_EXCHANGES itself.
        out += "fixed rules (no allow lifts them): area codes 0xx 1xx 8xx 9xx 411; numbers 0xxxxxx 1xxxxxx "
               "911xxxx 411xxxx 976xxxx and any holding 1234\n";
        out += "built-in blocks: exchanges";
        for (const char* e : BLOCKED_EXCHANGES) out += std::string(" ") + e;
        out += "; long-distance numbers the numbering plan gives as not valid, not geographic or of "
               "another country\n";
    }
    patterns("block", cfg.blocks);
    patterns("allow", cfg.allows);
    limit("max-per-number", cfg.max_per_number);
    limit("max-per-user", cfg.max_per_user);
    out += "dial-wait " + std::to_string(cfg.dial_wait) + "\n";
    out += cfg.carrier == ScreenConfig::Carrier::results ? "carrier results (the call is up from CONNECT to NO CARRIER)\n"
           : cfg.carrier == ScreenConfig::Carrier::dcd  ? "carrier dcd\n"
                                                         : "carrier dcd (results where the line has no modem-control lines)\n";
    if (cfg.redial_count == 0)
        out += "redial 0 (one dial)\n";
    else
        out += "redial " + std::to_string(cfg.redial_count) + " " + std::to_string(cfg.redial_seconds) +
               " (after BUSY, NO ANSWER or NO CARRIER, up to " + std::to_string(cfg.redial_count) + " more dials " +
               std::to_string(cfg.redial_seconds) + " s apart)\n";
    out += "validate-wait " + std::to_string(cfg.validate_wait) + "\n";
    if (!home.empty())
        out += "area code " + std::string(home) + ": long-distance numbers in it count as local\n";
    return out;
}

namespace {

template <typename Source>
int count_lines(Source source, std::string_view number_key, std::string_view user_word,
                std::string_view home, const date& d, const time& t, CallbackCount& count,
                std::size_t block) {
    // A line exactly 24 hours old no longer counts. At 10:00:00 on 3/2, a call-back of 3/1
    // 10:00:00 is out and one of 10:00:01 is in.
    const std::int64_t since = clock_stamp(d, t) - 24 * 60 * 60;
    constexpr std::string_view tail = CALLBACK_MESSAGE;
    // Counted apart from `count`, so a read that fails midway adds nothing. On success the totals
    // are added, which lets one CallbackCount run over activity.log and then activity.log.1.
    CallbackCount found;
    const int err = for_each_line(source, block, LINE_SIZE, [&](std::string_view line, bool cut) {
        // Most lines are other events: the message at the end rules them out cheaply.
        if (cut || line.size() <= tail.size() || line.substr(line.size() - tail.size()) != tail)
            return;
        std::size_t pos = 0;
        const std::string_view called = next_word(line, pos);
        const std::string_view name = next_word(line, pos);
        const std::string_view day = next_word(line, pos);
        const std::string_view clock = next_word(line, pos);
        // After four words the rest must be one blank and the message, nothing else. An event
        // whose text merely ends in "Beginning dial back" has more after the time and is not
        // counted. The length is tested first, which also makes line[pos] a valid index.
        if (pos + 1 + tail.size() != line.size() || line[pos] != ' ') return;
        // Later than "now" counts too: a clock set back (or the hour the clocks go back) must
        // not free a number.
        const std::int64_t stamp = log_stamp(day, clock);
        if (stamp < 0 || stamp <= since) return;
        // One line can raise both counts. The logged number is brought to the same kind of key as
        // the one asked for, so with home 212 an entry 2125556789 counts for 5556789.
        if (log_number_key(called, home) == number_key) ++found.by_number;
        if (same_nocase(name, user_word)) ++found.by_user;
    });
    if (err != 0) return err;
    count.by_number += found.by_number;
    count.by_user += found.by_user;
    return 0;
}

}  // namespace

int count_callbacks(int fd, std::string_view number_key, std::string_view user_word,
                    std::string_view home, const date& d, const time& t, CallbackCount& count,
                    std::size_t block) {
    return count_lines(file_source(fd), number_key, user_word, home, d, t, count, block);
}

int count_callbacks_in(std::string_view log, std::string_view number_key, std::string_view user_word,
                       std::string_view home, const date& d, const time& t, CallbackCount& count,
                       std::size_t block) {
    return count_lines(text_source(log), number_key, user_word, home, d, t, count, block);
}

// The call-back being asked for is not in the count yet, hence >=: with a limit of 3, three found
// refuse the fourth. Each limit works alone, and 0 switches it off.
bool limit_reached(const ScreenConfig& cfg, const CallbackCount& count) {
    return (cfg.max_per_number > 0 && count.by_number >= cfg.max_per_number) ||
           (cfg.max_per_user > 0 && count.by_user >= cfg.max_per_user);
}

// Returns the descriptor that holds the lock; the caller closes it to let go. On failure gives -1
// with errno set, EWOULDBLOCK when the time ran out. The deadline is looked at after a try, so
// even a wait of 0 tries once.
int take_callback_lock(int wait_ms) {
    const kit::ms_t deadline = kit::now_ms() + wait_ms;
    for (;;) {
        // Created when missing, so the first call-back ever has a file to lock as well.
        const int fd = open_record_file("activity.log", O_RDONLY | O_CREAT);
        if (fd < 0) return -1;
        // Asks without blocking and sleeps between tries, so the deadline and quit_if_signalled
        // get their turn while another door holds the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The file locked must still be the log: rotation may have renamed it meanwhile.
            struct stat held{}, named{};
            if (fstat(fd, &held) == 0 &&
                fstatat(workdir_fd, door_file_name("activity.log").c_str(), &named, 0) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return fd;
            // The locked file is no longer the one named activity.log. A lock on it would not keep
            // out doors that open the new log, so it is given up and the name opened again.
            close(fd);
        } else {
            // Saved before close, which may change errno.
            const int err = errno;
            close(fd);
            if (err != EWOULDBLOCK && err != EINTR) {
                errno = err;
                return -1;
            }
        }
        if (kit::now_ms() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        quit_if_signalled();
        kit::sleep_ms(LOCK_STEP_MS);
    }
}

// Returns 1 when the number may be called. With a screen.cfg that is unreadable or has errors
// every number is refused, since the line not understood may have been the block for this one;
// warnings alone do not refuse.
int number_may_be_called() {
    const ScreenReading& reading = session_screening();
    if (reading.read_error != 0) {
        const std::string reason = std::string("Cannot read screen.cfg: ") + door_file_error(reading.read_error);
        refuse_call_back(reason.c_str());
        return 0;
    }
    if (reading.has_errors()) {
        refuse_call_back("errors in screen.cfg (quor --check lists them)");
        return 0;
    }
    if (!reading.cfg.plan.north_american()) {
        // The entry has set the number as the door dials it.
        if (!key_blocked(reading.cfg, number_key_of(whole_number, reading.cfg.plan))) return 1;
        send_ch_string("\r\nThat number cannot be called back.\r\n");
        activity_log("Blocked number");
        return 0;
    }
    // This path judges ld, areacode and number and not whole_number, which is filled in below only
    // for the log line of a refusal.
    if (!number_blocked(reading.cfg, ld == 1, areacode, number, session_home())) return 1;
    // The log line names the number: the sysop sees what was tried.
    std::snprintf(whole_number, sizeof whole_number, "%s",
                  dialled_number(ld == 1, areacode, number).c_str());
    send_ch_string("\r\nThat number cannot be called back.\r\n");
    activity_log("Blocked number");
    return 0;
}

namespace {

// Counts the call-backs of the last 24 hours in activity.log (read from `log`) and in
// activity.log.1 when rotation left one. Returns 0, or a reason for the refusal.
const char* count_in_logs(int log, CallbackCount& count, std::string& reason) {
    const std::string home = session_home();
    // The number and the user name as the log writes them.
    char line[LINE_SIZE];
    // Passing the values through the log's own writer gives the same words as in the file, for
    // instance "John_Smith" for a name with a blank. The date and time are zeros because only the
    // first two words are used. The views taken from `line` hold until this function returns.
    format_log_line(line, whole_number, user, date{}, time{}, nullptr);
    std::size_t pos = 0;
    const std::string_view number_word = next_word(line, pos);
    const std::string_view user_word = next_word(line, pos);
    const std::string key(log_number_key(number_word, home));

    date d{};
    time t{};
    read_clock(d, t);
    // The count must start at the top of the log, wherever the descriptor stands.
    int err = lseek(log, 0, SEEK_SET) < 0 ? errno : 0;
    if (err == 0) err = count_callbacks(log, key, user_word, home, d, t, count);
    if (err != 0) {
        reason = std::string("Cannot read activity.log to count call-backs: ") + door_file_error(err);
        // Points into the caller's `reason`, so it holds while that string is unchanged. Null
        // means both logs were counted.
        return reason.c_str();
    }
    const int rotated = open_door_file("activity.log.1", O_RDONLY);
    // A missing activity.log.1 just means nothing to add. Any other failure refuses the call-back,
    // as a count that is too low could let one past the limit.
    err = rotated < 0 ? (errno == ENOENT ? 0 : errno)
                      : count_callbacks(rotated, key, user_word, home, d, t, count);
    if (rotated >= 0) close(rotated);
    if (err != 0) {
        reason = std::string("Cannot read activity.log.1 to count call-backs: ") + door_file_error(err);
        return reason.c_str();
    }
    return nullptr;
}

}  // namespace

int begin_call_back() {
    const ScreenConfig& cfg = session_screening().cfg;
    if (cfg.max_per_number == 0 && cfg.max_per_user == 0) {
        activity_log(CALLBACK_MESSAGE);  // nothing to count: a failed write is only told
        return 1;
    }
    // Count and record under one lock, so doors on other nodes asking at the same moment
    // count each other's call-backs.
    const int lock = take_callback_lock(LOCK_WAIT_MS);
    if (lock < 0) {
        const std::string reason =
            errno == EWOULDBLOCK ? std::string("activity.log stayed locked by another door")
                                 : std::string("Cannot read activity.log to count call-backs: ") +
                                       door_file_error(errno);
        refuse_call_back(reason.c_str());
        return 0;
    }
    CallbackCount count;
    std::string reason;
    int ok = 0;
    if (count_in_logs(lock, count, reason) != nullptr) {
        refuse_call_back(reason.c_str());
    } else if (limit_reached(cfg, count)) {
        // When both limits are reached, the caller is told about the number.
        const bool by_number = cfg.max_per_number > 0 && count.by_number >= cfg.max_per_number;
        send_ch_string(by_number
                           ? "\r\nToo many call-backs to that number today. Please try again tomorrow.\r\n"
                           : "\r\nToo many call-backs for you today. Please try again tomorrow.\r\n");
        activity_log("Call-back limit reached");
        dtr = 0;
    } else if (activity_log(CALLBACK_MESSAGE) != 0) {
        // Unrecorded, this call-back would never count against the limits.
        refuse_call_back("activity.log cannot be written to record the call-back");
    } else {
        ok = 1;
    }
    // Let go only after the line is written, so the next door to get the lock finds this call-back
    // in its count. The lock is advisory and activity_log writes through a descriptor of its own,
    // so holding it does not stop that write.
    close(lock);
    return ok;
}

// The caller sees only a general text; the reason goes to the console and the log. Sets dtr to 1,
// where a reached limit in begin_call_back sets it to 0.
void refuse_call_back(const char* reason) {
    send_ch_string("\r\nVerification is not available right now. Please try again later.\r\n");
    con_printf("\nCall-back refused: %s\n", reason);
    char message[LINE_SIZE];
    // A long reason is cut to the buffer here, and format_log_line cuts it again to what is left
    // after the number, user and time.
    std::snprintf(message, sizeof message, "Call-back refused: %s", reason);
    activity_log(message);  // when the log itself fails, it says so on the console
    dtr = 1;
}

}  // namespace quor
