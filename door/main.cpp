// quor: the call-back verifier door. The BBS starts it with the caller on line.
#include "console.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: a BBS may start us with descriptors 0-2 closed.
    quor::console_guard_std_fds();
    return quor::door_main(argc, argv);
}
