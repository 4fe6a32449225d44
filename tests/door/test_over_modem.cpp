// The door over the modem simulator (RFC 2217): what each way out leaves on the line (DTR
// kept or dropped, carrier), and whole call-back verifications with their outcomes. The
// call-backs take the modem dialogue's own pauses (reset passes, guard times, the carrier
// wait), about 45 s each; every case is a test of its own so ctest runs them side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door_harness.hpp"
#include "modemsim.hpp"

using door_test::DoorRun;
namespace fs = std::filesystem;

namespace {

using door_test::kNumber;
using door_test::step;

struct Line {
    modemsim::Config cfg;
    SETUP_REC rec = door_test::test_setup();
    std::map<std::string, std::string> files = door_test::basic_files();
    std::string validate = "exit 0";  // the sample validation program's body; empty: none
    std::string dir;
    std::unique_ptr<modemsim::Simulator> sim;
    DoorRun run;
    int status = -1;

    Line() {
        files["exit.txt"] = "Goodbye \\%K\n";
        cfg.caller = {step("3) Hang up", "1"), step("Enter phone number", kNumber), step("correct?", "y")};
        modemsim::Number n;
        n.outcome = modemsim::Outcome::answer;
        n.delay_ms = 1500;
        // Answer once the whole question is out: the door empties its input after asking.
        n.script = {step("BBS? ", "Y")};
        cfg.numbers[kNumber] = n;
    }

    void go(const std::vector<std::string>& args = {"c", "Night_Owl", "10", "1", "2400"}, int timeout_ms = 150000) {
        dir = door_test::make_bbs_dir(nullptr, files);
        if (std::string(field_text(rec.path)) == "/tmp") field_store(rec.path, dir);
        door_test::write_setup_dat(dir, rec);
        if (!validate.empty()) door_test::write_validate(dir, validate);
        sim = std::make_unique<modemsim::Simulator>(cfg);
        std::string err;
        ASSERT_TRUE(sim->start(&err)) << err;
        run.start(dir, args, {{"PATH", "/usr/bin:/bin"}}, sim->url());
        status = run.wait_exit(timeout_ms);
        // The simulator sees the close a moment after the door has gone.
        sim->wait_for([](const std::vector<modemsim::LogEntry>& log) {
            return !log.empty() && log.back().kind == modemsim::Kind::Disconnect;
        }, 3000);
    }

    std::string file(const std::string& name) const { return door_test::read_file(dir + "/" + name); }
    std::string far_end() const { return sim->received(kNumber); }
    bool logged(const std::string& text) const { return file("activity.log").find(text) != std::string::npos; }
    bool dtr_kept() const { return sim->state().dtr && sim->state().dcd; }
};

}  // namespace

// Ways out of the menu: only choice 2 and a number verified before keep the caller on line.
TEST(DoorOverModem, MenuWaysOutKeepOrDropTheCall) {
    struct Case {
        const char* name;
        const char* user;
        std::vector<modemsim::Step> caller;
        bool kept;
    } cases[] = {
        {"choice 2", "Night_Owl", {step("3) Hang up", "2")}, true},
        {"Enter", "Night_Owl", {step("3) Hang up", "\r")}, true},
        {"choice 3", "Night_Owl", {step("3) Hang up", "3")}, false},
        {"forbidden name", "Hancock", {step("3) Hang up", "2")}, false},
        {"number found", "Night_Owl", {step("3) Hang up", "1"), step("phone number", "5556789"), step("correct?", "\r")}, true},
        {"number refused", "Night_Owl", {step("3) Hang up", "1"), step("phone number", "5551234"), step("correct?", "Y")}, false},
    };
    for (const Case& c : cases) {
        Line line;
        line.cfg.caller = c.caller;
        line.files["user.dat"] = "5556789 OLD 1/1/1994 00:00:00\r\n";
        line.go({"m", c.user, "10", "1", "2400"}, 30000);
        EXPECT_EQ(line.status, 0) << c.name;
        EXPECT_EQ(line.dtr_kept(), c.kept) << c.name << "\n" << line.run.console();
        EXPECT_EQ(line.sim->state().dcd, c.kept) << c.name;
    }
}

TEST(DoorOverModem, VerifiedAndKeptOnLine) {
    Line line;
    line.rec.delay = 2;
    line.go();
    EXPECT_EQ(line.status, 0);
    const std::string& con = line.run.console();
    EXPECT_NE(con.find("Hanging up\n\nWaiting to call back Night_Owl\n..\nDialing now\n"), std::string::npos) << con;
    EXPECT_NE(con.find("Connect response = 10, Checking for carrier\nCarrier found!\n"), std::string::npos) << con;
    EXPECT_NE(con.find("\nvalidate Night Owl /A20 /T60\n"), std::string::npos);
    EXPECT_NE(con.find("\r\nDoserror level = 0, from validate.com!\r\n"), std::string::npos);
    std::string far = line.far_end();
    EXPECT_NE(far.find("\r\nIs this Night_Owl, and did you call Night Owl BBS? "), std::string::npos) << far;
    EXPECT_NE(far.find("\r\nValidating you now!\r\n"), std::string::npos);
    EXPECT_NE(far.find("\r\nSuccessfully Validated!\r\n"), std::string::npos);
    EXPECT_NE(far.find("Goodbye Night_Owl\n\r"), std::string::npos);
    EXPECT_EQ(line.file("args"), "Night\nOwl\n/A20\n/T60\n");
    EXPECT_EQ(line.file("user.dat").substr(0, 18), "5550188 Night_Owl ");
    EXPECT_EQ(line.file("validate.log").substr(0, 18), "5550188 Night_Owl ");
    EXPECT_TRUE(line.logged("5550188 Night_Owl ") && line.logged(" Beginning dial back\r\n"));
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n"));
    EXPECT_TRUE(line.dtr_kept());
    // The first call ended during the reset: the caller's line saw the escape.
    EXPECT_NE(line.sim->received("caller").find("+++"), std::string::npos);
}

TEST(DoorOverModem, LongDistanceVerifiedThenDisconnected) {
    Line line;
    line.rec.long_dist = 1;
    line.rec.disconnect = 1;
    // An area code the numbering plan gives out (555 is none, and is refused as such).
    line.cfg.caller = {step("3) Hang up", "1"), step("Long Distance", "y"), step("Area Code", "212"),
                       step("correct?", "y"), step("phone number", kNumber), step("correct?", "y")};
    line.cfg.numbers["1," + std::string("212") + kNumber] = line.cfg.numbers[kNumber];
    line.cfg.numbers.erase(kNumber);
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.sim->wait_log(modemsim::Kind::Command, "ATQ0DT1,2125550188", 0));
    EXPECT_EQ(line.file("user.dat").substr(0, 21), "2125550188 Night_Owl ");
    EXPECT_EQ(line.file("validate.log").substr(0, 18), "5550188 Night_Owl ");
    EXPECT_TRUE(line.logged("2125550188 Night_Owl "));
    std::string far = line.sim->received("12125550188");
    // The exit screen comes before the hang-up; the hang-up is the modem's escape and H0, of
    // which the far end gets no command text.
    const std::size_t bye = far.find("\r\nNow disconnecting.  You will have to call us back.\r\n");
    EXPECT_NE(bye, std::string::npos) << far;
    EXPECT_NE(far.find("Goodbye Night_Owl", bye), std::string::npos) << far;
    EXPECT_EQ(far.find("AT"), std::string::npos) << far;
    EXPECT_EQ(line.run.console().find("Error hanging up"), std::string::npos) << line.run.console();
    EXPECT_FALSE(line.logged("Error hanging up after connect")) << line.file("activity.log");
    EXPECT_FALSE(line.logged("All attempts to disconnect failed!"));
    EXPECT_TRUE(line.sim->wait_log(modemsim::Kind::Call, "hung up: H0", 0));
    EXPECT_FALSE(line.sim->state().dcd);
    EXPECT_FALSE(line.dtr_kept());
}

// A caller whose name is a dial command, on a modem that ignores DTR: once the door has hung
// up, or the caller has while validate ran, the modem takes commands, and nothing of the
// caller's reaches it. The exit screen (with the name in it) goes while the call is up.
struct AtName {
    const char* name;
    int disconnect;
    const char* answer;
    bool exit_screen;  // the far end gets it
    bool hangs_up_validating = false;  // the caller hangs up while validate runs
};
std::ostream& operator<<(std::ostream& os, const AtName& c) { return os << c.name; }

class NameIsAnAtCommand : public ::testing::TestWithParam<AtName> {};

TEST_P(NameIsAnAtCommand, ModemDialsOnlyTheCallBack) {
    const AtName& c = GetParam();
    Line line;
    line.rec.disconnect = static_cast<std::int16_t>(c.disconnect);
    line.cfg.faults.ignores_dtr = true;
    line.cfg.numbers[kNumber].script = {step("BBS? ", c.answer)};
    if (c.hangs_up_validating) {
        line.validate = "sleep 3\nexit 0";
        line.cfg.numbers[kNumber].script.push_back(step("Validating you now", "", 300, true));
    }
    line.go({"c", "ATDT5550199", "10", "1", "2400"});
    EXPECT_EQ(line.status, 0);
    std::vector<std::string> dialled;
    for (const modemsim::LogEntry& e : line.sim->log())
        if (e.kind == modemsim::Kind::Dial) dialled.push_back(e.text);
    EXPECT_EQ(dialled, std::vector<std::string>{kNumber}) << line.file("activity.log");
    EXPECT_EQ(line.far_end().find("Goodbye ATDT5550199") != std::string::npos, c.exit_screen) << line.far_end();
    EXPECT_FALSE(line.sim->state().dcd);
}

INSTANTIATE_TEST_SUITE_P(Ways, NameIsAnAtCommand,
                         ::testing::Values(AtName{"validated_then_disconnected", 1, "Y", true},
                                           AtName{"answered_no", 0, "n", true},
                                           AtName{"gone_while_validating_kept", 0, "Y", false, true},
                                           AtName{"gone_while_validating_disconnect", 1, "Y", false, true}),
                         [](const ::testing::TestParamInfo<AtName>& i) { return std::string(i.param.name); });

// A caller who hangs up as the menu starts leaves the BBS's modem taking commands: the rest of
// the menu, with a name that is an AT command in it, must not reach it.
class CallerGoneDuringTheMenu : public ::testing::TestWithParam<modemsim::Protocol> {};

TEST_P(CallerGoneDuringTheMenu, GetsNoMoreOfIt) {
    Line line;
    line.cfg.protocol = GetParam();
    line.files["menu.txt"] = "MENU\r\n" + std::string(100, '-') + "\r\nfor \\%K\r\n1) Verify 2) Back 3) Hang up\r\n";
    line.cfg.caller = {step("MENU", "", 0, true)};
    line.go({"c", "ATDT5550199", "10", "1", "2400"}, 60000);
    EXPECT_EQ(line.status, 0);
    for (const modemsim::LogEntry& e : line.sim->log())
        EXPECT_NE(e.kind, modemsim::Kind::Dial) << e.text << "\n" << line.run.console();
    EXPECT_NE(line.run.console().find("\nCarrier lost: nothing more is sent to the line\n"), std::string::npos)
        << line.run.console();
    EXPECT_EQ(line.run.console().find("1) Verify"), std::string::npos) << line.run.console();
}

// The carrier tells over RFC 2217; on a pty only the modem's NO CARRIER does.
INSTANTIATE_TEST_SUITE_P(Lines, CallerGoneDuringTheMenu,
                         ::testing::Values(modemsim::Protocol::rfc2217, modemsim::Protocol::pty),
                         [](const ::testing::TestParamInfo<modemsim::Protocol>& i) {
                             return std::string(i.param == modemsim::Protocol::pty ? "pty" : "rfc2217");
                         });

// Call-backs that find no carrier return to the session, which tells the (gone) caller and
// drops the line.
TEST(DoorOverModem, BusyAndNoCarrierAreNotConnected) {
    for (auto [outcome, code] : {std::pair{modemsim::Outcome::busy, 7}, std::pair{modemsim::Outcome::no_carrier, 3}}) {
        Line line;
        line.cfg.numbers[kNumber].outcome = outcome;
        line.go();
        EXPECT_EQ(line.status, 0);
        EXPECT_NE(line.run.console().find("Connect response = " + std::to_string(code) + ", Checking for carrier\n"),
                  std::string::npos)
            << line.run.console();
        EXPECT_TRUE(line.logged(" failed to connect!\r\n"));
        const std::string why = code == 7 ? "BUSY" : "NO CARRIER";
        EXPECT_TRUE(line.logged(" Call-back not connected: " + why + "\r\n")) << line.file("activity.log");
        EXPECT_EQ(line.file("user.dat"), "") << "nothing recorded";
        EXPECT_FALSE(line.dtr_kept());
    }
}

// A modem as found today: its serial side locked at 38400, &F loading &C0 &D0, and (like a
// network modem) every dial answered at once. The caller's rate is the locked one.
modemsim::Config modem_of_today(modemsim::Config c) {
    c.caller_speed = 38400;
    c.locked_speed = 38400;
    c.factory_c0d0 = true;
    c.instant_dial = true;
    return c;
}

TEST(DoorOverModem, ModemOfTodayVerifiesAtItsLockedRate) {
    Line line;
    line.cfg = modem_of_today(line.cfg);
    line.go({"c", "Night_Owl", "10", "1", "38400"});
    EXPECT_EQ(line.status, 0);
    const std::string& con = line.run.console();
    // CONNECT 19200 is not among the kit's result codes; the carrier tells all the same.
    EXPECT_NE(con.find("Connect response = -1, Checking for carrier\nCarrier found!\n"), std::string::npos) << con;
    EXPECT_TRUE(line.sim->wait_log(modemsim::Kind::Command, "ATQ0&C1&D2", 0));
    EXPECT_EQ(line.sim->state().client_baud, 38400);
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
    EXPECT_TRUE(line.dtr_kept());
}

// Over ip232, a BUSY that came at once is the dial's result, and with &C1 restored no carrier
// is found where there is none.
TEST(DoorOverModem, ModemOfTodayBusyIsNoCarrier) {
    Line line;
    line.cfg = modem_of_today(line.cfg);
    line.cfg.protocol = modemsim::Protocol::ip232;
    line.cfg.numbers[kNumber].outcome = modemsim::Outcome::busy;
    line.go({"c", "Night_Owl", "10", "1", "38400"});
    EXPECT_EQ(line.status, 0);
    const std::string& con = line.run.console();
    EXPECT_NE(con.find("Connect response = 7, Checking for carrier\n"), std::string::npos) << con;
    EXPECT_EQ(con.find("Carrier found!"), std::string::npos) << con;
    EXPECT_TRUE(line.logged(" failed to connect!\r\n")) << line.file("activity.log");
    EXPECT_FALSE(line.dtr_kept());
}

TEST(DoorOverModem, NoResultInTimeEndsTheRun) {
    Line line;
    line.cfg.numbers[kNumber].outcome = modemsim::Outcome::silence;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, 200000);
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.logged(" Call-back not connected: no result in 84 s\r\n")) << line.file("activity.log");
    EXPECT_TRUE(line.logged(" error dialing = 12, modem response = -1\r\n")) << line.file("activity.log");
    EXPECT_FALSE(line.dtr_kept());
}

TEST(DoorOverModem, AnswerOtherThanYHangsUp) {
    for (const char* key : {"n", "hangs up"}) {
        Line line;
        if (std::string(key) == "n")
            line.cfg.numbers[kNumber].script = {step("BBS? ", "n")};
        else
            line.cfg.numbers[kNumber].script = {step("BBS? ", "", 500, true)};
        line.go();
        EXPECT_EQ(line.status, 0);
        EXPECT_TRUE(line.logged(" They did not press Y on connect\r\n")) << key;
        EXPECT_NE(line.run.console().find("\nHanging up\nhangup ercode = 0\n"), std::string::npos) << line.run.console();
        EXPECT_FALSE(fs::exists(line.dir + "/args")) << "validate must not run";
        EXPECT_FALSE(line.sim->state().dcd);
    }
}

TEST(DoorOverModem, ValidationFailures) {
    Line line;
    line.validate = "exit 3";
    line.go();
    EXPECT_EQ(line.status, 0);
    std::string text = "Doserror level = 3, from validate.com!";
    EXPECT_NE(line.run.console().find("\r\n" + text + "\r\n"), std::string::npos);
    EXPECT_TRUE(line.logged(" " + text + "\r\n"));
    EXPECT_EQ(line.file("user.dat"), "") << "nothing recorded";
    EXPECT_EQ(line.file("validate.log"), "");
    EXPECT_EQ(line.far_end().find("Successfully"), std::string::npos);
    EXPECT_TRUE(line.dtr_kept()) << "disconnect 0 keeps the call whatever the outcome";
}

// A validation that could not happen is found before anyone is called: the caller stays on
// line, the modem never dials, and the log says why.
TEST(DoorOverModem, NoCallBackThatCannotBeValidated) {
    struct Case {
        const char* name;
        std::string validate;
        const char* path;  // nullptr: the door's directory
        std::string reason;
    } cases[] = {{"validate missing", "", nullptr, "validate is neither in the BBS directory "},
                 {"BBS directory missing", "exit 0", "/nonexistent/bbs", "the BBS directory /nonexistent/bbs does not exist"}};
    for (const Case& c : cases) {
        Line line;
        line.validate = c.validate;
        if (c.path != nullptr) field_store(line.rec.path, c.path);
        line.go({"c", "Night_Owl", "10", "1", "2400"}, 30000);
        EXPECT_EQ(line.status, 0) << c.name;
        EXPECT_TRUE(line.logged(" Call-back refused: " + c.reason)) << c.name << "\n" << line.file("activity.log");
        EXPECT_FALSE(line.logged("Beginning dial back")) << c.name;
        EXPECT_EQ(line.far_end(), "") << c.name << ": the number was called";
        EXPECT_TRUE(line.dtr_kept()) << c.name << ": the caller goes back to the BBS on line";
        EXPECT_FALSE(fs::exists(line.dir + "/args")) << c.name;
    }
}

// Numbers the door must not call: refused after the fixed screening, logged with the number,
// the line dropped and the modem never dialling. The fixed rules keep their word over any allow.
TEST(DoorOverModem, BlockedNumbersAreNotCalledBack) {
    struct Case {
        const char* name;
        const char* screen_cfg;  // nullptr: no screen.cfg
        const char* number;
        const char* told;
        const char* log_text;
        const char* console;
    } cases[] = {
        {"premium exchange", nullptr, "9005550", "\r\nThat number cannot be called back.\r\n",
         "9005550 Night_Owl ", nullptr},
        {"sysop's block", "block 555-0188\nallow 2*8\n", "5550188",
         "\r\nThat number cannot be called back.\r\n", "5550188 Night_Owl ",
         "screen.cfg:2: warning: allow: bad pattern '2*8'"},
        {"fixed rule over allow", "allow *\n", "9765550", "\r\nNo 976 numbers!\r\n", "NULL Night_Owl ",
         nullptr},
    };
    for (const Case& c : cases) {
        Line line;
        line.cfg.caller = {step("3) Hang up", "1"), step("Enter phone number", c.number), step("correct?", "y")};
        if (c.screen_cfg != nullptr) line.files["screen.cfg"] = c.screen_cfg;
        line.go({"m", "Night_Owl", "10", "1", "2400"}, 30000);
        EXPECT_EQ(line.status, 0) << c.name;
        EXPECT_NE(line.sim->received("caller").find(c.told), std::string::npos) << c.name;
        const bool blocked = std::string(c.told).find("cannot") != std::string::npos;
        EXPECT_EQ(line.logged(std::string(c.log_text)), true) << c.name << "\n" << line.file("activity.log");
        EXPECT_EQ(line.logged(" Blocked number\r\n"), blocked) << c.name;
        EXPECT_FALSE(line.logged("Beginning dial back")) << c.name;
        if (c.console != nullptr) {
            EXPECT_NE(line.run.console().find(c.console), std::string::npos) << c.name;
        }
        EXPECT_FALSE(line.dtr_kept()) << c.name;
    }
}

// Three call-backs in the last hours, to the number or for the user (activity.log as earlier
// runs left it), and the next is refused before the modem is touched.
TEST(DoorOverModem, CallbackLimitReached) {
    auto stamp = [](int hours_ago) {
        const std::time_t t = std::time(nullptr) - hours_ago * 3600;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[80];
        std::snprintf(buf, sizeof buf, "%d/%d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(buf);
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> earlier;  // number and user of each call-back
        const char* told;
    } cases[] = {
        {"by number", {{kNumber, "Someone"}, {kNumber, "Other_One"}, {kNumber, "night_owl"}},
         "\r\nToo many call-backs to that number today. Please try again tomorrow.\r\n"},
        {"by user", {{"5550101", "Night_Owl"}, {"5550102", "Night_Owl"}, {"5550103", "Night_Owl"}},
         "\r\nToo many call-backs for you today. Please try again tomorrow.\r\n"},
    };
    for (const Case& c : cases) {
        Line line;
        std::string log = kNumber + " Night_Owl " + stamp(30) + " Beginning dial back\r\n";
        int hours = 20;
        for (const auto& [number, user] : c.earlier) {
            log += number + " " + user + " " + stamp(hours) + " Beginning dial back\r\n";
            log += number + " " + user + " " + stamp(hours) + " failed to connect!\r\n";
            hours -= 5;
        }
        line.files["activity.log"] = log;
        line.go({"m", "Night_Owl", "10", "1", "2400"}, 30000);
        EXPECT_EQ(line.status, 0) << c.name;
        EXPECT_NE(line.sim->received("caller").find(c.told), std::string::npos) << c.name;
        const std::string after = line.file("activity.log").substr(log.size());
        EXPECT_NE(after.find(kNumber + " Night_Owl "), std::string::npos) << after;
        EXPECT_NE(after.find(" Call-back limit reached\r\n"), std::string::npos) << after;
        EXPECT_EQ(after.find("Beginning dial back"), std::string::npos) << after;
        EXPECT_FALSE(line.dtr_kept()) << c.name;
    }
}

// Modems as their manuals describe them. Each row is one call-back (a ctest test of its own,
// so they run side by side); behaviours that can share a run share one.
struct Way {
    const char* name;
    void (*set)(Line&);
    const char* not_connected;  // nullptr: ends in a verified caller; else the logged reason
    bool factory = true;        // the modem is taken for a 2400 and gets &FX4
    int dial_wait = 40;
    bool deaf = false;          // the modem ignores input for a while after each OK
};

// The door's own commands, each taken by the modem in this order (each reply its own), and
// no reset after its settings (a DTR drop under &D3 would undo them) until the dial.
void expect_door_settings(const Line& line, const Way& w) {
    std::vector<std::string> want = {"ATQ0Z", "ATQ0I0"};
    if (w.factory) want.push_back("ATQ0&FX4");
    for (std::string c : {std::string("ATQ0&C1&D2"), "ATQ0S0=0S2=43S6=2S7=" + std::to_string(w.dial_wait) + "S12=75",
                          std::string("ATQ0E0V1M1"), std::string("ATQ0M0S0=0"), "ATQ0DT" + kNumber})
        want.push_back(c);
    std::size_t next = 0;
    bool reset_after = false, escaped = false, ignored = false;
    for (const modemsim::LogEntry& e : line.sim->log()) {
        if (e.kind == modemsim::Kind::Command && next < want.size() && e.text == want[next]) ++next;
        if (e.kind == modemsim::Kind::Reset && next > 3 && next < want.size()) reset_after = true;
        escaped |= e.kind == modemsim::Kind::Escape;
        if (e.kind == modemsim::Kind::Ignored && escaped) ignored = true;
    }
    EXPECT_EQ(next, want.size()) << "missing " << (next < want.size() ? want[next] : "");
    EXPECT_FALSE(reset_after);
    if (w.deaf) {
        EXPECT_FALSE(ignored) << "a command sent while the modem did not listen";
    }
}

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class ModemWays : public ::testing::TestWithParam<Way> {};

TEST_P(ModemWays, CallBack) {
    const Way& w = GetParam();
    Line line;
    w.set(line);
    line.go({"c", "Night_Owl", "10", "1", "2400"}, 240000);
    EXPECT_EQ(line.status, 0);
    const std::string log = line.file("activity.log");
    const std::string& con = line.run.console();
    if (w.not_connected == nullptr) {
        EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << log << con;
        EXPECT_TRUE(line.dtr_kept());
        EXPECT_EQ(log.find("Call-back not connected"), std::string::npos) << log;
        expect_door_settings(line, w);
        return;
    }
    const std::size_t why = log.find(std::string(" Call-back not connected: ") + w.not_connected);
    const std::size_t failed = log.find(" failed to connect!\r\n");
    EXPECT_NE(why, std::string::npos) << log << con;
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_LT(why, failed) << log;
    EXPECT_EQ(con.find("Carrier found!"), std::string::npos) << con;
    EXPECT_EQ(line.file("user.dat"), "") << "nothing recorded";
    EXPECT_FALSE(line.dtr_kept());
}

modemsim::Behaviours& ways(Line& l) { return l.cfg.behaviours; }

const Way kWays[] = {
    // USR Courier X7 and ZyXEL: RINGING while it rings, the far end answering 19 s after the
    // dial; Rockwell's CARRIER, PROTOCOL: and COMPRESSION: lines and USR's extended CONNECT;
    // an escape that hangs up at once (NO CARRIER).
    {"RingingReportsExtendedConnect",
     [](Line& l) {
         ways(l).ringing_ms = 3000;
         ways(l).connect_reports = true;
         ways(l).connect_text = "CONNECT 2400/ARQ/V42BIS";
         ways(l).escape_hangs_up = true;
         l.cfg.numbers[kNumber].delay_ms = 19000;
     },
     nullptr},
    // Results ended by CR alone, the echo and all after it 1.5 s late, noise at the reset.
    {"CrOnlyLateEchoResetNoise",
     [](Line& l) {
         ways(l).line_end = modemsim::LineEnd::cr;
         ways(l).late_echo_ms = 1500;
         ways(l).reset_noise = true;
     },
     nullptr},
    // Results ended by LF alone; input ignored for 0.6 s after each OK.
    {"LfOnlyDeafAfterOk",
     [](Line& l) {
         ways(l).line_end = modemsim::LineEnd::lf;
         ways(l).deaf_after_ok_ms = 600;
     },
     nullptr, true, 40, true},
    // OK to ATZ 3 s late, in numbers (V0 stored).
    {"SlowResetNumericResults",
     [](Line& l) {
         ways(l).slow_reset_ms = 3000;
         ways(l).stored_profile = "V0";
     },
     nullptr},
    // A DTR drop resets (&D3), taking 2 s; the identification of a modem of today.
    {"D3SlowResetModelOfToday",
     [](Line& l) {
         ways(l).stored_profile = "&D3";
         ways(l).slow_reset_ms = 2000;
         l.cfg.model_reply = "56000";
     },
     nullptr, false},
    // The escape disabled (S2 > 127) and a guard time of 3 s: only DTR ends the first call.
    {"EscapeOffLongGuardTime", [](Line& l) { ways(l).stored_profile = "S2=128S12=150"; }, nullptr},
    // Results off in the stored profile (Q1; USR DIP switch 3).
    {"ResultsOffInTheProfile", [](Line& l) { ways(l).stored_profile = "Q1"; }, nullptr},
    // A long-distance call that connects 50 s after the dial, with dial-wait 60.
    {"LongDialWithDialWait",
     [](Line& l) {
         l.files["screen.cfg"] = "dial-wait 60\n";
         l.cfg.numbers[kNumber].delay_ms = 50000;
     },
     nullptr, true, 60},
    // DCD tied high and BUSY: the modem's word decides, not the carrier line.
    {"BusyWithDcdForcedOn",
     [](Line& l) {
         l.cfg.faults.dcd_always_on = true;
         l.cfg.numbers[kNumber].outcome = modemsim::Outcome::busy;
     },
     "BUSY\r\n"},
    {"Delayed", [](Line& l) { l.cfg.numbers[kNumber].outcome = modemsim::Outcome::delayed; }, "DELAYED\r\n"},
    // The far end hangs up right after connecting.
    {"CarrierLostAfterConnect",
     [](Line& l) { l.cfg.numbers[kNumber].script = {step("", "", 500, true)}; },
     "carrier lost "},
};

INSTANTIATE_TEST_SUITE_P(Manuals, ModemWays, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

// A modem on a pty (a soft modem, a 3-wire serial line): no DCD, no DTR. The call-back is up
// from CONNECT; the hang-up after the validation is the escape and ATH.
TEST(DoorOverModem, ThreeWireLineVerifiesAndHangsUpByEscape) {
    Line line;
    line.cfg.protocol = modemsim::Protocol::pty;
    line.rec.disconnect = 1;
    line.go();
    EXPECT_EQ(line.status, 0);
    const std::string& con = line.run.console();
    EXPECT_NE(con.find("has no modem-control lines"), std::string::npos) << con;
    EXPECT_NE(con.find("Connect response = 10, Checking for carrier\nCarrier found!\n"), std::string::npos) << con;
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
    EXPECT_FALSE(line.logged("All attempts to disconnect failed!")) << line.file("activity.log");
    EXPECT_NE(line.far_end().find("\r\nNow disconnecting."), std::string::npos);
    // The call ended by the modem's own hang-up command, after an escape on the call-back.
    std::vector<std::string> after_dial;
    bool dialled = false;
    for (const modemsim::LogEntry& e : line.sim->log()) {
        if (e.kind == modemsim::Kind::Dial) dialled = true;
        if (dialled && (e.kind == modemsim::Kind::Escape || e.kind == modemsim::Kind::Call)) after_dial.push_back(e.text);
    }
    const std::vector<std::string> want = {"connected at 2400", "command mode", "hung up: H0"};
    EXPECT_EQ(after_dial, want);
    EXPECT_FALSE(line.sim->state().online);
}

// A GSM module that refuses the dial: the reason logged is its own, at once.
TEST(DoorOverModem, RefusedDialIsLoggedInTheModemsWords) {
    Line line;
    line.cfg.behaviours.final_text = "+CME ERROR: SIM PIN required";
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.logged(" Call-back not connected: +CME ERROR: SIM PIN required\r\n")) << line.file("activity.log");
    EXPECT_TRUE(line.logged(" failed to connect!\r\n"));
    EXPECT_FALSE(line.logged("no result in")) << line.file("activity.log");
}

// screen.cfg redial: a busy line is dialled again, each attempt logged, the call-back counted
// once.
TEST(DoorOverModem, BusyIsRedialledAndEachAttemptLogged) {
    Line line;
    line.files["screen.cfg"] = "redial 2 10\n";
    line.cfg.numbers[kNumber].outcome = modemsim::Outcome::busy;
    line.go();
    EXPECT_EQ(line.status, 0);
    const std::string log = line.file("activity.log");
    std::size_t at = 0;
    for (const char* text : {" Beginning dial back\r\n", " Call-back attempt 1 of 3: BUSY\r\n",
                             " Call-back attempt 2 of 3: BUSY\r\n", " Call-back attempt 3 of 3: BUSY\r\n",
                             " Call-back not connected: BUSY\r\n", " failed to connect!\r\n"}) {
        at = log.find(text, at);
        EXPECT_NE(at, std::string::npos) << text << "\n" << log;
    }
    EXPECT_EQ(log.find("Beginning dial back"), log.rfind("Beginning dial back")) << "counted once";
    int dials = 0;
    for (const modemsim::LogEntry& e : line.sim->log()) dials += e.kind == modemsim::Kind::Dial;
    EXPECT_EQ(dials, 3);
    EXPECT_NE(line.run.console().find("\nDialing again in 10 seconds\n"), std::string::npos);
}

// A modem that answers ERROR to its reset is named, not taken for a dead line.
TEST(DoorOverModem, ResetAnsweredErrorIsNamed) {
    Line line;
    line.cfg.behaviours.reset_error = true;
    line.go({"c", "Night_Owl", "10", "1", "2400"}, 250000);
    EXPECT_EQ(line.status, 0);
    const std::string log = line.file("activity.log");
    const std::size_t named = log.find(" Call-back not connected: the modem answers ERROR to ATZ\r\n");
    EXPECT_NE(named, std::string::npos) << log;
    EXPECT_NE(log.find(" error reseting modem = 103\r\n", named), std::string::npos) << log;
}

// On a three-wire line a call-back that ends another way (nobody answers the question) is
// hung up by the escape and ATH too: the close's DTR drop would leave it up.
// On a three-wire line the called party's hang-up is known only from the modem's NO CARRIER,
// whose first CR reads like a key: no exit screen (with a name that dials) goes after it, and
// the call is still ended by the modem's commands.
TEST(DoorOverModem, ThreeWireLineCalledPartyHangsUpAtTheQuestion) {
    Line line;
    line.cfg.protocol = modemsim::Protocol::pty;
    line.cfg.numbers[kNumber].script = {step("BBS? ", "", 1500, true)};
    line.go({"c", "ATDT5559876", "10", "1", "2400"});
    EXPECT_EQ(line.status, 0);
    std::vector<std::string> dialled;
    for (const modemsim::LogEntry& e : line.sim->log())
        if (e.kind == modemsim::Kind::Dial) dialled.push_back(e.text);
    EXPECT_EQ(dialled, std::vector<std::string>{kNumber}) << line.run.console();
    EXPECT_TRUE(line.logged(" They did not press Y on connect\r\n")) << line.file("activity.log");
    EXPECT_NE(line.run.console().find("\nCarrier lost: nothing more is sent to the line\n"), std::string::npos)
        << line.run.console();
    EXPECT_FALSE(line.sim->state().online);
}

TEST(DoorOverModem, ThreeWireLineHungUpAfterAResponseTimeout) {
    Line line;
    line.cfg.protocol = modemsim::Protocol::pty;
    line.cfg.numbers[kNumber].script.clear();
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.logged(" Keyboard Response Timeout!\r\n")) << line.file("activity.log");
    EXPECT_TRUE(line.sim->wait_log(modemsim::Kind::Call, "hung up: H0", 0)) << line.run.console();
    EXPECT_FALSE(line.sim->state().online);
}

// Outside North America: the caller types the number with its area code in the country's
// own way, the door dials it in the national form with the trunk prefix, and the logs and
// user.dat carry it as dialled. One call-back per country, each a test of its own.
struct CountryCall {
    const char* name;
    const char* bbs_number;
    const char* typed;
    const char* shown;  // the confirmation's national format
    const char* dial;
};

void PrintTo(const CountryCall& c, std::ostream* os) { *os << c.name; }

class CountryCallBack : public ::testing::TestWithParam<CountryCall> {};

TEST_P(CountryCallBack, DialsTheNationalForm) {
    const CountryCall& c = GetParam();
    Line line;
    line.files["screen.cfg"] = std::string("bbs-number ") + c.bbs_number + "\n";
    line.rec.long_dist = 1;
    line.cfg.caller = {step("3) Hang up", "1"), step("with its area code: ", c.typed),
                       step(std::string("Is ") + c.shown + " correct? <Y/n>", "\r")};
    line.cfg.numbers[c.dial] = line.cfg.numbers[kNumber];
    line.cfg.numbers.erase(kNumber);
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.sim->wait_log(modemsim::Kind::Command, std::string("ATQ0DT") + c.dial, 0))
        << line.run.console();
    EXPECT_NE(line.run.console().find(std::string("Calling back ") + c.shown), std::string::npos);
    const std::string word = std::string(c.dial) + " Night_Owl ";
    EXPECT_EQ(line.file("user.dat").substr(0, word.size()), word);
    EXPECT_EQ(line.file("validate.log").substr(0, word.size()), word);
    EXPECT_TRUE(line.logged(word) && line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
}

const CountryCall kCountries[] = {
    {"GB", "+44 20 7946 0000", "+44 20 7946 0123\r", "020 7946 0123", "02079460123"},
    {"DE", "+49 89 7946000", "030 901820\r", "030 901820", "030901820"},
    {"AU", "+61 2 5550 0000", "5550 0123\r", "(02) 5550 0123", "0255500123"},
    {"FR", "+33 1 99 00 00 00", "01 99 00 01 23\r", "01 99 00 01 23", "0199000123"},
    {"NL", "+31 20 794 6000", "(020) 794-6012\r", "020 794 6012", "0207946012"},
};
INSTANTIATE_TEST_SUITE_P(Countries, CountryCallBack, ::testing::ValuesIn(kCountries),
                         [](const ::testing::TestParamInfo<CountryCall>& p) { return std::string(p.param.name); });
