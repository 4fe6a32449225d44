// Load: eight doors verifying eight callers at once on eight simulated lines in one BBS
// directory, and short sessions one after another without descriptors piling up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "fault_harness.hpp"

using fault::Line;
using fault::step;

TEST(Load, EightLinesOneDirectory) {
    constexpr int kLines = 8;
    std::vector<std::unique_ptr<Line>> lines;
    std::string dir;
    for (int i = 0; i < kLines; ++i) {
        auto l = std::make_unique<Line>();
        const std::string number = "555010" + std::to_string(i);
        l->cfg.caller = {step("3) Hang up", "1"), step("Enter phone number", number), step("correct?", "y")};
        l->cfg.numbers[number] = l->cfg.numbers[fault::kNumber];
        l->cfg.numbers.erase(fault::kNumber);
        if (i == 0) {
            l->setup_dir();
            dir = l->dir;
        }
        l->dir = dir;
        l->start_sim();
        lines.push_back(std::move(l));
    }
    for (int i = 0; i < kLines; ++i)
        lines[i]->run.start(dir, {"c", "Caller_" + std::to_string(i), "10", "1", "2400"}, {{"PATH", "/usr/bin:/bin"}},
                            lines[i]->device());
    for (auto& l : lines) {
        l->status = l->run.wait_exit(200000);
        l->settle();
    }
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(lines[i]->status, 0) << i << lines[i]->run.console();
        EXPECT_TRUE(lines[i]->dtr_kept()) << i;
    }
    const std::string& any = dir;
    for (const char* f : {"user.dat", "validate.log"}) {
        const std::string content = door_test::read_file(any + "/" + f);
        EXPECT_EQ(fault::line_count(content), static_cast<std::size_t>(kLines)) << f << "\n" << content;
        EXPECT_TRUE(fault::broken_lines(content, false).empty()) << f << "\n" << content;
        for (int i = 0; i < kLines; ++i) {
            const std::string rec = "555010" + std::to_string(i) + " Caller_" + std::to_string(i) + " ";
            EXPECT_NE(content.find(rec), std::string::npos) << f << ": " << rec;
        }
    }
    const std::string log = door_test::read_file(any + "/activity.log");
    EXPECT_TRUE(fault::broken_lines(log, true).empty()) << log;
    std::size_t validated = 0;
    for (std::size_t p = log.find(" Successfully Validated\r\n"); p != std::string::npos;
         p = log.find(" Successfully Validated\r\n", p + 1))
        ++validated;
    EXPECT_EQ(validated, static_cast<std::size_t>(kLines)) << log;
}

// Sessions that go straight back to the BBS, one after another: every door holds the same
// descriptors at its menu, and the harness ends with the descriptors it began with.
TEST(Load, RepeatedShortSessionsKeepDescriptors) {
    constexpr int kSessions = 30;
    SETUP_REC rec = door_test::test_setup();
    auto files = door_test::basic_files();
    files["menu.txt"] = "3) Hang up\r\n";
    const std::string dir = door_test::make_bbs_dir(&rec, files);
    const int own_before = fault::fd_count(getpid());
    std::set<int> door_fds;
    for (int i = 0; i < kSessions; ++i) {
        door_test::DoorRun run;
        run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
        ASSERT_TRUE(run.expect_caller("3) Hang up")) << i;
        // A key the menu ignores, echoed once the menu file is sent and closed.
        run.type("#");
        ASSERT_TRUE(run.expect_console("#")) << i;
        door_fds.insert(fault::fd_count(run.pid()));
        run.type("2");
        ASSERT_EQ(run.wait_exit(), 0) << i;
    }
    EXPECT_EQ(door_fds.size(), 1u) << "the door's descriptor count changed between sessions";
    EXPECT_EQ(fault::fd_count(getpid()), own_before);
}
