#include "policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "console.hpp"
#include "files.hpp"
#include "ltimer.hpp"
#include "numlist.hpp"
#include "serial.hpp"

namespace quor {

namespace {

// Service codes the fixed rules leave through, premium, carrier access and test exchanges.
constexpr const char* BLOCKED_EXCHANGES[] = {"211", "311", "511", "611", "711",
                                             "811", "900", "950", "958", "959"};
// Area codes inside the numbering plan that are billed at international rates. Those
// beginning with 8 never pass the fixed rules; they stay listed so an allow reads the same
// for all of them.
constexpr const char* BLOCKED_AREA_CODES[] = {"242", "246", "264", "268", "284", "345", "441",
                                              "473", "649", "658", "664", "721", "758", "767",
                                              "784", "829", "849", "868", "869", "876"};

constexpr std::size_t MAX_CONFIG_LINE = 256;
constexpr std::size_t MAX_PATTERN_DIGITS = 10;  // area code and number
constexpr const char* CALLBACK_MESSAGE = "Beginning dial back";

template <std::size_t N>
bool listed(const char* const (&list)[N], const char* text) {
    for (const char* code : list) {
        if (std::strncmp(text, code, 3) == 0) return true;
    }
    return false;
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The next word of `text` at or after `pos` (blanks are spaces, tabs and CRs), moving `pos`
// past it; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (pos < text.size() && blank(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !blank(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Visits every line of `fd` without its line end, reading block by block. A line longer
// than `max_line` comes cut to that length, with `cut` set.
template <typename Visit>
int for_each_line(int fd, std::size_t max_line, Visit visit) {
    std::vector<char> buf(64 * 1024);
    std::size_t held = 0;
    bool skipping = false;  // the rest of a line already visited cut
    auto emit = [&](const char* p, std::size_t n) {
        const bool cut = n > max_line;
        if (cut) n = max_line;
        if (!cut && n > 0 && p[n - 1] == '\r') --n;
        visit(std::string_view(p, n), cut);
    };
    for (;;) {
        const ssize_t got = read(fd, buf.data() + held, buf.size() - held);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (const void* found = std::memchr(buf.data() + start, '\n', held - start)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buf.data());
            if (!skipping) emit(buf.data() + start, end - start);
            skipping = false;
            start = end + 1;
        }
        const std::size_t rest = held - start;
        if (!skipping && rest > max_line) {
            emit(buf.data() + start, rest);
            skipping = true;
        }
        if (skipping) {
            held = 0;
            continue;
        }
        std::memmove(buf.data(), buf.data() + start, rest);
        held = rest;
    }
    if (held > 0 && !skipping) emit(buf.data(), held);
    return 0;
}

bool valid_pattern(std::string_view p) {
    const bool prefix = !p.empty() && p.back() == '*';
    if (prefix) p.remove_suffix(1);
    if (!all_digits(p) || p.size() > MAX_PATTERN_DIGITS) return false;
    // A whole number is a local number or an area code and number; anything else never matches.
    return prefix || p.size() == 7 || p.size() == MAX_PATTERN_DIGITS;
}

bool parse_limit(std::string_view text, int& value) {
    if (text.empty() || text.size() > 6 || !all_digits(text)) return false;
    value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return true;
}

}  // namespace

// screen.cfg is read once a run, when a hook first needs it.
const ScreenConfig& session_config() {
    static std::optional<ScreenConfig> cfg;
    if (!cfg) cfg = load_screen_config();
    return *cfg;
}

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads a decimal field of `min_len` to `max_len` digits up to `sep` (or the end when sep is
// 0); true when it is there and within [lo, hi].
bool take_field(std::string_view& text, char sep, std::size_t min_len, std::size_t max_len, int lo,
                int hi, int& out) {
    std::size_t n = 0;
    int v = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n < max_len) v = v * 10 + (text[n++] - '0');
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
    int mon = 0, mday = 0, year = 0, h = 0, m = 0, s = 0;
    if (!take_field(day, '/', 1, 2, 1, 12, mon) || !take_field(day, '/', 1, 2, 1, 31, mday) ||
        !take_field(day, '\0', 1, 5, 0, 99999, year))
        return -1;
    if (!take_field(clock, ':', 1, 2, 0, 23, h) || !take_field(clock, ':', 1, 2, 0, 59, m) ||
        !take_field(clock, '\0', 1, 2, 0, 60, s))
        return -1;
    return days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday)) * 86400 +
           h * 3600 + m * 60 + s;
}

std::int64_t clock_stamp(const date& d, const time& t) {
    return days_from_civil(d.da_year, d.da_mon, d.da_day) * 86400 + t.ti_hour * 3600 +
           t.ti_min * 60 + t.ti_sec;
}

}  // namespace

std::string dialled_number(bool long_distance, const char* area, const char* local) {
    return long_distance ? std::string(area) + local : std::string(local);
}

bool builtin_blocked(bool long_distance, const char* area, const char* local) {
    if (std::strlen(local) >= 3 && listed(BLOCKED_EXCHANGES, local)) return true;
    return long_distance && std::strlen(area) >= 3 && listed(BLOCKED_AREA_CODES, area);
}

bool pattern_matches(std::string_view pattern, std::string_view dialled) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return dialled.substr(0, pattern.size()) == pattern;
    }
    return dialled == pattern;
}

bool number_blocked(const ScreenConfig& cfg, bool long_distance, const char* area,
                    const char* local) {
    const std::string dialled = dialled_number(long_distance, area, local);
    auto any_match = [&](const std::vector<std::string>& patterns) {
        for (const std::string& p : patterns) {
            if (pattern_matches(p, dialled)) return true;
        }
        return false;
    };
    if (any_match(cfg.blocks)) return true;
    return builtin_blocked(long_distance, area, local) && !any_match(cfg.allows);
}

const char* apply_screen_line(ScreenConfig& cfg, std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::size_t pos = 0;
    const std::string_view word = next_word(line, pos);
    if (word.empty()) return nullptr;
    const std::string_view value = next_word(line, pos);
    if (value.empty()) return "a value is missing";
    if (!next_word(line, pos).empty()) return "more than one value";
    const bool block = same_nocase(word, "block");
    if (block || same_nocase(word, "allow")) {
        if (!valid_pattern(value)) return "bad pattern";
        (block ? cfg.blocks : cfg.allows).emplace_back(value);
        return nullptr;
    }
    if (same_nocase(word, "dial-wait")) {
        int seconds = 0;
        if (!parse_limit(value, seconds) || seconds < 30 || seconds > 255) return "bad number (30 to 255)";
        cfg.dial_wait = seconds;
        return nullptr;
    }
    int* limit = same_nocase(word, "max-per-number") ? &cfg.max_per_number
                 : same_nocase(word, "max-per-user") ? &cfg.max_per_user
                                                     : nullptr;
    if (limit == nullptr) return "unknown word";
    if (!parse_limit(value, *limit)) return "bad number";
    return nullptr;
}

int read_screen_config(int fd, ScreenConfig& cfg) {
    ScreenConfig read = cfg;
    int line_no = 0;
    const int err = for_each_line(fd, MAX_CONFIG_LINE, [&](std::string_view line, bool cut) {
        ++line_no;
        const char* why = cut ? "line too long" : apply_screen_line(read, line);
        if (why != nullptr) con_printf("\nscreen.cfg line %d ignored: %s\n", line_no, why);
    });
    if (err == 0) cfg = std::move(read);
    return err;
}

ScreenConfig load_screen_config() {
    ScreenConfig cfg;
    const int fd = open_door_file("screen.cfg", O_RDONLY);
    int err = fd < 0 ? errno : read_screen_config(fd, cfg);
    if (fd >= 0) close(fd);
    if (err != 0 && err != ENOENT) {
        con_printf("\nCannot read screen.cfg: %s; using the built-in blocks and limits of %d\n",
                   door_file_error(err), DEFAULT_CALLBACK_LIMIT);
        cfg = ScreenConfig{};
    }
    return cfg;
}

int count_callbacks(int fd, std::string_view number_word, std::string_view user_word,
                    const date& d, const time& t, CallbackCount& count) {
    const std::int64_t until = clock_stamp(d, t);
    const std::int64_t since = until - 24 * 60 * 60;
    constexpr std::string_view tail = CALLBACK_MESSAGE;
    CallbackCount found;
    const int err = for_each_line(fd, LINE_SIZE, [&](std::string_view line, bool cut) {
        // Most lines are other events: the message at the end rules them out cheaply.
        if (cut || line.size() <= tail.size() || line.substr(line.size() - tail.size()) != tail)
            return;
        std::size_t pos = 0;
        const std::string_view called = next_word(line, pos);
        const std::string_view name = next_word(line, pos);
        const std::string_view day = next_word(line, pos);
        const std::string_view clock = next_word(line, pos);
        if (pos + 1 + tail.size() != line.size() || line[pos] != ' ') return;
        const std::int64_t stamp = log_stamp(day, clock);
        if (stamp < 0 || stamp <= since || stamp > until) return;
        if (called == number_word) ++found.by_number;
        if (same_nocase(name, user_word)) ++found.by_user;
    });
    if (err == 0) count = found;
    return err;
}

bool limit_reached(const ScreenConfig& cfg, const CallbackCount& count) {
    return (cfg.max_per_number > 0 && count.by_number >= cfg.max_per_number) ||
           (cfg.max_per_user > 0 && count.by_user >= cfg.max_per_user);
}

int number_may_be_called() {
    if (!number_blocked(session_config(), ld == 1, areacode, number)) return 1;
    // The log line names the number: the sysop sees what was tried.
    std::snprintf(whole_number, sizeof whole_number, "%s",
                  dialled_number(ld == 1, areacode, number).c_str());
    send_ch_string("\r\nThat number cannot be called back.\r\n");
    activity_log("Blocked number");
    return 0;
}

int within_callback_limits() {
    const ScreenConfig& cfg = session_config();
    if (cfg.max_per_number == 0 && cfg.max_per_user == 0) return 1;
    // The number and the user name as the log writes them.
    char line[LINE_SIZE];
    format_log_line(line, whole_number, user, date{}, time{}, nullptr);
    std::size_t pos = 0;
    const std::string_view number_word = next_word(line, pos);
    const std::string_view user_word = next_word(line, pos);

    date d{};
    time t{};
    read_clock(d, t);
    const int fd = open_door_file("activity.log", O_RDONLY);
    CallbackCount count;
    const int err = fd < 0 ? errno : count_callbacks(fd, number_word, user_word, d, t, count);
    if (fd >= 0) close(fd);
    if (err != 0 && err != ENOENT) {
        // Without the log nothing can be counted; the call-back goes on.
        con_printf("\nCannot read activity.log to count call-backs: %s\n", door_file_error(err));
        return 1;
    }
    if (!limit_reached(cfg, count)) return 1;
    send_ch_string("\r\nToo many call-backs to that number today. Please try again tomorrow.\r\n");
    activity_log("Call-back limit reached");
    dtr = 0;
    return 0;
}

void refuse_call_back(const char* reason) {
    send_ch_string("\r\nVerification is not available right now. Please try again later.\r\n");
    con_printf("\nCall-back refused: %s\n", reason);
    char message[LINE_SIZE];
    std::snprintf(message, sizeof message, "Call-back refused: %s", reason);
    activity_log(message);  // when the log itself fails, it says so on the console
    dtr = 1;
}

}  // namespace quor
