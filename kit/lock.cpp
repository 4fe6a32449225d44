#include "lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace kit {
namespace {

std::string errtext(int err) { return std::strerror(err); }

// Lock files hold a PID and maybe a program and user name: anything longer is no lock file.
constexpr off_t MAX_LOCK_SIZE = 128;

// What a lock file found in the way says about its device.
struct Holder {
    enum Kind {
        gone,    // no file
        stale,   // its process has ended (or it is an old empty file)
        live,    // its process runs
        odd,     // not a lock this code can read: the sysop has to look at it
        moving,  // it changed while it was read: another program is at it right now
    } kind = gone;
    pid_t pid = 0;
    std::string why;  // for `odd` and `moving`: what is wrong with the file
    // Identity of the file judged stale, so that only that file is removed.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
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

// The PID of a lock file's contents: text as above, or the old binary form (four bytes, the
// PID as the machine stores an int). Text never holds a NUL, and a PID's binary form always
// does (PIDs stay below 2^22), so a NUL among four bytes tells them apart. 0 when neither.
pid_t pid_of_lock(const char* buf, std::size_t n) {
    if (n == sizeof(std::int32_t) && std::memchr(buf, '\0', n) != nullptr) {
        std::int32_t v = 0;
        std::memcpy(&v, buf, sizeof v);
        return v > 0 ? static_cast<pid_t>(v) : 0;
    }
    return pid_in(buf, n);
}

bool running(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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

Holder examine(const std::string& lock) {
    Holder h;
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            h.kind = Holder::odd;
            h.why = "cannot be examined (" + errtext(errno) + ")";
        }
        return h;
    }
    h.kind = Holder::odd;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        h.why = S_ISLNK(st.st_mode)  ? "is a symbolic link, not a lock file"
                : S_ISDIR(st.st_mode) ? "is a directory, not a lock file"
                                      : "is not a regular file";
        return h;
    }
    if (st.st_size > MAX_LOCK_SIZE) {
        h.why = "is " + std::to_string(st.st_size) + " bytes long, too long for a lock file";
        return h;
    }
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            h.kind = Holder::gone;
        } else {
            h.why = "cannot be read (" + errtext(errno) + ")";
        }
        return h;
    }
    char buf[MAX_LOCK_SIZE + 1];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int err = errno;
    struct stat after {};
    bool same = fstat(fd, &after) == 0 && after.st_dev == st.st_dev && after.st_ino == st.st_ino &&
                after.st_size == n && same_time(after.st_mtim, st.st_mtim);
    ::close(fd);
    if (n < 0) {
        h.why = "cannot be read (" + errtext(err) + ")";
        return h;
    }
    if (!same) {
        h.kind = Holder::moving;
        h.why = "changed while it was read";
        return h;
    }
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.size = st.st_size;
    h.mtime = st.st_mtim;
    if (n == 0) {
        // Programs that write their lock in place create it empty first: a new empty file
        // may be one whose PID is on its way.
        long age = static_cast<long>(std::time(nullptr) - st.st_mtim.tv_sec);
        if (age < 2 && age > -2) {
            h.kind = Holder::moving;
            h.why = "is empty and new";
        } else {
            h.kind = Holder::stale;
        }
        return h;
    }
    h.pid = pid_of_lock(buf, static_cast<std::size_t>(n));
    if (h.pid == 0) {
        h.why = "holds no process number";
        return h;
    }
    h.kind = running(h.pid) ? Holder::live : Holder::stale;
    return h;
}

// Removes a stale lock only if it is still the file that was judged stale: 0, or the errno
// of the failed removal (EAGAIN: the file changed since).
int remove_stale(const std::string& lock, const Holder& h) {
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(st.st_mode) || st.st_dev != h.dev || st.st_ino != h.ino || st.st_size != h.size ||
        !same_time(st.st_mtim, h.mtime))
        return EAGAIN;
    if (unlink(lock.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Writes this process's lock content under a temporary name, so that the lock file appears
// whole (never empty) when it is linked into place. Empty on failure, with `err` set.
std::string write_temp(const std::string& dir, int& err) {
    std::string tmp = dir + "/LTMP." + std::to_string(getpid());
    std::string text = lock_text(getpid());
    unlink(tmp.c_str());  // a leftover of an earlier process with this PID
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        return {};
    }
    fchmod(fd, 0644);  // readable by every program that honours the lock, whatever the umask
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

void add_line(std::string& note, const std::string& line) {
    if (!note.empty()) note += '\n';
    note += line;
}

std::string process(pid_t pid) { return pid > 0 ? "process " + std::to_string(pid) : "another process"; }

// The lock file's own name, for the log's short lines (the directory is the lock directory).
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Why a lock file in the way keeps the device busy, for the console and for the log; `head`
// is the console's first line, with the holder first.
void refuse(const std::string& lock, const Holder& h, const std::string& device, std::string& note,
            std::string& brief, std::string& head) {
    if (h.kind == Holder::live) {
        add_line(note, "lock file " + lock + " is held by process " + std::to_string(h.pid));
        brief = device + " is locked by process " + std::to_string(h.pid) + " (" + base_name(lock) + ")";
        head = device + " is locked by " + process_text(h.pid) + ", lock file " + base_name(lock);
        return;
    } else if (h.kind == Holder::moving) {
        add_line(note, "lock file " + lock + " " + h.why + "; another program is taking " + device);
        brief = device + " is locked: " + base_name(lock) + " " + h.why;
    } else {
        add_line(note, "lock file " + lock + " " + h.why + "; " + device +
                           " counts as busy: remove the file if no program uses " + device);
        brief = device + " is locked: " + base_name(lock) + " " + h.why;
    }
    head = brief;
}

// What the flocks on a device mean: none, the session's own, or another program's.
enum class Flock { free, session, busy };

Flock judge_flock(const std::vector<pid_t>& holders, const std::string& device, std::string& note,
                  std::string& brief, std::string& head) {
    if (holders.empty()) return Flock::free;
    for (pid_t pid : holders) {
        if (pid > 0 && is_ancestor(pid)) continue;
        add_line(note, device + " is locked with flock by " + process(pid));
        brief = device + " is locked by " + process(pid) + " (flock)";
        head = device + " is locked with flock by " + process_text(pid);
        return Flock::busy;
    }
    add_line(note, device + " is locked with flock by process " + std::to_string(holders.front()) +
                       ", which runs this session: the line is used under that lock");
    return Flock::session;
}

// Where programs name serial devices from: a link there is a name the device is locked under.
const char* const LINK_DIRS[] = {"/dev", "/dev/serial/by-id", "/dev/serial/by-path"};

bool rdev_of(const std::string& path, dev_t& rdev) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    rdev = st.st_rdev;
    return true;
}

void add_unique(std::vector<std::string>& v, const std::string& s) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// A path's two lock names: its last component, and its path below /dev with '/' made '_'.
void add_forms(std::vector<std::string>& names, const std::string& path) {
    std::string base = path.substr(path.rfind('/') + 1);
    if (!base.empty()) add_unique(names, "LCK.." + base);
    if (path.rfind("/dev/", 0) == 0 && path.size() > 5) {
        std::string below = path.substr(5);
        for (char& c : below)
            if (c == '/') c = '_';
        add_unique(names, "LCK.." + below);
    }
}

// /dev/stdin, /dev/fd/0 and the like reach whatever this process has open through /proc:
// they are no names of a device.
bool through_proc(const std::string& path) {
    for (std::size_t i = path.find('/', 1); ; i = path.find('/', i + 1)) {
        std::string prefix = path.substr(0, i);
        char target[16];
        ssize_t n = readlink(prefix.c_str(), target, sizeof target);
        if (n >= 5 && std::memcmp(target, "/proc", 5) == 0) return true;
        if (i == std::string::npos) return false;
    }
}

bool names_rdev(const std::string& path, dev_t rdev) {
    dev_t r = 0;
    return rdev_of(path, r) && r == rdev && !through_proc(path);
}

bool plain_component(const std::string& c) { return !c.empty() && c != "." && c != ".."; }

// `rest` read as a path below `dir`, each '_' taken as '/' where what comes before it names a
// directory there.
bool below_names(const std::string& dir, const std::string& rest, dev_t rdev, int depth) {
    if (depth > 16) return false;
    if (plain_component(rest) && names_rdev(dir + "/" + rest, rdev)) return true;
    for (std::size_t i = rest.find('_'); i != std::string::npos; i = rest.find('_', i + 1)) {
        std::string part = rest.substr(0, i);
        struct stat st {};
        std::string sub = dir + "/" + part;
        if (plain_component(part) && stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            below_names(sub, rest.substr(i + 1), rdev, depth + 1))
            return true;
    }
    return false;
}

std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string r = real;
    std::free(real);
    return r;
}

}  // namespace

bool lock_names_device(const std::string& name, dev_t rdev, const std::vector<std::string>& dirs) {
    if (name.rfind("LCK..", 0) != 0 || name.size() > 260) return false;
    const std::string rest = name.substr(5);
    if (!plain_component(rest) || rest.find('/') != std::string::npos) return false;
    if (below_names("/dev", rest, rdev, 0)) return true;
    for (const char* d : LINK_DIRS)
        if (names_rdev(std::string(d) + "/" + rest, rdev)) return true;
    for (const std::string& d : dirs)
        if (names_rdev(d + "/" + rest, rdev)) return true;
    return false;
}

std::vector<pid_t> device_users(dev_t rdev) {
    std::vector<pid_t> users;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return users;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self || pid > INT_MAX) continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        if (d == nullptr) continue;  // another user's, or ended meanwhile
        while (dirent* f = readdir(d)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            if (stat((fds + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                users.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
        closedir(d);
    }
    closedir(proc);
    std::sort(users.begin(), users.end());
    return users;
}

std::string process_text(pid_t pid) {
    if (pid <= 0) return "another process";
    std::string text = "process " + std::to_string(pid);
    int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return text;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::string name;
    for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i)
        name += buf[i] >= 0x20 && buf[i] < 0x7F ? buf[i] : '?';  // a name is the program's to choose
    return name.empty() ? text : text + " (" + name + ")";
}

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

std::vector<std::string> lock_file_names(const std::string& device) {
    std::string real = lock_file_name(device);
    if (real.empty()) return {};
    std::vector<std::string> names;
    const std::string real_p = real_path(device);
    if (device != real_p) add_forms(names, device);
    dev_t rdev = 0;
    if (rdev_of(device, rdev)) {
        for (const char* dir : LINK_DIRS) {
            DIR* d = opendir(dir);
            if (d == nullptr) continue;
            std::vector<std::string> found;
            while (dirent* e = readdir(d)) {
                std::string link = std::string(dir) + "/" + e->d_name;
                struct stat st {};
                if (e->d_name[0] != '.' && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && names_rdev(link, rdev))
                    found.push_back(link);
            }
            closedir(d);
            std::sort(found.begin(), found.end());  // the same order every time
            for (const std::string& link : found) add_forms(names, link);
        }
    }
    std::erase(names, real);
    names.push_back(real);
    return names;
}

std::string lock_text(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

bool flock_holders(dev_t dev, ino_t ino, std::vector<pid_t>& holders, std::string& why, const char* table) {
    holders.clear();
    int fd = ::open(table, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string(table) + (fd < 0 ? " cannot be read (" + errtext(errno) + ")" : " is not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:6 0 EOF": major and minor in hex. A "->" line
    // is a process waiting for the lock, not holding it.
    auto take_line = [&](const std::string& line) {
        char type[16], mode[16], access[16];
        long long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %lld %x:%x:%llu", type, mode, access, &pid, &maj, &min,
                        &inode) == 7 &&
            std::strcmp(type, "FLOCK") == 0 && maj == major(dev) && min == minor(dev) && inode == ino)
            holders.push_back(pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0);
    };
    std::string line;
    bool too_long = false;  // a line no kernel writes: skipped to its end
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            why = std::string(table) + " cannot be read (" + errtext(errno) + ")";
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!too_long) take_line(line);
                line.clear();
                too_long = false;
            } else if (line.size() < 256) {
                line += buf[i];
            } else {
                too_long = true;
            }
        }
    }
    if (!too_long) take_line(line);
    ::close(fd);
    return true;
}

bool is_ancestor(pid_t pid) {
    pid_t p = getppid();
    if (pid == 1) return p == 1;
    for (int depth = 0; p > 1 && depth < 4096; ++depth) {
        if (p == pid) return true;
        p = parent_of(p);
    }
    return false;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : paths_(std::move(other.paths_)),
      owner_(std::exchange(other.owner_, 0)),
      session_flock_(std::exchange(other.session_flock_, false)) {
    other.paths_.clear();
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        paths_ = std::move(other.paths_);
        other.paths_.clear();
        owner_ = std::exchange(other.owner_, 0);
        session_flock_ = std::exchange(other.session_flock_, false);
    }
    return *this;
}

bool DeviceLock::take(const std::string& device, std::string& note, std::string& brief) {
    release();
    note.clear();
    brief.clear();
    refusal_.clear();
    std::vector<std::string> names = lock_file_names(device);
    if (names.empty()) return true;  // no such device: its open says why
    std::string dir = lock_dir();
    // Every lock already there is judged before anything is made: another program's lock
    // keeps the device busy even where this process could not make its own.
    std::vector<std::string> wanted;
    for (const std::string& name : names) {
        std::string lock = dir + "/" + name;
        Holder h = examine(lock);
        if (h.kind == Holder::stale) {
            int err = remove_stale(lock, h);
            if (err == EAGAIN) {
                h.kind = Holder::moving;
                h.why = "changed while it was examined";
            } else if (err != 0) {
                add_line(note, "lock file " + lock + (h.pid > 0 ? " of " + process(h.pid) + ", which has ended," : " is stale but") +
                                   " cannot be removed (" + errtext(err) + "); " + device +
                                   " counts as busy until it is removed");
                brief = device + " is locked: " + base_name(lock) + " cannot be removed (" + errtext(err) + ")";
                refusal_ = brief;
                return false;
            } else {
                h.kind = Holder::gone;
            }
        }
        if (h.kind == Holder::gone) {
            wanted.push_back(lock);
        } else if (h.kind == Holder::live && is_ancestor(h.pid)) {
            add_line(note, "lock file " + lock + " is held by process " + std::to_string(h.pid) +
                               ", which runs this session: the line is used under that lock");
        } else {
            refuse(lock, h, device, note, brief, refusal_);
            return false;
        }
    }
    if (!other_names_free(device, names, note, brief)) return false;
    // A flock is looked for before the device is opened (an open can raise DTR); where the
    // table of locks cannot be read, the flock taken after the open decides.
    struct stat st {};
    std::vector<pid_t> holders;
    std::string why;
    if (stat(device.c_str(), &st) == 0 && flock_holders(st.st_dev, st.st_ino, holders, why)) {
        Flock f = judge_flock(holders, device, note, brief, refusal_);
        if (f == Flock::busy) return false;
        session_flock_ = f == Flock::session;
    }
    if (wanted.empty()) return true;
    int err = 0;
    std::string tmp = write_temp(dir, err);
    if (tmp.empty()) {
        add_line(note, "cannot make a lock file in " + dir + " (" + errtext(err) + "); " + device +
                           " is used without a lock file, so programs that look for one are not kept off it");
        return true;
    }
    bool ok = true;
    owner_ = getpid();
    for (const std::string& lock : wanted) {
        if (link(tmp.c_str(), lock.c_str()) == 0) {
            paths_.push_back(lock);
            continue;
        }
        if (errno != EEXIST) {
            add_line(note, "cannot make the lock file " + lock + " (" + errtext(errno) + "); " + device +
                               " is used without it");
            continue;
        }
        // Another program took the device since its lock was looked at.
        Holder h = examine(lock);
        if (h.kind == Holder::live && is_ancestor(h.pid)) continue;
        if (h.kind != Holder::live && h.kind != Holder::odd) {
            h.kind = Holder::moving;
            h.why = "changed while it was examined";
        }
        refuse(lock, h, device, note, brief, refusal_);
        ok = false;
        break;
    }
    unlink(tmp.c_str());
    if (!ok) release();
    return ok;
}

bool DeviceLock::take_flock(int fd, const std::string& device, std::string& note, std::string& brief) {
    if (session_flock_) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) {
        add_line(note, "cannot lock " + device + " with flock (" + errtext(errno) +
                           "); programs that look for a flock are not kept off it");
        return true;
    }
    struct stat st {};
    std::vector<pid_t> holders;
    std::string why;
    if (fstat(fd, &st) != 0 || !flock_holders(st.st_dev, st.st_ino, holders, why)) {
        if (why.empty()) why = "the device cannot be examined";
        add_line(note, device + " is locked with flock by another process, which cannot be named: " + why);
        brief = device + " is locked by another process (flock)";
        refusal_ = brief;
        return false;
    }
    if (holders.empty()) holders.push_back(0);  // let go since: still, it was not this process's to take
    return judge_flock(holders, device, note, brief, refusal_) == Flock::session;
}

bool DeviceLock::other_names_free(const std::string& device, const std::vector<std::string>& names,
                                  std::string& note, std::string& brief) {
    dev_t rdev = 0;
    if (!rdev_of(device, rdev)) return true;
    const std::string dir = lock_dir();
    const std::vector<std::string> dirs = {dir_of(device), dir_of(real_path(device))};
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return true;  // nothing to read: the locks under the device's own names decided
    std::vector<std::string> others;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("LCK..", 0) == 0 && std::find(names.begin(), names.end(), name) == names.end())
            others.push_back(name);
    }
    closedir(d);
    std::sort(others.begin(), others.end());
    for (const std::string& name : others) {
        if (!lock_names_device(name, rdev, dirs)) continue;
        const std::string lock = dir + "/" + name;
        Holder h = examine(lock);
        // Only a live lock (or one being taken) counts: a stale or unreadable file under another
        // program's name is that program's to clear.
        if (h.kind == Holder::live && is_ancestor(h.pid)) {
            add_line(note, "lock file " + lock + " is held by process " + std::to_string(h.pid) +
                               ", which runs this session: the line is used under that lock");
        } else if (h.kind == Holder::live || h.kind == Holder::moving) {
            refuse(lock, h, device, note, brief, refusal_);
            return false;
        }
    }
    return true;
}

void DeviceLock::release() {
    // A forked child (a program the door starts) never takes its parent's lock away, and a
    // lock someone else has taken over since is theirs.
    if (owner_ == getpid()) {
        for (const std::string& path : paths_) {
            Holder h = examine(path);
            if ((h.kind == Holder::live || h.kind == Holder::stale) && h.pid == owner_) unlink(path.c_str());
        }
    }
    paths_.clear();
    owner_ = 0;
    session_flock_ = false;
}

}  // namespace kit
