// The call-back policy: which numbers the built-in blocks and screen.cfg keep from being
// called, how screen.cfg lines are read, and the call-backs counted from activity.log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "policy.hpp"

namespace fs = std::filesystem;
using namespace quor;

namespace {

ScreenConfig config_of(const std::string& text) {
    ScreenConfig cfg;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_EQ(apply_screen_line(cfg, std::string_view(text).substr(start, end - start)), nullptr)
            << text.substr(start, end - start);
        start = end + 1;
    }
    return cfg;
}

// A descriptor reading `content` from its start, as an open file would.
int fd_with(const std::string& content) {
    const int fd = memfd_create("policy-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

TEST(CallbackPolicy, NumbersBlockedAndAllowed) {
    struct Case {
        std::string cfg;
        bool ld;
        std::string area;
        std::string local;
        bool blocked;
    };
    std::vector<Case> cases = {
        {"", false, "", "5550188", false},
        {"", true, "212", "5550188", false},
        {"", true, "268", "5550188", true},
        {"allow 268*", true, "268", "5550188", false},
        {"allow 2685550188", true, "268", "5550188", false},
        {"allow 2685550199", true, "268", "5550188", true},
        // The exchange counts inside a long-distance number too. An allow takes the numbers it
        // matches out of every built-in block.
        {"", true, "212", "9005550", true},
        {"allow 212555*", true, "212", "9005550", true},
        {"allow 212900*", true, "212", "9005550", false},
        {"allow 268*", true, "268", "9005550", false},
        {"allow 900*", false, "", "9005550", false},
        {"allow *", true, "876", "2115550", false},
        // A block of the sysop's wins over any allow; prefixes and whole numbers.
        {"block 5556789", false, "", "5556789", true},
        {"block 5556789", true, "212", "5556789", false},
        {"block 212555*", true, "212", "5556789", true},
        {"block 212555*", false, "", "5556789", false},
        {"block 268*\nallow 268*", true, "268", "5550188", true},
        {"allow 5556789\nblock 5556789", false, "", "5556789", true},
        {"block *", false, "", "5550188", true},
    };
    for (const char* exchange : {"211", "311", "511", "611", "711", "811", "900", "950", "958", "959"}) {
        const std::string local = std::string(exchange) + "5550";
        cases.push_back({"", false, "", local, true});
        cases.push_back({"allow " + local, false, "", local, false});
    }
    for (const char* area : {"242", "246", "264", "268", "284", "345", "441", "473", "649", "658",
                             "664", "721", "758", "767", "784", "829", "849", "868", "869", "876"}) {
        cases.push_back({"", true, area, "5550188", true});
        cases.push_back({"", false, "", std::string(area) + "0188", false});
        cases.push_back({"allow " + std::string(area) + "*", true, area, "5550188", false});
    }
    for (const Case& c : cases) {
        const ScreenConfig cfg = config_of(c.cfg);
        EXPECT_EQ(number_blocked(cfg, c.ld, c.area.c_str(), c.local.c_str()), c.blocked)
            << "cfg '" << c.cfg << "' " << (c.ld ? c.area : "") << c.local;
    }
}

TEST(CallbackPolicy, ScreenCfgLines) {
    ScreenConfig cfg = config_of(
        "# comment\n"
        "\n"
        "   \t\r\n"
        "block 5556789      # a number\n"
        "BLOCK 212555*\r\n"
        "\tallow 268*\n"
        "max-per-number 5\n"
        "Max-Per-User 0   # no limit\n");
    EXPECT_EQ(cfg.blocks, (std::vector<std::string>{"5556789", "212555*"}));
    EXPECT_EQ(cfg.allows, std::vector<std::string>{"268*"});
    EXPECT_EQ(cfg.max_per_number, 5);
    EXPECT_EQ(cfg.max_per_user, 0);

    struct Bad {
        const char* line;
        const char* why;
    } bad[] = {
        {"blok 5556789", "unknown word"},
        {"max-per-call 3", "unknown word"},
        {"block", "a value is missing"},
        {"block # 5556789", "a value is missing"},
        {"block 5556789 5556790", "more than one value"},
        {"block 555-6789", "bad pattern"},
        {"block 555678", "bad pattern"},
        {"block 55567890", "bad pattern"},
        {"block 21255567890", "bad pattern"},
        {"block 12345678901*", "bad pattern"},
        {"allow 2*8", "bad pattern"},
        {"allow **", "bad pattern"},
        {"allow abc*", "bad pattern"},
        {"max-per-number -1", "bad number"},
        {"max-per-number 3x", "bad number"},
        {"max-per-user 99999999999999999999", "bad number"},
    };
    for (const Bad& b : bad) {
        ScreenConfig untouched;
        const char* why = apply_screen_line(untouched, b.line);
        ASSERT_NE(why, nullptr) << b.line;
        EXPECT_STREQ(why, b.why) << b.line;
        EXPECT_TRUE(untouched.blocks.empty() && untouched.allows.empty()) << b.line;
        EXPECT_EQ(untouched.max_per_number, DEFAULT_CALLBACK_LIMIT) << b.line;
        EXPECT_EQ(untouched.max_per_user, DEFAULT_CALLBACK_LIMIT) << b.line;
    }
}

// Bad lines are told with their numbers and the good ones still count; a line too long for
// any setting is one bad line, whatever follows it.
TEST(CallbackPolicy, ReadScreenCfgTellsIgnoredLines) {
    const int fd = fd_with("block 5556789\nblok 5556790\n" + std::string(100000, 'x') +
                           "\nmax-per-user 7\nmax-per-number ten\nallow 268*");
    ScreenConfig cfg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_screen_config(fd, cfg), 0);
    const std::string console = testing::internal::GetCapturedStdout();
    close(fd);
    EXPECT_EQ(console,
              "\nscreen.cfg line 2 ignored: unknown word\n"
              "\nscreen.cfg line 3 ignored: line too long\n"
              "\nscreen.cfg line 5 ignored: bad number\n");
    EXPECT_EQ(cfg.blocks, std::vector<std::string>{"5556789"});
    EXPECT_EQ(cfg.allows, std::vector<std::string>{"268*"});
    EXPECT_EQ(cfg.max_per_user, 7);
    EXPECT_EQ(cfg.max_per_number, DEFAULT_CALLBACK_LIMIT);

    // The example shipped for sysops reads without a complaint, and gives the defaults.
    const int example = open(QUOR_SOURCE_DIR "/examples/screen.cfg", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(example, 0);
    ScreenConfig from_example;
    from_example.max_per_number = from_example.max_per_user = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_screen_config(example, from_example), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    close(example);
    EXPECT_TRUE(from_example.blocks.empty() && from_example.allows.empty());
    EXPECT_EQ(from_example.max_per_number, DEFAULT_CALLBACK_LIMIT);
    EXPECT_EQ(from_example.max_per_user, DEFAULT_CALLBACK_LIMIT);

    // A descriptor that cannot be read leaves the settings as they were.
    ScreenConfig kept;
    EXPECT_NE(read_screen_config(-1, kept), 0);
    EXPECT_TRUE(kept.blocks.empty());
}

// screen.cfg in the door's directory: missing, under a DOS name, or something that is not a
// file to read (the door must neither block on a FIFO nor take a directory's settings).
TEST(CallbackPolicy, FilesOfTheDoorDirectory) {
    char tmpl[] = "/tmp/quor-policy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    current_directory(workdir);
    fs::current_path(old_cwd);
    auto load = [](std::string& console) {
        testing::internal::CaptureStdout();
        ScreenConfig cfg = load_screen_config();
        console = testing::internal::GetCapturedStdout();
        return cfg;
    };
    std::string console;
    ScreenConfig cfg = load(console);
    EXPECT_EQ(console, "");
    EXPECT_EQ(cfg.max_per_number, DEFAULT_CALLBACK_LIMIT);

    std::ofstream(dir / "SCREEN.CFG") << "max-per-number 9\r\nblock 900*\r\n";
    cfg = load(console);
    EXPECT_EQ(console, "");
    EXPECT_EQ(cfg.max_per_number, 9);
    EXPECT_EQ(cfg.blocks, std::vector<std::string>{"900*"});
    fs::remove(dir / "SCREEN.CFG");

    const std::string defaults = "; using the built-in blocks and limits of 3\n";
    fs::create_directory(dir / "screen.cfg");
    cfg = load(console);
    EXPECT_EQ(console, "\nCannot read screen.cfg: Is a directory" + defaults);
    EXPECT_EQ(cfg.max_per_user, DEFAULT_CALLBACK_LIMIT);
    fs::remove(dir / "screen.cfg");

    ASSERT_EQ(mkfifo((dir / "screen.cfg").c_str(), 0600), 0);
    cfg = load(console);
    EXPECT_EQ(console, "\nCannot read screen.cfg: not a regular file" + defaults);
    EXPECT_TRUE(cfg.blocks.empty());

    // An activity.log that cannot be read counts nothing: the call-back goes on, and the
    // sysop is told why.
    fs::create_directory(dir / "activity.log");
    std::snprintf(whole_number, sizeof whole_number, "5550188");
    std::snprintf(user, sizeof user, "Night_Owl");
    testing::internal::CaptureStdout();
    EXPECT_EQ(within_callback_limits(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCannot read screen.cfg: not a regular file" + defaults +
                  "\nCannot read activity.log to count call-backs: Is a directory\n");
    fs::remove_all(dir);
    workdir[0] = '\0';
}

TEST(CallbackPolicy, CallbacksCountedFromTheLastDay) {
    // Now: 3/2/2026 01:30:00. The window is the 24 hours back to 3/1 01:30:00, exclusive.
    const quor::date d{2026, 2, 3};
    const quor::time t{30, 1, 0, 0};
    std::string log;
    auto line = [&](const char* number, const char* user, const char* stamp, const char* message) {
        log += std::string(number) + " " + user + " " + stamp + " " + message + "\r\n";
    };
    line("5550188", "Night_Owl", "3/2/2026 01:29:59", "Beginning dial back");   // both
    line("5550188", "night_owl", "3/2/2026 00:00:00", "Beginning dial back");   // both, case aside
    line("5550188", "Day_Bird", "3/1/2026 23:10:00", "Beginning dial back");    // number
    line("5550199", "NIGHT_OWL", "3/1/2026 01:30:01", "Beginning dial back");   // user
    line("5550188", "Night_Owl", "3/1/2026 01:30:00", "Beginning dial back");   // 24 h ago: out
    line("5550188", "Night_Owl", "2/28/2026 12:00:00", "Beginning dial back");  // days ago
    line("5550188", "Night_Owl", "3/2/2026 01:30:01", "Beginning dial back");   // in the future
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Number found in list");
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Call-back limit reached");
    line("15550188", "Night_Owl_2", "3/2/2026 01:00:00", "Beginning dial back");  // neither
    // Lines that do not parse.
    line("5550188", "Night_Owl", "13/2/2026 01:00:00", "Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026 1:00", "Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Not Beginning dial back");
    line("5550188", "Night_Owl", "3/2/2026", "Beginning dial back");
    log += "Beginning dial back\n\n\r\n" + std::string(5000, '9') + " Beginning dial back\n";
    log += std::string("5550188 Night_Owl 3/2/2026 01:00:00 Beginning dial back\0\n", 57);
    line("5550188", "Night_Owl", "3/2/2026 01:00:00", "Beginning dial back  ");

    CallbackCount count;
    int fd = fd_with(log);
    ASSERT_EQ(count_callbacks(fd, "5550188", "Night_Owl", d, t, count), 0);
    close(fd);
    EXPECT_EQ(count.by_number, 3);
    EXPECT_EQ(count.by_user, 3);

    // The same lines well after midnight of a new year, and behind 64 KiB of other events:
    // lines that straddle the reader's blocks count once.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "5550100 Someone 12/31/2025 23:59:59 Number found in list\r\n";
    big += "5550188 Night_Owl 12/31/2025 23:59:59 Beginning dial back\r\n";
    big += "5550188 Night_Owl 1/1/2026 00:00:01 Beginning dial back";  // no line end
    fd = fd_with(big);
    ASSERT_EQ(count_callbacks(fd, "5550188", "Other", quor::date{2026, 1, 1}, quor::time{0, 20, 0, 0}, count), 0);
    close(fd);
    EXPECT_EQ(count.by_number, 2);
    EXPECT_EQ(count.by_user, 0);
}

TEST(CallbackPolicy, LimitsReached) {
    struct Case {
        const char* cfg;
        CallbackCount count;
        bool reached;
    } cases[] = {
        {"", {2, 2}, false},
        {"", {3, 0}, true},
        {"", {0, 3}, true},
        {"max-per-number 5", {4, 2}, false},
        {"max-per-number 5", {5, 2}, true},
        {"max-per-number 5", {2, 3}, true},
        {"max-per-user 10", {2, 9}, false},
        {"max-per-number 0\nmax-per-user 0", {100, 100}, false},
        {"max-per-number 0", {100, 2}, false},
        {"max-per-number 1", {1, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limit_reached(config_of(c.cfg), c.count), c.reached)
            << c.cfg << " " << c.count.by_number << "/" << c.count.by_user;
    }
}
