// The door's session from the command line to the menu choice, through the real binary
// on a pty: the ways out, their exit statuses and what the caller and the console got.
#include <gtest/gtest.h>
#include <termios.h>

#include "door_harness.hpp"

using door_test::DoorRun;

namespace {

const std::vector<std::string> kArgs = {"c", "Night_Owl", "10", "2", "2400"};

std::string usage_text() {
    std::string pad(27, ' ');
    return "\nExample usage: C>quor.exe %g %u %a %p %b\n" + pad + "|  |  |  |  |_ current baud rate\n" + pad +
           "|  |  |  |_ active com port\n" + pad + "|  |  |_ user access\n" + pad + "|  |_ user name\n" + pad +
           "|_ ansi mode\n";
}

// Starts a door and waits for the menu, answering the RIP query with `rip_answer`.
void start_to_menu(DoorRun& run, const std::string& dir, const std::vector<std::string>& args = kArgs,
                   const std::string& rip_answer = "") {
    run.start(dir, args);
    ASSERT_TRUE(run.expect_caller("\x1b[!")) << run.console();
    if (!rip_answer.empty()) run.type(rip_answer);
    ASSERT_TRUE(run.expect_caller("1) Verify")) << run.console();
}

}  // namespace

TEST(DoorSession, BadCommandLineGivesUsageAndStatus1) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    std::vector<std::vector<std::string>> cases = {
        {},
        {"c", "A", "1", "1"},
        {"c", "A", "1", "1", "2400", "x"},
        {"r", "A", "1", "1", "2400"},
        {"x", "A", "1", "1", "2400"},
        {"", "A", "1", "1", "2400"},
    };
    for (const auto& args : cases) {
        DoorRun run;
        run.start(dir, args);
        EXPECT_EQ(run.wait_exit(), 1);
        EXPECT_EQ(run.console(), usage_text());
        EXPECT_EQ(run.caller(), "");
    }
}

TEST(DoorSession, MissingSetupEndsWithStatus1) {
    std::string dir = door_test::make_bbs_dir(nullptr, door_test::basic_files());
    DoorRun run;
    run.start(dir, kArgs);
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.console(), "\r\nSetup.dat file not found, run setup program!");
    EXPECT_EQ(run.caller(), "");
}

TEST(DoorSession, CallerAtOrAboveTheLevelLeavesAtOnce) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    for (const char* level : {"20", "25"}) {
        DoorRun run;
        run.start(dir, {"c", "Night_Owl", level, "2", "2400"});
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.console(), "\nquor reading config...\n");
        EXPECT_EQ(run.caller(), "");
    }
    // Two records: the line is printed twice and the second record holds (level 30 here).
    SETUP_REC second = rec;
    field_store(second.validate_string, "/A30");
    door_test::write_file(dir + "/setup.dat", door_test::setup_dat(rec) + door_test::setup_dat(second) + "xx");
    DoorRun run;
    run.start(dir, {"c", "Night_Owl", "30", "2", "2400"});
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.console(), "\nquor reading config...\n\nquor reading config...\n");
}

TEST(DoorSession, ChoiceTwoGoesBackToTheBbs) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    start_to_menu(run, dir, {"c", "Night_Owl", "10", "2", "9600"});
    termios t{};
    ASSERT_EQ(tcgetattr(run.master_fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    run.type("x2");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.caller().find("MENU for Night_Owl\n\r1) Verify"), std::string::npos);
    EXPECT_EQ(run.caller().substr(run.caller().size() - 2), "\r\n");
    const std::string& con = run.console();
    EXPECT_NE(con.find("Port successfully opened.\n"), std::string::npos);
    EXPECT_NE(con.find("Port baud successfully set.\nPort parity successfully set.\nPort data bits successfully set.\n"
                       "Port stop bits successfully set.\nPort cts successfully set.\n"),
              std::string::npos);
    EXPECT_NE(con.find("\nRip?\n"), std::string::npos);
    EXPECT_NE(con.find("x2"), std::string::npos);  // keys are echoed on the console only
    EXPECT_NE(con.find("\x1b[0;33;40;1m"), std::string::npos);
    EXPECT_NE(con.find("\nPort successfully closed.\n"), std::string::npos);
    EXPECT_EQ(con.substr(con.size() - 4), "\x1b[0m");
    EXPECT_EQ(run.caller().find("x2"), std::string::npos);
}

TEST(DoorSession, ChoiceThreeAndForbiddenNamesHangUp) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {{"Night_Owl", "3"}, {"HANCOCK", "2"}, {"Suckling", "\r"}};
    for (const Case& c : cases) {
        DoorRun run;
        start_to_menu(run, dir, {"n", c.name, "10", "1", "2400"});
        run.type(c.key);
        EXPECT_EQ(run.wait_exit(), 0) << c.name;
        EXPECT_TRUE(run.caller().ends_with("\r\nHanging Up\r\n")) << c.name;
        EXPECT_EQ(run.console().find("\x1b[0;"), std::string::npos) << "mode n has no colours";
    }
    EXPECT_NE(door_test::read_file(dir + "/activity.log").find("No Profanities Allowed"), std::string::npos);
}

TEST(DoorSession, SysopAnswersAtTheKeyboard) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    start_to_menu(run, dir);
    run.sysop_type("3");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_TRUE(run.caller().ends_with("Hanging Up\r\n"));
}

TEST(DoorSession, MissingMenuGoesBackToTheBbs) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, {});
    DoorRun run;
    run.start(dir, kArgs);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.console().find("\nCan't open file menu.txt\n"), std::string::npos);
    EXPECT_NE(run.console().find("\x1b[0;31;40;1m\nExiting back to bbs, press [RETURN]"), std::string::npos);
    EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" Can't open file menu.txt: No such file or directory\r\n"),
              std::string::npos);
}

TEST(DoorSession, PortThatCannotBeOpened) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    {
        DoorRun run;
        run.start(dir, {"c", "Night_Owl", "10", "5", "2400"});
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(run.console().find("Cannot open Port. Error = 2\n"), std::string::npos);
        EXPECT_EQ(run.console().find("Port baud"), std::string::npos);
        EXPECT_NE(door_test::read_file(dir + "/activity.log").find("NULL Night_Owl "), std::string::npos);
        // What PORT may be instead, for a BBS with more than four lines.
        const std::string why = "COM5 is no port: PORT is 1 to 4, a device path such as /dev/ttyUSB3";
        EXPECT_NE(run.console().find("\n" + why), std::string::npos) << run.console();
        EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" Can't open port COM5: " + why), std::string::npos);
    }
    {
        DoorRun run;
        run.start(dir, kArgs, {}, "/nonexistent/ttyS9");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(run.console().find("Cannot open Port. Error = 4\n"), std::string::npos);
        EXPECT_NE(run.console().find("QUOR_COM2"), std::string::npos) << run.console();
        // The device and the system's reason reach the log too.
        EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" Can't open port COM2: cannot open /nonexistent/ttyS9: No such file"),
                  std::string::npos) << door_test::read_file(dir + "/activity.log");
    }
}

TEST(DoorSession, RipTerminalGetsRipFiles) {
    SETUP_REC rec = door_test::test_setup();
    auto files = door_test::basic_files();
    files["menu.rip"] = "!|RIPMENU\n";
    files["window.rip"] = "!|WINDOW\n";
    files["menu.ans"] = "ANSI MENU\n";
    std::string dir = door_test::make_bbs_dir(&rec, files);
    {
        // Mode m with a lower-case answer: RIP menu, window after the choice, the RIP line at close.
        DoorRun run;
        run.start(dir, {"m", "Night_Owl", "10", "1", "2400"});
        ASSERT_TRUE(run.expect_caller("\x1b[!"));
        run.type("rip1540");
        ASSERT_TRUE(run.expect_caller("!|RIPMENU"));
        run.type("2");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(run.caller().find("!|WINDOW\n\r"), std::string::npos);
        EXPECT_TRUE(run.caller().ends_with("\r\n!|0*"));
    }
    {
        // No answer in mode c: the ANSI menu, no window, no RIP line.
        DoorRun run;
        run.start(dir, kArgs);
        ASSERT_TRUE(run.expect_caller("ANSI MENU"));
        run.type("2");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.caller().find("WINDOW"), std::string::npos);
        EXPECT_EQ(run.caller().find("!|0*"), std::string::npos);
    }
    {
        // A RIP caller without window.rip: the door ends after the choice, back to the BBS.
        std::string dir2 = door_test::make_bbs_dir(&rec, door_test::basic_files());
        DoorRun run;
        run.start(dir2, kArgs);
        ASSERT_TRUE(run.expect_caller("\x1b[!"));
        run.type("RIPSCRIP015400");
        ASSERT_TRUE(run.expect_caller("1) Verify"));
        run.type("3");
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(run.console().find("\nCan't open file window.rip\n"), std::string::npos);
    }
}

TEST(DoorSession, SilentCallerTimesOut) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    DoorRun run;
    start_to_menu(run, dir);
    run.type("9");  // other keys do not extend the wait
    EXPECT_EQ(run.wait_exit(45000), 0);
    EXPECT_TRUE(run.caller().ends_with("\r\nResponse Timeout!\r\n"));
    std::string log = door_test::read_file(dir + "/activity.log");
    EXPECT_NE(log.find("NULL Night_Owl "), std::string::npos);
    EXPECT_NE(log.find(" Keyboard Response Timeout!\r\n"), std::string::npos);
}

// Arguments and setup.dat as nobody should write them: the door still runs its session.
TEST(DoorSession, MalformedArgumentsAndConfiguration) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    const std::string long_name(300, 'A');
    {
        // A 300-character name is cut to 19; empty and non-numeric numbers read as 0
        // (port 0 cannot be opened), so use port text with trailing junk instead.
        DoorRun run;
        run.start(dir, {"color", long_name, "", "1xyz", "fast"});
        ASSERT_TRUE(run.expect_caller("1) Verify")) << run.console();
        EXPECT_NE(run.caller().find("MENU for " + std::string(19, 'A') + "\n"), std::string::npos);
        run.type("1");
        ASSERT_TRUE(run.expect_caller("phone number"));
        run.type("\r");  // an empty number is refused and logged under the cut name
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(door_test::read_file(dir + "/activity.log").find("NULL " + std::string(19, 'A') + " "),
                  std::string::npos);
    }
    for (std::size_t size : {0u, 1u, 132u}) {
        // Too short for a record: no config line, an all-zero configuration, level 20.
        door_test::write_file(dir + "/setup.dat", door_test::setup_dat(rec).substr(0, size));
        DoorRun run;
        run.start(dir, {"n", "Night_Owl", "20", "1", "2400"});
        EXPECT_EQ(run.wait_exit(), 0) << size;
        EXPECT_EQ(run.console(), "") << size;
    }
    {
        // Fields without terminating zeros are read inside their fields.
        std::string raw(133, 'Z');
        raw.replace(86, 6, std::string(6, '\0'));
        door_test::write_file(dir + "/setup.dat", raw);
        DoorRun run;
        start_to_menu(run, dir, {"n", "Night_Owl", "10", "1", "2400"});
        run.type("2");
        EXPECT_EQ(run.wait_exit(), 0);
    }
}
