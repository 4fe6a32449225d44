// modemsim: a Hayes modem on a simulated phone line, served over RFC 2217 (or ip232) on a
// local address. Scripted mode plays the line from a file; interactive mode makes the person
// at the terminal the caller and, later, whoever answers the door's call.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modemsim.hpp"
#include "script.hpp"

namespace {

// The pipe that ends the main loop: a byte written to [1] makes poll() wake on [0]. main creates
// it before installing the signal handlers, so a handler never sees the -1 values.
int sig_pipe[2] = {-1, -1};

// Does nothing but write(), which is allowed inside a signal handler. The log callback also calls
// it directly under --once, so both ways of ending share one path. The byte's value is never
// looked at.
void on_signal(int) {
    char c = 1;
    (void)!write(sig_pipe[1], &c, 1);
}

const char* const ABOUT = R"(quor-modemsim: a Hayes modem on a simulated phone line, served over RFC 2217 (or ip232),
for trying the quor door without a modem: point QUOR_COM1 at the address it serves.

)";

const char* const USAGE = R"(usage: quor-modemsim --listen HOST:PORT [options]
       quor-modemsim --pty PATH [options]
       quor-modemsim --help | --version
  --listen HOST:PORT   address to serve (PORT 0: any free port, which is printed)
  --ip232              speak ip232 instead of RFC 2217
  --pty PATH           serve the modem on a new pty instead, with a symlink to it at PATH
                       (no modem-control lines, like a soft modem or a 3-wire line)
  --script FILE        play the line from a script file (see below)
  --interactive        you are the caller, and whoever answers the door's call
  --speed BPS          the caller's line speed (default 2400)
  --model TEXT         the modem's answer to ATI0 (default 2400)
  --log FILE           write the traffic log there (default: standard error, except in
                       interactive mode when standard error is the terminal: no log)
  --fault NAME         a misbehaving modem (repeatable): dcd-always-on, ignores-dtr,
                       silent, no-ampersand (see the script's fault statement)
  --NAME [VALUE]       a way of real modems, listed last below (ringing, slow-reset,
                       stored-profile ...); added to the script's
  --once               end when the first client disconnects
  --help, --version    this text, or the version
In interactive mode Ctrl-E hangs up the far end and Ctrl-] quits.
)";

// An empty string or a speed of 0 means the option was not given; main then leaves the script's or
// the Config's own value alone.
struct Options {
    std::string listen, script, log, pty;
    bool ip232 = false, interactive = false, once = false, help = false, version = false;
    long speed = 0;
    std::string model;
    std::vector<std::string> faults;
    std::vector<std::pair<std::string, std::string>> behaviours;  // name, value
};

// Stops at the first bad argument with err filled in. --help and --version return true at once, so
// whatever follows them goes unchecked and no address is required.
bool parse_args(int argc, char** argv, Options& o, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it: "--log --once" names
        // a log file "--once" and does not set once.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                err = a + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--listen") {
            if (!value(o.listen)) return false;
        } else if (a == "--pty") {
            if (!value(o.pty)) return false;
            if (o.pty.empty()) {
                err = "--pty wants a path";
                return false;
            }
        } else if (a == "--script") {
            if (!value(o.script)) return false;
        } else if (a == "--log") {
            if (!value(o.log)) return false;
        } else if (a == "--model") {
            if (!value(o.model)) return false;
        } else if (a == "--speed") {
            if (!value(v)) return false;
            // Text that is no number becomes 0 and fails the range check, which keeps 0 free to
            // mean that --speed was not given.
            o.speed = std::atol(v.c_str());
            if (o.speed < 300 || o.speed > 115200) {
                err = "--speed must be 300 to 115200";
                return false;
            }
        } else if (a == "--fault") {
            if (!value(v)) return false;
            // A scratch object, used only to find out whether the name exists. The real faults are
            // set in main, after the script has been read.
            modemsim::Faults known;
            o.faults.push_back(v);
            if (!modemsim::set_fault(v, known)) {
                err = "unknown fault " + v + " (known: " + modemsim::FAULT_NAMES + ")";
                return false;
            }
        } else if (bool takes = false; a.rfind("--", 0) == 0 && modemsim::behaviour_known(a.substr(2), takes)) {
            // behaviour_known() fills in takes. For a behaviour without a value, v stays empty and
            // is passed on that way.
            if (takes && !value(v)) return false;
            modemsim::Behaviours scratch;
            if (!modemsim::set_behaviour(a.substr(2), v, scratch, err)) return false;
            o.behaviours.emplace_back(a.substr(2), v);
        } else if (a == "--ip232") {
            o.ip232 = true;
        } else if (a == "--interactive") {
            o.interactive = true;
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
            return true;
        } else if (a == "--version") {
            o.version = true;
            return true;
        } else {
            err = "unknown option " + a;
            return false;
        }
    }
    // The two empty() results are equal both when neither address is given and when both are, so
    // exactly one of them gets through.
    if (o.listen.empty() == o.pty.empty()) err = "one of --listen HOST:PORT and --pty PATH is required";
    else if (!o.pty.empty() && o.ip232) err = "--ip232 is for --listen";
    return err.empty();
}

// The terminal in raw mode for the interactive far end, restored on every way out.
struct RawTerminal {
    termios saved{};
    bool active = false;
    void enter() {
        // With standard input redirected, active stays false and the destructor leaves the
        // terminal alone.
        if (!isatty(0) || tcgetattr(0, &saved) != 0) return;
        termios t = saved;
        // Raw mode also turns off the signal keys, so Ctrl-C arrives as an ordinary byte for the
        // far end instead of raising SIGINT.
        cfmakeraw(&t);
        t.c_oflag |= OPOST;  // keep newline handling for our own messages
        active = tcsetattr(0, TCSANOW, &t) == 0;
    }
    ~RawTerminal() {
        if (active) tcsetattr(0, TCSANOW, &saved);
    }
};

}  // namespace

// The order matters: options are parsed first, then the script is read into cfg, then the options
// are laid over it. Bad arguments and files that cannot be opened or parsed end with status 2,
// failures to start with 1.
int main(int argc, char** argv) {
    Options o;
    std::string err;
    if (!parse_args(argc, argv, o, err)) {
        std::fprintf(stderr, "modemsim: %s\n%s", err.c_str(), USAGE);
        return 2;
    }
    if (o.help || o.version) {
        std::printf("quor-modemsim %s\n", QUOR_VERSION);
        if (o.help) std::printf("%s%s%s", ABOUT, USAGE, modemsim::script_help().c_str());
        // Output is buffered, so a failed write, to a full disk for instance, may only show up at
        // the flush; it turns the exit status into 1.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    modemsim::Config cfg;
    if (o.pty.empty()) {
        // Port 0 is allowed here (any free port), unlike in a client's address.
        auto colon = o.listen.rfind(':');
        // Stays null when there is no colon, because strtol() is then not called.
        char* end = nullptr;
        long lport = colon == std::string::npos ? -1 : std::strtol(o.listen.c_str() + colon + 1, &end, 10);
        // The last colon splits the address, so a host may itself contain colons. "localhost:"
        // fails because no digit was read, "localhost:70x" because end stops at the x, and ":7000"
        // because the host is empty.
        if (colon == std::string::npos || colon == 0 || end == nullptr || *end != '\0' ||
            end == o.listen.c_str() + colon + 1 || lport < 0 || lport > 65535) {
            std::fprintf(stderr, "modemsim: --listen wants HOST:PORT, not \"%s\"\n", o.listen.c_str());
            return 2;
        }
        cfg.host = o.listen.substr(0, colon);
        cfg.port = static_cast<int>(lport);
    }
    // Set before the script is parsed, so that whatever the script says about it comes later.
    if (o.interactive) cfg.other_numbers = {modemsim::Outcome::answer, 3000, {}};
    if (!o.script.empty()) {
        std::ifstream f(o.script, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "modemsim: cannot read %s: %s\n", o.script.c_str(), std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        if (!modemsim::parse_script(ss.str(), cfg, err)) {
            std::fprintf(stderr, "modemsim: %s: %s\n", o.script.c_str(), err.c_str());
            return 2;
        }
    }
    // From here on the command line is applied after the script and overrides its protocol, speed
    // and model.
    if (o.ip232) cfg.protocol = modemsim::Protocol::ip232;
    if (!o.pty.empty()) {
        cfg.protocol = modemsim::Protocol::pty;
        cfg.pty_link = o.pty;
    }
    if (o.speed != 0) cfg.caller_speed = o.speed;
    if (!o.model.empty()) cfg.model_reply = o.model;
    for (const std::string& f : o.faults) modemsim::set_fault(f, cfg.faults);  // added to the script's
    // The results are not checked, because parse_args has already tried each name and value on a
    // scratch object.
    for (const auto& [name, value] : o.behaviours) modemsim::set_behaviour(name, value, cfg.behaviours, err);

    // In interactive mode the terminal is the far end's screen: the log goes there only when
    // standard error is somewhere else.
    FILE* logf = o.interactive && isatty(2) ? nullptr : stderr;
    // A named log file applies in interactive mode too. An existing file is emptied.
    if (!o.log.empty()) {
        logf = std::fopen(o.log.c_str(), "w");
        if (logf == nullptr) {
            std::fprintf(stderr, "modemsim: cannot write %s: %s\n", o.log.c_str(), std::strerror(errno));
            return 2;
        }
    }
    if (pipe(sig_pipe) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a connection whose other end has gone then fails with EPIPE instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);

    modemsim::Simulator sim(cfg);
    bool interactive = o.interactive, once = o.once;
    modemsim::FarEndScreen screen([](const std::string& bytes) { (void)!write(1, bytes.data(), bytes.size()); });
    // The callback keeps a reference to screen and a copy of logf, so the simulator has to be
    // stopped before either goes away.
    sim.on_log([logf, interactive, once, &screen](const modemsim::LogEntry& e) {
        if (once && e.kind == modemsim::Kind::Disconnect) on_signal(0);  // ends the main loop
        // Comes before the logf test, so the person at the terminal gets notices even when no log
        // is kept.
        if (interactive) screen.notice(modemsim::far_end_notice(e));
        if (logf == nullptr) return;
        std::fprintf(logf, "%s\n", modemsim::format_entry(e).c_str());
        // Flushed after each entry, so the log can be followed live and does not lose its tail if
        // the process is killed.
        std::fflush(logf);
    });
    if (interactive)
        sim.on_far_end([&screen](const std::string&, const std::string& bytes) { screen.show(bytes); });
    if (!sim.start(&err)) {
        std::fprintf(stderr, "modemsim: %s\n", err.c_str());
        return 1;
    }
    // Printed only after start() has succeeded, when a PORT of 0 has been replaced by a real one.
    std::fprintf(stderr, "modemsim: serving %s\n", sim.url().c_str());
    RawTerminal raw;
    if (interactive) {
        // Entered only once the simulator runs, so the start-up errors above print on an ordinary
        // terminal. The destructor of raw undoes it when main returns.
        raw.enter();
        std::fprintf(stderr, "modemsim: you are the caller; Ctrl-E hangs up, Ctrl-] quits\r\n");
    }
    bool stdin_open = interactive;
    while (true) {
        pollfd fds[2] = {{sig_pipe[0], POLLIN, 0}, {0, POLLIN, 0}};
        // A count of 1 leaves standard input out of the wait. A timeout, or a poll() interrupted
        // by a signal, just goes round again; after a signal the pipe is then readable.
        int r = poll(fds, stdin_open ? 2 : 1, 200);
        if (r > 0 && fds[0].revents != 0) break;
        if (r > 0 && stdin_open && fds[1].revents != 0) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            // End of input or an error only stops the watching of standard input; the modem is
            // still served until a signal or --once ends it. Without this, poll() would report the
            // closed input at once on each round and the loop would spin.
            if (n <= 0) {
                stdin_open = false;
            } else {
                std::string keys(buf, static_cast<std::size_t>(n));
                // Ctrl-] drops everything that came in the same read, including keys typed before
                // it.
                if (keys.find('\x1d') != std::string::npos) break;
                // Ctrl-E sends the keys before it and drops those after it: "bye", Ctrl-E, "x"
                // sends "bye" and hangs up.
                auto hang = keys.find('\x05');
                if (hang != std::string::npos) {
                    if (hang > 0) sim.far_end_send(keys.substr(0, hang));
                    sim.far_end_hang_up();
                } else {
                    sim.far_end_send(keys);
                }
            }
        }
    }
    // Has to come before the fclose(), since the log callback writes to logf.
    sim.stop();
    if (logf != nullptr && logf != stderr) std::fclose(logf);
    return 0;
}
