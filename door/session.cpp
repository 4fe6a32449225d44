#include "session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.hpp"
#include "dialback.hpp"
#include "display.hpp"
#include "dropfile.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "ltimer.hpp"
#include "numlist.hpp"
#include "policy.hpp"
#include "port.hpp"
#include "serial.hpp"

namespace quor {

char ansi = 0;
char user[20] = {};
std::string user_arg;
char user_name[20] = {};
std::int16_t port = 0;
std::int16_t baud_rate = 0;
std::int16_t dtr = 0;
std::int16_t ld = 0;
char areacode[4] = {};
char number[NUMBER_SIZE] = {};
char whole_number[NUMBER_SIZE] = {};
char workdir[128] = {};
int workdir_fd = -1;
date today = {};
time now = {};
std::int32_t timer = 0;
char ch = 0;
char response[80] = {};
std::int16_t modem_response_code = 0;
char red[14] = {};
char yellow[14] = {};
char reset[14] = {};
SETUP_REC setup = {};
MODEM* pmodem = nullptr;

void cleanup() {
    con_control(reset);
    std::exit(0);
}

void exit_gracefully() {
    con_control(red);
    con_puts("\nExiting back to bbs, press [RETURN]");
    dtr = 1;
    close_port();
    cleanup();
}

namespace {

bool quitting = false;

// Logs the signal and closes the line with DTR dropped; false when there is none to act on.
bool close_for_signal() {
    const int sig = console_quit_signal();
    if (sig == 0 || quitting) return false;
    quitting = true;  // close_port may wait, and must not come back here
    con_printf("\nSignal %d: ending the session, hanging up\n", sig);
    char msg[64];
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr)
        std::snprintf(msg, sizeof msg, "Ended by signal SIG%s", abbrev);
    else
        std::snprintf(msg, sizeof msg, "Ended by signal %d", sig);
    activity_log(msg);
    dtr = 0;
    close_port();
    return true;
}

}  // namespace

void end_if_signalled() {
    if (close_for_signal()) cleanup();
}

void quit_if_signalled() {
    if (!close_for_signal()) return;
    const int sig = console_quit_signal();
    con_control(reset);
    console_restore();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

std::int16_t validated_access_of(const char (&field)[41]) {
    for (std::size_t i = 0; i < 40; ++i) {
        if (field[i] != '/' || (field[i + 1] != 'A' && field[i + 1] != 'a')) continue;
        int level = 0;
        for (std::size_t k = i + 2; k < i + 5 && k < sizeof field; ++k) {
            if (field[k] < '0' || field[k] > '9') break;
            level = level * 10 + (field[k] - '0');
        }
        return static_cast<std::int16_t>(level);
    }
    return 20;  // no /A switch: the level a caller gets from the usual validation
}

std::int16_t get_validated_access() { return validated_access_of(setup.validate_string); }

char* current_directory(char* path) {
    if (workdir_fd >= 0) ::close(workdir_fd);
    // The descriptor, not the path, is what the files are found through: a path longer
    // than the field (or one getcwd cannot give) still leads to the right directory.
    workdir_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (workdir_fd < 0) con_printf("Cannot open the current directory: %s\n", std::strerror(errno));
    char* whole = getcwd(nullptr, 0);
    if (whole == nullptr) {
        std::snprintf(path, sizeof workdir, "(%s)", std::strerror(errno));
    } else {
        std::size_t n = std::strlen(whole);
        if (n < sizeof workdir)
            std::memcpy(path, whole, n + 1);
        else
            std::snprintf(path, sizeof workdir, "...%s", whole + n - (sizeof workdir - 4));
        std::free(whole);
    }
    return path;
}

std::string door_file_name(const char* name) { return find_name_nocase(workdir_fd, name); }

int open_door_file(const char* name, int flags) {
    return open_regular_at(workdir_fd, door_file_name(name).c_str(), flags);
}

int open_record_file(const char* name, int flags) {
    return open_regular_at(workdir_fd, door_file_name(name).c_str(), flags | O_NOFOLLOW, RECORD_FILE_MODE);
}

const char* door_file_error(int err) {
    // EINVAL: a FIFO, device or socket; ENXIO: a FIFO without a reader, opened to write;
    // ELOOP: a symbolic link where O_NOFOLLOW was asked.
    if (err == ELOOP) return "a symbolic link, refused";
    return err == EINVAL || err == ENXIO ? "not a regular file" : std::strerror(err);
}

std::int16_t arg_to_int16(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    std::uint16_t v = 0;  // wraps like a 16-bit integer, whatever the length of the text
    while (*p >= '0' && *p <= '9') v = static_cast<std::uint16_t>(v * 10u + static_cast<unsigned>(*p++ - '0'));
    if (neg) v = static_cast<std::uint16_t>(0u - v);
    return static_cast<std::int16_t>(v);
}

long arg_to_rate(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = std::min(v * 10 + (*p - '0'), 99999999L);
    return neg ? 0 : v;
}

int baud_code_of(long rate) {
    switch (rate) {
    case 300: return 2;
    case 1200: return 4;
    case 4800: return 6;
    case 9600: return 7;
    case 19200: return 8;
    case 38400: return 9;
    case 57600: return 10;
    case 115200: return 11;
    case 230400: return 12;
    default: return 5;
    }
}

bool is_mode(char c) { return c != '\0' && std::strchr("cCmMnN", c) != nullptr; }

namespace {

void usage() {
    con_printf("\nExample usage: C>quor.exe %cg %cu %ca %cp %cb\n", '%', '%', '%', '%', '%');
    const char* marks[] = {"|  |  |  |  |_ current baud rate", "|  |  |  |_ active com port",
                           "|  |  |_ user access", "|  |_ user name", "|_ ansi mode"};
    for (const char* m : marks) con_printf("%27s%s\n", "", m);
}

void print_config_line(void*) { con_puts("\nquor reading config...\n"); }

int read_file() {
    // Files copied from a DOS BBS keep their capitals: SETUP.DAT is found too.
    const std::string name = find_name_nocase(AT_FDCWD, "setup.dat");
    if (read_setup_records(name.c_str(), setup, print_config_line, nullptr) < 0) {
        con_puts("\r\nSetup.dat file not found, run setup program!");
        std::exit(1);
    }
    return 0;
}

bool colour_mode() { return ansi == 'c' || ansi == 'C'; }

// Waits for a key under the 30-second limit started at `timer`; the limit ends the session.
char wait_key(bool take_zero) {
    for (;;) {
        if (read_char() == 0 && (take_zero || ch != 0)) return ch;
        timeout(timer);
        wait_for_key(ms_to_next_second());
    }
}

char menu_choice() {
    timer = startltimer();
    char x = 0;
    for (;;) {
        if (read_char() == 0) {
            x = ch;
            con_echo(x);
            if (x == '1' || x == '2' || x == '3' || x == '\r') return x;
        }
        timeout(timer);
        wait_for_key(ms_to_next_second());
    }
}

bool call_back_listed_or_refused();
void dial_back(const char* dial);
void call_back_by_plan();

void call_back_request() {
    if (!session_plan().north_american()) {
        call_back_by_plan();
        return;
    }
    bool abort = false;
    if (setup.long_dist == 1) {
        timer = startltimer();
        send_ch_string("\r\nIs this a Long Distance call? <y/N> :");
        char x = wait_key(false);
        con_echo(x);
        send_ch_string("\r\n");
        if (x == 'Y' || x == 'y') {
            ld = 1;
            if (get_areacode() == 0) abort = true;
        }
    }
    if (abort || get_number() == 0) return;
    if (ld == 1)
        std::snprintf(whole_number, sizeof whole_number, "%.3s%.9s", areacode, number);
    else
        std::snprintf(whole_number, sizeof whole_number, "%.11s", number);
    if (!call_back_listed_or_refused()) return;
    char buf[80];
    if (ld == 1)
        std::snprintf(buf, sizeof buf, "1,%s", whole_number);
    else
        std::snprintf(buf, sizeof buf, "%s", whole_number);
    dial_back(buf);
}

// Outside North America: one entry of the whole number; dialled as the plan gives it.
void call_back_by_plan() {
    if (get_phone_number() == 0) return;
    if (!call_back_listed_or_refused()) return;
    con_printf("\nCalling back %s\n", shown_number.c_str());
    dial_back(whole_number);
}

// After the number is taken: false when it is listed already or the call-back is refused.
bool call_back_listed_or_refused() {
    if (search_user(whole_number) != 0) {
        dtr = 1;
        return false;
    }
    // Last chance to keep the caller on line: past the notice the door hangs up and pays.
    // Before the call-back is recorded, so that a refused one never counts.
    const std::vector<std::string> problems = call_back_preflight();
    if (!problems.empty()) {
        std::string reasons;
        for (const std::string& p : problems) reasons += (reasons.empty() ? "" : "; ") + p;
        refuse_call_back(reasons.c_str());
        return false;
    }
    if (begin_call_back() == 0) return false;
    type_file(colour_mode() && file_exists("newuser.ans") ? "newuser.ans" : "newuser.txt");
    return true;
}

void dial_back(const char* dial) {
    modem_response_code = static_cast<std::int16_t>(modem_command(dial));
    if (modem_response_code == 0) {
        send_ch_string("Unable to Connect.\r\n");
        dtr = 0;
    }
}

}  // namespace

int port_of_argument(const char* text) {
    // A device path or an address leads to the line directly, for any number of lines.
    if (text[0] == '/' || std::strstr(text, "://") != nullptr) return name_port_a1(text);
    return arg_to_int16(text);
}

namespace {

// The caller as the BBS gave it, from the command line or a drop file.
struct Caller {
    char mode = 0;
    std::string name;
    std::int16_t access_level = 0;
    long baud = 0;
    int telnet_fd = -1;          // a telnet caller's connection (or the door's standard output)
    bool line_on_stdin = false;  // the caller's line is the door's standard input
};

// screen.cfg `carrier results`: the far device has no carrier wire, so a low carrier says
// nothing about the caller.
bool carrier_told_by_results() { return carrier_from_results(session_screening().cfg); }

bool is_socket(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A descriptor that leads to the caller rather than to the sysop: a socket, or a pty whose
// session the BBS began for the door (forkpty, with or without a shell in between). A
// terminal of an older session is the sysop's own, on which the BBS was started.
bool reaches_caller(int fd) {
    if (is_socket(fd)) return true;
    if (line_kind_a1(fd) != 2) return false;
    const pid_t sid = tcgetsid(fd);
    return sid > 0 && (sid == getpid() || sid == getppid());
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A drop file the door cannot use. The console may be the caller's screen (a BBS's pty):
// there the message names the file without its directories, and the whole of it goes to
// standard error when that leads elsewhere.
[[noreturn]] void refuse_drop_file(const std::string& problem, const std::string& brief) {
    if (reaches_caller(STDOUT_FILENO)) {
        con_printf("\n%s\n", brief.c_str());
        if (!same_file(STDERR_FILENO, STDOUT_FILENO)) dprintf(STDERR_FILENO, "quor: %s\n", problem.c_str());
    } else {
        con_printf("\n%s\n", problem.c_str());
    }
    std::exit(1);
}

Caller caller_of_drop_file(const char* path) {
    DropFile drop;
    std::string problem, brief;
    if (!read_drop_file(path, drop, problem, brief)) refuse_drop_file(problem, brief);
    Caller c{drop.mode, drop.name, drop.level, drop.rate, -1, false};
    const long h = drop.handle;
    if (drop.kind == DropFile::DOOR_SYS) {
        port = static_cast<std::int16_t>(std::min(h, 32767L));  // COM0: is a local session
        return c;
    }
    const int fd = h >= 0 ? static_cast<int>(h) : -1;
    if (is_socket(fd)) {
        // Whatever the comm type says (some Unix BBSes write 0 or 1 for every caller), a
        // socket is a telnet caller's connection.
        c.telnet_fd = fd;
    } else if (drop.comm_type == 2) {
        c.telnet_fd = h < 0 ? STDOUT_FILENO : fd;  // -1: the door's standard I/O is the caller's
    } else if (drop.comm_type == 1) {
        const int kind = line_kind_a1(STDIN_FILENO);
        if (h < 0 || (h == 0 && (kind == 1 || kind == 2))) {
            c.line_on_stdin = true;
        } else {
            // The handle is the line the BBS passed open; some BBSes write the COM number there.
            const int inherited = inherit_port_a1(fd);
            port = static_cast<std::int16_t>(inherited != 0 ? inherited : std::min(h, 32767L));
        }
    } else if (h <= 0 && reaches_caller(STDIN_FILENO)) {
        // Comm type 0 on the caller's own stdio (a BBS's pty or socket): a telnet caller.
        c.telnet_fd = is_socket(STDIN_FILENO) ? STDIN_FILENO : STDOUT_FILENO;
    }
    return c;
}

Caller caller_of_arguments(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dropfile") == 0) return caller_of_drop_file(argv[2]);
    if (argc != 6 || !is_mode(argv[1][0])) {
        usage();
        std::exit(1);
    }
    Caller c{argv[1][0], argv[2], arg_to_int16(argv[3]), arg_to_rate(argv[5]), -1, false};
    if (std::strcmp(argv[4], "-") == 0)
        c.line_on_stdin = true;
    else
        port = static_cast<std::int16_t>(port_of_argument(argv[4]));
    return c;
}

// The caller's line is standard input (a BBS on the modem's own tty, under a getty): the line
// gets a descriptor of its own, and the console's keyboard and screen leave it, so that
// nothing meant for the sysop reaches the caller. Before the console starts.
void take_line_from_stdin() {
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    port = static_cast<std::int16_t>(fd >= 0 ? inherit_port_a1(fd, "standard input") : 0);
    if (port == 0) {
        if (fd >= 0) ::close(fd);
        return;  // told once the log can take it
    }
    struct stat line {};
    fstat(fd, &line);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int f = STDIN_FILENO; f <= STDERR_FILENO; ++f) {
        struct stat st {};
        const bool on_line = fstat(f, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == line.st_rdev;
        if (f == STDIN_FILENO || on_line) dup2(null, f);
    }
    ::close(null);
}

// Ways out before the line is opened, for a caller who has no modem line to call back on.
void leave_without_modem_line(const Caller& c) {
    if (c.line_on_stdin && port == 0) {
        con_puts("\nCannot open Port: standard input is not a terminal (PORT - is the caller's line there)\n");
        activity_log("Can't open port -: standard input is not a terminal");
        cleanup();
    }
    if (c.telnet_fd >= 0) {
        const char* text = "\r\nCall-back verification is for callers on a modem line.\r\n";
        if (!tell_descriptor_a1(c.telnet_fd, text, 2000))
            con_printf("\nCannot tell the caller: descriptor %d does not take it\n", c.telnet_fd);
        if (c.telnet_fd != STDOUT_FILENO) con_puts(text);  // there the console has it already
        con_puts("\nTelnet session: quor needs the caller's modem line\n");
        activity_log("Telnet session: quor needs the caller's modem line");
        cleanup();
    }
    if (port == 0) {
        con_puts("\nCOM0 is a local session: quor needs the caller's modem line\n");
        activity_log("COM0 is a local session: quor needs the caller's modem line");
        cleanup();
    }
}

// A line that tells its carrier and has it down has no caller on it: nothing is sent (the
// port may be another node's idle modem) and the line is left as the BBS had it.
void leave_without_caller() {
    int state = -1;
    if (carrier_a1(port, &state) != 0 || state != 0 || carrier_told_by_results()) return;
    const std::string text = "No caller on " + port_name_a1(port) + " (carrier is down)";
    con_printf("\n%s\n", text.c_str());
    con_puts("A modem whose carrier wire does not reach this port needs `carrier results` in screen.cfg.\n");
    activity_log(text.c_str());
    dtr = 1;
    close_port();
    cleanup();
}

}  // namespace

int door_main(int argc, char** argv) {
    const Caller c = caller_of_arguments(argc, argv);
    if (c.line_on_stdin) take_line_from_stdin();
    console_init();
    ansi = c.mode;
    std::snprintf(user, sizeof user, "%s", c.name.c_str());  // a longer name is cut to the field
    user_arg = c.name;
    const std::int16_t access_level = c.access_level;
    const long baud = c.baud;

    read_file();
    current_directory(workdir);
    std::int16_t validated_access = get_validated_access();
    if (access_level >= validated_access) cleanup();
    if (ansi != 'n' && ansi != 'N') {
        std::snprintf(reset, sizeof reset, "%c[0m", 27);
        std::snprintf(yellow, sizeof yellow, "%c[0;33;40;1m", 27);
        std::snprintf(red, sizeof red, "%c[0;31;40;1m", 27);
    }
    leave_without_modem_line(c);
    int baud_code = baud_code_of(baud);
    con_clear();
    if (baud_code == 5 && baud != 2400) con_printf("Line speed %ld is unknown: taken as 2400\n", baud);
    set_port(port, baud_code, 0, 3, 0, 0);
    leave_without_caller();
    check_for_rip();
    if (colour_mode() && file_exists("menu.ans"))
        type_file("menu.ans");
    else if (ansi == 'r' && file_exists("menu.rip"))
        type_file("menu.rip");
    else
        type_file("menu.txt");

    char x = menu_choice();
    send_ch_string("\r\n");
    if (ansi == 'r') type_file("window.rip");
    if (testname() == 0) x = '3';
    if (x == '2' || x == '\r') {
        dtr = 1;
    } else if (x == '3') {
        send_ch_string("Hanging Up\r\n");
    } else {
        call_back_request();
    }
    if (close_port() != 0) con_puts("Error closing port");
    cleanup();
}

}  // namespace quor
