// Runs the real quor in a scratch BBS directory with its COM port on a pty (or any device
// URL), plays the caller on the other side, and collects what the caller and the console got.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "setup_rec.hpp"

namespace door_test {

// A fresh directory with setup.dat (unless `rec` is null) and the given files.
std::string make_bbs_dir(const SETUP_REC* rec, const std::map<std::string, std::string>& files);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The record most tests use: validation to level 20, no long distance, no delay.
SETUP_REC test_setup();

// The files of a minimal BBS directory: menu, newuser and olduser notices.
std::map<std::string, std::string> basic_files();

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
    void type(const std::string& bytes);        // as the caller, on the line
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
    pid_t pid_ = -1;
    int status_ = -1;
    std::string caller_;
    std::string console_;
};

// Path of the quor binary under test.
std::string quor_path();

}  // namespace door_test
