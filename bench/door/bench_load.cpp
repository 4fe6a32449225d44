// Figures for the door under repetition: short sessions (choice 2 on a pty) one after another.
// For each session it samples the door's own descriptors and peak resident memory at its menu,
// and at the end the harness's descriptors and memory; it reports the spread, never fails.
//   bench_load [sessions]   (default 200)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door_harness.hpp"

namespace {

int fd_count(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::char_traits<char>::length(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    return -1;
}

double now_s() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    SETUP_REC rec = door_test::test_setup();
    auto files = door_test::basic_files();
    files["menu.txt"] = "3) Hang up\r\n";
    const std::string dir = door_test::make_bbs_dir(&rec, files);

    const int own_fd_before = fd_count(getpid());
    const long own_rss_before = status_kb(getpid(), "VmRSS:");
    std::vector<int> fds;
    std::vector<long> rss;
    int failed = 0;
    const double t0 = now_s();
    for (int i = 0; i < sessions; ++i) {
        door_test::DoorRun run;
        run.start(dir, {"n", "Night_Owl", "10", "1", "2400"});
        if (!run.expect_caller("3) Hang up")) {
            ++failed;
            continue;
        }
        // A key the menu ignores, echoed once the menu file is sent and closed.
        run.type("#");
        if (!run.expect_console("#")) {
            ++failed;
            continue;
        }
        fds.push_back(fd_count(run.pid()));
        rss.push_back(status_kb(run.pid(), "VmHWM:"));
        run.type("2");
        if (run.wait_exit() != 0) ++failed;
    }
    const double took = now_s() - t0;
    auto [fmin, fmax] = std::minmax_element(fds.begin(), fds.end());
    auto [rmin, rmax] = std::minmax_element(rss.begin(), rss.end());
    std::printf("sessions: %d (%d failed) in %.1f s, %.2f s each\n", sessions, failed, took, took / sessions);
    if (!fds.empty()) {
        std::printf("door descriptors at the menu: first %d, last %d, min %d, max %d\n", fds.front(), fds.back(), *fmin,
                    *fmax);
        std::printf("door peak RSS (VmHWM) at the menu: first %ld kB, last %ld kB, min %ld kB, max %ld kB\n",
                    rss.front(), rss.back(), *rmin, *rmax);
    }
    std::printf("harness descriptors: %d before, %d after\n", own_fd_before, fd_count(getpid()));
    std::printf("harness RSS: %ld kB before, %ld kB after\n", own_rss_before, status_kb(getpid(), "VmRSS:"));
    std::filesystem::remove_all(dir);
    return 0;
}
