#include "serial.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "clock.hpp"
#include "console.hpp"
#include "hayes.hpp"
#include "numlist.hpp"
#include "policy.hpp"
#include "port.hpp"
#include "session.hpp"

namespace quor {
namespace {

unsigned char iobuf[256];

// Set once a character has been given up on a stalled line: the ones after it are dropped at
// once, not after 2 s each, until the line takes data again.
bool stalled = false;
// Set once the device has failed: nothing reaches the caller, so nothing is echoed either.
bool line_gone = false;
// Cleared while the modem may be in command state.
bool caller_call_up = true;
// The line's count of NO CARRIER lines when the call came up (see caller_gone).
unsigned no_carrier_before = 0;

int set_option(int option, int value, const char* ok, const char* what) {
    int ercode = setop_a1(port, option, value);
    if (ercode == 0)
        con_puts(ok);
    else if (ercode == 2)
        con_puts("Invalid port specified.\n");
    else
        con_printf("Cannot set %s. Error = %d\n", what, ercode);
    return ercode;
}

// `text` with each path in it cut to its last part, two when that is a number (pts/3).
std::string last_parts(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '/' || (i > 0 && text[i - 1] != ' ' && text[i - 1] != '(')) {
            out += text[i++];
            continue;
        }
        std::size_t end = std::min(text.find_first_of(" ),;:", i), text.size());
        std::size_t start = text.rfind('/', end - 1) + 1;
        if (start < end && text.find_first_not_of("0123456789", start) >= end && start - 1 > i)
            start = text.rfind('/', start - 2) + 1;
        if (start >= end) start = i;  // nothing after the last '/': the path stays whole
        out.append(text, start, end - start);
        i = end;
    }
    return out;
}

// The log keeps a line's first characters only: a reason too long for it has its paths cut
// to their last part (two for a number: pts/3), then its longest word cut in the middle, so
// that what comes last (the lock's holder) stays.
std::string fit_for_log(const std::string& text, std::size_t room) {
    if (text.size() <= room) return text;
    std::string out = last_parts(text);
    if (out.size() <= room) return out;
    std::size_t longest = 0, at = 0;
    for (std::size_t i = 0; i < out.size();) {
        std::size_t end = std::min(out.find(' ', i), out.size());
        if (end - i > longest) {
            longest = end - i;
            at = i;
        }
        i = end + 1;
    }
    const std::size_t cut = out.size() - room + 3;  // three for the "..."
    if (longest >= cut + 8) out.replace(at + (longest - cut) / 2, cut, "...");
    return out;
}

}  // namespace

void report_notices() {
    std::string n = take_notice_a1(port);
    if (!n.empty()) con_printf("%s\n", n.c_str());
    if (pmodem != nullptr) {
        n = take_notice_hm(pmodem);
        if (!n.empty()) con_printf("%s\n", n.c_str());
    }
}

int open_com(int portnum) {
    PortAddr a = port_addr(portnum);
    return open_a1(portnum, 128, 128, a.irq, a.address, iobuf);
}

int open_port(int portnum) {
    int ercode = open_com(portnum);
    if (ercode == 9) {
        con_puts("Port already open.\n");
    } else if (ercode == 0) {
        con_puts("Port successfully opened.\n");
        report_notices();
    } else {
        con_printf("Cannot open Port. Error = %d\n", ercode);
        std::string why = open_error_a1(portnum);
        if (!why.empty()) con_printf("%s\n", why.c_str());
        // The sysop finds this way out in the log too, with the device and the reason (the
        // lock's holder when it is locked).
        const std::string brief = open_brief_a1(portnum);
        const std::string head = "Can't open port " + port_name_a1(portnum) + ": ";
        if (!brief.empty())
            activity_log(fit_for_log(head + brief, activity_log_room()).c_str());
        else if (why.empty())
            activity_log((head + "error " + std::to_string(ercode)).c_str());
        else  // no such port: what PORT may be, as far as the line holds it
            activity_log((head + why.substr(0, why.find('\n'))).c_str());
    }
    return ercode;
}

int set_port(int portnum, int baud, int parity, int data, int stop, int cts) {
    (void)portnum;  // the session's port is the only one the door uses
    baud_rate = static_cast<std::int16_t>(baud);
    if (open_port(port) != 0) cleanup();
    set_baud(baud);
    set_parity(parity);
    set_data(data);
    set_stop(stop);
    set_cts(cts);
    flush_inq(port);
    return flush_outq(port);
}

int set_baud(int baud) { return set_option(1, baud, "Port baud successfully set.\n", "baud"); }
int set_parity(int parity) { return set_option(2, parity, "Port parity successfully set.\n", "parity"); }
int set_data(int data) { return set_option(3, data, "Port data bits successfully set.\n", "data bits"); }
int set_stop(int stop) { return set_option(4, stop, "Port stop bits successfully set.\n", "stop bits"); }
int set_cts(int cts) { return set_option(9, cts, "Port cts successfully set.\n", "cts"); }

int flush_inq(int portnum) {
    int ercode = iflsh_a1(portnum);
    if (ercode == 2)
        con_puts("Invalid port specified for input queue\n");
    else if (ercode != 0)
        con_printf("Cannot flush input queue.  Error = %d\n", ercode);
    return ercode;
}

int flush_outq(int portnum) {
    int ercode = oflsh_a1(portnum);
    if (ercode == 2)
        con_puts("Invalid port specified for output queue\n");
    else if (ercode != 0)
        con_printf("Cannot flush output queue.  Error = %d\n", ercode);
    return ercode;
}

void set_call_up(bool up) {
    caller_call_up = up;
    if (up && no_carrier_said_a1(port, &no_carrier_before) != 0) no_carrier_before = 0;
}

bool call_up() { return caller_call_up; }

namespace {

// Whether the caller has hung up: the modem then takes what comes as commands (a name like
// ATDT5550199 in a display file would dial), so from then on no text goes to the line. Where
// the line tells its carrier, the carrier says; where it cannot (no modem-control lines, or
// screen.cfg's `carrier results`), the modem's NO CARRIER does. A caller who types that only
// stops the text: the hang-up still goes by the modem's commands.
bool caller_gone() {
    int state = -1;
    if (carrier_a1(port, &state) != 0) return false;
    bool gone = false;
    if (state == -1 || carrier_from_results(session_screening().cfg)) {
        unsigned said = 0;
        gone = no_carrier_said_a1(port, &said) == 0 && said != no_carrier_before;
    } else {
        gone = state == 0;
    }
    report_notices();  // a line lost on the way is told as such
    if (!gone) return false;
    con_puts("\nCarrier lost: nothing more is sent to the line\n");
    caller_call_up = false;
    return true;
}

}  // namespace

bool modem_words_follow(char key) {
    if (key != '\r' && key != '\n') return false;
    int state = -1;
    if (carrier_a1(port, &state) != 0 || (state != -1 && !carrier_from_results(session_screening().cfg))) return false;
    const kit::ms_t until = kit::now_ms() + 500;
    for (;;) {
        if (caller_gone()) return true;
        const kit::ms_t left = until - kit::now_ms();
        if (left <= 0) return false;
        kit::sleep_ms(std::min<kit::ms_t>(left, 20));  // input may be queued already: no wait on it
    }
}

int send_char(char out_ch) {
    if (line_gone) return A1_IOERR;
    if (!caller_call_up || caller_gone()) return 0;
    int ercode = wrtch_a1(port, static_cast<unsigned char>(out_ch));
    // A slow line must not lose text: wait for room (bounded) before giving the character up.
    kit::ms_t give_up = kit::now_ms() + (stalled ? 0 : 2000);
    while (ercode == A1_QFULL && kit::now_ms() < give_up) {
        kit::sleep_ms(10);
        ercode = wrtch_a1(port, static_cast<unsigned char>(out_ch));
    }
    if (ercode == 0) {
        stalled = false;
        con_echo(out_ch);
    } else if (ercode == A1_QFULL) {
        if (!stalled) con_puts("Can't send char, output queue full\n");
        stalled = true;
    } else {
        con_printf("Error sending character.  Ercode = %d\n", ercode);
        line_gone = ercode == A1_IOERR;
        report_notices();
    }
    return ercode;
}

int send_ch_string(const char* string) {
    if (!caller_call_up) return 0;
    flush_inq(port);
    int count = 0;
    kit::ms_t next = kit::now_ms();
    for (const char* p = string; *p != '\0'; ++p) {
        send_char(*p);
        if (!caller_call_up) break;
        ++count;
        next += 10;
        kit::sleep_until_ms(next);
    }
    return count;
}

int read_char() {
    char in_ch = 0;
    int iq_size = 0, status = 0;
    int ercode = rdch_a1(port, &in_ch, &iq_size, &status);
    if (ercode == 0) {
        ch = in_ch;
        return 0;
    }
    if (ercode == 10) {
        char key;
        if (console_read_key(key)) {
            ch = key;
            return 0;
        }
        return 10;
    }
    con_printf("Error recieving character.  Ercode = %d\n", ercode);
    report_notices();
    return ercode;
}

int read_string() {
    response[0] = '\0';
    char inbuffer[128];
    int no_read = 0, iq_size = 0, status = 0;
    // Ask for no more than response holds; the rest stays queued.
    int ercode = rdst_a1(port, static_cast<int>(sizeof response) - 1, inbuffer, &no_read, &iq_size, &status);
    if (ercode == 0) {
        std::memcpy(response, inbuffer, static_cast<std::size_t>(no_read));
        response[no_read] = '\0';
    } else if (ercode != 10) {
        con_printf("Error recieving string.  Ercode = %d\n", ercode);
    }
    return ercode;
}

int check_carrier() {
    int dcd_high = 0;
    int ercode = isdcd_hm(pmodem, &dcd_high);
    return ercode == 0 && dcd_high != 0 ? 1 : 0;
}

int close_port() {
    // Where the call is read from the modem's results, dropping DTR ends nothing: a call that
    // is up and not to be kept is ended by the modem's own commands first.
    if (dtr == 0 && pmodem != nullptr && carrier_by_results_hm(pmodem) != 0 && check_carrier() != 0)
        hngup_hm(pmodem);
    if (dtr != 0) {
        int ercode = setop_a1(port, 15, 3);
        if (ercode != 0)
            con_printf("\nResult ercode when setting not to drop dtr = %d, on port = %d\n", ercode, port);
    }
    if (ansi == 'r') send_ch_string("\r\n!|0*");
    int ercode = close_a1(port);
    if (ercode == 3)
        con_puts("\nPort was not open to close.\n");
    else if (ercode == 0)
        con_puts("\nPort successfully closed.\n");
    else
        con_printf("\nError closing Port %d. Error = %d\n", port, ercode);
    return ercode;
}

void close_down() {
    close_port();
    cleanup();
}

void wait_for_key(int max_ms) {
    quit_if_signalled();
    if (console_key_waiting()) return;
    int r = waitev_a1(port, max_ms, console_key_fd());
    if (r != 0 && r != 1 && r != 2) kit::sleep_ms(max_ms);  // port not open: just let the time pass
    quit_if_signalled();  // a signal cuts the wait short
}

}  // namespace quor
