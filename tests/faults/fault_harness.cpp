/*
 * Runs the door binary with its line or terminal misbehaving, then judges the traces it left. Line
 * builds a scratch BBS directory, starts the modem simulator and, when rules are given, puts a
 * Proxy between the two that cuts or silences the connection after a cue. TtyDoor instead gives
 * the door a pty as standard input and a pipe for its output. The functions at the end check log
 * lines for damage and read a process's CPU time, descriptors and memory.
 */
#include "fault_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace fault {
namespace {

// Read from the steady clock, so a change of the system's time cannot stretch or cut short a
// deadline.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The zeroed sin_port lets the kernel pick a free port, which getsockname then reads back;
// parallel runs therefore do not collide. On failure it returns -1 and leaves `port` as it was.
int listen_loopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Repeats after a short write, since send may take only part of the buffer. MSG_NOSIGNAL turns a
// vanished peer into a false return; without it SIGPIPE could end the whole test process.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// ---- Proxy ----

Proxy::Proxy(int target_port, std::vector<Rule> rules) : target_port_(target_port), rules_(std::move(rules)) {}

Proxy::~Proxy() {
    // The worker may be asleep in a poll without a time limit, so it is woken through the pipe
    // before the join. The descriptors are closed only afterwards, when the worker can no longer
    // use them.
    if (worker_.joinable()) {
        char b = 'x';
        if (write(stop_pipe_[1], &b, 1) < 0) { /* the worker also ends when both sides close */ }
        worker_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

bool Proxy::start() {
    // Listening starts before the thread does: once start() returns, url() has its port and a door
    // may connect even if the worker has not reached accept4 yet.
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
    worker_ = std::thread([this] { serve(); });
    return true;
}

std::string Proxy::url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

// Carries one connection, then ends. A rule moves from waiting (due -1) to scheduled (due holds a
// time) to done, so each fires at most once. If the modem side cannot be reached, the loop is
// skipped and the door's connection is closed.
void Proxy::serve() {
    pollfd first[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(first, 2, -1) <= 0 || first[1].revents != 0) return;
    int door = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int modem = connect_loopback(target_port_);
    std::string seen[2];                    // what crossed to the modem, to the door
    std::vector<long long> due(rules_.size(), -1);
    std::vector<bool> done(rules_.size(), false);
    bool muted = false;
    while (door >= 0 && modem >= 0) {
        long long now = now_ms();
        int wait = -1;
        // Fires the rules whose time has come and finds how long poll may sleep until the next.
        // With rules 300 ms and 120 ms away, wait becomes 120; with none scheduled it stays -1 and
        // poll waits for data alone.
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            if (done[i] || due[i] < 0) continue;
            if (due[i] <= now) {
                done[i] = true;
                fired_ = true;
                if (rules_[i].act == Act::mute) {
                    muted = true;
                } else {
                    linger lg{1, 0};  // close with a reset, as a vanished peer's host would
                    setsockopt(door, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                    close(door);
                    door = -1;
                }
            } else {
                int left = static_cast<int>(due[i] - now);
                wait = wait < 0 || left < wait ? left : wait;
            }
        }
        if (door < 0) break;
        pollfd p[3] = {{door, POLLIN, 0}, {modem, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 3, wait) < 0 && errno != EINTR) break;
        // The stop byte is never read, so the pipe stays readable and one byte is enough whichever
        // poll the worker is in.
        if (p[2].revents != 0) break;
        bool gone = false;
        for (int side = 0; side < 2 && !gone; ++side) {
            if (p[side].revents == 0) continue;
            char buf[4096];
            ssize_t r = recv(p[side].fd, buf, sizeof buf, 0);
            if (r <= 0) {
                gone = true;
                break;
            }
            const Dir dir = side == 0 ? Dir::to_modem : Dir::to_door;
            std::string& s = seen[side];
            // All earlier bytes are kept because a cue can be split between two reads: "CON" and
            // then "NECT" still match "CONNECT".
            s.append(buf, static_cast<std::size_t>(r));
            for (std::size_t i = 0; i < rules_.size(); ++i)
                if (due[i] < 0 && rules_[i].dir == dir && s.find(rules_[i].cue) != std::string::npos)
                    due[i] = now_ms() + rules_[i].delay_ms;
            // The chunk that completes a cue is still forwarded, even with a delay of 0, because
            // rules fire only at the top of the loop. Once muted, data for the door is read and
            // thrown away, while the door's own data still reaches the modem.
            if (side == 0)
                gone = !send_all(modem, buf, static_cast<std::size_t>(r));
            else if (!muted)
                gone = !send_all(door, buf, static_cast<std::size_t>(r));
        }
        if (gone) break;
    }
    if (door >= 0) close(door);
    if (modem >= 0) close(modem);
}

// ---- TtyDoor ----

TtyDoor::~TtyDoor() {
    // A status of 0 or more means the child was already reaped. Its pid may then belong to another
    // process, so it must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_fd_})
        if (fd >= 0) close(fd);
}

void TtyDoor::start(const std::string& dir, const std::vector<std::string>& args, const std::string& device) {
    termios cooked{};
    cfmakeraw(&cooked);
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    cooked.c_cflag |= CS8 | CREAD;
    if (openpty(&master_, &slave_, nullptr, &cooked, nullptr) != 0) throw std::runtime_error("openpty failed");
    // The settings before the door touches the terminal, for comparison with tty_now().
    tcgetattr(slave_, &before_);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::map<std::string, std::string> child_env{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}};
    // All four ports lead to the same device, so any PORT from 1 to 4 in `args` reaches it.
    for (int n = 1; n <= 4; ++n) child_env["QUOR_COM" + std::to_string(n)] = device;
    // Built before the fork: another thread of the test may hold the allocator's lock at that
    // moment, and a child allocating memory could then hang.
    const door_test::ExecVectors exec(door_test::quor_path(), args, child_env);
    pid_ = fork();
    if (pid_ == 0) {
        setsid();  // its own session, like a door under a BBS; the pty stays a plain terminal
        dup2(slave_, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        if (chdir(dir.c_str()) != 0) _exit(126);
        exec.exec();
    }
    // With the parent's copy of the write end open, read would never report the end of output and
    // wait_exit would drain for ever.
    close(out[1]);
    out_fd_ = out[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

// Does at most one read of up to 4096 bytes. At the end of output it sets out_fd_ to -1, which the
// callers take as the sign that nothing more will come.
void TtyDoor::pump(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r > 0) {
        console_.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

// Searches everything received since the start, so text that came before the call matches at once.
bool TtyDoor::expect_console(const std::string& text, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (console_.find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || out_fd_ < 0) return false;
        pump(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

int TtyDoor::wait_exit(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (status_ < 0) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // Death by a signal is told apart from an exit as a shell does it: SIGKILL, 9, gives
            // 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Marks the child as reaped, so the destructor does not kill it again. This call
            // returns -1; a later one returns 1000.
            status_ = 1000;
            return -1;
        }
        // The pipe is emptied while waiting, since a door blocked on a full pipe would never exit.
        if (out_fd_ >= 0)
            pump(20);
        else
            usleep(20000);
    }
    while (out_fd_ >= 0) pump(100);
    return status_;
}

// The parent holds slave_ open, so the settings can be read even after the door has exited.
termios TtyDoor::tty_now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

// ---- Line ----

Line::Line() {
    files["exit.txt"] = "Goodbye \\%K\n";
    // The defaults make a call-back that succeeds: the caller picks 1, gives kNumber and confirms
    // it, and that same number answers and replies Y.
    cfg.caller = {step("3) Hang up", "1"), step("Enter phone number", kNumber), step("correct?", "y")};
    modemsim::Number n;
    n.outcome = modemsim::Outcome::answer;
    n.delay_ms = 1500;
    // Answer once the whole question is out: the door empties its input after sending it.
    n.script = {step("BBS? ", "Y")};
    cfg.numbers[kNumber] = n;
}

void Line::setup_dir() {
    // No record is passed, so setup.dat is not written yet: the path /tmp must first be replaced
    // by the new directory. Any other path is kept as the test set it.
    dir = door_test::make_bbs_dir(nullptr, files);
    if (std::string(field_text(rec.path)) == "/tmp") field_store(rec.path, dir);
    door_test::write_setup_dat(dir, rec);
    if (!validate.empty()) door_test::write_validate(dir, validate);
}

void Line::start_sim() {
    // The simulator comes first because the proxy needs its port. Rules are read here, so later
    // additions have no effect.
    sim = std::make_unique<modemsim::Simulator>(cfg);
    std::string err;
    if (!sim->start(&err)) throw std::runtime_error("simulator: " + err);
    if (!rules.empty()) {
        proxy = std::make_unique<Proxy>(sim->port(), rules);
        if (!proxy->start()) throw std::runtime_error("proxy failed");
    }
}

std::string Line::device() const { return proxy ? proxy->url() : sim->url(); }

void Line::go(const std::vector<std::string>& args, int timeout_ms) {
    // Both steps are skipped when already done, which lets a test call them itself and alter the
    // directory before the door runs.
    if (dir.empty()) setup_dir();
    if (!sim) start_sim();
    run.start(dir, args, {{"PATH", "/usr/bin:/bin"}}, device());
    status = run.wait_exit(timeout_ms);
    settle();
}

void Line::settle() {
    // The simulator sees the close a moment after the door has gone.
    sim->wait_for([](const std::vector<modemsim::LogEntry>& log) {
        return !log.empty() && log.back().kind == modemsim::Kind::Disconnect;
    }, 3000);
}

// ---- checks ----

namespace {

// Reads what `pred` accepts, at least `min` and at most `max` bytes, from `s` at `pos`.
template <typename Pred>
bool take(const std::string& s, std::size_t& pos, std::size_t min, std::size_t max, Pred pred) {
    // Takes as much as it can and moves `pos` even on failure. For one or two digits, "123/"
    // yields "12", and the check for '/' then fails on the 3.
    std::size_t n = 0;
    while (pos < s.size() && n < max && pred(s[pos])) ++pos, ++n;
    return n >= min;
}

bool take_char(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "number user m/d/yyyy hh:mm:ss", then " message" for an event.
bool whole_line(const std::string& line, bool activity) {
    // Only the shape is checked, not the values: a month of 99 passes.
    auto word = [](char c) { return c != ' ' && c != '\r' && c != '\n'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t any = std::string::npos;
    std::size_t p = 0;
    bool ok = take(line, p, 1, any, word) && take_char(line, p, ' ') && take(line, p, 1, any, word) &&
              take_char(line, p, ' ') && take(line, p, 1, 2, digit) && take_char(line, p, '/') &&
              take(line, p, 1, 2, digit) && take_char(line, p, '/') && take(line, p, 4, 4, digit) &&
              take_char(line, p, ' ') && take(line, p, 2, 2, digit) && take_char(line, p, ':') &&
              take(line, p, 2, 2, digit) && take_char(line, p, ':') && take(line, p, 2, 2, digit);
    if (!ok) return false;
    if (!activity) return p == line.size();
    // A bare CR or LF inside the message means a damaged line. An empty message after the space is
    // accepted.
    return take_char(line, p, ' ') && line.find_first_of("\r\n", p) == std::string::npos;
}

}  // namespace

// Returns the offending lines, none for empty content. Blank lines are allowed only in the
// activity log.
std::vector<std::string> broken_lines(const std::string& content, bool activity) {
    std::vector<std::string> bad;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find("\r\n", pos);
        if (end == std::string::npos) {
            bad.push_back(content.substr(pos) + " <no line end>");
            break;
        }
        std::string line = content.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty() && activity) continue;
        if (!whole_line(line, activity)) bad.push_back(line);
    }
    return bad;
}

// Counts line ends, so an unfinished last line is left out: "a\r\nb" gives 1.
std::size_t line_count(const std::string& content) {
    std::size_t n = 0;
    for (std::size_t p = content.find("\r\n"); p != std::string::npos; p = content.find("\r\n", p + 2)) ++n;
    return n;
}

// Covers only children already waited for, summed over the life of the test process; the cost of
// one run is the difference between two calls.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. What follows begins with field 3.
    std::size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(all.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The times are in clock ticks: at 100 a second, 150 user and 50 system ticks give 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int fd_count(pid_t pid) {
    // The error code keeps a vanished process from throwing; the result is then -1.
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

long peak_rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the process is gone, or is a zombie, whose status has no VmHWM line.
    return -1;
}

}  // namespace fault
