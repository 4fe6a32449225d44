// Ending a helper process the interop tests started, with a bound on the wait.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include "clock.hpp"

// Waits up to timeout_ms for `pid` to end, then kills it with SIGKILL and reaps it.
inline void wait_or_kill(pid_t pid, int timeout_ms) {
    int st = 0;
    kit::ms_t deadline = kit::now_ms() + timeout_ms;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (kit::now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return;
        }
        kit::sleep_ms(20);
    }
}
