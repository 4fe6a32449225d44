#include "check.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.hpp"
#include "policy.hpp"
#include "session.hpp"

namespace quor {

std::vector<std::string> setup_problems(const SETUP_REC& rec) {
    std::vector<std::string> problems;
    const std::string area(field_text(rec.area_code));
    if (area.find_first_not_of(' ') != std::string::npos && home_area_code(rec).empty())
        problems.push_back("setup.dat: area code '" + area +
                           "' is none a caller could give (three digits, not 0xx, 1xx, 8xx, 9xx or 411)");
    if (rec.long_dist != 0 && rec.long_dist != 1)
        problems.push_back("setup.dat: long distance is " + std::to_string(rec.long_dist) +
                           "; only 1 turns it on (run quor-setup)");
    if (rec.delay < 0)
        problems.push_back("setup.dat: delay " + std::to_string(rec.delay) +
                           " is negative; the door would call back at once (run quor-setup)");
    return problems;
}

std::string describe_setup(const SETUP_REC& rec) {
    std::string out = "long distance " + std::string(rec.long_dist == 1 ? "on" : "off") + "\n";
    const std::string home = home_area_code(rec);
    out += "area code " + (home.empty() ? std::string("(none)") : home) + "\n";
    out += "delay " + std::to_string(rec.delay) + " seconds before calling back\n";
    out += std::string("after validation ") + (rec.disconnect == 0 ? "stay on line" : "disconnect") + "\n";
    return out;
}

namespace {

// A reason the door would refuse a call-back, in the check's FILE: message form: a log or list
// that cannot be written under its own name, the BBS directory and its validate under
// setup.dat, which names them (F2 of quor-setup).
std::string preflight_problem(const std::string& reason) {
    for (const char* name : {"activity.log", "user.dat", "validate.log"}) {
        const std::string head = std::string(name) + " ";
        if (reason.rfind(head, 0) == 0) return std::string(name) + ": " + reason.substr(head.size());
    }
    return "setup.dat: " + reason;
}

}  // namespace

int report_problems(const std::vector<std::string>& problems) {
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (problems.empty()) {
        std::printf("No problems found.\n");
        return 0;
    }
    std::printf("%zu problem%s found.\n", problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
}

int check_main() {
    current_directory(workdir);
    std::vector<std::string> problems;
    SETUP_REC rec = setup_defaults();
    const std::string name = find_name_nocase(AT_FDCWD, "setup.dat");
    const int records = read_setup_records(name.c_str(), rec, nullptr, nullptr);
    if (records < 0) {
        problems.push_back("setup.dat: " + std::string(std::strerror(errno)) +
                           " (run quor-setup in the door's directory)");
    } else if (records == 0) {
        problems.push_back("setup.dat: shorter than one 133-byte record (run quor-setup)");
    } else {
        const std::vector<std::string> more = setup_problems(rec);
        problems.insert(problems.end(), more.begin(), more.end());
    }
    setup = rec;

    // What would refuse a caller's call-back before anyone is called (the BBS directory only
    // once setup.dat names one).
    if (records > 0) {
        for (const std::string& reason : call_back_preflight(false)) problems.push_back(preflight_problem(reason));
    }

    const ScreenReading reading = load_screen_config();
    if (reading.read_error != 0)
        problems.push_back("screen.cfg: cannot be read: " + std::string(door_file_error(reading.read_error)) +
                           "; call-backs are refused");
    for (const ScreenProblem& p : reading.problems) problems.push_back(problem_text(p));

    std::printf("Dial settings (setup.dat%s):\n%s", records > 0 ? "" : ", defaults", describe_setup(rec).c_str());
    std::printf("Rules (%s):\n%s", reading.exists ? "screen.cfg" : "no screen.cfg, the built-in ones",
                describe_rules(reading.cfg, home_area_code(rec)).c_str());
    if (reading.has_errors()) std::printf("While screen.cfg has errors the door refuses every call-back.\n");
    return report_problems(problems);
}

}  // namespace quor
