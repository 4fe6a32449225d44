#include "dialback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "display.hpp"
#include "hayes.hpp"
#include "ltimer.hpp"
#include "numlist.hpp"
#include "policy.hpp"
#include "process.hpp"
#include "serial.hpp"
#include "session.hpp"

namespace quor {

int resp_code = 0;
int bcode = 0;

namespace {

std::int32_t resptimer = 0;

// A modem failure while preparing the call-back: log it and end with the line dropped.
[[noreturn]] void modem_failure(const char* fmt, int code) {
    char msg[80];
    std::snprintf(msg, sizeof msg, fmt, code);
    report_notices();  // a lost line says so on the console
    activity_log(msg);
    close_down();
}

// The reason a call-back did not connect, logged before "failed to connect!".
void not_connected(const char* reason) {
    std::string line = "Call-back not connected: ";
    line += reason;
    activity_log(line.c_str());
}

void wait_delay() {
    resptimer = startltimer();
    for (int i = 0; i < setup.delay; ++i) {
        while (ltimeout(resptimer, 1) == 0) {
            quit_if_signalled();
            kit::sleep_ms(ms_to_next_second());
        }
        con_puts(".");
        resptimer = startltimer();
    }
}

// The answer to the confirmation: a key (from the line or the keyboard), or 0 when the
// carrier went; 30 seconds of silence end the session.
char confirmation_key() {
    for (;;) {
        if (read_char() == 0) con_echo(ch);
        if (ch != 0 && modem_words_follow(ch)) ch = 0;  // the line end of the modem's NO CARRIER
        if (ch != 0) return ch;
        if (!call_up() || !check_carrier()) return 0;
        timeout(resptimer);
        int wait = ms_to_next_second();
        wait_for_key(wait < 250 ? wait : 250);  // the carrier has no event of its own
    }
}

void split_words(std::string_view text, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
}

// Hangs up a call-back call that failed after its dial: where the call is read from the
// modem's results, DTR alone would leave it up.
void end_failed_call() {
    if (!check_carrier()) return;
    int rc = hngup_hm(pmodem);
    quit_if_signalled();
    if (rc != 0 || check_carrier()) con_printf("hangup ercode = %d\n", rc);
}

// Sleeps `seconds`, acting on a signal between the seconds.
void pause_seconds(int seconds) {
    const kit::ms_t until = kit::now_ms() + static_cast<kit::ms_t>(seconds) * 1000;
    while (kit::now_ms() < until) {
        quit_if_signalled();
        kit::sleep_ms(std::min<kit::ms_t>(1000, until - kit::now_ms()));
    }
}

}  // namespace

bool may_redial(std::string_view why) { return why == "BUSY" || why == "NO ANSWER" || why == "NO CARRIER"; }

bool call_back_dial(const char* number_arg, std::string& why) {
    con_puts("\nDialing now\n");
    // The wait for the modem's result is long (84 s by default); a signal abandons it.
    int rc = dial_hm(pmodem, number_arg, &resp_code, [] { return console_quit_signal(); });
    const kit::ms_t dialled = kit::now_ms();
    quit_if_signalled();
    if (rc != 0) {
        char msg[80];
        // Only a time-out is a dial without a result; any other failure is the line's.
        if (rc == HM_TIMEOUT)
            std::snprintf(msg, sizeof msg, "no result in %d s", 2 * (pmodem->dcd_wait + pmodem->dialtone_wait));
        else
            std::snprintf(msg, sizeof msg, "the line to the modem failed while dialling");
        not_connected(msg);
        std::snprintf(msg, sizeof msg, "error dialing = %d, modem response = %d", rc, resp_code);
        report_notices();
        activity_log(msg);
        close_down();
    }
    con_printf("Connect response = %d, Checking for carrier\n", resp_code);
    // The modem's final word on the call decides when it says the call failed: with DCD
    // forced on (&C0) the carrier line would say otherwise. The reason is the modem's own
    // words ("+CME ERROR: SIM PIN required").
    const std::string result = hayes::final_result(field_text(pmodem->respstr));
    if (hayes::dial_result(result) == hayes::DialResult::failed) {
        why = hayes::result_words(result);
        end_failed_call();
        return false;
    }
    wait_a1(100);
    if (!carrier_found()) {
        if (hayes::dial_result(result) == hayes::DialResult::connected)
            why = "carrier lost " + std::to_string((kit::now_ms() - dialled + 999) / 1000) + " s after CONNECT";
        else
            why = hayes::result_words(result);
        end_failed_call();
        return false;
    }
    return true;
}

bool carrier_found() {
    for (int tries = 0; tries < 3; ++tries)
        if (check_carrier()) return true;
    return false;
}

int prepare_modem(MODEM** pm, int portnum, int baud_code) {
    int rc = struc_hm(pm);
    if (rc != 0) return rc;
    (*pm)->port_no = static_cast<std::uint16_t>(portnum);
    (*pm)->baud_to_try[0] = static_cast<std::int16_t>(baud_code);
    (*pm)->dcd_wait = 40;
    return 0;
}

std::vector<std::string> validation_argv(std::string_view name, std::string_view args) {
    std::vector<std::string> argv{"validate"};
    split_words(name, argv);
    // The switches are the sysop's: a word of the caller's name never reads as one.
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i][0] == '/' || argv[i][0] == '-') argv[i][0] = '_';
    split_words(args, argv);
    return argv;
}

namespace {

// The file that running `name` from PATH would execute; empty when there is none.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return file;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// 0 when `name` in the directory `dirfd` is a regular file the door may execute, else why not
// (ENOENT when it is not there at all; EISDIR, EINVAL for a directory or another kind of file).
int runnable(int dirfd, const char* name) {
    struct stat st{};
    if (fstatat(dirfd, name, &st, 0) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return faccessat(dirfd, name, X_OK, 0) == 0 ? 0 : errno;
}

// validate's output on the console, a line at a time; a longer run without a line end is
// shown in pieces of this many bytes.
constexpr std::size_t OUTPUT_LINE_MAX = 256;

class OutputLines {
public:
    void feed(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                show();
            } else if (c != '\r') {
                part_ += c;
                if (part_.size() >= OUTPUT_LINE_MAX) show();
            }
        }
    }
    void finish() {
        if (!part_.empty()) show();
    }

private:
    void show() {
        con_echo_text(part_.data(), part_.size());
        con_puts("\n");
        part_.clear();
    }
    std::string part_;
};

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

}  // namespace

int run_validate(const std::vector<std::string>& argv, int wait_s, std::string* unfinished) {
    if (unfinished != nullptr) unfinished->clear();
    // The program is looked for in the BBS directory first, then on PATH; never through a
    // shell command line, so the caller's name stays plain argument text.
    bool local = runnable(AT_FDCWD, "validate") == 0;
    std::string file = local ? "./validate" : find_on_path("validate");
    kit::Child child;
    int rc = file.empty() ? ENOENT : kit::start_child(child, file, argv);
    if (rc == ENOEXEC) {
        // A script without "#!": the shell reads it, with the same argument words, as exec
        // from PATH would have done.
        std::vector<std::string> sh_argv{"/bin/sh", file};
        sh_argv.insert(sh_argv.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
        rc = kit::start_child(child, "/bin/sh", sh_argv);
    }
    if (rc != 0) {
        con_printf("Cannot run validate (%s): %s\n", local ? "./validate" : "validate on PATH", std::strerror(rc));
        return -1;
    }
    // Its output is read here as it comes, so a console that falls behind loses lines of it
    // and never holds up validate or the caller.
    console_child_group(child.pid);
    OutputLines lines;
    const kit::OutputFn out = [&lines](std::string_view bytes) { lines.feed(bytes); };
    const kit::ChildWait end = kit::wait_child(child, kit::now_ms() + static_cast<kit::ms_t>(wait_s) * 1000, out,
                                               [] { return console_quit_signal() != 0; });
    std::string why;
    if (end != kit::ChildWait::ended) {
        why = end == kit::ChildWait::deadline ? "validate did not finish in " + std::to_string(wait_s) + " s"
                                              : "validate stopped: " + signal_name(console_quit_signal());
        lines.finish();
        con_printf("%s\n", why.c_str());
        kit::end_child_group(child, VALIDATE_GRACE_MS, out);
    }
    lines.finish();
    console_child_group(0);
    kit::close_child(child);
    if (!why.empty()) {
        if (unfinished != nullptr) *unfinished = why;
        return -1;
    }
    const int status = child.status;
    if (WIFEXITED(status)) {
        // posix_spawn reports a program it could not execute as exit status 127.
        return WEXITSTATUS(status);
    }
    con_printf("validate ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
}

std::vector<std::string> call_back_preflight(bool create_missing) {
    std::vector<std::string> problems;
    const int dir_fd = workdir_fd >= 0 ? workdir_fd : AT_FDCWD;
    for (const char* name : {"activity.log", "user.dat", "validate.log"}) {
        const int fd = open_record_file(name, O_WRONLY | O_APPEND | (create_missing ? O_CREAT : 0));
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        if (err == ENOENT && !create_missing) err = faccessat(dir_fd, ".", W_OK | X_OK, 0) == 0 ? 0 : errno;
        if (err != 0) problems.push_back(std::string(name) + " cannot be written: " + door_file_error(err));
    }
    // The BBS directory as the validation will change to it: relative to the door's directory.
    const std::string dir(field_text(setup.path));
    if (dir.empty()) {
        problems.emplace_back("no BBS directory is set in setup.dat");
        return problems;
    }
    const int dfd = openat(dir_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || faccessat(dfd, ".", X_OK, 0) != 0) {
        const int err = errno;
        if (dfd >= 0) close(dfd);
        problems.push_back("the BBS directory " + dir +
                           (err == ENOENT ? std::string(" does not exist")
                            : err == ENOTDIR ? std::string(" is not a directory")
                                             : std::string(": ") + std::strerror(err)));
        return problems;
    }
    const int err = runnable(dfd, "validate");
    close(dfd);
    // Without one of its own there, validate is taken from PATH.
    if (err == ENOENT && find_on_path("validate").empty())
        problems.push_back("validate is neither in the BBS directory " + dir + " nor on PATH");
    else if (err != 0 && err != ENOENT)
        problems.push_back(dir + "/validate cannot be run: " +
                           (err == EISDIR || err == EINVAL ? "not a file" : std::strerror(err)));
    return problems;
}

void fix_user_name() {
    std::memcpy(user_name, user, sizeof user_name);
    user_name[sizeof user_name - 1] = '\0';
    for (std::size_t i = 0; i < 19 && user_name[i] != '\0'; ++i)
        if (user_name[i] == '_') user_name[i] = ' ';
}

namespace {

// The exit screen goes while the call is up, or not at all: once the modem may be taking
// commands, a name in it could dial.
void exit_screen() {
    if (!call_up()) return;
    bool colour = ansi == 'c' || ansi == 'C';
    const char* name = colour && file_exists("exit.ans") ? "exit.ans" : "exit.txt";
    if (!file_exists(name)) return;
    // One that cannot be read is left out: the call is still up, and a display file that
    // fails would hand the caller back to the BBS whatever the hang-up decision was.
    const int fd = open_door_file(name, O_RDONLY);
    if (fd < 0) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "Can't open file %s: %s", name, door_file_error(errno));
        con_printf("\n%s\n", msg);
        activity_log(msg);
        return;
    }
    close(fd);
    type_file(name);
}

// Ends the call-back's call by the modem's commands (escape, then the hang-up command), and
// by DTR when that did not end it.
void disconnect_call() {
    con_puts("\nHanging up\n");
    set_call_up(false);
    int rc = hngup_esc_hm(pmodem);
    if (rc != 0 || check_carrier()) {
        con_printf("Error hanging up, ercode = %d", rc);
        activity_log("Error hanging up after connect");
        int rc2 = hngup_hm(pmodem);
        if (rc2 != 0 || check_carrier()) {
            con_printf("hangup ercode = %d\n", rc2);
            activity_log("All attempts to disconnect failed!");
        }
    }
    dtr = 0;
}

void validation_run() {
    send_ch_string("\r\nValidating you now!\r\n");
    std::string path(field_text(setup.path));
    bool in_path = chdir(path.c_str()) == 0;
    if (!in_path) con_printf("Cannot change to the BBS directory %s: %s\n", path.c_str(), std::strerror(errno));
    fix_user_name();
    const std::vector<std::string> argv = validation_argv(user_name, field_text(setup.validate_string));
    std::string shown = "\n";
    for (const std::string& a : argv) shown += a + (&a == &argv.back() ? "\n" : " ");
    con_puts(shown.c_str());
    // Run from anywhere but the BBS directory, validate could act on the wrong files.
    std::string unfinished;
    int errorlevel = in_path ? run_validate(argv, session_screening().cfg.validate_wait, &unfinished) : -1;
    if (!unfinished.empty()) activity_log(unfinished.c_str());
    // A caller who hung up while validate ran has left the modem taking commands: text for
    // the caller (the exit screen with the name in it) would reach it as commands.
    const bool lost = !check_carrier();
    if (lost) set_call_up(false);
    con_printf("\r\nDoserror level = %d, from validate.com!\r\n", errorlevel);
    if (errorlevel == 0) {
        send_ch_string("\r\nSuccessfully Validated!\r\n");
        validate_log();
        log_user();
        activity_log("Successfully Validated");
    } else {
        char msg[64];
        std::snprintf(msg, sizeof msg, "Doserror level = %d, from validate.com!", errorlevel);
        activity_log(msg);
    }
    // Told to stop while validate ran: its outcome is recorded, and the session ends.
    end_if_signalled();
    if (lost) {
        con_puts("\nCarrier lost during validation\n");
        dtr = 0;
        return;
    }
    if (setup.disconnect == 0) {
        dtr = 1;
        exit_screen();
        return;
    }
    send_ch_string("\r\nNow disconnecting.  You will have to call us back.\r\n");
    exit_screen();
    disconnect_call();
}

}  // namespace

int modem_command(const char* number_arg) {
    // "Beginning dial back" is already logged: the session writes it with the count.
    int rc = prepare_modem(&pmodem, port, baud_rate);
    if (rc != 0) modem_failure("error setting up modem structure = %d", rc);
    pmodem->dcd_wait = static_cast<std::uint16_t>(session_screening().cfg.dial_wait);
    if (carrier_from_results(session_screening().cfg)) results_carrier_hm(pmodem, 1);
    // From the reset on the modem may be in command state until a call-back connects.
    set_call_up(false);
    // The modem operations run their pauses to the end; a signal is acted on between them.
    rc = reset_hm(pmodem, &bcode, &resp_code);
    quit_if_signalled();
    // A modem that refuses the reset is there and answering: that is not a dead line.
    if (rc == HM_NOBAUD && resp_code == 4) not_connected("the modem answers ERROR to ATZ");
    if (rc != 0) modem_failure("error reseting modem = %d", rc);
    rc = init_hm(pmodem, &resp_code, 1);
    quit_if_signalled();
    if (rc != 0) modem_failure("error initializing modem = %d", rc);
    report_notices();  // a modem that refused a setting is used all the same
    con_puts("Hanging up\n");
    rc = hngup_hm(pmodem);
    quit_if_signalled();
    if (rc != 0) modem_failure("error haning up = %d\n", rc);
    char resp[50] = {};
    rc = query_hm(pmodem, QUIET_COMMAND, resp, &resp_code);
    quit_if_signalled();
    if (rc != 0) modem_failure("Error turning off speaker, ercode = %d", rc);
    if (number_arg[0] < '0' || number_arg[0] > '9') return 0;

    con_printf("\nWaiting to call back %s\n", user);
    wait_delay();
    const ScreenConfig& cfg = session_screening().cfg;
    const int attempts = 1 + cfg.redial_count;
    for (int attempt = 1;; ++attempt) {
        std::string why;
        if (call_back_dial(number_arg, why)) break;
        const bool again = attempt < attempts && may_redial(why);
        if (attempts > 1) {
            char msg[LINE_SIZE];
            std::snprintf(msg, sizeof msg, "Call-back attempt %d of %d: %s", attempt, attempts, why.c_str());
            activity_log(msg);
        }
        if (!again) {
            not_connected(why.c_str());
            activity_log("failed to connect!");
            return 0;
        }
        con_printf("\nDialing again in %d seconds\n", cfg.redial_seconds);
        pause_seconds(cfg.redial_seconds);
    }

    con_puts("Carrier found!\n");
    set_call_up(true);
    char buf[128];
    std::string bbs(field_text(setup.bbs_name));
    std::snprintf(buf, sizeof buf, "\r\nIs this %s, and did you call %s? ", user, bbs.c_str());
    send_ch_string(buf);
    flush_inq(port);
    ch = 0;
    resptimer = startltimer();
    char key = confirmation_key();
    if (key == 'y' || key == 'Y') {
        validation_run();
    } else {
        activity_log("They did not press Y on connect");
        if (key != 0) exit_screen();  // a lost carrier leaves the modem taking commands
        con_puts("\nHanging up\n");
        set_call_up(false);
        rc = hngup_hm(pmodem);
        con_printf("hangup ercode = %d\n", rc);
        dtr = 0;
    }

    if (close_port() != 0) {
        send_ch_string("\r\nError closing port");
        activity_log("Error closing port");
    }
    cleanup();
}

}  // namespace quor
