// Reports how long setup takes from a key or a click reaching the terminal to its effect being
// on screen: F4 toggles and clicks on the Yes/No cells, timed one by one. Figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vt_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool mark_at(const SetupProcess& p, int col) { return p.cell(col, 10).ch == U'√'; }

// The mark stands at `col` alone: a redraw seen half-way has it at both places.
bool only_at(const SetupProcess& p, int col) { return mark_at(p, col) && !mark_at(p, col == 39 ? 49 : 39); }

void report(const char* what, std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-28s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto pick = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("%-28s n=%zu  median %.2f ms  p95 %.2f ms  max %.2f ms\n", what, ms.size(), pick(0.5), pick(0.95),
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    ScratchDir dir;
    SetupProcess p(dir.path());
    if (!p.wait_until([&] { return only_at(p, 49) && p.cursor_row() == 1 && p.cursor_col() == 2; })) {
        std::fprintf(stderr, "setup did not show its screen\n");
        return 1;
    }
    std::vector<double> keys, clicks;
    for (int i = 0; i < rounds; ++i) {
        int want = mark_at(p, 49) ? 39 : 49;
        auto t0 = Clock::now();
        p.key_f(4);
        if (!p.wait_until([&] { return only_at(p, want); })) break;
        keys.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int i = 0; i < rounds; ++i) {
        int want = mark_at(p, 49) ? 39 : 49;
        auto t0 = Clock::now();
        p.click(0, want, 10);
        if (!p.wait_until([&] { return only_at(p, want); })) break;
        clicks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    report("key (F4) to screen", keys);
    report("click (Yes/No) to screen", clicks);
    p.esc();
    p.wait_exit();
    return 0;
}
