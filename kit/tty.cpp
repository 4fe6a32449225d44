// The serial-device backend: termios on /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or a pty.
// A pty has no modem-control lines; that is reported once and the data path keeps working.
// The device is shared with the BBS that holds it: it is claimed through UUCP lock files and
// a flock, not TIOCEXCL (another program's TIOCEXCL keeps the port off it), and its settings go
// back as they were found when the port closes.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend.hpp"
#include "lock.hpp"

namespace kit {
namespace {

speed_t speed_of(long baud) {
    switch (baud) {
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

std::string errtext(int err) { return std::strerror(err); }

// While one lives, SIGTTOU and SIGTTIN are held back: a process in a background process group
// of the line's terminal (a BBS script that runs the door under timeout(1)) would otherwise be
// stopped by its own change of the line's settings. Async-signal-safe.
class JobSignalsHeld {
public:
    JobSignalsHeld() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTTOU);
        sigaddset(&s, SIGTTIN);
        sigprocmask(SIG_BLOCK, &s, &old_);
    }
    ~JobSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    JobSignalsHeld(const JobSignalsHeld&) = delete;
    JobSignalsHeld& operator=(const JobSignalsHeld&) = delete;

private:
    sigset_t old_;
};

int set_attr(int fd, const termios& t) {
    JobSignalsHeld held;
    return tcsetattr(fd, TCSANOW, &t);
}

// The line as this session's controlling terminal, in the background: its process group is
// made the foreground one, so that reading the caller does not stop it. Returns the group to
// give the terminal back to, or 0 when nothing was changed.
pid_t take_foreground(int fd) {
    JobSignalsHeld held;
    const pid_t fg = tcgetpgrp(fd);  // fails unless the line is this session's terminal
    if (fg <= 0 || fg == getpgrp()) return 0;
    return tcsetpgrp(fd, getpgrp()) == 0 ? fg : 0;
}

void give_foreground(int fd, pid_t to) {
    if (to <= 0) return;
    JobSignalsHeld held;
    if (tcgetpgrp(fd) == getpgrp()) tcsetpgrp(fd, to);
}

// What a signal handler needs to hand an open device back when the process ends at once:
// plain data, filled in while the port opens, read with async-signal-safe calls only.
struct Handback {
    bool used = false;                  // taken by an open port (changed outside handlers only)
    volatile sig_atomic_t armed = 0;    // complete: a handler may use it
    int fd = -1;
    termios found{};
    bool found_ok = false;
    pid_t foreground = 0;               // the process group to give the terminal back to
    char locks[4096]{};                 // the lock files' paths, each ended by a NUL
    std::size_t locks_len = 0;
    char text[16]{};                    // the lock files' text when they are still this process's
    std::size_t text_len = 0;
};
Handback handbacks[8];

Handback* arm_handback(int fd, const termios& found, bool found_ok, pid_t foreground, const DeviceLock& lock) {
    for (Handback& h : handbacks) {
        if (h.used) continue;
        h.used = true;
        h.fd = fd;
        h.found = found;
        h.found_ok = found_ok;
        h.foreground = foreground;
        h.locks_len = 0;
        for (const std::string& p : lock.paths()) {
            if (h.locks_len + p.size() + 1 > sizeof h.locks) continue;
            std::memcpy(h.locks + h.locks_len, p.c_str(), p.size() + 1);
            h.locks_len += p.size() + 1;
        }
        std::string text = lock_text(getpid());
        h.text_len = std::min(text.size(), sizeof h.text);
        std::memcpy(h.text, text.data(), h.text_len);
        h.armed = 1;
        return &h;
    }
    return nullptr;  // more ports than places: that one is only handed back by a proper close
}

void disarm_handback(Handback*& h) {
    if (h == nullptr) return;
    h->armed = 0;
    h->used = false;
    h = nullptr;
}

class TtyBackend final : public Backend {
public:
    // `found_flags`: the status flags of a descriptor passed open, to put back; -1 otherwise.
    TtyBackend(int fd, std::string path, DeviceLock lock, int found_flags = -1)
        : fd_(fd), path_(std::move(path)), lock_(std::move(lock)), found_flags_(found_flags) {
        found_ok_ = tcgetattr(fd_, &found_) == 0;
        ctty_ = tcgetsid(fd_) == getsid(0);
        if (ctty_) foreground_ = take_foreground(fd_);
        handback_ = arm_handback(fd_, found_, found_ok_, foreground_, lock_);
    }
    ~TtyBackend() override {
        disarm_handback(handback_);
        if (fd_ < 0) return;
        if (found_ok_) set_attr(fd_, found_);
        give_foreground(fd_, foreground_);
        give_back_flags();
        ::close(fd_);
    }

    int configure(const LineSettings& s) override {
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return fail("tcgetattr");
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
        }
        switch (s.parity) {
        case 'O': t.c_cflag |= PARENB | PARODD; break;
        case 'E': t.c_cflag |= PARENB; break;
        case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case 'S': t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
        if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
        if (s.cts_flow) t.c_cflag |= CRTSCTS;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        speed_t sp = speed_of(s.baud);
        if (sp == B0) {
            err_ = "unsupported speed " + std::to_string(s.baud);
            return -1;
        }
        cfsetispeed(&t, sp);
        cfsetospeed(&t, sp);
        if (set_attr(fd_, t) != 0) return fail("tcsetattr");
        return 0;
    }

    long read_some(std::uint8_t* buf, std::size_t n) override {
        ssize_t r = ctty_ ? held_read(buf, n) : ::read(fd_, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EAGAIN || errno == EINTR) return 0;
        fail("read");
        return -1;
    }

    long write_some(const std::uint8_t* buf, std::size_t n) override {
        ssize_t r = ctty_ ? held_write(buf, n) : ::write(fd_, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EAGAIN || errno == EINTR) return 0;
        fail("write");
        return -1;
    }

    long queued() override {
        int q = 0;
        if (ioctl(fd_, TIOCOUTQ, &q) != 0) return 0;
        return q;
    }

    int purge(bool input, bool output) override {
        int what = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        JobSignalsHeld held;
        return tcflush(fd_, what) == 0 ? 0 : fail("tcflush");
    }

    int set_dtr(bool on) override { return modem_bits(TIOCM_DTR, on); }
    int set_rts(bool on) override { return modem_bits(TIOCM_RTS, on); }

    int get_dcd(bool& up) override {
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) {
            no_lines();
            return -1;
        }
        up = (bits & TIOCM_CAR) != 0;
        return 0;
    }

    // As for a network port: a modem that is on holds DSR (&S0, the Hayes factory default)
    // and CTS, so CD, DSR and CTS all low is a cable or adapter without those wires.
    bool carrier_known() override {
        int bits = 0;
        return ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & (TIOCM_CAR | TIOCM_DSR | TIOCM_CTS)) != 0;
    }

    int poll_fd() const override { return fd_; }

    int close(bool keep_dtr) override {
        // The BBS gets its line back as it set it; only HUPCL follows the call: cleared when
        // the call is kept (the last close then leaves DTR raised), set when it is dropped.
        // A tool that only borrowed the line (as_found_) leaves HUPCL as it was too.
        termios t = found_;
        bool have = found_ok_ || tcgetattr(fd_, &t) == 0;
        if (keep_dtr) {
            if (!as_found_) t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        } else {
            int bits = TIOCM_DTR | TIOCM_RTS;
            ioctl(fd_, TIOCMBIC, &bits);
            if (!as_found_) t.c_cflag |= HUPCL;
        }
        if (have) set_attr(fd_, t);
        give_foreground(fd_, foreground_);
        disarm_handback(handback_);
        give_back_flags();
        int rc = ::close(fd_);
        fd_ = -1;
        lock_.release();
        return rc == 0 ? 0 : fail("close");
    }

    std::string last_error() const override { return err_; }

    void close_as_found() override { as_found_ = true; }

    void add_notice(const std::string& text) {
        if (text.empty()) return;
        if (!notice_.empty()) notice_ += '\n';
        notice_ += text;
    }

    std::string take_notice() override {
        std::string n;
        n.swap(notice_);
        return n;
    }

private:
    // Reading or writing the session's own terminal from a background process group: held
    // signals make the kernel refuse (EIO) rather than stop the door.
    ssize_t held_read(std::uint8_t* buf, std::size_t n) {
        JobSignalsHeld held;
        return ::read(fd_, buf, n);
    }
    ssize_t held_write(const std::uint8_t* buf, std::size_t n) {
        JobSignalsHeld held;
        return ::write(fd_, buf, n);
    }

    // The BBS's own copy of a passed descriptor shares these flags: it must not find its
    // line non-blocking after the door.
    void give_back_flags() {
        if (found_flags_ >= 0) fcntl(fd_, F_SETFL, found_flags_);
    }

    int fail(const char* what) {
        err_ = std::string(what) + " on " + path_ + ": " + errtext(errno);
        return -1;
    }

    void no_lines() {
        if (lines_reported_) return;
        lines_reported_ = true;
        add_notice(path_ + " has no modem-control lines (" + errtext(errno) +
                   "); the call is followed by the modem's results, CONNECT to NO CARRIER");
    }

    int modem_bits(int bit, bool on) {
        if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
            no_lines();
            return -1;
        }
        return 0;
    }

    int fd_;
    std::string path_;
    DeviceLock lock_;
    int found_flags_;
    termios found_{};  // the settings as the device was found
    bool found_ok_ = false;
    bool as_found_ = false;  // the close leaves HUPCL as found too
    bool ctty_ = false;      // the line is this session's controlling terminal
    pid_t foreground_ = 0;   // the process group the terminal goes back to
    std::string err_;
    std::string notice_;
    bool lines_reported_ = false;
    Handback* handback_ = nullptr;
};

// An open refused with EBUSY that no lock explains.
std::string busy_reason(const std::string& path) {
    return "cannot open " + path + ": " + errtext(EBUSY) +
           "; is another program (such as ModemManager) using the modem?";
}

// The programs other than the session's that have the device open.
std::vector<pid_t> foreign_users(dev_t rdev) {
    std::vector<pid_t> users = device_users(rdev);
    std::erase_if(users, [](pid_t pid) { return is_ancestor(pid); });
    return users;
}

std::string exclusive_text(const std::string& path, const std::vector<pid_t>& users) {
    std::string text = path + " is in exclusive use by another program (TIOCEXCL)";
    if (users.empty()) return text;
    text += ": " + process_text(users.front());
    if (users.size() > 1) text += " and " + std::to_string(users.size() - 1) + " more";
    return text + (users.size() > 1 ? " have it open" : " has it open");
}

}  // namespace

OpenResult open_tty_backend_fd(int fd) {
    OpenResult r;
    const std::string name = "descriptor " + std::to_string(fd);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !isatty(fd)) {
        r.code = 4;
        r.reason = name + " is not a terminal the BBS passed open";
        return r;
    }
    // The device behind it, for the lock file and the messages.
    char target[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : name;
    // The BBS handed over a line it holds: a lock is taken where it can be, but a lock of
    // another program does not take the line from the caller already on it.
    DeviceLock lock;
    std::string note, brief;
    if (n > 0 && !lock.take(path, note, brief)) note += "\nthe BBS passed " + path + " open: used all the same";
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        r.code = 4;
        r.reason = "cannot use " + name + ": " + errtext(errno);
        return r;
    }
    auto be = std::make_unique<TtyBackend>(fd, path, std::move(lock), flags);
    be->add_notice(note);
    r.backend = std::move(be);
    return r;
}

OpenResult open_tty_backend(const std::string& path) {
    OpenResult r;
    // The lock comes first, so that a device in use is not even opened (an open can raise DTR).
    DeviceLock lock;
    std::string note, brief;
    if (!lock.take(path, note, brief)) {
        r.code = 4;
        r.reason = lock.refusal();
        r.detail = note;
        r.brief = brief;
        return r;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        r.code = 4;
        r.brief = "cannot open " + path + ": " + errtext(e);
        struct stat st {};
        if (e == EBUSY && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            // A terminal refuses a second open while another program holds it with TIOCEXCL.
            const std::vector<pid_t> users = foreign_users(st.st_rdev);
            const std::vector<pid_t> all = device_users(st.st_rdev);
            if (!users.empty()) {
                r.brief = exclusive_text(path, {});
                r.reason = exclusive_text(path, users) + "; " + path + " cannot be opened (" + errtext(e) + ")";
                return r;
            }
            if (!all.empty()) {
                r.brief = path + " is in exclusive use (TIOCEXCL) by " + process_text(all.front()) +
                          ", which runs this session";
                r.reason = r.brief + "; " + path + " cannot be opened (" + errtext(e) + ")";
                return r;
            }
        }
        if (e == EBUSY) {
            r.reason = busy_reason(path);
            return r;
        }
        r.reason = r.brief;
        if (e == EACCES || e == EPERM)
            r.reason += "; is the user in the dialout group?";
        else if (e == ENOENT || e == ENODEV || e == ENXIO)
            r.reason += "; is the modem plugged in?";
        return r;
    }
    if (!isatty(fd)) {
        ::close(fd);
        r.code = 4;
        r.reason = path + " is not a serial device";
        return r;
    }
    // Root opens a terminal another program holds with TIOCEXCL all the same: that program
    // counts as its holder, unless it runs this session.
    int excl = 0;
    struct stat st {};
    if (ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0 && fstat(fd, &st) == 0) {
        const std::vector<pid_t> users = foreign_users(st.st_rdev);
        if (users.empty() && !device_users(st.st_rdev).empty()) {
            note += (note.empty() ? "" : "\n") + path +
                    " is in exclusive use (TIOCEXCL) by the program that runs this session: the line is used all the same";
        } else {
            ::close(fd);
            r.code = 4;
            r.reason = exclusive_text(path, users);
            r.brief = exclusive_text(path, {});  // the log's line is short: the holder is on the console
            return r;
        }
    }
    if (!lock.take_flock(fd, path, note, brief)) {
        ::close(fd);
        r.code = 4;
        r.reason = lock.refusal();
        r.detail = note;
        r.brief = brief;
        return r;
    }
    auto be = std::make_unique<TtyBackend>(fd, path, std::move(lock));
    be->add_notice(note);
    r.backend = std::move(be);
    return r;
}

void hand_back_ttys_now() {
    for (Handback& h : handbacks) {
        if (!h.armed) continue;
        if (h.found_ok) set_attr(h.fd, h.found);
        give_foreground(h.fd, h.foreground);
        for (std::size_t at = 0; at < h.locks_len; at += std::strlen(h.locks + at) + 1) {
            const char* lock = h.locks + at;
            int fd = ::open(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) continue;
            char buf[sizeof h.text + 1];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n == static_cast<ssize_t>(h.text_len) && std::memcmp(buf, h.text, h.text_len) == 0) unlink(lock);
        }
    }
}

}  // namespace kit
