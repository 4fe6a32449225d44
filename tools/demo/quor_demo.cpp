// The demonstration: a whole call-back verification with the modem simulator as the line.
// A scratch BBS directory is made from examples/bbs, quor runs there as a BBS would start it,
// a simulated caller picks 1 and types a number, and the simulated far end of the call-back
// answers Y. Afterwards it prints what each side saw and the files the door wrote.
// With --interactive the person at the terminal is the caller and answers the call-back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "modemsim.hpp"
#include "setup_rec.hpp"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened comes back as an empty string, so a caller that must tell missing
// from empty checks for the file first.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Control characters made visible, so a transcript shows exactly what crossed the line.
std::string visible(const std::string& s) {
    std::string out;
    // The bytes are taken as unsigned char so that 0x80 and above count as 128 to 255 and print
    // as, say, \x9B; a signed char would be negative there.
    for (unsigned char c : s) {
        if (c == '\n') {
            // The escape is followed by a real line break, so the transcript stays readable line
            // by line: "A\r\n" comes out as A\r\n and then a new line.
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 27) {
            out += "\\e";
        } else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void heading(const std::string& t) { std::printf("\n===== %s =====\n", t.c_str()); }

// Builds the scratch directory under /tmp and returns its path; nothing here or in main removes
// it. Failure to create it ends the program with status 2.
std::string make_bbs(const fs::path& examples, bool interactive) {
    char tmpl[] = "/tmp/quor-demo-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    fs::path dir = tmpl;
    for (const auto& e : fs::directory_iterator(examples)) fs::copy(e.path(), dir / e.path().filename());
    SETUP_REC rec = setup_defaults();
    field_store(rec.bbs_name, "Night Owl BBS");
    field_store(rec.path, dir.string());
    field_store(rec.area_code, "212");
    rec.long_dist = 1;
    rec.delay = interactive ? 10 : 5;
    rec.disconnect = 0;
    field_store(rec.validate_string, "/A20 /T60");
    SetupBytes b = encode_setup(rec);
    // setup.dat is written after the copy, so it replaces one that came with the examples. The
    // stream is a temporary, closed at the end of the statement, so the file is complete before
    // quor is started.
    std::ofstream(dir / "setup.dat", std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
    return dir.string();
}

modemsim::Step step(const std::string& wait_for, const std::string& send, int delay_ms = 300) {
    modemsim::Step s;
    s.wait_for = wait_for;
    s.send = send;
    s.delay_ms = delay_ms;
    return s;
}

const char* const CALLER_HELP =
    "demo: you are the caller. Pick 1, answer the questions, give a seven-digit number. Ctrl-C ends the demo.";
const char* const ANSWER_HELP =
    "demo: when your phone rings, the BBS is calling you back: wait for its question and answer Y.";

}  // namespace

int main(int argc, char** argv) {
    bool interactive = false;
    std::string quor = "quor";
    fs::path examples = "examples/bbs";
    // An option that takes a value matches only when another argument follows; a trailing --quor
    // falls through to the usage message. This all happens before make_bbs, so a usage error
    // leaves no directory behind.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--interactive")
            interactive = true;
        else if (a == "--quor" && i + 1 < argc)
            quor = argv[++i];
        else if (a == "--examples" && i + 1 < argc)
            examples = argv[++i];
        else {
            std::fprintf(stderr, "usage: quor_demo [--interactive] [--quor PATH] [--examples DIR]\n");
            return 2;
        }
    }
    std::string dir = make_bbs(examples, interactive);
    const std::string number = "5550188";

    modemsim::Config cfg;
    cfg.caller_speed = 2400;
    if (!interactive) {
        cfg.caller = {step("Your choice", "1"), step("Long Distance", "n"), step("Enter phone number", number),
                      step("correct?", "y")};
        modemsim::Number n;
        n.outcome = modemsim::Outcome::answer;
        n.delay_ms = 3000;
        n.script = {step("BBS? ", "Y", 800)};
        // Keyed by the same digits the scripted caller types at "Enter phone number", so the
        // call-back finds this answer script.
        cfg.numbers[number] = n;
    } else {
        modemsim::Number n;
        n.outcome = modemsim::Outcome::answer;
        n.delay_ms = 3000;
        cfg.other_numbers = n;  // whatever number is typed, the person here answers it
    }
    modemsim::Simulator sim(cfg);
    std::mutex out_mu;
    modemsim::FarEndScreen screen([](const std::string& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    });
    // The menu clears the caller's screen: the instructions go back at its top, after the
    // clear. `tail` keeps the last bytes shown, for a clear-screen split over several writes.
    std::string tail;
    // Shows far-end bytes and puts the caller's help after each clear-screen. It takes its
    // argument by value because it eats the text from the front, one clear per turn, until no
    // clear is left in the rest.
    auto show = [&](std::string bytes) {
        const std::string cls = "\x1b[2J";
        while (!bytes.empty()) {
            std::string seen = tail + bytes;
            auto at = seen.find(cls);
            if (at == std::string::npos) {
                screen.show(bytes);
                // Keeps at most three bytes, one less than the four of cls: enough to recognise a
                // clear that finishes in the next write, too few to match the same clear twice.
                tail = seen.substr(seen.size() > cls.size() - 1 ? seen.size() - (cls.size() - 1) : 0);
                return;
            }
            // The bytes in tail are already on the screen, so they are taken off the count. With
            // tail ESC [ and bytes "2JHi", at is 0 and upto is 0 + 4 - 2 = 2: "2J" completes the
            // clear and "Hi" is left for the next turn.
            std::size_t upto = at + cls.size() - tail.size();  // tail is too short to hold all of cls
            // ESC[2J clears without moving the cursor on an ANSI terminal, so ESC[H sends it to
            // the top left for the notice.
            screen.show(bytes.substr(0, upto) + "\x1b[H");
            screen.notice(CALLER_HELP);
            tail.clear();
            bytes.erase(0, upto);
        }
    };
    if (interactive) {
        // Both callbacks take out_mu, since they share the screen and show also changes tail;
        // without it a notice could land inside a run of far-end bytes.
        sim.on_far_end([&](const std::string&, const std::string& bytes) {
            std::lock_guard<std::mutex> lk(out_mu);
            show(bytes);
        });
        sim.on_log([&](const modemsim::LogEntry& e) {
            std::lock_guard<std::mutex> lk(out_mu);
            screen.notice(modemsim::far_end_notice(e));
            if (e.kind == modemsim::Kind::Dial) screen.notice(ANSWER_HELP);
        });
    }
    std::string err;
    // The simulator has to be running before the fork, because the child is handed its address
    // through QUOR_COM1.
    if (!sim.start(&err)) {
        std::fprintf(stderr, "cannot start the modem simulator: %s\n", err.c_str());
        return 2;
    }

    std::printf("BBS directory: %s\nModem simulator: %s (COM1)\n", dir.c_str(), sim.url().c_str());
    std::printf("The BBS starts: quor c Night_Owl 10 1 2400\n");
    if (interactive)
        std::printf("%s\n%s\n(The sysop console goes to %s/console.log.)\n\n", CALLER_HELP, ANSWER_HELP,
                    dir.c_str());
    std::fflush(stdout);

    int out[2];
    if (pipe(out) != 0) return 2;
    pid_t pid = fork();
    if (pid == 0) {
        // The door's standard input is /dev/null, so it can't take keys from the terminal that the
        // person is typing on as the caller.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        // The child leaves by exec or _exit, neither of which flushes stdio buffers copied from
        // the parent.
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("QUOR_COM1", sim.url().c_str(), 1);
        execlp(quor.c_str(), quor.c_str(), "c", "Night_Owl", "10", "1", "2400", static_cast<char*>(nullptr));
        // Standard error is already the pipe here, so this message arrives in the parent as
        // console output.
        std::perror("exec quor");
        _exit(127);
    }
    // The parent must give up its write end: while it stayed open, read would never report end of
    // file and the loop below would not finish.
    close(out[1]);

    termios saved{};
    // raw is true only once the old settings are in saved, so the restore after the loop never
    // writes back an empty termios.
    bool raw = interactive && isatty(0) && tcgetattr(0, &saved) == 0;
    if (raw) {
        termios t = saved;
        // Raw mode passes each key on at once, unechoed, and Ctrl-C arrives as byte 3 instead of a
        // signal. It also turns output processing off, so the next line restores it to have "\n"
        // return to the left margin.
        cfmakeraw(&t);
        t.c_oflag |= OPOST | ONLCR;
        tcsetattr(0, TCSANOW, &t);
    }
    std::string console;
    std::ofstream console_log(fs::path(dir) / "console.log", std::ios::binary);
    bool done = false;
    while (!done) {
        // poll skips a negative descriptor and leaves its revents at 0, so the scripted run never
        // watches the keyboard.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {interactive ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, 500) < 0) continue;
        // Any event counts, not just POLLIN: when the last writer closes, poll may report only a
        // hang-up, and the read that then returns 0 is what ends the loop.
        if (fds[0].revents != 0) {
            char buf[4096];
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r <= 0) {
                done = true;
            } else {
                console.append(buf, static_cast<std::size_t>(r));
                console_log.write(buf, r);
                console_log.flush();
                if (!interactive) {
                    std::fwrite(buf, 1, static_cast<std::size_t>(r), stdout);
                    std::fflush(stdout);
                }
            }
        }
        if (interactive && fds[1].revents != 0) {
            char buf[256];
            ssize_t r = read(0, buf, sizeof buf);
            if (r <= 0) continue;
            if (std::memchr(buf, 3, static_cast<std::size_t>(r)) != nullptr) {  // Ctrl+C ends the demo
                // The loop goes on after the signal and ends when the pipe closes, so the terminal
                // is still restored and the report printed. Other keys in the same read are
                // dropped.
                kill(pid, SIGTERM);
                continue;
            }
            sim.far_end_send(std::string(buf, static_cast<std::size_t>(r)));
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (raw) tcsetattr(0, TCSANOW, &saved);
    modemsim::LineState st = sim.state();

    heading("What the caller saw on the first call");
    const std::string caller_saw = sim.received("caller");
    std::printf("%s\n", visible(caller_saw).c_str());
    if (caller_saw.find("ATQ0Z") != std::string::npos)
        std::printf("(The ATQ0Z lines, the noise (the same command at other rates) and the +++ at the end are the "
                    "door's modem reset: its first pass talks to the modem through the live call, so the modem "
                    "passes them on to the caller until +++ brings it to command mode and the door hangs up.)\n");
    // The far end of the call-back is named by the digits the modem dialled.
    std::string dialled = number;
    for (const modemsim::LogEntry& e : sim.log())
        if (e.kind == modemsim::Kind::Dial) dialled = e.text;
    heading("What the person who answered the call-back saw");
    std::printf("%s\n", visible(sim.received(dialled)).c_str());
    for (const char* f : {"user.dat", "validate.log", "activity.log", "validate.requests"}) {
        heading(f);
        fs::path p = fs::path(dir) / f;
        std::printf("%s", fs::exists(p) ? slurp(p).c_str() : "(not written)\n");
    }
    heading("Result");
    // An end by signal is shown the way a shell does it: SIGTERM, 15, gives 128 + 15 = 143.
    std::printf("quor exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::printf("DTR at the end: %s, carrier: %s — %s\n", st.dtr ? "raised" : "dropped", st.dcd ? "up" : "down",
                st.dcd ? "the caller is back at the BBS, still on line" : "the line is hung up");
    std::printf("The BBS directory stays at %s\n", dir.c_str());
    // 0 means quor itself exited with 0; any other end of quor gives 1, while 2 is kept for a demo
    // that could not be set up.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
