/*
 * Runs the door as a child process and plays the people around it: the caller on a pseudo-terminal
 * line, the sysop at the keyboard and whoever reads the console. A scratch directory is filled
 * first, then start() sets up the descriptors and forks. From then on output arrives only when
 * pump() runs, so the waits, type() and wait_exit() all call it while they loop. status_ stays
 * negative until the child has been reaped, and wait_exit() and the destructor both go by that.
 */
#include "door_harness.hpp"

#include "build_paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace door_test {
namespace {

// The steady clock keeps deadlines right when the system time is changed during a run.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string quor_path() { return build_paths::quor; }

// argv_ and envp_ point into the strings held beside them, so both string lists are complete
// before the first pointer is taken; a string added later could move the others and leave the
// pointers dangling.
ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env)
    : arg_strings_{program} {
    arg_strings_.insert(arg_strings_.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An inherited variable that env also names is dropped, so the program sees one entry for
        // it, with the test's value.
        if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings_.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
    for (std::string& a : arg_strings_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void ExecVectors::exec() const {
    execve(argv_[0], argv_.data(), envp_.data());
    // Reached only when execve fails. _exit keeps the forked child from running the test process's
    // exit handlers or flushing its copied buffers.
    _exit(127);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns the control and high bytes left once the three colour sequences are taken out, so an
// empty result means there were none. For example, ESC [0m followed by "Hi" and a BEL gives just
// the BEL; a tab counts too.
std::string terminal_controls(const std::string& console) {
    std::string text = console;
    for (const char* own : {"\x1b[0;31;40;1m", "\x1b[0;33;40;1m", "\x1b[0m"})
        for (std::size_t at; (at = text.find(own)) != std::string::npos;) text.erase(at, std::strlen(own));
    std::string found;
    for (char c : text) {
        // Where plain char is signed, a byte such as 0x80 would be negative and the comparisons
        // would go wrong.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\r' && b != '\n' && b != '\b') || b >= 0x7F) found += c;
    }
    return found;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

SETUP_REC test_setup() {
    SETUP_REC r = setup_defaults();
    field_store(r.bbs_name, "Night Owl BBS");
    // make_bbs_dir() recognises this exact path and puts its own directory in its place.
    field_store(r.path, "/tmp");
    field_store(r.area_code, "212");
    r.long_dist = 0;
    // Less than the setup editor accepts (20 after a click, 30 from the keyboard); here it goes
    // straight into the record.
    r.delay = 0;
    r.disconnect = 0;
    field_store(r.validate_string, "/A20 /T60");
    return r;
}

std::string setup_dat(const SETUP_REC& rec) {
    SetupBytes b = encode_setup(rec);
    return std::string(b.begin(), b.end());
}

void write_setup_dat(const std::string& dir, const SETUP_REC& rec) { write_file(dir + "/setup.dat", setup_dat(rec)); }

// The script appends each argument as a line to "args" in the directory it is run from, then runs
// body, which decides the exit status.
void write_validate(const std::string& dir, const std::string& body) {
    write_file(dir + "/validate", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> args; done\n" + body + "\n");
    chmod((dir + "/validate").c_str(), 0700);
}

std::map<std::string, std::string> basic_files() {
    return {{"menu.txt", "MENU for \\%K\r\n1) Verify 2) Back 3) Hang up\r\n"},
            {"newuser.txt", "New number, we call back in \\%D seconds\r\n"},
            {"olduser.txt", "You are already verified\r\n"}};
}

std::string make_bbs_dir(const SETUP_REC* rec, const std::map<std::string, std::string>& files) {
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/quor-door-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string dir(buf.data());
    if (rec != nullptr && std::string(field_text(rec->path)) == "/tmp") {
        // test_setup()'s BBS directory becomes this one, with a validate the door can run, so
        // that a call-back passes the door's checks.
        SETUP_REC own = *rec;
        field_store(own.path, dir);
        write_setup_dat(dir, own);
        write_validate(dir, "exit 0");
    } else if (rec != nullptr) {
        write_setup_dat(dir, *rec);
    }
    // Written last, so an entry named setup.dat or validate replaces the one made above; validate
    // keeps its execute permission, as only its content is rewritten.
    for (const auto& [name, content] : files) write_file(dir + "/" + name, content);
    return dir;
}

DoorRun::~DoorRun() {
    // A child already reaped is left alone, because its process number may belong to another
    // process by now.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, out_fd_, key_fd_, key_slave_, slave_})
        if (fd >= 0) ::close(fd);
}

void DoorRun::start(const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& device) {
    dir_ = dir;
    std::string dev = device;
    if (dev.empty()) {
        // Raw mode passes bytes through unchanged and without echo.
        termios raw{};
        cfmakeraw(&raw);
        cfsetispeed(&raw, B2400);
        cfsetospeed(&raw, B2400);
        int slave = -1;
        char name[128];
        if (openpty(&master_, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        if (run_as_ && fchown(slave, uid_, gid_) != 0) throw std::runtime_error("fchown failed");
        if (pass_line_as_ >= 0) {
            slave_ = slave;
            passed_.emplace_back(slave, pass_line_as_);
        } else {
            ::close(slave);  // the door opens it by name; the master keeps the pty alive
        }
        // Lets type() see a full line as EAGAIN and pump the door's output instead of blocking.
        fcntl(master_, F_SETFL, O_NONBLOCK);
        dev = name;
    }
    int out[2], keys[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    if (keyboard_tty_) {
        // A terminal as a sysop's is by default: canonical, echoing, CR turned into LF.
        if (openpty(&keys[1], &keys[0], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    } else if (pipe(keys) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (console_pipe_size_ > 0 && fcntl(out[0], F_SETPIPE_SZ, console_pipe_size_) < 0)
        throw std::runtime_error("F_SETPIPE_SZ failed");
    std::map<std::string, std::string> child_env{
        {"LC_ALL", "C"}, {"QUOR_LOCKDIR", dir}};  // the line's lock file stays in the scratch directory
    // Every COM number leads to the test's line, so any port argument reaches it.
    for (int n = 1; n <= 4; ++n) child_env["QUOR_COM" + std::to_string(n)] = dev;
    // Applied last, so a test can override any of the defaults above.
    for (const auto& [k, v] : env) child_env[k] = v;
    std::vector<std::string> child_args = args;
    for (auto& a : child_args)
        if (a == LINE_DEVICE) a = dev;
    // Built before the fork, as is the room in moved, so the child does little more than make
    // system calls.
    const ExecVectors exec(quor_path(), child_args, child_env);
    std::vector<std::pair<int, int>> moved(passed_.size());
    pid_ = fork();
    if (pid_ == 0) {
        // Passed descriptors go out of the way first, so that no target overwrites a source.
        for (std::size_t i = 0; i < passed_.size(); ++i)
            moved[i] = {fcntl(passed_[i].first, F_DUPFD, 300), passed_[i].second};
        dup2(keys[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Otherwise the child would hold its own copies of the pty master and the keyboard's far
        // end, and closing them in the test would not reach it as a hang-up or end of input. The
        // copies made from 300 up survive: a pair {5, 3} goes from 5 to 300, then to 3.
        for (int fd = 3; fd < 256; ++fd) ::close(fd);
        for (const auto& [fd, as] : moved) dup2(fd, as);
        for (const auto& [fd, as] : moved) ::close(fd);
        // The user id changes last, since the group calls need the privilege it gives up.
        if (run_as_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(125);
        if (chdir(dir.c_str()) != 0) _exit(126);
        exec.exec();
    }
    ::close(out[1]);
    if (keyboard_tty_)
        key_slave_ = keys[0];  // kept open, so the terminal stays up while the door runs
    else
        ::close(keys[0]);
    out_fd_ = out[0];
    key_fd_ = keys[1];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    // Writing to a door that has gone then fails with an error instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
}

void DoorRun::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (master_ >= 0) fds[n++] = pollfd{master_, POLLIN, 0};
    // With a pipe size set the console is left unread, so the door can fill it.
    if (out_fd_ >= 0 && console_pipe_size_ == 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
    if (n == 0) {
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    if (poll(fds, n, timeout_ms) <= 0) return;
    char buf[4096];
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (fds[i].fd == master_ ? caller_ : console_).append(buf, static_cast<std::size_t>(r));
        } else if (fds[i].fd == out_fd_ && r == 0) {
            ::close(out_fd_);
            // End of file arrives only when every write end is closed, which is why start() closes
            // the parent's copy.
            out_fd_ = -1;
        } else if (fds[i].fd == master_ && r < 0 && errno != EAGAIN) {
            // The door closed the line (EIO on a pty master): wait a little, it may reopen.
            if ((fds[i].revents & POLLHUP) != 0) usleep(10000);
        }
    }
}

// The text is searched from its beginning and nothing is consumed, so words that came earlier
// match at once. The search precedes the deadline check, so even a zero timeout looks at what is
// already there.
static bool wait_for(DoorRun& run, const std::string& (DoorRun::*what)() const, const std::string& text,
                     int timeout_ms, void (DoorRun::*pump)(int)) {
    long long deadline = now_ms() + timeout_ms;
    while ((run.*what)().find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        (run.*pump)(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

bool DoorRun::expect_caller(const std::string& text, int timeout_ms) {
    return wait_for(*this, &DoorRun::caller, text, timeout_ms, &DoorRun::pump);
}

bool DoorRun::expect_console(const std::string& text, int timeout_ms) {
    return wait_for(*this, &DoorRun::console, text, timeout_ms, &DoorRun::pump);
}

// Handles partial writes. While the line is full it keeps reading, since a door stuck on its own
// output might not take input.
bool DoorRun::type(const std::string& bytes) {
    long long deadline = now_ms() + 20000;
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(master_, bytes.data() + off, bytes.size() - off);
        if (w > 0)
            off += static_cast<std::size_t>(w);
        else if (errno == EAGAIN && now_ms() < deadline)
            pump(10);
        else
            return false;
    }
    return true;
}

void DoorRun::close_console() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

void DoorRun::sysop_type(const std::string& bytes) {
    if (key_fd_ >= 0 && ::write(key_fd_, bytes.data(), bytes.size()) < 0) return;
}

// The door sees end of input on a pipe, or a hang-up on a terminal.
void DoorRun::close_keyboard() {
    if (key_fd_ >= 0) ::close(key_fd_);
    key_fd_ = -1;
}

// Gives the exit status, or 128 plus the signal number (SIGKILL, 9, gives 137). On timeout the
// door is killed and the result is -1; the stored 1000 marks it as reaped, and later calls return
// that.
int DoorRun::wait_exit(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (status_ < 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = 1000;
            return -1;
        }
        pump(20);
    }
    // Collect what is still in the pipes.
    for (int i = 0; i < 20 && out_fd_ >= 0; ++i) pump(20);
    // The console may end before the line has been emptied, so this takes one more read without
    // waiting.
    pump(0);
    return status_;
}

}  // namespace door_test
