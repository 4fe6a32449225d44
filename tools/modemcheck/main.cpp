// modemcheck: tries the modem on a COM port the way the door will use it, through the kit's
// port and modem operations with the door's settings, and prints one line per check: port,
// rates, profile, model, init, dcd, dial, dtr (progress of the long ones on standard error).
// Exit status 0 when every check that ran is ok, 1 when one found a problem, 2 for a bad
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
#include "hayes.hpp"
#include "port.hpp"

namespace {

const char* const USAGE = R"(usage: quor-modemcheck PORT [--baud RATE] [--dial NUMBER] [--dial-wait SECONDS] [--quick]
Tries the modem on PORT as the door will use it and prints one line per check: port, rates,
profile, model, init, dcd, dial, dtr.
  PORT           the PORT the BBS passes to the door: a COM number 1 to 4 (QUOR_COMn names
                 its device, else /dev/ttyS(n-1)), a device path such as /dev/ttyUSB0, or
                 rfc2217://HOST:PORT or ip232://HOST:PORT
  --baud RATE    the rate the BBS passes as the door's BAUD argument (default 2400)
  --dial NUMBER  also place a test call to NUMBER and check the carrier and DTR
  --dial-wait SECONDS
                 the dial-wait of the door's screen.cfg (30 to 255, default 40): the
                 modem's S7; the door waits 2 x (dial-wait + S6) for a dial's result,
                 84 s at 40
  --quick        short pauses (0.3 s around +++, replies read 0.1 s apart) for a modem
                 that answers at once, such as quor-modemsim; a real modem may need the
                 door's own
  --help         this text
  --version      the version
Exit status: 0 every check ok, 1 a check found a problem, 2 bad command line or the port
cannot be opened.
)";

struct Args {
    int port = 0;
    long rate = 2400;
    std::string number;  // empty: no test call
    int dial_wait = 40;  // s
    bool quick = false;
};

int problems = 0;

// The checks in the order they are reported, and how many have been reported so far.
const char* const CHECKS[] = {"port", "rates", "profile", "model", "init", "dcd", "dial", "dtr"};
int reported = 0;

// A first ending signal lets the step under way finish (the modem operations run their pauses
// to the end), then the line is closed properly; a step that takes longer than a second more,
// or a second signal, ends the program at once.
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
        const char msg[] = "quor-modemcheck: stopping after this step, within a second (again to stop at once)\n";
        (void)!write(2, msg, sizeof msg - 1);
        alarm(1);  // a rate search or a dial with no modem takes far longer than a sysop waits
    }
    errno = saved;
}

void on_alarm(int) {
    if (stop_signal != 0) stop_at_once(stop_signal);
}

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&sa.sa_mask, sig);  // one handler at a time
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // Run in the background of the line's own terminal, or with TOSTOP on the sysop's, the
    // check must not be stopped by a change of the line's settings or by its own output.
    sigset_t job;
    sigemptyset(&job);
    sigaddset(&job, SIGTTOU);
    sigaddset(&job, SIGTTIN);
    sigprocmask(SIG_BLOCK, &job, nullptr);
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

// Said before a check that may take more than a moment, so that a silent wait is no mystery.
void progress(const char* name, const std::string& what) {
    std::fprintf(stderr, "quor-modemcheck: %s: %s\n", name, what.c_str());
    std::fflush(stderr);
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
        if (w == "--quick") {
            a.quick = true;
        } else if (w == "--dial-wait") {
            const char* v = i + 1 < argc ? argv[++i] : "";
            long s = all_digits(v, 3) ? std::atol(v) : 0;
            if (s < 30 || s > 255) {
                err = "--dial-wait wants 30 to 255 seconds, not \"" + std::string(v) + "\"";
                return false;
            }
            a.dial_wait = static_cast<int>(s);
        } else if (w == "--baud" || w == "--dial") {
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
        } else if (!have_port && (w.starts_with("/") || w.find("://") != std::string_view::npos)) {
            // As the door takes it: the line itself, beyond the four COM numbers.
            a.port = name_port_a1(std::string(w));
            if (a.port == 0) {
                err = "PORT \"" + std::string(w) + "\" cannot be used";
                return false;
            }
            have_port = true;
        } else if (!have_port && !w.starts_with("-")) {
            err = "PORT is a COM number 1 to 4, a device path or an rfc2217:// or ip232:// address, not \"" +
                  std::string(w) + "\"";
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

// The door's line-speed code for its BAUD argument: the kit's code for the rate, 2400 for any
// rate the door does not take.
int door_code_of(long rate) {
    int c = code_of_baud(rate);
    return c == 2 || c >= 4 ? c : 5;
}

// Whether a complete line of `text` ends a reply: OK, ERROR, or their numbers ended by a CR.
bool has_final_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            if (c >= 0x20 && c < 0x7F) line += c;
            continue;
        }
        if (line == "OK" || line == "ERROR" || (c == '\r' && (line == "0" || line == "4"))) return true;
        line.clear();
    }
    return false;
}

// What the stored profile says, as far as the modem shows it; -1 where it does not.
struct Profile {
    bool read = false;
    int s2 = -1, s7 = -1, s12 = -1, dtr = -1, dcd = -1, quiet = -1, x = -1;
};

// Reads AT&V's text: the stored profile's part where the modem shows several ("STORED
// PROFILE 0:", Rockwell/Conexant), else all of it; settings as "&D3", "Q1", "S02:128" or "S02=128".
Profile parse_profile(std::string_view reply) {
    std::string up;
    for (char c : reply) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::size_t at = up.find("STORED PROFILE");
    if (at != std::string::npos) {
        up.erase(0, at + 14);
        std::size_t next = up.find("PROFILE");  // a second stored profile, or the end of this one
        if (next != std::string::npos) up.erase(next);
    }
    Profile p;
    std::size_t i = 0;
    auto digits = [&up](std::size_t& k, int& v) {
        std::size_t from = k;
        v = 0;
        while (k < up.size() && up[k] >= '0' && up[k] <= '9' && k - from < 4) v = v * 10 + (up[k++] - '0');
        return k > from;
    };
    while (i < up.size()) {
        std::size_t start = i;
        while (i < up.size() && up[i] != ' ' && up[i] != '\r' && up[i] != '\n' && up[i] != '\t') ++i;
        std::string word = up.substr(start, i - start);
        ++i;
        int n = 0, v = 0;
        if ((word.rfind("&D", 0) == 0 || word.rfind("&C", 0) == 0) && word.size() == 3 && word[2] >= '0' && word[2] <= '9') {
            (word[1] == 'D' ? p.dtr : p.dcd) = word[2] - '0';
            p.read = true;
        } else if (word.size() == 2 && (word[0] == 'Q' || word[0] == 'X') && word[1] >= '0' && word[1] <= '9') {
            (word[0] == 'Q' ? p.quiet : p.x) = word[1] - '0';
            p.read = true;
        } else if (word.size() >= 4 && word[0] == 'S') {
            std::size_t k = start + 1;
            if (!digits(k, n) || k >= up.size() || (up[k] != ':' && up[k] != '=')) continue;
            ++k;
            if (!digits(k, v)) continue;
            if (n == 2) p.s2 = v;
            if (n == 7) p.s7 = v;
            if (n == 12) p.s12 = v;
            p.read = true;
        }
    }
    return p;
}

// The first number on a line of its own in a reply ("\r\n043\r\n"); -1 when there is none.
int reply_number(std::string_view reply) {
    int v = -1;
    std::string line;
    for (std::size_t i = 0; i <= reply.size(); ++i) {
        char c = i < reply.size() ? reply[i] : '\n';
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.size() <= 3 && line.find_first_not_of("0123456789") == std::string::npos) return std::atoi(line.c_str());
        line.clear();
    }
    return v;
}

class Check {
public:
    explicit Check(const Args& a) : a_(a), port_(a.port), code_(door_code_of(a.rate)) {}

    int run() {
        if (!open()) {
            skip_rest("the port did not open");
            return 2;
        }
        int rc = descriptor();
        if (rc != 0) {
            std::fprintf(stderr, "quor-modemcheck: cannot set up the modem descriptor (error %d)\n", rc);
            skip_rest("no modem descriptor");
            close_a1(port_);
            return 2;
        }
        bool answered = rates();
        if (!stop_signal) heard_ = answered || ok_somewhere_ || someone_there();
        if (!stop_signal) profile();
        if (stop_signal) {
        } else if (!heard_) {
            skipped("model", NO_MODEM);
            skipped("init", NO_MODEM);
        } else if (!answered) {
            const char* why = refused_ ? "the modem answers ERROR to the door's reset"
                                       : "the modem did not answer the door's reset";
            skipped("model", ok_somewhere_ ? "the modem answered at none of the rates the door tries" : why);
            skipped("init", why);
        } else if (!model_and_init()) {
            skipped("init", "the identification failed");
        }
        if (!stop_signal) lines_ = dcd();
        bool connected = !stop_signal && dial();
        if (!stop_signal) dtr(connected);
        skip_rest("interrupted");
        if (!a_.number.empty()) hngup_hm(m_);  // whatever happened, the line ends on hook
        close_a1(port_);
        delete m_;
        if (stop_signal) {
            signal(stop_signal, SIG_DFL);
            raise(stop_signal);
        }
        return problems > 0 ? 1 : 0;
    }

private:
    static constexpr const char* NO_MODEM = "no modem answered";
    // Sent once the modem is on hook, as the door does: speaker off, no answering of its own.
    static constexpr const char* QUIET_COMMAND = "M0S0=0";

    bool open() {
        std::string dev = port_device(port_);
        PortAddr pa = port_addr(port_);
        int rc = open_a1(port_, 128, 128, pa.irq, pa.address, iobuf_);
        if (rc != 0) {
            std::string why = open_error_a1(port_);
            if (why.empty()) why = "the port cannot be opened (error " + std::to_string(rc) + ")";
            const bool com = port_ >= 1 && port_ <= 4;
            problem("port", (com ? "COM" + std::to_string(port_) + " (" + dev + ")" : dev) + " does not open: " + why,
                    com ? "make sure the device exists and is free, or point QUOR_COM" + std::to_string(port_) + " at the modem"
                        : std::string("make sure the device exists and is free"));
            return false;
        }
        // The line as the door's session sets it: 8 data bits, no parity, 1 stop bit, no CTS flow.
        setop_a1(port_, 1, code_);
        setop_a1(port_, 2, 0);
        setop_a1(port_, 3, 3);
        setop_a1(port_, 4, 0);
        setop_a1(port_, 9, 0);
        setop_a1(port_, 15, 4);  // the close drops DTR and leaves HUPCL as the line had it
        iflsh_a1(port_);
        oflsh_a1(port_);
        std::string saw = port_ >= 1 && port_ <= 4 ? "COM" + std::to_string(port_) + " is " + dev : "the line is " + dev;
        if (baud_of_code(code_) != a_.rate)
            saw += "; the door runs it at " + std::to_string(baud_of_code(code_)) + " for RATE " + std::to_string(a_.rate);
        ok("port", saw);
        return true;
    }

    // The door's descriptor: its port, the BBS's rate tried first, S7 from dial-wait.
    int descriptor() {
        int rc = struc_hm(&m_);
        if (rc != 0) return rc;
        m_->port_no = static_cast<std::uint16_t>(port_);
        m_->baud_to_try[0] = static_cast<std::int16_t>(code_);
        m_->dcd_wait = static_cast<std::uint16_t>(a_.dial_wait);
        if (a_.quick) {
            m_->esc_guardtime = 300;
            m_->resp_delay = 100;
        }
        return 0;
    }

    // Whether the modem answers the door's reset command at one line speed. One try: the
    // reply is waited for as long as the door waits for a reset's, and at a rate the modem
    // does not hear a second try only doubles the wait.
    // The answer's result code: 0 OK, 4 ERROR, -1 none.
    int answers_at(int code) {
        if (setop_a1(port_, 1, code) != 0) return -1;
        int resp = -1;
        const std::uint16_t tries = m_->query_retries;
        m_->query_retries = 1;
        int rc = query_hm(m_, m_->reset, nullptr, &resp);
        m_->query_retries = tries;
        return rc == 0 && (resp == 0 || resp == 4) ? resp : -1;
    }

    // What a device that refuses the reset takes, tried at the rate where it answered: a
    // bare AT, and the door's first commands.
    std::string what_it_takes() {
        std::string oks, errors;
        for (const char* cmd : {"", "Z", "I0", "E0"}) {
            Exchange x = exchange(cmd, 2000);
            if (stop_signal) return {};
            const std::string words = reply_text(x.text);
            std::string& into = words.find("ERROR") != std::string::npos ? errors
                                : words.find("OK") != std::string::npos   ? oks
                                                                          : errors;
            into += (into.empty() ? "AT" : ", AT") + std::string(cmd);
        }
        if (oks == "AT" && errors == "ATZ, ATI0, ATE0")
            return "; it takes only AT and ATDT, as Wi-Fi modem firmware does (ERROR to ATZ, ATI0, ATE0)";
        return "; OK to " + (oks.empty() ? std::string("none") : oks) + ", ERROR or nothing to " +
               (errors.empty() ? std::string("none") : errors);
    }

    bool rates() {
        progress("rates", "trying the door's reset, then each rate on its own (this can take a minute)");
        // The door's own reset first: it also brings back a modem left on line (escape,
        // hang-up), and settles the rate the initialisation runs at.
        int resp = -1, bcode = -1;
        bool reset_ok = reset_hm(m_, &bcode, &resp) == 0;
        refused_ = !reset_ok && resp == 4;
        std::vector<int> door, dte;
        auto listed = [&door](int c) { return std::find(door.begin(), door.end(), c) != door.end(); };
        for (int c : m_->baud_to_try) {
            if (c == -1) break;
            if (!listed(c)) door.push_back(c);
        }
        for (int c = 0; baud_of_code(c) != 0; ++c)
            if (baud_of_code(c) >= 38400 && !listed(c)) dte.push_back(c);
        // Then each rate on its own; where the reset found none, the door's rates are known dead.
        std::vector<int> yes, no, error;
        auto sort = [&](int c) {
            const int r = stop_signal ? -1 : answers_at(c);
            (r == 0 ? yes : r == 4 ? error : no).push_back(c);
        };
        for (int c : door) {
            if (reset_ok || refused_) sort(c);
            else no.push_back(c);
        }
        for (int c : dte) sort(c);
        if (stop_signal) return false;
        // The door's reset found an answer there, though a reset command alone got no OK (a
        // modem slower than one reply, or quiet until told Q0): the rate is good all the same.
        if (reset_ok && std::find(yes.begin(), yes.end(), m_->init_baud) == yes.end()) {
            yes.insert(yes.begin(), m_->init_baud);
            no.erase(std::remove(no.begin(), no.end(), m_->init_baud), no.end());
        }
        talk_code_ = reset_ok ? m_->init_baud : yes.empty() ? code_ : yes.front();
        setop_a1(port_, 1, talk_code_);
        bool at_rate = !yes.empty() && yes.front() == code_;
        if (!at_rate && !yes.empty()) no.erase(no.begin());  // RATE, named on its own below
        std::string saw = "OK at " + (yes.empty() ? std::string("none") : rate_list(yes));
        if (!no.empty()) saw += "; no answer at " + rate_list(no);
        std::string rate = std::to_string(baud_of_code(code_));
        if (yes.empty() && !error.empty()) {
            // It is there and answering: only not as a Hayes modem the door can drive.
            setop_a1(port_, 1, error.front());
            talk_code_ = error.front();
            const std::string takes = what_it_takes();
            problem("rates", "answers ERROR at " + rate_list(error) + " to " + as_sent(*m_, m_->reset) + takes +
                                 (no.empty() ? std::string() : "; no answer at " + rate_list(no)),
                    "use a Hayes-compatible modem (or firmware) that takes ATZ, ATI0, AT&C1&D2 and the S-registers");
        } else if (yes.empty()) {
            // A pty has no cable: a program serves the modem on its other side.
            int up = 0;
            const bool no_lines = getdcd_a1(port_, &up) == A1_BADVALUE;
            problem("rates", saw,
                    no_lines ? "check that the program serving " + port_name_a1(port_) +
                                   " (a soft modem, a bridge to the modem) is running and that this is its device"
                             : "check that the modem is on, its cable is in and " + port_name_a1(port_) +
                                   " is the port it is on");
        }
        else if (!at_rate)
            problem("rates", "no answer at RATE " + rate + "; " + saw,
                    "have the BBS pass a rate the modem answers at as the door's BAUD, or set the modem's "
                    "serial side to " + rate);
        else
            ok("rates", saw);
        ok_somewhere_ = !yes.empty();
        return reset_ok;
    }

    // Whether anything at all comes back to "AT" at one of the rates (an echo will do): a
    // modem that never says OK is still a modem. Leaves the port at the rate that answered.
    bool someone_there() {
        std::vector<int> codes{code_};
        for (int c : m_->baud_to_try)
            if (c != -1 && c != code_) codes.push_back(c);
        for (int c : codes) {
            if (stop_signal || setop_a1(port_, 1, c) != 0) continue;
            if (exchange("", 1000).any) {
                talk_code_ = c;
                return true;
            }
        }
        setop_a1(port_, 1, code_);
        return false;
    }

    // What came back to one command sent as "AT" + text, read until a final result line or
    // `limit_ms`; the time its final line took.
    struct Exchange {
        std::string text;
        bool any = false, final = false;
        kit::ms_t final_ms = -1;
    };
    Exchange exchange(std::string_view text, int limit_ms) {
        Exchange x;
        iflsh_a1(port_);
        std::string cmd = "AT" + std::string(text) + "\r";
        for (char c : cmd) {
            if (wrtch_a1(port_, static_cast<unsigned char>(c)) != 0) return x;
            kit::sleep_ms(m_->ib_delay);
        }
        const kit::ms_t t0 = kit::now_ms();
        while (!x.final && !stop_signal && x.text.size() < 8192) {
            kit::ms_t left = t0 + limit_ms - kit::now_ms();
            if (left <= 0) break;
            int w = waitev_a1(port_, static_cast<int>(left), -1);
            if (w == 0) continue;
            if (w != 1) break;
            char buf[128];
            int n = 0, iq = 0, st = 0;
            if (rdst_a1(port_, static_cast<int>(sizeof buf), buf, &n, &iq, &st) != 0) continue;
            x.text.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
            x.any = x.any || n > 0;
            if (has_final_line(x.text)) {
                x.final = true;
                x.final_ms = kit::now_ms() - t0;
            }
        }
        return x;
    }

    // The stored profile (what the modem's reset loads) against what the door needs of it:
    // results on, an escape it can use, DTR that hangs up without resetting, DCD following the
    // carrier; and how long the reset takes.
    void profile() {
        if (!heard_) return skipped("profile", NO_MODEM);
        progress("profile", "reading the modem's stored profile (ATZ, AT&V)");
        setop_a1(port_, 1, talk_code_);
        Exchange z = exchange("Z", 5000);
        if (stop_signal) return;
        Exchange v = exchange("Q0V1&V", 3000);
        if (!v.any && !stop_signal) {  // a modem deaf for a moment after its OK: once more
            kit::sleep_ms(1000);
            v = exchange("Q0V1&V", 3000);
        }
        Profile p = v.final ? parse_profile(v.text) : Profile{};
        stored_dcd_ = p.dcd;
        stored_x_ = p.x;
        std::string how = "AT&V";
        if (!p.read && !stop_signal) {
            // No AT&V: the registers one by one, as the reset left them.
            how = "ATSn?";
            for (auto [reg, into] : {std::pair{2, &p.s2}, std::pair{7, &p.s7}, std::pair{12, &p.s12}}) {
                Exchange q = exchange("Q0V1S" + std::to_string(reg) + "?", 2000);
                if (q.final) *into = reply_number(q.text);
                p.read = p.read || *into >= 0;
            }
        }
        if (stop_signal) return;
        // Results suppressed: the reset gave no OK though the same modem answers with Q0.
        bool quiet = p.quiet == 1 || (!z.final && v.final);
        std::string saw, store;
        auto finding = [&saw, &store](const std::string& what, const char* fix) {
            saw += (saw.empty() ? "" : "; ") + what;
            store += fix;
        };
        if (quiet) finding("results are off in the stored profile (Q1), so the door's commands get no OK", "Q0");
        if (p.s2 > 127)
            finding("the escape is off in the stored profile (S2=" + std::to_string(p.s2) +
                        "), so the door cannot end a call left up with +++",
                    "S2=43");
        if (p.s12 >= 0 && p.s12 * 20 >= mdefault.esc_guardtime)
            finding("the escape's guard time is " + seconds(p.s12 * 20) + " (S12=" + std::to_string(p.s12) +
                        "), not under the door's pause of " + seconds(mdefault.esc_guardtime) + " around +++",
                    "S12=50");
        if (p.dtr == 3)
            finding("a DTR drop resets the modem to this profile (&D3), undoing the door's settings", "&D2");
        if (p.dcd == 0) finding("DCD is forced on in the stored profile (&C0), so a failed call looks connected", "&C1");
        // X0 reports no BUSY: a busy line ends in NO CARRIER and is never dialled again.
        if (p.x == 0)
            finding("the modem is stored at X0: a busy line ends in NO CARRIER, not BUSY", "X4");
        std::string slow;
        if (z.final && z.final_ms > 3 * static_cast<kit::ms_t>(m_->resp_delay))
            slow = "OK to ATZ after " + seconds(static_cast<long>(z.final_ms)) + " (a slow reset: the door waits for it)";
        if (!saw.empty())
            return problem("profile", saw + (slow.empty() ? "" : "; " + slow), "store AT" + store + "&W in the modem's profile");
        if (!z.final && !quiet)
            return problem("profile", "no OK to ATZ within 5 s", "power the modem off and on; if that does not help, it needs "
                                                                   "a repair or a replacement");
        std::string shown;
        if (p.read) {
            shown = how + " shows";
            for (auto [name, v2] : {std::pair{"S2", p.s2}, std::pair{"S7", p.s7}, std::pair{"S12", p.s12}})
                if (v2 >= 0) shown += std::string(" ") + name + "=" + std::to_string(v2);
            if (p.dcd >= 0) shown += " &C" + std::to_string(p.dcd);
            if (p.dtr >= 0) shown += " &D" + std::to_string(p.dtr);
        } else {
            shown = "the modem shows no profile (AT&V and ATSn? not answered)";
        }
        ok("profile", shown + (slow.empty() ? "" : "; " + slow));
    }

    static std::string seconds(long ms) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f s", static_cast<double>(ms) / 1000.0);
        return b;
    }

    bool model_and_init() {
        progress("model", "identifying and setting up the modem as the door does");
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
        } else if (int s7 = dial_limit(); s7 >= 0 && s7 < a_.dial_wait) {
            problem("init", "the modem keeps its dial limit at S7=" + std::to_string(s7) + " s, under dial-wait " +
                                std::to_string(a_.dial_wait) + " s: a call that takes longer to answer ends in NO CARRIER",
                    "set dial-wait " + std::to_string(s7) + " in screen.cfg, or use a modem that takes S7=" +
                        std::to_string(a_.dial_wait));
        } else {
            ok("init", "every command answered OK at " + std::to_string(baud_of_code(m_->init_baud)));
        }
        return true;
    }

    // S7 as the modem holds it after the door's settings; -1 when it does not say.
    int dial_limit() {
        char resp[hayes::REPLY_MAX + 8] = {};
        int code = -1;
        if (query_hm(m_, "S7?", resp, &code) != 0 || code != 0) return -1;
        return reply_number(resp);
    }

    // The door hangs up and quiets the modem after the initialisation; DCD must be down then.
    // Returns whether the device has modem-control lines.
    bool dcd() {
        int up = 0;
        if (getdcd_a1(port_, &up) == A1_BADVALUE) {
            // A soft modem on a pty, a 3-wire line: nothing to change in a cable there.
            take_notice_a1(port_);  // said here in full
            ok("dcd", "the device has no modem-control lines: the door takes the call as up from CONNECT to NO "
                      "CARRIER and hangs up by +++ and ATH");
            return false;
        }
        if (!heard_) {
            skipped("dcd", NO_MODEM);
            return true;
        }
        progress("dcd", "hanging up and quieting the modem as the door does, then reading DCD");
        hngup_hm(m_);
        int resp = -1;
        query_hm(m_, QUIET_COMMAND, nullptr, &resp);
        up = 0;
        getdcd_a1(port_, &up);
        if (up && stored_dcd_ == 1)
            problem("dcd", "DCD is up with the modem on hook though its profile has &C1, so every failed call-back would "
                           "look connected",
                    "set the modem's DCD switch to follow the carrier, or use a cable that does not tie DCD high");
        else if (up)
            problem("dcd", "DCD is up with the modem on hook, so every failed call-back would look connected",
                    "store AT&C1&D2&W in the modem's profile (and set any DCD switch to follow the carrier)");
        else
            ok("dcd", "DCD is down with the modem on hook");
        return true;
    }


    // Whether the carrier is up after a dial; asked a few times, as one reading can be stale.
    bool carrier_up() {
        for (int tries = 0; tries < 3; ++tries) {
            int up = 0;
            if (isdcd_hm(m_, &up) == 0 && up) return true;
        }
        return false;
    }

    bool dial() {
        if (a_.number.empty()) {
            skipped("dial", "no --dial NUMBER");
            return false;
        }
        if (!heard_) {
            skipped("dial", NO_MODEM);
            return false;
        }
        // The door stops at a reset answered ERROR: it never dials such a modem.
        if (refused_) {
            skipped("dial", "the modem answers ERROR to the door's reset");
            return false;
        }
        // The kit's wait for a dial's result, the door's as well: twice S7 and S6 together.
        const int wait_s = 2 * (m_->dcd_wait + m_->dialtone_wait);
        progress("dial", "dialling " + a_.number + "; the door waits up to " + std::to_string(wait_s) +
                             " s (2 x (dial-wait " + std::to_string(m_->dcd_wait) + " + S6 " +
                             std::to_string(m_->dialtone_wait) + ")) for the modem's result, and so does this check");
        int resp = -1;
        std::string whole;  // the dial's reply with its report lines
        hayes::watch_queries([&whole](std::string_view, std::string_view r, int, int) { whole = r; });
        const kit::ms_t t0 = kit::now_ms();
        int rc = dial_hm(m_, a_.number.c_str(), &resp, [] { return static_cast<int>(stop_signal); });
        const kit::ms_t took = kit::now_ms() - t0;
        hayes::watch_queries({});
        if (stop_signal) return false;
        std::string reply = rc == 0 ? reply_text(m_->respstr) : rc == HM_TIMEOUT ? "no result in time" : "no reply";
        kit::sleep_ms(100);  // the door's pause before it looks for the carrier
        bool up = carrier_up();
        bool said_connect = rc == 0 && reply.find("CONNECT") != std::string::npos;
        bool ringing = (whole + reply).find("RINGING") != std::string::npos;
        std::string saw = "dialled " + as_sent(*m_, m_->dialstr) + ": " + reply + ", carrier " + (up ? "up" : "down");
        if (ringing) saw += " (RINGING is the modem's report while the far end rings: fine, no result)";
        if (up && said_connect)
            ok("dial", saw);
        else if (up)
            problem("dial", saw + " without a connection", "store AT&C1&D2&W in the modem's profile");
        else if (said_connect && carrier_lost())
            problem("dial", saw + ": the carrier was lost after CONNECT (NO CARRIER), which is line noise or the far end "
                                  "hanging up, not the cable",
                    "dial again; if it keeps happening, have the line checked or try the far end's modem");
        else if (said_connect)
            // The line has the wire but the far device may not drive it (a network port).
            problem("dial", saw + "; DCD never rose after CONNECT: set `carrier results` in screen.cfg",
                    "that, where the modem's device has no DCD wire; else use a cable that carries DCD and store "
                    "AT&C1&W in the modem's profile");
        else if (reply.find("+CME ERROR") != std::string::npos || reply.find("+CMS ERROR") != std::string::npos)
            // A GSM module refused the call before making it: no phone line or number to blame.
            problem("dial", saw + ": the GSM module refused the call",
                    "what its error says (a SIM PIN: enter it with AT+CPIN or turn the SIM's PIN lock off); the "
                    "module's manual lists its error codes");
        else if (reply.find("NO MSN/EAZ") != std::string::npos)
            problem("dial", saw + ": the ISDN adapter has no number of its own (MSN or EAZ) to call from",
                    "set the adapter's own number (AT&E followed by it on an isdn4linux line) and store it");
        else if (reply.find("NO CARRIER") != std::string::npos && (stored_x_ == 0 && !sets_result_set()))
            problem("dial", saw + ": the modem is at X0, which reports a busy line as NO CARRIER",
                    "store ATX4&W in the modem's profile");
        else if (reply.find("NO CARRIER") != std::string::npos && took >= static_cast<kit::ms_t>(a_.dial_wait) * 1000)
            problem("dial", saw + " after " + seconds(static_cast<long>(took)) + ": nobody answered within dial-wait",
                    "a far end that takes longer to answer needs a longer dial-wait in screen.cfg (up to 255)");
        else if (reply.find("NO CARRIER") != std::string::npos && stored_x_ < 0 && !sets_result_set())
            problem("dial", saw + " before dial-wait ended: a busy line, if the modem is at X0 (no BUSY result)",
                    "store ATX4&W in the modem's profile; check the number");
        else
            problem("dial", saw, "check the number, that the phone line is plugged into the modem and that a modem answers there");
        return up && said_connect;
    }

    // Whether the modem said NO CARRIER after its CONNECT (within a second of the dial's end).
    bool carrier_lost() {
        if (reply_text(m_->respstr).find("NO CARRIER") != std::string::npos) return true;
        std::string more;
        const kit::ms_t until = kit::now_ms() + 1000;
        while (more.size() < 512 && !stop_signal) {
            kit::ms_t left = until - kit::now_ms();
            if (left <= 0 || waitev_a1(port_, static_cast<int>(left), -1) != 1) break;
            char buf[64];
            int n = 0, iq = 0, st = 0;
            if (rdst_a1(port_, static_cast<int>(sizeof buf), buf, &n, &iq, &st) != 0) break;
            more.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
        }
        return more.find("NO CARRIER") != std::string::npos || more.find("3\r") != std::string::npos;
    }

    void dtr(bool connected) {
        if (!lines_) return skipped("dtr", "no DTR on this line: the door hangs up by +++ and ATH");
        if (a_.number.empty()) return skipped("dtr", "no --dial NUMBER");
        if (!heard_) return skipped("dtr", NO_MODEM);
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
    int talk_code_ = 5;  // the rate at which the modem answered
    unsigned char iobuf_[256]{};
    MODEM* m_ = nullptr;
    bool lines_ = true;
    bool heard_ = false;         // something came back from a modem
    bool refused_ = false;       // it answered ERROR to the door's reset
    bool ok_somewhere_ = false;  // it said OK at one rate at least
    int stored_dcd_ = -1;        // &C of the stored profile, -1 when unknown
    int stored_x_ = -1;          // X of the stored profile, -1 when unknown

    // Whether the door's initialisation sets a result set of its own (X4 for the models that
    // take it); before the identification it is not known, and taken as not.
    bool sets_result_set() const { return m_ != nullptr && (m_->model == MOD_1200PLUS || m_->model == MOD_2400); }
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
