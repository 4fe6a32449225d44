// Numbering plans of every country, from libphonenumber's metadata: which numbers are valid,
// their type, area code, national and international forms, emergency and short numbers.
// The door keeps no table of codes of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The kinds of number the plans tell apart, as screen.cfg names them.
enum class NumberType {
    fixed_line,
    fixed_line_or_mobile,
    voip,
    mobile,
    toll_free,
    premium_rate,
    shared_cost,
    personal,
    pager,
    uan,
    voicemail,
    unknown,
};
// "fixed-line", "mobile", "shared-cost", ...
const char* type_word(NumberType type);
// The type of a screen.cfg word (case aside); false when it names none.
bool type_of_word(std::string_view word, NumberType& type);
inline constexpr unsigned type_bit(NumberType type) { return 1u << static_cast<unsigned>(type); }
// Taken unless screen.cfg says otherwise: a modem line is a fixed line, possibly carried over IP.
inline constexpr unsigned DEFAULT_TYPES =
    type_bit(NumberType::fixed_line) | type_bit(NumberType::fixed_line_or_mobile) | type_bit(NumberType::voip);
// The types `allow-type` may lift; the others are never called back.
inline constexpr unsigned LIFTABLE_TYPES = type_bit(NumberType::mobile) | type_bit(NumberType::voip) |
                                           type_bit(NumberType::uan) | type_bit(NumberType::shared_cost) |
                                           type_bit(NumberType::toll_free);

// The BBS's place in the plan, from screen.cfg's `bbs-number` or `country`.
struct Plan {
    std::string region;     // ISO 3166 alpha-2; empty when screen.cfg names none
    int calling_code = 0;   // 44, 49, 1, ...; 0 when none is named
    std::string area;       // the BBS's area code (national digits, no trunk prefix); may be empty
    std::string trunk;      // the national (trunk) prefix, "0" in most countries
    // The North American entry and rules: no country named, or one of the +1 plan.
    bool north_american() const { return calling_code == 0 || calling_code == 1; }
};

// The plan of a BBS line given in international form (+44 20 7946 0000). False with `why`.
bool plan_of_bbs_number(std::string_view text, Plan& plan, std::string& why);
// The plan of an ISO 3166 alpha-2 country code (case aside). False with `why`.
bool plan_of_country(std::string_view code, Plan& plan, std::string& why);

// What decides a number beside the plan.
struct NumberRules {
    unsigned types = DEFAULT_TYPES;  // the types taken
    bool international = false;      // numbers of other calling codes
    bool long_distance = false;      // numbers outside the BBS's area code (setup.dat)
};

// One refusal: the message to the caller and the shorter activity.log text.
struct Refused {
    std::string message;
    std::string log_text;
};

// A number as a caller typed it, screened under a plan that is not North American.
struct Screened {
    bool parsed = false;           // a valid number of some country was made of it
    std::string international;     // +442079460123
    std::string region;            // GB, JE, US, ...
    NumberType type = NumberType::unknown;
    std::string area;              // its area code (national digits), empty when none
    bool national = false;         // of the BBS's calling code
    bool long_distance = false;    // outside the BBS's area code, or abroad
    std::string shown;             // as the caller reads it: 020 7946 0123, 00 1 212-555-0123
    std::string dial;              // as the door dials it: 02079460123, 0012125550123
    std::vector<Refused> refusals; // empty when the number may be called back
};
Screened screen_typed(std::string_view typed, const Plan& plan, const NumberRules& rules);

// The longest dial string the door keeps (its number fields hold it with the NUL); a
// longer one is no number it calls.
inline constexpr std::size_t MAX_DIAL = 23;

// The region codes the metadata knows, in order.
std::vector<std::string> known_regions();

// The characters the entry takes: digits, blanks, - ( ) and a leading +.
bool entry_char(char c, bool first);

// The one key of a number however it was written (typed, dialled, in international form):
// its international form. Empty when it is no number of the plan's view.
std::string number_key_of(std::string_view text, const Plan& plan);

// A long-distance North American number (ten digits) the plan's metadata refuses: not a
// valid number, an area code that is not geographic, or a country of the plan other than
// the BBS's (the US, its territories and Canada are one for this; with no country named,
// that is the BBS's).
bool north_american_refused(std::string_view ten_digits, const Plan& plan);

// screen.cfg pattern text in a plan that is not North American: the national form with
// trunk prefix (0909*, 020 7946 0123) or the international one (+44 909*), as the key's
// form: "+digits", with a final '*' for a prefix. Empty with `why` when it is no pattern
// or one that can never match a number.
std::string plan_pattern(std::string_view text, const Plan& plan, std::string& why);

// The plan this run screens with (set once screen.cfg is read; the North American one
// before).
const Plan& active_plan();
void use_plan(const Plan& plan);

}  // namespace quor
