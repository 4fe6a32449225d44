// Faults of the BBS directory and of the validation program during whole verifications over
// the simulator: a list or log that can no longer be written (a directory or a FIFO in its
// place, a link to a device, a disk that fills up in the middle of a line), a door directory
// whose path is longer than getcwd's usual buffer, and a validate program that cannot run or dies. The session goes on; every file that can be written gets its line
// whole, and what was already stored stays.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fault_harness.hpp"

using fault::Line;
namespace fs = std::filesystem;

namespace {

const std::string kOldUser = "5556789 Old_Caller 1/2/1994 03:04:05\r\n";
const std::string kOldEvent = "5556789 Old_Caller 1/2/1994 03:04:05 Successfully Validated\r\n";

enum class Spoil { none, full, directory, fifo };

struct FileCase {
    const char* name;
    Spoil user_dat, validate_log, activity_log;
};

std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.name; }
std::string case_name(const ::testing::TestParamInfo<FileCase>& i) { return i.param.name; }

class BadFiles : public ::testing::TestWithParam<FileCase> {};

const FileCase kFileCases[] = {
    {"user_dat_full", Spoil::full, Spoil::none, Spoil::none},
    {"validate_log_full_activity_log_unwritable", Spoil::none, Spoil::full, Spoil::directory},
    {"activity_log_full_user_dat_unreadable", Spoil::directory, Spoil::none, Spoil::full},
    {"fifos", Spoil::fifo, Spoil::fifo, Spoil::fifo},
};

// The files go bad while validate runs (it runs in the door's directory here): after the
// door has made sure it can write them, before the lines of the validation are written.
TEST_P(BadFiles, VerificationGoesOnAndStoredLinesStay) {
    const FileCase& c = GetParam();
    Line line;
    const std::pair<const char*, Spoil> files[] = {
        {"user.dat", c.user_dat}, {"validate.log", c.validate_log}, {"activity.log", c.activity_log}};
    std::string spoil_script;
    for (const auto& [name, spoil] : files) {
        const std::string n = name;
        if (spoil == Spoil::full)
            spoil_script += "rm -f " + n + " && ln -s /dev/full " + n + "\n";
        else if (spoil == Spoil::directory)
            spoil_script += "rm -f " + n + " && mkdir " + n + "\n";
        else if (spoil == Spoil::fifo)
            spoil_script += "rm -f " + n + " && mkfifo " + n + "\n";
    }
    line.validate = spoil_script + "exit 0";
    line.setup_dir();
    for (const auto& [name, spoil] : files) {
        if (spoil == Spoil::none)
            door_test::write_file(line.dir + "/" + name, std::string(name) == "activity.log" ? kOldEvent : kOldUser);
    }
    line.go();
    EXPECT_EQ(line.status, 0) << line.run.console();
    EXPECT_TRUE(line.sim->wait_received(fault::kNumber, "Successfully Validated!", 0));
    EXPECT_TRUE(line.dtr_kept());
    for (const auto& [name, spoil] : files) {
        const std::string path = line.dir + "/" + name;
        if (spoil != Spoil::none) {
            EXPECT_NE(line.run.console().find(std::string("Can't write ") + name), std::string::npos)
                << name << "\n" << line.run.console();
            continue;
        }
        const std::string content = line.file(name);
        const bool activity = std::string(name) == "activity.log";
        EXPECT_EQ(content.rfind(activity ? kOldEvent : kOldUser, 0), 0u) << name << " lost what it held";
        EXPECT_TRUE(fault::broken_lines(content, activity).empty()) << content;
        if (activity)
            EXPECT_NE(content.find("5550188 Night_Owl "), std::string::npos) << content;
        else
            EXPECT_EQ(fault::line_count(content), 2u) << content;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BadFiles, ::testing::ValuesIn(kFileCases), case_name);

// The door started in a directory whose path is 250 characters long, the BBS directory
// (where validate runs) elsewhere: the lists and logs stay in the door's directory and the
// exit notice is found there after the validation.
TEST(LongPath, DoorDirectoryKeptAfterValidation) {
    Line line;
    line.setup_dir();
    const std::string bbs = line.dir;
    std::string door = bbs + "/";
    door += std::string(250 - door.size(), 'd');
    fs::create_directory(door);
    for (const char* name : {"setup.dat", "menu.txt", "newuser.txt", "olduser.txt", "exit.txt"})
        fs::rename(bbs + "/" + name, door + "/" + name);
    line.dir = door;
    ASSERT_EQ(line.dir.size(), 250u);
    line.go();
    EXPECT_EQ(line.status, 0) << line.run.console();
    EXPECT_TRUE(fs::exists(bbs + "/args")) << "validate ran in the BBS directory";
    EXPECT_TRUE(line.sim->wait_received(fault::kNumber, "Goodbye Night_Owl", 0)) << line.sim->received(fault::kNumber);
    EXPECT_EQ(fault::line_count(line.file("user.dat")), 1u);
    EXPECT_EQ(fault::line_count(line.file("validate.log")), 1u);
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << line.file("activity.log");
    for (const char* name : {"user.dat", "validate.log", "activity.log"})
        EXPECT_FALSE(fs::exists(bbs + "/" + name)) << name << " went to the BBS directory";
}

// A small tmpfs as the door's directory, gone again at the end of the scope.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    explicit SmallDisk(const std::string& at, const char* size) : path(at) {
        fs::create_directory(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        fs::remove(path);
    }
    // Writes a file that takes the rest of the disk.
    void fill() const {
        std::ofstream out(path + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && out.write(block.data(), block.size()); ++i) out.flush();
    }
};

// The disk fills up in the middle of the new user.dat line: 12 bytes fit in the file's
// last block, the rest does not. The part written is cut off again, so the list keeps whole
// lines only (a half line would shift every record read after it); the console says so and
// activity.log, which still has room in its block, gets the note. The caller is verified.
TEST(FullDisk, HalfLineIsCutOffAgain) {
    Line line;
    line.setup_dir();
    SmallDisk disk(line.dir + "/door", "size=64k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    for (const char* name : {"setup.dat", "menu.txt", "newuser.txt", "olduser.txt", "exit.txt"}) {
        fs::copy_file(line.dir + "/" + name, disk.path + "/" + name);
        fs::remove(line.dir + "/" + name);
    }
    std::string list;
    for (int i = 0; list.size() + 38 + 30 <= 4096 - 12; ++i)  // lines of 38 bytes, room for a last one
        list += "55500" + std::to_string(10 + i % 80) + " Old_Caller 1/2/1994 03:04:05\r\n";
    const std::string last = "5559999 " + std::string(4096 - 12 - list.size() - 28, 'N') + " 1/2/1994 03:04:05\r\n";
    list += last;
    ASSERT_EQ(list.size(), 4096u - 12);
    door_test::write_file(disk.path + "/user.dat", list);
    door_test::write_file(disk.path + "/validate.log", kOldUser);
    door_test::write_file(disk.path + "/activity.log", kOldEvent);
    disk.fill();
    line.dir = disk.path;

    line.go();
    EXPECT_EQ(line.status, 0) << line.run.console();
    EXPECT_TRUE(line.sim->wait_received(fault::kNumber, "Successfully Validated!", 0));
    EXPECT_EQ(line.file("user.dat"), list) << "half a line left in user.dat";
    const std::string full = std::strerror(ENOSPC);
    EXPECT_NE(line.run.console().find("Can't write user.dat: " + full + "; the 12 bytes written of the line were cut off again"),
              std::string::npos) << line.run.console();
    const std::string log = line.file("activity.log");
    EXPECT_TRUE(line.logged(" Can't write user.dat: " + full + "\r\n")) << log;
    EXPECT_TRUE(line.logged(" Successfully Validated\r\n")) << log;
    EXPECT_TRUE(fault::broken_lines(log, true).empty()) << log;
    EXPECT_EQ(fault::line_count(line.file("validate.log")), 2u);
}

struct ValidateCase {
    const char* name;
    std::string body;  // the validation script
    int level;
};

std::ostream& operator<<(std::ostream& os, const ValidateCase& c) { return os << c.name; }
std::string vcase_name(const ::testing::TestParamInfo<ValidateCase>& i) { return i.param.name; }

class BadValidate : public ::testing::TestWithParam<ValidateCase> {};

const ValidateCase kValidateCases[] = {
    {"killed_by_signal", "kill -9 $$", 128 + 9},
};

// A validate that cannot run is found before the call-back: nobody is called.
TEST(BadValidateFile, NotExecutableRefusesTheCallBack) {
    Line line;
    line.setup_dir();
    fs::permissions(line.dir + "/validate", fs::perms::owner_read | fs::perms::owner_write);
    line.go();
    EXPECT_EQ(line.status, 0);
    const std::string text = "Call-back refused: " + line.dir + "/validate cannot be run: Permission denied";
    EXPECT_NE(line.run.console().find(text), std::string::npos) << line.run.console();
    EXPECT_TRUE(line.logged(" " + text + "\r\n")) << line.file("activity.log");
    EXPECT_FALSE(line.logged("Beginning dial back"));
    EXPECT_TRUE(line.dtr_kept());
}

TEST_P(BadValidate, CountsAsFailedValidation) {
    const ValidateCase& c = GetParam();
    Line line;
    line.validate = c.body.empty() ? "exit 0" : c.body;
    line.setup_dir();
    if (c.body.empty()) fs::permissions(line.dir + "/validate", fs::perms::owner_read | fs::perms::owner_write);
    line.go();
    EXPECT_EQ(line.status, 0);
    const std::string text = "Doserror level = " + std::to_string(c.level) + ", from validate.com!";
    EXPECT_NE(line.run.console().find(text), std::string::npos) << line.run.console();
    EXPECT_TRUE(line.logged(" " + text + "\r\n")) << line.file("activity.log");
    EXPECT_EQ(line.file("user.dat"), "") << "nothing recorded";
    EXPECT_EQ(line.file("validate.log"), "");
    EXPECT_TRUE(line.dtr_kept());
}

INSTANTIATE_TEST_SUITE_P(Faults, BadValidate, ::testing::ValuesIn(kValidateCases), vcase_name);

}  // namespace
