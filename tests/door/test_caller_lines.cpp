// How the BBS names the caller's line, through the real door: a COM number, a device path on
// the command line, a local session, and the drop files (DOOR32.SYS with the line passed open
// or a telnet connection, DOOR.SYS).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "door_harness.hpp"

using door_test::DoorRun;

namespace {

const std::string MENU_END = "3) Hang up\n\r";
const std::string LOCAL = "COM0 is a local session: quor needs the caller's modem line";
// The COM map leads nowhere: a door that reaches the test's line got it another way.
const std::map<std::string, std::string> NO_COM_MAP = {
    {"QUOR_COM1", "/nonexistent/com1"}, {"QUOR_COM2", "/nonexistent/com2"},
    {"QUOR_COM3", "/nonexistent/com3"}, {"QUOR_COM4", "/nonexistent/com4"}};

std::string door32(const std::string& type, const std::string& handle, const std::string& emulation = "1") {
    return type + "\r\n" + handle + "\r\n19200\r\nBBS\r\n1\r\nNight Owl\r\nNight Owl\r\n10\r\n60\r\n" + emulation +
           "\r\n1\r\n";
}

std::string doorsys(const std::string& com) {
    std::string text;
    for (int i = 1; i <= 52; ++i) {
        const char* v = i == 1 ? com.c_str() : i == 2 ? "19200" : i == 10 ? "Night Owl" : i == 15 ? "10" : i == 20 ? "GR" : "X";
        text += std::string(v) + "\r\n";
    }
    return text;
}

std::string make_dir() {
    SETUP_REC rec = door_test::test_setup();
    return door_test::make_bbs_dir(&rec, door_test::basic_files());
}

// Menu reached: choice 2 sends the caller back to the BBS, status 0.
void back_to_bbs(DoorRun& run) {
    ASSERT_TRUE(run.expect_caller(MENU_END)) << run.console();
    run.type("2");
    EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace

TEST(CallerLine, LocalSessionEndsAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string dropfile;
    } cases[] = {
        {"PORT 0", {"c", "Night_Owl", "10", "0", "2400"}, ""},
        {"DOOR.SYS COM0:", {"--dropfile", "door.sys"}, doorsys("COM0:")},
        {"DOOR32.SYS comm type 0", {"--dropfile", "door32.sys"}, door32("0", "0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_dir();
        if (!c.dropfile.empty()) door_test::write_file(dir + "/" + c.args[1], c.dropfile);
        DoorRun run;
        run.start(dir, c.args);
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_NE(run.console().find(LOCAL), std::string::npos) << run.console();
        EXPECT_EQ(run.console().find("Cannot open Port"), std::string::npos) << run.console();
        EXPECT_EQ(run.caller(), "");
        EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" " + LOCAL + "\r\n"), std::string::npos);
    }
}

// A device path in place of the COM number reaches the line without the COM map.
TEST(CallerLine, DevicePathAsPort) {
    const std::string dir = make_dir();
    DoorRun run;
    run.start(dir, {"c", "Night_Owl", "10", door_test::LINE_DEVICE, "2400"}, NO_COM_MAP);
    back_to_bbs(run);
    EXPECT_NE(run.console().find("Port successfully opened."), std::string::npos);
}

// DOOR32.SYS comm type 1: the handle is the line the BBS passed open, and the BBS gets it back
// as it was; a handle that is no open terminal is a COM number.
TEST(CallerLine, Door32SerialHandle) {
    const std::string dir = make_dir();
    door_test::write_file(dir + "/door32.sys", door32("1", "7"));
    DoorRun run;
    run.pass_line_as(7);
    run.start(dir, {"--dropfile", "door32.sys"}, NO_COM_MAP);
    ASSERT_TRUE(run.expect_caller("MENU for Night_Owl")) << run.console();
    back_to_bbs(run);
    // The line's open file is shared with the BBS: not left non-blocking, its settings (the
    // test's 2400 bit/s, the door's 19200) as they were found.
    EXPECT_EQ(fcntl(run.line_slave(), F_GETFL) & O_NONBLOCK, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(run.line_slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_NE(run.console().find("Port successfully opened."), std::string::npos);

    // Handle 1 is no descriptor the BBS passed (0-2 are the console): COM1, through the map.
    door_test::write_file(dir + "/door32.sys", door32("1", "1"));
    DoorRun com;
    com.start(dir, {"--dropfile", "door32.sys"});
    back_to_bbs(com);
}

TEST(CallerLine, Door32TelnetCallerIsTold) {
    const std::string dir = make_dir();
    door_test::write_file(dir + "/door32.sys", door32("2", "9"));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    DoorRun run;
    run.pass_descriptor(sv[1], 9);
    run.start(dir, {"--dropfile", "door32.sys"}, NO_COM_MAP);
    close(sv[1]);
    EXPECT_EQ(run.wait_exit(), 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(sv[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    EXPECT_EQ(got, "\r\nCall-back verification is for callers on a modem line.\r\n");
    EXPECT_NE(run.console().find("Telnet session: quor needs the caller's modem line"), std::string::npos);
    EXPECT_NE(door_test::read_file(dir + "/activity.log").find("NULL Night_Owl "), std::string::npos);
    EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" Telnet session: quor needs the caller's modem line"),
              std::string::npos);
}

// DOOR.SYS: port, rate, name, level and graphics as the lines give them.
TEST(CallerLine, DoorSys) {
    const std::string dir = make_dir();
    door_test::write_file(dir + "/DOOR.SYS", doorsys("COM2:"));
    DoorRun run;
    run.start(dir, {"--dropfile", dir + "/DOOR.SYS"});
    ASSERT_TRUE(run.expect_caller("MENU for Night_Owl")) << run.console();
    termios line{};
    ASSERT_EQ(tcgetattr(run.master_fd(), &line), 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    back_to_bbs(run);
    EXPECT_NE(run.console().find("\x1b[0;33;40;1m"), std::string::npos);  // GR: colour mode

    // A malformed file names itself and its line; the door ends with status 1.
    door_test::write_file(dir + "/DOOR.SYS", "COM2:\r\n19200\r\n");
    DoorRun bad;
    bad.start(dir, {"--dropfile", "DOOR.SYS"});
    EXPECT_EQ(bad.wait_exit(), 1);
    EXPECT_NE(bad.console().find("DOOR.SYS line 10: missing: the file has only 2 lines"), std::string::npos)
        << bad.console();
    EXPECT_EQ(bad.caller(), "");
}

TEST(CallerLine, UnknownLineSpeedIsNamed) {
    const std::string dir = make_dir();
    for (const char* rate : {"14400", "2400"}) {
        DoorRun run;
        run.start(dir, {"n", "Night_Owl", "10", "1", rate});
        back_to_bbs(run);
        const bool named = run.console().find("Line speed 14400 is unknown: taken as 2400\n") != std::string::npos;
        EXPECT_EQ(named, std::string(rate) == "14400") << run.console();
    }
}
