// The area-code and number dialogues through the real door on a pty: keystroke scripts
// played as the caller (or the sysop), checked against what the caller got and what
// activity.log holds. Accepted numbers are on user.dat, so each run ends at the old-user
// notice without a call-back.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "door_harness.hpp"

using door_test::DoorRun;

namespace {

// The prompts are written out byte for byte because play compares the whole transcript for
// equality, so a changed space or line end in one of them fails the scripts that use it.
const std::string P = "\r\nEnter phone number [No Area Code]: ";
// Stops at the open parenthesis because the closing one depends on the entry: a third digit brings
// it ("212)"), while "21" ended with Enter goes without.
const std::string A = "\r\nEnter Area Code: (";
const std::string LDQ = "\r\nIs this a Long Distance call? <y/N> :";
// What the caller gets once the question is answered. The y or n itself is not echoed, just a line
// break, so scripts wait for LDQ but write LD in the transcript.
const std::string LD = LDQ + "\r\n";
// The notice at the end closes with \n\r, unlike the \r\n of the messages before it.
const std::string FOUND = "\r\nNumber found in user list.\r\n\r\n\r\nYou are already verified\n\r";
const std::string BAD_NUMBER = "\r\nInvalid number!\r\n";
const std::string BAD_AREA = "\r\nInvalid areacode number!\r\n";

// Takes the number as the door confirms it, which may differ from the keys typed: 555-6789 is
// confirmed as 5556789.
std::string Q(const std::string& n) { return "\r\nIs " + n + " correct? <Y/n>"; }
std::string QA(const std::string& a) { return "\r\nIs (" + a + ") correct? <Y/n>"; }

// A number entered without an area code is looked up as seven digits and one with it as ten, so
// the long-distance script needs its own record: 212 and 5550188 are found as 2125550188.
const char* const USER_DAT =
    "5556789 OLD 1/1/1994 00:00:00\r\n"
    "2125550188 OLD 1/1/1994 00:00:00\r\n";

// One exchange: the keys go out once the awaited text has come, so they cannot arrive ahead of
// their prompt.
struct Step {
    std::string wait;  // what the caller must have got (after the previous step's text)
    std::string keys;
    bool sysop = false;  // typed at the local keyboard instead of the line
};

// Filled by position in the tests below, so a new field belongs at the end with a default, as
// screen_cfg has; elsewhere it would shift the existing initialisers.
struct Script {
    const char* name;
    bool long_dist;
    std::vector<Step> steps;
    std::string transcript;         // all the caller got after the menu
    // Compared as a whole and in order, so an extra line fails too. The first word is the number,
    // or NULL where the door logged none.
    std::vector<std::string> log;   // activity.log lines without date and time
    std::string screen_cfg = "";    // the door's screen.cfg, when not empty
};

// Waits until the caller got `text` somewhere after `from`, then moves `from` past it.
bool caller_gets(DoorRun& run, const std::string& text, std::size_t& from, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searching from the last match keeps a repeated prompt apart from its first showing:
        // after an "n", the second P has to arrive anew.
        const std::size_t at = run.caller().find(text, from);
        if (at != std::string::npos) {
            from = at + text.size();
            return true;
        }
        // Checked after the search, so text brought in by the last read still counts even when the
        // deadline has just passed.
        if (std::chrono::steady_clock::now() > deadline) return false;
        run.expect_caller("\x01never sent\x02", 50);  // keeps the line and console read
    }
}

// activity.log as "number user message" lines; the date and time are checked for form only.
std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(door_test::read_file(path));
    std::string line;
    // Splitting at \n leaves the \r of the DOS line end on the line; it is checked and then
    // removed so that it does not end up in the message.
    while (std::getline(in, line, '\n')) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string number, user, day, clock, message;
        words >> number >> user >> day >> clock;
        // Takes the rest of the line with its leading space, which is why no space is added
        // between user and message below: "NULL", "Night_Owl" and " Invalid Number" join to "NULL
        // Night_Owl Invalid Number".
        std::getline(words, message);
        EXPECT_EQ(clock.size(), 8u) << line;
        EXPECT_NE(day.find('/'), std::string::npos) << line;
        lines.push_back(number + " " + user + message);
    }
    return lines;
}

const std::string MENU_END = "3) Hang up\n\r";

// Runs one script in a fresh BBS directory with its own door process. A failed ASSERT returns from
// this function alone, so the calling loop goes on with the next script; the trace tells which one
// failed.
void play(const Script& s) {
    SCOPED_TRACE(s.name);
    SETUP_REC rec = door_test::test_setup();
    // With 1 the North American dialogue opens with the long-distance question; in a country's
    // entry, it lets long-distance numbers past that refusal.
    rec.long_dist = s.long_dist ? 1 : 0;
    auto files = door_test::basic_files();
    files["user.dat"] = USER_DAT;
    if (!s.screen_cfg.empty()) {
        files["screen.cfg"] = s.screen_cfg;
        // Adds the London number in national form, digits only, as the country scripts expect it
        // to be looked up. It has to follow the assignment of USER_DAT above, which would
        // otherwise overwrite it.
        files["user.dat"] += "02079460123 OLD 1/1/1994 00:00:00\r\n";
    }
    const std::string dir = door_test::make_bbs_dir(&rec, files);
    DoorRun run;
    run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
    std::size_t from = 0;
    ASSERT_TRUE(caller_gets(run, MENU_END, from)) << run.console();
    // Stays at the end of the menu while `from` moves on with each step, so the transcript can be
    // cut out at the end.
    const std::size_t menu_end = from;
    run.type("1");
    for (const Step& step : s.steps) {
        ASSERT_TRUE(caller_gets(run, step.wait, from))
            << "waiting for " << testing::PrintToString(step.wait) << " got "
            << testing::PrintToString(run.caller().substr(menu_end));
        if (step.sysop)
            run.sysop_type(step.keys);
        else
            run.type(step.keys);
    }
    // The door must have ended before the comparisons, or output still on its way would be missing
    // from them.
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.caller().substr(menu_end), s.transcript);
    EXPECT_EQ(log_lines(dir + "/activity.log"), s.log);
}

}  // namespace

// With a hyphen in it the entry ends at eight characters, not seven, and the character at index 3
// is dropped without a look at what it is. 555-6789 loses its hyphen and becomes 5556789; 55-56789
// loses a 5 and becomes 55-6789; 555678-9 loses the 6 and becomes 55578-9. The last two still hold
// a hyphen and are refused after the confirmation.
TEST(EntryDialogue, NumberEntryEndsAndConfirms) {
    const Script scripts[] = {
        {"seventh digit ends the entry", false,
         {{P, "5556789"}, {Q("5556789"), "y"}},
         "\r\n" + P + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
        {"hyphen after three digits: eighth ends, hyphen dropped", false,
         {{P, "555-6789"}, {Q("5556789"), "\r"}},
         "\r\n" + P + "555-6789" + Q("5556789") + "\r" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
        {"hyphen elsewhere: index 3 is lost, the hyphen refused", false,
         {{P, "55-56789"}, {Q("55-6789"), "Y"}},
         "\r\n" + P + "55-56789" + Q("55-6789") + "Y" + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}},
        {"hyphen last does not end at seven", false,
         {{P, "555678-9"}, {Q("55578-9"), "y"}},
         "\r\n" + P + "555678-9" + Q("55578-9") + "y" + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}},
        {"Enter on an empty entry skips the question", false,
         {{P, "\r"}},
         "\r\n" + P + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}},
        {"short entry ended with Enter", false,
         {{P, "5556\r"}, {Q("5556"), "\r"}},
         "\r\n" + P + "5556" + Q("5556") + "\r" + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}},
    };
    for (const Script& s : scripts) play(s);
}

// Every byte that is not a digit, a hyphen, Backspace or Enter, repeated into a flood.
std::string garbage() {
    std::string one;
    // The counter is an int because a char could not reach 256 and the loop would not end. 243 of
    // the 256 values pass the test below, the zero byte among them.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if ((c < '0' || c > '9') && c != '-' && c != 8 && c != 13) one += c;
    }
    std::string flood;
    // 16 rounds of 243 bytes make 3888 ignored keys ahead of the real number.
    for (int i = 0; i < 16; ++i) flood += one;
    return flood;
}

// In the Backspace script the first \b meets an empty entry and does nothing. Three 5s follow, one
// is erased, DEL is ignored and another 5 makes three again; of the next five \b three erase and
// two find nothing left. The literal is split after \x7f because the hex escape would otherwise
// swallow the 5, and "\0y" needs its length given, or the string would end at the zero byte.
TEST(EntryDialogue, NumberEntryKeys) {
    const Script scripts[] = {
        {"a flood of other bytes is ignored; a high byte answers no", false,
         {{P, garbage() + "5550000"}, {Q("5550000"), "\xff"}, {P, "5556789"}, {Q("5556789"), "y"}},
         "\r\n" + P + "5550000" + Q("5550000") + "\xff" + P + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
        {"n, space and a digit restart; a zero byte is no answer", false,
         {{P, "5550000"}, {Q("5550000"), "n"},
          {P, "5550001"}, {Q("5550001"), " "},
          {P, "5550002"}, {Q("5550002"), "7"},
          {P, "5556789"}, {Q("5556789"), std::string("\0y", 2)}},
         "\r\n" + P + "5550000" + Q("5550000") + "n" + P + "5550001" + Q("5550001") + " " + P +
             "5550002" + Q("5550002") + "7" + P + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
        {"Backspace erases, other keys and DEL are ignored", false,
         {{P, "\b5a5!5\b\x7f" "5\b\b\b\b\b" "5556789"}, {Q("5556789"), "y"}},
         "\r\n" + P + "555\b \b5" + "\b \b\b \b\b \b" + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
        {"the sysop answers at the local keyboard", false,
         {{P, "5556789", true}, {Q("5556789"), "y", true}},
         "\r\n" + P + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
    };
    for (const Script& s : scripts) play(s);
}

// A refusal does not stop the checks: 9761234 breaks two rules and draws both messages and both
// log lines, 1234 first. In 5512345 the sequence starts at the third digit.
TEST(EntryDialogue, RefusedNumbers) {
    const Script scripts[] = {
        {"1234 anywhere", false,
         {{P, "5512345"}, {Q("5512345"), "y"}},
         "\r\n" + P + "5512345" + Q("5512345") + "y" + "\r\nNo 1234 numbers!\r\n",
         {"NULL Night_Owl No 1234 Numbers"}},
        {"several rules, in order", false,
         {{P, "9761234"}, {Q("9761234"), "y"}},
         "\r\n" + P + "9761234" + Q("9761234") + "y" + "\r\nNo 1234 numbers!\r\n" +
             "\r\nNo 976 numbers!\r\n",
         {"NULL Night_Owl No 1234 Numbers", "NULL Night_Owl No 976 Numbers"}},
    };
    for (const Script& s : scripts) play(s);
}

// Outside North America: one entry of the whole number, confirmed in the national format.
TEST(EntryDialogue, CountryEntry) {
    const std::string PN = "\r\nEnter your phone number with its area code: ";
    // Puts the BBS in area code 20 of country 44, which switches the door to the single entry. It
    // ends in a newline so that a script can append a further line, as the blocking one does.
    const std::string LONDON = "bbs-number +44 20 7946 0000\n";
    // Here Enter ends the entry, not a digit count. 7946 0123 gets the BBS's own area code and is
    // confirmed as 020 7946 0123; the overlong entry is cut after 20 characters, at "0044 20 7946
    // 0123 45", and is shown as typed. The blocked-pattern script allows long distance because the
    // same number, 01534 456789, is otherwise refused for that instead.
    const Script scripts[] = {
        {"in the BBS's area code without it", false,
         {{PN, "7946 0123\r"}, {Q("020 7946 0123"), "y"}},
         "\r\n" + PN + "7946 0123" + Q("020 7946 0123") + "y" + FOUND,
         {"02079460123 Night_Owl Number found in list"}, LONDON},
        {"a leading + only, other keys ignored, Backspace erases", false,
         {{PN, "a+44 20+ 7946 01239\b\r"}, {Q("020 7946 0123"), "\r"}},
         "\r\n" + PN + "+44 20 7946 01239\b \b" + Q("020 7946 0123") + "\r" + FOUND,
         {"02079460123 Night_Owl Number found in list"}, LONDON},
        {"at most 20 characters", false,
         {{PN, "0044 20 7946 0123 456789\r"}, {Q("0044 20 7946 0123 45"), "y"}},
         "\r\n" + PN + "0044 20 7946 0123 45" + Q("0044 20 7946 0123 45") + "y" + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}, LONDON},
        {"Enter on an empty entry", false,
         {{PN, "\r"}},
         "\r\n" + PN + BAD_NUMBER,
         {"NULL Night_Owl Invalid Number"}, LONDON},
        {"emergency number", false,
         {{PN, "999\r"}, {Q("999"), "y"}},
         "\r\n" + PN + "999" + Q("999") + "y" + "\r\nNo emergency numbers!\r\n",
         {"NULL Night_Owl No Emergency Numbers"}, LONDON},
        {"premium rate", true,
         {{PN, "0909 879 0123\r"}, {Q("0909 879 0123"), "y"}},
         "\r\n" + PN + "0909 879 0123" + Q("0909 879 0123") + "y" + "\r\nNo premium rate numbers!\r\n",
         {"09098790123 Night_Owl No Premium Rate Numbers"}, LONDON},
        {"long distance while setup does not allow it", false,
         {{PN, "01534 456789\r"}, {Q("01534 456789"), "y"}},
         "\r\n" + PN + "01534 456789" + Q("01534 456789") + "y" + "\r\nNo long distance numbers!\r\n",
         {"01534456789 Night_Owl No Long Distance Numbers"}, LONDON},
        {"a blocked pattern", true,
         {{PN, "01534 456789\r"}, {Q("01534 456789"), "y"}},
         "\r\n" + PN + "01534 456789" + Q("01534 456789") + "y" + "\r\nThat number cannot be called back.\r\n",
         {"01534456789 Night_Owl Blocked number"}, LONDON + "block +44 1534*\n"},
    };
    for (const Script& s : scripts) play(s);
}

// The third digit ends the entry. 911 is refused twice, as an invalid area code and by its own
// rule, while 411 draws its own message alone. In "2-a\b1\b\b\b212" the hyphen and the letter are
// ignored, 2 and 1 are each erased, and the two spare \b do nothing.
TEST(EntryDialogue, AreaCodeEntry) {
    const Script scripts[] = {
        {"long distance: area code and number", true,
         {{LDQ, "y"}, {A, "212"}, {QA("212"), "y"}, {P, "5550188"}, {Q("5550188"), "y"}},
         "\r\n" + LD + A + "212)" + QA("212") + "y" + P + "5550188" + Q("5550188") + "y" + FOUND,
         {"2125550188 Night_Owl Number found in list"}},
        {"911 draws two refusals, no number is asked", true,
         {{LDQ, "Y"}, {A, "911"}, {QA("911"), "\r"}},
         "\r\n" + LD + A + "911)" + QA("911") + "\r" + BAD_AREA + "\r\nNo 911 numbers for areacode!\r\n",
         {"NULL Night_Owl Invalid areacode number", "NULL Night_Owl No 911 Numbers for areacode"}},
        {"two digits and Enter: no parenthesis", true,
         {{LDQ, "y"}, {A, "21\r"}, {QA("21"), "y"}},
         "\r\n" + LD + A + "21" + QA("21") + "y" + BAD_AREA,
         {"NULL Night_Owl Invalid areacode number"}},
        {"Enter on an empty area code", true,
         {{LDQ, "y"}, {A, "\r"}},
         "\r\n" + LD + A + BAD_AREA,
         {"NULL Night_Owl Invalid areacode number"}},
        {"digits only; n asks again", true,
         {{LDQ, "y"}, {A, "2-a\b1\b\b\b212"}, {QA("212"), "n"}, {A, "411"}, {QA("411"), "y"}},
         "\r\n" + LD + A + "2\b \b1\b \b212)" + QA("212") + "n" + A + "411)" + QA("411") + "y" +
             "\r\nNo 411 numbers for areacode!\r\n",
         {"NULL Night_Owl No 411 Numbers for areacode"}},
        {"not long distance: the number alone", true,
         {{LDQ, "n"}, {P, "5556789"}, {Q("5556789"), "y"}},
         "\r\n" + LD + P + "5556789" + Q("5556789") + "y" + FOUND,
         {"5556789 Night_Owl Number found in list"}},
    };
    for (const Script& s : scripts) play(s);
}

// Every key, even one that is ignored, gives the caller 30 seconds more; then the time-out
// ends the session. The same in the North American entry and in a country's one entry.
struct TimeOutCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* screen_cfg;
    const char* prompt;
    // Must leave the entry unfinished, or the door would go on to the confirmation: "55" is short
    // of seven digits, and "020 79" lacks its Enter.
    const char* typed;  // echoed as typed
};

class EntryTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(EntryTimeOut, EveryKeyRestartsTheTimeOut) {
    const TimeOutCase& c = GetParam();
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    // An empty text leaves the directory without a screen.cfg from this test, which gives the
    // North American entry.
    if (*c.screen_cfg != '\0') door_test::write_file(dir + "/screen.cfg", c.screen_cfg);
    DoorRun run;
    run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
    std::size_t from = 0;
    ASSERT_TRUE(caller_gets(run, MENU_END, from));
    run.type("1");
    ASSERT_TRUE(caller_gets(run, c.prompt, from));
    run.type(c.typed);
    // 10 seconds on, a key that is neither echoed nor kept.
    EXPECT_FALSE(run.expect_caller("Response Timeout", 10000));
    run.type("x");
    // Without the restart the time-out would come 20 seconds from now; with it, 29 to 30.
    EXPECT_FALSE(run.expect_caller("Response Timeout", 26000));
    EXPECT_TRUE(run.expect_caller("\r\nResponse Timeout!\r\n", 10000));
    EXPECT_EQ(run.wait_exit(), 0);
    // The exact match also shows that the x was not echoed: the time-out message follows straight
    // after the typed keys.
    EXPECT_EQ(run.caller().substr(run.caller().find(c.prompt)),
              std::string(c.prompt) + c.typed + "\r\nResponse Timeout!\r\n");
    EXPECT_EQ(log_lines(dir + "/activity.log"),
              std::vector<std::string>{"NULL Night_Owl Keyboard Response Timeout!"});
}

// Runs the test once for each entry, with the case's name as suffix. Each run takes more than half
// a minute, since the waits are real time.
INSTANTIATE_TEST_SUITE_P(Entries, EntryTimeOut,
                         ::testing::Values(TimeOutCase{"north_american", "", "\r\nEnter phone number [No Area Code]: ",
                                                       "55"},
                                           TimeOutCase{"london", "bbs-number +44 20 7946 0000\n",
                                                       "\r\nEnter your phone number with its area code: ", "020 79"}),
                         [](const ::testing::TestParamInfo<TimeOutCase>& i) { return std::string(i.param.name); });

// The old-user notice comes from olduser.ans for colour callers when it exists.
TEST(EntryDialogue, OldUserNoticeFollowsTheMode) {
    // The mode letter is given once as a capital and once in lower case; C gets the .ans text and
    // m the plain one.
    struct Case {
        const char* mode;
        const char* shown;
    } cases[] = {{"C", "ANSI olduser"}, {"m", "You are already verified\n\r"}};
    for (const Case& c : cases) {
        SETUP_REC rec = door_test::test_setup();
        auto files = door_test::basic_files();
        files["user.dat"] = USER_DAT;
        // Present in both runs, so the mode alone decides which notice is shown.
        files["olduser.ans"] = "ANSI olduser";
        const std::string dir = door_test::make_bbs_dir(&rec, files);
        DoorRun run;
        run.start(dir, {c.mode, "Night_Owl", "10", "1", "2400"});
        std::size_t from = 0;
        ASSERT_TRUE(caller_gets(run, MENU_END, from));
        run.type("1");
        ASSERT_TRUE(caller_gets(run, P, from));
        run.type("5556789");
        ASSERT_TRUE(caller_gets(run, Q("5556789"), from));
        run.type("y");
        EXPECT_EQ(run.wait_exit(), 0);
        // `from` stands just after the question, so the rest begins with the echoed y.
        EXPECT_EQ(run.caller().substr(from), std::string("y\r\nNumber found in user list.\r\n\r\n\r\n") + c.shown)
            << c.mode;
        // The sysop hears of it: a bell on the console.
        EXPECT_NE(run.console().find('\a'), std::string::npos);
    }
}
