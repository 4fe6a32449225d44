// The simulator's script language and its command line: a scripted caller and answerer, the
// log written to a file, and malformed scripts refused with the line at fault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "build_paths.hpp"
#include "net_fixture.hpp"
#include "script.hpp"

// Tests the simulator from two sides. The parser is called in-process on script text, checked by
// the fields it fills or the error it returns. The real command is then spawned as a child
// process, with a script written to the temporary directory, and a kit line connects to it as a
// client. Those tests follow one order: write the script, spawn, connect with retries, talk, let
// go of the line, wait for the exit status, and only then judge what the process left on disk.
extern char** environ;

using namespace modemsim;

TEST(ModemsimScript, StatementsFillTheConfig) {
    Config c;
    std::string err;
    // In a raw string the backslashes reach the parser untouched, so \r and \x41 are decoded by
    // the script language and not by C++. That is why the sends below are expected as a carriage
    // return and as the letter A.
    ASSERT_TRUE(parse_script(R"(# a demo line
protocol ip232
speed 1200
model "1200"
caller wait "Choice" delay 500 send "1\r"
caller send "\x41" hangup
number 5551234 answer delay 3000
number 5551234 wait "did you call" send "Y"
number 5559999 busy
other silence delay 10
fault ignores-dtr
fault silent
factory c0d0
dial instant
lock-speed 57600
ringing 6000
reports
connect-text "CONNECT 2400/ARQ/V42BIS"
line-end lf
late-echo 300
reset-noise
slow-reset 2600
deaf-after-ok 600
escape-hangs-up
spaced-dial-tone
stored-profile "AT&D3S2=128"
number 5550000 delayed
number 5550001 blacklisted
final-text "+CME ERROR: 30"
reset-error
no-dcd
one-line-connect
)",
                             c, err))
        << err;
    EXPECT_EQ(c.protocol, Protocol::ip232);
    EXPECT_EQ(c.caller_speed, 1200);
    EXPECT_EQ(c.model_reply, "1200");
    // An ASSERT, because the checks below index the vector: each caller line adds one step, in
    // script order.
    ASSERT_EQ(c.caller.size(), 2u);
    EXPECT_EQ(c.caller[0].wait_for, "Choice");
    EXPECT_EQ(c.caller[0].delay_ms, 500);
    EXPECT_EQ(c.caller[0].send, "1\r");
    EXPECT_EQ(c.caller[1].send, "A");
    EXPECT_TRUE(c.caller[1].hang_up);
    // The two statements for 5551234 add up. The second brings a wait and a send but no delay, and
    // must leave the 3000 ms of the first in place.
    EXPECT_EQ(c.numbers["5551234"].delay_ms, 3000);
    ASSERT_EQ(c.numbers["5551234"].script.size(), 1u);
    EXPECT_EQ(c.numbers["5551234"].script[0].send, "Y");
    EXPECT_EQ(c.numbers["5559999"].outcome, Outcome::busy);
    EXPECT_EQ(c.other_numbers.outcome, Outcome::silence);
    EXPECT_EQ(c.other_numbers.delay_ms, 10);
    EXPECT_TRUE(c.faults.ignores_dtr && c.faults.silent);
    // Faults the script does not name must stay off, so a parser that set the wrong flag is
    // noticed.
    EXPECT_FALSE(c.faults.dcd_always_on || c.faults.no_ampersand);
    EXPECT_TRUE(c.factory_c0d0);
    EXPECT_TRUE(c.instant_dial);
    EXPECT_EQ(c.locked_speed, 57600);
    const Behaviours& b = c.behaviours;
    EXPECT_EQ(b.ringing_ms, 6000);
    EXPECT_TRUE(b.connect_reports && b.reset_noise && b.escape_hangs_up && b.spaced_dial_tone);
    EXPECT_EQ(b.connect_text, "CONNECT 2400/ARQ/V42BIS");
    EXPECT_EQ(b.line_end, LineEnd::lf);
    EXPECT_EQ(b.late_echo_ms, 300);
    EXPECT_EQ(b.slow_reset_ms, 2600);
    EXPECT_EQ(b.deaf_after_ok_ms, 600);
    EXPECT_EQ(b.stored_profile, "AT&D3S2=128");
    EXPECT_EQ(b.final_text, "+CME ERROR: 30");
    EXPECT_TRUE(b.reset_error && b.no_dcd && b.one_line_connect);
    EXPECT_EQ(c.numbers["5550000"].outcome, Outcome::delayed);
    EXPECT_EQ(c.numbers["5550001"].outcome, Outcome::blacklisted);
    // The same Config is parsed into again, so c1d2 has to clear the flag that c0d0 set, not
    // merely leave a default alone.
    ASSERT_TRUE(parse_script("factory c1d2", c, err)) << err;
    EXPECT_FALSE(c.factory_c0d0);
}

TEST(ModemsimScript, MalformedLinesAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"speed 12", "line 1: speed must be"},
        {"\n\ncaller send \"open", "line 3: unterminated text"},
        {"caller send", "needs a value"},
        {"caller jump", "unknown word \"jump\""},
        {"number 555 busy delay", "OUTCOME [delay MS]"},
        {"other maybe", "unknown outcome"},
        {"protocol x25", "unknown or incomplete"},
        {"caller send \"\\x\"", "hex digits"},
        {"caller delay 99999999999", "delay must be"},
        {"fault loud", "unknown fault \"loud\" (known: dcd-always-on"},
        {"lock-speed 460800", "line 1: lock-speed must be 300 to 230400"},
        {"factory c0d2", "unknown or incomplete"},
        {"dial later", "unknown or incomplete"},
        {"ringing", "line 1: ringing takes MS"},
        {"reports yes", "reports takes no value"},
        {"slow-reset 20000", "slow-reset: wants 1 to 10000 ms, not \"20000\""},
        {"final-text \"\"", "final-text is 1 to 60 printable characters"},
        {"final-text \"NO\\x07BELL\"", "final-text is 1 to 60 printable characters"},
        {"late-echo -5", "late-echo: wants 1 to 5000 ms"},
        {"line-end crcr", "line-end is cr, lf or crlf"},
        {"connect-text \"BUSY\"", "starting CONNECT"},
        {"stored-profile \"&D3DT5551234\"", "is not a stored profile"},
        {"stored-profile \"S2=999\"", "is not a stored profile"},
    };
    for (const auto& [text, why] : cases) {
        // A fresh Config and error text for each case, so nothing left by one refused script can
        // help or hide the next.
        Config c;
        std::string err;
        EXPECT_FALSE(parse_script(text, c, err)) << text;
        EXPECT_NE(err.find(why), std::string::npos) << text << " -> " << err;
    }
}

namespace {

// Starts the real command with `args` (standard error into `errfile`); -1 when it cannot.
pid_t spawn_modemsim(const std::vector<std::string>& args, const std::string& errfile) {
    std::vector<std::string> words{build_paths::modemsim};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must be complete before this loop and
    // outlive the spawn call; growing it later could leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 is opened with O_TRUNC, so the error file holds the words of the latest run
    // only and can be shared by several runs in turn.
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, and leaves pid unspecified on failure, hence
    // the reset.
    if (posix_spawn(&pid, build_paths::modemsim, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Its exit status once it has ended (within 5 s; killed and -1 otherwise).
int exit_status(pid_t pid) {
    int status = 0;
    kit::ms_t deadline = kit::now_ms() + 5000;
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && kit::now_ms() < deadline) kit::sleep_ms(20);
    // Zero means the child still runs at the deadline. The second waitpid blocks until it has
    // ended, so no zombie is left behind.
    if (w == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal also gives -1, so a caller expecting 0 demands an orderly exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kit's COM1 on the command's address, once it listens (within 5 s).
std::unique_ptr<KitLine> line_to(const std::string& listen) {
    std::unique_ptr<KitLine> line;
    kit::ms_t deadline = kit::now_ms() + 5000;
    while (true) {
        line = std::make_unique<KitLine>("rfc2217://" + listen);
        // Past the deadline the last failed attempt is returned, never null, so callers must check
        // rc and can still report the open error.
        if (line->rc == 0 || kit::now_ms() > deadline) return line;
        // Without this the next make_unique would build its line while the failed one still
        // existed, both for the same port.
        line.reset();
        kit::sleep_ms(50);
    }
}

std::string file_text(const std::string& path) {
    std::stringstream s;
    // A file that cannot be opened yields an empty string, so a missing log shows up as text not
    // found.
    s << std::ifstream(path).rdbuf();
    return s.str();
}

}  // namespace

// Runs the real command with a script and plays the door's side through the kit.
TEST(ModemsimCommand, ScriptedCallerAndLogFile) {
    std::string dir = ::testing::TempDir();
    std::string script = dir + "/modemsim_cli.script", logfile = dir + "/modemsim_cli.log",
                errfile = dir + "/modemsim_cli.err";
    // The temporary stream is closed at the end of the statement, so the script is whole on disk
    // before the command starts.
    std::ofstream(script) << "caller wait \"Choice?\" delay 50 send \"1\"\nnumber 5551234 busy delay 100\n";
    std::string listen = "127.0.0.1:" + std::to_string(closed_port());
    pid_t pid = spawn_modemsim({"--listen", listen, "--script", script, "--log", logfile, "--once"}, errfile);
    ASSERT_GT(pid, 0);
    {
        // The line lives only in this block. Its end is the client leaving, which --once needs;
        // held any longer, the wait for the exit status would run out.
        std::unique_ptr<KitLine> line = line_to(listen);
        ASSERT_EQ(line->rc, 0) << open_error_a1(1);
        line->send("Choice? ");
        EXPECT_TRUE(line->read_until("1", 3000));
    }
    EXPECT_EQ(exit_status(pid), 0) << "modemsim did not end after the client left (--once)";
    // Read after the process has ended, when nothing more can be written to the log.
    std::string log = file_text(logfile);
    EXPECT_NE(log.find("to-far-end "), std::string::npos) << log;
    EXPECT_NE(log.find("from-far-end 1"), std::string::npos) << log;
    EXPECT_NE(log.find("disconnect"), std::string::npos) << log;
}

// The ways of real modems as options: refused with a reason when wrong, and in force when
// right (here a stored profile of V0 and &D3 with LF line ends, as AT&V shows it).
TEST(ModemsimCommand, BehaviourOptions) {
    std::string dir = ::testing::TempDir();
    std::string errfile = dir + "/modemsim_ways.err", script = dir + "/modemsim_ways.script";
    // Besides wrong values, these cover a missing value and a surplus one: --reports takes none,
    // so yes is read as an option of its own.
    const std::pair<std::vector<std::string>, const char*> bad[] = {
        {{"--slow-reset", "soon"}, "slow-reset: wants 1 to 10000 ms, not \"soon\""},
        {{"--stored-profile", "DT5551234"}, "is not a stored profile"},
        {{"--ringing"}, "--ringing needs a value"},
        {{"--reports", "yes"}, "unknown option yes"},
    };
    for (const auto& [args, why] : bad) {
        std::vector<std::string> all{"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = spawn_modemsim(all, errfile);
        ASSERT_GT(pid, 0);
        // Status 2 is for a refused command line; a --pty path that is already taken ends with 1
        // in the test further down.
        EXPECT_EQ(exit_status(pid), 2) << why;
        EXPECT_NE(file_text(errfile).find(why), std::string::npos) << file_text(errfile);
    }
    std::ofstream(script) << "caller off\n";
    std::string listen = "127.0.0.1:" + std::to_string(closed_port());
    pid_t pid = spawn_modemsim({"--listen", listen, "--script", script, "--stored-profile", "V0&D3", "--line-end", "lf",
                                "--reports", "--once"},
                               errfile);
    ASSERT_GT(pid, 0);
    {
        std::unique_ptr<KitLine> line = line_to(listen);
        ASSERT_EQ(line->rc, 0) << open_error_a1(1);
        line->send("AT&V\r");
        // V0 from the stored profile turns OK into the digit 0, and the lf option sets it between
        // line feeds. Waiting for it means the whole AT&V listing has arrived.
        EXPECT_TRUE(line->read_until("\n0\n", 3000)) << line->got;
        EXPECT_NE(line->got.find("STORED PROFILE 0:\nE1 Q0 V0 X4 &C1 &D3\nS00:000"), std::string::npos) << line->got;
    }
    EXPECT_EQ(exit_status(pid), 0);
}

// --pty PATH: the modem on a new pty behind a symlink at PATH, opened by its path as the door
// or a terminal program would, with no modem-control lines; the link goes when it ends. A
// path that is some other file is left alone. Here with a refusing ISDN adapter's words.
TEST(ModemsimCommand, PtyBehindASymlink) {
    std::string dir = ::testing::TempDir();
    std::string link = dir + "/modemsim_pty_link", errfile = dir + "/modemsim_pty.err",
                script = dir + "/modemsim_pty.script", logfile = dir + "/modemsim_pty.log";
    std::ofstream(script) << "caller off\n";
    ::unlink(link.c_str());
    // There is no --once here, so the process runs until the test sends SIGTERM.
    pid_t pid = spawn_modemsim({"--pty", link, "--script", script, "--log", logfile, "--final-text", "NO MSN/EAZ"},
                               errfile);
    ASSERT_GT(pid, 0);
    {
        std::unique_ptr<KitLine> line;
        // Unlike line_to, this loop drops each failed line, so running out of time leaves a null
        // pointer, which the ASSERT after it catches.
        for (kit::ms_t deadline = kit::now_ms() + 5000; kit::now_ms() < deadline; kit::sleep_ms(50)) {
            line = std::make_unique<KitLine>(link);
            if (line->rc == 0) break;
            line.reset();
        }
        ASSERT_TRUE(line != nullptr) << file_text(errfile);
        int dcd = 0;
        EXPECT_EQ(getdcd_a1(1, &dcd), A1_BADVALUE) << "no modem-control lines";
        take_notice_a1(1);
        line->send("ATDT5551234\r");
        EXPECT_TRUE(line->read_until("NO MSN/EAZ\r\n", 3000)) << line->got;
    }
    kill(pid, SIGTERM);
    // Status 0 after SIGTERM means the command caught the signal and exited by itself; death by
    // the signal would read as -1.
    EXPECT_EQ(exit_status(pid), 0);
    struct stat st{};
    // lstat looks at the link itself. stat would follow it and fail on a dangling link too,
    // passing even if the link had been left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";

    // The link is gone by now, so this creates a regular file at the path instead of writing
    // through to a pty.
    std::ofstream(link) << "a sysop's file\n";
    pid = spawn_modemsim({"--pty", link, "--script", script}, errfile);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status(pid), 1);
    EXPECT_NE(file_text(errfile).find(link + " is there and is no link"), std::string::npos) << file_text(errfile);
    // The refusal must come before anything is removed or written, so the contents are compared as
    // well as the message.
    EXPECT_EQ(file_text(link), "a sysop's file\n");
    ::unlink(link.c_str());
}
