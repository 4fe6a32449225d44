// The door as each Linux BBS starts it: its drop file byte for byte (tests/fixtures/dropfiles),
// and the BBS's way of starting doors: the caller's socket passed open, a pty of its own as
// the door's standard I/O, a shell command run from the BBS's own directory. A telnet caller
// is told where the BBS's connection leads, a DOOR.SYS "COM1:" written for a telnet caller
// finds no carrier on the port, and a BBS on the modem's own tty hands over its standard input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "build_paths.hpp"
#include "door_harness.hpp"
#include "modemsim.hpp"

namespace fs = std::filesystem;

namespace {

const std::string NOTICE = "Call-back verification is for callers on a modem line.";
const std::string TELNET = "Telnet session: quor needs the caller's modem line";
const std::string NO_CALLER = "No caller on COM1 (carrier is down)";
const std::string LOCAL = "COM0 is a local session: quor needs the caller's modem line";

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string fixture(const std::string& name) {
    return std::string(build_paths::source_dir) + "/tests/fixtures/dropfiles/" + name;
}

// How the BBS hands the door its standard I/O.
enum class Stdio {
    pipes,       // a daemon's: no terminal; the console goes to the BBS's log (a pipe here)
    node_pty,    // a pty the BBS made for the door: a new session, the pty its controlling tty
    sysop_tty,   // the sysop's own terminal, on which the BBS was started (not the door's session)
};

struct Start {
    Stdio stdio = Stdio::pipes;
    int socket_as = -1;     // the caller's socket, passed open as this descriptor
    bool via_bash = false;  // bash -c 'cd DOOR && quor --dropfile FILE' from the BBS's directory
};

// One run of the door as a BBS starts it; `console` is all its standard output (on a pty:
// what the caller's screen got), `peer` what reached the caller's end of the socket.
struct Outcome {
    int status = -1;
    std::string console, peer;
    bool socket_unchanged = false;  // the BBS's copy still open, blocking, and carrying data
};

void read_some(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

Outcome start_door(const std::string& door_dir, const std::string& drop, const Start& how,
               const std::map<std::string, std::string>& env) {
    Outcome run;
    const std::string bbs_root = door_test::make_bbs_dir(nullptr, {});
    int sv[2] = {-1, -1};
    if (how.socket_as >= 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    int master = -1, slave = -1, out[2] = {-1, -1};
    if (how.stdio == Stdio::pipes) {
        if (pipe(out) != 0) throw std::runtime_error("pipe");
    } else if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty");
    }
    std::map<std::string, std::string> child_env{{"LC_ALL", "C"}, {"QUOR_LOCKDIR", door_dir}};
    for (int n = 1; n <= 4; ++n) child_env["QUOR_COM" + std::to_string(n)] = "/nonexistent/com";
    for (const auto& [k, v] : env) child_env[k] = v;
    const std::string quor = door_test::quor_path();
    const door_test::ExecVectors exec =
        how.via_bash ? door_test::ExecVectors("/bin/bash",
                                              {"-c", "cd '" + door_dir + "' && '" + quor + "' --dropfile '" + drop + "'"},
                                              child_env)
                     : door_test::ExecVectors(quor, {"--dropfile", drop}, child_env);
    const pid_t pid = fork();
    if (pid == 0) {
        if (how.stdio == Stdio::pipes) {
            const int null = ::open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
        } else {
            if (how.stdio == Stdio::node_pty && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)) _exit(124);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        }
        const int sock = how.socket_as >= 0 ? fcntl(sv[1], F_DUPFD, 300) : -1;
        for (int fd = 3; fd < 300; ++fd) ::close(fd);
        if (sock >= 0) {
            dup2(sock, how.socket_as);
            ::close(sock);
        }
        if (chdir((how.via_bash ? bbs_root : door_dir).c_str()) != 0) _exit(126);
        exec.exec();
    }
    const int console = how.stdio == Stdio::pipes ? out[0] : master;
    if (out[1] >= 0) ::close(out[1]);
    if (slave >= 0) ::close(slave);
    fcntl(console, F_SETFL, O_NONBLOCK);
    if (sv[0] >= 0) fcntl(sv[0], F_SETFL, O_NONBLOCK);
    const long long deadline = now_ms() + 20000;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        pollfd p[2] = {{console, POLLIN, 0}, {sv[0], POLLIN, 0}};
        poll(p, sv[0] >= 0 ? 2 : 1, 50);
        read_some(console, run.console);
        if (sv[0] >= 0) read_some(sv[0], run.peer);
    }
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    read_some(console, run.console);
    if (sv[0] >= 0) {
        read_some(sv[0], run.peer);
        // The BBS still holds the caller's connection as it was: blocking, and carrying data.
        const bool blocking = (fcntl(sv[1], F_GETFL) & O_NONBLOCK) == 0;
        std::string after;
        pollfd p{sv[0], POLLIN, 0};
        const bool carries = ::write(sv[1], "x", 1) == 1 && poll(&p, 1, 2000) == 1;
        read_some(sv[0], after);
        run.socket_unchanged = blocking && carries && after == "x";
        ::close(sv[0]);
        ::close(sv[1]);
    }
    ::close(console);
    fs::remove_all(bbs_root);
    return run;
}

// A BBS directory whose validated level (50) is above every fixture's caller (x/84 gives
// every caller 30).
std::string door_dir() {
    SETUP_REC rec = door_test::test_setup();
    field_store(rec.validate_string, "/A50 /T60");
    return door_test::make_bbs_dir(&rec, door_test::basic_files());
}

// Copies a fixture into a node directory of its own (the BBS's, not the door's), keeping its
// name: the door reads it there by its full path.
std::string place(const std::string& name) {
    const std::string node = door_test::make_bbs_dir(nullptr, {});
    const std::string to = node + "/" + fs::path(name).filename().string();
    fs::copy_file(fixture(name), to);
    return to;
}

}  // namespace

TEST(BbsDropFiles, EachBbsStartsTheDoorItsWay) {
    enum class Told { socket, stdio, no_caller, local };
    struct Case {
        const char* bbs;
        const char* file;
        Start how;
        Told told;
    } cases[] = {
        {"Synchronet socket door", "synchronet-socket/DOOR32.SYS", {Stdio::pipes, 5, false}, Told::socket},
        {"Synchronet DOOR.SYS, COM1: for a telnet caller", "synchronet-socket/DOOR.SYS", {Stdio::pipes, 5, false},
         Told::no_caller},
        {"Synchronet standard I/O door", "synchronet-stdio/door32.sys", {Stdio::node_pty, -1, false}, Told::stdio},
        {"Synchronet stdio file at the sysop's own terminal", "synchronet-stdio/door32.sys",
         {Stdio::sysop_tty, -1, false}, Told::local},
        {"ENiGMA on the node's pty", "enigma/DOOR32.SYS", {Stdio::node_pty, -1, false}, Told::stdio},
        {"ENiGMA DOOR.SYS", "enigma/DOOR.SYS", {Stdio::node_pty, -1, false}, Told::no_caller},
        {"WWIV through bash -c from its root", "wwiv/door32.sys", {Stdio::pipes, 4, true}, Told::socket},
        {"WWIV DOOR.SYS, COM1 without colon", "wwiv/door.sys", {Stdio::pipes, 4, true}, Told::no_caller},
        {"Mystic", "mystic/DOOR32.SYS", {Stdio::pipes, 6, false}, Told::socket},
        {"Magicka on a pty, socket inherited", "magicka/door32.sys", {Stdio::node_pty, 7, false}, Told::socket},
        {"Magicka DOOR.SYS", "magicka/door.sys", {Stdio::node_pty, 7, false}, Told::no_caller},
        {"Envy/Talisman style, comm type 0 and a socket", "envy/door32.sys", {Stdio::node_pty, 8, false},
         Told::socket},
        {"x/84 on its pty, comm type 0 handle 0", "x84/DOOR32.SYS", {Stdio::node_pty, -1, false}, Told::stdio},
        {"x/84 DOOR.SYS", "x84/DOOR.SYS", {Stdio::node_pty, -1, false}, Told::no_caller},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bbs);
        const std::string dir = door_dir();
        const std::string drop = place(c.file);
        // COM1 is a modem with nobody on the line.
        modemsim::Config cfg;
        cfg.caller_on_line = false;
        modemsim::Simulator sim(cfg);
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        const Outcome run = start_door(dir, drop, c.how, {{"QUOR_COM1", sim.url()}});
        EXPECT_EQ(run.status, 0) << run.console;
        const std::string log = door_test::read_file(dir + "/activity.log");
        switch (c.told) {
        case Told::socket:
            EXPECT_EQ(run.peer, "\r\n" + NOTICE + "\r\n");
            EXPECT_TRUE(run.socket_unchanged);
            EXPECT_NE(run.console.find(TELNET), std::string::npos) << run.console;
            EXPECT_NE(log.find(" " + TELNET + "\r\n"), std::string::npos) << log;
            break;
        case Told::stdio: {
            // Told once, on the pty that is the caller's screen.
            const std::size_t at = run.console.find(NOTICE);
            EXPECT_NE(at, std::string::npos) << run.console;
            EXPECT_EQ(run.console.find(NOTICE, at + 1), std::string::npos) << run.console;
            EXPECT_NE(log.find(" " + TELNET + "\r\n"), std::string::npos) << log;
            break;
        }
        case Told::no_caller:
            EXPECT_NE(run.console.find(NO_CALLER), std::string::npos) << run.console;
            EXPECT_NE(log.find(" " + NO_CALLER + "\r\n"), std::string::npos) << log;
            {
                std::string sent;  // to a modem with nobody on the line
                for (const modemsim::LogEntry& e : sim.log())
                    if (e.kind == modemsim::Kind::FromDte) sent += e.text;
                EXPECT_EQ(sent, "");
            }
            EXPECT_EQ(run.peer, "");
            break;
        case Told::local:
            EXPECT_NE(run.console.find(LOCAL), std::string::npos) << run.console;
            EXPECT_EQ(run.console.find(NOTICE), std::string::npos) << run.console;
            break;
        }
        EXPECT_EQ(run.console.find("MENU"), std::string::npos) << run.console;
        fs::remove_all(dir);
        fs::remove_all(fs::path(drop).parent_path());
    }
}

// A BBS on the modem's own tty (started by mgetty on the line): the door's standard input is
// the caller's line, by `PORT -` or by a DOOR32.SYS with comm type 1 and handle 0. The menu
// reaches the caller there; nothing meant for the sysop does.
TEST(BbsDropFiles, BbsOnTheModemsOwnTty) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program name; "{drop}" is the fixture's path
    } cases[] = {
        {"PORT -", {"c", "Night_Owl", "10", "-", "2400"}},
        {"DOOR32.SYS comm type 1, handle 0", {"--dropfile", "{drop}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = door_dir();
        const std::string drop = place("getty/DOOR32.SYS");
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        const pid_t pid = fork();
        if (pid == 0) {
            // As a getty leaves it: a session of its own, the line as its controlling tty and
            // as standard input, output and error.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            for (int fd = 3; fd < 300; ++fd) ::close(fd);
            if (chdir(dir.c_str()) != 0) _exit(126);
            setenv("LC_ALL", "C", 1);
            setenv("QUOR_LOCKDIR", dir.c_str(), 1);
            const std::string quor = door_test::quor_path();
            std::vector<std::string> args = c.args;
            std::vector<char*> argv{const_cast<char*>(quor.c_str())};
            for (std::string& a : args) {
                if (a == "{drop}") a = drop;
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(quor.c_str(), argv.data());
            _exit(127);
        }
        ::close(slave);
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::string line;
        long long deadline = now_ms() + 15000;
        while (line.find("3) Hang up") == std::string::npos && now_ms() < deadline) {
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 100);
            read_some(master, line);
        }
        ASSERT_NE(line.find("MENU for Night_Owl"), std::string::npos) << line;
        ASSERT_EQ(::write(master, "2", 1), 1);
        int st = 0;
        deadline = now_ms() + 15000;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 50);
            read_some(master, line);
        }
        read_some(master, line);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        // The console's own lines stayed off the caller's line.
        EXPECT_EQ(line.find("Port successfully"), std::string::npos) << line;
        EXPECT_EQ(line.find("quor reading config"), std::string::npos) << line;
        ::close(master);
        fs::remove_all(dir);
        fs::remove_all(fs::path(drop).parent_path());
    }
}

// What the caller may see of a drop file the door cannot use: the file's name, never where
// it lies. A console the caller does not share keeps the whole path.
TEST(BbsDropFiles, BadDropFileShowsNoPathToTheCaller) {
    const std::string dir = door_dir();
    const std::string drop = place("enigma/DOOR32.SYS");
    door_test::write_file(drop, "2\r\nx\r\n57600\r\n");
    for (const Stdio stdio : {Stdio::node_pty, Stdio::pipes}) {
        SCOPED_TRACE(stdio == Stdio::node_pty ? "node pty" : "pipes");
        const Outcome run = start_door(dir, drop, {stdio, -1, false}, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.console.find("DOOR32.SYS line 2: the comm handle is not a number"), std::string::npos)
            << run.console;
        const bool path_shown = run.console.find(fs::path(drop).parent_path().string()) != std::string::npos;
        EXPECT_EQ(path_shown, stdio == Stdio::pipes) << run.console;
    }
    fs::remove_all(dir);
    fs::remove_all(fs::path(drop).parent_path());
}

// `carrier results`: the far device has no carrier wire, so a low carrier tells nothing and
// the door goes on to the menu rather than leave as if nobody were there.
TEST(BbsDropFiles, CarrierResultsLineIsNeverTakenForNoCaller) {
    const std::string dir = door_dir();
    door_test::write_file(dir + "/screen.cfg", "carrier results\n");
    const std::string drop = place("enigma/DOOR.SYS");
    modemsim::Config cfg;
    cfg.caller_on_line = false;
    modemsim::Simulator sim(cfg);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    // The door then waits for a key that never comes; start_door ends it at its deadline.
    const Outcome run = start_door(dir, drop, {Stdio::node_pty, -1, false}, {{"QUOR_COM1", sim.url()}});
    EXPECT_EQ(run.console.find(NO_CALLER), std::string::npos) << run.console;
    std::string sent;
    for (const modemsim::LogEntry& e : sim.log())
        if (e.kind == modemsim::Kind::FromDte) sent += e.text;
    EXPECT_NE(sent.find("3) Hang up"), std::string::npos) << sent;
    fs::remove_all(dir);
    fs::remove_all(fs::path(drop).parent_path());
}

// The command line's PORT on a modem with nobody on its line: nothing reaches the modem, and
// the door ends at once with status 0.
TEST(BbsDropFiles, NoCallerOnTheCommandLinesPort) {
    const std::string dir = door_dir();
    modemsim::Config cfg;
    cfg.caller_on_line = false;
    modemsim::Simulator sim(cfg);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    door_test::DoorRun run;
    run.start(dir, {"c", "Night_Owl", "10", "1", "2400"}, {}, sim.url());
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.console().find(NO_CALLER), std::string::npos) << run.console();
    EXPECT_NE(door_test::read_file(dir + "/activity.log").find(" " + NO_CALLER + "\r\n"), std::string::npos);
    sim.wait_for([](const std::vector<modemsim::LogEntry>& log) {
        return !log.empty() && log.back().kind == modemsim::Kind::Disconnect;
    }, 3000);
    std::string sent;
    for (const modemsim::LogEntry& e : sim.log())
        if (e.kind == modemsim::Kind::FromDte) sent += e.text;
    EXPECT_EQ(sent, "");
    fs::remove_all(dir);
}
