// The port on a real tty (a pty) that the BBS holds open: the device is claimed through a UUCP
// lock file and not TIOCEXCL, and it gets the BBS's settings back however the port is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// The old binary form: the PID as the machine stores a 32-bit int.
std::string binary(pid_t pid) {
    std::int32_t v = pid;
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// An empty lock file made `seconds` ago.
void put_empty(const std::string& path, int seconds) {
    put(path, "");
    timespec t[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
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

// A process's name as /proc gives it.
std::string program_of(pid_t pid) {
    std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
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
    EXPECT_EQ(kit::lock_file_names(slave), std::vector<std::string>{"LCK..pts_" + n});
    EXPECT_EQ(kit::lock_file_names(lockdir + "/by-id-modem"),
              (std::vector<std::string>{"LCK..by-id-modem", "LCK..pts_" + n}));
    EXPECT_TRUE(kit::lock_file_names(lockdir + "/no-such-device").empty());
}

// The ways the port closes with the line still there: the call kept or dropped, HUPCL left
// as found (a tool that only borrowed the line). The lock is there while the port is open;
// the BBS's settings, its exclusive flag and an empty lock directory are what is left after.
TEST_F(SharedTty, SettingsAndExclusiveFlagComeBackAndTheLockGoes) {
    struct Case {
        const char* name;
        int close_state;  // bit 0: DTR kept raised, bit 1: RTS, bit 2: HUPCL as found
        bool hupcl_found;
        bool hupcl_after;
    };
    const Case cases[] = {
        {"call kept", 3, true, false},
        {"call dropped", 0, true, true},
        {"call dropped, HUPCL found clear and left so", 4, false, false},
        {"call dropped, HUPCL found set and left so", 4, true, true},
        {"call kept, HUPCL found set and left so", 7, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        termios start = found;
        if (!c.hupcl_found) start.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        ASSERT_EQ(tcsetattr(bbs, TCSANOW, &start), 0);
        ASSERT_EQ(open_port(), 0) << open_error_a1(1);
        EXPECT_EQ(slurp(lock), hdb(getpid()));
        EXPECT_EQ(excl_flag(bbs), 0) << "the port never marks the line for exclusive use";
        termios during = now();
        EXPECT_EQ(during.c_lflag & ICANON, 0u) << "the port runs the line raw while open";
        EXPECT_EQ(cfgetospeed(&during), B2400);
        EXPECT_EQ(setop_a1(1, 15, c.close_state), 0);
        EXPECT_EQ(close_a1(1), A1_OK);
        EXPECT_TRUE(lock_dir_empty());
        expect_found(c.hupcl_after);
        EXPECT_EQ(excl_flag(bbs), 0);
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
    for (const std::string& text : {hdb(holder), std::string(minicom_style), std::to_string(holder),
                                    std::to_string(holder) + "\n", binary(holder)}) {
        SCOPED_TRACE(text);
        put(lock, text);
        EXPECT_EQ(open_port(), A1_BADVALUE);
        std::string why = open_error_a1(1);
        // The holder first, by number and name; no guess at other programs.
        EXPECT_EQ(why.rfind(slave + " is locked by process " + std::to_string(holder) + " (" + program_of(holder) +
                                "), lock file " + kit::lock_file_name(slave),
                            0),
                  0u)
            << why;
        EXPECT_EQ(why.find("ModemManager"), std::string::npos) << why;
        EXPECT_NE(why.find("\nlock file " + lock + " is held by process " + std::to_string(holder)),
                  std::string::npos)
            << why;
        EXPECT_EQ(slurp(lock), text);
        expect_found(true);
    }
    fs::remove(lock);
}

// Lock files whose process has ended, in each form, and an empty one left long ago are
// stale: removed, then the port takes the device and makes its own lock.
TEST_F(SharedTty, StaleLockIsTakenOver) {
    const pid_t dead = dead_pid();
    // 2609 in binary reads "1\n" as text (and PID 1 runs): the binary form wins where a NUL
    // shows it. Tried only while no process 2609 runs.
    const std::string cases[] = {hdb(dead), std::to_string(dead), binary(dead), binary(2609), ""};
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        if (text == binary(2609) && kill(2609, 0) == 0) continue;
        if (text.empty())
            put_empty(lock, 60);
        else
            put(lock, text);
        ASSERT_EQ(open_port(), 0) << open_error_a1(1);
        EXPECT_EQ(slurp(lock), hdb(getpid()));
        EXPECT_EQ(close_a1(1), A1_OK);
        EXPECT_TRUE(lock_dir_empty());
    }
}

// Whatever is in the way but is not a lock file that can be read cannot be judged: the port
// is busy, with a line saying what is wrong, and the thing is left alone.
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
        {"words", [](const std::string& l, const std::string&) { put(l, "hello\n"); }, "holds no process number"},
        {"negative", [](const std::string& l, const std::string&) { put(l, "-5\n"); }, "holds no process number"},
        {"zero", [](const std::string& l, const std::string&) { put(l, "0\n"); }, "holds no process number"},
        {"too big for a PID", [](const std::string& l, const std::string&) { put(l, "99999999999\n"); },
         "holds no process number"},
        {"digits then letters", [](const std::string& l, const std::string&) { put(l, "12ab\n"); },
         "holds no process number"},
        {"binary, negative", [](const std::string& l, const std::string&) { put(l, binary(-7)); },
         "holds no process number"},
        {"five bytes, not text", [](const std::string& l, const std::string&) { put(l, std::string("\x01\x02\0\0\0", 5)); },
         "holds no process number"},
        // A huge file that starts like a stale lock is still no lock file.
        {"huge", [](const std::string& l, const std::string&) { put(l, "1\n" + std::string(1 << 20, 'x')); },
         "is 1048578 bytes long"},
        // A program that writes its lock in place may not have written its PID yet.
        {"empty and new", [](const std::string& l, const std::string&) { put_empty(l, 0); }, "is empty and new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(lock, lockdir);
        EXPECT_EQ(open_port(), A1_BADVALUE);
        std::string why = open_error_a1(1);
        EXPECT_EQ(why.rfind(slave + " is locked: " + kit::lock_file_name(slave) + " " + c.says, 0), 0u) << why;
        EXPECT_EQ(why.find("ModemManager"), std::string::npos) << why;
        EXPECT_NE(why.find("lock file " + lock + " " + c.says), std::string::npos) << why;
        if (c.says == std::string("holds no process number")) {
            EXPECT_NE(why.find("remove the file if no program uses " + slave), std::string::npos) << why;
        }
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

// What an open of COM1 in a child process gave: its result code, and the reason it failed or
// the notice it brought.
struct ChildOpen {
    int rc = -1;
    std::string text;
};

ChildOpen open_in_child(const std::function<void()>& before) {
    ChildOpen r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        before();
        int rc = open_a1(1, 128, 128, 4, 0x3F8, iobuf);
        std::string out = std::to_string(rc) + "\n" + (rc == 0 ? take_notice_a1(1) : open_error_a1(1));
        (void)!write(p[1], out.data(), out.size());
        close_a1(1);
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    std::size_t nl = got.find('\n');
    if (nl == std::string::npos) return r;
    r.rc = std::stoi(got.substr(0, nl));
    r.text = got.substr(nl + 1);
    return r;
}

// A BBS user who cannot write the lock directory: under root the child drops to nobody (the
// device open to all), under anyone else the directory is made read-only.
void as_bbs_user() {
    if (getuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(50);
}

// Locks already there count whether or not the port could make its own: a live one keeps
// the device busy, a stale one that cannot be removed too (with the reason); only a device
// nobody holds is used without a lock file, said once.
TEST_F(SharedTty, LocksCountWhereNoneCanBeMade) {
    const bool root = getuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
    }
    holder = live_process();
    const pid_t dead = dead_pid();
    struct Case {
        const char* name;
        mode_t dir_mode;      // 0: read-only to the BBS user
        std::string content;  // empty: no lock file
        int rc;
        std::string says;
    };
    const Case cases[] = {
        {"another program's lock", 0, hdb(holder), A1_BADVALUE,
         "lock file " + lock + " is held by process " + std::to_string(holder)},
        {"a stale lock", 0, hdb(dead), A1_BADVALUE,
         "lock file " + lock + " of process " + std::to_string(dead) +
             ", which has ended, cannot be removed (Permission denied)"},
        {"another user's stale lock, sticky directory", 01777, hdb(dead), A1_BADVALUE,
         "lock file " + lock + " of process " + std::to_string(dead) +
             ", which has ended, cannot be removed (Operation not permitted)"},
        {"no lock", 0, "", 0, "cannot make a lock file in " + lockdir + " (Permission denied); " + slave +
                                  " is used without a lock file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dir_mode == 01777 && !root) continue;  // only root makes another user's file
        ASSERT_EQ(chmod(lockdir.c_str(), 0755), 0);
        if (!c.content.empty()) put(lock, c.content);
        ASSERT_EQ(chmod(lockdir.c_str(), c.dir_mode != 0 ? c.dir_mode : root ? 0755 : 0555), 0);
        ChildOpen r = open_in_child(as_bbs_user);
        EXPECT_EQ(r.rc, c.rc) << r.text;
        EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(c.says), r.text.rfind(c.says)) << "said once: " << r.text;
        ASSERT_EQ(chmod(lockdir.c_str(), 0755), 0);
        if (!c.content.empty()) {
            EXPECT_EQ(slurp(lock), c.content);
        }
        fs::remove(lock);
        EXPECT_TRUE(lock_dir_empty());
    }
}

// PID 1 runs every process's session in the end; its lock is the session's own only where it
// is the port's parent (a container whose BBS runs as init), else another program's.
TEST_F(SharedTty, InitsLockIsForeignUnlessInitIsTheParent) {
    ASSERT_NE(getppid(), 1);
    put(lock, hdb(1));
    EXPECT_EQ(open_port(), A1_BADVALUE);
    const std::string said = "\nlock file " + lock + " is held by process 1";
    EXPECT_EQ(open_error_a1(1).rfind(said), open_error_a1(1).size() - said.size()) << open_error_a1(1);
    EXPECT_EQ(slurp(lock), hdb(1));

    // In a PID namespace of its own, the port's parent is PID 1 there.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(40);
        pid_t init = fork();
        if (init == 0) {
            ChildOpen r = open_in_child([] {});
            _exit(r.rc != 0 ? 20 : r.text.find("held by process 1, which runs this session") == std::string::npos ? 22 : 0);
        }
        int st = 0;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 30);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 40) GTEST_SKIP() << "no PID namespace here (needs root): init as the parent not tried";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "20: open failed, 22: no console line about the session's lock";
    EXPECT_EQ(slurp(lock), hdb(1));
    fs::remove(lock);
}

// A device named through a symlink is locked under the link's name too, as programs given
// that name lock it: a live lock under either name keeps the port off, and both go at the end.
TEST_F(SharedTty, SymlinkedDeviceIsLockedUnderBothNames) {
    fs::create_directory(lockdir + "/dev");
    std::string link = lockdir + "/dev/modem";
    fs::create_symlink(slave, link);
    setenv("QUOR_COM1", link.c_str(), 1);
    const std::string by_link = lockdir + "/LCK..modem";
    auto only_dev_left = [&] {
        return std::distance(fs::directory_iterator(lockdir), fs::directory_iterator()) == 1;
    };
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    EXPECT_EQ(slurp(by_link), hdb(getpid()));
    EXPECT_EQ(slurp(lock), hdb(getpid()));
    EXPECT_EQ(close_a1(1), A1_OK);
    EXPECT_TRUE(only_dev_left());

    holder = live_process();
    for (const std::string& held : {by_link, lock}) {
        SCOPED_TRACE(held);
        put(held, hdb(holder));
        EXPECT_EQ(open_port(), A1_BADVALUE);
        EXPECT_NE(open_error_a1(1).find("lock file " + held + " is held by process " + std::to_string(holder)),
                  std::string::npos)
            << open_error_a1(1);
        EXPECT_EQ(slurp(held), hdb(holder));
        fs::remove(held);
        EXPECT_TRUE(only_dev_left()) << "nothing made under the other name is left";
    }
}

// Lock file names read back as paths: below /dev with '_' as '/' where that names a directory,
// or a last component in the directories given; only names of this very device count, and
// nothing reached through /proc (/dev/stdin may be this very line).
TEST_F(SharedTty, LockNamesAreReadAsTheDeviceTheyName) {
    struct stat st {};
    ASSERT_EQ(stat(slave.c_str(), &st), 0);
    const std::string n = slave.substr(slave.rfind('/') + 1);
    const std::string other = n == "0" ? "1" : "0";
    struct Case {
        std::string name;
        std::vector<std::string> dirs;
        bool names_it;
    };
    const std::vector<Case> cases = {
        {"LCK..pts_" + n, {}, true},
        {"LCK.." + n, {"/dev/pts"}, true},
        {"LCK.." + n, {}, false},
        {"LCK..pts_" + other, {"/dev/pts"}, false},
        {"LCK..pts", {}, false},
        {"LCK..ptmx", {}, false},
        {"LCK..", {"/dev/pts"}, false},
        {"LCK...", {"/dev/pts"}, false},
        {"LCK..pts_.._pts_" + n, {}, false},
        {"LCK..stdin", {}, false},
        {"LCK..fd_0", {}, false},
        {"LTMP.pts_" + n, {}, false},
    };
    const int saved_in = dup(0);
    ASSERT_EQ(dup2(bbs, 0), 0);  // so that /dev/stdin leads to the line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kit::lock_names_device(c.name, st.st_rdev, c.dirs), c.names_it);
    }
    dup2(saved_in, 0);
    close(saved_in);
}

// Another program given another name of the line (cu -l /dev/pts/N locks "LCK..N"): its live
// lock keeps the port off and is named; a stale one under that name is that program's to
// clear, so it is left alone and does not keep the port off.
TEST_F(SharedTty, LockUnderAnotherNameCounts) {
    const std::string cu_lock = lockdir + "/LCK.." + slave.substr(slave.rfind('/') + 1);
    holder = live_process();
    put(cu_lock, hdb(holder));
    EXPECT_EQ(open_port(), A1_BADVALUE);
    const std::string why = open_error_a1(1);
    EXPECT_EQ(why.rfind(slave + " is locked by process " + std::to_string(holder), 0), 0u) << why;
    EXPECT_NE(why.find("\nlock file " + cu_lock + " is held by process " + std::to_string(holder)), std::string::npos)
        << why;
    EXPECT_FALSE(fs::exists(lock)) << "nothing of its own is made";
    expect_found(true);

    put(cu_lock, hdb(dead_pid()));
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    EXPECT_EQ(slurp(lock), hdb(getpid()));
    EXPECT_EQ(close_a1(1), A1_OK);
    EXPECT_TRUE(fs::exists(cu_lock));
    fs::remove(cu_lock);
    EXPECT_TRUE(lock_dir_empty());
}

// Links to the line in /dev and below it (as udev makes /dev/serial/by-id/...): the port locks
// under each in both forms, as cu ("LCK..NAME") and minicom ("LCK..DIR_NAME") given that link
// lock, and a live lock under any of them keeps it off. Only root may make links in /dev.
TEST_F(SharedTty, LinksInDevAreLockedInBothForms) {
    if (geteuid() != 0) GTEST_SKIP() << "links in /dev need root";
    const std::string tag = "quor-test-" + std::to_string(getpid());
    const std::string top = "/dev/" + tag, dir = "/dev/" + tag + "-dir", by_id = dir + "/by-id";
    const std::string id = "usb-Acme_Courier_V.Everything_01-if00";
    fs::create_directories(by_id);
    fs::create_symlink(slave, top);
    fs::create_symlink(slave, by_id + "/" + id);
    struct Cleanup {
        std::string top, dir;
        ~Cleanup() {
            fs::remove(top);
            fs::remove_all(dir);
        }
    } cleanup{top, dir};
    const std::vector<std::string> names = kit::lock_file_names(by_id + "/" + id);
    for (const std::string& want : {"LCK.." + id, "LCK.." + tag + "-dir_by-id_" + id, "LCK.." + tag,
                                    kit::lock_file_name(slave)}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    EXPECT_EQ(names.back(), kit::lock_file_name(slave)) << "the real device's name comes last";

    // Another program holds the line under a link's name; the port is given the real device,
    // or (for a last component that only /dev/serial/by-id would show) the link itself.
    holder = live_process();
    struct Held {
        std::string name, port_device;
    };
    for (const Held& h : {Held{"LCK.." + tag, slave}, Held{"LCK.." + tag + "-dir_by-id_" + id, slave},
                          Held{"LCK.." + id, by_id + "/" + id}}) {
        const std::string& name = h.name;
        SCOPED_TRACE(name);
        setenv("QUOR_COM1", h.port_device.c_str(), 1);
        put(lockdir + "/" + name, hdb(holder));
        EXPECT_EQ(open_port(), A1_BADVALUE);
        EXPECT_NE(open_error_a1(1).find("lock file " + lockdir + "/" + name + " is held by process " +
                                        std::to_string(holder)),
                  std::string::npos)
            << open_error_a1(1);
        fs::remove(lockdir + "/" + name);
    }
    // Free: every name is taken, and every one goes at the close.
    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    EXPECT_EQ(std::distance(fs::directory_iterator(lockdir), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(names.size()));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(slurp(lockdir + "/" + name), hdb(getpid()));
    }
    EXPECT_EQ(close_a1(1), A1_OK);
    EXPECT_TRUE(lock_dir_empty());
}

// Another program that holds the line with TIOCEXCL (as GNU screen does): root's open gets
// through, the BBS user's is refused with EBUSY; either way the port stays off, names that
// program and leaves the line as it was. The session's own exclusive use (an ancestor's) is
// the line the door was started on: it is used.
TEST_F(SharedTty, ExclusiveUseKeepsThePortOff) {
    ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
    ASSERT_EQ(chmod(lockdir.c_str(), 0755), 0);
    // A holder that marks the line exclusive, started by the opening process itself (under
    // root, once it has become the BBS user), so that it is no ancestor and /proc shows it.
    static std::string line;
    line = slave;
    auto exclusive_holder = [] {
        int ready[2];
        if (pipe(ready) != 0) _exit(60);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(line.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) _exit(1);
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1) _exit(61);
    };
    const std::string holder_text = " (" + program_of(getpid()) + ") has it open";
    for (bool bbs_user : {false, true}) {
        SCOPED_TRACE(bbs_user ? "the BBS user" : "this user");
        if (bbs_user && geteuid() != 0) continue;  // this user is the BBS user then
        ChildOpen r = open_in_child([&] {
            if (bbs_user) {
                as_bbs_user();
                prctl(PR_SET_DUMPABLE, 1);  // as a program the BBS user starts is: /proc shows it
            }
            exclusive_holder();
        });
        EXPECT_EQ(r.rc, A1_BADVALUE) << r.text;
        EXPECT_EQ(r.text.rfind(slave + " is in exclusive use by another program (TIOCEXCL): process ", 0), 0u) << r.text;
        EXPECT_NE(r.text.find(holder_text), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("ModemManager"), std::string::npos) << r.text;
        EXPECT_TRUE(lock_dir_empty()) << "the refusal leaves no lock";
        expect_found(true);
        // The flag stays while any descriptor of the line is open (this test's own): cleared
        // for the next holder, the last one having gone with its opener.
        ASSERT_EQ(ioctl(bbs, TIOCNXCL), 0);
    }

    // The session's own: this process marks the line exclusive, the port opens below it.
    if (geteuid() != 0) return;  // only root opens a line marked exclusive
    ASSERT_EQ(ioctl(bbs, TIOCEXCL), 0);
    ChildOpen r = open_in_child([] {});
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_NE(r.text.find("exclusive use (TIOCEXCL) by the program that runs this session"), std::string::npos) << r.text;
    EXPECT_EQ(excl_flag(bbs), 1);

    // The BBS user refused by a holder /proc does not show it (root's, as ModemManager runs):
    // nothing names the holder, and only then is ModemManager suggested.
    ChildOpen hidden = open_in_child([] { as_bbs_user(); });
    EXPECT_EQ(hidden.rc, A1_BADVALUE) << hidden.text;
    EXPECT_EQ(hidden.text.rfind("cannot open " + slave + ": Device or resource busy; is another program (such as "
                                "ModemManager) using the modem?", 0),
              0u)
        << hidden.text;
    ASSERT_EQ(ioctl(bbs, TIOCNXCL), 0);
    EXPECT_TRUE(lock_dir_empty());
}

// A flock on the device, the way some terminal programs lock it: another process's keeps the
// port off (named from the kernel's table of locks); the port's own keeps others off while it
// is open; the session's (an ancestor's) is used.
TEST_F(SharedTty, FlockKeepsOtherProgramsOffBothWays) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    holder = fork();
    if (holder == 0) {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(open_port(), A1_BADVALUE);
    std::string why = open_error_a1(1);
    EXPECT_NE(why.find(slave + " is locked with flock by process " + std::to_string(holder)), std::string::npos) << why;
    EXPECT_TRUE(lock_dir_empty());
    expect_found(true);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    holder = -1;

    ASSERT_EQ(open_port(), 0) << open_error_a1(1);
    int other = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "another program is kept off while the port is open";
    EXPECT_EQ(close_a1(1), A1_OK);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "and may lock it once it is closed";

    // `other` is this process's flock now: the port opened in a grandchild uses the line.
    pid_t child = fork();
    if (child == 0) {
        ChildOpen r = open_in_child([] {});
        _exit(r.rc != 0 ? 20 : r.text.find("which runs this session") == std::string::npos ? 22 : 0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "20: open failed, 22: no console line about the session's flock";
    close(other);
}

// The kernel's table of locks as the port reads it: holders of a flock on that one file only,
// never a waiter, whatever else the table holds; a table that cannot be read says why.
TEST(FlockTable, HoldersOfThatFileOnly) {
    char tmpl[] = "/tmp/quor-locks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, table = dir + "/locks";
    put(table, "1: POSIX  ADVISORY  WRITE 300 fe:00:77 0 EOF\n"
               "2: FLOCK  ADVISORY  WRITE 301 fe:00:77 0 EOF\n"
               "2: -> FLOCK  ADVISORY  WRITE 302 fe:00:77 0 EOF\n"
               "3: FLOCK  ADVISORY  READ  303 fe:00:770 0 EOF\n"
               "4: FLOCK  ADVISORY  WRITE 304 fe:01:77 0 EOF\n"
               "5: FLOCK  ADVISORY  READ  305 103:1a:77 0 EOF\n"
               "6: FLOCK  ADVISORY  WRITE 306 fe:00:77 0 EOF " + std::string(5000, 'x') + "\n" +
               "garbage\n\n7: FLOCK\n"
               "8: FLOCK  ADVISORY  WRITE 308 fe:00:77 0 EOF");
    std::vector<pid_t> holders;
    std::string why;
    ASSERT_TRUE(kit::flock_holders(makedev(0xfe, 0), 77, holders, why, table.c_str())) << why;
    EXPECT_EQ(holders, (std::vector<pid_t>{301, 308}));
    ASSERT_TRUE(kit::flock_holders(makedev(0x103, 0x1a), 77, holders, why, table.c_str())) << why;
    EXPECT_EQ(holders, std::vector<pid_t>{305});

    std::string big;
    for (int i = 0; i < 50000; ++i) big += std::to_string(i) + ": FLOCK  ADVISORY  WRITE 9 01:02:" + std::to_string(i) + " 0 EOF\n";
    put(table, big);
    ASSERT_TRUE(kit::flock_holders(makedev(1, 2), 49999, holders, why, table.c_str())) << why;
    EXPECT_EQ(holders, std::vector<pid_t>{9});

    fs::create_directory(dir + "/a-directory");
    ASSERT_EQ(mkfifo((dir + "/a-fifo").c_str(), 0600), 0);
    for (const std::string& bad : {dir + "/missing", dir + "/a-directory", dir + "/a-fifo"}) {
        SCOPED_TRACE(bad);
        why.clear();
        EXPECT_FALSE(kit::flock_holders(makedev(0xfe, 0), 77, holders, why, bad.c_str()));
        EXPECT_EQ(why.rfind(bad + " ", 0), 0u) << why;
    }
    fs::remove_all(dir);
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
