// The real door on a modem line the BBS holds open (a pty whose slave the test keeps, with
// its own cooked settings): however the door ends, the line has the BBS's settings back and
// the door's lock file is gone; a lock held by another program (a lock file or a flock) keeps
// the door off the line, and a lock held by the session (the door's parent) is used and left
// alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <map>
#include <string>
#include <vector>

#include "clock.hpp"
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

// Another program's lock: the door reports the busy port, names the lock and its holder on
// the console and in the log (a long device name shortened there so that the holder stays),
// and touches neither the lock nor the line.
TEST_F(LineSharing, ForeignLockKeepsTheDoorOff) {
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    door_test::write_file(lock, hdb(holder));
    const std::string by_id = dir + "/serial/by-id/usb-Acme_Courier_V.Everything_0123456789abcdef-if00-port0";
    fs::create_directories(dir + "/serial/by-id");
    fs::create_symlink(line.name, by_id);
    const std::string lock_name = lock.substr(lock.rfind('/') + 1);
    struct Case {
        std::string device, logged;  // how the log names the device
    };
    const Case cases[] = {
        {line.name, line.name + " is"},
        {by_id, "usb-Acme_Co"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        fs::remove(dir + "/activity.log");
        DoorRun run;
        run.start(dir, kArgs, {{"QUOR_LOCKDIR", lockdir}}, c.device);
        run.wait_exit();
        // The holder first; nothing about other programs that might hold a line.
        EXPECT_NE(run.console().find("Cannot open Port. Error = 4\n" + c.device + " is locked by process " +
                                     std::to_string(holder) + " ("),
                  std::string::npos)
            << run.console();
        EXPECT_EQ(run.console().find("ModemManager"), std::string::npos) << run.console();
        EXPECT_NE(run.console().find("\nlock file " + lock + " is held by process " + std::to_string(holder) + "\n"),
                  std::string::npos)
            << run.console();
        std::string log = door_test::read_file(dir + "/activity.log");
        EXPECT_NE(log.find(" Can't open port COM1: " + c.logged), std::string::npos) << log;
        EXPECT_NE(log.find(" is locked by process " + std::to_string(holder) + " (" + lock_name + ")\r\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(door_test::read_file(lock), hdb(holder));
        termios t{};
        tcgetattr(line.slave, &t);
        EXPECT_EQ(t.c_lflag, line.found.c_lflag);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// A terminal program from Debian (picocom, cu, minicom, GNU screen) on a terminal of its own.
struct Peer {
    pid_t pid = -1;
    int term = -1;
    std::string seen;
    explicit Peer(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
        pid = forkpty(&term, nullptr, nullptr, nullptr);
        if (pid == 0) {
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> a;
            for (std::string& w : argv) a.push_back(w.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
    }
    // Reads its terminal until `text` shows or it ends; false after `timeout_ms`.
    bool shows(const std::string& text, int timeout_ms) {
        kit::ms_t end = kit::now_ms() + timeout_ms;
        while (seen.find(text) == std::string::npos) {
            kit::ms_t left = end - kit::now_ms();
            pollfd p{term, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[256];
            ssize_t n = read(term, buf, sizeof buf);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int wait_exit() {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Peer() {
        if (pid > 0) {
            kill(-pid, SIGKILL);  // its whole session: cu reads the line in a child of its own
            waitpid(pid, nullptr, 0);
        }
        if (term >= 0) close(term);
    }
};

struct Picocom : Peer {
    explicit Picocom(const std::string& device) : Peer({"picocom", "-b", "2400", device}) {}
};

// The flock, both ways, with the real program that locks that way: picocom on the line keeps
// the door off (the door names it), and picocom started while the door has the line is refused.
TEST_F(LineSharing, FlockKeepsPicocomAndTheDoorApart) {
    if (access("/usr/bin/picocom", X_OK) != 0) GTEST_SKIP() << "picocom is not installed (scripts/deps installs it)";
    {
        Picocom pc(line.name);
        ASSERT_TRUE(pc.shows("Terminal ready", 10000)) << pc.seen;
        DoorRun run;
        start(run);
        EXPECT_EQ(run.wait_exit(), 0) << run.console();
        EXPECT_NE(run.console().find(line.name + " is locked with flock by process " + std::to_string(pc.pid) + "\n"),
                  std::string::npos)
            << run.console();
        std::string log = door_test::read_file(dir + "/activity.log");
        EXPECT_NE(log.find(" Can't open port COM1: " + line.name + " is locked by process " + std::to_string(pc.pid) +
                           " (flock)\r\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs::is_empty(lockdir));
    }
    DoorRun run;
    start(run);
    ASSERT_TRUE(line.console_shows(run, "1) Verify", 20000)) << run.console();
    {
        Picocom pc(line.name);
        EXPECT_TRUE(pc.shows("FATAL: cannot lock " + line.name, 10000)) << pc.seen;
        EXPECT_NE(pc.wait_exit(), 0);
    }
    line.type("2");
    line.drain();
    EXPECT_EQ(run.wait_exit(), 0) << run.console();
    EXPECT_TRUE(fs::is_empty(lockdir));
}

// /var/lock, where cu and minicom lock, for a test as root (cu gives up root for uucp's user).
bool peers_can_lock(std::string& why) {
    if (geteuid() != 0) {
        why = "cu and minicom lock in /var/lock: run as root";
        return false;
    }
    for (const char* p : {"/usr/bin/cu", "/usr/bin/minicom"})
        if (access(p, X_OK) != 0) {
            why = std::string(p) + " is not installed (scripts/deps installs it)";
            return false;
        }
    return true;
}

// Waits until `path` exists.
bool appears(const std::string& path, int timeout_ms) {
    for (kit::ms_t end = kit::now_ms() + timeout_ms; !fs::exists(path); kit::sleep_ms(20))
        if (kit::now_ms() >= end) return false;
    return true;
}

// Links to the line as udev makes them, and the lock files the peers make in /var/lock,
// removed at the end whatever happened.
struct DevLinks {
    std::string tag = "quor-test-" + std::to_string(getpid());
    std::string link = "/dev/" + tag;                        // as /dev/modem
    std::string dir = "/dev/" + tag + "-serial";             // as /dev/serial
    std::string id = "usb-Acme_Courier_V.Everything_0123-if00";
    std::string by_id = dir + "/by-id/" + id;
    explicit DevLinks(const std::string& device) {
        fs::create_directories(dir + "/by-id");
        fs::create_symlink(device, link);
        fs::create_symlink(device, by_id);
    }
    // The names cu (last component) and minicom (below /dev, '/' made '_') lock each under.
    std::vector<std::string> locks() const {
        return {"/var/lock/LCK.." + tag, "/var/lock/LCK.." + id, "/var/lock/LCK.." + tag + "-serial_by-id_" + id};
    }
    ~DevLinks() {
        fs::remove(link);
        fs::remove_all(dir);
        for (const std::string& l : locks()) fs::remove(l);
    }
};

// cu and minicom given links to the line, and the door given the real device (or a link):
// they see each other's locks both ways, whatever name each was given.
TEST_F(LineSharing, CuMinicomAndTheDoorSeeEachOtherUnderEveryName) {
    std::string why;
    if (!peers_can_lock(why)) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(line.name.c_str(), 0666), 0);  // cu opens it as uucp's user
    DevLinks links(line.name);
    struct Case {
        const char* name;
        std::vector<std::string> peer;
        std::string peer_lock;  // what the peer locks the line under
        std::string door_device;
        std::string refused;  // what the peer says when the door has the line; empty: not tried,
                              // as the door finds that name only in /dev/serial/by-id
    };
    const std::string cu_lock = "/var/lock/LCK.." + links.tag;
    const std::string mc_lock = "/var/lock/LCK.." + links.tag + "-serial_by-id_" + links.id;
    const std::vector<Case> cases = {
        {"cu -l a link, the door the device", {"cu", "-l", links.link, "-s", "2400"}, cu_lock, line.name, "Line in use"},
        {"minicom a by-id link, the door the device", {"minicom", "-D", links.by_id, "-b", "2400"}, mc_lock, line.name,
         ""},
        {"minicom and the door the same by-id link", {"minicom", "-D", links.by_id, "-b", "2400"}, mc_lock, links.by_id,
         "is locked"},
        {"cu and the door the same by-id link", {"cu", "-l", links.by_id, "-s", "2400"}, "/var/lock/LCK.." + links.id,
         links.by_id, "Line in use"},
    };
    const std::map<std::string, std::string> env = {{"QUOR_LOCKDIR", "/var/lock"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& l : links.locks()) fs::remove(l);  // a killed peer's leftovers
        {
            Peer peer(c.peer, {{"TERM", "vt100"}});
            ASSERT_TRUE(appears(c.peer_lock, 10000)) << peer.seen;
            line.drain();
            fs::remove(dir + "/activity.log");
            DoorRun run;
            run.start(dir, kArgs, env, c.door_device);
            EXPECT_EQ(run.wait_exit(), 0) << run.console();
            EXPECT_NE(run.console().find("Error = 4\n" + c.door_device + " is locked by process " +
                                         std::to_string(peer.pid)),
                      std::string::npos)
                << run.console();
            EXPECT_NE(run.console().find("lock file " + c.peer_lock + " is held by process"), std::string::npos)
                << run.console();
            char buf[512];
            EXPECT_LE(read(line.master, buf, sizeof buf), 0) << "the door wrote nothing to the line";
        }
        for (const std::string& l : links.locks()) fs::remove(l);
        tcsetattr(line.slave, TCSANOW, &line.found);  // the peer's settings stay after it
        if (c.refused.empty()) continue;
        // The other way: the door has the line, the peer is refused.
        DoorRun run;
        run.start(dir, kArgs, env, c.door_device);
        ASSERT_TRUE(line.console_shows(run, "1) Verify", 20000)) << run.console();
        {
            Peer peer(c.peer, {{"TERM", "vt100"}});
            EXPECT_TRUE(peer.shows(c.refused, 10000)) << peer.seen;
            EXPECT_TRUE(fs::exists(c.peer_lock)) << "the door holds the peer's name too";
        }
        line.type("2");
        line.drain();
        EXPECT_EQ(run.wait_exit(), 0) << run.console();
        for (const std::string& l : links.locks()) EXPECT_FALSE(fs::exists(l)) << l;
    }
}

// GNU screen on the line guards it with TIOCEXCL alone. The door run as root gets through that
// open; it must not use the line: it closes it without writing and names screen.
TEST_F(LineSharing, ScreenOnTheLineKeepsTheDoorOff) {
    if (access("/usr/bin/screen", X_OK) != 0) GTEST_SKIP() << "GNU screen is not installed (scripts/deps installs it)";
    if (geteuid() != 0) GTEST_SKIP() << "as another user the open fails with EBUSY: the kit's tests show that case";
    const std::string screendir = dir + "/screens";
    fs::create_directory(screendir);
    fs::permissions(screendir, fs::perms::owner_all);
    Peer screen({"screen", line.name, "2400"}, {{"SCREENDIR", screendir}, {"TERM", "vt100"}});
    auto exclusive = [&] {
        int on = 0;
        return ioctl(line.slave, TIOCGEXCL, &on) == 0 && on == 1;
    };
    for (kit::ms_t end = kit::now_ms() + 10000; !exclusive() && kit::now_ms() < end;) kit::sleep_ms(20);
    ASSERT_TRUE(exclusive()) << "screen marks the line exclusive";
    line.drain();
    DoorRun run;
    start(run);
    EXPECT_EQ(run.wait_exit(), 0) << run.console();
    const std::string said = line.name + " is in exclusive use by another program (TIOCEXCL)";
    EXPECT_NE(run.console().find("Error = 4\n" + said + ": process "), std::string::npos) << run.console();
    EXPECT_NE(run.console().find(" (screen) has it open"), std::string::npos) << run.console();
    std::string log = door_test::read_file(dir + "/activity.log");
    EXPECT_NE(log.find(" Can't open port COM1: " + said), std::string::npos) << log;
    char buf[512];
    EXPECT_LE(read(line.master, buf, sizeof buf), 0) << "the door wrote nothing to the line";
    EXPECT_TRUE(fs::is_empty(lockdir));
    termios t{};
    ASSERT_EQ(tcgetattr(line.slave, &t), 0);
    EXPECT_TRUE(exclusive()) << "screen's guard stays";
}

// The door in a background process group of its own line, as a getty's BBS script runs it
// under timeout(1): it never stops on a change of the line's settings, reads the caller, and
// ends on SIGTERM or a choice with the lock gone and the line's settings back.
TEST_F(LineSharing, BackgroundProcessGroupOfItsOwnLine) {
    enum class End { choice, sigterm, twice };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c : {Case{"the caller's choice", End::choice}, Case{"SIGTERM", End::sigterm},
                          Case{"a second SIGTERM during the orderly end", End::twice}}) {
        SCOPED_TRACE(c.name);
        // The getty's session: the line as controlling terminal, a shell that runs the door
        // under timeout(1), which puts it in a process group of its own, in the background.
        // Its console goes to a file, its keyboard is the line (so both read the caller).
        const std::string script = "timeout 120 " + door_test::quor_path() +
                                   " c Night_Owl 10 1 2400 >console.txt 2>&1; echo \"door ended $?\"";
        pid_t shell = fork();
        if (shell == 0) {
            setsid();
            int fd = open(line.name.c_str(), O_RDWR);
            if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(90);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(dir.c_str()) != 0) _exit(91);
            setenv("QUOR_COM1", line.name.c_str(), 1);
            setenv("QUOR_LOCKDIR", lockdir.c_str(), 1);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(92);
        }
        std::string seen;
        auto shows = [&](const std::string& text, int timeout_ms) {
            for (kit::ms_t end = kit::now_ms() + timeout_ms; seen.find(text) == std::string::npos;) {
                kit::ms_t left = end - kit::now_ms();
                pollfd p{line.master, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) < 0) return false;
                char buf[512];
                ssize_t n = read(line.master, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
            return true;
        };
        EXPECT_TRUE(shows("1) Verify", 20000)) << "the door stopped? " << seen
                                               << door_test::read_file(dir + "/console.txt");
        EXPECT_TRUE(fs::exists(lock));
        auto child_of = [](pid_t pid) {
            const std::string kids =
                door_test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            return kids.empty() ? pid_t{-1} : static_cast<pid_t>(std::stoi(kids));
        };
        const pid_t timeout_pid = child_of(shell);
        ASSERT_GT(timeout_pid, 0);
        if (c.end == End::sigterm) {
            // timeout(1) passes SIGTERM on to the door (and to its group: on a quiet machine
            // the two arrive as one).
            kill(timeout_pid, SIGTERM);
        } else if (c.end == End::twice) {
            // The two apart, as on a loaded machine: the second comes once the first has put
            // the terminal back, while the door is still closing.
            const pid_t door = child_of(timeout_pid);
            ASSERT_GT(door, 0);
            kill(door, SIGTERM);
            termios now{};
            for (int i = 0; i < 2000 && tcgetattr(line.slave, &now) == 0 && now.c_lflag != line.found.c_lflag; ++i)
                kit::sleep_ms(1);
            kill(door, SIGTERM);
        } else {
            line.type("2");
        }
        EXPECT_TRUE(shows("door ended", 20000)) << seen;
        int st = 0;
        waitpid(shell, &st, 0);
        EXPECT_FALSE(fs::exists(lock)) << seen;
        termios t{};
        ASSERT_EQ(tcgetattr(line.slave, &t), 0);
        EXPECT_EQ(t.c_lflag, line.found.c_lflag) << seen;
        EXPECT_EQ(cfgetospeed(&t), B19200);
        line.drain();
    }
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
