// Before the caller is told of a call-back, the door makes sure it can finish and record one:
// the lists and logs take a line, the BBS directory is there and validate can be run. Each
// case runs the real door on a pty to the number's confirmation; a refusal keeps the caller
// on line and costs no call.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "door_harness.hpp"

using door_test::DoorRun;

namespace {

const std::string MENU_END = "3) Hang up\n\r";
const std::string REFUSED = "\r\nVerification is not available right now. Please try again later.\r\n";

struct Case {
    const char* name;
    // Prepares the door's directory `dir` (its BBS directory is dir/bbs) and returns the reason
    // the door must give, with DIR standing for `dir`.
    std::function<std::string(const std::string& dir, SETUP_REC& rec)> prepare;
    bool unprivileged = false;  // run the door as a user the directory's permissions bind
    bool logged = true;         // activity.log takes the refusal
};

std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

void make_bbs(const std::string& dir, SETUP_REC& rec, mode_t validate_mode) {
    mkdir((dir + "/bbs").c_str(), 0755);
    field_store(rec.path, dir + "/bbs");
    if (validate_mode == 0) return;
    door_test::write_validate(dir + "/bbs", "exit 0");
    chmod((dir + "/bbs/validate").c_str(), validate_mode);
}

}  // namespace

TEST(CallBackPreflight, RefusesWhatCouldNotBeFinishedOrRecorded) {
    const Case cases[] = {
        {"setup's default BBS directory, not there",
         [](const std::string&, SETUP_REC& rec) {
             field_store(rec.path, "\\bbs");
             return std::string("the BBS directory \\bbs does not exist");
         }},
        {"no validate in the BBS directory or on PATH",
         [](const std::string& dir, SETUP_REC& rec) {
             make_bbs(dir, rec, 0);
             return std::string("validate is neither in the BBS directory DIR/bbs nor on PATH");
         }},
        {"validate not executable",
         [](const std::string& dir, SETUP_REC& rec) {
             make_bbs(dir, rec, 0644);
             return std::string("DIR/bbs/validate cannot be run: Permission denied");
         }},
        {"a directory in place of user.dat",
         [](const std::string& dir, SETUP_REC& rec) {
             make_bbs(dir, rec, 0755);
             mkdir((dir + "/user.dat").c_str(), 0755);
             return std::string("user.dat cannot be written: Is a directory");
         }},
        {"a symbolic link in place of validate.log",
         [](const std::string& dir, SETUP_REC& rec) {
             make_bbs(dir, rec, 0755);
             EXPECT_EQ(symlink((dir + "/bbs/validate").c_str(), (dir + "/validate.log").c_str()), 0);
             return std::string("validate.log cannot be written: a symbolic link, refused");
         }},
        {"door directory the door's user cannot write",
         [](const std::string& dir, SETUP_REC& rec) {
             make_bbs(dir, rec, 0755);
             chmod(dir.c_str(), 0555);
             return std::string("activity.log cannot be written: Permission denied; "
                                "user.dat cannot be written: Permission denied; "
                                "validate.log cannot be written: Permission denied");
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SETUP_REC rec = door_test::test_setup();
        const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
        chmod(dir.c_str(), 0755);
        const std::string reason = with_dir(c.prepare(dir, rec), dir);
        door_test::write_setup_dat(dir, rec);
        DoorRun run;
        if (c.unprivileged && geteuid() == 0) {
            const passwd* pw = getpwnam("nobody");
            ASSERT_NE(pw, nullptr);
            run.run_as(pw->pw_uid, pw->pw_gid);
        }
        run.start(dir, {"n", "Night_Owl", "10", "1", "2400"}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_TRUE(run.expect_caller(MENU_END)) << run.console();
        run.type("1");
        ASSERT_TRUE(run.expect_caller("[No Area Code]: "));
        run.type(door_test::kNumber);
        ASSERT_TRUE(run.expect_caller("correct? <Y/n>"));
        run.type("y");
        EXPECT_TRUE(run.expect_caller(REFUSED)) << run.console();
        EXPECT_EQ(run.wait_exit(), 0);
        // Refused before the new-user notice: the caller was never told of a call-back.
        EXPECT_EQ(run.caller().find("New number"), std::string::npos);
        EXPECT_NE(run.console().find("Call-back refused: " + reason + "\n"), std::string::npos) << run.console();
        const std::string log = door_test::read_file(dir + "/activity.log");
        if (c.logged) {
            EXPECT_NE(log.find(" Call-back refused: " + reason.substr(0, 60)), std::string::npos) << log;
            EXPECT_EQ(log.find("Beginning dial back"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        chmod(dir.c_str(), 0755);
    }
}

// quor --check reports the same problems, and writes nothing: a missing log is not made (it
// would be made by whoever runs the check, perhaps root).
TEST(CallBackPreflight, CheckReportsTheSameWritingNothing) {
    SETUP_REC rec = door_test::test_setup();
    field_store(rec.path, "\\bbs");
    const std::string dir = door_test::make_bbs_dir(&rec, {});
    mkdir((dir + "/user.dat").c_str(), 0755);
    // A link whose target does not exist yet: neither followed nor made.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/validate.log").c_str()), 0);
    const std::string cmd = "cd '" + dir + "' && '" + door_test::quor_path() + "' --check </dev/null 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    // Each problem in the check's FILE: message form, the BBS directory's under setup.dat.
    EXPECT_NE(out.find("\nuser.dat: cannot be written: Is a directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nsetup.dat: the BBS directory \\bbs does not exist\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nvalidate.log: cannot be written: a symbolic link, refused\n"), std::string::npos) << out;
    EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0) << "made through the link";
    for (const char* name : {"activity.log", "validate.log"})
        EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name << " was made";
}
