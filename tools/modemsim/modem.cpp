#include "modem.hpp"

#include <cctype>
#include <cstdio>

namespace modemsim {

namespace {

constexpr std::size_t MAX_LINE = 40;  // the command buffer of the modems we imitate
constexpr int S_DEFAULTS[] = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

struct Code {
    int num;
    const char* text;
};
constexpr Code CODES[] = {{0, "OK"},          {1, "CONNECT"},     {2, "RING"},          {3, "NO CARRIER"},
                          {4, "ERROR"},       {5, "CONNECT 1200"}, {6, "NO DIALTONE"},  {7, "BUSY"},
                          {8, "NO ANSWER"},   {10, "CONNECT 2400"}, {11, "CONNECT 4800"}, {12, "CONNECT 9600"},
                          {14, "CONNECT 19200"}};

const char* code_text(int code) {
    for (const Code& c : CODES)
        if (c.num == code) return c.text;
    return "ERROR";
}

}  // namespace

const char* const FAULT_NAMES = "dcd-always-on ignores-dtr silent no-ampersand";

bool set_fault(const std::string& name, Faults& f) {
    bool* flag = name == "dcd-always-on" ? &f.dcd_always_on
                 : name == "ignores-dtr" ? &f.ignores_dtr
                 : name == "silent"      ? &f.silent
                 : name == "no-ampersand" ? &f.no_ampersand
                                          : nullptr;
    if (flag != nullptr) *flag = true;
    return flag != nullptr;
}

const char* outcome_name(Outcome o) {
    switch (o) {
    case Outcome::answer: return "answer";
    case Outcome::busy: return "busy";
    case Outcome::no_answer: return "no-answer";
    case Outcome::no_carrier: return "no-carrier";
    case Outcome::no_dialtone: return "no-dialtone";
    case Outcome::silence: return "silence";
    }
    return "?";
}

const char* kind_name(Kind k) {
    static const char* const names[] = {"connect", "disconnect", "from-dte", "to-dte", "command",  "result",
                                        "settings", "dtr",       "rts",      "dcd",    "escape",   "dial",
                                        "call",    "to-far-end", "from-far-end", "purge", "protocol"};
    return names[static_cast<int>(k)];
}

std::string garble(const std::string& bytes, long sent_at, long received_at) {
    if (sent_at == 0 || received_at == 0 || sent_at == received_at) return bytes;
    auto mangle = [](unsigned char b) { return static_cast<char>(0x80 | ((b * 7 + 0x35) & 0x7F)); };
    std::string out;
    if (sent_at >= 2 * received_at) {
        // The receiver samples too slowly: several characters merge into one bad one.
        long keep = sent_at / received_at;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<long>(i) % keep == 0) out += mangle(static_cast<unsigned char>(bytes[i]));
    } else if (2 * sent_at <= received_at) {
        for (unsigned char b : bytes) {
            out += mangle(b);
            out += mangle(static_cast<unsigned char>(b ^ 0x55));
        }
    } else {
        for (unsigned char b : bytes) out += mangle(b);
    }
    return out;
}

Modem::Modem(Sink& sink, std::string model_reply, long max_speed)
    : sink_(sink), model_reply_(std::move(model_reply)), max_speed_(max_speed) {
    stored();
}

void Modem::lock_speed(long bps) {
    locked_ = bps;
    if (bps != 0) speed_ = bps;
}

void Modem::factory() {
    defaults();
    if (factory_c0d0_) dtr_mode_ = dcd_mode_ = 0;
    report_dcd();
}

void Modem::stored() {
    defaults();
    report_dcd();
}

void Modem::report_dcd() {
    if (dcd() == dcd_reported_) return;
    dcd_reported_ = dcd();
    sink_.note(Kind::Dcd, dcd_reported_ ? "1" : "0");
}

void Modem::defaults() {
    s_.fill(0);
    for (std::size_t i = 0; i < sizeof S_DEFAULTS / sizeof S_DEFAULTS[0]; ++i) s_[i] = S_DEFAULTS[i];
    echo_ = true;
    quiet_ = false;
    verbose_ = true;
    x_ = 4;
    dtr_mode_ = 2;
    dcd_mode_ = 1;
}

bool Modem::supported(long speed) const {
    if (locked_ != 0) return speed == locked_;
    switch (speed) {
    case 300: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200:
    case 230400:
        return speed <= max_speed_;
    default: return false;
    }
}

// Says why a command goes unheard, rather than leaving only garbled echoes in the log.
void Modem::note_unsupported(long speed) {
    std::string takes;
    for (long s : {300L, 1200L, 2400L, 4800L, 9600L, 19200L})
        if (supported(s)) takes += (takes.empty() ? "" : ", ") + std::to_string(s);
    sink_.note(Kind::Protocol, "AT ignored: the terminal sends at " + std::to_string(speed) +
                                   " bps, and this modem takes only " + takes + " bps");
}

void Modem::start_online(long speed, ms_t now) {
    speed_ = locked_ != 0 ? locked_ : speed;
    online_ = true;
    set_carrier(true);
    last_rx_ = now;
    sink_.note(Kind::Call, "caller on line at " + std::to_string(speed));
}

void Modem::set_carrier(bool up) {
    carrier_ = up;
    report_dcd();
}

void Modem::result(int code) {
    // Older result-code sets fold the newer outcomes into the ones they know.
    if (x_ == 0 && code > 4) code = code == 6 || code == 7 || code == 8 ? 3 : 1;
    if (x_ == 1 && (code == 6 || code == 7 || code == 8)) code = 3;
    if (x_ == 2 && (code == 7 || code == 8)) code = 3;
    if (x_ == 3 && code == 6) code = 3;
    sink_.note(Kind::Result, code_text(code));
    if (quiet_) return;
    if (verbose_)
        sink_.to_dte(std::string("\r\n") + code_text(code) + "\r\n");
    else
        sink_.to_dte(std::to_string(code) + "\r");
}

void Modem::info(const std::string& text) {
    sink_.note(Kind::Result, text);
    sink_.to_dte(verbose_ ? "\r\n" + text + "\r\n" : text + "\r\n");
}

std::string Modem::connect_text() const {
    return speed_ >= 19200 ? "19200" : speed_ >= 9600 ? "9600" : speed_ >= 4800 ? "4800"
           : speed_ >= 2400 ? "2400" : speed_ >= 1200 ? "1200" : "300";
}

void Modem::hang_up(const std::string& why, bool report) {
    bool was = carrier_ || dialing_;
    online_ = false;
    dialing_ = false;
    dial_deadline_ = -1;
    escape_due_ = -1;
    plus_count_ = 0;
    set_carrier(false);
    if (was) {
        sink_.note(Kind::Call, "hung up: " + why);
        sink_.on_hook();
        if (report) result(3);
    }
}

void Modem::set_dtr(bool on, ms_t now) {
    (void)now;
    if (dtr_ == on) return;
    dtr_ = on;
    sink_.note(Kind::Dtr, on ? "1" : "0");
    if (on || dtr_mode() == 0) return;
    parse_ = Parse::Idle;
    line_.clear();
    if (dtr_mode() == 1) {
        if (online_) {
            online_ = false;
            escape_due_ = -1;
            result(0);
        }
        return;
    }
    hang_up("DTR dropped", true);
}

void Modem::stream_bytes(ms_t now) {
    if (!online_) return;
    last_rx_ = now;
    plus_count_ = 0;
    escape_due_ = -1;
}

void Modem::from_line(const std::string& bytes, ms_t now) {
    (void)now;
    if (online_) sink_.to_dte(bytes);
}

void Modem::far_end_hung_up(ms_t now) {
    (void)now;
    if (carrier_) hang_up("the far end hung up", true);
}

void Modem::call_result(Outcome o, ms_t now) {
    if (!dialing_) return;
    switch (o) {
    case Outcome::answer:
        dialing_ = false;
        dial_deadline_ = -1;
        online_ = true;
        set_carrier(true);
        last_rx_ = now;
        plus_count_ = 0;
        sink_.note(Kind::Call, "connected at " + connect_text());
        result(speed_ >= 19200 ? 14 : speed_ >= 9600 ? 12 : speed_ >= 4800 ? 11 : speed_ >= 2400 ? 10 : speed_ >= 1200 ? 5 : 1);
        break;
    case Outcome::silence:
        dial_deadline_ = -1;  // the modem never says anything
        break;
    default:
        dialing_ = false;
        dial_deadline_ = -1;
        sink_.note(Kind::Call, outcome_name(o));
        sink_.on_hook();
        result(o == Outcome::busy ? 7 : o == Outcome::no_answer ? 8 : o == Outcome::no_dialtone ? 6 : 3);
        break;
    }
}

void Modem::tick(ms_t now) {
    if (escape_due_ >= 0 && now >= escape_due_) {
        escape_due_ = -1;
        plus_count_ = 0;
        online_ = false;
        sink_.note(Kind::Escape, "command mode");
        result(0);
    }
    if (dial_deadline_ >= 0 && now >= dial_deadline_) {
        dial_deadline_ = -1;
        dialing_ = false;
        sink_.note(Kind::Call, "no carrier within S7");
        sink_.on_hook();
        result(3);
    }
}

ms_t Modem::next_deadline() const {
    if (escape_due_ >= 0 && dial_deadline_ >= 0) return escape_due_ < dial_deadline_ ? escape_due_ : dial_deadline_;
    return escape_due_ >= 0 ? escape_due_ : dial_deadline_;
}

void Modem::from_dte(const std::string& bytes, long dte_speed, ms_t now) {
    if (locked_ != 0 && dte_speed != 0 && dte_speed != locked_) return;  // heard as nothing at all
    if (online_) {
        std::string got = garble(bytes, dte_speed, speed_);
        ms_t guard = static_cast<ms_t>(s_[12]) * 20;
        auto esc = static_cast<char>(s_[2]);
        for (char c : got) {
            if (escape_due_ >= 0) {
                // Anything after the third escape character, before the guard time, cancels it.
                escape_due_ = -1;
                plus_count_ = 0;
            }
            if (s_[2] <= 127 && c == esc &&
                ((plus_count_ == 0 && now - last_rx_ >= guard) || (plus_count_ > 0 && now - last_plus_ < guard))) {
                ++plus_count_;
                last_plus_ = now;
                if (plus_count_ == 3) escape_due_ = now + guard;
            } else {
                plus_count_ = 0;
            }
            last_rx_ = now;
        }
        if (!got.empty()) sink_.to_line(got);
        return;
    }
    if (dialing_) {
        // A key pressed while dialling abandons the call.
        if (!bytes.empty()) hang_up("dialling abandoned by a key", true);
        return;
    }
    if (!dtr_ && dtr_mode() != 0) return;  // a modem with DTR low listens to nothing
    if (faults_.silent) return;
    for (char c : bytes) command_byte(static_cast<std::uint8_t>(c), dte_speed, now);
}

void Modem::command_byte(std::uint8_t c, long dte_speed, ms_t now) {
    // The modem learns the terminal's speed from the "A" of each command (autobaud); inside a
    // command, during a call, or at a speed it cannot run, the character arrives garbled.
    long at = dte_speed == 0 ? speed_ : dte_speed;
    bool readable = supported(at) && ((parse_ == Parse::Idle && !carrier_) || at == speed_);
    if (!readable) {
        if (parse_ == Parse::Idle && (c == 'A' || c == 'a') && !supported(at)) note_unsupported(at);
        std::string g = garble(std::string(1, static_cast<char>(c)), at, speed_);
        if (echo_) sink_.to_dte(g);
        parse_ = Parse::Idle;
        line_.clear();
        return;
    }
    if (parse_ == Parse::Idle && (c == 'A' || c == 'a')) speed_ = at;
    if (echo_) sink_.to_dte(std::string(1, static_cast<char>(c)));
    switch (parse_) {
    case Parse::Idle:
        if (c == 'A' || c == 'a') parse_ = Parse::GotA;
        break;
    case Parse::GotA:
        if (c == 'T' || c == 't') {
            parse_ = Parse::Line;
            line_.clear();
            overflow_ = false;
        } else if (c == '/') {
            parse_ = Parse::Idle;
            execute(last_line_, now);
        } else if (c != 'A' && c != 'a') {
            parse_ = Parse::Idle;
        }
        break;
    case Parse::Line:
        if (c == static_cast<std::uint8_t>(s_[3])) {
            parse_ = Parse::Idle;
            if (overflow_) {
                sink_.note(Kind::Command, "AT" + line_ + "... (too long)");
                result(4);
            } else {
                last_line_ = line_;
                execute(line_, now);
            }
        } else if (c == static_cast<std::uint8_t>(s_[5])) {
            if (!line_.empty()) line_.pop_back();
        } else if (c >= 0x20 && c < 0x7F) {
            if (line_.size() >= MAX_LINE)
                overflow_ = true;
            else
                line_ += static_cast<char>(c);
        }
        break;
    }
}

void Modem::execute(const std::string& line, ms_t now) {
    sink_.note(Kind::Command, "AT" + line);
    std::size_t i = 0;
    auto number = [&](int dflt) {
        if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return dflt;
        int v = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && v < 1000)
            v = v * 10 + (line[i++] - '0');
        return v;
    };
    while (i < line.size()) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
        int v = 0;
        switch (c) {
        case ' ':
            break;
        case 'E': case 'Q': case 'V':
            v = number(0);
            if (v > 1) return result(4);
            (c == 'E' ? echo_ : c == 'Q' ? quiet_ : verbose_) = v == 1;
            break;
        case 'X':
            v = number(0);
            if (v > 4) return result(4);
            x_ = v;
            break;
        case 'M': case 'L': case 'B': case 'C': case 'Y':
            if (number(0) > 3) return result(4);
            break;
        case 'P': case 'T':
            break;  // default dialling method
        case 'Z':
            hang_up("reset", false);
            stored();
            return result(0);
        case 'I':
            v = number(0);
            if (v != 0) return result(4);
            info(model_reply_);
            break;
        case 'H':
            v = number(0);
            if (v > 1) return result(4);
            if (v == 0) hang_up("H0", false);
            break;
        case 'O':
            number(0);
            if (!carrier_) return result(3);
            online_ = true;
            last_rx_ = now;
            plus_count_ = 0;
            return result(speed_ >= 2400 ? 10 : speed_ >= 1200 ? 5 : 1);
        case 'A':
            // Nobody is ringing: wait for a carrier that never comes.
            dialing_ = true;
            dial_deadline_ = now + static_cast<ms_t>(s_[7]) * 1000;
            return;
        case 'D': {
            std::string digits;
            bool stay = false;
            for (; i < line.size(); ++i) {
                char d = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
                if (std::isdigit(static_cast<unsigned char>(d)) || d == '*' || d == '#' || (d >= 'A' && d <= 'D'))
                    digits += d;
                else if (d == ';')
                    stay = true;
            }
            sink_.note(Kind::Dial, digits);
            if (stay) return result(0);
            dialing_ = true;
            dial_deadline_ = now + static_cast<ms_t>(s_[6] + s_[7]) * 1000;
            sink_.dial(digits);
            return;
        }
        case 'S': {
            int n = number(-1);
            if (n < 0 || n > 31) return result(4);
            if (i < line.size() && line[i] == '=') {
                ++i;
                int val = number(-1);
                if (val < 0 || val > 255) return result(4);
                s_[static_cast<std::size_t>(n)] = val;
            } else if (i < line.size() && line[i] == '?') {
                ++i;
                char buf[8];
                std::snprintf(buf, sizeof buf, "%03d", s_[static_cast<std::size_t>(n)]);
                info(buf);
            }
            break;
        }
        case '&': {
            if (faults_.no_ampersand) return result(4);
            char f = i < line.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++]))) : '\0';
            v = number(0);
            if (f == 'F') {
                factory();
            } else if (f == 'D') {
                if (v > 3) return result(4);
                dtr_mode_ = v;
            } else if (f == 'C') {
                if (v > 1) return result(4);
                dcd_mode_ = v;
                report_dcd();
            } else if (f != 'W') {
                return result(4);
            }
            break;
        }
        default:
            return result(4);
        }
    }
    result(0);
}

}  // namespace modemsim
