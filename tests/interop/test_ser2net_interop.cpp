// Interop with ser2net, an RFC 2217 server nobody here wrote. Each test starts its own ser2net
// on loopback with its own configuration, serving a pty whose other end the test plays (the
// modem's side of the serial port): the kit's settings and bytes, then the real door through it
// (menu, keys, pacing, close) and ser2net going away under the door. Skipped only when ser2net
// is not installed or cannot be started.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../modemsim/net_fixture.hpp"
#include "backend.hpp"
#include "child_process.hpp"
#include "door_harness.hpp"

extern char** environ;

namespace {

const char* const SER2NET = "/usr/sbin/ser2net";
const int kPaceMs = 10;  // the door's pause after each byte of a display file

// A ser2net of our own: one RFC 2217 connection on 127.0.0.1 to a fresh pty. The test holds the
// pty's master, which is the serial port's far end.
class Ser2net {
public:
    ~Ser2net() {
        stop();
        if (far_ >= 0) ::close(far_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Empty when ser2net is listening; else why not. `skip` tells a missing or unstartable
    // ser2net (the test skips) from one that started and failed (the test fails).
    std::string start(bool& skip) {
        skip = true;
        if (access(SER2NET, X_OK) != 0) return std::string(SER2NET) + " is not installed (Debian package ser2net)";
        skip = false;
        far_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (far_ < 0 || grantpt(far_) != 0 || unlockpt(far_) != 0) return "no pty";
        const char* slave = ptsname(far_);
        if (slave == nullptr) return "no pty name";
        char tmpl[] = "/tmp/quor-ser2net-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
        dir_ = tmpl;
        port_ = closed_port();
        // "local": a pty has no modem-control lines to wait for. Nothing else from the system's
        // configuration is read (-c), no UUCP lock is taken (-u), logs go to our file (-d).
        std::ofstream(dir_ + "/ser2net.yaml") << "%YAML 1.1\n---\n"
                                              << "connection: &door\n"
                                              << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                                              << "  connector: serialdev," << slave << ",2400n81,local\n"
                                              << "  options:\n    kickolduser: false\n";
        std::string cfg = dir_ + "/ser2net.yaml", pidfile = dir_ + "/ser2net.pid", log = dir_ + "/ser2net.log";
        const char* argv[] = {SER2NET, "-n", "-d", "-u", "-c", cfg.c_str(), "-P", pidfile.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, SER2NET, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            skip = true;
            return std::string("cannot run ") + SER2NET + ": " + std::strerror(rc);
        }
        kit::ms_t deadline = kit::now_ms() + 5000;
        while (!listening()) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return "ser2net ended at start: " + this->log();
            }
            if (kit::now_ms() > deadline) return "ser2net not listening within 5 s: " + this->log();
            kit::sleep_ms(20);
        }
        return {};
    }

    // SIGTERM, then SIGKILL if it has not gone within 3 s.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        wait_or_kill(pid_, 3000);
        pid_ = -1;
    }

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int far_end() const { return far_; }
    std::string log() const {
        std::stringstream ss;
        ss << std::ifstream(dir_ + "/ser2net.log").rdbuf();
        return ss.str();
    }

    // The line settings ser2net gave the serial port (the pty master reports its slave's).
    termios settings() const {
        termios t{};
        tcgetattr(far_, &t);
        return t;
    }

private:
    // Looks for our listening socket without connecting to it: a probe would be a session.
    bool listening() const {
        char want[32];
        std::snprintf(want, sizeof want, "0100007F:%04X", port_);
        std::ifstream f("/proc/net/tcp");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream w(line);
            std::string slot, local, remote, state;
            w >> slot >> local >> remote >> state;
            if (local == want && state == "0A") return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    int far_ = -1;
    int port_ = 0;
    std::string dir_;
};

// What the far end received, with the time of each read.
struct FarEnd {
    explicit FarEnd(int f = -1) : fd(f) {}
    int fd;
    std::string got;
    std::vector<std::pair<kit::ms_t, std::size_t>> reads;  // time, size of `got` after the read

    bool read_until(const std::string& text, int timeout_ms) {
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        while (got.find(text) == std::string::npos) {
            kit::ms_t left = deadline - kit::now_ms();
            if (left <= 0) return false;
            pollfd pf{fd, POLLIN, 0};
            poll(&pf, 1, static_cast<int>(left < 100 ? left : 100));
            char buf[512];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                got.append(buf, static_cast<std::size_t>(r));
                reads.emplace_back(kit::now_ms(), got.size());
            } else if ((pf.revents & POLLHUP) != 0) {
                kit::sleep_ms(10);  // no one has the port open (yet): a hang-up polls at once
            }
        }
        return true;
    }
    // True once nobody holds the serial port open: ser2net has let go of it.
    bool closed_within(int timeout_ms) {
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        while (true) {
            pollfd pf{fd, POLLIN, 0};
            kit::ms_t left = deadline - kit::now_ms();
            if (poll(&pf, 1, static_cast<int>(left > 0 ? left : 0)) > 0) {
                char buf[512];
                ssize_t r = ::read(fd, buf, sizeof buf);
                if (r > 0) got.append(buf, static_cast<std::size_t>(r));
                if (r < 0 && errno == EIO) return true;
            }
            if (kit::now_ms() >= deadline) return false;
            if ((pf.revents & POLLHUP) != 0) return true;
        }
    }
    void type(const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // When the byte at `offset` of `got` arrived.
    kit::ms_t time_of(std::size_t offset) const {
        for (const auto& [t, end] : reads)
            if (offset < end) return t;
        return -1;
    }
};

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

bool settings_become(const Ser2net& s, speed_t speed, tcflag_t cflag_mask, tcflag_t cflag, int timeout_ms) {
    kit::ms_t deadline = kit::now_ms() + timeout_ms;
    while (true) {
        termios t = s.settings();
        if (cfgetospeed(&t) == speed && (t.c_cflag & cflag_mask) == cflag) return true;
        if (kit::now_ms() > deadline) return false;
        kit::sleep_ms(20);
    }
}

// The door's CPU seconds so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream w(s.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && w >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

#define START_SER2NET(s)                                  \
    do {                                                  \
        bool skip = false;                                \
        std::string why = (s).start(skip);               \
        if (skip) GTEST_SKIP() << why;                    \
        ASSERT_TRUE(why.empty()) << why;                  \
    } while (0)

// The door sends a display file's line ends as LF and an unpaced CR.
const std::string kMenu = "MENU for Night_Owl, paced a byte at a time\n\r1) Verify 2) Back 3) Hang up\n\r";
const std::size_t kMenuPaced = kMenu.size() - 2;

// A BBS directory and the door on its way to the menu, COM1 through ser2net.
struct DoorThroughSer2net {
    Ser2net ser2net;
    door_test::DoorRun run;
    std::string dir;

    void start(FarEnd& far) {
        SETUP_REC rec = door_test::test_setup();
        auto files = door_test::basic_files();
        files["menu.txt"] = "MENU for \\%K, paced a byte at a time\r\n1) Verify 2) Back 3) Hang up\r\n";
        dir = door_test::make_bbs_dir(nullptr, files);
        field_store(rec.path, dir);
        SetupBytes b = encode_setup(rec);
        door_test::write_file(dir + "/setup.dat", std::string(b.begin(), b.end()));
        run.start(dir, {"c", "Night_Owl", "10", "1", "2400"}, {{"PATH", "/usr/bin:/bin"}}, ser2net.url());
        far.fd = ser2net.far_end();
        ASSERT_TRUE(far.read_until(kMenu, 15000)) << ::testing::PrintToString(far.got) << "\nconsole: " << run.console();
    }
    ~DoorThroughSer2net() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace

// The kit against ser2net: negotiation, every setting landing on the serial port (rates up to
// 230400 included), and every byte value both ways.
TEST(Ser2netInterop, KitSettingsAndEveryByteValue) {
    Ser2net s;
    START_SER2NET(s);
    {
        kit::OpenResult o = kit::open_backend(s.url());
        ASSERT_EQ(o.code, 0) << o.reason << "\n" << s.log();
        struct Rate {
            long baud;
            speed_t speed;
        };
        const Rate rates[] = {{300, B300},     {2400, B2400},     {19200, B19200},   {38400, B38400},
                              {57600, B57600}, {115200, B115200}, {230400, B230400}};
        for (const Rate& r : rates) {
            SCOPED_TRACE(r.baud);
            kit::LineSettings ls;
            ls.baud = r.baud;
            ASSERT_EQ(o.backend->configure(ls), 0) << o.backend->last_error();
            // Drive the connection (read_some takes in the server's answers) while waiting.
            kit::ms_t deadline = kit::now_ms() + 3000;
            std::uint8_t sink[64];
            while (!settings_become(s, r.speed, CSIZE | PARENB | CSTOPB | CRTSCTS, CS8 | CRTSCTS, 0) &&
                   kit::now_ms() < deadline) {
                o.backend->read_some(sink, sizeof sink);
                kit::sleep_ms(20);
            }
            termios t = s.settings();
            EXPECT_EQ(cfgetospeed(&t), r.speed);
            EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8 | CRTSCTS));
        }
        o.backend->close(false);
    }
    // The same through the port operations, with a format the door never uses.
    KitLine line(s.url());
    ASSERT_EQ(line.rc, 0) << open_error_a1(1) << "\n" << s.log();
    EXPECT_EQ(setop_a1(1, 1, 7), 0);  // 9600
    EXPECT_EQ(setop_a1(1, 2, 2), 0);  // even
    EXPECT_EQ(setop_a1(1, 3, 2), 0);  // 7 bits
    EXPECT_EQ(setop_a1(1, 4, 1), 0);  // 2 stop bits
    EXPECT_EQ(setop_a1(1, 9, 0), 0);  // no handshake
    // A pty holds the speed, stop bits and handshake; it keeps 8 bits and no parity whatever it is told.
    EXPECT_TRUE(settings_become(s, B9600, CSTOPB | CRTSCTS, CSTOPB, 3000)) << std::hex << s.settings().c_cflag;

    const std::string all = all_bytes();
    FarEnd far(s.far_end());
    ASSERT_TRUE(line.send(all));
    EXPECT_TRUE(far.read_until(all, 5000));
    EXPECT_EQ(far.got, all);
    far.type(all);
    EXPECT_TRUE(line.read_until(all, 5000));
    EXPECT_EQ(line.got, all);
}

// The door through ser2net: its menu reaches the far end paced, the far end's keys reach it,
// and its close lets ser2net free the port and take the next caller.
TEST(Ser2netInterop, DoorSessionThroughSer2net) {
    DoorThroughSer2net d;
    START_SER2NET(d.ser2net);
    FarEnd far;
    d.start(far);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(settings_become(d.ser2net, B2400, CSIZE | PARENB | CSTOPB, CS8, 3000));

    // Pacing: the menu left a byte at a time, at least kPaceMs apart, so ser2net could not
    // gather it into a few writes: the far end sees it arrive over the whole span. The machine's
    // load only stretches the gaps. (How many reads it took says nothing: a far end that is
    // scheduled late takes several bytes in one read.)
    std::size_t first = far.got.find(kMenu), last = first + kMenu.size() - 1;
    kit::ms_t span = far.time_of(last) - far.time_of(first);
    EXPECT_GE(span, static_cast<kit::ms_t>((kMenuPaced - 1) * kPaceMs * 9 / 10));

    // Keys: the choice, then an entry typed and rubbed out, echoed back; Enter on nothing.
    far.type("1");
    ASSERT_TRUE(far.read_until("Enter phone number [No Area Code]: ", 10000)) << far.got;
    far.type("555");
    EXPECT_TRUE(far.read_until(": 555", 5000)) << far.got;
    far.type("\b\b\b");
    EXPECT_TRUE(far.read_until("555\b \b\b \b\b \b", 5000)) << far.got;
    far.type("\r");
    EXPECT_TRUE(far.read_until("Invalid number!\r\n", 5000)) << far.got;

    EXPECT_EQ(d.run.wait_exit(10000), 0) << d.run.console();
    EXPECT_EQ(d.run.console().find("line lost"), std::string::npos) << d.run.console();
    EXPECT_NE(door_test::read_file(d.dir + "/activity.log").find(" Invalid Number\r\n"), std::string::npos);
    // Clean close: ser2net lets go of the serial port and serves the next connection.
    EXPECT_TRUE(far.closed_within(5000)) << d.ser2net.log();
    KitLine next(d.ser2net.url());
    EXPECT_EQ(next.rc, 0) << open_error_a1(1) << "\n" << d.ser2net.log();
}

// ser2net stopping under the door at its menu: one "line lost" on the console, the door waits
// without spinning, and the sysop's key still ends the session.
TEST(Ser2netInterop, LineLostWhenSer2netStops) {
    DoorThroughSer2net d;
    START_SER2NET(d.ser2net);
    FarEnd far;
    d.start(far);
    if (HasFatalFailure()) return;
    d.ser2net.stop();
    ASSERT_TRUE(d.run.expect_console("line lost", 5000)) << d.run.console();
    double before = cpu_seconds(d.run.pid());
    kit::sleep_ms(2000);
    double used = cpu_seconds(d.run.pid()) - before;
    EXPECT_LT(used, 0.5) << "the door spins on the dead line";
    d.run.sysop_type("3");
    EXPECT_EQ(d.run.wait_exit(10000), 0) << d.run.console();
    const std::string& con = d.run.console();
    std::size_t at = con.find("line lost");
    EXPECT_EQ(con.find("line lost", at + 1), std::string::npos) << con;
    EXPECT_NE(con.find("connection closed by 127.0.0.1"), std::string::npos) << con;
}
