// Figures for the door's waiting and pacing, from the real binary on a pty:
//  - CPU time the door spends waiting out the 30-second menu time-out (it should block, not spin);
//  - how long a 1,000-character display file takes to reach the caller against the ideal 10 s.
// Reports numbers only; it never fails on them.
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "door_harness.hpp"

namespace {

double cpu_seconds_of_children() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now_s() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    SETUP_REC rec = door_test::test_setup();

    // 1. A 1,000-character display file: 10 ms a character makes 10 s.
    std::string body(999, 'x');
    body += 'Z';
    auto files = door_test::basic_files();
    files["menu.txt"] = quick ? std::string(99, 'x') + "Z" : body;
    std::string dir = door_test::make_bbs_dir(&rec, files);
    {
        door_test::DoorRun run;
        run.start(dir, {"n", "Bench", "10", "1", "19200"});
        run.expect_caller("\r\n\r\n", 10000);
        double t0 = now_s();
        run.expect_caller("Z", 60000);
        double took = now_s() - t0;
        std::size_t chars = quick ? 100 : 1000;
        std::printf("display file: %zu characters in %.3f s (ideal %.3f s, %+.1f%%)\n", chars, took,
                    static_cast<double>(chars) / 100.0, (took / (static_cast<double>(chars) / 100.0) - 1.0) * 100.0);
        run.type("2");
        run.wait_exit(10000);
    }

    // 2. A silent caller: the door waits 30 s at the menu, then times out.
    if (!quick) {
        double cpu0 = cpu_seconds_of_children();
        double t0 = now_s();
        door_test::DoorRun run;
        run.start(door_test::make_bbs_dir(&rec, door_test::basic_files()), {"n", "Bench", "10", "1", "2400"});
        run.wait_exit(60000);
        double wall = now_s() - t0;
        double cpu = cpu_seconds_of_children() - cpu0;
        std::printf("menu time-out: %.1f s wall, %.3f s CPU (%.2f%% of the wait)\n", wall, cpu, cpu / wall * 100.0);
    }
    return 0;
}
