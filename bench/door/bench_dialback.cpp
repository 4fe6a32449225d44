// Figures for a whole call-back verification over the modem simulator: the door's CPU time
// against its wall time, and how far each fixed pause of the modem dialogue lands from its
// specified length, read from the simulator's timestamped log. Reports; never fails.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "door_harness.hpp"
#include "modemsim.hpp"

namespace {

using modemsim::Kind;
using modemsim::LogEntry;

// RUSAGE_CHILDREN counts a child only once it has ended and been waited for. A reading taken while
// the door still runs would miss its time, so main takes the second one after wait_exit and
// subtracts the first.
double cpu_seconds_of_children() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

modemsim::Step step(const std::string& wait_for, const std::string& send) {
    modemsim::Step s;
    s.wait_for = wait_for;
    s.send = send;
    s.delay_ms = 200;
    return s;
}

// Samples of one pause in milliseconds. They are all kept, so print can give the extremes beside
// the mean; nominal is a divisor there and must not be zero.
struct Stat {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char* what, double nominal) const {
        if (v.empty()) {
            std::printf("%-44s none seen\n", what);
            return;
        }
        double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        double mean = sum / static_cast<double>(v.size());
        std::printf("%-44s n=%-4zu nominal %7.0f ms  min %7.1f  mean %7.1f  max %7.1f  (mean %+.1f%%)\n", what, v.size(),
                    nominal, lo, mean, hi, (mean / nominal - 1.0) * 100.0);
    }
};

// The characters of each command the modem executed: the bytes from the terminal that end
// with it, read back from the log. Goals: mean gap within 1 % of ib_delay, no gap above twice it.
struct Pacing {
    double span = 0, gaps = 0, longest = 0;
    std::size_t commands = 0;
    // from_dte holds the entries logged before the command, so its last `chars` bytes are the
    // command itself. An entry with several bytes gives each of them the same time, which makes
    // gaps of zero. Four bytes at 100, 110, 120 and 130 ms fill t as 130, 120, 110, 100 and add 30
    // to span and 3 to gaps.
    void add(const std::vector<const LogEntry*>& from_dte, std::size_t chars) {
        std::vector<modemsim::ms_t> t;  // one time per character, latest first
        for (auto it = from_dte.rbegin(); it != from_dte.rend() && t.size() < chars; ++it)
            for (std::size_t k = 0; k < (*it)->text.size() && t.size() < chars; ++k) t.push_back((*it)->t_ms);
        // A single character has no gap, so such a command is not counted.
        if (t.size() < 2) return;
        ++commands;
        span += static_cast<double>(t.front() - t.back());
        gaps += static_cast<double>(t.size() - 1);
        for (std::size_t i = 1; i < t.size(); ++i) longest = std::max(longest, static_cast<double>(t[i - 1] - t[i]));
    }
    void print(double ib_delay) const {
        if (gaps == 0) {
            std::printf("%-44s none seen\n", "characters of a command (ib_delay)");
            return;
        }
        // Total span over total gaps weighs long commands more than short ones; pauses between
        // commands never enter. With ib_delay 10 the mean must lie within 9.9 to 10.1 ms and the
        // longest gap may reach 20.
        double mean = span / gaps;
        bool ok = std::abs(mean / ib_delay - 1.0) <= 0.01 && longest <= 2 * ib_delay;
        std::printf("%-44s %zu commands, %.0f gaps: nominal %.0f ms  mean %.2f (%+.2f%%)  longest %.0f  -> %s\n",
                    "characters of a command (ib_delay)", commands, gaps, ib_delay, mean, (mean / ib_delay - 1.0) * 100.0,
                    longest, ok ? "within the goals (1 %, 2 x ib_delay)" : "OUTSIDE the goals (1 %, 2 x ib_delay)");
    }
};

}  // namespace

// With --pty the modem is on a pty, a line without DCD or DTR: the call is read from its
// results and hung up by the escape, for the same call-back's figures over a three-wire line.
int main(int argc, char** argv) {
    const bool pty = argc > 1 && std::string(argv[1]) == "--pty";
    const std::string number = "5550188";
    modemsim::Config cfg;
    if (pty) cfg.protocol = modemsim::Protocol::pty;
    cfg.caller = {step("3) Hang up", "1"), step("phone number", number), step("correct?", "y")};
    modemsim::Number n;
    n.outcome = modemsim::Outcome::answer;
    n.delay_ms = 1500;
    n.script = {step("BBS? ", "Y")};
    cfg.numbers[number] = n;
    modemsim::Simulator sim(cfg);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "simulator: %s\n", err.c_str());
        return 1;
    }
    SETUP_REC rec = door_test::test_setup();
    rec.delay = 5;
    std::string dir = door_test::make_bbs_dir(nullptr, door_test::basic_files());
    field_store(rec.path, dir);
    SetupBytes b = encode_setup(rec);
    door_test::write_file(dir + "/setup.dat", std::string(b.begin(), b.end()));
    door_test::write_file(dir + "/validate", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir + "/validate", std::filesystem::perms::owner_all);

    double cpu0 = cpu_seconds_of_children();
    auto t0 = std::chrono::steady_clock::now();
    door_test::DoorRun run;
    run.start(dir, {"n", "Bench", "10", "1", "2400"}, {}, sim.url());
    int status = run.wait_exit(200000);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds_of_children() - cpu0;
    std::printf("%s line\n", pty ? "three-wire (pty, no DCD)" : "RFC 2217 with DCD");
    std::printf("whole verification: exit %d, %.1f s wall, %.3f s CPU (%.2f%% of the wall time)\n", status, wall, cpu,
                cpu / wall * 100.0);

    std::vector<LogEntry> log = sim.log();
    Stat guard_before, dtr_low, carrier_wait, reads, delay;
    const LogEntry* prev_from = nullptr;
    std::vector<const LogEntry*> from_dte;
    Pacing pacing;
    const LogEntry* dtr_fell = nullptr;
    const LogEntry* speaker = nullptr;
    const LogEntry* connect = nullptr;
    for (const LogEntry& e : log) {
        if (e.kind == Kind::FromDte) {
            if (prev_from != nullptr) {
                double gap = static_cast<double>(e.t_ms - prev_from->t_ms);
                if (e.text.rfind('+', 0) == 0 && prev_from->text.find('+') == std::string::npos) guard_before.add(gap);
                // A command's CR, then silence while the three reads wait for the reply.
                if (prev_from->text.find('\r') != std::string::npos && gap >= 1000 && gap < 1400) reads.add(gap);
            }
            prev_from = &e;
            from_dte.push_back(&e);
        } else if (e.kind == Kind::Dtr) {
            if (e.text == "0") dtr_fell = &e;
            if (e.text == "1" && dtr_fell != nullptr) {
                dtr_low.add(static_cast<double>(e.t_ms - dtr_fell->t_ms));
                dtr_fell = nullptr;
            }
        } else if (e.kind == Kind::Command) {
            pacing.add(from_dte, e.text.size() + 1);  // the command and its CR
            if (e.text.find("M0S0=0") != std::string::npos) speaker = &e;
            if (e.text.find("DT") != std::string::npos && speaker != nullptr)
                delay.add(static_cast<double>(e.t_ms - speaker->t_ms));
        } else if (e.kind == Kind::Result && e.text.find("CONNECT") != std::string::npos && speaker != nullptr) {
            connect = &e;
        } else if (e.kind == Kind::ToFarEnd && connect != nullptr) {
            // The prompt begins with CR LF: its first byte ends the wait.
            carrier_wait.add(static_cast<double>(e.t_ms - connect->t_ms));
            connect = nullptr;
        }
    }
    pacing.print(10);
    guard_before.print("silence before the escape (at least)", 1500);
    reads.print("command to next command, no reply (3 x 400)", 1200);
    dtr_low.print("DTR low (hang-up: at least; then until dial)", 200);
    delay.print("speaker query to dial (reply + 5 s delay)", 1200 + 5000);
    carrier_wait.print("CONNECT to the prompt (3 reads + wait_a1(100))", 1200 + 5495);
    return 0;
}
