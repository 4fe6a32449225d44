// The door at a real sysop console and in a BBS directory as sysops really have them: a
// terminal keyboard, a console that stops reading or goes away, FIFOs and directories in
// place of files, names in capitals, and what a display file's codes do to typed-ahead keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "door_harness.hpp"

using door_test::DoorRun;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kArgs = {"n", "Night_Owl", "10", "1", "2400"};
const std::string P = "\r\nEnter phone number [No Area Code]: ";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Keeps the line read until the caller has got `what` `times` times.
bool caller_got_times(DoorRun& run, const std::string& what, std::size_t times, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_of(run.caller(), what) < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        run.expect_caller("\x01never sent\x02", 50);
    }
    return true;
}

std::string log_of(const std::string& dir) { return door_test::read_file(dir + "/activity.log"); }

}  // namespace

// A sysop's terminal as it comes (ICRNL on): Enter is Enter at the menu, in an entry and
// at the "<Y/n>" question.
TEST(SysopConsole, EnterFromATerminal) {
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    {
        DoorRun run;
        run.keyboard_on_terminal();
        run.start(dir, kArgs);
        ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
        run.sysop_type("\r");
        EXPECT_EQ(run.wait_exit(), 0) << run.console();
        EXPECT_TRUE(run.caller().ends_with("3) Hang up\n\r\r\n")) << run.caller();
    }
    {
        DoorRun run;
        run.keyboard_on_terminal();
        run.start(dir, kArgs);
        ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
        run.sysop_type("1");
        ASSERT_TRUE(run.expect_caller(P));
        run.sysop_type("555\r");
        ASSERT_TRUE(run.expect_caller("\r\nIs 555 correct? <Y/n>")) << run.caller();
        run.sysop_type("\r");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_TRUE(run.caller().ends_with("<Y/n>\r\r\nInvalid number!\r\n")) << run.caller();
    }
}

// A console nobody reads (a small pipe) never holds up the caller: the menu keys and
// thousands of echoed keys go through; past the console's own buffer text is dropped, and
// one line tells how much once the console reads again.
TEST(SysopConsole, UnreadConsoleDoesNotStopTheSession) {
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    run.hold_console(4096);
    run.start(dir, kArgs);
    ASSERT_TRUE(run.expect_caller("3) Hang up"));
    // Keys at the menu are echoed on the console only: 80 000 of them overflow it.
    ASSERT_TRUE(run.type(std::string(80000, 'x')));
    ASSERT_TRUE(run.type("1"));
    ASSERT_TRUE(run.expect_caller(P)) << "the menu choice was not taken";
    std::string keys;
    for (int i = 0; i < 1500; ++i) keys += "5\b";
    ASSERT_TRUE(run.type(keys));
    ASSERT_TRUE(caller_got_times(run, "5\b \b", 1500, 20000)) << "the caller's echo stopped";

    run.release_console();
    run.type("\r");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_TRUE(run.caller().ends_with("\r\nInvalid number!\r\n"));
    const std::string& con = run.console();
    const std::size_t note = con.find("\n[console fell behind: ");
    ASSERT_NE(note, std::string::npos) << con.substr(0, 200);
    EXPECT_EQ(count_of(con, "[console fell behind: "), 1u);
    // The buffer held at least 64 KB beyond what the pipe took before anything was lost.
    EXPECT_GE(count_of(con.substr(0, note), "x"), 64u * 1024);
    const unsigned long lost = std::stoul(con.substr(note + 23));
    EXPECT_GT(lost, 0u);
    EXPECT_NE(con.find("Invalid number!", note), std::string::npos) << "the console goes on after the note";
}

// The console's reader goes away mid-session: no SIGPIPE, the session ends as it would have.
TEST(SysopConsole, ConsoleReaderClosed) {
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    run.start(dir, kArgs);
    ASSERT_TRUE(run.expect_caller("3) Hang up"));
    run.close_console();
    run.type("1");
    ASSERT_TRUE(run.expect_caller(P));
    run.type("\r");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_TRUE(run.caller().ends_with("\r\nInvalid number!\r\n"));
    EXPECT_NE(log_of(dir).find(" Invalid Number\r\n"), std::string::npos);
}

// A FIFO or a directory in place of a file: setup.dat and the display files take their
// missing-file path, the logs their unwritable path; nothing blocks.
TEST(BbsFiles, NotARegularFile) {
    struct Case {
        const char* file;
        bool fifo;
        const char* name;  // the caller's name: one with a forbidden word makes a log line
        int status;
        const char* console;
        const char* logged;  // in activity.log, when the log itself is not the spoiled file
    } cases[] = {
        {"setup.dat", true, "Night_Owl", 1, "Setup.dat file not found", nullptr},
        {"setup.dat", false, "Night_Owl", 1, "Setup.dat file not found", nullptr},
        {"menu.txt", true, "Night_Owl", 0, "\nCan't open file menu.txt\n", "Can't open file menu.txt: not a regular file"},
        {"menu.txt", false, "Night_Owl", 0, "\nCan't open file menu.txt\n", "Can't open file menu.txt: Is a directory"},
        {"activity.log", true, "HANCOCK", 0, "\nCan't write activity.log: not a regular file\n", nullptr},
        {"activity.log", false, "HANCOCK", 0, "\nCan't write activity.log: Is a directory\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " directory"));
        SETUP_REC rec = door_test::test_setup();
        auto files = door_test::basic_files();
        files.erase(c.file);
        const std::string dir = door_test::make_bbs_dir(std::string(c.file) == "setup.dat" ? nullptr : &rec, files);
        const std::string path = dir + "/" + c.file;
        ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        DoorRun run;
        run.start(dir, {"n", c.name, "10", "1", "2400"});
        if (c.status == 0 && std::string(c.file) != "menu.txt") {
            ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
            run.type("2");
        }
        EXPECT_EQ(run.wait_exit(), c.status) << run.console();
        EXPECT_NE(run.console().find(c.console), std::string::npos) << run.console();
        if (c.logged != nullptr) {
            EXPECT_NE(log_of(dir).find(c.logged), std::string::npos) << log_of(dir);
        }
    }
}

// Files copied from a DOS BBS keep their capitals: they are found; where two names differ in
// case only, the lower-case one is taken; a log that exists in capitals is written there, a
// new one gets a lower-case name.
TEST(BbsFiles, NamesInCapitals) {
    SETUP_REC rec = door_test::test_setup();
    const std::map<std::string, std::string> upper = {
        {"MENU.TXT", "UPPER MENU \\%K\r\n1) Verify 2) Back 3) Hang up\r\n"},
        {"NEWUSER.TXT", "NEW\r\n"},
        {"OLDUSER.TXT", "OLD NOTICE\r\n"},
        {"USER.DAT", "5556789 OLD 1/1/1994 00:00:00\r\n"},
    };
    const std::string dir = door_test::make_bbs_dir(nullptr, upper);
    door_test::write_file(dir + "/SETUP.DAT", door_test::setup_dat(rec));
    auto verify = [&](const std::string& menu) {
        DoorRun run;
        run.start(dir, kArgs);
        ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
        EXPECT_NE(run.caller().find(menu), std::string::npos) << run.caller();
        run.type("1");
        ASSERT_TRUE(run.expect_caller(P));
        run.type("5556789");
        ASSERT_TRUE(run.expect_caller("<Y/n>"));
        run.type("y");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_TRUE(run.caller().ends_with("Number found in user list.\r\n\r\n\r\nOLD NOTICE\n\r")) << run.caller();
    };
    verify("UPPER MENU Night_Owl");
    EXPECT_NE(log_of(dir).find(" Number found in list\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/ACTIVITY.LOG"));

    fs::rename(dir + "/activity.log", dir + "/ACTIVITY.LOG");
    door_test::write_file(dir + "/menu.txt", "lower menu\r\n1) Verify 2) Back 3) Hang up\r\n");
    verify("lower menu");
    EXPECT_FALSE(fs::exists(dir + "/activity.log"));
    EXPECT_EQ(count_of(door_test::read_file(dir + "/ACTIVITY.LOG"), " Number found in list\r\n"), 2u);
}

// The whole name is screened: a forbidden word from the 20th character on still hangs up,
// and the 19-character name is what is shown and logged.
TEST(BbsFiles, ForbiddenWordPastTheField) {
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    run.start(dir, {"n", "ABCDEFGHIJKLMNOPQRS_SUCK", "10", "1", "2400"});
    ASSERT_TRUE(run.expect_caller("3) Hang up"));
    EXPECT_NE(run.caller().find("MENU for ABCDEFGHIJKLMNOPQRS\n"), std::string::npos);
    run.type("2");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_TRUE(run.caller().ends_with("\r\nHanging Up\r\n"));
    EXPECT_NE(log_of(dir).find("NULL ABCDEFGHIJKLMNOPQRS "), std::string::npos) << log_of(dir);
    EXPECT_NE(log_of(dir).find(" No Profanities Allowed\r\n"), std::string::npos);
}

// The name and delay codes go out as strings, which empty the caller's input first: a key
// typed while the menu is still coming is not taken as the choice.
TEST(BbsFiles, CodesEmptyTheTypedAheadKeys) {
    SETUP_REC rec = door_test::test_setup();
    auto files = door_test::basic_files();
    for (const char* code : {"\\%K", "\\%D"}) {
        SCOPED_TRACE(code);
        files["menu.txt"] = "Menu\r\n" + std::string(40, '.') + code + "\r\n1) Verify 2) Back 3) Hang up\r\n";
        const std::string dir = door_test::make_bbs_dir(&rec, files);
        DoorRun run;
        run.start(dir, kArgs);
        ASSERT_TRUE(run.expect_caller("Menu"));
        run.type("3");
        ASSERT_TRUE(run.expect_caller("3) Hang up"));
        run.type("2");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.caller().find("Hanging Up"), std::string::npos) << run.caller();
    }
}

// Escape sequences typed at the menu and held in the user name (the menu shows it) reach the
// sysop's console as text: a title change, printer on and a status report the terminal
// would answer on the keyboard the door reads. Only the door's own colours stay raw.
TEST(SysopConsole, CallerEscapesShowAsText) {
    SETUP_REC rec = door_test::test_setup();
    const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    run.start(dir, {"c", "Bob\x1b]0;own\x07\x1b[6n\x9b", "10", "1", "2400"});
    ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
    ASSERT_TRUE(run.type("\x1b]0;title\x07\x1b[5i\x1b[6n"));
    ASSERT_TRUE(run.expect_console("^[[6n")) << run.console();
    run.type("2");
    EXPECT_EQ(run.wait_exit(), 0);
    const std::string& con = run.console();
    EXPECT_NE(con.find("MENU for Bob^[]0;own^G^[[6nM-^["), std::string::npos) << con;
    EXPECT_NE(con.find("^[]0;title^G^[[5i^[[6n"), std::string::npos) << con;
    EXPECT_NE(con.find("\x1b[0;33;40;1m"), std::string::npos) << "the door's own colours";
    EXPECT_EQ(door_test::terminal_controls(con), "") << con;
}
