// SIGTTOU and SIGTTIN held back around a change of the terminal: a program in a background
// process group of its terminal (a BBS script running it under timeout(1)) is then never
// stopped by a change of the terminal's settings, by its output (TOSTOP) or by a read.
// Async-signal-safe, so the restore on a signal may use it too.
#pragma once

#include <csignal>

namespace quor {

inline sigset_t hold_job_signals() {
    sigset_t job, old;
    sigemptyset(&job);
    sigaddset(&job, SIGTTOU);
    sigaddset(&job, SIGTTIN);
    sigprocmask(SIG_BLOCK, &job, &old);
    return old;
}

inline void release_job_signals(const sigset_t& old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

}  // namespace quor
