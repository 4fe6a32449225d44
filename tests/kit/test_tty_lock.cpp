// The port on a real tty (a pty) that the BBS holds open: the device is claimed through a UUCP
// lock file and not TIOCEXCL, and it gets the BBS's settings back however the port is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lock.hpp"
#include "port.hpp"

namespace fs = std::filesystem;

namespace {

unsigned char iobuf[256];

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hdb(pid_t pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
    return buf;
}

// A process that stays alive until killed, and one that has certainly ended.
pid_t live_process() {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

int excl_flag(int fd) {
    int on = -1;
    ioctl(fd, TIOCGEXCL, &on);
    return on;
}

// COM1 on a pty whose slave the BBS holds with its own cooked settings; lock files in a
// scratch directory.
class SharedTty : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quor-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        lockdir = tmpl;
        setenv("QUOR_LOCKDIR", lockdir.c_str(), 1);
        char name[128];
        ASSERT_EQ(openpty(&master, &bbs, name, nullptr, nullptr), 0);
        slave = name;
        setenv("QUOR_COM1", slave.c_str(), 1);
        termios t{};
        ASSERT_EQ(tcgetattr(bbs, &t), 0);
        t.c_iflag = ICRNL | IXON | IGNPAR;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | HUPCL;
        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 7;
        t.c_cc[VINTR] = 0x1A;
        cfsetspeed(&t, B9600);
        ASSERT_EQ(tcsetattr(bbs, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(bbs, &found), 0);
        lock = lockdir + "/" + kit::lock_file_name(slave);
    }

    void TearDown() override {
        close_a1(1);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        if (bbs >= 0) close(bbs);
        if (master >= 0) close(master);
        unsetenv("QUOR_COM1");
        unsetenv("QUOR_LOCKDIR");
        fs::remove_all(lockdir);
    }

    int open_port() { return open_a1(1, 128, 128, 4, 0x3F8, iobuf); }

    termios now() const {
        termios t{};
        tcgetattr(bbs, &t);
        return t;
    }

    // The BBS's settings, with HUPCL as the close left it.
    void expect_found(bool hupcl) const {
        termios t = now();
        EXPECT_EQ(t.c_iflag, found.c_iflag);
        EXPECT_EQ(t.c_oflag, found.c_oflag);
        EXPECT_EQ(t.c_lflag, found.c_lflag);
        EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(HUPCL), found.c_cflag & ~static_cast<tcflag_t>(HUPCL));
        EXPECT_EQ((t.c_cflag & HUPCL) != 0, hupcl);
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&found));
        EXPECT_EQ(cfgetispeed(&t), cfgetispeed(&found));
        EXPECT_EQ(std::memcmp(t.c_cc, found.c_cc, sizeof t.c_cc), 0);
    }

    bool lock_dir_empty() const { return fs::is_empty(lockdir); }

    std::string lockdir, slave, lock;
    int master = -1, bbs = -1;
    pid_t holder = -1;
    termios found{};
};

TEST_F(SharedTty, LockNamesFollowTheRealDevice) {
    std::string n = slave.substr(slave.rfind('/') + 1);
    EXPECT_EQ(kit::lock_file_name(slave), "LCK..pts_" + n);
    fs::create_symlink(slave, lockdir + "/by-id-modem");
    EXPECT_EQ(kit::lock_file_name(lockdir + "/by-id-modem"), "LCK..pts_" + n);
    EXPECT_EQ(kit::lock_file_name("/dev/null"), "LCK..null");
    EXPECT_EQ(kit::lock_file_name(lockdir + "/no-such-device"), "");
}

// The ways the port closes with the line still there: the call kept or dropped, with the
// exclusive flag found clear or set. The lock is there while the port is open; the BBS's
// settings, its exclusive flag and an empty lock directory are what is left after.
TEST_F(SharedTty, SettingsAndExclusiveFlagComeBackAndTheLockGoes) {
    struct Case {
        const char* name;
        int close_state;  // 3: DTR and RTS kept raised; 0: dropped
        bool excl_found;
    };
    const Case cases[] = {
        {"call kept", 3, false},
        {"call dropped", 0, false},
        {"exclusive flag found set, call kept", 3, true},
        {"exclusive flag found set, call dropped", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.excl_found && geteuid() != 0) continue;  // only root opens a tty marked exclusive
        ASSERT_EQ(ioctl(bbs, c.excl_found ? TIOCEXCL : TIOCNXCL), 0);
        ASSERT_EQ(open_port(), 0) << open_error_a1(1);
        EXPECT_EQ(slurp(lock), hdb(getpid()));
        EXPECT_EQ(excl_flag(bbs), c.excl_found ? 1 : 0) << "the port leaves the exclusive flag alone";
        termios during = now();
        EXPECT_EQ(during.c_lflag & ICANON, 0u) << "the port runs the line raw while open";
        EXPECT_EQ(cfgetospeed(&during), B2400);
        EXPECT_EQ(setop_a1(1, 15, c.close_state), 0);
        EXPECT_EQ(close_a1(1), A1_OK);
        EXPECT_TRUE(lock_dir_empty());
        expect_found(c.close_state == 0);
        EXPECT_EQ(excl_flag(bbs), c.excl_found ? 1 : 0);
        ASSERT_EQ(ioctl(bbs, TIOCNXCL), 0);
        ASSERT_EQ(tcsetattr(bbs, TCSANOW, &found), 0);
    }
}

// The far end going away (the pty's other side closes: the device hangs up under the port)
// still ends with the lock removed.
TEST_F(SharedTty, LostLineStillRemovesTheLock) {
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    ASSERT_TRUE(fs::exists(lock));
    close(master);
    master = -1;
    char c = 0;
    int q = 0, st = 0;
    EXPECT_NE(rdch_a1(1, &c, &q, &st), A1_OK);
    close_a1(1);
    EXPECT_TRUE(lock_dir_empty());
}

// A lock held by a running process that is not this one's ancestor, whatever else it writes
// after the PID: the port is busy, as a device in use is, and neither the lock nor the
// line's settings are touched.
TEST_F(SharedTty, LiveForeignLockRefusesThePort) {
    holder = live_process();
    char minicom_style[64];
    std::snprintf(minicom_style, sizeof minicom_style, "%10d minicom root\n", static_cast<int>(holder));
    for (const std::string& text : {hdb(holder), std::string(minicom_style), std::to_string(holder)}) {
        SCOPED_TRACE(text);
        put(lock, text);
        EXPECT_EQ(open_port(), A1_BADVALUE);
        std::string why = open_error_a1(1);
        EXPECT_NE(why.find("Device or resource busy"), std::string::npos) << why;
        EXPECT_NE(why.find("\nlock file " + lock + " is held by process " + std::to_string(holder)),
                  std::string::npos)
            << why;
        EXPECT_EQ(slurp(lock), text);
        expect_found(true);
    }
    fs::remove(lock);
}

// Lock files that hold no running process's PID are stale: removed, then the port takes the
// device and makes its own lock.
TEST_F(SharedTty, StaleLockIsTakenOver) {
    const std::string cases[] = {
        hdb(dead_pid()), "", "hello\n", "-5\n", "0\n", "99999999999\n", "4194304999\n",
        std::string("\x01\x02\0\0", 4), "12ab\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        put(lock, text);
        ASSERT_EQ(open_port(), 0) << open_error_a1(1);
        EXPECT_EQ(slurp(lock), hdb(getpid()));
        EXPECT_EQ(close_a1(1), A1_OK);
        EXPECT_TRUE(lock_dir_empty());
    }
}

// Whatever is in the way but is not a regular lock file cannot be judged: the port is busy,
// with a line saying what is wrong, and the thing is left alone.
TEST_F(SharedTty, OddLockFileMakesThePortBusy) {
    struct Case {
        const char* name;
        void (*make)(const std::string& lock, const std::string& dir);
        const char* says;
    };
    const Case cases[] = {
        {"directory", [](const std::string& l, const std::string&) { fs::create_directory(l); }, "is a directory"},
        {"symlink to a stale lock",
         [](const std::string& l, const std::string& d) {
             put(d + "/target", "\n");
             fs::create_symlink(d + "/target", l);
         },
         "is a symbolic link"},
        {"dangling symlink", [](const std::string& l, const std::string& d) { fs::create_symlink(d + "/none", l); },
         "is a symbolic link"},
        {"fifo", [](const std::string& l, const std::string&) { mkfifo(l.c_str(), 0600); }, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(lock, lockdir);
        EXPECT_EQ(open_port(), A1_BADVALUE);
        std::string why = open_error_a1(1);
        EXPECT_NE(why.find("Device or resource busy"), std::string::npos) << why;
        EXPECT_NE(why.find("lock file " + lock + " " + c.says), std::string::npos) << why;
        EXPECT_TRUE(fs::symlink_status(lock).type() != fs::file_type::not_found);
        fs::remove_all(lock);
        fs::remove(lockdir + "/target");
        EXPECT_TRUE(lock_dir_empty()) << "no temporary file is left behind";
    }
}

// A getty two levels up locked the line for the session: the port opened below it uses the
// line, makes no lock of its own and leaves that one as it was.
TEST_F(SharedTty, AncestorsLockIsTheSessionsOwn) {
    const pid_t getty = getpid();
    put(lock, hdb(getty));
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            if (open_port() != 0) _exit(20);
            std::string notice = take_notice_a1(1);
            bool said = notice.find("held by process " + std::to_string(getty) + ", which runs this session") !=
                        std::string::npos;
            bool kept = slurp(lock) == hdb(getty);
            if (close_a1(1) != A1_OK) _exit(21);
            _exit(!said ? 22 : !kept ? 23 : 0);
        }
        int st = 0;
        waitpid(grandchild, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 30);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "20: open failed, 21: close failed, 22: no console line about the session's lock, 23: lock changed";
    EXPECT_EQ(slurp(lock), hdb(getpid()));
    EXPECT_EQ(std::distance(fs::directory_iterator(lockdir), fs::directory_iterator()), 1);
    fs::remove(lock);
}

// No lock directory to write in: the port works without a lock and says so once.
TEST_F(SharedTty, UnwritableLockDirectoryIsSaidOnce) {
    std::string missing = lockdir + "/missing";
    setenv("QUOR_LOCKDIR", missing.c_str(), 1);
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    std::string notice = take_notice_a1(1);
    EXPECT_NE(notice.find("cannot make a lock file in " + missing), std::string::npos) << notice;
    EXPECT_NE(notice.find("without a lock"), std::string::npos) << notice;
    EXPECT_EQ(take_notice_a1(1), "");
    EXPECT_EQ(close_a1(1), A1_OK);
    EXPECT_FALSE(fs::exists(missing));
}

// A network port is no device of this machine: it makes no lock file.
TEST_F(SharedTty, NetworkPortTakesNoLock) {
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string url = "ip232://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    setenv("QUOR_COM1", url.c_str(), 1);
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    EXPECT_TRUE(lock_dir_empty());
    close_a1(1);
    close(srv);
}

}  // namespace
