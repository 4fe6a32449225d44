// The call-back policy: which numbers the built-in blocks and screen.cfg keep from being
// called, how screen.cfg lines are read, and the call-backs counted from activity.log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "numbering.hpp"
#include "policy.hpp"

namespace fs = std::filesystem;
using namespace quor;

namespace {

// Feeds a text line by line to apply_screen_line without a file. The counter numbers lines from 1,
// and seen is carried from call to call because it is how a word given twice is noticed. Only the
// line feed is cut off; a CR stays for the parser to deal with.
ScreenReading reading_of(const std::string& text) {
    ScreenReading r;
    unsigned seen = 0;
    int line_no = 0;
    std::size_t start = 0;
    // The comparison includes the end position, so a text without a final line feed has its last
    // line read, and an empty text or one ending in a line feed gives one more empty line, which
    // changes nothing.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        apply_screen_line(r, std::string_view(text).substr(start, end - start), ++line_no, seen);
        start = end + 1;
    }
    return r;
}

// For texts that are expected to be fine: any problem, a warning included, fails the test, yet the
// settings are still returned so that the later checks run.
ScreenConfig config_of(const std::string& text) {
    ScreenReading r = reading_of(text);
    for (const ScreenProblem& p : r.problems) ADD_FAILURE() << problem_text(p);
    return r.cfg;
}

// Joins the problems in the order they were found, one to a line, so that number, order and
// wording are compared in a single check.
std::string problems_of(const ScreenReading& r) {
    std::string out;
    for (const ScreenProblem& p : r.problems) out += problem_text(p) + "\n";
    return out;
}

// A descriptor reading `content` from its start, as an open file would.
int fd_with(const std::string& content) {
    // An anonymous file in memory, so nothing is left to delete. The caller owns the descriptor
    // and has to close it.
    const int fd = memfd_create("policy-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Writing leaves the offset at the end, where a reader would find nothing; it is set back to
    // the start.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A scratch directory made the door's directory for the test's life.
struct DoorDir {
    fs::path dir;
    DoorDir() {
        char tmpl[] = "/tmp/quor-policy-XXXXXX";
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The directory is current only while workdir is filled. The old one is restored at once,
        // so the tests show that files are found through workdir and not through the current
        // directory.
        const fs::path old_cwd = fs::current_path();
        fs::current_path(dir);
        current_directory(workdir);
        fs::current_path(old_cwd);
    }
    ~DoorDir() {
        fs::remove_all(dir);
        // workdir is global and would otherwise go on naming a deleted directory.
        workdir[0] = '\0';
    }
};

}  // namespace

TEST(CallbackPolicy, NumbersBlockedAndAllowed) {
    struct Case {
        std::string cfg;
        bool ld;
        std::string area;
        std::string local;
        bool blocked;
        // Cases that leave this out run without a home area code, and then 212 5556789 and 5556789
        // stay two numbers: a block on one does not touch the other. With 212 as home both forms
        // are tried. There a 555* pattern outweighs a 212* pattern whichever of the two is the
        // block, although both have three digits.
        std::string home = "";
    };
    // Reading the ties: block 268* with allow 268* has equal length, so the block wins, while
    // block 555* with allow 5550188 is 3 digits against 7, so that one number is let through and
    // 5550189 is not. The order of the lines in the file plays no part.
    std::vector<Case> cases = {
        {"", false, "", "5550188", false},
        {"", true, "212", "5550188", false},
        {"", true, "268", "5550188", true},
        {"allow 268*", true, "268", "5550188", false},
        {"allow 2685550188", true, "268", "5550188", false},
        {"allow 2685550199", true, "268", "5550188", true},
        // The exchange counts inside a long-distance number too. An allow takes the numbers it
        // matches out of every built-in block.
        {"", true, "212", "9005550", true},
        {"allow 212555*", true, "212", "9005550", true},
        {"allow 212900*", true, "212", "9005550", false},
        {"allow 268*", true, "268", "9005550", false},
        {"allow 900*", false, "", "9005550", false},
        {"allow *", true, "876", "2115550", false},
        // The sysop's patterns: the longest match decides, a block on equal length.
        {"block 5556789", false, "", "5556789", true},
        {"block 5556789", true, "212", "5556789", false},
        {"block 212555*", true, "212", "5556789", true},
        {"block 212555*", false, "", "5556789", false},
        {"block 268*\nallow 268*", true, "268", "5550188", true},
        {"allow 5556789\nblock 5556789", false, "", "5556789", true},
        {"block *", false, "", "5550188", true},
        {"block *\nallow 555*", false, "", "5550188", false},
        {"block *\nallow 555*", false, "", "5560188", true},
        {"block *\nallow 555*", true, "305", "5550188", true},
        {"block 555*\nallow 5550188", false, "", "5550188", false},
        {"block 555*\nallow 5550188", false, "", "5550189", true},
        {"allow *\nblock 5550188", false, "", "5550188", true},
        // One number, one key: with the BBS in 212, 212 555-6789 is the local 555-6789.
        {"block 5556789", true, "212", "5556789", true, "212"},
        {"block 2125556789", false, "", "5556789", true, "212"},
        {"block 2125556789", true, "305", "5556789", false, "212"},
        {"block *\nallow 555*", true, "212", "5550188", false, "212"},
        {"block 212*\nallow 555*", false, "", "5550188", false, "212"},
        {"block 555*\nallow 212*", false, "", "5550188", true, "212"},
        {"block *\nallow 212*", false, "", "5550188", false, "212"},
        // The home area code is no long-distance area code for the built-in blocks.
        {"", true, "268", "5550188", false, "268"},
        {"", true, "268", "9005550", true, "268"},
    };
    // Exchanges blocked without any setting. Each is tried twice, once with no configuration and
    // once with an allow for exactly that number, which has to lift the block.
    for (const char* exchange : {"211", "311", "511", "611", "711", "811", "900", "950", "958", "959"}) {
        const std::string local = std::string(exchange) + "5550";
        cases.push_back({"", false, "", local, true});
        cases.push_back({"allow " + local, false, "", local, false});
    }
    // Area codes blocked without any setting, with three cases for each. The middle one puts the
    // same three digits at the front of a local number, as in 2680188 for 268, where they are an
    // exchange and no area code and so must not be blocked.
    for (const char* area : {"500", "521", "522", "523", "524", "525", "526", "527", "528", "533", "544", "566",
                             "577", "588", "600", "622", "700", "710", "242", "246", "264", "268", "284", "345",
                             "441", "473", "649", "658", "664", "721", "758", "767", "784", "829", "849", "868",
                             "869", "876"}) {
        cases.push_back({"", true, area, "5550188", true});
        cases.push_back({"", false, "", std::string(area) + "0188", false});
        cases.push_back({"allow " + std::string(area) + "*", true, area, "5550188", false});
    }
    // Codes close to blocked ones, such as 520 beside 521 and 601 beside 600, must stay open; a
    // block widened to a whole range would show here.
    for (const char* area : {"520", "601", "701", "712"})
        cases.push_back({"", true, area, "5550188", false});
    // Area codes the plan has not given out are no place to call either.
    for (const char* area : {"529", "532"}) cases.push_back({"", true, area, "5550188", true});
    for (const Case& c : cases) {
        // The configuration goes through the real line parser, so a mistyped pattern in the table
        // fails as a reported problem and is not silently ignored.
        const ScreenConfig cfg = config_of(c.cfg);
        EXPECT_EQ(number_blocked(cfg, c.ld, c.area.c_str(), c.local.c_str(), c.home), c.blocked)
            << "cfg '" << c.cfg << "' " << (c.ld ? c.area : "") << c.local << " home '" << c.home << "'";
    }
}

TEST(CallbackPolicy, PatternsAsSysopsWriteThem) {
    // Punctuation and blanks are dropped, and so is a leading 1 when ten more digits follow:
    // 1-212-555-6789 becomes 2125556789. What is left must be 7 digits, 10 digits, or a prefix
    // with a final star. A lone star is the empty prefix and matches everything.
    const std::pair<const char*, const char*> good[] = {
        {"5556789", "5556789"},          {"555-6789", "5556789"},       {"(212) 555-6789", "2125556789"},
        {"1-212-555-6789", "2125556789"}, {"212.555.6789", "2125556789"}, {"12125556789", "2125556789"},
        {"212 555*", "212555*"},         {"(212) 555-*", "212555*"},    {"*", "*"},
        {"2*", "2*"},                    {"2125556789*", "2125556789*"},
    };
    for (const auto& [text, normal] : good) {
        std::string why;
        EXPECT_EQ(normal_pattern(text, why), normal) << text << ": " << why;
    }
    // Patterns that could never match a number the door calls.
    const char* bad[] = {"1212555*", "0*", "1*", "555678", "55567890", "21255567890", "12345678901*",
                         "0555678", "2120556789", "2*8", "**", "abc*", "555_6789", "", "-", "5556789 5556790"};
    for (const char* text : bad) {
        std::string why;
        // An empty result is the sign of refusal, so the reason must be filled in together with
        // it; the caller puts that text into the message for the sysop.
        EXPECT_EQ(normal_pattern(text, why), "") << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(CallbackPolicy, ScreenCfgLines) {
    // One file with the liberties that are allowed: words in any case, leading tabs, CR LF beside
    // LF, blank lines, and comments both on their own line and after a value.
    ScreenConfig cfg = config_of(
        "# comment\n"
        "\n"
        "   \t\r\n"
        "block 5556789      # a number\n"
        "BLOCK (212) 555-*\r\n"
        "\tallow 268*\n"
        "max-per-number 5\n"
        "Max-Per-User 0   # no limit\n"
        "dial-wait 60\n"
        "carrier Results\n"
        "redial 3 45\n"
        "Validate-Wait 3600\n");
    EXPECT_EQ(cfg.carrier, ScreenConfig::Carrier::results);
    // The question is put to carrier_from_results and not to the field alone, since the setting
    // has a third value, automatic, besides the two that can be written in the file.
    EXPECT_TRUE(carrier_from_results(cfg));
    EXPECT_EQ(cfg.redial_count, 3);
    EXPECT_EQ(cfg.redial_seconds, 45);
    EXPECT_FALSE(carrier_from_results(config_of("carrier dcd\n")));
    // A count of 0 switches redialling off, so no seconds are required after it; from 1 upwards a
    // count without seconds is refused, as "redial 2" below shows.
    EXPECT_EQ(config_of("redial 0\n").redial_count, 0);
    // Patterns are kept in their normal form and in file order, so (212) 555-* is stored as
    // 212555*.
    EXPECT_EQ(cfg.blocks, (std::vector<std::string>{"5556789", "212555*"}));
    EXPECT_EQ(cfg.allows, std::vector<std::string>{"268*"});
    EXPECT_EQ(cfg.max_per_number, 5);
    EXPECT_EQ(cfg.max_per_user, 0);
    EXPECT_EQ(cfg.dial_wait, 60);
    EXPECT_EQ(cfg.validate_wait, 3600);

    // What could tighten the rules is an error; an allow or a dial setting only warns.
    struct Bad {
        const char* line;
        bool error;
        // The value is quoted back in a form fit for a log line: a control byte is shown as ?, and
        // a value longer than 16 characters is cut there and followed by three dots, as with the
        // row of nines.
        const char* message;
    } bad[] = {
        {"blok 5556789", true, "unknown word 'blok'"},
        {"max-per-call 3", true, "unknown word 'max-per-call'"},
        {"block", true, "block: a number or a prefix is missing"},
        {"block # 5556789", true, "block: a number or a prefix is missing"},
        {"block 555678", true, "block: bad pattern '555678': 7 digits, or 10 with the area code"},
        {"block 1212555*", true, "block: bad pattern '1212555*': no number begins with 0 or 1"},
        {"block 0*", true, "block: bad pattern '0*': no number begins with 0 or 1"},
        {"block 2\x01*", true, "block: bad pattern '2?*': only digits, - . ( ) spaces and a final *"},
        {"allow 2*8", false, "allow: bad pattern '2*8': '*' comes only at the end"},
        {"allow", false, "allow: a number or a prefix is missing"},
        {"max-per-number -1", true, "max-per-number: bad number '-1' (0 to 999999)"},
        {"max-per-number 3x", true, "max-per-number: bad number '3x' (0 to 999999)"},
        {"max-per-user", true, "max-per-user: a value is missing"},
        {"max-per-user 3 4", true, "max-per-user: more than one value"},
        {"max-per-user 99999999999999999999", true, "max-per-user: bad number '9999999999999999...' (0 to 999999)"},
        {"dial-wait 29", false, "dial-wait: bad number '29' (30 to 255)"},
        {"dial-wait 256", false, "dial-wait: bad number '256' (30 to 255)"},
        {"carrier", false, "carrier: a value is missing (dcd or results)"},
        {"carrier none", false, "carrier: bad value 'none' (dcd or results)"},
        {"redial 6 30", false, "redial: bad value '6 30' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"redial 2", false, "redial: bad value '2' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"redial 2 9", false, "redial: bad value '2 9' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"redial 2 301", false, "redial: bad value '2 301' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"redial 2 30 1", false, "redial: bad value '2 30 1' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"redial", false, "redial: bad value '' (COUNT 0 to 5, then SECONDS 10 to 300)"},
        {"validate-wait 9", false, "validate-wait: bad number '9' (10 to 3600)"},
        {"validate-wait 3601", false, "validate-wait: bad number '3601' (10 to 3600)"},
    };
    for (const Bad& b : bad) {
        ScreenReading r;
        // Each line starts with a fresh reading and no words seen, so that one case cannot cause a
        // "given again" warning in the next.
        unsigned seen = 0;
        // Line number 4 is simply handed in and must come back in the problem, which shows that
        // the parser does not count lines by itself.
        apply_screen_line(r, b.line, 4, seen);
        ASSERT_EQ(r.problems.size(), 1u) << b.line;
        EXPECT_EQ(r.problems[0].line, 4) << b.line;
        EXPECT_EQ(r.problems[0].error, b.error) << b.line;
        EXPECT_EQ(r.problems[0].message, b.message) << b.line;
        EXPECT_EQ(r.has_errors(), b.error) << b.line;
        // From here on every setting is compared with its default: a refused line must leave
        // nothing behind, not even a part of its value, as "redial 2" would if the count were
        // stored before the seconds were checked.
        EXPECT_TRUE(r.cfg.blocks.empty() && r.cfg.allows.empty()) << b.line;
        EXPECT_EQ(r.cfg.max_per_number, DEFAULT_CALLBACK_LIMIT) << b.line;
        EXPECT_EQ(r.cfg.max_per_user, DEFAULT_CALLBACK_LIMIT) << b.line;
        EXPECT_EQ(r.cfg.dial_wait, 40) << b.line;
        EXPECT_EQ(r.cfg.carrier, ScreenConfig::Carrier::automatic) << b.line;
        EXPECT_EQ(r.cfg.redial_count, 0) << b.line;
        EXPECT_EQ(r.cfg.validate_wait, DEFAULT_VALIDATE_WAIT) << b.line;
    }

    // A word given twice: the last one counts, with a warning.
    ScreenReading twice = reading_of("max-per-number 2\nmax-per-user 4\nmax-per-number 5\ndial-wait 35\ndial-wait 90");
    EXPECT_EQ(twice.cfg.max_per_number, 5);
    EXPECT_EQ(twice.cfg.dial_wait, 90);
    EXPECT_FALSE(twice.has_errors());
    EXPECT_EQ(problems_of(twice),
              "screen.cfg:3: warning: max-per-number given again; this value counts\n"
              "screen.cfg:5: warning: dial-wait given again; this value counts\n");
}

// The words of the BBS's place in the plan and of the numbers taken; patterns then take the
// plan's national and international forms.
TEST(CallbackPolicy, ScreenCfgPlanWords) {
    // The BBS number comes first because the patterns below depend on it: it sets the region GB
    // and the area 20, and only then can 0909* be read as a national prefix.
    ScreenConfig cfg = config_of(
        "bbs-number +44 20 7946 0000\n"
        "international yes\n"
        "allow-type mobile\n"
        "block-type voip\n"
        "allow-type voip\n"
        "block 0909*\n"
        "block +44 20 7946 0999\n"
        "allow +44 909 879 0123\n");
    EXPECT_EQ(cfg.plan.region, "GB");
    EXPECT_EQ(cfg.plan.area, "20");
    EXPECT_TRUE(cfg.international);
    // The types taken are a set of bits. mobile is added by its allow line, while voip is named by
    // a block as well as an allow and so stays out.
    EXPECT_NE(cfg.taken_types() & type_bit(NumberType::mobile), 0u);
    EXPECT_EQ(cfg.taken_types() & type_bit(NumberType::voip), 0u);  // the block wins
    // Once a plan is set, patterns are stored in international form: the 0 in front of 909 is
    // replaced by +44, giving +44909*, and spaces are dropped.
    EXPECT_EQ(cfg.blocks, (std::vector<std::string>{"+44909*", "+442079460999"}));
    EXPECT_EQ(cfg.allows, std::vector<std::string>{"+449098790123"});
    struct Verdict {
        const char* key;
        bool blocked;
        // The pattern that decided, with its word in front, or an empty string if none matched.
        // +449098790123 matches both the block +44909* and the full allow; the allow is longer and
        // wins, while the number ending in 124 is left with the block.
        const char* pattern;
    } verdicts[] = {
        {"+449098790124", true, "block +44909*"},
        {"+449098790123", false, "allow +449098790123"},
        {"+442079460999", true, "block +442079460999"},
        {"+442079460123", false, ""},
    };
    for (const Verdict& v : verdicts) {
        EXPECT_EQ(key_blocked(cfg, v.key), v.blocked) << v.key;
        EXPECT_EQ(deciding_pattern(cfg, v.key), v.pattern) << v.key;
    }
    // country and bbs-number may be given together as long as they agree; a pair that names two
    // countries is refused further down.
    cfg = config_of("country AU\nbbs-number +61 2 5550 0000\n");
    EXPECT_EQ(cfg.plan.region, "AU");
    EXPECT_EQ(cfg.plan.area, "2");

    // Here whole texts are given and the complete list of problems is compared, because several of
    // these errors depend on an earlier line. A block line without a pattern still counts as a
    // block, so a country after it is refused as well.
    struct Bad {
        const char* text;
        const char* problems;
    } bad[] = {
        {"block 5556789\nbbs-number +44 20 7946 0000", "screen.cfg:2: error: bbs-number comes before any block or allow\n"},
        {"block\ncountry GB", "screen.cfg:1: error: block: a number or a prefix is missing\n"
                               "screen.cfg:2: error: country comes before any block or allow\n"},
        {"bbs-number 020 7946 0000",
         "screen.cfg:1: error: bbs-number: '020 7946 0000': in international form, with + (+44 20 7946 0000)\n"},
        {"bbs-number +44 20 7946", "screen.cfg:1: error: bbs-number: '+44 20 7946': not a valid number of any country\n"},
        {"country XX", "screen.cfg:1: error: country: 'XX': no country code the numbering plans know\n"},
        {"country GB\nbbs-number +49 30 901820", "screen.cfg:2: error: bbs-number and country name different countries\n"},
        {"international maybe", "screen.cfg:1: error: international: yes or no, not 'maybe'\n"},
        {"block-type cheap",
         "screen.cfg:1: error: block-type: unknown type 'cheap' (fixed-line, mobile, voip, premium-rate, ...)\n"},
        {"allow-type premium-rate", "screen.cfg:1: warning: allow-type: premium-rate numbers are never called back\n"},
        {"bbs-number +44 20 7946 0000\nblock 909*",
         "screen.cfg:2: error: block: bad pattern '909*': never matches: no trunk prefix 0 and no +\n"},
        {"bbs-number +44 20 7946 0000\nallow +999*",
         "screen.cfg:2: warning: allow: bad pattern '+999*': never matches: no such country code\n"},
        {"bbs-number +44 20 7946 0000\nblock 020 7946 012",
         "screen.cfg:2: error: block: bad pattern '020 7946 012': never matches: not a valid number\n"},
        {"bbs-number +61 2 5550 0000\nblock 0011 44 909 879 0*",
         "screen.cfg:2: error: block: bad pattern '0011 44 909 879 ...': never matches: 0011 is the international "
         "prefix\n"},
        {"bbs-number +44 20 7946 0000\nallow +44 20 7946 01234*",
         "screen.cfg:2: warning: allow: bad pattern '+44 20 7946 0123...': never matches: longer than any number "
         "there\n"},
    };
    for (const Bad& b : bad) {
        const ScreenReading r = reading_of(b.text);
        EXPECT_EQ(problems_of(r), b.problems) << b.text;
        // Each goes whole into one activity.log line.
        for (const ScreenProblem& p : r.problems) EXPECT_LT(problem_text(p).size(), 128u) << problem_text(p);
    }
}

// The file as sysops save it, read in blocks of every size: a byte order mark, CR LF, lines at
// and over the length limit, a line with no line end; problems by line number.
TEST(CallbackPolicy, ReadScreenCfgAcrossBlocks) {
    // The word and the number take 13 characters and the blanks fill the line to exactly 256. This
    // line is accepted with CR LF and with LF, so the line end is not counted; the third copy has
    // one blank more, 257, and is refused.
    const std::string at_limit = "block 5556789" + std::string(256 - 13, ' ');
    // The byte order mark is a literal of its own, because the b of block is a hexadecimal digit
    // and would otherwise be drawn into the last escape. The mark must be skipped, or the first
    // word would be unknown.
    const std::string text = "\xEF\xBB\xBF" "block 5556790\r\n" + at_limit + "\r\n" + at_limit + "\n" + at_limit +
                             " \r\n" + "blok 5556790\n" + std::string(100000, 'x') +
                             "\nmax-per-user 7\nmax-per-number ten\r\nallow 268*";
    const std::string expected =
        "screen.cfg:4: error: line too long (more than 256 characters)\n"
        "screen.cfg:5: error: unknown word 'blok'\n"
        "screen.cfg:6: error: line too long (more than 256 characters)\n"
        "screen.cfg:8: error: max-per-number: bad number 'ten' (0 to 999999)\n";
    // Size 1 splits everything that can be split, the byte order mark and CR LF included. 255 and
    // 258 lie around a full line of 256 characters with its CR LF, and the last entry is the size
    // used by default.
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{255}, std::size_t{258},
                              std::size_t{4096}, READ_BLOCK}) {
        const int fd = fd_with(text);
        ScreenReading r;
        read_screen_config(fd, r, block);
        close(fd);
        EXPECT_EQ(r.read_error, 0);
        EXPECT_EQ(problems_of(r), expected) << "block " << block;
        // 5556789 appears twice, from the two lines at the limit: patterns given again are kept,
        // and the line that was too long adds none.
        EXPECT_EQ(r.cfg.blocks, (std::vector<std::string>{"5556790", "5556789", "5556789"})) << block;
        EXPECT_EQ(r.cfg.allows, std::vector<std::string>{"268*"}) << block;
        EXPECT_EQ(r.cfg.max_per_user, 7);
        EXPECT_TRUE(r.has_errors());
    }

    // The example shipped for sysops reads without a complaint, and gives the defaults.
    const int example = open((std::string(build_paths::source_dir) + "/examples/screen.cfg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(example, 0);
    ScreenReading from_example;
    read_screen_config(example, from_example);
    close(example);
    EXPECT_EQ(problems_of(from_example), "");
    EXPECT_TRUE(from_example.cfg.blocks.empty() && from_example.cfg.allows.empty());
    EXPECT_EQ(from_example.cfg.max_per_number, DEFAULT_CALLBACK_LIMIT);
    EXPECT_EQ(from_example.cfg.max_per_user, DEFAULT_CALLBACK_LIMIT);

    // A descriptor that cannot be read gives the built-in settings and the reason.
    ScreenReading failed = reading_of("block *\nmax-per-number 9");
    read_screen_config(-1, failed);
    EXPECT_EQ(failed.read_error, EBADF);
    // A read error counts as an error without any faulty line, so a caller that asks only
    // has_errors() learns of it.
    EXPECT_TRUE(failed.has_errors());
    EXPECT_TRUE(failed.cfg.blocks.empty());
    EXPECT_EQ(failed.cfg.max_per_number, DEFAULT_CALLBACK_LIMIT);
}

// screen.cfg in the door's directory: missing means the built-in rules; under a DOS name it
// is found; something there that cannot be read is an error (the door must neither block on a
// FIFO nor take a directory's settings).
TEST(CallbackPolicy, FilesOfTheDoorDirectory) {
    DoorDir d;
    ScreenReading r = load_screen_config();
    // A missing file is a normal state: exists is false and there is no error, unlike the
    // directory and the FIFO below, which are present but cannot be used.
    EXPECT_FALSE(r.exists);
    EXPECT_FALSE(r.has_errors());

    std::ofstream(d.dir / "SCREEN.CFG") << "max-per-number 9\r\nblock 900*\r\n";
    r = load_screen_config();
    EXPECT_FALSE(r.has_errors());
    EXPECT_EQ(r.cfg.max_per_number, 9);
    EXPECT_EQ(r.cfg.blocks, std::vector<std::string>{"900*"});
    fs::remove(d.dir / "SCREEN.CFG");

    fs::create_directory(d.dir / "screen.cfg");
    r = load_screen_config();
    EXPECT_TRUE(r.exists);
    // A directory is reported with its own reason and exists stays true, so it is not mistaken for
    // a missing file, which would quietly mean the built-in rules.
    EXPECT_EQ(r.read_error, EISDIR);
    fs::remove(d.dir / "screen.cfg");

    // Nobody writes to this FIFO, so a plain blocking open for reading would hang here; the loader
    // has to come back with EINVAL.
    ASSERT_EQ(mkfifo((d.dir / "screen.cfg").c_str(), 0600), 0);
    r = load_screen_config();
    EXPECT_EQ(r.read_error, EINVAL);
    EXPECT_TRUE(r.has_errors());
}

// The call-back lock is activity.log held with flock: a second door waits its bounded time
// and gives up; once it is free the lock is taken, and a missing log is created for it.
TEST(CallbackPolicy, CallbackLockWaitsBoundedTime) {
    DoorDir d;
    // The returned descriptor is the lock: whoever holds it open keeps others out, and closing it
    // releases them.
    const int first = take_callback_lock(1000);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(fs::is_regular_file(d.dir / "activity.log"));
    // Cleared first, so that the value checked below comes from this call and not from an earlier
    // one.
    errno = 0;
    // Two descriptors in one process are enough for this test, because flock belongs to the open
    // file and not to the process: the second open competes with the first as another door would.
    EXPECT_EQ(take_callback_lock(200), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(first);
    const int second = take_callback_lock(200);
    EXPECT_GE(second, 0);
    close(second);

    fs::remove(d.dir / "activity.log");
    // If the log cannot be opened at all, the call fails with the reason of the open and not with
    // EWOULDBLOCK, so the caller can tell a broken log from a busy one.
    fs::create_directory(d.dir / "activity.log");
    EXPECT_EQ(take_callback_lock(200), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST(CallbackPolicy, CallbacksCountedFromTheLastDay) {
    // Now: 3/2/2026 01:30:00. The window is the 24 hours back to 3/1 01:30:00, exclusive, and
    // anything stamped later than now.
    const quor::date d{2026, 2, 3};
    const quor::time t{30, 1, 0, 0};
    std::string log;
    auto line = [&](const char* number, const char* user, const char* stamp, const char* message) {
        log += std::string(number) + " " + user + " " + stamp + " " + message + "\r\n";
    };
    // Only lines whose message is exactly "Beginning dial back" count. Number and user are counted
    // independently, so a line can add to both, to one or to neither. The lines marked below give
    // 5 for the number and 5 for the user.
    line("5550188", "Night_Owl", "3/2/2026 01:29:59", "Beginning dial back");   // both
    line("5550188", "night_owl", "3/2/2026 00:00:00", "Beginning dial back");   // both, case aside
    line("5550188", "Day_Bird", "3/1/2026 23:10:00", "Beginning dial back");    // number
    line("5550199", "NIGHT_OWL", "3/1/2026 01:30:01", "Beginning dial back");   // user
    line("5550188", "Night_Owl", "3/1/2026 01:30:00", "Beginning dial back");   // 24 h ago: out
    line("5550188", "Night_Owl", "2/28/2026 12:00:00", "Beginning dial back");  // days ago
    line("5550188", "Night_Owl", "3/2/2026 01:30:01", "Beginning dial back");   // later than now: both
    line("5550188", "Night_Owl", "3/2/2027 01:30:01", "Beginning dial back");   // a year later: both
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Number found in list");
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Call-back limit reached");
    line("15550188", "Night_Owl_2", "3/2/2026 01:00:00", "Beginning dial back");  // neither
    line("2125550188", "Other", "3/2/2026 01:00:00", "Beginning dial back");       // number, in 212
    // Lines that do not parse.
    line("5550188", "Night_Owl", "13/2/2026 01:00:00", "Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026 1:00", "Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Not Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026", "Beginning dial back");
    log += "Beginning dial back\n\n\r\n" + std::string(5000, '9') + " Beginning dial back\n";
    // The length is given because the text holds a NUL: 55 characters, the NUL and the line feed
    // make 57. The NUL belongs to the message, which is then no longer the one looked for.
    log += std::string("5550188 Night_Owl 3/2/2026 01:00:00 Beginning dial back\0\n", 57);
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Beginning dial back  ");

    // The result must not depend on how the file is cut into blocks. With size 1 every line is put
    // together from single bytes.
    for (std::size_t block : {std::size_t{1}, std::size_t{100}, READ_BLOCK}) {
        CallbackCount count;
        int fd = fd_with(log);
        ASSERT_EQ(count_callbacks(fd, "5550188", "Night_Owl", "", d, t, count, block), 0);
        close(fd);
        EXPECT_EQ(count.by_number, 5) << block;
        EXPECT_EQ(count.by_user, 5) << block;
        // With the BBS in 212, 212 555-0188 is the same number; counts add up over the files.
        fd = fd_with(log);
        ASSERT_EQ(count_callbacks(fd, "5550188", "Night_Owl", "212", d, t, count, block), 0);
        close(fd);
        // count_callbacks adds to what count already holds. The first pass left 5 and 5; with 212
        // as home the line with 2125550188 counts too, so the second adds 6 for the number and 5
        // for the user, which makes 11 and 10.
        EXPECT_EQ(count.by_number, 11) << block;
        EXPECT_EQ(count.by_user, 10) << block;
    }

    // The same lines well after midnight of a new year, and behind 64 KiB of other events:
    // lines that straddle the reader's blocks count once.
    std::string big;
    // 3000 lines of 58 bytes make 174000 bytes, so several blocks of 64 KiB pass before the two
    // lines that matter.
    for (int i = 0; i < 3000; ++i) big += "5550100 Someone 12/31/2025 23:59:59 Number found in list\r\n";
    big += "5550188 Night_Owl 12/31/2025 23:59:59 Beginning dial back\r\n";
    big += "5550188 Night_Owl 1/1/2026 00:00:01 Beginning dial back";  // no line end
    CallbackCount count;
    const int fd = fd_with(big);
    // Now is January 1 at 20:00:00, so the window opens on December 31 at 20:00:00 and the stamp
    // 23:59:59 lies inside it, across the change of day, month and year. The user Other has no
    // lines and stays at 0.
    ASSERT_EQ(count_callbacks(fd, "5550188", "Other", "", quor::date{2026, 1, 1}, quor::time{0, 20, 0, 0}, count), 0);
    close(fd);
    EXPECT_EQ(count.by_number, 2);
    EXPECT_EQ(count.by_user, 0);

    // The night the clocks go back: three call-backs at 01:10-01:30 summer time, a fourth asked
    // at 01:05 winter time.
    std::string autumn;
    for (const char* at : {"01:10:00", "01:20:00", "01:30:00"})
        autumn += std::string("5550188 Night_Owl 11/1/2026 ") + at + " Beginning dial back\r\n";
    CallbackCount after;
    const int fd2 = fd_with(autumn);
    // The stamps carry no time zone, so at 01:05 the call-backs at 01:10 to 01:30 seem to lie in
    // the future. Counting later stamps keeps them in, and 3 is enough to reach the default limit.
    ASSERT_EQ(count_callbacks(fd2, "5550188", "Night_Owl", "", quor::date{2026, 1, 11}, quor::time{5, 1, 0, 0}, after), 0);
    close(fd2);
    EXPECT_EQ(after.by_number, 3);
}

TEST(CallbackPolicy, NumberKeys) {
    // A dialled number and a number from the log are brought to the same key, which is what makes
    // them comparable: the home area code is dropped, any other is kept in front.
    EXPECT_EQ(number_key(number_forms(false, "", "5550188", "")), "5550188");
    EXPECT_EQ(number_key(number_forms(true, "212", "5550188", "")), "2125550188");
    EXPECT_EQ(number_key(number_forms(true, "212", "5550188", "212")), "5550188");
    EXPECT_EQ(number_key(number_forms(true, "305", "5550188", "212")), "3055550188");
    EXPECT_EQ(log_number_key("2125550188", "212"), "5550188");
    EXPECT_EQ(log_number_key("2125550188", ""), "2125550188");
    // Only exactly ten digits are shortened. Nine digits, or ten characters with a letter among
    // them, merely begin like a number in 212 and are returned unchanged, as is the word NULL.
    EXPECT_EQ(log_number_key("212555018", "212"), "212555018");
    EXPECT_EQ(log_number_key("212555018x", "212"), "212555018x");
    EXPECT_EQ(log_number_key("NULL", "212"), "NULL");

    SETUP_REC rec = setup_defaults();
    // With the default setup record there is no home area code, and an empty one switches off the
    // joining of local and long-distance forms.
    EXPECT_EQ(home_area_code(rec), "");
    for (const auto& [field, home] : std::vector<std::pair<const char*, const char*>>{
             {"212", "212"}, {"21", ""}, {"012", ""}, {"812", ""}, {"411", ""}, {"2a2", ""}, {"   ", ""}}) {
        // The field in the setup record can hold anything, so it is checked before use: a value
        // that is too short, blank, not all digits or begins with 0 gives no home area code at
        // all.
        field_store(rec.area_code, field);
        EXPECT_EQ(home_area_code(rec), home) << field;
    }
}

TEST(CallbackPolicy, LimitsReached) {
    struct Case {
        const char* cfg;
        // First the calls to the number, then the calls by the user, both compared with their own
        // limit.
        CallbackCount count;
        bool reached;
    } cases[] = {
        {"", {2, 2}, false},
        {"", {3, 0}, true},
        {"", {0, 3}, true},
        {"max-per-number 5", {4, 2}, false},
        {"max-per-number 5", {5, 2}, true},
        {"max-per-number 5", {2, 3}, true},
        {"max-per-user 10", {2, 9}, false},
        {"max-per-number 0\nmax-per-user 0", {100, 100}, false},
        {"max-per-number 0", {100, 2}, false},
        {"max-per-number 1", {1, 0}, true},
    };
    for (const Case& c : cases) {
        // Only a count and a configuration are needed here; reading the log and judging the result
        // are separate steps, so this table runs without any files.
        EXPECT_EQ(limit_reached(config_of(c.cfg), c.count), c.reached)
            << c.cfg << " " << c.count.by_number << "/" << c.count.by_user;
    }
}
