// quor: the call-back verifier door. The BBS starts it with the caller on line.
#include <csignal>

#include "console.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: a BBS may start us with descriptors 0-2 closed.
    quor::console_guard_std_fds();
    // A console whose reader has gone gives EPIPE, which the console layer handles; the
    // signal would end the door with the caller's line left as it was.
    std::signal(SIGPIPE, SIG_IGN);
    return quor::door_main(argc, argv);
}
