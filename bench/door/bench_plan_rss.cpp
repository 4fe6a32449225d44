// Peak memory of quor with the numbering plans loaded: `quor --check NUMBER` screens a
// number by the plan of each country named (and the North American rules with none), and
// its peak RSS is read from wait4's rusage. Reports figures only; never fails on them.
//   bench_plan_rss
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "door_harness.hpp"

namespace {

// Runs quor --check `number` in `dir`; returns its peak RSS in kB, -1 on failure.
long peak_rss_kb(const std::string& dir, const char* number) {
    std::fflush(stdout);  // or the child would print the parent's buffer again
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        const std::string quor = door_test::quor_path();
        execl(quor.c_str(), quor.c_str(), "--check", number, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
    return ru.ru_maxrss;
}

}  // namespace

int main() {
    struct Case {
        const char* name;
        const char* screen_cfg;
        const char* number;
    } cases[] = {
        {"North American, local", "", "5550188"},
        {"North American, long distance", "", "212 555 0188"},
        {"GB", "bbs-number +44 20 7946 0000\n", "020 7946 0123"},
        {"AU, abroad", "bbs-number +61 2 5550 0000\ninternational yes\n", "+1 212 555 0123"},
        {"DE", "bbs-number +49 89 7946000\n", "030 901820"},
    };
    SETUP_REC rec = door_test::test_setup();
    rec.long_dist = 1;
    std::printf("peak RSS of quor --check NUMBER (limit in mind: 16384 kB)\n");
    for (const Case& c : cases) {
        const std::string dir = door_test::make_bbs_dir(&rec, door_test::basic_files());
        if (*c.screen_cfg != '\0') door_test::write_file(dir + "/screen.cfg", c.screen_cfg);
        long worst = 0;
        for (int i = 0; i < 5; ++i) worst = std::max(worst, peak_rss_kb(dir, c.number));
        std::printf("  %-30s %-18s %6ld kB\n", c.name, c.number, worst);
    }
    return 0;
}
