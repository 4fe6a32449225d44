// quor-modemcheck run as the sysop runs it, against simulated modems with one fault each: the
// lines it prints (one per check, in order) and its exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "clock.hpp"
#include "modemsim.hpp"

// Runs the built quor-modemcheck program as a child process and holds its exit status, standard
// output and standard error against tables of expected results. Each table row sets up a simulated
// modem or gives a device; the parameterised test prepares it, hands its address to the child in
// QUOR_COM1 and compares the printed lines by their beginnings, in order. Two tables feed that one
// test body: the first runs the checks at full length, the second passes --quick. The last test
// uses no modem and covers the version, the help and refused command lines.
extern char** environ;

namespace {

// A failed pipe or spawn also leaves status at -1 and both strings empty. A row that accepts any
// status still fails then, since the number of printed lines does not match.
struct Outcome {
    int status = -1;  // exit status, -1 when it did not end normally
    std::string out, err;
};

// Runs the program with QUOR_COM1 set to `device`; kills it after `limit_ms`.
Outcome run_modemcheck(const std::string& device, const std::vector<std::string>& args, int limit_ms = 240000) {
    std::vector<std::string> env{"QUOR_COM1=" + device};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("QUOR_COM1=", 0) != 0) env.emplace_back(*e);
    std::vector<std::string> argv{build_paths::modemcheck};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cvec = [](std::vector<std::string>& v) {
        std::vector<char*> c;
        for (auto& s : v) c.push_back(s.data());
        c.push_back(nullptr);
        return c;
    };
    std::vector<char*> cargv = cvec(argv), cenv = cvec(env);
    int out[2], err[2];
    Outcome r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, build_paths::modemcheck, &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) return r;
    kit::ms_t deadline = kit::now_ms() + limit_ms;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0 && kit::now_ms() < deadline) {
        if (poll(fds, 2, static_cast<int>(deadline - kit::now_ms())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[512];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) kill(pid, SIGKILL);
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A newline at the very end adds no empty entry: "a\nb\n" gives two lines. The size can therefore
// be compared directly with the number of checks a row expects.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// What the modem on COM1 is: a simulated modem set up by `setup`, or a device path.
struct Case {
    const char* name;
    std::function<void(modemsim::Config&)> setup;  // null: `device` instead of a simulator
    const char* device;
    std::vector<std::string> args;
    int status;  // the exit status; -1: any
    std::vector<std::string> lines;  // each printed line starts with its entry, in this order
    std::vector<std::string> says{};  // and the output holds each of these
    std::vector<std::string> tells{};  // and standard error each of these
};

// Changes nothing but must not be null, since a null setup selects the device path.
void good(modemsim::Config&) {}

const Case cases[] = {
    {"GoodModem", good, nullptr, {"1"}, 0,
     {"port: ok COM1 is rfc2217://", "rates: ok OK at 2400, 300", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: ok \"2400\" is taken for MOD_2400",
      "init: ok every command answered OK", "dcd: ok", "dial: skipped", "dtr: skipped"}},
    {"GoodModemDialled", good, nullptr, {"1", "--dial", "555-1234"}, 0,
     {"port: ok", "rates: ok", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: ok", "init: ok", "dcd: ok", "dial: ok dialled ATQ0DT555-1234: CONNECT 2400, carrier up",
      "dtr: ok the carrier went"},
     {},
     {"the door waits up to 84 s (2 x (dial-wait 40 + S6 2)) for the modem's result"}},
    // A call left up: the door's reset escapes to command mode and hangs up first.
    {"ModemLeftOnLine", [](modemsim::Config& c) { c.caller_on_line = true; }, nullptr, {"1"}, 0,
     {"port: ok", "rates: ok OK at 2400, 300", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: ok", "init: ok", "dcd: ok", "dial: skipped",
      "dtr: skipped"}},
    {"NoAnswerAtRate", good, nullptr, {"1", "--baud", "9600"}, 1,
     {"port: ok", "rates: PROBLEM no answer at RATE 9600; OK at 300, 2400; no answer at 4800", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: ok", "init: ok", "dcd: ok",
      "dial: skipped", "dtr: skipped"}},
    // A serial side locked at 38400, as modems of today run: only that RATE reaches it.
    {"LockedAt38400", [](modemsim::Config& c) { c.locked_speed = 38400; }, nullptr, {"1", "--baud", "38400"}, 0,
     {"port: ok", "rates: ok OK at 38400; no answer at 300, 2400, 4800, 57600, 115200, 230400", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: ok",
      "init: ok every command answered OK at 38400", "dcd: ok", "dial: skipped", "dtr: skipped"}},
    {"LockedAt38400BbsSays2400", [](modemsim::Config& c) { c.locked_speed = 38400; }, nullptr, {"1"}, 1,
     {"port: ok", "rates: PROBLEM no answer at RATE 2400; OK at 38400; no answer at 300, 4800, 57600, 115200, 230400",
      "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2", "model: skipped (the modem answered at none of the rates the door tries)", "init: skipped", "dcd: ok",
      "dial: skipped", "dtr: skipped"}},
    {"RefusedInit", [](modemsim::Config& c) { c.faults.no_ampersand = true; }, nullptr, {"1"}, 1,
     {"port: ok", "rates: ok", "profile: ok ATSn? shows S2=43 S7=50 S12=50", "model: ok", "init: PROBLEM refused: ATQ0&FX4 (ERROR), ATQ0&C1&D2 (ERROR); fix: ", "dcd: ok", "dial: skipped",
      "dtr: skipped"}},
    {"DcdAlwaysOn", [](modemsim::Config& c) { c.faults.dcd_always_on = true; }, nullptr, {"1"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok",
      "dcd: PROBLEM DCD is up with the modem on hook though its profile has &C1, so every failed call-back would look "
      "connected; fix: set the modem's DCD switch to follow the carrier, or use a cable that does not tie DCD high",
      "dial: skipped", "dtr: skipped"}},
    {"DtrIgnored", [](modemsim::Config& c) { c.faults.ignores_dtr = true; }, nullptr, {"1", "--dial", "5551234"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok", "dial: ok",
      "dtr: PROBLEM the carrier stayed up 2 s after DTR dropped"}},
    {"BusyNumber", good, nullptr, {"1", "--dial", "5559999"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5559999: BUSY, carrier down; fix: ", "dtr: skipped (no connection"}},
    {"SilentModem", [](modemsim::Config& c) { c.faults.silent = true; }, nullptr, {"1"}, 1,
     {"port: ok", "rates: PROBLEM OK at none; no answer at 2400, 300, 4800", "profile: skipped (no modem answered)",
      "model: skipped (no modem answered)", "init: skipped (no modem answered)", "dcd: skipped (no modem answered)",
      "dial: skipped", "dtr: skipped"}},
    {"PortDoesNotOpen", nullptr, "/nonexistent/ttyS9", {"1", "--dial", "5551234"}, 2,
     {"port: PROBLEM COM1 (/nonexistent/ttyS9) does not open: ", "rates: skipped", "profile: skipped", "model: skipped", "init: skipped",
      "dcd: skipped", "dial: skipped", "dtr: skipped"}},
    // A pty carries data but no modem-control lines; here nothing answers on its other side.
    {"PtyWithoutModemLines", nullptr, "pty", {"1"}, 1,
     {"port: ok", "rates: PROBLEM", "profile: skipped (no modem answered)", "model: skipped", "init: skipped",
      "dcd: ok the device has no modem-control lines", "dial: skipped",
      "dtr: skipped (no DTR on this line: the door hangs up by +++ and ATH)"},
     {"; fix: check that the program serving "}},
};

// GoogleTest finds this through the type's namespace and prints the row's name; otherwise it would
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ModemCheck : public ::testing::TestWithParam<Case> {};

TEST_P(ModemCheck, PrintsEachCheckAndExits) {
    const Case& c = GetParam();
    std::unique_ptr<modemsim::Simulator> sim;
    int master = -1;
    std::string device = c.device != nullptr ? c.device : "";
    if (c.setup) {
        modemsim::Config cfg;
        cfg.caller_on_line = false;  // the sysop's modem, idle
        cfg.numbers["5551234"] = {modemsim::Outcome::answer, 2000, {}};
        cfg.numbers["5559999"] = {modemsim::Outcome::busy, 2000, {}};
        c.setup(cfg);
        sim = std::make_unique<modemsim::Simulator>(cfg);
        std::string err;
        ASSERT_TRUE(sim->start(&err)) << err;
        device = sim->url();
    } else if (device == "pty") {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        device = ptsname(master);
    }
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "{device}") a = device;
    Outcome r = run_modemcheck(device, args);
    if (master >= 0) close(master);
    std::vector<std::string> got = lines_of(r.out);
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    for (const std::string& text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    for (const std::string& text : c.tells) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    ASSERT_EQ(got.size(), c.lines.size()) << r.out << r.err;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << "line " << i + 1 << ": " << got[i] << "\nexpected: " << c.lines[i];
        // A check that waits says what it is doing first.
        std::string name = got[i].substr(0, got[i].find(':'));
        bool waited = got[i].find(": skipped") == std::string::npos && got[i].find("no modem-control lines") == std::string::npos;
        if (waited && (name == "rates" || name == "profile" || name == "model" || name == "dcd" || name == "dial")) {
            EXPECT_NE(r.err.find("quor-modemcheck: " + name + ": "), std::string::npos) << name << "\n" << r.err;
        }
    }
}

// The generator puts the row's name in place of an index, as in
// Modems/ModemCheck.PrintsEachCheckAndExits/GoodModem.
INSTANTIATE_TEST_SUITE_P(Modems, ModemCheck, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Stored profiles and ways of real modems against the cause the check names, with its short
// pauses (the simulator answers at once).
modemsim::Config& profile(modemsim::Config& c, const char* stored) {
    // Written like a command line without its AT. Returning the config lets a row set another
    // field in the same expression, as TodaysModemWithD3 does with model_reply.
    c.behaviours.stored_profile = stored;
    return c;
}

// PORT as the door takes it ({device}: the simulator's), and modems of every family.
const Case lines[] = {
    // A soft modem on a pty: nothing to mend in a cable; the call is read from the results.
    {"SoftModemOnPtyByPath", [](modemsim::Config& c) { c.protocol = modemsim::Protocol::pty; }, nullptr,
     {"{device}", "--quick", "--dial", "5551234"}, 0,
     {"port: ok the line is /dev/pts/", "rates: ok", "profile: ok", "model: ok", "init: ok",
      "dcd: ok the device has no modem-control lines", "dial: ok dialled ATQ0DT5551234: CONNECT 2400, carrier up",
      "dtr: skipped (no DTR on this line: the door hangs up by +++ and ATH)"}},
    {"NetworkPortWithoutDcd", [](modemsim::Config& c) { c.behaviours.no_dcd = true; }, nullptr,
     {"{device}", "--quick", "--dial", "5551234"}, 1,
     {"port: ok the line is rfc2217://", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5551234: CONNECT 2400, carrier down; DCD never rose after CONNECT: set `carrier "
      "results` in screen.cfg; fix: ",
      "dtr: skipped"}},
    // Wi-Fi modem firmware: there and answering, only not to the door's commands.
    // The door never dials it, so neither does the check.
    {"AnswersErrorToReset", [](modemsim::Config& c) { c.behaviours.reset_error = true; }, nullptr,
     {"1", "--quick", "--dial", "5551234"}, 1,
     {"port: ok", "rates: PROBLEM answers ERROR at 2400, 300 to ATQ0Z; it takes only AT and ATDT, as Wi-Fi modem firmware "
                  "does (ERROR to ATZ, ATI0, ATE0); no answer at ",
      "profile: ", "model: skipped (the modem answers ERROR to the door's reset)",
      "init: skipped (the modem answers ERROR to the door's reset)", "dcd: ",
      "dial: skipped (the modem answers ERROR to the door's reset)", "dtr: skipped"}},
    // Dials refused in the words of other families: their own cause, no phone line to check.
    {"GsmModuleRefusesTheDial", [](modemsim::Config& c) { c.behaviours.final_text = "+CME ERROR: SIM PIN required"; },
     nullptr, {"1", "--quick", "--dial", "5551234"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5551234: +CME ERROR: SIM PIN required, carrier down: the GSM module refused the "
      "call; fix: what its error says (a SIM PIN: ",
      "dtr: skipped"}},
    {"IsdnAdapterWithoutMsn", [](modemsim::Config& c) { c.behaviours.final_text = "NO MSN/EAZ"; }, nullptr,
     {"1", "--quick", "--dial", "5551234"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5551234: NO MSN/EAZ, carrier down: the ISDN adapter has no number of its own (MSN or "
      "EAZ) to call from; fix: set the adapter's own number",
      "dtr: skipped"}},
    // Stored at X0, and not set otherwise by the door (a model it does not know): a busy line
    // says NO CARRIER.
    {"StoredX0", [](modemsim::Config& c) { profile(c, "X0").model_reply = "56000"; }, nullptr,
     {"1", "--quick", "--dial", "5559999"}, 1,
     {"port: ok", "rates: ok", "profile: PROBLEM the modem is stored at X0: a busy line ends in NO CARRIER, not BUSY; "
                               "fix: store ATX4&W in the modem's profile",
      "model: ok", "init: ", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5559999: NO CARRIER, carrier down: the modem is at X0, which reports a busy line as "
      "NO CARRIER; fix: store ATX4&W in the modem's profile",
      "dtr: skipped"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, ModemCheck, ::testing::ValuesIn(lines),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

const Case profiles[] = {
    {"ResultsOff", [](modemsim::Config& c) { profile(c, "Q1"); }, nullptr, {"1", "--quick"}, 1,
     {"port: ok", "rates: ", "profile: PROBLEM results are off in the stored profile (Q1), so the door's commands get no OK; "
                             "fix: store ATQ0&W in the modem's profile",
      "model: ", "init: ", "dcd: ", "dial: skipped", "dtr: skipped"}},
    // Every other fault of a stored profile at once: each named, one command mends them all.
    {"EscapeGuardDtrAndDcd", [](modemsim::Config& c) { profile(c, "S2=128S12=150&D3&C0"); }, nullptr, {"1", "--quick"}, 1,
     {"port: ok", "rates: ok", "profile: PROBLEM the escape is off in the stored profile (S2=128), so the door cannot end "
                               "a call left up with +++; ",
      "model: ok", "init: ok", "dcd: ok", "dial: skipped", "dtr: skipped"},
     {"; the escape's guard time is 3.0 s (S12=150), not under the door's pause of 1.5 s around +++; ",
      "; a DTR drop resets the modem to this profile (&D3), undoing the door's settings; ",
      "; DCD is forced on in the stored profile (&C0), so a failed call looks connected; ",
      "; fix: store ATS2=43S12=50&D2&C1&W in the modem's profile\n"}},
    // Fine, but worth knowing: the door waits for a slow reset.
    // The rates' own resets are quicker than this modem with --quick: their line varies.
    {"SlowReset", [](modemsim::Config& c) { c.behaviours.slow_reset_ms = 2500; }, nullptr, {"1", "--quick"}, -1,
     {"port: ok", "rates: ", "profile: ok AT&V shows S2=43 S7=50 S12=50 &C1 &D2; OK to ATZ after 2.", "model: ", "init: ",
      "dcd: ", "dial: skipped", "dtr: skipped"},
     {"(a slow reset: the door waits for it)\n"}},
    // A modem of today: its identification is none the door knows, and its &D3 stays.
    {"TodaysModemWithD3", [](modemsim::Config& c) { profile(c, "&D3").model_reply = "56000"; }, nullptr, {"1", "--quick"}, 1,
     {"port: ok", "rates: ok", "profile: PROBLEM a DTR drop resets the modem", "model: ok \"56000\" is taken for MOD_",
      "init: ", "dcd: ", "dial: skipped", "dtr: skipped"}},
    // With a longer dial-wait, as a screen.cfg for long-distance call-backs has it.
    {"Ringing", [](modemsim::Config& c) { c.behaviours.ringing_ms = 600; }, nullptr,
     {"1", "--quick", "--dial", "5551234", "--dial-wait", "60"}, -1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok", "dial: ", "dtr: "},
     {"(RINGING is the modem's report while the far end rings: fine, no result)"},
     {"the door waits up to 124 s (2 x (dial-wait 60 + S6 2))"}},
    // The far end hangs up as soon as it answers: the modem's NO CARRIER says so; no cable is to blame.
    {"CarrierLostAfterConnect", [](modemsim::Config& c) { c.numbers["5551234"].script = {{"", 0, "", true}}; }, nullptr,
     {"1", "--quick", "--dial", "5551234"}, 1,
     {"port: ok", "rates: ok", "profile: ok", "model: ok", "init: ok", "dcd: ok",
      "dial: PROBLEM dialled ATQ0DT5551234: CONNECT 2400", "dtr: skipped (no connection to drop)"},
     {": the carrier was lost after CONNECT (NO CARRIER), which is line noise or the far end hanging up, not the cable; "
      "fix: dial again"}},
    // No modem on a port whose DCD reads up: nothing to blame on a modem's profile.
    {"NoModemDcdUp", [](modemsim::Config& c) { c.faults.silent = c.faults.dcd_always_on = true; }, nullptr,
     {"1", "--quick", "--dial", "5551234"}, 1,
     {"port: ok", "rates: PROBLEM OK at none", "profile: skipped (no modem answered)", "model: skipped (no modem answered)",
      "init: skipped (no modem answered)", "dcd: skipped (no modem answered)", "dial: skipped (no modem answered)",
      "dtr: skipped (no modem answered)"}},
};

// A prefix of its own keeps the names apart from the first table's and lets these rows be run
// alone with a filter on Profiles/.
INSTANTIATE_TEST_SUITE_P(Profiles, ModemCheck, ::testing::ValuesIn(profiles),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A refused command line ends with 2, as does a port that does not open. The empty standard output
// tells them apart: no check has printed its line.
TEST(ModemCheckCommandLine, HelpVersionAndMistakes) {
    Outcome v = run_modemcheck("/dev/null", {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("quor-modemcheck ") + QUOR_VERSION + "\n");
    Outcome h = run_modemcheck("/dev/null", {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("usage: quor-modemcheck PORT", 0), 0u) << h.out;
    // In turn: no port, numbers that are no port, a name for a number, two ports, a rate missing,
    // not numeric or zero, letters in a phone number, 60 digits, and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"5"}, {"0"}, {"COM1"}, {"1", "2"}, {"1", "--baud"}, {"1", "--baud", "fast"}, {"1", "--baud", "0"},
        {"1", "--dial", "call-me"}, {"1", "--dial", std::string(60, '5')}, {"1", "--speed", "2400"},
    };
    for (const auto& args : bad) {
        Outcome r = run_modemcheck("/dev/null", args);
        // Names the failing command line in each message, as all of them share one loop.
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_TRUE(r.out.empty()) << shown << r.out;
        EXPECT_EQ(r.err.rfind("quor-modemcheck: ", 0), 0u) << shown << r.err;
    }
}

// A line another program holds, as the door finds it: the check names the holder first, by a
// lock under another name of the line (cu's LCK..N for /dev/pts/N) or by TIOCEXCL (as GNU
// screen holds it), writes nothing to the line, leaves the holder's lock, and makes none.
TEST(ModemCheckBusyLine, NamesTheHolderAndLeavesTheLine) {
    struct Held {
        const char* name;
        bool exclusive;  // TIOCEXCL on the line; else a lock file under the line's last name
    };
    for (const Held& c : {Held{"lock under another name", false}, Held{"TIOCEXCL", true}}) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/quor-mcbusy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string lockdir = tmpl;
        setenv("QUOR_LOCKDIR", lockdir.c_str(), 1);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        // The holder: a process of its own with the line open (and marked exclusive).
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || (c.exclusive && ioctl(fd, TIOCEXCL) != 0)) _exit(1);
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        const std::string cu_lock = lockdir + "/LCK.." + slave.substr(slave.rfind('/') + 1);
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(holder));
        if (!c.exclusive) std::ofstream(cu_lock) << text;

        Outcome r = run_modemcheck(slave, {"1", "--quick"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const std::string head = "port: PROBLEM COM1 (" + slave + ") does not open: " + slave +
                                 (c.exclusive ? " is in exclusive use by another program (TIOCEXCL): process "
                                              : " is locked by process ") +
                                 std::to_string(holder) + " (";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("ModemManager"), std::string::npos) << r.out;
        char buf[256];
        EXPECT_LE(read(master, buf, sizeof buf), 0) << "nothing was written to the line";
        std::size_t left = 0;
        for (const auto& e : std::filesystem::directory_iterator(lockdir)) {
            EXPECT_EQ(e.path().string(), cu_lock) << "only the holder's lock is there";
            ++left;
        }
        EXPECT_EQ(left, c.exclusive ? 0u : 1u);

        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(master);
        std::filesystem::remove_all(lockdir);
        unsetenv("QUOR_LOCKDIR");
    }
}

}  // namespace
