// The call-back rules through the real quor on ptys: doors on four nodes asking at once, a
// screen.cfg the door cannot read or take (it refuses rather than call on a rule it did not
// read), the BBS's own area code, and quor --check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "door_harness.hpp"

using door_test::DoorRun;

namespace {

const std::string NOT_NOW = "\r\nVerification is not available right now. Please try again later.\r\n";
const std::string NEW_USER = "New number, we call back";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string stamp(int minutes_ago) {
    const std::time_t t = std::time(nullptr) - minutes_ago * 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d/%d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Plays the caller from the menu to the number's confirmation, without answering it.
void ask_for(DoorRun& run, const std::string& number, const std::string& area = "") {
    ASSERT_TRUE(run.expect_caller("3) Hang up")) << run.console();
    run.type("1");
    if (!area.empty()) {
        ASSERT_TRUE(run.expect_caller("Long Distance call?")) << run.caller();
        run.type("y");
        ASSERT_TRUE(run.expect_caller("Enter Area Code")) << run.caller();
        run.type(area);
        ASSERT_TRUE(run.expect_caller("Is (" + area + ") correct?")) << run.caller();
        run.type("y");
    }
    ASSERT_TRUE(run.expect_caller("Enter phone number")) << run.caller();
    run.type(number);
    ASSERT_TRUE(run.expect_caller("Is " + number + " correct?")) << run.caller();
}

// Waits until the door has told the caller it will call back (it is then left to be stopped:
// on a pty there is no modem to call with), or has refused and ended.
bool refused_or_dialling(DoorRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string& got = run.caller();
        if (got.find(NEW_USER) != std::string::npos) return true;
        for (const char* end : {"try again later.\r\n", "try again tomorrow.\r\n", "cannot be called back.\r\n"})
            if (got.find(end) != std::string::npos) return run.wait_exit() == 0;
        run.expect_caller("\x01never sent\x02", 50);  // keeps the line and console read
    }
    return false;
}

}  // namespace

// A multi-node board: four doors ask for the same number at the same moment with two
// call-backs already logged and a limit of three. Exactly one may dial; the others count its
// call-back and are refused before any notice of a call-back.
TEST(CallbackRules, FourDoorsAtOnceCountEachOther) {
    SETUP_REC rec = door_test::test_setup();
    auto files = door_test::basic_files();
    files["activity.log"] = door_test::kNumber + " Early_Bird " + stamp(120) + " Beginning dial back\r\n" +
                            door_test::kNumber + " Early_Bird " + stamp(60) + " Beginning dial back\r\n";
    const std::string dir = door_test::make_bbs_dir(&rec, files);
    std::vector<std::unique_ptr<DoorRun>> doors;
    for (int node = 1; node <= 4; ++node) {
        doors.push_back(std::make_unique<DoorRun>());
        doors.back()->start(dir, {"n", "Node_" + std::to_string(node), "10", "1", "2400"});
    }
    for (auto& d : doors) ask_for(*d, door_test::kNumber);
    for (auto& d : doors) d->type("y");
    int dialling = 0, refused = 0;
    for (auto& d : doors) {
        ASSERT_TRUE(refused_or_dialling(*d)) << d->console();
        if (d->caller().find(NEW_USER) != std::string::npos) ++dialling;
        if (d->caller().find("\r\nToo many call-backs to that number today. Please try again tomorrow.\r\n") !=
            std::string::npos) {
            ++refused;
            EXPECT_EQ(d->caller().find(NEW_USER), std::string::npos);
        }
    }
    EXPECT_EQ(dialling, 1);
    EXPECT_EQ(refused, 3);
    const std::string log = door_test::read_file(dir + "/activity.log");
    EXPECT_EQ(count_of(log, " Beginning dial back\r\n"), 3u) << log;
    EXPECT_EQ(count_of(log, " Call-back limit reached\r\n"), 3u) << log;
}

// What the door does with screen.cfg and its neighbours, one caller each: a file it cannot
// read, a rule it cannot take, a byte order mark, numbers written as sysops write them, and a
// long-distance number in the BBS's own area code, which is the local number.
TEST(CallbackRules, ScreenCfgAsTheDoorReadsIt) {
    struct Case {
        const char* name;
        std::string screen_cfg;  // empty: none; "/dir", "/fifo": a directory or FIFO there
        std::string area;        // long distance in this area code (setup's is 212)
        std::string told;
        std::string logged;
        bool activity_dir = false;  // activity.log.1 is a directory
    } cases[] = {
        {"directory", "/dir", "", NOT_NOW, " Call-back refused: Cannot read screen.cfg: Is a directory\r\n"},
        {"fifo", "/fifo", "", NOT_NOW, " Call-back refused: Cannot read screen.cfg: not a regular file\r\n"},
        {"bad block", "block 555-01888\n", "", NOT_NOW,
         " screen.cfg:1: error: block: bad pattern '555-01888': 7 digits, or 10 with the area code\r\n"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10) + "\n\x90\x91", "", NOT_NOW,
         " Call-back refused: errors in screen.cfg (quor --check lists them)\r\n"},
        {"bom", "\xEF\xBB\xBF" "block (555) 018-8\r\n", "", "\r\nThat number cannot be called back.\r\n",
         " Blocked number\r\n"},
        {"home area", "block 555-0188\n", "212", "\r\nThat number cannot be called back.\r\n",
         "2125550188 Night_Owl "},
        {"home area allowed", "block *\nallow 555*\n", "212", NEW_USER, " Beginning dial back\r\n"},
        {"rotated log", "", "", NOT_NOW, " Call-back refused: Cannot read activity.log.1 to count call-backs: Is a directory\r\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SETUP_REC rec = door_test::test_setup();
        field_store(rec.area_code, "212");
        rec.long_dist = c.area.empty() ? 0 : 1;
        const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
        if (c.screen_cfg == "/dir") {
            ASSERT_EQ(mkdir((dir + "/screen.cfg").c_str(), 0755), 0);
        } else if (c.screen_cfg == "/fifo") {
            ASSERT_EQ(mkfifo((dir + "/screen.cfg").c_str(), 0600), 0);
        } else if (!c.screen_cfg.empty()) {
            door_test::write_file(dir + "/screen.cfg", c.screen_cfg);
        }
        if (c.activity_dir) {
            ASSERT_EQ(mkdir((dir + "/activity.log.1").c_str(), 0755), 0);
        }
        DoorRun run;
        run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
        ask_for(run, door_test::kNumber, c.area);
        run.type("y");
        ASSERT_TRUE(refused_or_dialling(run)) << run.console();
        EXPECT_NE(run.caller().find(c.told), std::string::npos) << run.caller();
        const std::string log = door_test::read_file(dir + "/activity.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (c.told == NOT_NOW) {
            EXPECT_EQ(log.find("Beginning dial back"), std::string::npos) << log;
            EXPECT_EQ(run.caller().find(NEW_USER), std::string::npos);
        }
    }
}

// quor --check in a door's directory: every problem as FILE:LINE: message, the rules in
// effect, and the status; no caller, no line, nothing written.
TEST(CallbackRules, CheckNamesEveryProblem) {
    auto check = [](const std::string& dir, std::string& out) {
        const std::string cmd = "cd '" + dir + "' && '" + door_test::quor_path() + "' --check </dev/null 2>&1";
        std::FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        char buf[4096];
        out.clear();
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    SETUP_REC rec = door_test::test_setup();
    field_store(rec.area_code, "212");
    rec.long_dist = 1;
    // A door's directory that is its own BBS directory, with a validate: nothing keeps a call-back.
    auto door_dir = [&rec] {
        const std::string d = door_test::make_bbs_dir(nullptr, {});
        field_store(rec.path, d);
        door_test::write_setup_dat(d, rec);
        door_test::write_validate(d, "exit 0");
        return d;
    };
    std::string dir = door_dir();
    door_test::write_file(dir + "/screen.cfg", "block (212) 555-6789\nallow 555*\nmax-per-user 5\nredial 2 30\n");
    std::string out;
    EXPECT_EQ(check(dir, out), 0) << out;
    for (const char* line : {"block 2125556789\n", "allow 555*\n", "max-per-number 3\n", "max-per-user 5\n",
                             "dial-wait 40\n", "validate-wait 120\n", "carrier dcd (results where the line has no modem-control lines)\n",
                             "redial 2 30 (after BUSY, NO ANSWER or NO CARRIER, up to 2 more dials 30 s apart)\n",
                             "long distance on\n", "area code 212\n", "No problems found.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("; long-distance numbers the numbering plan gives as not valid, not geographic or of another "
                       "country\n"),
              std::string::npos)
        << out;

    field_store(rec.area_code, "12");
    dir = door_dir();
    door_test::write_file(dir + "/screen.cfg", "block 555-6789\nblok 5556789\nallow 0*\nmax-per-user 5\nmax-per-user 4\n");
    EXPECT_EQ(check(dir, out), 1) << out;
    for (const char* line : {"setup.dat: area code '12' is none a caller could give",
                             "screen.cfg:2: error: unknown word 'blok'\n",
                             "screen.cfg:3: warning: allow: bad pattern '0*': no number begins with 0 or 1\n",
                             "screen.cfg:5: warning: max-per-user given again; this value counts\n", "4 problems found.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_FALSE(door_test::read_file(dir + "/activity.log").size() > 0);

    dir = door_test::make_bbs_dir(nullptr, {});
    EXPECT_EQ(check(dir, out), 1) << out;
    EXPECT_NE(out.find("setup.dat: No such file or directory"), std::string::npos) << out;
}

// quor --check NUMBER: what the door would do with a number as a caller typed it, in a
// directory of North American rules and in one of a London BBS; the last line decides.
TEST(CallbackRules, CheckNumberEndsWithTheDialOrTheRefusal) {
    auto check = [](const std::string& dir, const std::string& number, std::string& out) {
        const std::string cmd =
            "cd '" + dir + "' && '" + door_test::quor_path() + "' --check '" + number + "' </dev/null 2>&1";
        std::FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        char buf[4096];
        out.clear();
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* screen_cfg;
        const char* typed;
        const char* last_line;
        std::vector<std::string> lines;
        bool user_dat_link = false;  // user.dat a symbolic link to a list that holds the number
    } cases[] = {
        {"", "555-0188", "dial 5550188", {"international form: +12125550188\n", "call-backs in the last 24 hours: 2 (limit 3)\n"}},
        {"", "(212) 555-0188", "dial 5550188", {"area code: 212 (the BBS's, local call)\n"}},
        {"", "1 305 555 0188", "dial 1,3055550188", {"area code: 305 (long distance)\n"}},
        {"", "658 555 0188", "refused: Blocked number (built-in block)", {"country: JM\n"}},
        {"allow 658*\n", "658 555 0188", "dial 1,6585550188", {"rule: allow 658*\n", "an allow lifts the built-in block\n"}},
        {"block 305*\n", "305 555 0188", "refused: Blocked number (block 305*)", {"rule: block 305*\n"}},
        {"", "911", "refused: Invalid Number; No 911 Numbers", {}},
        // A North American bbs-number gives the BBS's area code, over setup's.
        {"bbs-number +1 305 555 0100\n", "(305) 555-0188", "dial 5550188", {"area code: 305 (the BBS's, local call)\n"}},
        {"max-per-number 2\n", "5550188", "refused: Call-back limit reached", {}},
        {"", "555 6789", "refused: Number found in list (user.dat): no call-back", {}},
        {"", "555 6789", "dial 5556789", {}, true},
        {"blok\n", "5550188", "refused: errors in screen.cfg (quor --check lists them)", {}},
        {"bbs-number +44 20 7946 0000\n", "7946 0123", "dial 02079460123",
         {"international form: +442079460123\n", "country: GB\n", "type: fixed-line\n", "area code: 20 (the BBS's)\n",
          "call-backs in the last 24 hours: 1 (limit 3)\n"}},
        {"bbs-number +44 20 7946 0000\n", "01534 456789", "dial 01534456789", {"country: JE\n", "area code: 1534 (another)\n"}},
        {"bbs-number +44 20 7946 0000\n", "+1 212 555 0123", "refused: No International Numbers", {"country: US (abroad)\n"}},
        {"bbs-number +44 20 7946 0000\ninternational yes\n", "+1 212 555 0123", "dial 0012125550123", {}},
        {"bbs-number +44 20 7946 0000\n", "999", "refused: No Emergency Numbers", {}},
        {"bbs-number +44 20 7946 0000\nblock +44 20 7946*\nallow 020 7946 0123\n", "020 7946 0123",
         "dial 02079460123", {"rule: allow +442079460123\n"}},
        {"bbs-number +44 20 7946 0000\nblock 020 7946*\n", "+44 20 7946 0123", "refused: Blocked number (block +44207946*)",
         {}},
    };
    SETUP_REC rec = door_test::test_setup();
    field_store(rec.area_code, "212");
    rec.long_dist = 1;
    for (const Case& c : cases) {
        const std::string dir = door_test::make_bbs_dir(nullptr, {});
        field_store(rec.path, dir);
        door_test::write_setup_dat(dir, rec);
        door_test::write_validate(dir, "exit 0");
        if (*c.screen_cfg != '\0') door_test::write_file(dir + "/screen.cfg", c.screen_cfg);
        if (c.user_dat_link) {
            door_test::write_file(dir + "/listed", "5556789 OLD 1/1/1994 00:00:00\r\n");
            EXPECT_EQ(symlink((dir + "/listed").c_str(), (dir + "/user.dat").c_str()), 0);
        } else {
            door_test::write_file(dir + "/user.dat", "5556789 OLD 1/1/1994 00:00:00\r\n");
        }
        door_test::write_file(dir + "/activity.log", "5550188 A " + stamp(60) + " Beginning dial back\r\n" +
                                                         "2125550188 B " + stamp(30) + " Beginning dial back\r\n" +
                                                         "02079460123 C " + stamp(10) + " Beginning dial back\r\n");
        std::string out;
        const int status = check(dir, c.typed, out);
        const std::string last = std::string(c.last_line) + "\n";
        EXPECT_TRUE(out.size() >= last.size() && out.substr(out.size() - last.size()) == last)
            << c.screen_cfg << c.typed << "\n" << out;
        EXPECT_EQ(status, std::string(c.last_line).rfind("dial ", 0) == 0 ? 0 : 1) << c.typed << "\n" << out;
        for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    // Without a number, the check tells when the two area codes differ.
    const std::string dir = door_test::make_bbs_dir(nullptr, {});
    field_store(rec.path, dir);
    door_test::write_setup_dat(dir, rec);
    door_test::write_validate(dir, "exit 0");
    door_test::write_file(dir + "/screen.cfg", "bbs-number +1 305 555 0100\n");
    const std::string cmd = "cd '" + dir + "' && '" + door_test::quor_path() + "' --check </dev/null 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("screen.cfg: warning: bbs-number's area code 305 is not setup.dat's 212; the door takes 305\n"),
              std::string::npos)
        << out;
}
