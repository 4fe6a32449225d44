// The list of validated numbers and the logs: user.dat reading and number matching, the
// line format, and appending from several doors at once or to a file that takes nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ltimer.hpp"
#include "numlist.hpp"
#include "session.hpp"

namespace fs = std::filesystem;
using namespace quor;

namespace {

// user.dat content as a stream, embedded NUL bytes included.
struct MemFile {
    // The stream reads straight out of this buffer, so the buffer has to outlive f: the destructor
    // closes f in its body, before the members are destroyed. The length comes from size() and not
    // from a terminator, which lets a NUL byte sit in the middle of a record.
    std::string bytes;
    std::FILE* f;
    explicit MemFile(std::string content) : bytes(std::move(content)) {
        // A buffer of size zero may be refused by fmemopen, so empty content is read from
        // /dev/null instead; the reader meets the end of the file at its first read.
        f = bytes.empty() ? std::fopen("/dev/null", "rb")
                          : fmemopen(bytes.data(), bytes.size(), "rb");
    }
    ~MemFile() { std::fclose(f); }
};

// The initialisers follow the field order of the structs, not the printed order: a date is year,
// day, month and a time is minute, hour, hundredths, second. {1994, 7, 3} with {5, 9, 0, 2} is
// therefore logged as 3/7/1994 09:05:02, the stamp the fixture's tests expect.
void clock_1994(quor::date& d, quor::time& t) {
    d = quor::date{1994, 7, 3};
    t = quor::time{5, 9, 0, 2};
}

// Binary mode keeps CR LF and NUL bytes as they are on disk, so the comparisons see exact line
// ends. A file that does not exist comes back as an empty string, not as a failure.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory as the door's start directory, with the session fields a run sets.
class NumlistFiles : public ::testing::Test {
protected:
    fs::path dir;
    fs::path old_cwd;
    void SetUp() override {
        char tmpl[] = "/tmp/quor-numlist-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        // The scratch directory has to be current before current_directory() fills workdir,
        // because workdir is where the writers find their files afterwards.
        fs::current_path(dir);
        current_directory(workdir);
        std::snprintf(user, sizeof user, "JOHN_DOE");
        whole_number[0] = '\0';
        number[0] = '\0';
        set_clock_source(clock_1994);
        // The dial-back leaves the current directory elsewhere; the writers must go back.
        fs::current_path("/");
    }
    // The process leaves the scratch directory before it is deleted, and the fixed clock is taken
    // out so that it does not carry over into tests that follow in the same process.
    void TearDown() override {
        set_clock_source(nullptr);
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
};

}  // namespace

// The length is passed separately from the text because the text may have been cut to a field: a
// stored word that was longer than its field keeps its true length. In the last check 12
// characters agree with the wanted number, but the length 13 says that a character was lost, so
// there is no match.
TEST(NumbersMatch, WholeNumbersOnly) {
    struct Case {
        const char* stored;
        const char* wanted;
        bool match;
    } cases[] = {
        {"5556789", "5556789", true},
        {"5556789123", "5556789", false},
        {"5556789", "5556789123", false},
        {"2125556700", "2125556789", false},  // first 8 characters agree: still another number
        {"2125556789", "2125556789", true},
        {"NULL", "null", true},              // case aside
        {"", "", true},
        {"555678", "5556789", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numbers_match(c.stored, std::strlen(c.stored), c.wanted), c.match)
            << c.stored << " vs " << c.wanted;
    }
    // A word cut to its 12-character field is not the number it starts with.
    EXPECT_FALSE(numbers_match("555555555555", 13, "555555555555"));
}

TEST(NumbersMatch, TheBbsAreaCodeIsTheLocalNumber) {
    // One number, one key: validated as 212 5556789 long distance, asked later as the local
    // 5556789 (or the other way round), it is the same caller's number.
    struct Case {
        const char* stored;
        const char* wanted;
        // The area code of the BBS itself. Only a ten-digit number beginning with it is equal to
        // its seven-digit form; with an empty home, 2125556789 and 5556789 are two different
        // numbers.
        const char* home;
        bool match;
    } cases[] = {
        {"2125556789", "5556789", "212", true},
        {"5556789", "2125556789", "212", true},
        {"2125556789", "2125556789", "212", true},
        {"2125556789", "5556789", "", false},      // no area code in setup.dat
        {"3125556789", "5556789", "212", false},   // another area code
        {"2125556789", "3125556789", "212", false},
        {"212555678", "5556789", "212", false},    // nine digits: not a number in 212
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numbers_match(c.stored, std::strlen(c.stored), c.wanted, c.home), c.match)
            << c.stored << " vs " << c.wanted << " in " << c.home;
    }
    // The same rule has to reach the file search: the first record does not match, and the second
    // matches 5556789 only because find_number passes the home area code on to the comparison.
    MemFile m("5550001 A 1/1/1994 00:00:00\r\n2125556789 B 3/7/1994 09:05:02\r\n");
    EXPECT_EQ(find_number(m.f, "5556789", "212"), 1);
}

// One call consumes one line and returns its word count, or -1 at the end of the file. The
// five-byte field has room for four characters and the terminator, so abcdefghij is stored as
// "abcd" while length still reports 10. Blank lines return 0 and not -1, so a caller can tell them
// from the end.
TEST(ReadRecord, CutsTheNumberToItsFieldAndCountsTheLinesWords) {
    MemFile m("  abcdefghij\tB  1/1/1994 x\r\nxy\r\n\n \t \r\n5556789 A");
    struct Step {
        int words;
        std::size_t length;
        const char* field;
    } steps[] = {{4, 10, "abcd"}, {1, 2, "xy"}, {0, 0, ""}, {0, 0, ""}, {2, 7, "5556"}, {-1, 0, ""}};
    for (const Step& s : steps) {
        char field[5];
        // The filler and the odd starting length show whether read_record sets both outputs in
        // each case: a field left alone on a blank line or at the end of the file would have no
        // terminator, and the length would still be 99.
        std::memset(field, '#', sizeof field);
        std::size_t length = 99;
        EXPECT_EQ(read_record(m.f, field, sizeof field, length), s.words) << s.field;
        EXPECT_EQ(length, s.length) << s.field;
        EXPECT_STREQ(field, s.field);
    }
}

TEST(FindNumber, UserDatContent) {
    using namespace std::string_literals;
    // Sixty characters, meant to be longer than the space for a name, so that a reader which
    // splits an overlong word in two would take its rest for the next word and lose step.
    const std::string long_name(60, 'N');
    struct Case {
        const char* what;
        // A std::string, because some cases hold a NUL byte and a plain C string would end there.
        // Those literals are also written in two pieces: "\0" followed directly by 6789 would be
        // read as the octal escape \067 and then 89.
        std::string content;
        const char* wanted;
        int found;
    } cases[] = {
        {"empty file", "", "5556789", 0},
        {"plain record", "5556789 JOHN_DOE 3/7/1994 09:05:02\r\n", "5556789", 1},
        {"no match", "5556788 JOHN_DOE 3/7/1994 09:05:02\r\n", "5556789", 0},
        {"longer stored number", "5556789123 JOHN 3/7/1994 09:05:02\r\n", "5556789", 0},
        {"same area code and 5 digits", "2125556700 JOHN 3/7/1994 09:05:02\r\n", "2125556789", 0},
        {"later record", "5550001 A 1/1/1994 00:00:00\r\n2125556789 B 3/7/1994 09:05:02\r\n",
         "2125556789", 1},
        {"tabs and runs of spaces", "\t5550001   A\t\t1/1/1994 00:00:00\n  5556789 \t B 1/1/1994 x",
         "5556789", 1},
        {"LF line ends, no final line end", "5550001 A 1/1/1994 00:00:00\n5556789 B 1/1/1994 12:00:00",
         "5556789", 1},
        // A line without its four words is no record, and the lines after it stay in step.
        {"record cut short at the end is none", "5550001 A 1/1/1994 00:00:00\r\n5556789", "5556789", 0},
        {"three-word line is none", "5556789 A 1/1/1994\r\n5550002 B 1/1/1994 00:00:00\r\n", "5556789", 0},
        {"three-word line shifts nothing", "5550001 A 1/1/1994\r\n5556789 B 1/1/1994 00:00:00\r\n", "5556789", 1},
        {"nor do names become numbers", "5550001 A 1/1/1994\r\n5556789 B 1/1/1994 00:00:00\r\n"
                                        "5550002 C 1/1/1994 00:00:00\r\n", "B", 0},
        // A full disk left half a line; the door's next line starts on a line of its own.
        {"half line is none", "5550001 A 1/1/1994 00:00:00\r\n5556789 Nigh\r\n5550002 C 1/1/1994 00:00:00\r\n",
         "5556789", 0},
        {"the line after a half line is found", "5556789 Nigh\r\n5550002 C 1/1/1994 00:00:00\r\n"
                                               "5550003 D 1/1/1994 00:00:00\r\n", "5550003", 1},
        {"more than four words is a record", "5556789 A 1/1/1994 00:00:00 note\r\n", "5556789", 1},
        {"binary bytes are word bytes", "555\0" "6789 \xff\x01 \x80 \x7f\r\n5556789 B d t"s, "5556789", 1},
        {"a NUL does not end a number", "555\0" "6789 A d t"s, "555", 0},
        {"long name cut, no shift", "5550001 " + long_name + " 1/1/1994 00:00:00\r\n5556789 B d t",
         "5556789", 1},
        {"long date and time cut, no shift",
         "5550001 A 1111111111/1/1994 00:00:00:00:00\r\n5556789 B d t", "5556789", 1},
        {"long number never matches its cut", "5555555555559 A d t", "555555555555", 0},
    };
    for (const Case& c : cases) {
        // Each case gets a stream of its own, since find_number reads on from the current
        // position.
        MemFile m(c.content);
        EXPECT_EQ(find_number(m.f, c.wanted), c.found) << c.what;
    }
}

TEST(FormatLogLine, Fields) {
    struct Case {
        const char* number;
        const char* user;
        quor::date d;
        quor::time t;
        // Null and empty differ: with null the line ends right after the time, while an empty
        // string still gets its separating blank, so the line ends in "00:00:00 \r\n". The
        // user.dat form, four words and no more, is the one with null.
        const char* message;
        const char* line;
    } cases[] = {
        {"2125556789", "JOHN_DOE", {1994, 7, 3}, {5, 9, 0, 2}, nullptr,
         "2125556789 JOHN_DOE 3/7/1994 09:05:02\r\n"},
        {"2125556789", "JOHN_DOE", {1994, 7, 3}, {5, 9, 0, 2}, "Successfully Validated",
         "2125556789 JOHN_DOE 3/7/1994 09:05:02 Successfully Validated\r\n"},
        {"NULL", "X", {2026, 31, 12}, {59, 23, 99, 59}, "No 1234 Numbers",
         "NULL X 12/31/2026 23:59:59 No 1234 Numbers\r\n"},
        {"5556789", "A", {2000, 1, 1}, {0, 0, 0, 0}, "",
         "5556789 A 1/1/2000 00:00:00 \r\n"},
        // Blanks and control bytes in a word would split it in user.dat.
        {"5556789", "JOHN DOE\t\x01\x7f", {1994, 7, 3}, {5, 9, 0, 2}, nullptr,
         "5556789 JOHN_DOE___ 3/7/1994 09:05:02\r\n"},
        {"5556789", "", {1994, 7, 3}, {5, 9, 0, 2}, nullptr, "5556789 _ 3/7/1994 09:05:02\r\n"},
        {"5556789", "\xe9t\xe9", {1994, 7, 3}, {5, 9, 0, 2}, nullptr,
         "5556789 \xe9t\xe9 3/7/1994 09:05:02\r\n"},
        // A message's own line end is a file line end: an empty line follows.
        {"5556789", "A", {1994, 7, 3}, {5, 9, 0, 2}, "error haning up = 3\n",
         "5556789 A 3/7/1994 09:05:02 error haning up = 3\r\n\r\n"},
    };
    for (const Case& c : cases) {
        char line[LINE_SIZE];
        const std::size_t n = format_log_line(line, c.number, c.user, c.d, c.t, c.message);
        // Building the string from the returned length checks two things at once, the text and
        // that the length counts the CR LF but not the terminator.
        EXPECT_EQ(std::string(line, n), c.line);
    }
}

TEST(FormatLogLine, OverlongMessageKeepsTheLineEnd) {
    const std::string long_text(400, 'm');
    // Each line feed in a message is written as CR LF, so 300 of them ask for 600 bytes. The cut
    // can then fall between the two bytes of a pair, which a message of plain letters would not
    // show.
    const std::string line_ends(300, '\n');
    for (const std::string& message : {long_text, line_ends}) {
        char line[LINE_SIZE];
        const std::size_t n = format_log_line(line, "NULL", "ABCDEFGHIJKLMNOPQRS", quor::date{1994, 7, 3},
                                              quor::time{5, 9, 0, 2}, message.c_str());
        ASSERT_LT(n, LINE_SIZE);
        EXPECT_EQ(line[n], '\0');
        // Whatever is cut from the message, the last two bytes must still be CR LF; without them
        // the next door's line would be joined to this one.
        EXPECT_EQ(std::string(line + n - 2, 2), "\r\n");
        // Twenty characters cover "NULL " and the first 15 letters of the name, so an overlong
        // message must not eat into the words before it.
        EXPECT_EQ(std::string(line, 20), "NULL ABCDEFGHIJKLMNO");
    }
}

TEST_F(NumlistFiles, ActivityLogWritesNullBeforeANumberIsKnown) {
    activity_log("No Profanities Allowed");
    // The word NULL is stored in the global itself, not only printed, so code that runs later sees
    // it too. It stands until a real number is written over it, as the second call shows.
    EXPECT_STREQ(whole_number, "NULL");
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    activity_log("Number found in list");
    EXPECT_EQ(slurp(dir / "activity.log"),
              "NULL JOHN_DOE 3/7/1994 09:05:02 No Profanities Allowed\r\n"
              "5556789 JOHN_DOE 3/7/1994 09:05:02 Number found in list\r\n");
    // The log call also leaves the time it used in the globals today and now; here they hold month
    // 3 and second 2 of the fixed clock.
    EXPECT_EQ(today.da_mon, 3);
    EXPECT_EQ(now.ti_sec, 2);
}

TEST_F(NumlistFiles, LongDistanceValidationLines) {
    // The two globals are given different values so that the files show which one each writer
    // uses: validate.log takes number, the local part, while user.dat and activity.log take
    // whole_number with its area code.
    std::snprintf(number, sizeof number, "5556789");
    std::snprintf(whole_number, sizeof whole_number, "2125556789");
    // The order the dial-back uses; user.dat does not exist before.
    validate_log();
    log_user();
    activity_log("Successfully Validated");
    EXPECT_EQ(slurp(dir / "validate.log"), "5556789 JOHN_DOE 3/7/1994 09:05:02\r\n");
    EXPECT_EQ(slurp(dir / "user.dat"), "2125556789 JOHN_DOE 3/7/1994 09:05:02\r\n");
    EXPECT_EQ(slurp(dir / "activity.log"),
              "2125556789 JOHN_DOE 3/7/1994 09:05:02 Successfully Validated\r\n");
    // SetUp left the process in "/", so this shows that the writers changed to workdir themselves,
    // and that they stay there afterwards.
    EXPECT_EQ(fs::current_path(), dir);
}

// A file trimmed by hand so that its last line has no line end: the next line starts on a
// line of its own, in all three files (LF alone counts as a line end).
TEST_F(NumlistFiles, LineAfterALastLineWithoutItsEnd) {
    std::snprintf(number, sizeof number, "5556789");
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    const std::string line = "5556789 JOHN_DOE 3/7/1994 09:05:02";
    for (const char* before : {"5550001 OLD 1/1/1994 00:00:00", "5550001 OLD 1/1/1994 00:00:00\n", ""}) {
        // Opening an ofstream truncates the file, so each round starts from exactly this content.
        // The temporary is destroyed at the end of the statement, which puts the text on disk
        // before a writer looks at the last byte.
        for (const char* f : {"user.dat", "validate.log", "activity.log"}) std::ofstream(dir / f) << before;
        validate_log();
        log_user();
        activity_log("Beginning dial back");
        // Only the first of the three texts ends in "00", so only there a CR LF is expected
        // between the old line and the new one. A lone line feed is enough of an end, and an empty
        // file gets no leading blank line.
        const std::string kept = std::string(before) + (std::string(before).ends_with("00") ? "\r\n" : "");
        EXPECT_EQ(slurp(dir / "validate.log"), kept + line + "\r\n") << before;
        EXPECT_EQ(slurp(dir / "user.dat"), kept + line + "\r\n") << before;
        EXPECT_EQ(slurp(dir / "activity.log"), kept + line + " Beginning dial back\r\n") << before;
    }
    std::FILE* f = std::fopen((dir / "user.dat").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_number(f, "5556789"), 1);
    std::fclose(f);
}

// Both records go through log_user and are then read back by find_number, so the writer and the
// reader are checked against each other: a blank in the first name must not hide the second
// record.
TEST_F(NumlistFiles, NameWithBlanksKeepsUserDatInStep) {
    std::snprintf(user, sizeof user, "JOHN DOE");
    std::snprintf(whole_number, sizeof whole_number, "5550001");
    log_user();
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    log_user();
    std::FILE* f = std::fopen((dir / "user.dat").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_number(f, "5556789"), 1);
    std::fclose(f);
}

TEST_F(NumlistFiles, SearchUserWithoutUserDat) {
    // SetUp ends in "/", so the test goes back to the directory where user.dat is expected.
    fs::current_path(dir);
    testing::internal::CaptureStdout();
    EXPECT_EQ(search_user("5556789"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCan't open file user.dat, will create one.\n");
    // Despite the message, the search creates nothing; the file appears once log_user writes its
    // first record.
    EXPECT_FALSE(fs::exists(dir / "user.dat"));
}

TEST_F(NumlistFiles, SearchUserMissAndFind) {
    fs::current_path(dir);
    std::ofstream(dir / "user.dat") << "2125556700 A 1/1/1994 00:00:00\r\n";
    std::ofstream(dir / "olduser.txt") << "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(search_user("2125556789"), 0);
    // The captured text is not needed here, but the capture has to be ended: googletest allows
    // only one at a time on stdout.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir / "activity.log"));

    // The log line takes its number from whole_number and not from the argument of search_user, so
    // the global is set before the search that succeeds.
    std::snprintf(whole_number, sizeof whole_number, "2125556700");
    testing::internal::CaptureStdout();
    EXPECT_EQ(search_user(whole_number), 1);
    const std::string console = testing::internal::GetCapturedStdout();
    // With a start position of 0, rfind can only match at the front, so this asks whether the
    // output begins with two line feeds.
    EXPECT_EQ(console.rfind("\n\n", 0), 0u);
    EXPECT_NE(console.find('\a'), std::string::npos);
    EXPECT_EQ(slurp(dir / "activity.log"),
              "2125556700 JOHN_DOE 3/7/1994 09:05:02 Number found in list\r\n");
}

TEST_F(NumlistFiles, SearchUserMeetsTheLocalFormInTheBbsAreaCode) {
    fs::current_path(dir);
    std::ofstream(dir / "user.dat") << "2125556789 A 1/1/1994 00:00:00\r\n";
    std::ofstream(dir / "olduser.txt") << "x";
    // setup is a global shared with other tests; it is copied here and put back before the result
    // is checked. The memcpy of 4 bytes takes the terminator along with 212.
    const SETUP_REC saved = setup;
    std::memcpy(setup.area_code, "212", 4);
    testing::internal::CaptureStdout();
    const int found = search_user("5556789");
    testing::internal::GetCapturedStdout();
    setup = saved;
    EXPECT_EQ(found, 1);
}

// Doors on several nodes append to the same files at once: no line may be torn or lost.
TEST_F(NumlistFiles, ConcurrentDoorsKeepEveryLineWhole) {
    // Node numbers are printed as one digit after 555000 to make a seven-digit number, so doors
    // must stay below 10.
    constexpr int doors = 8;
    constexpr int lines = 500;
    std::vector<pid_t> children;
    for (int node = 0; node < doors; ++node) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::snprintf(user, sizeof user, "NODE_%d", node);
            std::snprintf(whole_number, sizeof whole_number, "555000%d", node);
            char message[32];
            int failures = 0;
            for (int i = 0; i < lines; ++i) {
                std::snprintf(message, sizeof message, "line %d of node %d", i, node);
                failures += activity_log(message) != 0;
            }
            // _exit ends the child without returning into googletest, whose TearDown would delete
            // the directory under the other children. The count is reduced to 0 or 1 because an
            // exit status keeps only 8 bits: 256 failures would arrive as 0.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream log(slurp(dir / "activity.log"));
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    while (std::getline(log, line, '\n')) {
        ++count;
        // The starting values differ from each other, so two nodes that were not read cannot pass
        // for equal.
        int node = -1, i = -1, node2 = -2;
        char tail = 0;
        // Four conversions are counted: the starred %*d reads the last node number without storing
        // or counting it. getline has removed the line feed, so the final %c picks up the CR.
        const int got = std::sscanf(line.c_str(), "555000%d NODE_%d 3/7/1994 09:05:02 line %d of node %*d%c",
                                    &node, &node2, &i, &tail);
        ASSERT_EQ(got, 4) << "torn line: " << line;
        EXPECT_EQ(tail, '\r') << line;
        EXPECT_EQ(node, node2) << line;
        // The whole line is built again from the scanned values, which also catches what the scan
        // lets through, such as a wrong last node number or extra bytes after the CR.
        EXPECT_EQ(line, "555000" + std::to_string(node) + " NODE_" + std::to_string(node) +
                            " 3/7/1994 09:05:02 line " + std::to_string(i) + " of node " +
                            std::to_string(node) + "\r");
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    // 8 doors with 500 lines each make 4000. The count shows lost lines, and the set shows that
    // none of those counted is a repeat.
    EXPECT_EQ(count, doors * lines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(doors * lines));
}

TEST_F(NumlistFiles, UnwritableLogIsReportedAndTheSessionGoesOn) {
    // A FIFO without a reader would make a plain blocking open for writing wait for ever, so the
    // writer has to refuse it and not hang the session.
    ASSERT_EQ(mkfifo((dir / "activity.log").c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(activity_log("Beginning dial back"), 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("activity.log"), std::string::npos) << console;
    EXPECT_NE(console.find("not a regular file"), std::string::npos) << console;

    // The other files are still written.
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    EXPECT_EQ(log_user(), 0);
    EXPECT_EQ(slurp(dir / "user.dat"), "5556789 JOHN_DOE 3/7/1994 09:05:02\r\n");
}

TEST_F(NumlistFiles, MissingStartDirectoryIsReported) {
    fs::create_directory(dir / "gone");
    fs::current_path(dir / "gone");
    current_directory(workdir);
    // workdir now names the directory that is about to vanish. The process moves to "/" so that a
    // writer which ignored a failed change of directory would leave its file there, which the last
    // check looks for.
    fs::current_path("/");
    fs::remove(dir / "gone");
    testing::internal::CaptureStdout();
    EXPECT_NE(validate_log(), 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("validate.log"), std::string::npos) << console;
    EXPECT_NE(console.find(std::strerror(ENOENT)), std::string::npos) << console;
    EXPECT_FALSE(fs::exists("/validate.log"));
}

// The disk fills up in the middle of a line (a file size limit stands for it here: the
// write takes the first 12 bytes, the rest fails). user.dat keeps only whole lines, the
// console says what happened and activity.log, which still has room, gets a line.
TEST_F(NumlistFiles, LineCutShortIsTakenBack) {
    std::string before;
    // 60 records of 31 bytes make 1860 bytes. The size limit holds for each file separately, so it
    // leaves 12 bytes in user.dat but ample room for the one line in activity.log.
    for (int i = 0; i < 60; ++i) before += "55500" + std::to_string(10 + i) + " OLD 1/1/1994 00:00:00\r\n";
    std::ofstream(dir / "user.dat") << before;
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege, and the parent has to write the same file afterwards.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        // The default action of this signal ends the process; once it is ignored, the write fails
        // with EFBIG, which log_user can report.
        std::signal(SIGXFSZ, SIG_IGN);  // as the door does
        // Of the 36 bytes of the new line only "5556789 JOHN" fits, so the write is first short
        // and then fails.
        const rlimit limit{static_cast<rlim_t>(before.size() + 12), static_cast<rlim_t>(before.size() + 12)};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(log_user() == EFBIG ? 0 : 1);
    }
    // As long as the parent holds its own write end, read() would not see the end of the pipe
    // after the child has gone. The pipe is drained before waitpid, so the child cannot be stuck
    // on a full pipe while the parent waits for it.
    close(out[1]);
    std::string console;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) console.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << console;
    EXPECT_EQ(slurp(dir / "user.dat"), before);
    const std::string reason = std::strerror(EFBIG);
    EXPECT_NE(console.find("Can't write user.dat: " + reason + "; the 12 bytes written of the line were cut off again"),
              std::string::npos) << console;
    // The failure is logged under the same number and name as the lost record, so the caller can
    // still be traced from activity.log.
    EXPECT_EQ(slurp(dir / "activity.log"), "5556789 JOHN_DOE 3/7/1994 09:05:02 Can't write user.dat: " + reason + "\r\n");

    // The next line is written whole once there is room again.
    EXPECT_EQ(log_user(), 0);
    std::FILE* f = std::fopen((dir / "user.dat").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_number(f, "5556789"), 1);
    std::fclose(f);
}

// A symbolic link in place of a list or log is never followed: the link's target stays as
// it was and the console names the reason. Files the door creates are 0640 less the umask.
TEST_F(NumlistFiles, RecordFilesRefuseLinksAndAreCreatedPrivate) {
    std::snprintf(whole_number, sizeof whole_number, "5556789");
    std::snprintf(number, sizeof number, "5556789");
    const fs::path target = dir / "elsewhere";
    std::ofstream(target) << "kept\n";
    struct Writer {
        const char* file;
        // A plain function pointer, so that the three writers run through the same checks; the
        // lambda converts to it because it captures nothing.
        int (*write)();
    } writers[] = {{"user.dat", log_user},
                   {"validate.log", validate_log},
                   {"activity.log", [] { return activity_log("Beginning dial back"); }}};
    for (const Writer& w : writers) {
        fs::remove(dir / w.file);  // a failed line in user.dat or validate.log is noted in activity.log
        fs::create_symlink(target, dir / w.file);
        testing::internal::CaptureStdout();
        // Writers return an errno value, with 0 for success, and a link is reported as ELOOP.
        EXPECT_EQ(w.write(), ELOOP) << w.file;
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find(std::string("Can't write ") + w.file + ": a symbolic link, refused"), std::string::npos)
            << console;
        EXPECT_EQ(slurp(target), "kept\n") << w.file;
        fs::remove(dir / w.file);
    }
    // Read neither: a link to a list of numbers elsewhere lists nobody.
    std::ofstream(target) << "5556789 A 1/1/1994 00:00:00\r\n";
    fs::create_symlink(target, dir / "user.dat");
    testing::internal::CaptureStdout();
    // The number does stand in the link's target, so a search that followed the link would return
    // 1.
    EXPECT_EQ(search_user("5556789"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("user.dat: a symbolic link, refused"), std::string::npos);

    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        // The umask belongs to the whole process, so the old one is put back after each round.
        const mode_t old_mask = umask(mask);
        for (const Writer& w : writers) {
            // The mode given at creation has no effect on a file that is already there, so each
            // file is removed first. For user.dat this also takes away the link made above;
            // fs::remove deletes the link and not its target.
            fs::remove(dir / w.file);
            EXPECT_EQ(w.write(), 0) << w.file;
            struct stat st{};
            ASSERT_EQ(stat((dir / w.file).c_str(), &st), 0);
            // 0640 less 022 stays 0640, since the group has no write bit to lose; less 077 it
            // becomes 0600.
            EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask) << w.file << " under umask " << std::oct << mask;
        }
        umask(old_mask);
    }
}
