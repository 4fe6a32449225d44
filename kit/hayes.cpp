#include "hayes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
// have gone. DTR is raised for them and lowered again if it was low, so a modem that ignores
// commands without DTR still hears them. Without modem-control lines the bytes still go.
int transmit(MODEM* m, std::string_view bytes) {
    const int port = port_of(m);
    if (int rc = oflsh_a1(port)) return rc;
    int was_up = 1;
    if (int rc = getdtr_a1(port, &was_up)) return rc;
    bool raised = false;
    if (!was_up) {
        int rc = setdtr_a1(port, 1);
        if (rc == 0) raised = true;
        else if (rc != A1_BADVALUE) return rc;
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
    if (raised) setdtr_a1(port, 0);
    return rc;
}

// Three reads, resp_delay apart, of what has arrived, after what `raw` already holds: at most
// REPLY_MAX characters in all. 0, or 101 when the port fails while reading.
int read_reply(const MODEM* m, std::string& raw) {
    const kit::ms_t t0 = kit::now_ms();
    for (int k = 1; k <= 3 && raw.size() < hayes::REPLY_MAX; ++k) {
        kit::sleep_until_ms(t0 + static_cast<kit::ms_t>(k) * m->resp_delay);
        char buf[hayes::REPLY_MAX];
        int n = 0, iq = 0, st = 0;
        int rc = rdst_a1(port_of(m), static_cast<int>(hayes::REPLY_MAX - raw.size()), buf, &n, &iq, &st);
        if (rc == A1_EMPTY) continue;
        if (rc != 0) return HM_RXERROR;
        raw.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
    }
    return 0;
}

// True when `text` holds a line with something on it and its end (CR or LF).
bool whole_line(std::string_view text) {
    bool filled = false;
    for (char c : text) {
        if ((c == '\r' || c == '\n') && filled) return true;
        filled = c != '\r' && c != '\n';
    }
    return false;
}

// Takes what has arrived (an input queue's worth at most; the rest is emptied away); 0 or 101.
int take_all(const MODEM* m, std::string& raw) {
    raw.clear();
    char buf[128];
    for (;;) {
        int n = 0, iq = 0, st = 0;
        int rc = rdst_a1(port_of(m), static_cast<int>(sizeof buf), buf, &n, &iq, &st);
        if (rc == A1_EMPTY) return 0;
        if (rc != 0) return HM_RXERROR;
        raw.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
        if (raw.size() >= sizeof buf) return iflsh_a1(port_of(m)) == 0 ? 0 : HM_RXERROR;
    }
}

// Reads a reply to `sent` into respstr (and resp), after `early` (what had already arrived);
// its result code, or -1.
int take_reply(MODEM* m, std::string_view sent, char* resp, int& rc, std::string early = {}) {
    std::string raw = std::move(early);
    rc = read_reply(m, raw);
    std::string_view reply = rc == 0 ? hayes::strip_echo(raw, sent) : std::string_view();
    store(m->respstr, reply);
    if (resp != nullptr) std::memcpy(resp, m->respstr, std::strlen(m->respstr) + 1);
    if (rc == 0 && reply.empty()) rc = HM_NOREPLY;
    return rc == 0 ? hayes::result_code(reply) : -1;
}

// Sends a command without waiting for its reply.
int send_command(MODEM* m, std::string_view text) {
    store(m->cmdstr, text);
    return transmit(m, hayes::frame_command(*m, text));
}

// Silence, the escape character three times, silence, then the modem's reply (only when
// resp_code is given). DTR goes up before the first silence and stays up: over ip232 a DTR
// change is bytes on the line, and bytes inside either guard time spoil the escape.
int escape(MODEM* m, int* resp_code) {
    const int port = port_of(m);
    if (resp_code != nullptr) *resp_code = -1;
    if (int rc = oflsh_a1(port)) return rc;
    int up = 1, rc = 0;
    if ((rc = getdtr_a1(port, &up)) != 0) return rc;
    if (!up && (rc = setdtr_a1(port, 1)) != 0 && rc != A1_BADVALUE) return rc;
    kit::sleep_until_ms(kit::now_ms() + m->esc_guardtime);
    if ((rc = iflsh_a1(port)) != 0) return rc;
    const std::string esc(3, m->escape_char);
    if ((rc = transmit(m, esc)) != 0) return rc;
    kit::sleep_until_ms(kit::now_ms() + m->esc_guardtime);
    if (resp_code != nullptr) *resp_code = take_reply(m, esc, nullptr, rc);
    return rc;
}

int carrier(const MODEM* m, int* up) {
    *up = 0;
    int rc = getdcd_a1(port_of(m), up);
    if (rc == A1_BADVALUE) {  // no modem-control lines: nothing tells of a carrier
        *up = 0;
        return 0;
    }
    return rc;
}

int hang_up(MODEM* m) {
    const int port = port_of(m);
    int rc = setdtr_a1(port, 0);
    if (rc != 0 && rc != A1_BADVALUE) return rc;
    kit::sleep_until_ms(kit::now_ms() + 200);
    int up = 0;
    if ((rc = carrier(m, &up)) != 0 || !up) return rc;
    // Neither the escape's reply nor the hang-up command's is read: the carrier tells whether
    // it worked, and every query empties the input before it sends.
    if (port_failed(rc = escape(m, nullptr))) return rc;
    if ((rc = iflsh_a1(port)) != 0) return rc;
    if ((rc = send_command(m, field(m->hangup))) != 0) return rc;
    // Give the modem the time a reply would have taken to drop the carrier, no longer.
    const kit::ms_t until = kit::now_ms() + 3 * static_cast<kit::ms_t>(m->resp_delay);
    while ((rc = carrier(m, &up)) == 0 && up && kit::now_ms() < until)
        kit::sleep_ms(std::min<kit::ms_t>(50, until - kit::now_ms()));
    if (rc != 0) return rc;
    rc = setdtr_a1(port, 0);  // the escape raised it
    return rc == A1_BADVALUE ? 0 : rc;
}

int query_tries(MODEM* m, std::string_view text, char* resp, int* resp_code) {
    *resp_code = -1;
    if (resp != nullptr) resp[0] = '\0';
    if (text.size() > hayes::TEXT_MAX) return A1_BADVALUE;
    const std::string framed = hayes::frame_command(*m, text);
    const int tries = std::max<int>(1, m->query_retries);
    int rc = 0;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if ((rc = iflsh_a1(port_of(m))) != 0) return rc;
        if ((rc = send_command(m, text)) != 0) return rc;
        *resp_code = take_reply(m, framed, resp, rc);
        if (rc == HM_RXERROR) return rc;
        if (rc == 0 && *resp_code != -1) return 0;
    }
    return rc;
}

int query(MODEM* m, std::string_view text, char* resp, int* resp_code) {
    int dummy = -1;
    if (resp_code == nullptr) resp_code = &dummy;
    int rc = query_tries(m, text, resp, resp_code);
    if (watcher) watcher(text, field(m->respstr), rc, *resp_code);
    return rc;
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
    const std::string reset(field(m->reset)), hangup(field(m->hangup));
    int result = HM_NOBAUD;
    for (int pass = 1; pass <= 2 && result == HM_NOBAUD; ++pass) {
        for (int i = 0; i < 6 && m->baud_to_try[i] != -1 && result == HM_NOBAUD; ++i) {
            const int code = m->baud_to_try[i];
            int rc = setop_a1(port, 1, code);
            if (rc == A1_BADVALUE) continue;  // not a line speed: nothing to try there
            if (rc != 0) {
                result = rc;
                break;
            }
            if (pass == 2) {
                int esc_code = -1;
                rc = escape(m, &esc_code);
                if (!port_failed(rc)) rc = send_command(m, hangup);
                if (port_failed(rc)) {
                    result = rc;
                    break;
                }
            }
            rc = query(m, reset, nullptr, resp_code);
            if (port_failed(rc)) {
                result = rc;
                break;
            }
            if (rc == 0 && *resp_code == 0) {
                m->init_baud = static_cast<std::int16_t>(code);
                if (bcode != nullptr) *bcode = code;
                result = 0;
            }
        }
    }
    int rc = setop_a1(port, 1, saved);
    if (result == 0 && rc != 0) result = rc;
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
    if (by_model != nullptr && std::strstr(by_model, "&F") != nullptr) {
        // Factory defaults are often &C0 (carrier always reported) and &D0 (DTR ignored):
        // then no call-back could see a failed call or hang up by DTR.
        if (int rc = query(m, "&C1&D2", nullptr, resp_code)) return rc;
        if (*resp_code == 4)
            notice_of(m) = "The modem answered ERROR to &C1&D2: its carrier signal and DTR hang-up may not work";
    }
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
    if ((rc = send_command(m, dial)) != 0) return rc;  // the drain wait is part of sending
    kit::sleep_until_ms(kit::now_ms() + static_cast<kit::ms_t>(m->dialtone_wait) * 500);
    // Only the echo is dropped: a network modem's whole result may be in already, and the
    // start of one is kept for the rest to join.
    const std::string framed = hayes::frame_command(*m, dial);
    std::string early;
    if ((rc = take_all(m, early)) != 0) return rc;
    early = std::string(hayes::strip_echo(early, framed));

    const kit::ms_t deadline =
        kit::now_ms() + 2000 * (static_cast<kit::ms_t>(m->dcd_wait) + m->dialtone_wait);
    bool arrived = whole_line(early);
    while (!arrived) {
        const kit::ms_t left = deadline - kit::now_ms();
        if (left <= 0) break;
        const kit::ms_t slice = abort_fn != nullptr ? std::min<kit::ms_t>(left, 100) : left;
        rc = waitev_a1(port, static_cast<int>(slice), -1);
        if (rc == 1) {
            arrived = true;
            break;
        }
        if (rc != 0) return rc;
        if (abort_fn != nullptr && abort_fn() != 0) break;
    }
    if (!arrived) {
        int code = -1;
        query(m, field(m->hangup), nullptr, &code);
        int up = 0;
        if (carrier(m, &up) == 0 && up) hang_up(m);
        *resp_code = -1;
        return HM_TIMEOUT;
    }
    *resp_code = take_reply(m, framed, nullptr, rc, std::move(early));
    return rc;
}

std::string take_notice_hm(MODEM* m) {
    std::string n;
    if (valid(m)) n.swap(notice_of(m));
    return n;
}

int isdcd_hm(MODEM* m, int* dcd_high) {
    if (!valid(m)) return HM_BADDESC;
    int up = 0;
    int rc = carrier(m, &up);
    if (dcd_high != nullptr) *dcd_high = up;
    return rc;
}
