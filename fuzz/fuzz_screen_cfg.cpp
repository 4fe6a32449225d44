// screen.cfg: the reader over arbitrary bytes, in read blocks of a size the input chooses
// (lines straddle them), against a model of the rules written apart from the reader: lines
// split at LF with one CR dropped, a byte order mark on line 1, more than 256 characters an
// error; the rest of a line after '#' ignored; block and allow take the digits of their text
// (spaces - . ( ) between them, a final *), a whole number of 7 or 10 digits (a leading 1
// before ten dropped), never beginning with 0 or 1; the limits, dial-wait and validate-wait
// one number in range, the last given counting; carrier dcd|results; redial COUNT (0 to 5) and,
// for a count above 0, SECONDS (10 to 300). A bad block, limit or word is an error, a bad
// allow, dial-wait, validate-wait, carrier or redial a warning.
// The words of the BBS's country (bbs-number, country) take the numbering plan's word on
// the number or the code given, come before any pattern, and turn the patterns after them
// to the plan's forms; international yes|no; allow-type and block-type take the plan's type
// words. Every pattern taken matches the number it names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "policy.hpp"

namespace {

struct Model {
    quor::Plan plan;
    std::vector<std::string> blocks, allows;
    int per_number = 3, per_user = 3, dial_wait = 40, validate_wait = 120;
    bool carrier_results = false, carrier_dcd = false;  // neither: the line decides
    int redial_count = 0, redial_seconds = 0;
    std::vector<std::pair<int, bool>> problems;  // line, error
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : s) {
        if (is_blank(c)) {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
}

// The pattern the model takes from a value, or "" when it is bad.
std::string model_pattern(const std::string& value) {
    std::string digits;
    std::size_t stars = 0;
    for (char c : value) {
        if (stars != 0) return "";  // nothing after the *
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '*') {
            ++stars;
        } else if (c == '\0' || std::strchr(" \t\r-.()", c) == nullptr) {
            return "";
        }
    }
    if (stars == 0 && digits.size() == 11 && digits[0] == '1') digits = digits.substr(1);
    if (stars == 1 ? digits.size() > 10 : (digits.size() != 7 && digits.size() != 10)) return "";
    if (!digits.empty() && (digits[0] == '0' || digits[0] == '1')) return "";
    if (stars == 0 && digits.size() == 10 && (digits[3] == '0' || digits[3] == '1')) return "";
    return stars == 1 ? digits + "*" : digits;
}

void model_line(Model& m, std::string line, int no, unsigned& seen) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> w = words(line);
    if (w.empty()) return;
    const std::string key = lower(w[0]);
    if (key == "block" || key == "allow") {
        const std::size_t at = line.find(w[0]) + w[0].size();
        std::string value = line.substr(at);
        while (!value.empty() && is_blank(value.front())) value.erase(0, 1);
        while (!value.empty() && is_blank(value.back())) value.pop_back();
        seen |= 8192;
        std::string why;
        const std::string p = value.empty()                  ? ""
                              : m.plan.north_american() ? model_pattern(value)
                                                        : quor::plan_pattern(value, m.plan, why);
        if (p.empty())
            m.problems.push_back({no, key == "block"});
        else
            (key == "block" ? m.blocks : m.allows).push_back(p);
        return;
    }
    struct Setting {
        const char* name;
        int* value;
        int lo, hi;
        bool error;
        unsigned bit;
    } settings[] = {{"max-per-number", &m.per_number, 0, 999999, true, 1},
                    {"max-per-user", &m.per_user, 0, 999999, true, 2},
                    {"dial-wait", &m.dial_wait, 30, 255, false, 4},
                    {"validate-wait", &m.validate_wait, 10, 3600, false, 8}};
    std::string rest = line.substr(line.find(w[0]) + w[0].size());
    while (!rest.empty() && is_blank(rest.front())) rest.erase(0, 1);
    while (!rest.empty() && is_blank(rest.back())) rest.pop_back();
    if (key == "bbs-number" || key == "country") {
        const bool number = key == "bbs-number";
        const unsigned bit = number ? 1024 : 2048;
        if (seen & 8192) {
            m.problems.push_back({no, true});
            return;
        }
        if (seen & bit) m.problems.push_back({no, false});
        seen |= bit;
        quor::Plan plan;
        std::string why;
        if (rest.empty() || !(number ? quor::plan_of_bbs_number(rest, plan, why) : quor::plan_of_country(rest, plan, why))) {
            m.problems.push_back({no, true});
            return;
        }
        const bool other = (seen & (number ? 2048 : 1024)) != 0;
        if (other && !m.plan.region.empty() && plan.calling_code != m.plan.calling_code) {
            m.problems.push_back({no, true});
            return;
        }
        if (!number && other) plan.area = m.plan.area;
        m.plan = plan;
        return;
    }
    if (key == "carrier") {
        if (seen & 16) m.problems.push_back({no, false});
        seen |= 16;
        if (lower(rest) == "dcd" || lower(rest) == "results") {
            m.carrier_results = lower(rest) == "results";
            m.carrier_dcd = !m.carrier_results;
        } else {
            m.problems.push_back({no, false});
        }
        return;
    }
    if (key == "redial") {
        if (seen & 32) m.problems.push_back({no, false});
        seen |= 32;
        const std::vector<std::string> v = words(rest);
        auto number = [](const std::string& t, std::size_t most) {
            return !t.empty() && t.size() <= most && t.find_first_not_of("0123456789") == std::string::npos
                       ? std::stoi(t)
                       : -1;
        };
        const int count = v.size() >= 1 ? number(v[0], 1) : -1;
        const int secs = v.size() >= 2 ? number(v[1], 3) : -1;
        const bool ok = v.size() <= 2 && count >= 0 && count <= 5 &&
                        (count > 0 ? secs >= 10 && secs <= 300 : v.size() < 2 || secs >= 0);
        if (ok) {
            m.redial_count = count;
            m.redial_seconds = count > 0 ? secs : 0;
        } else {
            m.problems.push_back({no, false});
        }
        return;
    }
    if (key == "international") {
        if (seen & 4096) m.problems.push_back({no, false});
        seen |= 4096;
        if (lower(rest) != "yes" && lower(rest) != "no") m.problems.push_back({no, true});
        return;
    }
    if (key == "allow-type" || key == "block-type") {
        static const char* const kinds[] = {"fixed-line", "fixed-line-or-mobile", "voip", "mobile", "toll-free",
                                            "premium-rate", "shared-cost", "personal", "pager", "uan",
                                            "voicemail", "unknown"};
        static const char* const liftable[] = {"fixed-line", "fixed-line-or-mobile", "voip", "mobile",
                                               "toll-free", "shared-cost", "uan"};
        const bool known = std::find(std::begin(kinds), std::end(kinds), lower(rest)) != std::end(kinds);
        const bool lifts = std::find(std::begin(liftable), std::end(liftable), lower(rest)) != std::end(liftable);
        if (!known) m.problems.push_back({no, key == "block-type"});
        else if (key == "allow-type" && !lifts) m.problems.push_back({no, false});
        return;
    }
    for (const Setting& s : settings) {
        if (key != s.name) continue;
        if (seen & s.bit) m.problems.push_back({no, false});
        seen |= s.bit;
        bool ok = w.size() == 2 && w[1].size() <= 6 && w[1].find_first_not_of("0123456789") == std::string::npos;
        const long v = ok ? std::stol(w[1]) : -1;
        ok = ok && v >= s.lo && v <= s.hi;
        if (ok)
            *s.value = static_cast<int>(v);
        else
            m.problems.push_back({no, s.error});
        return;
    }
    m.problems.push_back({no, true});
}

Model model_of(const std::string& text) {
    Model m;
    unsigned seen = 0;
    int no = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (no == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (line.size() > 256) {
            m.problems.push_back({no, true});
            continue;
        }
        model_line(m, line, no, seen);
    }
    return m;
}

quor::ScreenReading read_with(const std::string& text, std::size_t block) {
    quor::ScreenReading r;
    quor::read_screen_text(text, r, block);
    FUZZ_CHECK(r.read_error == 0);
    return r;
}

// The number a pattern names (a prefix filled up with 5s) is one it blocks.
void check_pattern_matches(const std::string& p) {
    if (p[0] == '+' || p == "*") {
        // A plan's pattern: on the international form.
        quor::ScreenConfig c;
        c.blocks = {p};
        FUZZ_CHECK(quor::key_blocked(c, p.back() == '*' ? p.substr(0, p.size() - 1) + "5" : p));
        return;
    }
    const bool prefix = p.back() == '*';
    std::string digits = prefix ? p.substr(0, p.size() - 1) : p;
    const std::size_t want = !prefix ? digits.size() : digits.size() <= 7 ? 7 : 10;
    while (digits.size() < want) digits += '5';
    quor::NumberForms forms;
    (digits.size() == 7 ? forms.local : forms.full) = digits;
    FUZZ_CHECK(quor::pattern_score(p, forms) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t block = 1 + data[0];  // 1 to 256: below, at and above the longest line
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const quor::ScreenReading small = read_with(text, block);
    // The whole text in one read, as the door's block size gives it for any file this short;
    // a 64 KiB buffer for each input would only slow the run.
    const quor::ScreenReading whole = read_with(text, std::min(quor::READ_BLOCK, text.size() + 1));
    const Model m = model_of(text);

    for (const quor::ScreenReading* r : {&small, &whole}) {
        FUZZ_CHECK(r->cfg.plan.region == m.plan.region && r->cfg.plan.area == m.plan.area);
        FUZZ_CHECK(r->cfg.blocks == m.blocks);
        FUZZ_CHECK(r->cfg.allows == m.allows);
        FUZZ_CHECK(r->cfg.max_per_number == m.per_number);
        FUZZ_CHECK(r->cfg.max_per_user == m.per_user);
        FUZZ_CHECK(r->cfg.dial_wait == m.dial_wait);
        FUZZ_CHECK(r->cfg.validate_wait == m.validate_wait);
        FUZZ_CHECK((r->cfg.carrier == quor::ScreenConfig::Carrier::results) == m.carrier_results);
        FUZZ_CHECK((r->cfg.carrier == quor::ScreenConfig::Carrier::dcd) == m.carrier_dcd);
        FUZZ_CHECK(r->cfg.redial_count == m.redial_count && r->cfg.redial_seconds == m.redial_seconds);
        FUZZ_CHECK(r->problems.size() == m.problems.size());
        bool errors = false;
        for (std::size_t i = 0; i < m.problems.size(); ++i) {
            FUZZ_CHECK(r->problems[i].line == m.problems[i].first);
            FUZZ_CHECK(r->problems[i].error == m.problems[i].second);
            // Messages stay printable and short enough for one log line.
            for (char c : r->problems[i].message) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
            FUZZ_CHECK(quor::problem_text(r->problems[i]).size() < 128);
            errors = errors || m.problems[i].second;
        }
        FUZZ_CHECK(r->has_errors() == errors);
        FUZZ_CHECK(r->problems.size() == small.problems.size());
    }
    for (const std::string& p : m.blocks) check_pattern_matches(p);
    for (const std::string& p : m.allows) check_pattern_matches(p);
    return 0;
}
