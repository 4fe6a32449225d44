// quor: the call-back verifier door. The BBS starts it with the caller on line.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "check.hpp"
#include "console.hpp"
#include "session.hpp"

namespace {

const char* const HELP = R"(quor: call-back verification door for dial-up BBSes.
The BBS starts it, in the door's directory (where setup.dat is), with the caller on line:

  quor MODE USER ACCESS PORT BAUD

  MODE    the caller's terminal: c colour ANSI, m mono, n plain
  USER    the caller's name, one word, underscores for spaces (Night_Owl)
  ACCESS  the caller's access level; at or above the validated level the door ends at once
  PORT    COM port 1 to 4; QUOR_COM1..QUOR_COM4 name the device (default /dev/ttyS0..3),
          or rfc2217://HOST:PORT, ip232://HOST:PORT; - for the caller's line on
          standard input (a BBS on the modem's own tty)
  BAUD    the line speed: 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200
          or 230400 (anything else counts as 2400)

It asks for the caller's telephone number, hangs up, calls the number back and, when the
person who answers confirms, runs the BBS's validate program. quor-setup writes setup.dat.

  quor --dropfile FILE   the caller from the BBS's DOOR32.SYS or DOOR.SYS instead

  quor --check     after editing setup.dat or screen.cfg, in the door's directory:
                   prints the settings and rules in effect, then every problem
                   (FILE:LINE: message, or FILE: message);
                   exit status 0 when nothing is wrong, 1 otherwise
  quor --check NUMBER
                   what the door would do with NUMBER as a caller typed it: its
                   international form, country, type, area code, the rule that decides,
                   the call-backs to it in 24 hours; last line "dial DIGITS" (status 0)
                   or "refused: REASON" (status 1)
  quor --help      this text
  quor --version   the version

Exit status: 1 for a bad command line or a missing setup.dat (and for --check, any
problem), 0 otherwise. See quor(1).
)";

// --help and --version alone on the command line; anything else is the BBS's call.
bool answer_info_option(int argc, char** argv) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("quor %s\n", QUOR_VERSION);
    } else if (std::strcmp(argv[1], "--help") == 0) {
        std::printf("quor %s\n%s", QUOR_VERSION, HELP);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a BBS may start us with descriptors 0-2 closed.
    quor::console_guard_std_fds();
    if (answer_info_option(argc, argv)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--check") == 0) {
        const int status = argc == 2 ? quor::check_main() : quor::check_number_main(argv[2]);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 1;
    }
    // A console whose reader has gone gives EPIPE, which the console layer handles; the
    // signal would end the door with the caller's line left as it was.
    std::signal(SIGPIPE, SIG_IGN);
    return quor::door_main(argc, argv);
}
