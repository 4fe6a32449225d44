// Hostile input: user names built to run commands, forge or break log lines, or overrun the
// fields, through the door's own pieces (the validation command line and program, the list
// and log writers) and through a few whole verifications; and line noise at every prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "dialback.hpp"
#include "fault_harness.hpp"
#include "numlist.hpp"
#include "session.hpp"

using fault::Line;
using fault::step;
namespace fs = std::filesystem;

namespace {

const std::string k300(300, 'W');

// Names as a BBS might hand them over: the door keeps the first 19 bytes of each.
const std::vector<std::string> kNames = {
    "Night_Owl",
    "$(touch HACKED)",
    "`touch HACKED`",
    "a;touch HACKED",
    "x|touch HACKED",
    "x&&touch HACKED",
    ">HACKED",
    "${IFS}touch${IFS}HACKED",
    "'single' quotes",
    "\"double\" quotes",
    "new\nline",
    "carriage\rreturn",
    "\r\n5559999 A 1/1/1",
    "5559999 Forged 1/1/1994 00:00:00",
    "\x1b[2J\x1b[31mRED\x1b[0m",
    "\xe9\xe8\xff\x80\x9b[2J",
    "tab\there",
    "%s%n%x%p",
    "\\%K\\%D",
    "-rf",
    "*",
    "../../etc/passwd",
    "ABCDEFGHIJKLMNOPQRS",  // 19 characters: exactly the field
    k300,
    "",
};

// The door's pieces in this process, in a scratch BBS directory with a recording validate.
class HostileName : public ::testing::Test {
protected:
    fs::path dir, old_cwd;
    void SetUp() override {
        char tmpl[] = "/tmp/quor-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        fs::current_path(dir);
        quor::current_directory(quor::workdir);
        door_test::write_file("validate", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> args; done\nexit 0\n");
        fs::permissions("validate", fs::perms::owner_all);
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    static std::string printable(const std::string& s) {
        std::string out;
        for (unsigned char c : s) out += (c >= 32 && c < 127) ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
        return out;
    }
};

TEST_F(HostileName, StaysArgumentTextAndOneWholeLogWord) {
    for (const std::string& name : kNames) {
        SCOPED_TRACE(printable(name));
        for (const char* f : {"args", "activity.log", "user.dat", "validate.log"}) fs::remove(f);
        std::snprintf(quor::user, sizeof quor::user, "%s", name.c_str());
        std::snprintf(quor::whole_number, sizeof quor::whole_number, "%s", "5551234");
        std::snprintf(quor::number, sizeof quor::number, "%s", "5551234");
        quor::fix_user_name();

        std::vector<std::string> argv = quor::validation_argv(quor::user_name, "/A20 /T60");
        ASSERT_EQ(quor::run_validate(argv), 0);
        std::string expected;
        for (std::size_t i = 1; i < argv.size(); ++i) expected += argv[i] + '\0';
        EXPECT_EQ(door_test::read_file("args"), expected) << "validate got other arguments";
        EXPECT_FALSE(fs::exists("HACKED"));
        EXPECT_FALSE(fs::exists(old_cwd / "HACKED"));

        quor::activity_log("Successfully Validated");
        quor::log_user();
        quor::validate_log();
        for (const char* f : {"activity.log", "user.dat", "validate.log"}) {
            const std::string content = door_test::read_file(f);
            const bool activity = std::strcmp(f, "activity.log") == 0;
            EXPECT_EQ(fault::line_count(content), 1u) << f << ": " << printable(content);
            EXPECT_TRUE(fault::broken_lines(content, activity).empty()) << f << ": " << printable(content);
            EXPECT_EQ(content.rfind("5551234 ", 0), 0u) << f;
        }
        // A forged record inside the name is never found as a listed number.
        std::FILE* list = std::fopen("user.dat", "rb");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(quor::find_number(list, "5559999"), 0);
        std::fclose(list);
    }
}

// A whole verification with the name on the door's command line.
struct NamedCase {
    const char* label;
    std::string name;
};
std::ostream& operator<<(std::ostream& os, const NamedCase& c) { return os << c.label; }

class HostileVerification : public ::testing::TestWithParam<NamedCase> {};

TEST_P(HostileVerification, NoCommandRunsAndLinesStayWhole) {
    const std::string& name = GetParam().name;
    Line line;
    field_store(line.rec.bbs_name, "Owl\x1b]0;x\x07" "BBS");  // shown at the call-back's question
    line.go({"c", name, "10", "1", "2400"});
    EXPECT_EQ(line.status, 0) << line.run.console();
    // Neither name reaches the sysop's terminal as anything but text.
    EXPECT_NE(line.run.console().find("did you call Owl^[]0;x^GBBS?"), std::string::npos) << line.run.console();
    EXPECT_EQ(door_test::terminal_controls(line.run.console()), "") << line.run.console();
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
    EXPECT_FALSE(fs::exists(line.dir + "/HACKED"));
    EXPECT_FALSE(fs::exists("HACKED"));
    for (const char* f : {"activity.log", "user.dat", "validate.log"}) {
        const std::string content = line.file(f);
        const bool activity = std::strcmp(f, "activity.log") == 0;
        EXPECT_TRUE(fault::broken_lines(content, activity).empty()) << f;
        if (!activity) {
            EXPECT_EQ(fault::line_count(content), 1u) << f;
        }
    }
    EXPECT_TRUE(line.dtr_kept());
}

INSTANTIATE_TEST_SUITE_P(Names, HostileVerification,
                         ::testing::Values(NamedCase{"shell", "$(touch_HACKED);`touch_HACKED`"},
                                           NamedCase{"forged_line", "\x1b[2J\xff\r\n5559999 X 1/1/1994"},
                                           NamedCase{"long", k300}),
                         [](const ::testing::TestParamInfo<NamedCase>& i) { return std::string(i.param.label); });

// Noise from the caller at each prompt, from a fixed seed: whatever the bytes make of the
// dialogue, the door ends in order (a refusal, a time-out, a failed call-back on a line
// without a modem) with whole log lines, and under the sanitizers without a fault.
struct NoiseCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> to_prompt;  // expected text, then the answer
    unsigned seed;
};

std::ostream& operator<<(std::ostream& os, const NoiseCase& c) { return os << c.name; }

class LineNoise : public ::testing::TestWithParam<NoiseCase> {};

const NoiseCase kNoise[] = {
    {"menu", {}, 1},
    {"long_distance", {{"3) Hang up", "1"}}, 2},
    {"area_code", {{"3) Hang up", "1"}, {"Long Distance", "y"}}, 3},
    {"area_confirm", {{"3) Hang up", "1"}, {"Long Distance", "y"}, {"Area Code", "555\r"}}, 4},
    {"number", {{"3) Hang up", "1"}, {"Long Distance", "n"}}, 5},
    {"number_confirm", {{"3) Hang up", "1"}, {"Long Distance", "n"}, {"phone number", "5551234\r"}}, 6},
};

TEST_P(LineNoise, DoorEndsInOrder) {
    const NoiseCase& c = GetParam();
    SETUP_REC rec = door_test::test_setup();
    rec.long_dist = 1;
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    door_test::DoorRun run;
    run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
    for (const auto& [prompt, answer] : c.to_prompt) {
        ASSERT_TRUE(run.expect_caller(prompt)) << run.caller();
        run.type(answer);
    }
    ASSERT_TRUE(run.expect_caller(c.to_prompt.empty() ? "3) Hang up" : "\r\n")) << run.caller();
    std::mt19937 rng(c.seed);
    std::string noise(4096, '\0');
    for (char& b : noise) b = static_cast<char>(rng() & 0xFF);
    run.type(noise);
    EXPECT_EQ(run.wait_exit(150000), 0) << run.console();
    const std::string log = door_test::read_file(dir + "/activity.log");
    EXPECT_TRUE(fault::broken_lines(log, true).empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(Prompts, LineNoise, ::testing::ValuesIn(kNoise),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

// A flood of bytes that mean nothing at the menu does not stop the menu from taking a choice.
TEST(LineFlood, MenuStillTakesItsChoice) {
    SETUP_REC rec = door_test::test_setup();
    std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
    door_test::DoorRun run;
    run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
    ASSERT_TRUE(run.expect_caller("3) Hang up"));
    std::string flood;
    for (int i = 0; i < 64 * 1024; ++i) flood += "abc\x1b[0xyz\xff\x00"[i % 12];
    run.type(flood);
    run.type("3");
    ASSERT_TRUE(run.expect_caller("Hanging Up\r\n", 20000));
    EXPECT_EQ(run.wait_exit(), 0);
}

// Noise from whoever answers the call-back: the first byte decides, and only Y or y verifies.
TEST(LineNoiseAtCallBack, OnlyYVerifies) {
    Line line;
    std::mt19937 rng(7);
    std::string noise;
    while (noise.size() < 512) {
        char b = static_cast<char>(rng() & 0xFF);
        if (b != 'y' && b != 'Y' && b != '\0') noise += b;
    }
    line.cfg.numbers[fault::kNumber].script = {step("BBS? ", noise)};
    line.go();
    EXPECT_EQ(line.status, 0);
    EXPECT_TRUE(line.logged(" They did not press Y on connect\r\n")) << line.file("activity.log");
    EXPECT_FALSE(fs::exists(line.dir + "/args"));
    EXPECT_FALSE(line.sim->state().dcd);
}

}  // namespace
