// One harness for the fault, hostile-input and load tests: a BBS line on the modem simulator
// (optionally through a proxy that cuts or mutes the network link on a cue), the real quor
// with its keyboard on a pipe or on a terminal, and checks on the files and the process.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "door_harness.hpp"
#include "modemsim.hpp"

namespace fault {

// The shared fixtures, under the names these tests have always used.
using door_test::kNumber;
using door_test::step;

// A TCP relay between the door and the simulator. Each rule fires once, `delay_ms` after its
// cue has crossed in its direction: `reset` cuts the door's connection with a TCP reset (the
// network peer vanishes), `mute` stops passing the modem's bytes to the door (the modem no
// longer answers anything).
class Proxy {
public:
    enum class Dir { to_modem, to_door };
    enum class Act { reset, mute };
    struct Rule {
        Dir dir;
        std::string cue;
        Act act;
        int delay_ms = 0;
    };
    Proxy(int target_port, std::vector<Rule> rules);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    bool start();
    std::string url() const;
    bool fired() const { return fired_.load(); }

private:
    void serve();
    int target_port_;
    std::vector<Rule> rules_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> fired_{false};
    std::thread worker_;
};

// quor with its keyboard on a terminal (a pty slave it gets as standard input), its console
// on a pipe, its line on `device`. The terminal's settings can be read back after it ends.
class TtyDoor {
public:
    TtyDoor() = default;
    ~TtyDoor();
    TtyDoor(const TtyDoor&) = delete;
    TtyDoor& operator=(const TtyDoor&) = delete;
    void start(const std::string& dir, const std::vector<std::string>& args, const std::string& device);
    bool expect_console(const std::string& text, int timeout_ms);
    int wait_exit(int timeout_ms);  // exit status, 128+signal, or -1 on time-out
    pid_t pid() const { return pid_; }
    const std::string& console() const { return console_; }
    termios tty_now() const;
    const termios& tty_before() const { return before_; }

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int master_ = -1, slave_ = -1, out_fd_ = -1;
    int status_ = -1;
    termios before_{};
    std::string console_;
};

// A whole BBS line: scratch directory, setup.dat, display files, a recording `validate`
// program, the simulator with the caller and a number that answers, and the door.
struct Line {
    modemsim::Config cfg;
    SETUP_REC rec = door_test::test_setup();
    std::map<std::string, std::string> files = door_test::basic_files();
    std::string validate = "exit 0";  // body of the validation script; empty: none
    std::vector<Proxy::Rule> rules;   // when set, the door reaches the simulator through a Proxy
    std::string dir;
    std::unique_ptr<modemsim::Simulator> sim;
    std::unique_ptr<Proxy> proxy;
    door_test::DoorRun run;
    int status = -1;

    Line();
    // Makes the directory and starts the simulator (and proxy); `prepare` runs before the door.
    void setup_dir();
    void start_sim();
    std::string device() const;
    void go(const std::vector<std::string>& args = {"c", "Night_Owl", "10", "1", "2400"}, int timeout_ms = 150000);
    void settle();  // waits until the simulator has seen the door go

    std::string file(const std::string& name) const { return door_test::read_file(dir + "/" + name); }
    bool logged(const std::string& text) const { return file("activity.log").find(text) != std::string::npos; }
    bool dtr_kept() const { return sim->state().dtr && sim->state().dcd; }
};

// Lines of a list or log file that are not whole: every line must end in CR LF and read
// "number user m/d/yyyy hh:mm:ss" (then " message" in activity.log). Empty lines are allowed
// in activity.log (a message may end with a line end). Returns the offending lines.
std::vector<std::string> broken_lines(const std::string& content, bool activity);
std::size_t line_count(const std::string& content);

// CPU seconds of this process's reaped children so far (the doors and what they ran).
double children_cpu_seconds();
// The process's own figures from /proc.
double cpu_seconds(pid_t pid);
int fd_count(pid_t pid);
long peak_rss_kb(pid_t pid);

}  // namespace fault
