#include "hayes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "clock.hpp"
#include "port.hpp"

const MODEM mdefault = {
    .signature = MODEM_SIGNATURE,
    .port_no = 1,
    .model = MOD_UNKNOWN,
    .ib_delay = 10,
    .esc_guardtime = 1500,
    .resp_delay = 400,
    .dialtone_wait = 2,
    .dcd_wait = 30,
    .rings_to_answer = 0,
    .query_timeout = 1000,
    .query_retries = 2,
    .baud_to_try = {4, 2, 5, 6, -1, -1},
    .init_baud = -1,
    .escape_char = '+',
    .reserved_1 = 0,
    .cmd_prefix = "AT",
    .cmd_suffix = "\r",
    .dial_prefix = "DT",
    .dial_chars = "TPR,;*#()-",
    .hangup = "H0",
    .answer = "A",
    .get_id = "I0",
    .reset = "Z",
    .resp_on = "Q0",
    .configstr = "E0V1M1",
    .cmdstr = "",
    .respstr = "",
    .dialstr = "",
};

namespace {

hayes::QueryWatcher watcher;

// The descriptor's texts may lack their NUL if a caller filled a field to the brim.
template <std::size_t N>
std::string_view field(const char (&a)[N]) {
    return {a, strnlen(a, N)};
}

template <std::size_t N>
void store(char (&a)[N], std::string_view s) {
    std::size_t n = std::min(s.size(), N - 1);
    std::memcpy(a, s.data(), n);
    a[n] = '\0';
}

bool valid(const MODEM* m) { return m != nullptr && m->signature == MODEM_SIGNATURE; }

// One remark per COM port for the caller's console, kept until taken.
std::string& notice_of(const MODEM* m) {
    static std::string notices[5];
    return notices[m->port_no < 5 ? m->port_no : 0];
}

int port_of(const MODEM* m) { return m->port_no; }

// What the kit knows of a line's call where no DCD tells of it: whether the sysop said the
// far device has no DCD, whether the device turned out to have no modem-control lines, and
// whether a call is up by the modem's own words (up until a reset, a hang-up or NO CARRIER
// says otherwise: at the start the BBS's caller is on line).
struct LineCall {
    unsigned open = 0;  // the port's open it is of
    bool by_results = false, no_lines = false, up = true;
};
LineCall& call_of(const MODEM* m) {
    static std::map<int, LineCall> calls;
    LineCall& c = calls[port_of(m)];
    if (c.open != opens_a1(port_of(m))) c = LineCall{opens_a1(port_of(m))};
    return c;
}

// The carrier is read from the results: by the sysop's word, or for want of the lines.
bool results_mode(const MODEM* m) {
    LineCall& c = call_of(m);
    if (c.by_results || c.no_lines) return true;
    int up = 0;
    if (getdcd_a1(port_of(m), &up) == A1_BADVALUE) c.no_lines = true;
    return c.no_lines;
}

// A result the modem gave says whether a call is up after it.
void note_result(MODEM* m, std::string_view final_line, bool dialled) {
    if (final_line.empty()) return;
    const std::string words = hayes::result_words(final_line);
    LineCall& c = call_of(m);
    if (words == "NO CARRIER") c.up = false;
    if (dialled) c.up = hayes::dial_result(final_line) == hayes::DialResult::connected;
}

// Codes that mean the port itself is unusable, as opposed to a modem that did not answer.
bool port_failed(int rc) { return rc != 0 && rc != HM_TIMEOUT && rc != HM_RXERROR && rc != HM_NOREPLY; }

// The output queue's stall limit is counted in whole 18.2 Hz ticks, as the PC timer did.
kit::ms_t stall_limit_ms(const MODEM* m) {
    long ticks = std::max(1L, static_cast<long>(m->query_timeout) * 182 / 10000);
    return static_cast<kit::ms_t>(ticks) * 10000 / 182;
}

// Waits until everything queued has left for the line; 12 when the queue stops shrinking.
int wait_drain(const MODEM* m) {
    int q = 0;
    if (int rc = outq_a1(port_of(m), &q)) return rc;
    const kit::ms_t limit = stall_limit_ms(m);
    kit::ms_t progress = kit::now_ms();
    while (q > 0) {
        kit::ms_t now = kit::now_ms();
        if (now - progress >= limit) return HM_TIMEOUT;
        kit::sleep_until_ms(std::min(now + 10, progress + limit));
        int q2 = 0;
        if (int rc = outq_a1(port_of(m), &q2)) return rc;
        if (q2 < q) progress = kit::now_ms();
        q = q2;
    }
    return 0;
}

// Puts bytes on the line ib_delay apart after discarding unsent output, and waits until they
// have gone. DTR is raised for them and left raised: a modem that resets when DTR drops (&D3)
// would otherwise lose every setting after each command. Without modem-control lines the
// bytes still go.
int transmit(MODEM* m, std::string_view bytes) {
    const int port = port_of(m);
    if (int rc = oflsh_a1(port)) return rc;
    int was_up = 1;
    if (int rc = getdtr_a1(port, &was_up)) return rc;
    if (!was_up) {
        int rc = setdtr_a1(port, 1);
        if (rc != 0 && rc != A1_BADVALUE) return rc;
    }
    int rc = 0;
    // Each character has its own deadline from the first, so a late wake-up is made up by the
    // next gap instead of adding to every one after it; no two go closer than half the delay.
    const kit::ms_t start = kit::now_ms();
    kit::ms_t last = start;
    for (std::size_t i = 0; i < bytes.size() && rc == 0; ++i) {
        if (i > 0)
            kit::sleep_until_ms(std::max(start + static_cast<kit::ms_t>(i) * m->ib_delay, last + m->ib_delay / 2));
        last = kit::now_ms();
        rc = wrtch_a1(port, static_cast<unsigned char>(bytes[i]));
    }
    if (rc == 0) rc = wait_drain(m);
    return rc;
}

int carrier(const MODEM* m, int* up) {
    *up = 0;
    int rc = getdcd_a1(port_of(m), up);
    LineCall& c = call_of(m);
    if (rc == A1_BADVALUE) c.no_lines = true;
    if (rc != 0 && rc != A1_BADVALUE) return rc;
    if (c.no_lines && rc == 0) c.up = false;  // a line without the wires that reads: it is gone
    if (c.by_results || c.no_lines) *up = c.up ? 1 : 0;
    return 0;
}

bool carrier_down(const MODEM* m) {
    int up = 0;
    return carrier(m, &up) == 0 && !up;
}

// Takes what has arrived into the reply, a bounded amount per call so that a flooding line
// still lets the caller look at its clock; 0 or 101.
int gather(const MODEM* m, hayes::Reply& r) {
    char buf[128];
    for (int k = 0; k < 16; ++k) {
        int n = 0, iq = 0, st = 0;
        int rc = rdst_a1(port_of(m), static_cast<int>(sizeof buf), buf, &n, &iq, &st);
        if (rc == A1_EMPTY) return 0;
        if (rc != 0) return HM_RXERROR;
        r.feed({buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf)))});
    }
    return 0;
}

// Reads, blocking on the line, until `done` holds, `deadline` passes, the modem has sent a
// flood without a final result, or abort_fn (asked about every 100 ms) says so. 0 or a code.
// `slice_ms` > 0 wakes it that often even without input, for a `done` that looks at more
// than the reply.
template <class Done>
int read_until(const MODEM* m, hayes::Reply& r, kit::ms_t deadline, int (*abort_fn)(), Done done,
               bool* aborted = nullptr, kit::ms_t slice_ms = 0) {
    while (!done() && !(r.bytes() >= hayes::REPLY_FLOOD && !r.final())) {
        const kit::ms_t left = deadline - kit::now_ms();
        if (left <= 0) return 0;
        kit::ms_t slice = abort_fn != nullptr ? std::min<kit::ms_t>(left, 100) : left;
        if (slice_ms > 0) slice = std::min(slice, slice_ms);
        int rc = waitev_a1(port_of(m), static_cast<int>(slice), -1);
        if (rc != 0 && rc != 1) return rc;
        if ((rc = gather(m, r)) != 0) return rc;
        if (abort_fn != nullptr && abort_fn() != 0) {
            if (aborted != nullptr) *aborted = true;
            return 0;
        }
    }
    return 0;
}

// Three reads, resp_delay apart from `t0`, of what has arrived: the window every reply gets.
int read_window(const MODEM* m, hayes::Reply& r, kit::ms_t t0) {
    for (int k = 1; k <= 3; ++k) {
        kit::sleep_until_ms(t0 + static_cast<kit::ms_t>(k) * m->resp_delay);
        if (int rc = gather(m, r)) return rc;
    }
    return 0;
}

// A command's reply: the window, then, while no final result line has come, on up to the
// command's limit from `t0` — when some of the reply has come (an echo, a report line, noise),
// or when the modem owes one (`owed`: it has been heard at this rate) and no carrier makes the
// command data for a far end. A modem that resets or ignores input for a moment answers late;
// silence from one that is on line or not there would only delay the next try.
int read_reply(const MODEM* m, hayes::Reply& r, kit::ms_t t0, long limit_ms, bool owed) {
    if (int rc = read_window(m, r, t0)) return rc;
    if (r.final() || (!r.any() && !(owed && carrier_down(m)))) return 0;
    return read_until(m, r, t0 + limit_ms, nullptr, [&r] { return r.final(); });
}

// A reply's text for respstr: all of it when it fits, else from its start, unless that would
// leave out the end of its first final line, which is then kept from its own start.
std::string fitted(const hayes::Reply& r) {
    std::size_t at = std::string::npos;
    std::string t = r.text(false, &at);
    if (t.size() <= hayes::TEXT_MAX || at == std::string::npos) return t;
    const std::size_t end = t.find_first_of("\r\n", at);
    if (end != std::string::npos && end < hayes::TEXT_MAX) return t;
    std::size_t from = at;
    for (int k = 0; k < 2 && from > 0 && (t[from - 1] == '\r' || t[from - 1] == '\n'); ++k) --from;
    return t.substr(from);
}

// Remembers a reply that held no result for the console: the command, and what came.
void note_no_result(MODEM* m, std::string_view command, const hayes::Reply& r) {
    std::string seen;
    for (char c : r.text(true).substr(0, 40)) seen += (c >= 0x20 && c < 0x7F) ? c : '.';
    notice_of(m) = "No result code from the modem to AT" + std::string(command) + " (" +
                   std::to_string(r.bytes()) + " bytes: \"" + seen + "\")";
}

// Stores the reply in respstr (and resp); its result code, or -1. rc becomes 102 when
// nothing but the echo came.
int finish(MODEM* m, const hayes::Reply& r, char* resp, int& rc) {
    store(m->respstr, rc == 0 ? fitted(r) : std::string());
    if (resp != nullptr) std::memcpy(resp, m->respstr, std::strlen(m->respstr) + 1);
    if (rc == 0 && r.text(true).empty()) rc = HM_NOREPLY;
    if (rc == 0) note_result(m, r.final_text(), false);
    return rc == 0 ? hayes::result_code(r.words()) : -1;
}

// Sends a command without waiting for its reply.
int send_command(MODEM* m, std::string_view text) {
    store(m->cmdstr, text);
    return transmit(m, hayes::frame_command(*m, text));
}

// Sends a command up to `tries` times until a reply with a result code comes; see read_reply
// for `owed`. Stale input is emptied away before each sending.
int ask(MODEM* m, std::string_view text, char* resp, int* resp_code, int tries, bool owed);

// Silence, the escape character three times, silence, then the modem's reply, read before
// anything else is sent. A modem takes a byte that comes exactly at the end of its guard
// time as data, so nothing follows the escape within a fifth of the guard time past it, and
// the silence before it is as much longer: the last byte before it may reach the modem late
// (a network link, a server's queue) and the first '+' early. DTR
// goes up before the first silence and stays up: over ip232 a DTR change is bytes on the
// line, and bytes inside either guard time spoil the escape.
int escape(MODEM* m, int* resp_code) {
    const int port = port_of(m);
    *resp_code = -1;
    if (int rc = oflsh_a1(port)) return rc;
    int up = 1, rc = 0;
    if ((rc = getdtr_a1(port, &up)) != 0) return rc;
    if (!up && (rc = setdtr_a1(port, 1)) != 0 && rc != A1_BADVALUE) return rc;
    kit::sleep_until_ms(kit::now_ms() + m->esc_guardtime + m->esc_guardtime / 5);
    if ((rc = iflsh_a1(port)) != 0) return rc;
    const std::string esc(3, m->escape_char);
    if ((rc = transmit(m, esc)) != 0) return rc;
    const kit::ms_t sent = kit::now_ms();
    kit::sleep_until_ms(sent + m->esc_guardtime);
    hayes::Reply r(esc);
    rc = read_reply(m, r, kit::now_ms(), hayes::reply_limit_ms(*m, esc), false);
    *resp_code = finish(m, r, nullptr, rc);
    kit::sleep_until_ms(sent + m->esc_guardtime + m->esc_guardtime / 5);
    return rc;
}

// Where no DCD tells of the call, only the modem's words do: the escape, then the hang-up
// command, each reply read. NO CARRIER to the escape means the call is over already; OK or
// NO CARRIER to the hang-up means it is now.
int hang_up_by_results(MODEM* m) {
    int esc_code = -1, rc = escape(m, &esc_code);
    if (port_failed(rc)) return rc;
    LineCall& c = call_of(m);
    if (!c.up) return 0;
    int code = -1;
    rc = ask(m, field(m->hangup), nullptr, &code, 1, true);
    if (port_failed(rc)) return rc;
    if (rc == 0 && (code == 0 || code == 3)) c.up = false;
    return 0;
}

// Ends a call that is up by the modem's own commands: the escape (its reply read), and only
// when the modem answered it OK the hang-up command, since without that answer the modem may
// still be on line and the command would reach the far end as text. The command's reply is
// not waited for where the carrier tells: the modem gets the time a reply would take to drop
// it, no longer; without modem-control lines its OK tells. 0 when the call has ended, 102 when
// the escape drew no OK, 12 when the carrier stayed, or a port code. DTR is left raised.
int escape_hang_up(MODEM* m) {
    const int port = port_of(m);
    int esc_code = -1, rc = 0;
    if (port_failed(rc = escape(m, &esc_code))) return rc;
    if (esc_code != 0) return HM_NOREPLY;
    if ((rc = iflsh_a1(port)) != 0) return rc;
    if ((rc = send_command(m, field(m->hangup))) != 0) return rc;
    int up = 0;
    const bool has_dcd = getdcd_a1(port, &up) != A1_BADVALUE;
    hayes::Reply r(hayes::frame_command(*m, field(m->hangup)));
    const kit::ms_t until = kit::now_ms() + 3 * static_cast<kit::ms_t>(m->resp_delay);
    for (;;) {
        if ((rc = carrier(m, &up)) != 0) return rc;
        if (has_dcd && !up) return 0;
        if (!has_dcd && r.final()) return hayes::result_code(r.words()) == 0 ? 0 : HM_TIMEOUT;
        const kit::ms_t left = until - kit::now_ms();
        if (left <= 0) return HM_TIMEOUT;
        rc = waitev_a1(port, static_cast<int>(std::min<kit::ms_t>(50, left)), -1);
        if (rc != 0 && rc != 1) return rc;
        if ((rc = gather(m, r)) != 0) return rc;
    }
}

int hang_up(MODEM* m) {
    const int port = port_of(m);
    int rc = setdtr_a1(port, 0);
    if (rc != 0 && rc != A1_BADVALUE) return rc;
    kit::sleep_until_ms(kit::now_ms() + 200);
    int up = 0;
    if ((rc = carrier(m, &up)) != 0 || !up) return rc;
    if (results_mode(m)) {
        rc = hang_up_by_results(m);
        int back = setdtr_a1(port, 0);  // the escape raised it
        return rc != 0 ? rc : back == A1_BADVALUE ? 0 : back;
    }
    // DTR did not end the call (a modem set to ignore it): the modem's commands do.
    if (port_failed(rc = escape_hang_up(m))) return rc;
    rc = setdtr_a1(port, 0);  // the escape raised it
    return rc == A1_BADVALUE ? 0 : rc;
}

int ask(MODEM* m, std::string_view text, char* resp, int* resp_code, int tries, bool owed) {
    *resp_code = -1;
    if (resp != nullptr) resp[0] = '\0';
    if (text.size() > hayes::TEXT_MAX) return A1_BADVALUE;
    const std::string framed = hayes::frame_command(*m, text);
    const long limit = hayes::reply_limit_ms(*m, text);
    int rc = 0;
    hayes::Reply r(framed);
    for (int attempt = 1; attempt <= std::max(1, tries); ++attempt) {
        if ((rc = iflsh_a1(port_of(m))) != 0) return rc;
        if ((rc = send_command(m, text)) != 0) return rc;
        r = hayes::Reply(framed);
        rc = read_reply(m, r, kit::now_ms(), limit, owed);
        *resp_code = finish(m, r, resp, rc);
        if (rc == HM_RXERROR) break;
        if (rc == 0 && *resp_code != -1) break;
    }
    if (rc == 0 && *resp_code == -1) note_no_result(m, text, r);
    // A reset or a hang-up answered OK leaves the modem on hook.
    if (rc == 0 && *resp_code == 0 && (text == field(m->reset) || text == field(m->hangup))) call_of(m).up = false;
    if (watcher) watcher(text, r.text(true), rc, *resp_code);
    return rc;
}

// A query as the operations make it: the modem owes a reply once it has answered a reset.
int query(MODEM* m, std::string_view text, char* resp, int* resp_code) {
    int dummy = -1;
    if (resp_code == nullptr) resp_code = &dummy;
    return ask(m, text, resp, resp_code, m->query_retries, m->init_baud != -1);
}

// One rate of the reset: on the second pass the escape and the hang-up command first (each
// reply read), then the reset command. 0 when the modem answered OK, 103 when it did not, or
// a port code. `owed`: the modem is known to be in command mode here (after a DTR hang-up).
int reset_at(MODEM* m, int pass, bool owed, int* resp_code) {
    bool heard = owed;
    int rc = 0;
    if (pass == 2) {
        int esc_code = -1, h0_code = -1;
        rc = escape(m, &esc_code);
        if (port_failed(rc)) return rc;
        rc = ask(m, field(m->hangup), nullptr, &h0_code, 1, esc_code != -1);
        if (port_failed(rc)) return rc;
        heard = esc_code != -1 || h0_code != -1;
    }
    rc = ask(m, field(m->reset), nullptr, resp_code, m->query_retries, heard && pass == 2);
    if (port_failed(rc)) return rc;
    if (rc == 0 && *resp_code == 0) return 0;
    if (rc == HM_NOREPLY && heard && carrier_down(m)) {
        // The profile the reset loaded may keep results off (Q1, a DIP switch): the prefix
        // alone turns them on, and its OK tells that the modem is here.
        rc = ask(m, "", nullptr, resp_code, 1, pass == 2);
        if (port_failed(rc)) return rc;
        if (rc == 0 && *resp_code == 0) return 0;
    }
    return HM_NOBAUD;
}

}  // namespace

namespace hayes {

void watch_queries(QueryWatcher w) { watcher = std::move(w); }

std::string frame_command(const MODEM& m, std::string_view text) {
    std::string out;
    for (std::string_view part : {field(m.cmd_prefix), field(m.resp_on), text, field(m.cmd_suffix)}) {
        for (char c : part) {
            c = static_cast<char>(c & 0x7F);
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            out += c;
        }
    }
    return out;
}

std::string_view strip_echo(std::string_view reply, std::string_view sent) {
    std::size_t i = 0;
    while (i < reply.size() && i < sent.size()) {
        char a = reply[i], b = sent[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != b) break;
        ++i;
    }
    // Only a whole echo, or a reply that is nothing but the start of one, is an echo.
    if (i == sent.size() || i == reply.size()) return reply.substr(i);
    return reply;
}

int result_code(std::string_view reply) {
    struct Code {
        int code;
        std::string_view verbal, verbal2, numeric;
    };
    static constexpr Code codes[] = {
        {0, "OK", "", "0"},          {1, "CONNECT", "", "1"},
        {2, "RING", "", "2"},        {3, "NO CARRIER", "", "3"},
        {4, "ERROR", "", "4"},       {5, "CONNECT 1200", "", "5"},
        {6, "NO DIALTONE", "NO DIAL TONE", "6"},
        {7, "BUSY", "", "7"},        {8, "NO ANSWER", "", "8"},
        {10, "CONNECT 2400", "", "10"},
    };
    // A line counts only once its end has arrived: "CONNECT" may yet become "CONNECT 2400".
    auto any_line = [reply](auto&& match) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < reply.size(); ++i) {
            if (reply[i] != '\r' && reply[i] != '\n') continue;
            if (match(reply.substr(start, i - start), reply[i])) return true;
            start = i + 1;
        }
        return false;
    };
    for (const Code& c : codes)
        if (any_line([&c](std::string_view line, char) {
                return line == c.verbal || (!c.verbal2.empty() && line == c.verbal2);
            }))
            return c.code;
    for (const Code& c : codes)
        if (any_line([&c](std::string_view line, char end) { return end == '\r' && line == c.numeric; }))
            return c.code;
    return -1;
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A word followed by the end of the line or by what a modem adds to it ("CONNECT 2400/ARQ",
// "DELAYED 30", "CARRIER 28800").
bool word_then(std::string_view line, std::string_view word) {
    return starts_with(line, word) && (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '/');
}

// 1 to 3 digits; -1 otherwise.
int number_of(std::string_view line) {
    if (line.empty() || line.size() > 3) return -1;
    int v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The numbers of final results this kit knows, with their words. 24 and 32 are DELAYED and
// BLACKLISTED in the Rockwell/Conexant and Agere result sets.
struct Known {
    int code;
    const char* words;
    DialResult dial;
};
constexpr Known KNOWN[] = {
    {0, "OK", DialResult::failed},          {1, "CONNECT", DialResult::connected},
    {3, "NO CARRIER", DialResult::failed},  {4, "ERROR", DialResult::failed},
    {5, "CONNECT 1200", DialResult::connected}, {6, "NO DIALTONE", DialResult::failed},
    {7, "BUSY", DialResult::failed},        {8, "NO ANSWER", DialResult::failed},
    {10, "CONNECT 2400", DialResult::connected}, {24, "DELAYED", DialResult::failed},
    {32, "BLACKLISTED", DialResult::failed},
};

}  // namespace

namespace {

bool report_start(std::string_view line) {
    return line == "RINGING" || word_then(line, "CARRIER") || starts_with(line, "PROTOCOL:") ||
           starts_with(line, "COMPRESSION:");
}

// Some modems print their reports and the CONNECT on one line ("PROTOCOL: LAPM; COMPRESSION:
// V42B; CONNECT 33,600"): a report line ending in a CONNECT. Where that starts, or npos.
std::size_t connect_in_report(std::string_view line) {
    if (!report_start(line)) return std::string_view::npos;
    for (std::size_t at = line.rfind("CONNECT"); at != std::string_view::npos && at > 0;
         at = line.rfind("CONNECT", at - 1)) {
        if ((line[at - 1] == ' ' || line[at - 1] == ';') && word_then(line.substr(at), "CONNECT")) return at;
    }
    return std::string_view::npos;
}

bool one_line_connect(std::string_view line) { return connect_in_report(line) != std::string_view::npos; }

}  // namespace

bool is_final(std::string_view line, bool cr_ended) {
    // V.250's final results; isdn4linux's emulator answers a dial without a number of its own
    // configured "NO MSN/EAZ".
    for (std::string_view w : {"OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "NO DIAL TONE",
                               "NO MSN/EAZ"})
        if (line == w) return true;
    if (word_then(line, "CONNECT") || word_then(line, "DELAYED") || word_then(line, "BLACKLISTED")) return true;
    // 3GPP TS 27.007: a GSM module's failed command ends in "+CME ERROR: <err>" (SMS commands
    // "+CMS ERROR: <err>"), the error as text or a number.
    if (starts_with(line, "+CME ERROR") || starts_with(line, "+CMS ERROR")) return true;
    if (one_line_connect(line)) return true;
    // In numbers, RING (2) comes unasked and USR's RINGING is 11.
    const int n = number_of(line);
    return cr_ended && n >= 0 && n != 2 && n != 11;
}

bool is_report(std::string_view line) { return report_start(line) && !one_line_connect(line); }

namespace {

// The line's words: what follows any 8-bit noise or control bytes at its start.
std::string_view words_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) >= 0x7F)) ++i;
    return line.substr(i);
}

bool same_upper(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace

Reply::Reply(std::string_view sent) {
    for (char c : sent) {
        if (c == '\r' || c == '\n') break;
        sent_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
}

void Reply::feed(std::string_view bytes) {
    constexpr std::size_t LINE_MAX = 256;  // longer lines are no result; their rest is not kept
    for (char c : bytes) {
        ++total_;
        if (c == '\n' && after_cr_) {  // the LF of a CR LF belongs to the line the CR ended
            after_cr_ = false;
            if (!dropped_ && !lines_.empty()) {
                lines_.back().bytes += c;
                ++kept_;
            }
            continue;
        }
        after_cr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            end_line(c);
            continue;
        }
        // Noise carries no words: a full line of it makes room for what follows.
        if (partial_.size() >= LINE_MAX && words_of(partial_).empty()) partial_.clear();
        if (partial_.size() < LINE_MAX) partial_ += c;
    }
    while (kept_ > REPLY_KEEP && !lines_.empty()) {
        kept_ -= lines_.front().bytes.size();
        lines_.pop_front();
    }
}

void Reply::end_line(char end) {
    // Of reports and CONNECT on one line only the CONNECT is the result; the rest is report.
    if (const std::size_t at = connect_in_report(words_of(partial_)); at != std::string_view::npos)
        partial_.erase(partial_.size() - words_of(partial_).size(), at);
    const std::string_view words = words_of(partial_);
    // Another command's echo opens that command's late reply: it, and the lines up to its
    // final result, are none of this one's.
    const bool echo = !sent_.empty() && same_upper(words, sent_);
    if (echo) stale_ = false;  // this command's own reply begins
    if (!echo && !sent_.empty() && words.size() >= 2 && same_upper(words.substr(0, 2), "AT")) stale_ = true;
    dropped_ = echo || stale_;
    if (stale_ && !(words.size() >= 2 && same_upper(words.substr(0, 2), "AT")) && is_final(words, end == '\r'))
        stale_ = false;
    if (!dropped_) {
        Line l;
        l.bytes = partial_ + end;
        l.noise = partial_.size() - words.size();
        l.blank = partial_.empty();
        l.report = is_report(words);
        l.final = is_final(words, end == '\r');
        if (l.final && final_text_.empty()) final_text_ = std::string(words);
        if (!words.empty()) ++filled_lines_;
        kept_ += l.bytes.size();
        lines_.push_back(std::move(l));
    }
    partial_.clear();
}

std::string Reply::text(bool reports, std::size_t* final_at) const {
    std::string out;
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (!reports && (l.report || (l.blank && i + 1 < lines_.size() && lines_[i + 1].report))) continue;
        if (l.final && at == std::string::npos) at = out.size();
        out += l.bytes;
    }
    // The start of a line that may yet become the echo is no reply.
    const std::string_view words = words_of(partial_);
    const bool echo_start = !sent_.empty() && !words.empty() && words.size() <= sent_.size() &&
                            same_upper(words, std::string_view(sent_).substr(0, words.size()));
    if (!echo_start) out += partial_;
    if (final_at != nullptr) *final_at = at;
    return out;
}

std::string Reply::words() const {
    std::string out;
    for (const Line& l : lines_)
        if (!l.report) out.append(l.bytes, l.noise);
    return out;
}

std::string final_result(std::string_view reply) {
    Reply r;
    r.feed(reply);
    return r.final_text();
}

DialResult dial_result(std::string_view final_line) {
    if (word_then(final_line, "CONNECT") || one_line_connect(final_line)) return DialResult::connected;
    const int n = number_of(final_line);
    for (const Known& k : KNOWN)
        if (n == k.code) return k.dial;
    return n >= 0 ? DialResult::unknown : final_line.empty() ? DialResult::unknown : DialResult::failed;
}

std::string result_words(std::string_view final_line) {
    if (const std::size_t at = connect_in_report(final_line); at != std::string_view::npos)
        final_line.remove_prefix(at);
    const int n = number_of(final_line);
    for (const Known& k : KNOWN)
        if (n == k.code) return k.words;
    std::string out;
    for (char c : final_line.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

long reply_limit_ms(const MODEM& m, std::string_view text) {
    bool resets = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(text[i] & 0x5F);  // upper case
        resets |= c == 'Z' || (text[i] == '&' && i + 1 < text.size() && (text[i + 1] & 0x5F) == 'F');
    }
    return (resets ? 10L : 6L) * m.resp_delay;
}

std::string dial_string(const MODEM& m, std::string_view number) {
    const std::string_view keep = field(m.dial_chars);
    std::string out(field(m.dial_prefix));
    for (char c : number)
        if ((c >= '0' && c <= '9') || (c != '\0' && keep.find(c) != std::string_view::npos)) out += c;
    return out;
}

std::string sreg_command(const MODEM& m) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "S0=%uS2=%uS6=%uS7=%uS12=%u", unsigned{m.rings_to_answer},
                  unsigned{static_cast<unsigned char>(m.escape_char)}, unsigned{m.dialtone_wait},
                  unsigned{m.dcd_wait}, unsigned{m.esc_guardtime} / 20u);
    return buf;
}

H_MODEL model_from_id(std::string_view reply) {
    if (reply.find("12") != std::string_view::npos) return MOD_1200;
    if (reply.find("13") != std::string_view::npos) return MOD_1200PLUS;
    if (reply.find("24") != std::string_view::npos) return MOD_2400;
    return MOD_300;
}

}  // namespace hayes

int struc_hm(MODEM** pmodem) {
    if (pmodem == nullptr) return HM_BADDESC;
    if (*pmodem == nullptr) {
        *pmodem = new (std::nothrow) MODEM(mdefault);
        return *pmodem == nullptr ? HM_NOMEM : 0;
    }
    if (!valid(*pmodem)) return HM_BADDESC;
    **pmodem = mdefault;
    return 0;
}

int query_hm(MODEM* m, const char* command, char* resp, int* resp_code) {
    if (resp_code != nullptr) *resp_code = -1;
    if (!valid(m)) return HM_BADDESC;
    if (command == nullptr) return A1_BADVALUE;
    return query(m, command, resp, resp_code);
}

int reset_hm(MODEM* m, int* bcode, int* resp_code) {
    int dummy = -1;
    if (resp_code == nullptr) resp_code = &dummy;
    *resp_code = -1;
    if (!valid(m)) return HM_BADDESC;
    const int port = port_of(m);
    int saved = 0;
    if (int rc = getbaud_a1(port, &saved)) return rc;
    int result = HM_NOBAUD;
    bool refused = false;  // a rate answered ERROR to the reset
    for (int pass = 1; pass <= 3 && result == HM_NOBAUD; ++pass) {
        if (pass == 3) {
            // Neither the reset nor the escape reached the modem (escape off, a guard time
            // longer than ours, results off): end the call by DTR as the hang-up does, and
            // try once more with the modem in command mode.
            int rc = hang_up(m);
            if (port_failed(rc)) {
                result = rc;
                break;
            }
        }
        for (int i = 0; i < 6 && m->baud_to_try[i] != -1 && result == HM_NOBAUD; ++i) {
            const int code = m->baud_to_try[i];
            int rc = setop_a1(port, 1, code);
            if (rc == A1_BADVALUE) continue;  // not a line speed: nothing to try there
            if (rc == 0) rc = reset_at(m, pass, pass == 3, resp_code);
            refused = refused || (rc == HM_NOBAUD && *resp_code == 4);
            if (rc == 0) {
                m->init_baud = static_cast<std::int16_t>(code);
                if (bcode != nullptr) *bcode = code;
                notice_of(m).clear();  // what wrong rates drew is of no interest now
            }
            if (rc != HM_NOBAUD) result = rc;
        }
    }
    int rc = setop_a1(port, 1, saved);
    if (result == 0 && rc != 0) result = rc;
    if (result == HM_NOBAUD) *resp_code = refused ? 4 : -1;
    return result;
}

int init_hm(MODEM* m, int* resp_code, int set_baud) {
    int dummy = -1;
    if (resp_code == nullptr) resp_code = &dummy;
    *resp_code = -1;
    if (!valid(m)) return HM_BADDESC;
    if (set_baud)
        if (int rc = setop_a1(port_of(m), 1, m->init_baud)) return rc;
    if (m->model == MOD_UNKNOWN) {
        if (int rc = query(m, field(m->get_id), nullptr, resp_code)) return rc;
        m->model = hayes::model_from_id(field(m->respstr));
    }
    const char* by_model = nullptr;
    switch (m->model) {
    case MOD_1200: by_model = "X1"; break;
    case MOD_1200PLUS: by_model = "X4"; break;
    case MOD_2400: by_model = "&FX4"; break;
    default: break;
    }
    if (by_model != nullptr)
        if (int rc = query(m, by_model, nullptr, resp_code)) return rc;
    // Factory defaults are often &C0 (carrier always reported) and &D0 (DTR ignored), and a
    // stored profile may hold &D3 (a DTR drop resets) whatever the model's answer to I0 was
    // ("56000" is none of the known ones): without &C1&D2 no call-back could see a failed
    // call or hang up by DTR. A modem too old for them says ERROR and is used all the same.
    if (int rc = query(m, "&C1&D2", nullptr, resp_code)) return rc;
    if (*resp_code == 4)
        notice_of(m) = "The modem answered ERROR to &C1&D2: its carrier signal and DTR hang-up may not work";
    if (m->model == MOD_1200PLUS || m->model == MOD_2400) {
        // Added once, however often the modem is initialised.
        std::string chars(field(m->dial_chars));
        for (char c : std::string_view("/!@W"))
            if (chars.find(c) == std::string::npos) chars += c;
        store(m->dial_chars, chars);
    }
    if (int rc = query(m, hayes::sreg_command(*m), nullptr, resp_code)) return rc;
    return query(m, field(m->configstr), nullptr, resp_code);
}

int hngup_hm(MODEM* m) {
    if (!valid(m)) return HM_BADDESC;
    return hang_up(m);
}

int hngup_esc_hm(MODEM* m) {
    if (!valid(m)) return HM_BADDESC;
    // What was sent to the far end goes first: the escape would throw away what is unsent,
    // and its guard time counts from the last byte on the line.
    if (int rc = wait_drain(m); port_failed(rc)) return rc;
    if (results_mode(m)) {
        // Where the modem's results tell of the call, they tell whether it has ended.
        if (int rc = hang_up_by_results(m)) return rc;
        return call_of(m).up ? HM_TIMEOUT : 0;
    }
    return escape_hang_up(m);
}

int dial_hm(MODEM* m, const char* number, int* resp_code, int (*abort_fn)()) {
    int dummy = -1;
    if (resp_code == nullptr) resp_code = &dummy;
    *resp_code = -1;
    if (!valid(m)) return HM_BADDESC;
    if (number == nullptr) return A1_BADVALUE;
    const int port = port_of(m);
    const std::string dial = hayes::dial_string(*m, number);
    if (dial.size() > hayes::TEXT_MAX) return A1_BADVALUE;
    int rc = setdtr_a1(port, 1);
    if (rc != 0 && rc != A1_BADVALUE) return rc;
    if ((rc = iflsh_a1(port)) != 0) return rc;
    store(m->dialstr, dial);
    // A modem whose result the kit cannot read (an unknown line, results off) still raises
    // DCD when the call connects: a carrier that rises during the dial is its answer.
    int was_up = 1;
    const bool watch_dcd = !results_mode(m) && carrier(m, &was_up) == 0 && !was_up;
    auto rose = [m, watch_dcd] {
        int up = 0;
        return watch_dcd && carrier(m, &up) == 0 && up;
    };
    if ((rc = send_command(m, dial)) != 0) return rc;  // the drain wait is part of sending
    kit::sleep_until_ms(kit::now_ms() + static_cast<kit::ms_t>(m->dialtone_wait) * 500);
    // Only the echo is dropped: a network modem's whole result may be in already, and the
    // start of one is kept for the rest to join.
    hayes::Reply r(hayes::frame_command(*m, dial));
    if ((rc = gather(m, r)) != 0) return rc;

    // The first line opens the reading window, as for a query; report lines (RINGING while
    // the far end rings, CARRIER, PROTOCOL:, COMPRESSION:) keep the wait going after it until
    // the final result.
    const kit::ms_t deadline =
        kit::now_ms() + 2000 * (static_cast<kit::ms_t>(m->dcd_wait) + m->dialtone_wait);
    bool aborted = false;
    const kit::ms_t slice = watch_dcd ? 250 : 0;
    rc = read_until(m, r, deadline, abort_fn, [&] { return r.has_line() || rose(); }, &aborted, slice);
    if (rc == 0 && r.has_line() && !aborted) rc = read_window(m, r, kit::now_ms());
    if (rc == 0 && !aborted)
        rc = read_until(m, r, deadline, abort_fn, [&] { return r.final() || rose(); }, &aborted, slice);
    // DCD often rises a moment before the CONNECT line comes: a reply's window for it.
    if (rc == 0 && !aborted && !r.final() && rose())
        rc = read_until(m, r, std::min(deadline, kit::now_ms() + 3 * static_cast<kit::ms_t>(m->resp_delay)), abort_fn,
                        [&r] { return r.final(); }, &aborted);
    if (rc != 0) return rc;
    if (!r.final() && !aborted && rose()) {
        store(m->respstr, fitted(r));
        *resp_code = hayes::result_code(r.words());
        if (watcher) watcher(dial, r.text(true), 0, *resp_code);
        return 0;
    }
    if (!r.final()) {
        if (r.any()) note_no_result(m, dial, r);
        int code = -1;
        query(m, field(m->hangup), nullptr, &code);
        int up = 0;
        if (carrier(m, &up) == 0 && up) hang_up(m);
        store(m->respstr, fitted(r));
        *resp_code = -1;
        return HM_TIMEOUT;
    }
    *resp_code = finish(m, r, nullptr, rc);
    note_result(m, r.final_text(), true);
    if (watcher) watcher(dial, r.text(true), rc, *resp_code);
    return rc;
}

std::string take_notice_hm(MODEM* m) {
    std::string n;
    if (valid(m)) n.swap(notice_of(m));
    return n;
}

int results_carrier_hm(MODEM* m, int on) {
    if (!valid(m)) return HM_BADDESC;
    call_of(m).by_results = on != 0;
    return 0;
}

int carrier_by_results_hm(MODEM* m) { return valid(m) && results_mode(m) ? 1 : 0; }

int isdcd_hm(MODEM* m, int* dcd_high) {
    if (!valid(m)) return HM_BADDESC;
    int up = 0;
    int rc = carrier(m, &up);
    if (dcd_high != nullptr) *dcd_high = up;
    return rc;
}
