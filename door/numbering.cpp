#include "numbering.hpp"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <phonenumbers/shortnumberinfo.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace quor {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;
using i18n::phonenumbers::ShortNumberInfo;

// Longest text looked at: a caller's entry is at most 20 characters, a screen.cfg line 256.
constexpr std::size_t MAX_TEXT = 64;

struct TypeName {
    NumberType type;
    const char* word;     // screen.cfg
    const char* caller;   // "No %s numbers!"
    const char* log;      // "No %s Numbers"
};
constexpr TypeName TYPE_NAMES[] = {
    {NumberType::fixed_line, "fixed-line", "fixed line", "Fixed Line"},
    {NumberType::fixed_line_or_mobile, "fixed-line-or-mobile", "fixed line or mobile", "Fixed Line Or Mobile"},
    {NumberType::voip, "voip", "VoIP", "VoIP"},
    {NumberType::mobile, "mobile", "mobile", "Mobile"},
    {NumberType::toll_free, "toll-free", "toll free", "Toll Free"},
    {NumberType::premium_rate, "premium-rate", "premium rate", "Premium Rate"},
    {NumberType::shared_cost, "shared-cost", "shared cost", "Shared Cost"},
    {NumberType::personal, "personal", "personal", "Personal"},
    {NumberType::pager, "pager", "pager", "Pager"},
    {NumberType::uan, "uan", "UAN", "UAN"},
    {NumberType::voicemail, "voicemail", "voicemail", "Voicemail"},
    {NumberType::unknown, "unknown", "unknown type", "Unknown Type"},
};

// The countries of the +1 plan that are dialled and billed as one: the US, its territories
// and Canada. Another +1 country's numbers cost as much as a call abroad.
constexpr const char* NORTH_AMERICAN_DOMESTIC[] = {"US", "CA", "PR", "VI", "GU", "AS", "MP"};

PhoneNumberUtil& util() { return *PhoneNumberUtil::GetInstance(); }

const ShortNumberInfo& short_numbers() {
    static const ShortNumberInfo info;
    return info;
}

NumberType type_of(PhoneNumberUtil::PhoneNumberType t) {
    switch (t) {
    case PhoneNumberUtil::FIXED_LINE: return NumberType::fixed_line;
    case PhoneNumberUtil::MOBILE: return NumberType::mobile;
    case PhoneNumberUtil::FIXED_LINE_OR_MOBILE: return NumberType::fixed_line_or_mobile;
    case PhoneNumberUtil::TOLL_FREE: return NumberType::toll_free;
    case PhoneNumberUtil::PREMIUM_RATE: return NumberType::premium_rate;
    case PhoneNumberUtil::SHARED_COST: return NumberType::shared_cost;
    case PhoneNumberUtil::VOIP: return NumberType::voip;
    case PhoneNumberUtil::PERSONAL_NUMBER: return NumberType::personal;
    case PhoneNumberUtil::PAGER: return NumberType::pager;
    case PhoneNumberUtil::UAN: return NumberType::uan;
    case PhoneNumberUtil::VOICEMAIL: return NumberType::voicemail;
    default: return NumberType::unknown;
    }
}

const TypeName& name_of(NumberType type) {
    for (const TypeName& n : TYPE_NAMES) {
        if (n.type == type) return n;
    }
    return TYPE_NAMES[std::size(TYPE_NAMES) - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_digit(c)) out += c;
    }
    return out;
}

// The digits of `text`, and whether it begins with '+' (blanks aside).
struct Written {
    std::string digits;
    bool plus = false;
};
Written written(std::string_view text) {
    Written w;
    const std::size_t first = text.find_first_not_of(" \t");
    w.plus = first != std::string_view::npos && text[first] == '+';
    w.digits = digits_of(text.substr(0, MAX_TEXT));
    return w;
}

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The region to read national numbers in.
std::string reading_region(const Plan& plan) { return plan.region.empty() ? "US" : plan.region; }

bool parse(const std::string& text, const std::string& region, PhoneNumber& number) {
    return util().Parse(text, region, &number) == PhoneNumberUtil::NO_PARSING_ERROR;
}

// The number `w` stands for under `plan`: as written, or, typed without trunk prefix or '+',
// in the BBS's area code when that makes a valid number. True when it is valid.
bool make_number(const Written& w, const Plan& plan, PhoneNumber& number) {
    if (w.digits.empty()) return false;
    const std::string region = reading_region(plan);
    if (!w.plus && !plan.area.empty() && !plan.trunk.empty() && !begins_with(w.digits, plan.trunk)) {
        PhoneNumber local;
        if (parse(plan.trunk + plan.area + w.digits, region, local) && util().IsValidNumber(local)) {
            number = local;
            return true;
        }
    }
    if (!parse((w.plus ? "+" : "") + w.digits, region, number)) return false;
    return util().IsValidNumber(number);
}

std::string e164(const PhoneNumber& number) {
    std::string out;
    util().Format(number, PhoneNumberUtil::E164, &out);
    return out;
}

std::string area_of(const PhoneNumber& number) {
    std::string nsn;
    util().GetNationalSignificantNumber(number, &nsn);
    const int length = util().GetLengthOfGeographicalAreaCode(number);
    return nsn.substr(0, static_cast<std::size_t>(std::max(length, 0)));
}

// Fills `plan` from a region code known to the metadata.
bool plan_of_region(const std::string& region, Plan& plan, std::string& why) {
    const int code = util().GetCountryCodeForRegion(region);
    if (code == 0) {
        why = "no country code the numbering plans know";
        return false;
    }
    plan.region = region;
    plan.calling_code = code;
    plan.trunk.clear();
    util().GetNddPrefixForRegion(region, true, &plan.trunk);
    return true;
}

// The international prefix the plan's country dials abroad with (00, 0011, 011), as its
// format of a number of another calling code begins; empty where it has none.
std::string international_prefix(const Plan& plan) {
    PhoneNumber abroad;
    if (!parse(plan.calling_code == 44 ? "+12125550123" : "+442079460123", "ZZ", abroad)) return {};
    std::string shown;
    util().FormatOutOfCountryCallingNumber(abroad, reading_region(plan), &shown);
    if (shown.empty() || shown[0] == '+') return {};
    return digits_of(shown.substr(0, shown.find(' ')));  // Russia's 8~10: a pause for the tone
}

// Whether national pattern digits begin with the international prefix (0044 909*, 00*): a
// national number never does, the exchange would read it as a call abroad. (Only the one
// prefix: Israel's carrier prefixes 012-019 begin national numbers as well.)
bool written_with_idd(const std::string& digits, const Plan& plan) {
    const std::string idd = international_prefix(plan);
    return !idd.empty() && digits.size() > plan.trunk.size() && begins_with(digits, idd);
}

Plan& plan_in_use() {
    static Plan plan;
    return plan;
}

}  // namespace

const char* type_word(NumberType type) { return name_of(type).word; }

std::vector<std::string> known_regions() {
    std::set<std::string> regions;
    util().GetSupportedRegions(&regions);
    return {regions.begin(), regions.end()};
}

bool type_of_word(std::string_view word, NumberType& type) {
    for (const TypeName& n : TYPE_NAMES) {
        const std::string_view w = n.word;
        if (w.size() != word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < w.size() && same; ++i) {
            const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
            same = c == w[i];
        }
        if (same) {
            type = n.type;
            return true;
        }
    }
    return false;
}

bool plan_of_bbs_number(std::string_view text, Plan& plan, std::string& why) {
    const Written w = written(text);
    for (char c : text) {
        if (!(is_digit(c) || c == ' ' || c == '\t' || c == '-' || c == '(' || c == ')' || c == '.' || c == '+')) {
            why = "only digits, + - . ( ) and spaces";
            return false;
        }
    }
    if (!w.plus || text.size() > MAX_TEXT) {
        why = "in international form, with + (+44 20 7946 0000)";
        return false;
    }
    PhoneNumber number;
    if (!parse("+" + w.digits, "ZZ", number) || !util().IsValidNumber(number)) {
        why = "not a valid number of any country";
        return false;
    }
    std::string region;
    util().GetRegionCodeForNumber(number, &region);
    if (!plan_of_region(region, plan, why)) return false;
    plan.area = area_of(number);
    return true;
}

bool plan_of_country(std::string_view code, Plan& plan, std::string& why) {
    std::string region;
    for (char c : code) region += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (region.size() != 2 || !std::all_of(region.begin(), region.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        why = "a two-letter country code (ISO 3166: GB, DE, AU, ...)";
        return false;
    }
    plan.area.clear();
    return plan_of_region(region, plan, why);
}

bool entry_char(char c, bool first) {
    return is_digit(c) || c == ' ' || c == '-' || c == '(' || c == ')' || (first && c == '+');
}

Screened screen_typed(std::string_view typed, const Plan& plan, const NumberRules& rules) {
    Screened s;
    auto refuse = [&](std::string message, std::string log_text) {
        s.refusals.push_back({"\r\n" + std::move(message) + "\r\n", std::move(log_text)});
    };
    const Written w = written(typed);
    const std::string region = reading_region(plan);
    if (w.digits.empty() || typed.size() > MAX_TEXT) {
        refuse("Invalid number!", "Invalid Number");
        return s;
    }
    // Emergency and other short numbers, as typed: never a number to call back.
    if (!w.plus) {
        if (short_numbers().IsEmergencyNumber(w.digits, region)) {
            refuse("No emergency numbers!", "No Emergency Numbers");
            return s;
        }
        PhoneNumber short_number;
        if (parse(w.digits, region, short_number) && !util().IsValidNumber(short_number) &&
            short_numbers().IsValidShortNumberForRegion(short_number, region)) {
            refuse("No short numbers!", "No Short Numbers");
            return s;
        }
    }
    PhoneNumber number;
    if (!make_number(w, plan, number)) {
        refuse("Invalid number!", "Invalid Number");
        return s;
    }
    s.parsed = true;
    s.international = e164(number);
    util().GetRegionCodeForNumber(number, &s.region);
    s.type = type_of(util().GetNumberType(number));
    s.area = area_of(number);
    // Jersey, Guernsey and the Isle of Man share +44: the calling code decides what is national.
    s.national = static_cast<int>(number.country_code()) == plan.calling_code;
    if (s.national) {
        util().Format(number, PhoneNumberUtil::NATIONAL, &s.shown);
        s.long_distance = !plan.area.empty() && s.area != plan.area;
    } else {
        util().FormatOutOfCountryCallingNumber(number, region, &s.shown);
        s.long_distance = true;
        // A country without one international prefix (Chile's carriers each have their
        // own) leaves the '+' in: the door has nothing to dial abroad with.
        if (!s.shown.empty() && s.shown[0] == '+') {
            s.parsed = false;
            refuse("No international numbers!", "No International Numbers");
            return s;
        }
    }
    s.dial = digits_of(s.shown);
    // The door dials only what the plan reads back as this number (one key per number).
    // Where the national format does not (Gabon's leading 0 that is no trunk prefix), the
    // trunk prefix and the national number are tried.
    if (!s.dial.empty() && number_key_of(s.dial, plan) != s.international && s.national) {
        std::string nsn;
        util().GetNationalSignificantNumber(number, &nsn);
        s.dial = plan.trunk + nsn;
        s.shown = s.dial;
    }
    if (s.dial.empty() || s.dial.size() > MAX_DIAL || number_key_of(s.dial, plan) != s.international) {
        s.parsed = false;
        refuse("Invalid number!", "Invalid Number");
        return s;
    }

    if (!s.national && !rules.international) refuse("No international numbers!", "No International Numbers");
    if ((rules.types & type_bit(s.type)) == 0) {
        const TypeName& n = name_of(s.type);
        refuse(std::string("No ") + n.caller + " numbers!", std::string("No ") + n.log + " Numbers");
    }
    std::string nsn;
    util().GetNationalSignificantNumber(number, &nsn);
    if (nsn.find("1234") != std::string::npos) refuse("No 1234 numbers!", "No 1234 Numbers");
    if (s.long_distance && !rules.long_distance && (s.national || rules.international))
        refuse("No long distance numbers!", "No Long Distance Numbers");
    return s;
}

std::string number_key_of(std::string_view text, const Plan& plan) {
    if (text.size() > MAX_TEXT) return {};
    PhoneNumber number;
    if (!make_number(written(text), plan, number)) return {};
    return e164(number);
}

bool north_american_refused(std::string_view ten_digits, const Plan& plan) {
    if (ten_digits.size() != 10 || !std::all_of(ten_digits.begin(), ten_digits.end(), is_digit)) return true;
    PhoneNumber number;
    if (!parse("+1" + std::string(ten_digits), "US", number) || !util().IsValidNumber(number)) return true;
    if (util().GetLengthOfGeographicalAreaCode(number) <= 0) return true;
    std::string region;
    util().GetRegionCodeForNumber(number, &region);
    auto domestic = [](const std::string& r) {
        return std::any_of(std::begin(NORTH_AMERICAN_DOMESTIC), std::end(NORTH_AMERICAN_DOMESTIC),
                           [&](const char* d) { return r == d; });
    };
    if (plan.region.empty() || domestic(plan.region)) return !domestic(region);
    return region != plan.region;
}

std::string plan_pattern(std::string_view text, const Plan& plan, std::string& why) {
    std::string digits;
    bool prefix = false;
    bool plus = false;
    bool any = false;  // a digit or '+' came already
    for (char c : text) {
        if (prefix) {
            why = "'*' comes only at the end";
            return {};
        }
        if (is_digit(c)) {
            digits += c;
            any = true;
        } else if (c == '+' && !any) {
            plus = true;
            any = true;
        } else if (c == '*') {
            prefix = true;
        } else if (!(c == ' ' || c == '\t' || c == '-' || c == '.' || c == '(' || c == ')')) {
            why = "only digits, a leading +, - . ( ) spaces, a final *";
            return {};
        }
    }
    if (digits.size() > MAX_TEXT) {
        why = "too many digits";
        return {};
    }
    if (!plus && digits.empty()) {
        if (prefix) return "*";
        why = "a number or a prefix is missing";
        return {};
    }
    std::string key;
    if (plus) {
        key = "+" + digits;
    } else {
        if (!begins_with(digits, plan.trunk)) {
            why = "never matches: no trunk prefix " + plan.trunk + " and no +";
            return {};
        }
        if (written_with_idd(digits, plan)) {
            why = "never matches: " + international_prefix(plan) + " is the international prefix";
            return {};
        }
        key = "+" + std::to_string(plan.calling_code) + digits.substr(plan.trunk.size());
    }
    // The calling code must be one there is, as far as the pattern gives it.
    bool known = false;
    for (std::size_t n = 1; n <= 3 && !known; ++n) {
        if (key.size() - 1 < n) {
            known = prefix;  // a shorter prefix of a calling code
            break;
        }
        std::string region;
        util().GetRegionCodeForCountryCode(std::stoi(key.substr(1, n)), &region);
        known = region != "ZZ";
    }
    if (!known) {
        why = "never matches: no such country code";
        return {};
    }
    if (!prefix) {
        PhoneNumber number;
        if (!parse(key, "ZZ", number) || !util().IsValidNumber(number) || e164(number) != key) {
            why = "never matches: not a valid number";
            return {};
        }
        return key;
    }
    // A prefix longer than any number of its calling code.
    PhoneNumber start;
    if (key.size() > 1 && parse(key, "ZZ", start) && e164(start) == key &&
        util().IsPossibleNumberWithReason(start) == PhoneNumberUtil::TOO_LONG) {
        why = "never matches: longer than any number there";
        return {};
    }
    return key + "*";
}

const Plan& active_plan() { return plan_in_use(); }

void use_plan(const Plan& plan) { plan_in_use() = plan; }

}  // namespace quor
