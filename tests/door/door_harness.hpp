// Runs the real quor in a scratch BBS directory with its COM port on a pty (or any device
// URL), plays the caller on the other side, and collects what the caller and the console got.
#pragma once

#include <sys/types.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace door_test {

// An argument start() replaces with the line's device path.
inline const std::string LINE_DEVICE = "{line}";

class DoorRun {
public:
    DoorRun() = default;
    ~DoorRun();
    DoorRun(const DoorRun&) = delete;
    DoorRun& operator=(const DoorRun&) = delete;

    // Starts quor in `dir` with `args` (after the program name). Unless `device` is given,
    // COM `args[3]` maps to a new pty whose master this object holds as the caller's end.
    void start(const std::string& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& device = "");

    // Waits until the caller has received `text` (anywhere in all received so far, after
    // `from`), pumping the console too. Returns false on time-out or when the door is gone.
    bool expect_caller(const std::string& text, int timeout_ms = 10000);
    bool expect_console(const std::string& text, int timeout_ms = 10000);
    // Before start: the sysop's keyboard is a terminal (a pty with a new terminal's default
    // settings) instead of a pipe.
    void keyboard_on_terminal() { keyboard_tty_ = true; }
    // Before start: the console is a pipe of `pipe_size` bytes that nobody reads until
    // release_console(); close_console() closes its reading end for good.
    void hold_console(int pipe_size) { console_pipe_size_ = pipe_size; }
    // Before start: the door also gets the line's pty open as its descriptor `as`, as a BBS
    // passes the caller's line; this object keeps its own copy, line_slave(), sharing the
    // open file with the door.
    void pass_line_as(int as) { pass_line_as_ = as; }
    int line_slave() const { return slave_; }
    // Before start: the door gets `fd` of this process as its descriptor `as`.
    void pass_descriptor(int fd, int as) { passed_.emplace_back(fd, as); }
    // Before start: the door runs as this user; the line's pty is given to it.
    void run_as(uid_t uid, gid_t gid) {
        run_as_ = true;
        uid_ = uid;
        gid_ = gid;
    }
    void release_console() { console_pipe_size_ = 0; }
    void close_console();

    // As the caller, on the line; false when the line has not taken it all in 20 seconds.
    bool type(const std::string& bytes);
    void sysop_type(const std::string& bytes);  // at the local keyboard
    void close_keyboard();                      // end of the sysop's keys
    // Waits for the door to end; returns its exit status, or -1 on time-out (it is killed),
    // or 128+signal.
    int wait_exit(int timeout_ms = 20000);

    const std::string& caller() const { return caller_; }
    const std::string& console() const { return console_; }
    std::string dir() const { return dir_; }
    int master_fd() const { return master_; }
    pid_t pid() const { return pid_; }

private:
    void pump(int timeout_ms);
    std::string dir_;
    int master_ = -1;
    int out_fd_ = -1;
    int key_fd_ = -1;
    int key_slave_ = -1;
    bool keyboard_tty_ = false;
    int console_pipe_size_ = 0;  // non-zero while the console is held
    int pass_line_as_ = -1;
    int slave_ = -1;
    std::vector<std::pair<int, int>> passed_;
    bool run_as_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string caller_;
    std::string console_;
};

// Path of the quor binary under test.
std::string quor_path();

// A program's arguments and environment made ready before fork(): the child of a process with
// threads (the simulator's) may only make async-signal-safe calls, and setenv or a string
// allocates; under AddressSanitizer that deadlocks on the allocator's lock another thread held.
struct ExecVectors {
    ExecVectors(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);  // environ, with `env` replacing
    ExecVectors(const ExecVectors&) = delete;  // argv_ and envp_ point into the strings
    ExecVectors& operator=(const ExecVectors&) = delete;
    [[noreturn]] void exec() const;  // in the child: execve, or _exit(127)

private:
    std::vector<std::string> arg_strings_, env_strings_;
    std::vector<char*> argv_, envp_;
};

}  // namespace door_test
