#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace kit {
namespace {

constexpr ms_t SLICE_MS = 100;
// What one wake reads at most, and what is still read once the child has ended: a
// descendant that keeps the pipe open and floods it must not hold the door.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t LAST_READ_MAX = 1024 * 1024;

// Reads what the pipe holds now, up to `max` bytes; closes it at its end.
void read_output(Child& c, const OutputFn& out, std::size_t max) {
    char buf[4096];
    std::size_t taken = 0;
    while (c.out >= 0 && taken < max) {
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            if (out) out(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(c.out);
                c.out = -1;
            }
            break;
        }
    }
}

bool reap(Child& c) {
    if (c.reaped) return true;
    int st = 0;
    const pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == c.pid) {
        c.reaped = true;
        c.status = st;
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere: nothing to wait for, and no status to trust (127, as for a
        // program that could not be run).
        c.reaped = true;
        c.status = 127 << 8;
    }
    return c.reaped;
}

// Blocks until there may be output or an end, or `ms` pass.
void wait_event(const Child& c, ms_t ms) {
    pollfd p[2];
    nfds_t n = 0;
    if (c.out >= 0) p[n++] = pollfd{c.out, POLLIN, 0};
    if (c.exit_fd >= 0 && !c.reaped) p[n++] = pollfd{c.exit_fd, POLLIN, 0};
    if (n == 0) {
        sleep_ms(ms);
        return;
    }
    if (poll(p, n, static_cast<int>(std::max<ms_t>(ms, 0))) < 0 && errno != EINTR) sleep_ms(ms);
}

bool group_left(const Child& c) { return ::kill(-c.pid, 0) == 0; }

}  // namespace

int start_child(Child& c, const std::string& file, const std::vector<std::string>& argv) {
    c = Child{};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    std::vector<std::string> copy = argv;
    std::vector<char*> cargv;
    for (auto& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The door ignores SIGPIPE and SIGXFSZ; the program gets the usual defaults and no
    // blocked signals.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return rc;
    }
    c.pid = pid;
    c.out = fds[0];
#ifdef SYS_pidfd_open
    c.exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    return 0;
}

ChildWait wait_child(Child& c, ms_t deadline, const OutputFn& out, const std::function<bool()>& stop) {
    for (;;) {
        read_output(c, out, READ_CHUNK);
        if (reap(c)) {
            read_output(c, out, LAST_READ_MAX);
            return ChildWait::ended;
        }
        if (stop && stop()) return ChildWait::stopped;
        const ms_t left = deadline - now_ms();
        if (left <= 0) return ChildWait::deadline;
        // Without a pidfd the end is noticed at the next slice.
        wait_event(c, std::min(left, SLICE_MS));
    }
}

bool end_child_group(Child& c, ms_t grace_ms, const OutputFn& out) {
    ::kill(-c.pid, SIGTERM);
    const ms_t until = now_ms() + grace_ms;
    while (now_ms() < until) {
        read_output(c, out, READ_CHUNK);
        if (reap(c) && !group_left(c)) return false;
        wait_event(c, std::min(until - now_ms(), SLICE_MS));
    }
    ::kill(-c.pid, SIGKILL);
    // SIGKILL cannot be refused; only a process stuck in the kernel takes a moment.
    const ms_t last = now_ms() + 5000;
    while (!reap(c) && now_ms() < last) wait_event(c, SLICE_MS);
    read_output(c, out, READ_CHUNK);
    return true;
}

void close_child(Child& c) {
    if (c.out >= 0) ::close(c.out);
    if (c.exit_fd >= 0) ::close(c.exit_fd);
    c.out = c.exit_fd = -1;
}

}  // namespace kit
