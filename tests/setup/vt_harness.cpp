/*
 * Forks the setup binary onto a fresh pty, feeds what it prints to a libvterm screen, and lets a
 * test type at it and look at the result. Output moves only inside pump(), which wait_until() and
 * wait_exit() call, so a test has to wait on a condition before it reads cells, bells or raw
 * output. Answers the virtual terminal gives to queries go down the same master descriptor as the
 * test's keys. run_without_terminal() is a separate path that runs the same binary on pipes and
 * keeps no state between calls.
 */
#include "vt_harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include "build_paths.hpp"

ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/setup-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, so that must be a writable array and path_ is taken
    // afterwards. The directory gets mode 0700: a child running as another user can enter it only
    // once TestUser::own() has handed it over.
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, as an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool ScratchDir::exists(const std::string& name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0;
}

std::vector<std::uint8_t> ScratchDir::read(const std::string& name) const {
    // A missing file reads as an empty vector, just like an empty file; exists() tells the two
    // apart.
    std::ifstream f(file(name), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> ScratchDir::names() const {
    // The order is whatever readdir gives, so sort before comparing with a list. Subdirectories
    // and hidden files are included.
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

// Encodes one code point by its size: U+2500 takes the three-byte branch, where 2, 0x14 and 0
// become E2 94 80.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

TestUser TestUser::unprivileged() {
    TestUser u;
    // Without root there is nobody to switch to: switch_to stays false, which turns both own() and
    // become() into no-ops.
    if (::geteuid() != 0) {
        u.uid = ::geteuid();
        u.gid = ::getegid();
        return u;
    }
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no user nobody to drop root's privileges to");
    u.switch_to = true;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    return u;
}

void TestUser::own(const std::string& path) const {
    // lchown changes a symbolic link itself, not the file it points to.
    if (switch_to && ::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path + " failed");
}

namespace {

// In the child: becomes `user` for good (groups, group, user, in that order).
void become(const TestUser& user) {
    if (!user.switch_to) return;
    // setuid comes last because it gives up the right to make the two calls before it. A failure
    // ends the child with 125 rather than letting setup run as root, whom file permissions do not
    // bind.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
}

// Adds one option to a sanitizer's colon-separated options in the environment.
void add_option(const char* var, const std::string& option) {
    // With "a=1" already set, adding "b=0" gives "a=1:b=0"; an empty variable counts as unset, so
    // no stray colon leads the list.
    const char* old = ::getenv(var);
    std::string all = old != nullptr && *old != '\0' ? std::string(old) + ":" + option : option;
    ::setenv(var, all.c_str(), 1);
}

// Has the signature of libvterm's output callback, and send() uses it too. It repeats after a
// partial write; a write that fails or takes nothing ends the loop.
void to_pty(const char* s, size_t len, void* user) {
    int fd = *static_cast<int*>(user);
    while (len > 0) {
        ssize_t w = ::write(fd, s, len);
        if (w <= 0) return;
        s += w;
        len -= static_cast<size_t>(w);
    }
}

}  // namespace

// Static because libvterm calls it through a C function pointer, with the object handed back as
// `user`. Returning 1 marks the bell as handled.
int SetupProcess::on_bell(void* user) {
    ++static_cast<SetupProcess*>(user)->bells_;
    return 1;
}

SetupProcess::SetupProcess(const std::string& dir, SetupOptions opt) : cols_(opt.cols), rows_(opt.rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(opt.cols);
    ws.ws_row = static_cast<unsigned short>(opt.rows);
    // The size is set as the pty is created, so setup finds it right from its first query. The
    // parent keeps its own slave descriptor open for slave_fd().
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The order matters: setsid makes the child a session leader without a terminal, and only such
    // a process can take the pty as its controlling terminal, which Ctrl-C, SIGWINCH and the
    // hang-up signal depend on. Later failures leave with _exit, so the test program's exit
    // handlers do not run a second time in the child.
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(slave_, 0);
        ::dup2(slave_, 1);
        ::dup2(slave_, 2);
        ::close(master_);
        // If the slave was itself descriptor 0, 1 or 2, closing it would take away a standard
        // stream.
        if (slave_ > 2) ::close(slave_);
        // Switching comes before chdir, so entering the directory is already checked against this
        // user's permissions.
        if (opt.user != nullptr) become(*opt.user);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (!opt.preload.empty()) {
            ::setenv("LD_PRELOAD", opt.preload.c_str(), 1);
            // A sanitizer build wants its runtime first; the preloaded library comes before it.
            add_option("ASAN_OPTIONS", "verify_asan_link_order=0");
        }
        // A pty is no Linux console: with TERM=linux curses would load the console's mouse
        // library, which keeps a block to the end and so fails the leak check.
        ::setenv("NCURSES_GPM_TERMS", "", 1);
        ::setenv("TERM", opt.term.c_str(), 1);
        ::setenv("LC_ALL", opt.locale.c_str(), 1);
        // LINES and COLUMNS would make curses ignore the pty's real size.
        for (const char* v : {"LINES", "COLUMNS", "STY", "WINDOW", "TMUX", "TMUX_PANE"}) ::unsetenv(v);
        // Set last, so a test can override TERM or the locale, or put back a variable cleared
        // above.
        for (const auto& [name, value] : opt.env) ::setenv(name.c_str(), value.c_str(), 1);
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // Ctrl-\ must not leave a core file in the directory
        // Zero is a real limit, under which no file can grow; only a negative value means none.
        // The ignored signal stays ignored across exec, so setup sees a failing write.
        if (opt.file_size_limit >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
            rlimit rl{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (!opt.wrapper.empty()) {
            std::vector<char*> argv;
            // execv does not search PATH, so the wrapper's first word must be a path, such as
            // find_program() returns. {"/usr/bin/tmux", "new"} becomes: /usr/bin/tmux new <setup's
            // path>. pid_ is then the wrapper's.
            for (const auto& a : opt.wrapper) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(const_cast<char*>(build_paths::setup));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::execl(build_paths::setup, "setup", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    vt_ = vterm_new(opt.rows, opt.cols);
    vterm_set_utf8(vt_, 1);
    // Passes the address of master_, not its value, so the callback sees the -1 that hang_up()
    // stores. The address must stay valid, one reason the class cannot be copied.
    vterm_output_set_callback(vt_, to_pty, &master_);
    // Bold text in palette colours 0-7 is reported as 8-15, so bold colour 1 shows up as 9 in
    // cell().
    vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps the pointer to this table, so it has to outlive every screen; callbacks left
    // null are skipped.
    static const VTermScreenCallbacks cbs = [] {
        VTermScreenCallbacks c{};
        c.bell = on_bell;
        return c;
    }();
    vterm_screen_set_callbacks(screen_, &cbs, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

SetupProcess::~SetupProcess() {
    // wait_exit() sets pid_ to -1 once the child is reaped, so a number the system may have given
    // to another process is never killed here. The waitpid keeps a killed child from staying a
    // zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (vt_) vterm_free(vt_);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void SetupProcess::hang_up() {
    if (master_ >= 0) ::close(master_);
    // The -1 makes a second hang_up() harmless and turns send() into a no-op; the screen as last
    // read stays available.
    master_ = -1;
}

void SetupProcess::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    cols_ = cols;
    rows_ = rows;
    // libvterm takes rows first. Both sizes change before the next pump(), so the redraw is read
    // onto a screen of the new size.
    vterm_set_size(vt_, rows, cols);
    if (master_ >= 0) ::ioctl(master_, TIOCSWINSZ, &ws);
}

void SetupProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

void SetupProcess::pump(int timeout_ms) {
    // After a hang-up there is nothing to read, but the time must still pass, or wait_until()
    // would spin.
    if (master_ < 0) {
        ::poll(nullptr, 0, timeout_ms);
        return;
    }
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[8192];
    // The master is non-blocking, so this empties what is there and stops at the first read that
    // yields nothing. out_ and the screen get the same bytes; bells and query answers happen
    // inside vterm_input_write.
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
        vterm_input_write(vt_, buf, static_cast<size_t>(n));
    }
    vterm_screen_flush_damage(screen_);
}

void SetupProcess::send(std::string_view bytes) {
    if (master_ >= 0) to_pty(bytes.data(), bytes.size(), &master_);
}

void SetupProcess::key_f(int n) {
    // The empty first entry lets n index directly. The codes skip 16: F5 is 15 and F6 is 17. Other
    // numbers send nothing.
    static const char* seq[] = {"", "\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~", "\x1b[17~", "\x1b[18~"};
    if (n >= 1 && n <= 7) send(seq[n]);
}

// Both searches cover all output since the start. "\x1b[?1006;1000h" satisfies this one and
// mouse_on() together.
bool SetupProcess::sgr_mouse() const { return out_.find("\x1b[?1006") != std::string::npos; }

bool SetupProcess::mouse_on() const { return out_.find("1000h") != std::string::npos; }

std::string SetupProcess::click_bytes(int button, int col, int row) const {
    char buf[64];
    if (sgr_mouse()) {
        // In SGR form the release repeats the button and ends in a small m: a left click at column
        // 10, row 5 is ESC[<0;10;5M, then ESC[<0;10;5m.
        std::snprintf(buf, sizeof buf, "\x1b[<%d;%d;%dM\x1b[<%d;%d;%dm", button, col, row, button, col, row);
        return buf;
    }
    // The older form packs each value into one byte as 32 plus the value: column 10 is '*' (42),
    // row 5 is '%' (37). A release is always button 3, and positions above 223 do not fit.
    std::string s = "\x1b[M";
    s += static_cast<char>(32 + button);
    s += static_cast<char>(32 + col);
    s += static_cast<char>(32 + row);
    s += "\x1b[M";
    s += static_cast<char>(32 + 3);
    s += static_cast<char>(32 + col);
    s += static_cast<char>(32 + row);
    return s;
}

bool SetupProcess::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before any reading and once more after the last pump, so even a zero limit gets
        // one check.
        if (cond()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Slices of at most 50 ms let conditions that produce no output, such as an exit or a new
        // file, be noticed: 120 ms left on a silent terminal goes 50, 50, 20.
        pump(static_cast<int>(left.count() < 50 ? left.count() : 50));
    }
}

int SetupProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int status = -1;
    // Waiting through wait_until() keeps reading the pty, as a child blocked on a full one would
    // never end. The result is a raw wait status, for WIFEXITED and the like; -1 also comes back
    // when the child was already reaped.
    bool done = wait_until(
        [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status = st;
                return true;
            }
            return false;
        },
        limit);
    if (!done) return -1;
    pid_ = -1;
    // Picks up what the program printed just before it ended.
    pump(0);
    return status;
}

VtCell SetupProcess::cell(int col, int row) const {
    VTermScreenCell c{};
    VtCell out;
    // Positions count from 1 here and from 0 in libvterm, which also wants the row first. Outside
    // the screen the result is a default blank cell.
    if (!vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c)) return out;
    out.ch = c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
    // The terminal's default colour and direct RGB colours both leave -1; only palette colours
    // give an index.
    if (VTERM_COLOR_IS_INDEXED(&c.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) out.fg = c.fg.indexed.idx;
    if (VTERM_COLOR_IS_INDEXED(&c.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&c.bg)) out.bg = c.bg.indexed.idx;
    out.bold = c.attrs.bold;
    out.reverse = c.attrs.reverse;
    return out;
}

std::string SetupProcess::text(int col, int row, int width) const {
    std::string s;
    // The width counts cells, not bytes: three cells of U+2500 make nine bytes.
    for (int c = col; c < col + width; ++c) s += utf8(cell(c, row).ch);
    return s;
}

int SetupProcess::cursor_col() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.col + 1;
}

int SetupProcess::cursor_row() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.row + 1;
}

namespace {

// Reads to end of file, which comes only when every write end is closed; the caller therefore
// closes its own copies first.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s;
        s.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

PlainRun run_without_terminal(const std::string& dir, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();  // no controlling terminal either
        // Standard input is /dev/null, so a read ends at once instead of waiting.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        std::vector<char*> argv{const_cast<char*>("setup")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(build_paths::setup, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    PlainRun r;
    // The outputs are small: stdout first, then stderr, cannot fill a pipe and stall the child.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    // If the child cannot be reaped, status keeps its -1.
    if (::waitpid(pid, &st, 0) == pid) r.status = st;
    return r;
}
