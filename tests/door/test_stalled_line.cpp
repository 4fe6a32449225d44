// A line that stops taking data (the caller's side stops reading): the door gives up one
// character after its wait for room, drops the following ones at once instead of waiting
// for each again, and sends normally once the line moves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "door_harness.hpp"

using door_test::DoorRun;

TEST(StalledLine, DropsTheRestAtOnceUntilTheLineMovesAgain) {
    std::map<std::string, std::string> files = door_test::basic_files();
    // Far more than the output queue holds: at 2 s a character it would take over ten minutes.
    files["menu.txt"] = std::string(400, 'x') + "\r\n1) Verify 2) Back 3) Hang up\r\n";
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, files);
    DoorRun run;
    run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
    // Stop the line's output, the way a flow-controlled or wedged line stops.
    int slave = ::open(ptsname(run.master_fd()), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    ASSERT_TRUE(run.expect_console("Can't send char, output queue full", 15000)) << run.console();
    // The rest of the menu is dropped at the display's own pace (10 ms a character), so four
    // seconds of the line still stopped see it all go; the door then waits at its menu, and
    // the line moves again.
    usleep(4000000);
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    run.sysop_type("3");
    EXPECT_TRUE(run.expect_caller("Hanging Up", 5000)) << "the line takes data again";
    EXPECT_EQ(run.caller().find("1) Verify"), std::string::npos) << "the menu's end was still waited on";
    EXPECT_EQ(run.wait_exit(10000), 0);
    std::string console = run.console();
    EXPECT_EQ(console.find("output queue full"), console.rfind("output queue full")) << "told once";
    ::close(slave);
}
