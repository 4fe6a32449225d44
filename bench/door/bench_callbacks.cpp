// Counting call-backs in a large activity.log: the time the door spends before a dial-back
// reading the log of a busy board. Writes a log of about 10 MB (150,000 lines of the door's own
// events over some weeks), then counts in it several times and reports the times; never fails.
//   bench_callbacks [megabytes]   (default 10)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy.hpp"

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::size_t target = static_cast<std::size_t>(megabytes * 1024 * 1024);
    const char* messages[] = {"Beginning dial back", "Successfully Validated", "failed to connect!",
                              "Number found in list", "Invalid Number",
                              "They did not press Y on connect", "Doserror level = 0, from validate.com!"};
    char path[] = "/tmp/quor-bench-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    unlink(path);
    std::string block;
    std::size_t written = 0, lines = 0;
    unsigned seed = 12345;
    while (written < target) {
        seed = seed * 1103515245u + 12345u;
        const unsigned r = seed >> 8;
        // Six weeks, 2/1/2026 to 3/14/2026; counted at 3/14/2026 14:00.
        const int day = 1 + static_cast<int>(lines * 42 / 150000) % 42;
        char line[160];
        const int n = std::snprintf(line, sizeof line, "555%04u Night_Caller_%u %d/%d/2026 %02u:%02u:%02u %s\r\n",
                                    r % 10000, r % 500, day <= 28 ? 2 : 3, day <= 28 ? day : day - 28,
                                    r % 24, (r >> 5) % 60, (r >> 11) % 60, messages[r % 7]);
        block.append(line, static_cast<std::size_t>(n));
        ++lines;
        if (block.size() > (1 << 20)) {
            written += static_cast<std::size_t>(write(fd, block.data(), block.size()));
            block.clear();
        }
    }
    written += static_cast<std::size_t>(write(fd, block.data(), block.size()));

    std::vector<double> ms;
    quor::CallbackCount count;
    for (int run = 0; run < 7; ++run) {
        lseek(fd, 0, SEEK_SET);
        const auto t0 = std::chrono::steady_clock::now();
        count = {};
        quor::count_callbacks(fd, "5550188", "Night_Caller_42", "555", quor::date{2026, 14, 3}, quor::time{0, 14, 0, 0}, count);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    std::sort(ms.begin(), ms.end());
    std::printf("activity.log: %.1f MB, %zu lines; last 24 h: %d call-backs to 5550188, %d for Night_Caller_42\n",
                static_cast<double>(written) / (1024 * 1024), lines, count.by_number, count.by_user);
    std::printf("counting: fastest %.1f ms, median %.1f ms, slowest %.1f ms (goal: under 200 ms) %s\n",
                ms.front(), ms[ms.size() / 2], ms.back(), ms[ms.size() / 2] < 200 ? "met" : "NOT met");
    return 0;
}
