// The call-back count over arbitrary activity.log bytes, in read blocks of a size the input
// chooses, against a model: lines split at LF with one CR dropped, longer than 132 bytes
// never counted; a counted line is four blank-separated words then " Beginning dial back"
// and nothing more, its date m/d/yyyy and time hh:mm:ss in range (1-2 digits, the year 1-5);
// it counts when stamped later than 24 hours before now (later than now too), by number (a
// ten-digit number in the home area code as its last seven digits) and by user (case aside).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "numlist.hpp"
#include "policy.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A decimal field of 1 to `max` digits in [lo, hi] taking the whole text.
bool field(const std::string& s, std::size_t max, long lo, long hi, long& out) {
    if (s.empty() || s.size() > max || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stol(s);
    return out >= lo && out <= hi;
}

bool split3(const std::string& s, char sep, std::string (&parts)[3]) {
    const std::size_t a = s.find(sep);
    if (a == std::string::npos) return false;
    const std::size_t b = s.find(sep, a + 1);
    if (b == std::string::npos) return false;
    parts[0] = s.substr(0, a);
    parts[1] = s.substr(a + 1, b - a - 1);
    parts[2] = s.substr(b + 1);
    return true;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1/1/0 by counting: whole years, then the months of this one.
long long day_number(long y, long m, long d) {
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long n = 365LL * y + (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400;
    return n + before[m - 1] + (m > 2 && leap(y) ? 1 : 0) + d;
}

long long model_stamp(const std::string& day, const std::string& clock) {
    std::string dp[3], cp[3];
    long mon, mday, year, h, mi, s;
    if (!split3(day, '/', dp) || !split3(clock, ':', cp)) return -1;
    if (!field(dp[0], 2, 1, 12, mon) || !field(dp[1], 2, 1, 31, mday) || !field(dp[2], 5, 0, 99999, year)) return -1;
    if (!field(cp[0], 2, 0, 23, h) || !field(cp[1], 2, 0, 59, mi) || !field(cp[2], 2, 0, 60, s)) return -1;
    return day_number(year, mon, mday) * 86400 + h * 3600 + mi * 60 + s;
}

std::string fold(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

quor::CallbackCount model_count(const std::string& log, const std::string& key, const std::string& user,
                                const std::string& home, long long now) {
    const std::string tail = " Beginning dial back";
    quor::CallbackCount c;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > quor::LINE_SIZE || line.size() < tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string head = line.substr(0, line.size() - tail.size());
        std::vector<std::string> w;
        std::string cur;
        for (char ch : head) {
            if (is_blank(ch)) {
                if (!cur.empty()) w.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        if (!cur.empty()) w.push_back(cur);
        // Exactly four words, the last one right before the tail.
        if (w.size() != 4 || head.empty() || is_blank(head.back())) continue;
        const long long stamp = model_stamp(w[2], w[3]);
        if (stamp < 0 || stamp <= now - 86400) continue;
        std::string number = w[0];
        if (home.size() == 3 && number.size() == 10 && number.compare(0, 3, home) == 0 &&
            number.find_first_not_of("0123456789") == std::string::npos)
            number = number.substr(3);
        if (number == key) ++c.by_number;
        if (fold(w[1]) == fold(user)) ++c.by_user;
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    // Block size, now (month, day, year offset, hour, minute, second), home area code or none.
    const std::size_t block = 1 + data[0] % 200;
    const quor::date d{static_cast<std::int16_t>(2020 + data[3] % 10), static_cast<std::uint8_t>(1 + data[2] % 28),
                       static_cast<std::uint8_t>(1 + data[1] % 12)};
    const quor::time t{static_cast<std::uint8_t>(data[5] % 60), static_cast<std::uint8_t>(data[4] % 24), 0,
                       static_cast<std::uint8_t>(data[6] % 60)};
    const std::string home = data[7] & 1 ? "212" : "";
    const std::string log(reinterpret_cast<const char*>(data + 8), size - 8);
    const long long now = day_number(d.da_year, d.da_mon, d.da_day) * 86400 + t.ti_hour * 3600 + t.ti_min * 60 + t.ti_sec;

    for (const auto& [key, user] : {std::pair<std::string, std::string>{"5550188", "Night_Owl"},
                                    {"2125550188", "night_owl"}, {"3055550188", "X"}}) {
        const quor::CallbackCount want = model_count(log, key, user, home, now);
        for (std::size_t b : {block, quor::READ_BLOCK}) {
            quor::CallbackCount got;
            got.by_number = 1;  // counts add to what is there
            FUZZ_CHECK(quor::count_callbacks_in(log, key, user, home, d, t, got, b) == 0);
            FUZZ_CHECK(got.by_number == want.by_number + 1);
            FUZZ_CHECK(got.by_user == want.by_user);
        }
    }
    return 0;
}
