// The real door on a modem line the BBS holds open (a pty whose slave the test keeps, with
// its own cooked settings): however the door ends, the line has the BBS's settings back and
// the door's lock file is gone; a lock held by another program keeps the door off the line,
// and a lock held by the session (the door's parent) is used and left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "door_harness.hpp"

namespace fs = std::filesystem;
using door_test::DoorRun;

namespace {

const std::vector<std::string> kArgs = {"c", "Night_Owl", "10", "1", "2400"};

std::string hdb(pid_t pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
    return buf;
}

// The BBS's line: a pty, the slave held open with settings the door would never choose.
struct BbsLine {
    int master = -1, slave = -1;
    std::string name;
    termios found{};
    BbsLine() {
        char n[128];
        if (openpty(&master, &slave, n, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        name = n;
        fcntl(master, F_SETFL, O_NONBLOCK);
        termios t{};
        tcgetattr(slave, &t);
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cflag |= HUPCL;
        t.c_cc[VMIN] = 4;
        t.c_cc[VTIME] = 2;
        cfsetspeed(&t, B19200);
        tcsetattr(slave, TCSANOW, &t);
        tcgetattr(slave, &found);
    }
    ~BbsLine() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void type(const char* s) const { (void)!write(master, s, std::strlen(s)); }
    void drain() const {
        char buf[512];
        while (master >= 0 && read(master, buf, sizeof buf) > 0) {
        }
    }
    // Waits for the console to show `text`, reading what the door sends the caller meanwhile.
    bool console_shows(DoorRun& run, const std::string& text, int timeout_ms) const {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            drain();
            if (run.expect_console(text, 100)) return true;
        }
        return false;
    }
};

struct WayOut {
    const char* name;
    std::function<void(BbsLine&, DoorRun&)> end;
    int status;
    bool hupcl;       // the call dropped: HUPCL set; kept: cleared
    bool line_there;  // settings can be read back
};

std::ostream& operator<<(std::ostream& os, const WayOut& w) { return os << w.name; }

const WayOut kWays[] = {
    {"back_to_bbs", [](BbsLine& l, DoorRun&) { l.type("2"); }, 0, false, true},
    {"hang_up", [](BbsLine& l, DoorRun&) { l.type("3"); }, 0, true, true},
    {"time_out", [](BbsLine&, DoorRun&) {}, 0, true, true},
    {"signal", [](BbsLine&, DoorRun& r) { kill(r.pid(), SIGTERM); }, 128 + SIGTERM, true, true},
    {"lost_line",
     [](BbsLine& l, DoorRun&) {
         close(l.master);
         l.master = -1;
     },
     0, true, false},
};

class LineSharing : public ::testing::TestWithParam<WayOut> {
protected:
    void SetUp() override {
        SETUP_REC rec = door_test::test_setup();
        dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
        lockdir = dir + "/locks";
        fs::create_directory(lockdir);
        lock = lockdir + "/LCK.." + [&] {
            std::string n = line.name.substr(5);  // below /dev/
            for (char& c : n)
                if (c == '/') c = '_';
            return n;
        }();
    }
    void TearDown() override { fs::remove_all(dir); }
    void start(DoorRun& run) { run.start(dir, kArgs, {{"QUOR_LOCKDIR", lockdir}}, line.name); }

    BbsLine line;
    std::string dir, lockdir, lock;
};

TEST_P(LineSharing, SettingsComeBackAndTheLockGoes) {
    const WayOut& w = GetParam();
    DoorRun run;
    start(run);
    ASSERT_TRUE(line.console_shows(run, "1) Verify", 20000)) << run.console();
    EXPECT_EQ(door_test::read_file(lock), hdb(run.pid()));
    termios during{};
    tcgetattr(line.slave, &during);
    EXPECT_EQ(during.c_lflag & ICANON, 0u) << "the door runs the line raw";
    w.end(line, run);
    line.drain();
    EXPECT_EQ(run.wait_exit(60000), w.status) << run.console();
    EXPECT_FALSE(fs::exists(lock)) << run.console();
    EXPECT_TRUE(fs::is_empty(lockdir));
    if (!w.line_there) return;
    termios t{};
    ASSERT_EQ(tcgetattr(line.slave, &t), 0);
    EXPECT_EQ(t.c_iflag, line.found.c_iflag);
    EXPECT_EQ(t.c_oflag, line.found.c_oflag);
    EXPECT_EQ(t.c_lflag, line.found.c_lflag);
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(HUPCL), line.found.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ((t.c_cflag & HUPCL) != 0, w.hupcl);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(std::memcmp(t.c_cc, line.found.c_cc, sizeof t.c_cc), 0);
    int excl = -1;
    ASSERT_EQ(ioctl(line.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "the line is left open to the BBS's next open";
}

INSTANTIATE_TEST_SUITE_P(WaysOut, LineSharing, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<WayOut>& i) { return std::string(i.param.name); });

// Another program's lock: the door reports the busy port, names the lock and its holder, and
// touches neither the lock nor the line.
TEST_F(LineSharing, ForeignLockKeepsTheDoorOff) {
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    door_test::write_file(lock, hdb(holder));
    DoorRun run;
    start(run);
    run.wait_exit();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_NE(run.console().find("Cannot open Port. Error = 4\ncannot open " + line.name + ": Device or resource busy"),
              std::string::npos)
        << run.console();
    EXPECT_NE(run.console().find("\nlock file " + lock + " is held by process " + std::to_string(holder) + "\n"),
              std::string::npos)
        << run.console();
    EXPECT_EQ(door_test::read_file(lock), hdb(holder));
    termios t{};
    tcgetattr(line.slave, &t);
    EXPECT_EQ(t.c_lflag, line.found.c_lflag);
}

// The session's own lock (the door's parent, as a getty would hold it): used, said, kept.
TEST_F(LineSharing, SessionsLockIsUsedAndKept) {
    door_test::write_file(lock, hdb(getpid()));
    DoorRun run;
    start(run);
    ASSERT_TRUE(line.console_shows(run, "1) Verify", 20000)) << run.console();
    line.type("2");
    line.drain();
    EXPECT_EQ(run.wait_exit(), 0) << run.console();
    EXPECT_NE(run.console().find("is held by process " + std::to_string(getpid()) + ", which runs this session"),
              std::string::npos)
        << run.console();
    EXPECT_EQ(door_test::read_file(lock), hdb(getpid()));
}

}  // namespace
