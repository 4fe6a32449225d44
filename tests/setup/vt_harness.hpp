// Runs the real setup binary on a pseudo-terminal in a scratch directory and reads its screen
// through libvterm: cells with their colours, the cursor, bells, and the raw output.
// Owns the child process, the pty and the virtual terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

// A scratch directory, removed with its files afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    bool exists(const std::string& name) const;
    std::vector<std::uint8_t> read(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::string path_;
};

struct VtCell {
    char32_t ch = U' ';
    int fg = -1;  // palette index, -1 for the terminal's default
    int bg = -1;
    bool bold = false;
    bool reverse = false;
};

// The user a test runs setup as so that file permissions bind it: nobody when the tests run
// as root, else the user running them. Files a case prepares are given to it with own().
struct TestUser {
    bool switch_to = false;  // the child must drop root's privileges for this user
    uid_t uid = 0;
    gid_t gid = 0;
    static TestUser unprivileged();
    void own(const std::string& path) const;  // chown when running as root (no-op otherwise)
};

struct SetupOptions {
    int cols = 80;
    int rows = 25;
    std::string term = "xterm-256color";
    std::string locale = "C.UTF-8";
    long file_size_limit = -1;  // RLIMIT_FSIZE for the child, -1 for none
    const TestUser* user = nullptr;  // run as this user (null: as the test itself)
    std::string preload;             // a library for LD_PRELOAD, empty for none
    // Environment for the child beyond TERM and the locale (STY and TMUX are cleared first, so
    // a test run inside screen or tmux does not leak them into setup).
    std::vector<std::pair<std::string, std::string>> env;
    // A program that runs setup, with its arguments (screen, tmux); setup's path comes last.
    std::vector<std::string> wrapper;
};

// Where a program is installed, or empty when it is not (the tests that need it then skip).
std::string find_program(const std::string& name);

// setup run with plain pipes for standard input and output (no terminal at all).
struct PlainRun {
    int status = -1;
    std::string out, err;
};
PlainRun run_without_terminal(const std::string& dir, const std::vector<std::string>& args);

class SetupProcess {
public:
    explicit SetupProcess(const std::string& dir, SetupOptions opt = {});
    ~SetupProcess();
    SetupProcess(const SetupProcess&) = delete;
    SetupProcess& operator=(const SetupProcess&) = delete;

    void send(std::string_view bytes);
    void key_f(int n);  // F1..F7 as the terminal sends them
    void esc() { send("\x1b"); }
    // A press and release of button 0 (left) or 2 (right) on a cell counted from 1, in the
    // encoding the program switched the terminal to; `release` false sends the press alone.
    std::string click_bytes(int button, int col, int row) const;
    void click(int button, int col, int row) { send(click_bytes(button, col, row)); }

    // Reads output until `cond` holds or the deadline passes; returns whether it held.
    bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits for the program to end; returns its wait status, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool running() const { return pid_ > 0; }

    VtCell cell(int col, int row) const;  // counted from 1
    std::string text(int col, int row, int width) const;  // UTF-8
    std::string row_text(int row) const { return text(1, row, cols_); }
    int cursor_col() const;
    int cursor_row() const;
    int bells() const { return bells_; }
    const std::string& output() const { return out_; }
    bool sgr_mouse() const;
    bool mouse_on() const;  // the program has asked for mouse reports
    int slave_fd() const { return slave_; }
    // Closes the terminal's far end, as a dropped remote session does.
    void hang_up();
    // The window changes size: the pty tells the program (SIGWINCH) and the virtual terminal
    // takes the new size.
    void resize(int cols, int rows);
    // Sends a signal to setup (the wrapper's process when there is one).
    void signal(int sig);

private:
    void pump(int timeout_ms);
    static int on_bell(void* user);

    int master_ = -1;
    int slave_ = -1;
    int pid_ = -1;
    int cols_, rows_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int bells_ = 0;
    std::string out_;
};

std::string utf8(char32_t c);
