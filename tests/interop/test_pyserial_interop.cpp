// Interop with pyserial, which nobody here wrote: our RFC 2217 client against a server built
// on pyserial's PortManager, and pyserial's RFC 2217 client against the simulator. Settings,
// DTR, DCD and data with 0xFF must agree both ways. Skipped when python3-serial is missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../modemsim/net_fixture.hpp"
#include "build_paths.hpp"
#include "child_process.hpp"
#include "modemsim.hpp"

// Runs a serial line over RFC 2217 between this project's code and Python helper scripts, once in
// each direction. PyProc starts a script and talks to it in text lines: say() sends a command and
// line_starting() waits for the reply. In the first test the script is the server and the kit
// calls drive it; in the second it is the client and the simulator's state and log are checked
// too. Both tests skip first if the Python import fails.
extern char** environ;

namespace {

const char* const PYTHON = "/usr/bin/python3";

// A Python helper with its standard input and output on pipes.
class PyProc {
public:
    explicit PyProc(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the parent's ends: holding the write end of its own input, it
        // would never see end of file there.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), PYTHON);
        // argv points into the strings of args, so args must not change from here until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PYTHON, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // Closing the pipes first gives a helper that reads its input an end of file; it then has 3
    // seconds to exit before SIGKILL.
    ~PyProc() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) wait_or_kill(pid_, 3000);
    }
    void say(const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(to_, l.data(), l.size());
    }
    // The next output line that starts with `prefix`, or "" when none comes in time.
    std::string line_starting(const std::string& prefix, int timeout_ms) {
        // One deadline covers the whole call, so a stream of lines that don't match cannot prolong
        // the wait.
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        while (true) {
            auto nl = buf_.find('\n');
            while (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                // Lines passed over are lost, so replies must be asked for in the order they are
                // printed. Whatever follows the match stays in buf_ for the next call.
                buf_.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0) return l;
                nl = buf_.find('\n');
            }
            kit::ms_t left = deadline - kit::now_ms();
            if (left <= 0) return "";
            pollfd pf{from_, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left)) <= 0) return "";
            char b[512];
            ssize_t n = ::read(from_, b, sizeof b);
            // End of file also gives "": the parent closed its copy of the write end, so a helper
            // that exits ends the wait early.
            if (n <= 0) return "";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

bool have_pyserial() {
    pid_t pid = -1;
    const char* argv[] = {PYTHON, "-c", "import serial.rfc2217", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Hides Python's traceback when the import fails.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, PYTHON, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Includes 0xFF, the Telnet escape byte, which RFC 2217 must double on the wire and undo on
// arrival.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

}  // namespace

TEST(PyserialInterop, OurClientAgainstPortManager) {
    if (!have_pyserial()) GTEST_SKIP() << "python3-serial is not importable by " << PYTHON;
    PyProc server({std::string(build_paths::source_dir) + "/tests/interop/pyserial_server.py"});
    std::string port = server.line_starting("PORT ", 5000);
    ASSERT_FALSE(port.empty());
    // "PORT " is five characters, so "PORT 4000" leaves "4000".
    KitLine line("rfc2217://127.0.0.1:" + port.substr(5));
    ASSERT_EQ(line.rc, 0) << open_error_a1(1);

    EXPECT_EQ(setop_a1(1, 1, 7), 0);
    EXPECT_EQ(setop_a1(1, 2, 2), 0);
    EXPECT_EQ(setop_a1(1, 3, 2), 0);
    EXPECT_EQ(setop_a1(1, 4, 1), 0);
    // Asking for the full line skips reports of the states between the four calls.
    EXPECT_EQ(server.line_starting("SETTINGS 9600 7 E 2", 5000), "SETTINGS 9600 7 E 2");

    // The loop port sends everything back.
    const std::string all = all_bytes();
    ASSERT_TRUE(line.send(all));
    EXPECT_TRUE(line.read_until(all, 5000));
    EXPECT_EQ(line.got, all);

    // Its carrier follows our DTR.
    EXPECT_TRUE(line.dcd_becomes(1, 3000));
    ASSERT_EQ(setdtr_a1(1, 0), 0);
    EXPECT_EQ(server.line_starting("DTR", 3000), "DTR 0");
    EXPECT_TRUE(line.dcd_becomes(0, 3000));
    ASSERT_EQ(setrts_a1(1, 0), 0);
    EXPECT_EQ(server.line_starting("RTS", 3000), "RTS 0");
    ASSERT_EQ(setdtr_a1(1, 1), 0);
    EXPECT_TRUE(line.dcd_becomes(1, 3000));
}

TEST(PyserialInterop, PyserialClientAgainstModemsim) {
    if (!have_pyserial()) GTEST_SKIP() << "python3-serial is not importable by " << PYTHON;
    modemsim::Simulator sim(modemsim::Config{});
    ASSERT_TRUE(sim.start());
    // Declared after sim, so it is destroyed first and the helper ends while the simulator still
    // exists.
    PyProc client({std::string(build_paths::source_dir) + "/tests/interop/pyserial_client.py", sim.url()});
    client.say("open");
    EXPECT_EQ(client.line_starting("OPEN", 10000), "OPEN cd=1");  // the caller is on line
    EXPECT_TRUE(sim.wait_state([](const modemsim::LineState& s) { return s.client_baud == 2400; }, 3000));

    client.say("send");
    EXPECT_EQ(client.line_starting("SENT", 5000), "SENT");
    EXPECT_TRUE(sim.wait_received("caller", all_bytes(), 5000));
    // Equality, after the wait, also rules out extra bytes such as a 0xFF left doubled.
    EXPECT_EQ(sim.received("caller"), all_bytes());

    client.say("recv");
    sim.far_end_send(all_bytes());
    EXPECT_EQ(client.line_starting("GOT", 8000), "GOT ok");

    client.say("set");
    EXPECT_EQ(client.line_starting("SET", 10000), "SET");
    EXPECT_TRUE(sim.wait_log(modemsim::Kind::Settings, "9600 7E2", 3000));

    client.say("dtr0");
    EXPECT_EQ(client.line_starting("CD", 5000), "CD 0");  // DTR low hangs up the call
    EXPECT_FALSE(sim.state().dtr);
    client.say("quit");
}
