#include "lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kit {
namespace {

std::string errtext(int err) { return std::strerror(err); }

// What a lock file found in the way says about its device.
struct Holder {
    enum Kind { gone, stale, live, bad } kind = gone;
    pid_t pid = 0;
    std::string why;  // for `bad`: what is wrong with the file
    dev_t dev = 0;    // identity of a stale file, so that only that file is removed
    ino_t ino = 0;
};

// The PID in a lock file's text: leading blanks, decimal digits, then the end, a blank or a
// newline (other programs add their name after it). 0 when there is none that can be a PID.
pid_t pid_in(const char* text, std::size_t n) {
    std::size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    long long v = 0;
    std::size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (text[i] - '0');
        if (v > INT_MAX) return 0;
    }
    if (digits == 0 || (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')) return 0;
    return static_cast<pid_t>(v);
}

bool running(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The parent of `pid`, from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so look after its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(p + 1, " %c %d", &state, &ppid) != 2 || ppid < 0) return 0;
    return ppid;
}

// A getty or BBS above this process that locked the line locks it for the whole session.
bool is_ancestor(pid_t pid) {
    pid_t p = getppid();
    for (int depth = 0; p > 0 && depth < 4096; ++depth) {
        if (p == pid) return true;
        if (p == 1) break;
        p = parent_of(p);
    }
    return false;
}

Holder examine(const std::string& lock) {
    Holder h;
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            h.kind = Holder::bad;
            h.why = "cannot be examined (" + errtext(errno) + ")";
        }
        return h;
    }
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        h.kind = Holder::bad;
        h.why = S_ISLNK(st.st_mode)  ? "is a symbolic link, not a lock file"
                : S_ISDIR(st.st_mode) ? "is a directory, not a lock file"
                                      : "is not a regular file";
        return h;
    }
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) {
            h.kind = Holder::bad;
            h.why = "cannot be read (" + errtext(errno) + ")";
        }
        return h;
    }
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (n < 0 || !same) {
        h.kind = Holder::bad;
        h.why = "cannot be read";
        return h;
    }
    h.pid = pid_in(buf, static_cast<std::size_t>(n));
    h.kind = running(h.pid) ? Holder::live : Holder::stale;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    return h;
}

// Removes a stale lock only if it is still the file that was judged stale.
void remove_stale(const std::string& lock, const Holder& h) {
    struct stat st {};
    if (lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == h.dev && st.st_ino == h.ino)
        unlink(lock.c_str());
}

// Writes this process's lock content under a temporary name, so that the lock file appears
// whole (never empty) when it is linked into place. Empty on failure, with `err` set.
std::string write_temp(const std::string& dir, int& err) {
    std::string tmp = dir + "/LTMP." + std::to_string(getpid());
    char text[16];
    int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    unlink(tmp.c_str());  // a leftover of an earlier process with this PID
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        return {};
    }
    fchmod(fd, 0644);  // readable by every program that honours the lock, whatever the umask
    bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return {};
    }
    return tmp;
}

}  // namespace

std::string lock_dir() {
    const char* v = std::getenv("QUOR_LOCKDIR");
    return v != nullptr && *v != '\0' ? v : "/var/lock";
}

std::string lock_file_name(const std::string& device) {
    char* real = realpath(device.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string name = real;
    std::free(real);
    name.erase(0, name.rfind("/dev/", 0) == 0 ? 5 : 1);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)), owner_(std::exchange(other.owner_, 0)) {
    other.path_.clear();
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        other.path_.clear();
        owner_ = std::exchange(other.owner_, 0);
    }
    return *this;
}

bool DeviceLock::take(const std::string& device, std::string& note) {
    release();
    note.clear();
    std::string name = lock_file_name(device);
    if (name.empty()) return true;  // no such device: its open says why
    std::string dir = lock_dir();
    std::string lock = dir + "/" + name;
    int err = 0;
    std::string tmp = write_temp(dir, err);
    if (tmp.empty()) {
        note = "cannot make a lock file in " + dir + " (" + errtext(err) + "); " + device +
               " is used without a lock, so other programs are not kept off it";
        return true;
    }
    bool ok = true;
    // Two rounds at most: a stale lock is removed once; if another program takes the device
    // in between, it is busy. Nothing here ever waits.
    for (int round = 0; round < 2; ++round) {
        if (link(tmp.c_str(), lock.c_str()) == 0) {
            path_ = lock;
            owner_ = getpid();
            break;
        }
        if (errno != EEXIST) {
            note = "cannot make the lock file " + lock + " (" + errtext(errno) + "); " + device +
                   " is used without a lock, so other programs are not kept off it";
            break;
        }
        Holder h = examine(lock);
        if (h.kind == Holder::live) {
            if (is_ancestor(h.pid)) {
                note = "lock file " + lock + " is held by process " + std::to_string(h.pid) +
                       ", which runs this session: the line is used under that lock";
            } else {
                note = "lock file " + lock + " is held by process " + std::to_string(h.pid);
                ok = false;
            }
            break;
        }
        if (h.kind == Holder::bad) {
            note = "lock file " + lock + " " + h.why + "; " + device +
                   " counts as busy until it is removed";
            ok = false;
            break;
        }
        if (round == 1) {
            note = "lock file " + lock + " changed while it was examined; another program is taking " + device;
            ok = false;
            break;
        }
        if (h.kind == Holder::stale) remove_stale(lock, h);
    }
    unlink(tmp.c_str());
    return ok;
}

void DeviceLock::release() {
    if (path_.empty()) return;
    // A forked child (a program the door starts) never takes its parent's lock away, and a
    // lock someone else has taken over since is theirs.
    if (owner_ == getpid()) {
        Holder h = examine(path_);
        if (h.kind != Holder::bad && h.kind != Holder::gone && h.pid == owner_) unlink(path_.c_str());
    }
    path_.clear();
    owner_ = 0;
}

}  // namespace kit
