// The validation program is started directly with an argument vector: a caller's name is
// only ever argument text, whatever characters it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialback.hpp"
#include "session.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test its own scratch directory as the working directory, which is where the program
// is looked for and where its script writes. The working directory and PATH are process-wide, so
// TearDown restores them.
struct ValidateRun : ::testing::Test {
    fs::path dir, old_cwd;
    std::string old_path;
    void SetUp() override {
        char tmpl[] = "/tmp/quor-validate-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        fs::current_path(dir);
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        // Leave the directory before deleting it, so that the process is not left without a valid
        // working directory.
        fs::current_path(old_cwd);
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Installs a shell script as the validation program, and a second call replaces the first
    // script. The temporary stream closes at the end of its statement, so the file is complete and
    // no longer open for writing when it is run.
    void program(const std::string& body) {
        std::ofstream(dir / "validate") << "#!/bin/sh\n" << body << "\n";
        fs::permissions(dir / "validate", fs::perms::owner_all);
    }
    std::string args_seen() {
        std::ifstream f(dir / "args");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

}  // namespace

// Words are split at blanks only. Double and trailing blanks make no empty words, and shell
// characters stay as they are.
TEST(ValidationArgv, NameWordsThenArgumentWords) {
    using V = std::vector<std::string>;
    EXPECT_EQ(quor::validation_argv("Night Owl", "/A20  /T60 "), (V{"validate", "Night", "Owl", "/A20", "/T60"}));
    EXPECT_EQ(quor::validation_argv("", " "), (V{"validate"}));
    EXPECT_EQ(quor::validation_argv("$(id) x;touch HACKED", "`id`"),
              (V{"validate", "$(id)", "x;touch", "HACKED", "`id`"}));
}

// The switches are the sysop's: a word of the caller's name that would read as one has its
// first character made '_'; the sysop's arguments pass as they are.
TEST(ValidationArgv, CallerWordsNeverReadAsSwitches) {
    using V = std::vector<std::string>;
    struct Case {
        const char* user;  // as the BBS gives it
        const char* args;
        V argv;
    } cases[] = {
        {"Bob_/A255_-rf", "/A50", {"validate", "Bob", "_A255", "_rf", "/A50"}},
        {"-_/_--x_//A9", "-q /A20", {"validate", "_", "_", "_-x", "_/A9", "-q", "/A20"}},
        {"Ann/Lee_Foo-Bar", "", {"validate", "Ann/Lee", "Foo-Bar"}},
        {"/A255", "/A50 /T60", {"validate", "_A255", "/A50", "/T60"}},
    };
    for (const Case& c : cases) {
        std::strcpy(quor::user, c.user);
        quor::fix_user_name();
        EXPECT_EQ(quor::validation_argv(quor::user_name, c.args), c.argv) << c.user;
    }
}

TEST_F(ValidateRun, HostileNamesStayArgumentText) {
    // Prints one line per argument, so the file shows where each word began and ended.
    program("for a in \"$@\"; do printf '%s\\n' \"$a\" >> args; done\nexit 0");
    strcpy(quor::user, "x;touch_HACKED");
    quor::fix_user_name();
    EXPECT_STREQ(quor::user_name, "x;touch HACKED");
    EXPECT_EQ(quor::run_validate(quor::validation_argv(quor::user_name, "$(id) /A20")), 0);
    EXPECT_EQ(args_seen(), "x;touch\nHACKED\n$(id)\n/A20\n");
    // A shell reading the name as a command line would have run touch and created this file.
    EXPECT_FALSE(fs::exists(dir / "HACKED"));
    EXPECT_FALSE(fs::exists(dir / "touch"));
}

TEST_F(ValidateRun, ExitStatusIsTheErrorlevel) {
    program("exit 3");
    EXPECT_EQ(quor::run_validate({"validate"}), 3);
    // The script kills itself with signal 9, which is reported as 128 + 9 = 137.
    program("kill -9 $$");
    EXPECT_EQ(quor::run_validate({"validate"}), 128 + 9);
}

TEST_F(ValidateRun, FoundOnPathWhenNotInTheDirectory) {
    fs::path bin = dir / "bin";
    fs::create_directory(bin);
    std::ofstream(bin / "validate") << "#!/bin/sh\nexit 7\n";
    fs::permissions(bin / "validate", fs::perms::owner_all);
    setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(quor::run_validate({"validate"}), 7);
    // This directory does not exist, so no program is found. -1 keeps that apart from an exit
    // status.
    setenv("PATH", (dir / "empty").c_str(), 1);
    EXPECT_EQ(quor::run_validate({"validate"}), -1);
}

// A script without "#!" is read by /bin/sh with the same argument words, from the directory
// and from PATH alike; the words still reach it as plain text.
TEST_F(ValidateRun, ScriptWithoutInterpreterLineRunsThroughTheShell) {
    std::ofstream(dir / "validate") << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> args; done\nexit 5\n";
    fs::permissions(dir / "validate", fs::perms::owner_all);
    EXPECT_EQ(quor::run_validate(quor::validation_argv("x;touch HACKED", "$(id) /A20")), 5);
    EXPECT_EQ(args_seen(), "x;touch\nHACKED\n$(id)\n/A20\n");
    EXPECT_FALSE(fs::exists(dir / "HACKED"));

    fs::path bin = dir / "bin";
    fs::create_directory(bin);
    // Moving the script away leaves only the PATH search to find it.
    fs::rename(dir / "validate", bin / "validate");
    // The search has to get past a missing directory and an empty entry before it reaches bin.
    setenv("PATH", ("/nonexistent::" + bin.string()).c_str(), 1);
    EXPECT_EQ(quor::run_validate({"validate", "w"}), 5);
    // The script appends, so the four earlier lines remain and only "w" is new.
    EXPECT_EQ(args_seen(), "x;touch\nHACKED\n$(id)\n/A20\nw\n");
}
