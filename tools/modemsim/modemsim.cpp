/*
 * Runs a simulated serial modem on one worker thread and connects it to a client through a TCP
 * socket or a pseudo-terminal. Each pass of the loop runs due timers, queues carrier changes,
 * writes pending output, then polls and feeds what arrived to the modem. The modem answers through
 * the Sink callbacks of Impl, which queue bytes for the client, collect what the far end receives,
 * and begin or end calls. One mutex guards the shared state, and the loop gives it up only while
 * polling, which is when the public methods get their turn. Log entries double as the signal that
 * wakes the waiting methods.
 */
#include "modemsim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "telnet.hpp"

namespace modemsim {

namespace tn = kit::telnet;

namespace {

// Uses the steady clock, so a change of the system's wall clock cannot move deadlines or make log
// times run backwards.
ms_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Doubles a literal backslash so that escapes stay unambiguous: the byte 0x1B becomes \x1B, while
// the four typed characters \x1B come out as \\x1B. Bytes from 0x7F up are escaped too, so the
// result is plain ASCII on one line.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// A client that leaves this much unread is stuck; it is dropped rather than buffered forever.
constexpr std::size_t MAX_UNREAD = 1 << 20;

// Drops punctuation, spaces and letters, so "555-1234" becomes "5551234"; * and # count as dialled
// digits.
std::string digits_of(const std::string& s) {
    std::string d;
    for (char c : s)
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') d += c;
    return d;
}

}  // namespace

std::string format_entry(const LogEntry& e) {
    char t[32];
    std::snprintf(t, sizeof t, "%4lld.%03lld ", static_cast<long long>(e.t_ms / 1000),
                  static_cast<long long>(e.t_ms % 1000));
    return t + std::string(kind_name(e.kind)) + " " + printable(e.text);
}

// Recognises Call entries by the start of their text. The substr offsets 13, 9 and 18 are the
// lengths of the three prefixes, so a prefix and its offset must change together, along with the
// wording of whoever writes the entry. Other Call texts, such as the "hangs up" entry of
// far_hang(), give an empty notice.
std::string far_end_notice(const LogEntry& e) {
    auto starts = [&e](const char* p) { return e.text.rfind(p, 0) == 0; };
    if (e.kind == Kind::Dial) return "your phone rings: the modem dials " + printable(e.text);
    if (e.kind != Kind::Call) return "";
    if (starts("connected at ")) return "the call is connected (" + printable(e.text.substr(13)) + ")";
    if (starts("hung up: ")) return "the line is hung up (" + printable(e.text.substr(9)) + ")";
    if (starts("caller on line at ")) return "you are the caller, on line at " + printable(e.text.substr(18)) + " bps";
    return "";
}

void FarEndScreen::show(const std::string& bytes) {
    if (bytes.empty()) return;
    out_(bytes);
    // After a line end, or with the cursor sent home, the next text starts a line.
    at_line_start_ = bytes.back() == '\n' || (bytes.size() >= 3 && bytes.compare(bytes.size() - 3, 3, "\x1b[H") == 0);
}

// Goes through show() so that the closing line end is remembered: a second notice straight after
// the first adds no blank line, while one that follows a half-written line first moves to a new
// line.
void FarEndScreen::notice(const std::string& text) {
    if (text.empty()) return;
    show((at_line_start_ ? "" : "\r\n") + ("[" + text + "]\r\n"));
}

// The state and the worker loop behind Simulator. Once the worker runs, the methods here expect
// `mu` to be held by their caller and take no lock themselves. The modem calls back into the Sink
// overrides on the same thread, inside that same lock.
struct Simulator::Impl final : Sink {
    // The far end of the current call and its place in its script. `script` is borrowed: it points
    // into cfg.caller or pending_cfg, which must stay in place while the party is active.
    // `match_from` is the offset in the received text just past the last match, and `due` means
    // something only while `matched` is true.
    struct Party {
        std::string name;
        const std::vector<Step>* script = nullptr;
        std::size_t step = 0, match_from = 0;
        bool matched = false, active = false;
        ms_t due = 0;
    };

    Config cfg;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<LogEntry> entries;
    std::map<std::string, std::string> received;
    std::function<void(const LogEntry&)> log_cb;
    std::function<void(const std::string&, const std::string&)> far_cb;
    // Zero point of all simulated times; start() sets it again so that log times count from there.
    ms_t t0 = mono_ms();
    Modem modem;
    bool profile_ok = true;
    LineState line;
    Party party;
    // A dial waiting for its outcome.
    bool pending = false;
    ms_t pending_due = 0;
    std::string pending_number;
    Number pending_cfg;
    // Sockets and the thread.
    int listen_fd = -1, client_fd = -1, wake_rd = -1, wake_wr = -1;
    // pty: the device's own end, held open so that the pty outlives its users; the link made.
    int pty_slave = -1;
    std::string pty_name;
    bool linked = false;
    // Set by stop() and not cleared again, so one object serves for a single run.
    bool stopping = false;
    std::thread worker;
    // Per connection.
    tn::Decoder dec;
    tn::Negotiator neg{{}, {}};
    tn::Bytes out;
    // True when the last ip232 byte was an unpaired 0xFF. It outlives a single read, since the
    // byte that completes the pair may come in the next one.
    bool ip_escape = false;
    std::uint8_t ms_mask = 0xFF;
    int sent_state = -1;  // last modem state the client was told of

    // `cfg` is declared before `modem`, so it is already filled when the modem's arguments are
    // read from it. The top speed is the larger of the two configured speeds: a caller at 9600
    // with max_speed 2400 gives 9600. A rejected profile is only remembered here; start() reports
    // it.
    explicit Impl(Config c)
        : cfg(std::move(c)), modem(*this, cfg.model_reply, cfg.max_speed > cfg.caller_speed ? cfg.max_speed : cfg.caller_speed) {
        modem.set_faults(cfg.faults);
        profile_ok = modem.set_behaviours(cfg.behaviours);
        modem.set_factory_c0d0(cfg.factory_c0d0);
        modem.lock_speed(cfg.locked_speed);
    }

    ms_t now() const { return mono_ms() - t0; }

    // Overlays live modem values on the stored line, because the loop refreshes `line.online` and
    // `line.modem_speed` only once per pass.
    LineState state() const {
        LineState s = line;
        s.dtr = modem.dtr();
        s.dcd = modem.dcd();
        s.online = modem.online();
        s.modem_speed = modem.speed();
        return s;
    }

    // Each entry is stored, mirrored into `line` for DTR and DCD, passed to the callback and then
    // announced to waiters. The callback runs with `mu` held, and that mutex is not recursive, so
    // a callback that calls a locking method such as log() or state() would deadlock. Waiters are
    // notified here alone, so a state change made without an entry is noticed only at the next
    // entry or at the timeout.
    void note(Kind k, const std::string& text) override {
        LogEntry e{now(), k, text};
        entries.push_back(e);
        if (k == Kind::Dtr) line.dtr = text == "1";
        if (k == Kind::Dcd) line.dcd = text == "1";
        if (log_cb) log_cb(e);
        cv.notify_all();
    }

    // Output made while no client is attached is discarded and not logged. Only rfc2217 has a
    // client baud rate to hold against the modem's speed, so only there do the bytes pass through
    // garble(); the log shows them as the client gets them. The bytes are merely queued, and
    // flush_out() sends them later.
    void to_dte(const std::string& bytes) override {
        if (client_fd < 0 || bytes.empty()) return;
        std::string got = cfg.protocol == Protocol::rfc2217 ? garble(bytes, modem.speed(), line.client_baud) : bytes;
        note(Kind::ToDte, got);
        if (cfg.protocol == Protocol::pty)
            out.insert(out.end(), got.begin(), got.end());
        else
            tn::put_data(out, reinterpret_cast<const std::uint8_t*>(got.data()), got.size());
        if (out.size() > MAX_UNREAD) {
            // Nobody reads the pty: what it holds is lost, as on a serial line, and it stays.
            if (cfg.protocol == Protocol::pty) out.clear();
            else drop_client("the client stopped reading", now());
        }
    }

    // Bytes sent with no far end on the line vanish without a log entry.
    void to_line(const std::string& bytes) override {
        if (!party.active) return;
        received[party.name] += bytes;
        note(Kind::ToFarEnd, bytes);
        if (far_cb) far_cb(party.name, bytes);
    }

    // Only schedules the call: timers() delivers the outcome once `pending_due` is reached. With
    // instant_dial the due time is now, so the outcome comes at the next timers() run.
    void dial(const std::string& number) override {
        auto it = cfg.numbers.find(number);
        if (it == cfg.numbers.end()) {
            // Second chance for keys written with punctuation: "555-1234" in the configuration
            // matches a dialled "5551234". If several keys reduce to the same digits, the last in
            // map order wins. A number that matches nothing gets `other_numbers`.
            for (auto& [k, v] : cfg.numbers)
                if (digits_of(k) == number) it = cfg.numbers.find(k);
        }
        pending_cfg = it != cfg.numbers.end() ? it->second : cfg.other_numbers;
        pending = true;
        pending_number = number;
        pending_due = now() + (cfg.instant_dial ? 0 : pending_cfg.delay_ms);
    }

    // Also cancels a dial still waiting for its outcome, so a call given up early is not answered
    // later.
    void on_hook() override {
        pending = false;
        party.active = false;
    }

    void start_party(const std::string& name, const std::vector<Step>* script) {
        party = Party{};
        party.name = name;
        party.script = script;
        party.active = true;
        received[name];
    }

    // Plays the far end's script as far as its waits allow.
    void run_script(ms_t t) {
        while (party.active && party.script != nullptr && party.step < party.script->size()) {
            const Step& s = (*party.script)[party.step];
            // A step has two phases: first find its text, then let its delay run out. Say "xx
            // login: " has arrived by t=1000 and the step waits for "login:" with a delay of 500.
            // The match is at 3, match_from becomes 3+6=9, and due becomes 1500. Passes before
            // 1500 return here without searching again, because `matched` stays true.
            if (!party.matched) {
                if (!s.wait_for.empty()) {
                    const std::string& got = received[party.name];
                    auto pos = got.find(s.wait_for, party.match_from);
                    if (pos == std::string::npos) return;
                    // Moving past the match keeps the same text from satisfying the next step as
                    // well.
                    party.match_from = pos + s.wait_for.size();
                }
                party.matched = true;
                party.due = t + s.delay_ms;
            }
            if (t < party.due) return;
            // The step is finished before its action runs, so it cannot be played twice. The
            // action may end the call, which is why the loop tests party.active again for each
            // step.
            ++party.step;
            party.matched = false;
            if (!s.send.empty()) far_send(s.send, t);
            if (s.hang_up) far_hang(t);
        }
    }

    void far_send(const std::string& bytes, ms_t t) {
        if (!party.active) return;
        note(Kind::FromFarEnd, bytes);
        modem.from_line(bytes, t);
    }

    // Does nothing when no far end is on line, so a script and the public method may both ask for
    // a hang-up. The entry comes first, so the log shows the cause before whatever the modem
    // reports.
    void far_hang(ms_t t) {
        if (!party.active) return;
        note(Kind::Call, party.name + " hangs up");
        modem.far_end_hung_up(t);
        party.active = false;
    }

    void timers(ms_t t) {
        modem.tick(t);
        if (pending && t >= pending_due) {
            pending = false;
            Outcome o = pending_cfg.outcome;
            // The party must be on line before the modem learns of the answer, since to_line() and
            // far_send() ignore an inactive party.
            if (o == Outcome::answer) start_party(pending_number, &pending_cfg.script);
            modem.call_result(o, t);
            // An answer does not guarantee a connection: if the modem ends up without carrier, the
            // party is taken off again and its script does not play.
            if (o == Outcome::answer && !modem.carrier()) party.active = false;
        }
        run_script(t);
    }

    // A negative value means that nothing is scheduled. With no modem deadline, a dial due at 2500
    // and a script step due at 1800, the result is 1800. A step still waiting for text adds no
    // deadline, because only arriving bytes can move it on.
    ms_t next_deadline() const {
        ms_t d = modem.next_deadline();
        auto take = [&d](ms_t x) {
            if (x >= 0 && (d < 0 || x < d)) d = x;
        };
        if (pending) take(pending_due);
        if (party.active && party.matched) take(party.due);
        return d;
    }

    // Tells the client of carrier changes, the way its protocol does.
    void sync_lines() {
        if (client_fd < 0 || cfg.protocol == Protocol::pty) return;  // a pty has no such lines
        int st = modem.dcd() ? 1 : 0;
        // `sent_state` is -1 on a new connection, so the first report goes out even when carrier
        // is down.
        if (st == sent_state) return;
        if (cfg.protocol == Protocol::ip232) {
            out.push_back(0xFF);
            out.push_back(static_cast<std::uint8_t>(st));
        } else if (neg.them(tn::OPT_COMPORT)) {
            // The change flag is set only if an earlier state was sent: the first report is a
            // plain state, and a later move from 0 to 1 is a change.
            send_modem_state(sent_state >= 0 && sent_state != st);
        } else {
            // COM port control is not agreed yet. `sent_state` is left alone, so later passes try
            // again and the report follows once the option is on.
            return;
        }
        sent_state = st;
    }

    void send_modem_state(bool delta) {
        std::uint8_t v = tn::MS_DSR | tn::MS_CTS;
        if (modem.dcd()) v |= tn::MS_CD;
        if (delta) v |= tn::MS_DELTA_CD;
        // The client's mask hides only the upper four bits, the line levels. Or-ing in 0x0F lets
        // the change bits through, even with a mask of 0.
        tn::put_cpc(out, tn::CPC_NOTIFY_MODEMSTATE + tn::CPC_SERVER_OFFSET, {static_cast<std::uint8_t>(v & (ms_mask | 0x0F))});
    }

    void reply(std::uint8_t cmd, const tn::Bytes& v) { tn::put_cpc(out, static_cast<std::uint8_t>(cmd + tn::CPC_SERVER_OFFSET), v); }

    std::string settings_text() const {
        return std::to_string(line.client_baud) + " " + std::to_string(line.data_bits) + line.parity +
               std::to_string(line.stop_bits);
    }

    // Handles one COM port command, whose first byte is the command and the rest its value. A
    // wrong value length is logged and gets no reply. The setting commands answer with the value
    // now in force, so an out-of-range value changes nothing and works as a question. Settings
    // entries appear only on a real change, so a client that repeats its setup does not fill the
    // log.
    void comport(const tn::Bytes& v, ms_t t) {
        if (v.empty()) return note(Kind::Protocol, "empty COM port subnegotiation");
        std::uint8_t cmd = v[0];
        std::size_t n = v.size() - 1;
        auto bad = [&] { note(Kind::Protocol, "malformed " + tn::cpc_name(cmd) + " (" + std::to_string(n) + " value bytes)"); };
        switch (cmd) {
        case tn::CPC_SIGNATURE:
            if (n == 0) {
                std::string sig = "modemsim";
                reply(cmd, tn::Bytes(sig.begin(), sig.end()));
            }
            return;
        case tn::CPC_SET_BAUDRATE: {
            if (n != 4) return bad();
            // The rate arrives with its high byte first: 00 00 25 80 is 0x2580, or 9600. Zero asks
            // for the current rate, which is itself 0 until a client has set one.
            long b = (long{v[1]} << 24) | (long{v[2]} << 16) | (long{v[3]} << 8) | long{v[4]};
            if (b != 0 && b != line.client_baud) {
                line.client_baud = b;
                note(Kind::Settings, settings_text());
            }
            return reply(cmd, tn::be32(static_cast<std::uint32_t>(line.client_baud)));
        }
        case tn::CPC_SET_DATASIZE:
            if (n != 1) return bad();
            if (v[1] >= 5 && v[1] <= 8 && v[1] != line.data_bits) {
                line.data_bits = v[1];
                note(Kind::Settings, settings_text());
            }
            return reply(cmd, {static_cast<std::uint8_t>(line.data_bits)});
        case tn::CPC_SET_PARITY: {
            if (n != 1) return bad();
            // The position in this string is the protocol's parity code: 1 is N, 2 is O, 3 is E, 4
            // is M and 5 is S. The question mark only fills slot 0. The loop below turns the
            // letter back into its code for the reply, so E gives 3.
            static const char names[] = "?NOEMS";
            if (v[1] >= 1 && v[1] <= 5 && names[v[1]] != line.parity) {
                line.parity = names[v[1]];
                note(Kind::Settings, settings_text());
            }
            std::uint8_t p = 1;
            for (std::uint8_t i = 1; i <= 5; ++i)
                if (names[i] == line.parity) p = i;
            return reply(cmd, {p});
        }
        case tn::CPC_SET_STOPSIZE:
            if (n != 1) return bad();
            if (v[1] >= 1 && v[1] <= 3 && v[1] != line.stop_bits) {
                line.stop_bits = v[1];
                note(Kind::Settings, settings_text());
            }
            return reply(cmd, {static_cast<std::uint8_t>(line.stop_bits)});
        case tn::CPC_SET_CONTROL:
            if (n != 1) return bad();
            return control(v[1], t);
        case tn::CPC_NOTIFY_MODEMSTATE:
            send_modem_state(false);
            return;
        case tn::CPC_SET_LINESTATE_MASK:
            if (n != 1) return bad();
            return reply(cmd, {v[1]});
        case tn::CPC_SET_MODEMSTATE_MASK:
            if (n != 1) return bad();
            ms_mask = v[1];
            reply(cmd, {v[1]});
            send_modem_state(false);
            // The state has just been sent under the new mask; recording it keeps sync_lines()
            // from sending the same state again.
            sent_state = modem.dcd() ? 1 : 0;
            return;
        case tn::CPC_PURGE_DATA:
            if (n != 1) return bad();
            note(Kind::Purge, v[1] == 1 ? "receive" : v[1] == 2 ? "transmit" : "both");
            return reply(cmd, {v[1]});
        default:
            return;
        }
    }

    // Questions return early with the current state. Commands that set something, and values not
    // handled here, leave the switch and are echoed back as their acknowledgement.
    void control(std::uint8_t c, ms_t t) {
        switch (c) {
        case tn::CTL_ASK_FLOW:
            return reply(tn::CPC_SET_CONTROL, {line.flow == "hardware" ? tn::CTL_FLOW_HARDWARE
                                               : line.flow == "xon/xoff" ? tn::CTL_FLOW_XONXOFF
                                                                         : tn::CTL_FLOW_NONE});
        case tn::CTL_FLOW_NONE:
        case tn::CTL_FLOW_XONXOFF:
        case tn::CTL_FLOW_HARDWARE:
        {
            std::string f = c == tn::CTL_FLOW_NONE ? "none" : c == tn::CTL_FLOW_XONXOFF ? "xon/xoff" : "hardware";
            if (f != line.flow) {
                line.flow = f;
                note(Kind::Settings, "flow " + line.flow);
            }
            break;
        }
        case tn::CTL_ASK_DTR:
            return reply(tn::CPC_SET_CONTROL, {modem.dtr() ? tn::CTL_DTR_ON : tn::CTL_DTR_OFF});
        case tn::CTL_DTR_ON:
        case tn::CTL_DTR_OFF:
            modem.set_dtr(c == tn::CTL_DTR_ON, t);
            break;
        case tn::CTL_ASK_RTS:
            return reply(tn::CPC_SET_CONTROL, {line.rts ? tn::CTL_RTS_ON : tn::CTL_RTS_OFF});
        case tn::CTL_RTS_ON:
        case tn::CTL_RTS_OFF:
            if (line.rts != (c == tn::CTL_RTS_ON)) {
                line.rts = c == tn::CTL_RTS_ON;
                note(Kind::Rts, line.rts ? "1" : "0");
            }
            break;
        default:
            break;  // break signal and inbound flow control: nothing to simulate
        }
        reply(tn::CPC_SET_CONTROL, {c});
    }

    // Bytes from the client, in order: data to the modem, commands to their handlers.
    void from_client(const std::uint8_t* p, std::size_t n, ms_t t) {
        if (cfg.protocol == Protocol::ip232) return from_ip232(p, n, t);
        if (cfg.protocol == Protocol::pty) return dte_data(std::string(reinterpret_cast<const char*>(p), n), t);
        std::string data;
        // Feeding one byte at a time shows exactly where a command falls between data bytes. The
        // decoder is a member, so a command split over two reads is still put together.
        for (std::size_t i = 0; i < n; ++i) {
            tn::Bytes d;
            std::vector<tn::Event> ev;
            dec.feed(p + i, 1, d, ev);
            data.append(d.begin(), d.end());
            if (ev.empty()) continue;
            // Data that came before the command goes to the modem first. Otherwise "AT" followed
            // by a baud rate change would be judged at the new rate, as dte_data() reads
            // line.client_baud at the time of the call.
            if (!data.empty()) {
                dte_data(data, t);
                data.clear();
            }
            for (const tn::Event& e : ev) {
                if (e.kind == tn::Event::Error) note(Kind::Protocol, e.error);
                else if (e.kind == tn::Event::Sub && e.option == tn::OPT_COMPORT && neg.them(tn::OPT_COMPORT)) comport(e.value, t);
                else if (e.kind != tn::Event::Sub) {
                    neg.handle(e, out);
                    if (e.option == tn::OPT_COMPORT)
                        note(Kind::Protocol, neg.them(tn::OPT_COMPORT) ? "COM port control on" : "COM port control refused");
                }
            }
        }
        if (!data.empty()) dte_data(data, t);
    }

    // 0xFF introduces a pair: a second 0xFF is one data byte, 0 drops DTR and 1 raises it. The
    // bytes 41 FF FF 42 FF 01 deliver the three data bytes 41 FF 42 and then raise DTR.
    void from_ip232(const std::uint8_t* p, std::size_t n, ms_t t) {
        std::string data;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = p[i];
            if (!ip_escape) {
                if (b == 0xFF) ip_escape = true;
                else data += static_cast<char>(b);
                continue;
            }
            ip_escape = false;
            if (b == 0xFF) {
                data += static_cast<char>(b);
            } else if (b <= 1) {
                // Bytes sent before the DTR change must reach the modem first, while DTR still has
                // its old level.
                if (!data.empty()) dte_data(data, t);
                data.clear();
                modem.stream_bytes(t);
                modem.set_dtr(b == 1, t);
            } else {
                note(Kind::Protocol, "unknown ip232 command " + std::to_string(b));
            }
        }
        if (!data.empty()) dte_data(data, t);
    }

    // The pty and ip232 carry no client speed here, so the modem is given 0 for them.
    void dte_data(const std::string& data, ms_t t) {
        note(Kind::FromDte, data);
        modem.from_dte(data, cfg.protocol == Protocol::rfc2217 ? line.client_baud : 0, t);
    }

    void accept_client(ms_t t) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // No connection to take, for instance because the client has already gone; the loop simply
        // polls again.
        if (fd < 0) return;
        if (client_fd >= 0) {
            // One line, one user: a second client is turned away at once rather than left waiting.
            note(Kind::Protocol, "second client turned away");
            ::close(fd);
            return;
        }
        int one = 1;
        // Sends small writes at once, so single echoed characters are not held back to be joined
        // with later ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_fd = fd;
        // From here on, everything that belongs to one connection starts afresh, so that a
        // half-read command or unsent output of the last client cannot reach this one. Baud rate,
        // parity and the other line settings are kept.
        dec = tn::Decoder{};
        std::vector<std::uint8_t> theirs{tn::OPT_BINARY, tn::OPT_SGA};
        // Leaving the option off this list is how refuse_comport takes effect. While the option is
        // not on, COM port commands are ignored and carrier changes are not reported.
        if (!cfg.refuse_comport) theirs.push_back(tn::OPT_COMPORT);
        neg = tn::Negotiator({tn::OPT_BINARY, tn::OPT_SGA}, theirs);
        out.clear();
        ip_escape = false;
        ms_mask = 0xFF;
        sent_state = -1;
        line.connected = true;
        note(Kind::Connect, cfg.protocol == Protocol::ip232 ? "ip232" : "rfc2217");
        if (cfg.protocol == Protocol::ip232) {
            modem.set_dtr(true, t);  // connecting raises DTR
            sync_lines();            // and the modem tells its lines at once
        }
    }

    void drop_client(const std::string& why, ms_t t) {
        if (client_fd < 0) return;
        ::close(client_fd);
        // Cleared before the modem hears of the lost DTR, so that anything it prints in answer is
        // discarded by to_dte() instead of being queued for the next client.
        client_fd = -1;
        out.clear();
        line.connected = false;
        note(Kind::Disconnect, why);
        // RFC 2217 leaves the port as it was; ip232 reads a vanished client as DTR low.
        if (cfg.protocol == Protocol::ip232) modem.set_dtr(false, t);
    }

    // Writes as much as the descriptor takes now. What remains stays in `out`, and the loop then
    // polls for room to write. A dropped client ends the while loop through `client_fd`.
    void flush_out(ms_t t) {
        while (client_fd >= 0 && !out.empty()) {
            // send() works only on sockets, so the pty needs write(). MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of a SIGPIPE that would end the
            // process.
            ssize_t r = cfg.protocol == Protocol::pty ? ::write(client_fd, out.data(), out.size())
                                                      : ::send(client_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) drop_client(std::string("send: ") + std::strerror(errno), t);
                return;
            }
            out.erase(out.begin(), out.begin() + r);
        }
    }

    // The worker thread. The lock is held throughout except around poll(), so the handlers see a
    // steady state. Timers run before output is flushed, so what they produce goes out in the same
    // pass.
    void loop() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            ms_t t = now();
            timers(t);
            sync_lines();
            line.online = modem.online();
            line.modem_speed = modem.speed();
            flush_out(t);
            ms_t d = next_deadline();
            int timeout = 1000;
            // Sleeps until the next deadline, but between 0 and 1000 ms: at t=1200 a deadline of
            // 1800 gives 600, one already past gives 0, and one of 5000 gives 1000. With no
            // deadline it is 1000.
            if (d >= 0) timeout = static_cast<int>(d - t < 0 ? 0 : d - t < 1000 ? d - t : 1000);
            // poll() skips negative descriptors and leaves their revents at 0, so pty mode, which
            // has no listening socket, needs no special case.
            pollfd fds[3] = {{wake_rd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {client_fd, 0, 0}};
            nfds_t nf = 2;
            if (client_fd >= 0) {
                fds[2].events = static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT));
                nf = 3;
            }
            lock.unlock();
            int r = poll(fds, nf, timeout);
            lock.lock();
            if (r <= 0) continue;
            // The sleep may have been long, so events are stamped with a fresh time.
            t = now();
            if (fds[0].revents != 0) {
                char sink[64];
                // The pipe does not block, so this ends when it is empty. Bytes left behind would
                // make each later poll() return at once.
                while (::read(wake_rd, sink, sizeof sink) > 0) {
                }
            }
            if (fds[1].revents != 0) accept_client(t);
            // While the lock was free, far_end_send() may have led to output that dropped the
            // client. Comparing descriptors avoids reading from one that is closed.
            if (nf == 3 && client_fd == fds[2].fd && fds[2].revents != 0) {
                std::uint8_t buf[4096];
                ssize_t k = cfg.protocol == Protocol::pty ? ::read(client_fd, buf, sizeof buf)
                                                          : ::recv(client_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (k > 0)
                    from_client(buf, static_cast<std::size_t>(k), t);
                else if (k == 0)
                    drop_client("client closed the connection", t);
                else if (errno != EAGAIN && errno != EINTR)
                    drop_client(std::string("receive: ") + std::strerror(errno), t);
            }
        }
    }

    // Makes poll() return early. A failed write can be ignored when the pipe is full, since the
    // unread bytes already there wake the loop.
    void wake() const {
        char c = 1;
        if (wake_wr >= 0) (void)!::write(wake_wr, &c, 1);
    }
};

Simulator::Simulator(Config c) : impl_(std::make_unique<Impl>(std::move(c))) {}

Simulator::~Simulator() { stop(); }

// Opens the endpoint and the wake pipe, puts the caller on line if configured, and only then
// starts the thread.
bool Simulator::start(std::string* err) {
    Impl& m = *impl_;
    auto fail = [&](const std::string& why) {
        if (err != nullptr) *err = why + ": " + std::strerror(errno);
        return false;
    };
    std::string why;
    // set_behaviours() gave only a yes or no, so the profile is checked again to get the reason as
    // text.
    if (!m.profile_ok && !check_profile(m.cfg.behaviours.stored_profile, why)) {
        if (err != nullptr) *err = why;
        return false;
    }
    if (m.cfg.protocol == Protocol::pty) {
        if (!open_pty(err)) return false;
    } else if (!listen_on(err)) {
        return false;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    m.wake_rd = p[0];
    m.wake_wr = p[1];
    {
        // Entries made in this block reach the log callback on the thread that called start(),
        // with the lock held.
        std::lock_guard<std::mutex> g(m.mu);
        m.t0 = mono_ms();
        if (m.cfg.caller_on_line) {
            // The caller becomes the active party first, so that bytes to or from the line during
            // start_online() are not ignored.
            m.start_party("caller", &m.cfg.caller);
            m.modem.start_online(m.cfg.caller_speed, 0);
        }
        if (m.cfg.protocol == Protocol::pty) {
            m.line.connected = true;
            m.note(Kind::Connect, "pty " + m.pty_name);
        }
    }
    m.worker = std::thread([&m] { m.loop(); });
    return true;
}

bool Simulator::open_pty(std::string* err) {
    Impl& m = *impl_;
    auto fail = [&](const std::string& why) {
        if (err != nullptr) *err = why + ": " + std::strerror(errno);
        return false;
    };
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return fail("posix_openpt");
    const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    if (name == nullptr) {
        ::close(master);
        return fail("pty");
    }
    m.pty_name = name;
    // With this end open, reading the master does not fail when the last program using the device
    // closes it.
    m.pty_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.pty_slave < 0) {
        ::close(master);
        return fail("open " + m.pty_name);
    }
    // Raw mode turns off the terminal's own echo and its changes to line ends. With echo on, the
    // modem's output would come back to it as if a user had typed it.
    termios t{};
    if (::tcgetattr(m.pty_slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(m.pty_slave, TCSANOW, &t);
    }
    // From now on the pty counts as an attached client, so the loop and the output path serve it
    // like an accepted socket.
    m.client_fd = master;
    if (!m.cfg.pty_link.empty()) {
        struct stat st{};
        // lstat() looks at the link itself, so a link whose target is gone is found and replaced
        // too. Anything other than a link is left untouched.
        if (::lstat(m.cfg.pty_link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                return fail(m.cfg.pty_link + " is there and is no link");
            }
            ::unlink(m.cfg.pty_link.c_str());
        }
        if (::symlink(name, m.cfg.pty_link.c_str()) != 0) return fail("symlink " + m.cfg.pty_link);
        // Set only after the link was made, so that stop() removes no link this object did not
        // create.
        m.linked = true;
    }
    return true;
}

bool Simulator::listen_on(std::string* err) {
    Impl& m = *impl_;
    auto fail = [&](const std::string& why) {
        if (err != nullptr) *err = why + ": " + std::strerror(errno);
        return false;
    };
    m.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m.listen_fd < 0) return fail("socket");
    int one = 1;
    // Lets a new run bind a fixed port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(m.cfg.port));
    // Takes numeric IPv4 addresses only; a name such as "localhost" is refused. A malformed
    // address leaves errno unset, so it is filled in for the message.
    if (inet_pton(AF_INET, m.cfg.host.c_str(), &a.sin_addr) != 1) {
        errno = EINVAL;
        return fail("address " + m.cfg.host);
    }
    if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind " + m.cfg.host + ":" + std::to_string(m.cfg.port));
    if (::listen(m.listen_fd, 4) != 0) return fail("listen");
    socklen_t len = sizeof a;
    // With port 0 the system chooses the port, and this is where the real number is learnt.
    getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

// May be called repeatedly, or without a started thread, and then returns at once. It must not be
// called from a log or far-end callback: the worker would wait for itself.
void Simulator::stop() {
    Impl& m = *impl_;
    if (!m.worker.joinable()) return;
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.stopping = true;
    }
    // Without this the thread might sleep in poll() for up to a second before it sees `stopping`.
    m.wake();
    // The loop uses the descriptors closed below, so it must have ended first.
    m.worker.join();
    for (int* fd : {&m.client_fd, &m.listen_fd, &m.wake_rd, &m.wake_wr, &m.pty_slave})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    if (m.linked) ::unlink(m.cfg.pty_link.c_str());
    m.linked = false;
}

// For the socket protocols the port is 0 until start() has bound one.
std::string Simulator::url() const {
    if (impl_->cfg.protocol == Protocol::pty) return impl_->cfg.pty_link.empty() ? impl_->pty_name : impl_->cfg.pty_link;
    return std::string(impl_->cfg.protocol == Protocol::ip232 ? "ip232://" : "rfc2217://") + impl_->cfg.host + ":" +
           std::to_string(port_);
}

// Returns a copy, which the caller can read while the worker goes on adding entries.
std::vector<LogEntry> Simulator::log() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->entries;
}

// The predicate is tested before any waiting, so a condition that already holds returns true at
// once, even with a timeout of 0.
bool Simulator::wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(impl_->entries); });
}

// Searches the whole log, so an older entry that fits also counts. To wait for a second
// occurrence, use wait_for() with a predicate that counts.
bool Simulator::wait_log(Kind k, const std::string& text, int timeout_ms) const {
    return wait_for(
        [&](const std::vector<LogEntry>& l) {
            for (const LogEntry& e : l)
                if (e.kind == k && e.text.find(text) != std::string::npos) return true;
            return false;
        },
        timeout_ms);
}

std::string Simulator::received(const std::string& party) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->received.find(party);
    return it == impl_->received.end() ? std::string() : it->second;
}

// Looks at all the text the party has received so far, not only what arrives during the wait. A
// party that has not been on line has no text and does not match.
bool Simulator::wait_received(const std::string& party, const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = impl_->received.find(party);
        return it != impl_->received.end() && it->second.find(text) != std::string::npos;
    });
}

LineState Simulator::state() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->state();
}

bool Simulator::wait_state(const std::function<bool(const LineState&)>& pred, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(impl_->state()); });
}

// Ignored when no far end is on line. The modem takes the bytes on the calling thread; the wake-up
// afterwards makes the loop send the queued output and work out its deadline again.
void Simulator::far_end_send(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->far_send(bytes, impl_->now());
    }
    impl_->wake();
}

void Simulator::far_end_hang_up() {
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->far_hang(impl_->now());
    }
    impl_->wake();
}

void Simulator::on_log(std::function<void(const LogEntry&)> f) { impl_->log_cb = std::move(f); }

void Simulator::on_far_end(std::function<void(const std::string&, const std::string&)> f) { impl_->far_cb = std::move(f); }

}  // namespace modemsim
