#include "entry.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "ltimer.hpp"
#include "numbering.hpp"
#include "numlist.hpp"
#include "policy.hpp"
#include "serial.hpp"
#include "session.hpp"

namespace quor {

namespace {

constexpr char ENTER = 13;
constexpr char BACKSPACE = 8;

// Searched in this order; the search stops at the first one found.
constexpr const char* FORBIDDEN_WORDS[] = {"FUCK", "SHIT", "ASSHOLE", "COCK", "SUCK", "NIGGER"};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool begins_with(const char* text, const char* prefix) {
    for (int i = 0; i < 3; ++i) {
        if (upper(text[i]) != upper(prefix[i])) return false;
    }
    return true;
}

// The copy each test works on: bounded, so an over-long text cannot overrun it.
template <std::size_t N>
void copy_for_test(char (&test)[N], const char* string) {
    std::memset(test, 0, N);
    std::strncpy(test, string, N - 1);
}

void tell_and_log(const char* message, const char* log_text) {
    send_ch_string(message);
    activity_log(log_text);
}

// Waits for the next key without spinning; the caller checks its time-out in between.
bool next_key() {
    if (read_char() == 0) return true;
    wait_for_key(ms_to_next_second());
    return false;
}

// The "<Y/n>" answer after an entry: true for Enter, Y or y. A zero byte is no answer.
bool confirmed() {
    ch = 0;
    timer = startltimer();
    for (;;) {
        timeout(timer);
        if (next_key() && ch != 0) break;
    }
    send_char(ch);
    return ch == ENTER || ch == 'Y' || ch == 'y';
}

// Takes keys into `field` until Enter or `done(field, held)`. Digits (and the hyphen when
// allowed) are echoed and kept; Backspace erases; any other key only restarts the timer.
template <std::size_t N, typename Done>
std::size_t take_entry(char (&field)[N], bool hyphen_allowed, Done done) {
    std::size_t held = 0;
    ch = 0;
    for (;;) {
        if (ch == ENTER) break;
        timeout(timer);
        if (done(field, held)) break;
        if (!next_key()) continue;
        timer = startltimer();
        if (((ch >= '0' && ch <= '9') || (hyphen_allowed && ch == '-')) && held + 1 < N) {
            send_char(ch);
            field[held++] = ch;
        } else if (ch == BACKSPACE && held > 0) {
            send_char(BACKSPACE);
            send_char(' ');
            send_char(BACKSPACE);
            field[--held] = '\0';
        }
    }
    return held;
}

}  // namespace

void drop_fourth_char(char* text) {
    if (std::strlen(text) < 4) return;
    std::memmove(text + 3, text + 4, std::strlen(text + 4) + 1);
}

int screen_areacode(const char* string, const Refusal& refuse) {
    char test[14];
    copy_for_test(test, string);
    int ok = 1;
    const char first = test[0];
    if (std::strlen(test) != 3 || first == '0' || first == '1' || first == '8' || first == '9') {
        refuse("\r\nInvalid areacode number!\r\n", "Invalid areacode number");
        ok = 0;
    }
    if (begins_with(test, "911")) {
        refuse("\r\nNo 911 numbers for areacode!\r\n", "No 911 Numbers for areacode");
        ok = 0;
    }
    if (begins_with(test, "411")) {
        refuse("\r\nNo 411 numbers for areacode!\r\n", "No 411 Numbers for areacode");
        ok = 0;
    }
    return ok;
}

int screen_number(const char* string, const Refusal& refuse) {
    char test[14];
    copy_for_test(test, string);
    int ok = 1;
    if (test[0] == '0' || test[0] == '1' || std::strlen(test) != 7 ||
        std::strchr(test, '-') != nullptr) {
        refuse("\r\nInvalid number!\r\n", "Invalid Number");
        ok = 0;
    }
    if (std::strstr(test, "1234") != nullptr) {
        refuse("\r\nNo 1234 numbers!\r\n", "No 1234 Numbers");
        ok = 0;
    }
    if (begins_with(test, "911")) {
        refuse("\r\nNo 911 numbers!\r\n", "No 911 Numbers");
        ok = 0;
    }
    if (begins_with(test, "976")) {
        refuse("\r\nNo 976 numbers!\r\n", "No 976 Numbers");
        ok = 0;
    }
    if (begins_with(test, "411")) {
        refuse("\r\nNo 411 numbers for areacode!\r\n", "No 411 Numbers for areacode");
        ok = 0;
    }
    return ok;
}

const char* forbidden_word_in(const char* name) {
    std::string test(name);  // the whole name: a word past the 19th character counts too
    for (char& c : test) c = upper(c);
    for (const char* word : FORBIDDEN_WORDS) {
        if (test.find(word) != std::string::npos) return word;
    }
    return nullptr;
}

int test_areacode(const char* string) {
    return screen_areacode(string, tell_and_log);
}

int testnumber(const char* string) {
    return screen_number(string, tell_and_log);
}

int testname() {
    // The name as the BBS passed it, whole; `user` alone when the door was given none.
    if (forbidden_word_in(user_arg.empty() ? user : user_arg.c_str()) == nullptr) return 1;
    activity_log("No Profanities Allowed");
    return 0;
}

int get_number() {
    for (;;) {
        std::memset(number, 0, sizeof number);
        timer = startltimer();
        send_ch_string("\r\nEnter phone number [No Area Code]: ");
        // Complete on the seventh character, or the eighth once a hyphen was typed.
        const std::size_t held = take_entry(number, true, [](const char* text, std::size_t n) {
            const bool hyphen = std::strchr(text, '-') != nullptr;
            return (n == 7 && !hyphen) || (n == 8 && hyphen);
        });
        if (held == 0) break;  // Enter on an empty entry needs no confirmation
        if (std::strchr(number, '-') != nullptr) drop_fourth_char(number);
        char question[64];
        std::snprintf(question, sizeof question, "\r\nIs %s correct? <Y/n>", number);
        send_ch_string(question);
        if (confirmed()) break;
    }
    return testnumber(number) != 0 ? number_may_be_called() : 0;
}

static_assert(MAX_DIAL < NUMBER_SIZE, "a dial string fits the number fields");

std::string shown_number;

namespace {

constexpr std::size_t MAX_PHONE_ENTRY = 20;

// Keys into `text` until Enter: digits, blanks, - ( ) and a leading +, at most
// MAX_PHONE_ENTRY characters; Backspace erases as in the other entries.
void take_phone_entry(std::string& text) {
    ch = 0;
    for (;;) {
        if (ch == ENTER) break;
        timeout(timer);
        if (!next_key()) continue;
        timer = startltimer();
        if (entry_char(ch, text.empty()) && text.size() < MAX_PHONE_ENTRY) {
            send_char(ch);
            text += ch;
        } else if (ch == BACKSPACE && !text.empty()) {
            send_char(BACKSPACE);
            send_char(' ');
            send_char(BACKSPACE);
            text.pop_back();
        }
    }
}

}  // namespace

int get_phone_number() {
    const ScreenReading& reading = session_screening();
    NumberRules rules;
    rules.types = reading.cfg.taken_types();
    rules.international = reading.cfg.international;
    rules.long_distance = setup.long_dist == 1;
    std::string typed;
    Screened screened;
    for (;;) {
        typed.clear();
        timer = startltimer();
        send_ch_string("\r\nEnter your phone number with its area code: ");
        take_phone_entry(typed);
        screened = screen_typed(typed, reading.cfg.plan, rules);
        if (typed.empty()) break;  // Enter on an empty entry needs no confirmation
        char question[96];
        std::snprintf(question, sizeof question, "\r\nIs %s correct? <Y/n>",
                      screened.parsed ? screened.shown.c_str() : typed.c_str());
        send_ch_string(question);
        if (confirmed()) break;
    }
    if (screened.parsed) {
        std::snprintf(whole_number, sizeof whole_number, "%s", screened.dial.c_str());
        std::snprintf(number, sizeof number, "%s", screened.dial.c_str());
        shown_number = screened.shown;
    }
    for (const Refused& r : screened.refusals) tell_and_log(r.message.c_str(), r.log_text.c_str());
    if (!screened.refusals.empty()) return 0;
    return number_may_be_called();
}

int get_areacode() {
    for (;;) {
        std::memset(areacode, 0, sizeof areacode);
        timer = startltimer();
        send_ch_string("\r\nEnter Area Code: (");
        const std::size_t held = take_entry(
            areacode, false, [](const char*, std::size_t n) { return n == 3; });
        if (ch != ENTER) {
            // The third digit ended the entry: close the prompt's parenthesis.
            ch = ')';
            send_char(ch);
        }
        if (held == 0) break;
        char question[64];
        std::snprintf(question, sizeof question, "\r\nIs (%s) correct? <Y/n>", areacode);
        send_ch_string(question);
        if (confirmed()) break;
    }
    return test_areacode(areacode);
}

}  // namespace quor
