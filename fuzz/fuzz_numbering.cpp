// Every country's entry and normalisation outside the +1 plan: a number as a caller typed
// it, screened under the plan of a country the input picks (or of a BBS number it gives), and a screen.cfg
// pattern of the same text. Whatever the bytes: refusals are printable and framed as the
// caller's messages; a number taken is dialled as digits that fit the door's fields, shown
// with those same digits, and is the one number its dial string and its typed form both
// name (one key); a pattern taken is in the key's form and, whole, names itself.
//   input: a byte choosing the country, then an optional BBS number ending in '\n', then
//   the typed text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "numbering.hpp"
#include "policy.hpp"

namespace {

bool printable(const std::string& s) {
    for (char c : s) {
        if (c != '\r' && c != '\n' && (c < 0x20 || c >= 0x7F)) return false;
    }
    return true;
}

std::string digits_of(const std::string& s) {
    std::string d;
    for (char c : s) {
        if (c >= '0' && c <= '9') d += c;
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The +1 countries are asked and screened by the North American rules (the screening
    // target); every other country by its plan.
    static const std::vector<std::string> regions = [] {
        std::vector<std::string> out;
        for (const std::string& r : quor::known_regions()) {
            quor::Plan p;
            std::string why;
            if (quor::plan_of_country(r, p, why) && !p.north_american()) out.push_back(r);
        }
        return out;
    }();
    if (size == 0 || regions.empty()) return 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    quor::Plan plan;
    std::string why;
    const std::size_t nl = rest.find('\n');
    if (nl == std::string::npos || !quor::plan_of_bbs_number(rest.substr(0, nl), plan, why) ||
        plan.north_american())
        FUZZ_CHECK(quor::plan_of_country(regions[data[0] % regions.size()], plan, why));
    if (nl != std::string::npos) rest.erase(0, nl + 1);
    FUZZ_CHECK(plan.calling_code > 1 && plan.region.size() == 2);

    for (unsigned rules_bits = 0; rules_bits < 2; ++rules_bits) {
        quor::NumberRules rules;
        rules.international = rules.long_distance = rules_bits == 1;
        if (rules_bits == 1) rules.types |= quor::LIFTABLE_TYPES;
        const quor::Screened s = quor::screen_typed(rest, plan, rules);
        for (const quor::Refused& r : s.refusals) {
            FUZZ_CHECK(r.message.size() > 4 && r.message.rfind("\r\n", 0) == 0);
            FUZZ_CHECK(r.message.compare(r.message.size() - 2, 2, "\r\n") == 0);
            FUZZ_CHECK(printable(r.message) && printable(r.log_text) && !r.log_text.empty());
        }
        if (!s.parsed) {
            FUZZ_CHECK(!s.refusals.empty());
            continue;
        }
        FUZZ_CHECK(!s.dial.empty() && s.dial.size() <= quor::MAX_DIAL);
        FUZZ_CHECK(digits_of(s.dial) == s.dial && digits_of(s.shown) == s.dial);
        FUZZ_CHECK(s.international.size() > 1 && s.international[0] == '+');
        FUZZ_CHECK(quor::number_key_of(rest, plan) == s.international);
        FUZZ_CHECK(quor::number_key_of(s.dial, plan) == s.international);
        FUZZ_CHECK(s.national == (s.international.rfind("+" + std::to_string(plan.calling_code), 0) == 0));
        if (!s.national) FUZZ_CHECK(s.long_distance);
        if (rules_bits == 1 && s.refusals.empty()) FUZZ_CHECK(s.type != quor::NumberType::premium_rate);
    }

    const std::string pattern = quor::plan_pattern(rest, plan, why);
    if (pattern.empty()) {
        FUZZ_CHECK(!why.empty() && printable(why));
    } else if (pattern != "*") {
        FUZZ_CHECK(pattern[0] == '+');
        if (pattern.back() != '*') FUZZ_CHECK(quor::number_key_of(pattern, plan) == pattern);
    }
    return 0;
}
