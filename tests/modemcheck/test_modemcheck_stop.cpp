// quor-modemcheck stopped by the sysop on a line the BBS holds open: a second Ctrl-C ends it
// at once, and still the lock file goes and the line gets the BBS's settings back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "clock.hpp"

// Interrupts quor-modemcheck twice in the middle of a check and verifies that it dies by SIGINT,
// removes its lock and restores the line. A pseudo-terminal stands for the line: the test keeps
// the slave side open as the BBS would, records its settings and lets the program work on the same
// device. Each signal waits for a visible sign, first the lock and raw mode, then the message on
// standard error, so that it arrives in a known state.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Waits for `done` (checked every 20 ms) at most `timeout_ms`.
template <class F>
bool within(int timeout_ms, F done) {
    // The condition is tested before the clock, so it runs at least once, and never again after it
    // held. Callers rely on that when it reads a pipe or reaps the child.
    kit::ms_t end = kit::now_ms() + timeout_ms;
    while (!done()) {
        if (kit::now_ms() >= end) return false;
        kit::sleep_ms(20);
    }
    return true;
}

TEST(ModemCheckStop, SecondCtrlCHandsTheLineBack) {
    char tmpl[] = "/tmp/quor-mcstop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string lockdir = tmpl;
    int master = -1, bbs = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &bbs, name, nullptr, nullptr), 0);
    const std::string slave = name;
    termios t{};
    ASSERT_EQ(tcgetattr(bbs, &t), 0);
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cflag |= HUPCL;
    cfsetspeed(&t, B19200);
    ASSERT_EQ(tcsetattr(bbs, TCSANOW, &t), 0);
    termios found{};
    ASSERT_EQ(tcgetattr(bbs, &found), 0);

    // The modem never answers (nobody reads or writes the far end): the check is in its
    // rates step, which takes many seconds, when it is stopped.
    std::vector<std::string> env{"QUOR_COM1=" + slave, "QUOR_LOCKDIR=" + lockdir};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUOR_", 5) != 0) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string bin = build_paths::modemcheck, port = "1";
    char* argv[] = {bin.data(), port.data(), nullptr};
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, build_paths::modemcheck, &fa, nullptr, argv, cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);

    const std::string lock = lockdir + "/LCK..pts_" + slave.substr(slave.rfind('/') + 1);
    auto raw = [&] {
        termios now{};
        return tcgetattr(bbs, &now) == 0 && (now.c_lflag & ICANON) == 0;
    };
    EXPECT_TRUE(within(20000, [&] { return fs::exists(lock) && raw(); })) << "the check has the line";

    kill(pid, SIGINT);
    std::string said;
    EXPECT_TRUE(within(5000, [&] {
        pollfd p{err[0], POLLIN, 0};
        char buf[256];
        ssize_t n = poll(&p, 1, 0) > 0 ? read(err[0], buf, sizeof buf) : 0;
        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
        return said.find("stopping after this step") != std::string::npos;
    })) << said;
    kill(pid, SIGINT);
    int st = 0;
    EXPECT_TRUE(within(5000, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) << "a second Ctrl-C ends it at once";
    if (!WIFSIGNALED(st) && !WIFEXITED(st)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << "ends as the signal ends a program";
    EXPECT_TRUE(fs::is_empty(lockdir)) << "no lock is left behind";
    termios after{};
    ASSERT_EQ(tcgetattr(bbs, &after), 0);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), B19200);
    EXPECT_EQ(std::memcmp(after.c_cc, found.c_cc, sizeof after.c_cc), 0);

    close(err[0]);
    close(bbs);
    close(master);
    fs::remove_all(lockdir);
}

// A first SIGTERM or SIGINT, at any step (here a rate search with no modem, which takes most
// of a minute), ends the check within seconds: the lock gone, the line's settings back with
// HUPCL as it was. Run in a background process group of the line's own terminal (under
// timeout(1) in a getty's session), it is never stopped by its changes of the line.
TEST(ModemCheckStop, FirstSignalEndsItWithinSecondsWithTheLineAsFound) {
    struct Case {
        const char* name;
        int sig;
        bool hupcl;
        bool background;  // in a process group of its own on its line, as its terminal
    };
    const Case cases[] = {
        {"SIGTERM, -hupcl", SIGTERM, false, false},
        {"SIGINT, hupcl", SIGINT, true, false},
        {"SIGTERM, background of its line, -hupcl", SIGTERM, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/quor-mcstop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string lockdir = tmpl;
        int master = -1, bbs = -1;
        char name[128];
        ASSERT_EQ(openpty(&master, &bbs, name, nullptr, nullptr), 0);
        const std::string slave = name;
        termios t{};
        ASSERT_EQ(tcgetattr(bbs, &t), 0);
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cflag = c.hupcl ? t.c_cflag | HUPCL : t.c_cflag & ~static_cast<tcflag_t>(HUPCL);
        cfsetspeed(&t, B19200);
        ASSERT_EQ(tcsetattr(bbs, TCSANOW, &t), 0);
        termios found{};
        ASSERT_EQ(tcgetattr(bbs, &found), 0);

        // The check itself, or a getty's shell that runs it under timeout(1).
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUOR_COM1", slave.c_str(), 1);
            setenv("QUOR_LOCKDIR", lockdir.c_str(), 1);
            int null = open("/dev/null", O_RDWR);
            if (c.background) {
                setsid();
                int fd = open(slave.c_str(), O_RDWR);
                if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(90);
                dup2(fd, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                // sh stays the session leader; timeout(1) puts the check in a group of its own.
                const std::string script = std::string("timeout 120 ") + build_paths::modemcheck + " 1; exit $?";
                execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
                _exit(92);
            }
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(build_paths::modemcheck, build_paths::modemcheck, "1", static_cast<char*>(nullptr));
            _exit(93);
        }
        const std::string lock = lockdir + "/LCK..pts_" + slave.substr(slave.rfind('/') + 1);
        auto raw = [&] {
            termios now{};
            return tcgetattr(bbs, &now) == 0 && (now.c_lflag & ICANON) == 0;
        };
        EXPECT_TRUE(within(20000, [&] { return fs::exists(lock) && raw(); })) << "the check has the line";
        kit::sleep_ms(300);  // well into the rate search
        // In the background case the check is the shell's child's child: timeout(1) passes
        // the signal on.
        pid_t target = pid;
        if (c.background) {
            std::string kids;
            std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children") >> kids;
            ASSERT_FALSE(kids.empty());
            target = std::stoi(kids);
        }
        kill(target, c.sig);
        int st = 0;
        const bool ended = within(5000, [&] { return waitpid(pid, &st, WNOHANG) == pid; });
        EXPECT_TRUE(ended) << "ends within seconds";
        if (!ended) {
            kill(target, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        EXPECT_TRUE(fs::is_empty(lockdir)) << "no lock is left behind";
        termios after{};
        ASSERT_EQ(tcgetattr(bbs, &after), 0);
        EXPECT_EQ(after.c_lflag, found.c_lflag);
        EXPECT_EQ(after.c_cflag, found.c_cflag) << "HUPCL as it was";
        EXPECT_EQ(cfgetospeed(&after), B19200);
        close(bbs);
        close(master);
        fs::remove_all(lockdir);
    }
}

}  // namespace
