// The screening rules for area codes, local numbers and user names, seen through what a
// refusal tells the caller and logs; and the hyphen step of the number entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry.hpp"
#include "ltimer.hpp"
#include "session.hpp"

namespace fs = std::filesystem;
using namespace quor;

namespace {

using Refusals = std::vector<std::pair<std::string, std::string>>;

// Holds what one screening call returned together with its refusals in the order they arrived.
// Comparing the vectors therefore checks the order of the rules as well as which ones fired.
struct Screened {
    int result;
    Refusals refusals;
};

// Works for screen_areacode and screen_number alike, because both take the text and a callback for
// refusals. The callback runs once per failing rule.
template <typename Screen>
Screened run(Screen screen, const char* text) {
    Screened s{};
    s.result = screen(text, [&](const char* message, const char* log_text) {
        // Both C strings are copied into std::string here, so the comparison after the call does
        // not depend on how long the screen keeps its message buffers.
        s.refusals.emplace_back(message, log_text);
    });
    return s;
}

// Each pair is the text for the caller, framed by CR LF, and the plain text for the log. Spelling
// matters to the byte: the log text may write "Numbers" where the caller's text has "numbers".
const std::pair<std::string, std::string> BAD_AREA{"\r\nInvalid areacode number!\r\n",
                                                   "Invalid areacode number"};
const std::pair<std::string, std::string> AREA_911{"\r\nNo 911 numbers for areacode!\r\n",
                                                   "No 911 Numbers for areacode"};
// Also expected from screen_number: "4115555" is refused with this area code wording.
const std::pair<std::string, std::string> AREA_411{"\r\nNo 411 numbers for areacode!\r\n",
                                                   "No 411 Numbers for areacode"};
const std::pair<std::string, std::string> BAD_NUMBER{"\r\nInvalid number!\r\n", "Invalid Number"};
const std::pair<std::string, std::string> NO_1234{"\r\nNo 1234 numbers!\r\n", "No 1234 Numbers"};
const std::pair<std::string, std::string> NO_911{"\r\nNo 911 numbers!\r\n", "No 911 Numbers"};
const std::pair<std::string, std::string> NO_976{"\r\nNo 976 numbers!\r\n", "No 976 Numbers"};

}  // namespace

// A failing rule does not end the screening. "911" breaks the general rule and the 911 rule and so
// yields two refusals in that order, while "411" passes the general rule and yields only its own.
TEST(ScreenAreacode, RulesInOrder) {
    struct Case {
        const char* text;
        Refusals refusals;
    } cases[] = {
        {"212", {}},
        {"555", {}},
        {"911", {BAD_AREA, AREA_911}},
        {"411", {AREA_411}},
        {"012", {BAD_AREA}},
        {"112", {BAD_AREA}},
        {"812", {BAD_AREA}},
        {"912", {BAD_AREA}},
        {"21", {BAD_AREA}},
        {"", {BAD_AREA}},
        {"41", {BAD_AREA}},           // shorter than the prefix: no 411 match
        {"4112", {BAD_AREA, AREA_411}},
        {"91155555555555555555", {BAD_AREA, AREA_911}},  // longer than the test copy
    };
    for (const Case& c : cases) {
        const Screened s = run(screen_areacode, c.text);
        EXPECT_EQ(s.refusals, c.refusals) << '"' << c.text << '"';
        // The result is 1 only when no rule fired. Several refusals still give 0, not a count.
        EXPECT_EQ(s.result, c.refusals.empty() ? 1 : 0) << '"' << c.text << '"';
    }
}

// The expected order is the general rule, 1234, then the prefixes. 1234 is found at any position:
// "5512345" holds it from the third digit. 911, 411 and 976 count only at the start. "91123456" is
// eight digits long, contains 1234 and starts with 911, so it collects three refusals.
TEST(ScreenNumber, RulesInOrder) {
    struct Case {
        const char* text;
        Refusals refusals;
    } cases[] = {
        {"5556789", {}},
        {"2345678", {}},
        {"5551234", {NO_1234}},
        {"5512345", {NO_1234}},
        {"9115555", {NO_911}},
        {"4115555", {AREA_411}},
        {"9765555", {NO_976}},
        {"0005555", {BAD_NUMBER}},
        {"1005555", {BAD_NUMBER}},
        {"5556", {BAD_NUMBER}},
        {"", {BAD_NUMBER}},
        {"55-6789", {BAD_NUMBER}},     // a hyphen left elsewhere than after the third digit
        {"555678-", {BAD_NUMBER}},
        {"55567890", {BAD_NUMBER}},
        {"1234567", {BAD_NUMBER, NO_1234}},
        {"91123456", {BAD_NUMBER, NO_1234, NO_911}},
        {"9761234", {NO_1234, NO_976}},
        {"411-1234", {BAD_NUMBER, NO_1234, AREA_411}},
        {"91", {BAD_NUMBER}},
    };
    for (const Case& c : cases) {
        const Screened s = run(screen_number, c.text);
        EXPECT_EQ(s.refusals, c.refusals) << '"' << c.text << '"';
        EXPECT_EQ(s.result, c.refusals.empty() ? 1 : 0) << '"' << c.text << '"';
    }
}

// The search ignores case and returns the table's upper-case spelling, or null when nothing
// matches. The two long names are 22 and 19 characters, so the word ends once past the
// 19-character limit and once exactly on it.
TEST(ForbiddenWord, AnywhereInTheNameCaseAside) {
    struct Case {
        const char* name;
        const char* word;
    } cases[] = {
        {"JOHN_DOE", nullptr},
        {"Night_Owl", nullptr},
        {"HANCOCK", "COCK"},
        {"Suckling", "SUCK"},
        {"shitake_fan", "SHIT"},
        {"Big_Asshole", "ASSHOLE"},
        {"fuckcock", "FUCK"},     // the first word of the table wins
        {"cocksucker", "COCK"},
        {"xNiGgErx", "NIGGER"},
        {"", nullptr},
        {"SUC", nullptr},
        {"\xff\x80suck\x01", "SUCK"},
        // The whole name counts, also past the 19 characters the `user` field holds.
        {"ABCDEFGHIJKLMNOPQRSUCK", "SUCK"},
        {"ABCDEFGHIJKLMNOSUCK", "SUCK"},
    };
    for (const Case& c : cases) {
        const char* word = forbidden_word_in(c.name);
        // EXPECT_STREQ treats two null pointers as equal and a null against a string as a failure,
        // so rows without a match need no separate branch.
        EXPECT_STREQ(word, c.word) << c.name;
    }
}

// The character at index 3 goes, whatever it is. In "55-56789" that is a 5, so the hyphen at index
// 2 stays and the result "55-6789" is one that screen_number refuses. Texts of three characters or
// fewer stay as they are.
TEST(DropFourthChar, HyphenStep) {
    struct Case {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"555-6789", "5556789"},
        {"55-56789", "55-6789"},
        {"555678-", "55578-"},
        {"5-55", "5-5"},
        {"5-5", "5-5"},
        {"-", "-"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The step edits in place, so each row gets a fresh writable copy. The longest input,
        // eight characters and a terminator, fits in 12 bytes.
        char text[12] = {};
        std::snprintf(text, sizeof text, "%s", c.typed);
        drop_fourth_char(text);
        EXPECT_STREQ(text, c.kept) << c.typed;
    }
}

namespace {

// A fixed moment lets the test compare whole log lines. It appears there as 3/7/1994 09:05:02, so
// the time initialiser starts with minutes, then hours, and ends with seconds.
void fixed_clock(quor::date& d, quor::time& t) {
    d = quor::date{1994, 7, 3};
    t = quor::time{5, 9, 0, 2};
}

}  // namespace

// The door's own entry points log what the rules refuse, one line per failing rule.
TEST(Screening, RefusalsReachTheActivityLog) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. Afterwards
    // it holds the real directory name.
    char tmpl[] = "/tmp/quor-screen-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmpl);
    current_directory(workdir);
    std::snprintf(user, sizeof user, "HANCOCK");
    whole_number[0] = '\0';
    set_clock_source(fixed_clock);

    testing::internal::CaptureStdout();
    // This refusal gives the first expected log line, and the 911 area code below gives the other
    // two. The accepted name and area code add none.
    EXPECT_EQ(testname(), 0);
    EXPECT_EQ(test_areacode("911"), 0);
    std::snprintf(user, sizeof user, "JOHN_DOE");
    EXPECT_EQ(testname(), 1);
    EXPECT_EQ(test_areacode("212"), 1);
    testing::internal::GetCapturedStdout();

    std::ifstream in(fs::path(tmpl) / "activity.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str(),
              "NULL HANCOCK 3/7/1994 09:05:02 No Profanities Allowed\r\n"
              "NULL HANCOCK 3/7/1994 09:05:02 Invalid areacode number\r\n"
              "NULL HANCOCK 3/7/1994 09:05:02 No 911 Numbers for areacode\r\n");
    EXPECT_STREQ(user, "JOHN_DOE");
    // The clock source and working directory belong to the whole process and must be put back for
    // later tests. The directory is left before it is removed.
    set_clock_source(nullptr);
    fs::current_path(old_cwd);
    fs::remove_all(tmpl);
}
