// modemcheck: tries the modem on a COM port the way the door will use it, through the door's own
// port and modem operations, and prints one line per check: port, rates, model, init, dcd, dial,
// dtr. Exit status 0 when every check that ran is ok, 1 when one found a problem, 2 for a bad
// command line or a port that cannot be opened.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "dialback.hpp"
#include "hayes.hpp"
#include "port.hpp"
#include "serial.hpp"
#include "session.hpp"

namespace {

const char* const USAGE = R"(usage: quor-modemcheck PORT [--baud RATE] [--dial NUMBER]
Tries the modem on COM port PORT (1 to 4) as the door will use it and prints one line per
check: port, rates, model, init, dcd, dial, dtr.
  PORT           the COM number the BBS passes to the door; QUOR_COMn names its device
                 (a path, rfc2217://HOST:PORT or ip232://HOST:PORT), else /dev/ttyS(n-1)
  --baud RATE    the rate the BBS passes as the door's BAUD argument (default 2400)
  --dial NUMBER  also place a test call to NUMBER and check the carrier and DTR
  --help         this text
  --version      the version
Exit status: 0 every check ok, 1 a check found a problem, 2 bad command line or the port
cannot be opened.
)";

struct Args {
    int port = 0;
    long rate = 2400;
    std::string number;  // empty: no test call
};

int problems = 0;

// The checks in the order they are reported, and how many have been reported so far.
const char* const CHECKS[] = {"port", "rates", "model", "init", "dcd", "dial", "dtr"};
int reported = 0;

// A first ending signal lets the step under way finish (the modem operations run their pauses
// to the end), then the line is closed properly; a second one ends the program at once.
volatile std::sig_atomic_t stop_signal = 0;

// The second signal: the device gets its settings back and loses the lock files here, in the
// handler, since nothing after it runs; then the signal ends the program as it would have.
void stop_at_once(int sig) {
    abandon_ports_a1();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns
}

void on_stop(int sig) {
    int saved = errno;
    if (stop_signal != 0) {
        stop_at_once(sig);
    } else {
        stop_signal = sig;
        const char msg[] = "quor-modemcheck: stopping after this step (again to stop at once)\n";
        (void)!write(2, msg, sizeof msg - 1);
    }
    errno = saved;
}

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);  // one handler at a time
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// "name: ok what", "name: PROBLEM what; fix: how" or "name: skipped (why)".
void ok(const char* name, const std::string& saw) {
    ++reported;
    std::printf("%s: ok %s\n", name, saw.c_str());
    std::fflush(stdout);
}
void problem(const char* name, const std::string& saw, const std::string& fix) {
    ++problems;
    ++reported;
    std::printf("%s: PROBLEM %s; fix: %s\n", name, saw.c_str(), fix.c_str());
    std::fflush(stdout);
}
void skipped(const char* name, const std::string& why) {
    ++reported;
    std::printf("%s: skipped (%s)\n", name, why.c_str());
    std::fflush(stdout);
}

void skip_rest(const char* why) {
    while (reported < static_cast<int>(std::size(CHECKS))) skipped(CHECKS[reported], why);
}

bool all_digits(const char* s, std::size_t max) {
    std::size_t n = std::strlen(s);
    if (n == 0 || n > max) return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// false with a message for a bad command line; `done` for --help and --version.
bool parse(int argc, char** argv, Args& a, bool& done, std::string& err) {
    done = false;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i];
        if (w == "--help" || w == "-h") {
            std::fputs(USAGE, stdout);
            done = true;
            return true;
        }
        if (w == "--version") {
            std::printf("quor-modemcheck %s\n", QUOR_VERSION);
            done = true;
            return true;
        }
        if (w == "--baud" || w == "--dial") {
            if (i + 1 >= argc) {
                err = std::string(w) + " needs a value";
                return false;
            }
            const char* v = argv[++i];
            if (w == "--baud") {
                if (!all_digits(v, 6) || std::atol(v) == 0) {
                    err = "--baud wants a rate in bits per second, not \"" + std::string(v) + "\"";
                    return false;
                }
                a.rate = std::atol(v);
            } else {
                a.number = v;
            }
        } else if (!have_port && w.size() == 1 && w[0] >= '1' && w[0] <= '4') {
            a.port = w[0] - '0';
            have_port = true;
        } else if (!have_port && !w.starts_with("-")) {
            err = "PORT is a COM number 1 to 4, not \"" + std::string(w) + "\"";
            return false;
        } else {
            err = "unexpected \"" + std::string(w) + "\"";
            return false;
        }
    }
    if (!have_port) {
        err = "PORT is missing";
        return false;
    }
    if (!a.number.empty()) {
        std::string dial = hayes::dial_string(mdefault, a.number);
        if (dial.find_first_of("0123456789") == std::string::npos) {
            err = "--dial wants a telephone number, not \"" + a.number + "\"";
            return false;
        }
        if (dial.size() > hayes::TEXT_MAX) {
            err = "--dial: the number is too long for a dial command";
            return false;
        }
    }
    return true;
}

std::string rate_list(const std::vector<int>& codes) {
    std::string s;
    for (int c : codes) s += (s.empty() ? "" : ", ") + std::to_string(baud_of_code(c));
    return s;
}

// A reply's text lines, without empty ones (and without OK when `info_only`), joined by " / ".
std::string reply_text(std::string_view r, bool info_only = false) {
    std::string out, line;
    auto flush = [&] {
        if (!line.empty() && !(info_only && line == "OK")) out += (out.empty() ? "" : " / ") + line;
        line.clear();
    };
    for (char c : r) {
        if (c == '\r' || c == '\n')
            flush();
        else if (c >= 0x20 && c < 0x7F)
            line += c;
    }
    flush();
    return out.empty() ? "no reply" : out;
}

// The command as it goes on the line, without its final carriage return.
std::string as_sent(const MODEM& m, std::string_view text) {
    std::string s = hayes::frame_command(m, text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

struct Query {
    std::string command, reply;
    int rc, code;
};

class Check {
public:
    explicit Check(const Args& a) : a_(a), port_(a.port), code_(quor::baud_code_of(a.rate)) {}

    int run() {
        quor::port = static_cast<std::int16_t>(port_);
        if (!open()) {
            skip_rest("the port did not open");
            return 2;
        }
        int rc = quor::prepare_modem(&quor::pmodem, port_, code_);
        if (rc != 0) {
            std::fprintf(stderr, "quor-modemcheck: cannot set up the modem descriptor (error %d)\n", rc);
            skip_rest("no modem descriptor");
            close_a1(port_);
            return 2;
        }
        m_ = quor::pmodem;
        bool answered = rates();
        if (!stop_signal && !answered)
            skipped("init", "the modem did not answer the door's reset");
        else if (!stop_signal && !model_and_init())
            skipped("init", "the identification failed");
        if (!stop_signal) lines_ = dcd();
        bool connected = !stop_signal && dial();
        if (!stop_signal) dtr(connected);
        skip_rest("interrupted");
        if (!a_.number.empty()) hngup_hm(m_);  // whatever happened, the line ends on hook
        close_a1(port_);
        delete m_;
        quor::pmodem = nullptr;
        if (stop_signal) {
            signal(stop_signal, SIG_DFL);
            raise(stop_signal);
        }
        return problems > 0 ? 1 : 0;
    }

private:
    bool open() {
        std::string dev = port_device(port_);
        int rc = quor::open_com(port_);
        if (rc != 0) {
            std::string why = open_error_a1(port_);
            if (why.empty()) why = "the port cannot be opened (error " + std::to_string(rc) + ")";
            problem("port", "COM" + std::to_string(port_) + " (" + dev + ") does not open: " + why,
                    "make sure the device exists and is free, or point QUOR_COM" + std::to_string(port_) + " at the modem");
            return false;
        }
        // The line as the door's session sets it: 8 data bits, no parity, 1 stop bit, no CTS flow.
        setop_a1(port_, 1, code_);
        setop_a1(port_, 2, 0);
        setop_a1(port_, 3, 3);
        setop_a1(port_, 4, 0);
        setop_a1(port_, 9, 0);
        iflsh_a1(port_);
        oflsh_a1(port_);
        std::string saw = "COM" + std::to_string(port_) + " is " + dev;
        if (baud_of_code(code_) != a_.rate)
            saw += "; the door runs it at " + std::to_string(baud_of_code(code_)) + " for RATE " + std::to_string(a_.rate);
        ok("port", saw);
        return true;
    }

    // Whether the modem answers the door's reset command at one line speed.
    bool answers_at(int code) {
        if (setop_a1(port_, 1, code) != 0) return false;
        int resp = -1;
        int rc = query_hm(m_, m_->reset, nullptr, &resp);
        return rc == 0 && resp == 0;
    }

    bool rates() {
        // The door's own reset first: it also brings back a modem left on line (escape,
        // hang-up), and settles the rate the initialisation runs at.
        int resp = -1, bcode = -1;
        bool reset_ok = reset_hm(m_, &bcode, &resp) == 0;
        std::vector<int> door, dte;
        auto listed = [&door](int c) { return std::find(door.begin(), door.end(), c) != door.end(); };
        for (int c : m_->baud_to_try) {
            if (c == -1) break;
            if (!listed(c)) door.push_back(c);
        }
        for (int c = 0; baud_of_code(c) != 0; ++c)
            if (baud_of_code(c) >= 38400 && !listed(c)) dte.push_back(c);
        // Then each rate on its own; where the reset found none, the door's rates are known dead.
        std::vector<int> yes, no;
        for (int c : door) (reset_ok && !stop_signal && answers_at(c) ? yes : no).push_back(c);
        for (int c : dte) (!stop_signal && answers_at(c) ? yes : no).push_back(c);
        if (stop_signal) return false;
        setop_a1(port_, 1, reset_ok ? m_->init_baud : code_);
        bool at_rate = !yes.empty() && yes.front() == code_;
        if (!at_rate && !yes.empty()) no.erase(no.begin());  // RATE, named on its own below
        std::string saw = "OK at " + (yes.empty() ? std::string("none") : rate_list(yes));
        if (!no.empty()) saw += "; no answer at " + rate_list(no);
        std::string rate = std::to_string(baud_of_code(code_));
        if (yes.empty())
            problem("rates", saw, "check that the modem is on, its cable is in and COM" + std::to_string(port_) +
                                      " is the port it is on");
        else if (!at_rate)
            problem("rates", "no answer at RATE " + rate + "; " + saw,
                    "have the BBS pass a rate the modem answers at as the door's BAUD, or set the modem's "
                    "serial side to " + rate);
        else
            ok("rates", saw);
        if (!reset_ok)
            skipped("model", yes.empty() ? "the modem answered at none of the rates"
                                         : "the modem answered at none of the rates the door tries");
        return reset_ok;
    }

    bool model_and_init() {
        std::vector<Query> seen;
        hayes::watch_queries([&seen](std::string_view c, std::string_view r, int rc, int code) {
            seen.push_back({std::string(c), std::string(r), rc, code});
        });
        int resp = -1;
        int rc = init_hm(m_, &resp, 1);
        hayes::watch_queries({});
        static const char* const classes[] = {"MOD_UNKNOWN", "MOD_300", "MOD_1200", "MOD_1200PLUS", "MOD_2400"};
        if (seen.empty() || seen[0].rc != 0 || seen[0].code != 0) {
            std::string what = seen.empty() ? std::string("nothing sent") : reply_text(seen[0].reply);
            problem("model", "no identification from " + as_sent(*m_, mdefault.get_id) + " (" + what + ")",
                    "use a Hayes-compatible modem that answers " + as_sent(*m_, mdefault.get_id) + " with its model");
            return false;
        }
        std::string cmds;
        for (std::size_t i = 1; i < seen.size(); ++i) cmds += (i > 1 ? ", " : "") + as_sent(*m_, seen[i].command);
        int cls = m_->model >= MOD_UNKNOWN && m_->model <= MOD_2400 ? m_->model : 0;
        ok("model", "\"" + reply_text(seen[0].reply, true) + "\" is taken for " + classes[cls] + "; the door sends " +
                        (cmds.empty() ? std::string("nothing more") : cmds));
        std::string refused, silent;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            if (seen[i].rc != 0) silent += (silent.empty() ? "" : ", ") + as_sent(*m_, seen[i].command);
            else if (seen[i].code != 0)
                refused += (refused.empty() ? "" : ", ") + as_sent(*m_, seen[i].command) + " (" +
                           reply_text(seen[i].reply) + ")";
        }
        if (rc != 0 && silent.empty()) silent = "(error " + std::to_string(rc) + ")";
        if (!refused.empty() || !silent.empty()) {
            std::string saw;
            if (!refused.empty()) saw = "refused: " + refused;
            if (!silent.empty()) saw += (saw.empty() ? "" : "; ") + std::string("no reply to ") + silent;
            problem("init", saw,
                    "use a modem whose command set matches what its identification claims, or store a profile "
                    "in which these commands work");
        } else {
            ok("init", "every command answered OK at " + std::to_string(baud_of_code(m_->init_baud)));
        }
        return true;
    }

    // The door hangs up and quiets the modem after the initialisation; DCD must be down then.
    // Returns whether the device has modem-control lines.
    bool dcd() {
        hngup_hm(m_);
        int resp = -1;
        query_hm(m_, quor::QUIET_COMMAND, nullptr, &resp);
        int up = 0;
        if (getdcd_a1(port_, &up) == A1_BADVALUE) {
            problem("dcd", no_lines_text(), no_lines_fix());
            return false;
        }
        if (up)
            problem("dcd", "DCD is up with the modem on hook, so every failed call-back would look connected",
                    "store AT&C1&D2&W in the modem's profile (and set any DCD switch to follow the carrier)");
        else
            ok("dcd", "DCD is down with the modem on hook");
        return true;
    }

    std::string no_lines_text() {
        std::string n = take_notice_a1(port_);
        std::string saw = "the device has no modem-control lines";
        if (!n.empty()) saw += " (" + reply_text(n) + ")";
        return saw + ", and the door needs DCD and DTR";
    }
    static std::string no_lines_fix() { return "connect the modem through a serial port and cable that carry DCD and DTR"; }

    bool dial() {
        if (a_.number.empty()) {
            skipped("dial", "no --dial NUMBER");
            return false;
        }
        int resp = -1;
        int rc = dial_hm(m_, a_.number.c_str(), &resp, [] { return static_cast<int>(stop_signal); });
        if (stop_signal) return false;
        std::string reply = rc == 0 ? reply_text(m_->respstr) : rc == HM_TIMEOUT ? "no result in time" : "no reply";
        wait_a1(100);  // the door's pause before it looks for the carrier
        bool up = quor::carrier_found();
        bool said_connect = rc == 0 && reply.find("CONNECT") != std::string::npos;
        std::string saw = "dialled " + as_sent(*m_, m_->dialstr) + ": " + reply + ", carrier " + (up ? "up" : "down");
        if (up && said_connect)
            ok("dial", saw);
        else if (up)
            problem("dial", saw + " without a connection", "store AT&C1&D2&W in the modem's profile");
        else if (said_connect)
            problem("dial", saw + " after CONNECT", lines_ ? "use a cable that carries DCD and store AT&C1&W in the modem's profile"
                                                           : no_lines_fix());
        else
            problem("dial", saw, "check the number, that the phone line is plugged into the modem and that a modem answers there");
        return up && said_connect;
    }

    void dtr(bool connected) {
        if (!lines_) return problem("dtr", no_lines_text(), no_lines_fix());
        if (a_.number.empty()) return skipped("dtr", "no --dial NUMBER");
        if (!connected) return skipped("dtr", "no connection to drop");
        kit::ms_t t0 = kit::now_ms();
        setdtr_a1(port_, 0);
        int up = 1;
        while (up && !stop_signal && kit::now_ms() - t0 < 2000) {
            kit::sleep_ms(50);
            if (getdcd_a1(port_, &up) != 0) up = 1;
        }
        if (stop_signal) return;
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", static_cast<double>(kit::now_ms() - t0) / 1000.0);
        if (up)
            problem("dtr", "the carrier stayed up 2 s after DTR dropped, so callers would stay on line after the door ends",
                    "store AT&D2&W in the modem's profile");
        else
            ok("dtr", std::string("the carrier went ") + took + " after DTR dropped");
    }

    const Args& a_;
    int port_;
    int code_;
    MODEM* m_ = nullptr;
    bool lines_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    Args a;
    bool done = false;
    std::string err;
    if (!parse(argc, argv, a, done, err)) {
        std::fprintf(stderr, "quor-modemcheck: %s\n", err.c_str());
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (done) return 0;
    catch_stop_signals();
    return Check(a).run();
}
