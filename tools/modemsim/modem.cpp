/*
 * Plays a Hayes modem as a state machine with no clock of its own: the caller passes in the time,
 * and must call tick() when next_deadline() says so. Terminal bytes enter at from_dte(), which
 * sends them down the line when online, abandons a call while dialling, and otherwise has
 * command_byte() collect a line for execute(). Command handlers change the active settings or
 * start a call, whose outcome comes back through call_result(). Replies pass through emit(), which
 * sends them at once or queues them for tick(); what leaves the modem goes to the Sink.
 */
#include "modem.hpp"

#include <cctype>
#include <cstdio>

namespace modemsim {

namespace {

constexpr std::size_t MAX_LINE = 40;  // the command buffer of the modems we imitate
// What the serial side lets out while the modem resets: never plain ASCII, NUL and 0xFF among it.
constexpr char RESET_NOISE[] = "\x80\xF8\xFF\x00\xC3\xFE\x9C";
// S0 to S12 by index. The code below uses S2 as the escape character, S3 as the end of a command
// line, S5 as the rubout, S6 and S7 as dialling times in seconds, and S12 as the escape guard
// time.
constexpr int S_DEFAULTS[] = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

struct Code {
    int num;
    const char* text;
};
// num is what goes out in numeric mode, text in verbose mode. Numbers absent from the table come
// out of code_text() as "ERROR".
constexpr Code CODES[] = {{0, "OK"},          {1, "CONNECT"},     {2, "RING"},          {3, "NO CARRIER"},
                          {4, "ERROR"},       {5, "CONNECT 1200"}, {6, "NO DIALTONE"},  {7, "BUSY"},
                          {8, "NO ANSWER"},   {10, "CONNECT 2400"}, {11, "CONNECT 4800"}, {12, "CONNECT 9600"},
                          {14, "CONNECT 19200"}, {24, "DELAYED"},     {32, "BLACKLISTED"}};

const char* code_text(int code) {
    for (const Code& c : CODES)
        if (c.num == code) return c.text;
    return "ERROR";
}

}  // namespace

const char* const FAULT_NAMES = "dcd-always-on ignores-dtr silent no-ampersand";

// Returns false for an unknown name and leaves f as it was. Flags are only ever switched on, so
// repeated calls add faults together.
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
    case Outcome::delayed: return "delayed";
    case Outcome::blacklisted: return "blacklisted";
    }
    return "?";
}

const char* kind_name(Kind k) {
    // Indexed by the enum's value, so the order here must follow that of Kind; a new kind needs
    // its name at the same position.
    static const char* const names[] = {"connect", "disconnect", "from-dte",     "to-dte", "command",  "result",
                                        "settings", "dtr",       "rts",          "dcd",    "escape",   "dial",
                                        "call",    "to-far-end", "from-far-end", "purge",  "protocol", "reset",
                                        "ignored"};
    return names[static_cast<int>(k)];
}

// Models bytes read at the wrong speed; a speed of 0 means unknown and changes nothing. Sent at
// 9600 and read at 2400, keep is 4 and eight bytes become two. Sent at 1200 and read at 2400, each
// byte becomes two. Ratios in between garble byte for byte.
std::string garble(const std::string& bytes, long sent_at, long received_at) {
    if (sent_at == 0 || received_at == 0 || sent_at == received_at) return bytes;
    // The top bit is set on every result, so garbled text can never be taken for the letters of an
    // AT command: 'A' (0x41) becomes 0xFC.
    auto mangle = [](unsigned char b) { return static_cast<char>(0x80 | ((b * 7 + 0x35) & 0x7F)); };
    std::string out;
    if (sent_at >= 2 * received_at) {
        // The receiver samples too slowly: several characters merge into one bad one.
        long keep = sent_at / received_at;
        // The index starts again with each call, so a byte passed on its own, as command_byte()
        // does, always yields one garbled byte.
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

// Runs the profile through a real Modem with a mute sink, so the check follows exactly the rules
// that apply when the profile is loaded for use.
bool check_profile(const std::string& profile, std::string& err) {
    struct Quiet : Sink {
        void to_dte(const std::string&) override {}
        void to_line(const std::string&) override {}
        void dial(const std::string&) override {}
        void on_hook() override {}
        void note(Kind, const std::string&) override {}
    } quiet;
    Modem probe(quiet, "", 2400);
    Behaviours b;
    b.stored_profile = profile;
    if (probe.set_behaviours(b)) return true;
    err = "\"" + profile + "\" is not a stored profile: settings only (E Q V X M L &C &D Sn=v ...), each in range";
    return false;
}

Modem::Modem(Sink& sink, std::string model_reply, long max_speed)
    : sink_(sink), model_reply_(std::move(model_reply)), max_speed_(max_speed) {
    // stored_ has to be filled first, because stored() copies it into the active settings.
    stored_ = factory_settings();
    stored();
}

bool Modem::set_behaviours(const Behaviours& b) {
    // load_profile() overwrites set_ as it goes, so the active settings are kept aside and put
    // back if the profile is refused. On success the profile becomes both the active and the
    // stored one, and b_ is replaced only then.
    Settings active = set_;
    if (!load_profile(b.stored_profile)) {
        set_ = active;
        return false;
    }
    b_ = b;
    stored_ = set_;
    // Reports about DCD were held back during loading, so a change is noted here.
    report_dcd();
    return true;
}

// Runs a profile's commands on the factory settings, saying nothing.
bool Modem::load_profile(const std::string& profile) {
    std::string p = profile;
    // A leading "AT" is optional in a profile; execute() expects the line without it.
    if (p.size() >= 2 && (p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't')) p.erase(0, 2);
    set_ = factory_settings();
    // While this is set, result() records any code but 0 as a failure instead of sending it,
    // info() is mute, and execute() refuses commands that are not settings.
    loading_ = true;
    load_failed_ = false;
    execute(p, now_);
    loading_ = false;
    return !load_failed_;
}

// A speed of 0 removes the lock and leaves the current speed as it is.
void Modem::lock_speed(long bps) {
    locked_ = bps;
    if (bps != 0) speed_ = bps;
}

Modem::Settings Modem::factory_settings() {
    Settings p;
    for (std::size_t i = 0; i < sizeof S_DEFAULTS / sizeof S_DEFAULTS[0]; ++i) p.s[i] = S_DEFAULTS[i];
    return p;
}

// Changes the active settings only; the stored profile survives and the next Z brings it back.
void Modem::factory() {
    set_ = factory_settings();
    if (factory_c0d0_) set_.dtr_mode = set_.dcd_mode = 0;
    report_dcd();
}

void Modem::stored() {
    set_ = stored_;
    report_dcd();
}

// The reset of Z and of a DTR drop under &D3: the stored profile, noise from a resetting
// serial side, and a modem deaf until it is ready (when its OK comes, for Z).
void Modem::reset(bool answer) {
    // Comes first, so the OK below already follows the stored profile's Q and V settings and not
    // those in force when Z was typed.
    stored();
    sink_.note(Kind::Reset, answer ? "stored profile (Z)" : "stored profile (DTR dropped under &D3)");
    // The length is given explicitly because the noise contains a NUL, at which a plain C string
    // would end.
    if (b_.reset_noise) emit(std::string(RESET_NOISE, sizeof RESET_NOISE - 1));
    ms_t ready = now_ + b_.slow_reset_ms;
    // Only ever moves the deaf time later. With slow_reset_ms at 500 and now at 1000, the modem is
    // deaf until 1500, and the OK is due at 1500 too.
    if (b_.slow_reset_ms > 0 && ready > deaf_until_) deaf_until_ = ready;
    if (answer) result(0, {}, b_.slow_reset_ms);
}

// Notes changes only, so callers may call it after anything that might affect DCD.
void Modem::report_dcd() {
    if (loading_ || dcd() == dcd_reported_) return;
    dcd_reported_ = dcd();
    sink_.note(Kind::Dcd, dcd_reported_ ? "1" : "0");
}

// A lock allows its own speed and nothing else. Otherwise the speed must be both in the list and
// within the maximum: with a maximum of 19200, 38400 is refused.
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

// Puts the modem straight into a call, with no dialling and no result code. A locked speed wins
// over the one passed in.
void Modem::start_online(long speed, ms_t now) {
    now_ = now;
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

// Sends at once, or after what is held back (and not before `delay`); when the bytes go.
ms_t Modem::emit(const std::string& bytes, ms_t delay) {
    if (bytes.empty()) return now_;
    // Even bytes without a delay must queue while others are held, or they would overtake them.
    if (delay <= 0 && held_.empty()) {
        sink_.to_dte(bytes);
        return now_;
    }
    ms_t due = now_ + (delay > 0 ? delay : 0);
    // Keeps held_ in order of due time: with one entry due at 1500, bytes emitted at 1200 without
    // delay are also due at 1500. tick() and next_deadline() rely on this when they look only at
    // the front.
    if (!held_.empty() && held_.back().due > due) due = held_.back().due;
    held_.push_back({due, bytes});
    return due;
}

std::string Modem::eol() const {
    return b_.line_end == LineEnd::cr ? "\r" : b_.line_end == LineEnd::lf ? "\n" : "\r\n";
}

void Modem::result(int code, const std::string& text, ms_t delay) {
    if (loading_) {
        load_failed_ = load_failed_ || code != 0;
        return;
    }
    // Older result-code sets fold the newer outcomes into the ones they know.
    int x = set_.x;
    bool failed_call = code == 6 || code == 7 || code == 8;
    // Under X0, CONNECT 2400 (10) shrinks to CONNECT (1) and BUSY (7) to NO CARRIER (3). X1 folds
    // 6, 7 and 8 into 3, X2 only 7 and 8, X3 only 6, and X4 nothing. DELAYED (24) and BLACKLISTED
    // (32) pass unchanged at every level.
    if (x == 0 && code > 4 && code < 24) code = failed_call ? 3 : 1;
    if (x == 1 && failed_call) code = 3;
    if (x == 2 && (code == 7 || code == 8)) code = 3;
    if (x == 3 && code == 6) code = 3;
    // A text from the caller replaces the standard words, even if the code was folded to 1, but
    // never those of code 3.
    std::string words = !text.empty() && code != 3 ? text
                        : code == 6 && b_.spaced_dial_tone ? "NO DIAL TONE"
                                                           : code_text(code);
    sink_.note(Kind::Result, words);
    ms_t sent = now_ + delay;
    if (!set_.quiet) {
        if (set_.verbose)
            sent = emit(eol() + words + eol(), delay);
        else
            sent = emit(std::to_string(code) + (b_.line_end == LineEnd::lf ? "\n" : "\r"), delay);
    }
    // The deafness counts from the moment the OK goes out, which may be later than now if it is
    // held. With Q1 nothing is sent, but the time still runs.
    if (code == 0 && b_.deaf_after_ok_ms > 0 && sent + b_.deaf_after_ok_ms > deaf_until_)
        deaf_until_ = sent + b_.deaf_after_ok_ms;
}

// A line that is no result: RINGING, CARRIER ... (numeric < 0: none in numeric mode).
void Modem::report(const std::string& text, int numeric) {
    sink_.note(Kind::Result, text);
    // Quiet mode silences the terminal, while the log entry above is made regardless.
    if (set_.quiet) return;
    if (set_.verbose)
        emit(eol() + text + eol());
    else if (numeric >= 0)
        emit(std::to_string(numeric) + (b_.line_end == LineEnd::lf ? "\n" : "\r"));
}

void Modem::info(const std::string& text) {
    // Unlike result() and report(), answers to queries are sent in quiet mode as well; V only
    // decides whether a line end comes before the text.
    if (loading_) return;
    sink_.note(Kind::Result, text);
    emit(set_.verbose ? eol() + text + eol() : text + eol());
}

// Rounds down to the nearest speed that has a result text: 38400 reads "19200", and anything below
// 1200 reads "300".
std::string Modem::connect_text() const {
    return speed_ >= 19200 ? "19200" : speed_ >= 9600 ? "9600" : speed_ >= 4800 ? "4800"
           : speed_ >= 2400 ? "2400" : speed_ >= 1200 ? "1200" : "300";
}

void Modem::hang_up(const std::string& why, bool report) {
    // Read before the flags are cleared. With no call in progress, the sink is not told and no NO
    // CARRIER is sent, so hanging up an idle modem is harmless. Replies already held in the queue
    // still go out.
    bool was = carrier_ || dialing_;
    online_ = false;
    dialing_ = false;
    dial_deadline_ = -1;
    next_ring_ = -1;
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
    now_ = now;
    if (dtr_ == on) return;
    dtr_ = on;
    sink_.note(Kind::Dtr, on ? "1" : "0");
    // Only a drop of DTR does anything, and in mode 0 not even that. In the other modes a
    // half-typed command is thrown away.
    if (on || dtr_mode() == 0) return;
    parse_ = Parse::Idle;
    line_.clear();
    if (dtr_mode() == 1) {
        // Mode 1 only returns to command mode: the carrier stays up, so ATO can resume the call.
        if (online_) {
            online_ = false;
            escape_due_ = -1;
            result(0);
        }
        return;
    }
    // Modes 2 and 3 both hang up. The reset of mode 3 follows, so NO CARRIER still goes out under
    // the settings of the call.
    hang_up("DTR dropped", true);
    if (dtr_mode() == 3) reset(false);
}

// Counts as traffic without handling any bytes: the quiet time before an escape starts again, and
// an escape half made or waiting for its guard time is dropped.
void Modem::stream_bytes(ms_t now) {
    now_ = now;
    if (!online_) return;
    last_rx_ = now;
    plus_count_ = 0;
    escape_due_ = -1;
}

void Modem::from_line(const std::string& bytes, ms_t now) {
    now_ = now;
    // In command mode the far end's bytes are lost, even though the carrier is up.
    if (online_) emit(bytes);
}

void Modem::far_end_hung_up(ms_t now) {
    now_ = now;
    if (carrier_) hang_up("the far end hung up", true);
}

void Modem::call_result(Outcome o, ms_t now) {
    now_ = now;
    // An outcome that arrives after the call was abandoned, by a key for example, is ignored.
    if (!dialing_) return;
    switch (o) {
    case Outcome::answer:
        dialing_ = false;
        dial_deadline_ = -1;
        next_ring_ = -1;
        online_ = true;
        // DCD rises before any CONNECT text is sent.
        set_carrier(true);
        last_rx_ = now;
        plus_count_ = 0;
        sink_.note(Kind::Call, "connected at " + connect_text());
        if (b_.connect_reports) {
            report("CARRIER " + connect_text(), -1);
            report("PROTOCOL: LAP-M", -1);
            report("COMPRESSION: V.42BIS", -1);
        }
        {
            // Uses the same steps as connect_text(), so number and words agree; a change to one
            // needs the same change in the other. At 9600 this gives 12 and "CONNECT 9600".
            const int code = speed_ >= 19200 ? 14 : speed_ >= 9600 ? 12 : speed_ >= 4800 ? 11 : speed_ >= 2400 ? 10
                             : speed_ >= 1200 ? 5 : 1;
            std::string text = b_.connect_text;
            if (b_.one_line_connect)
                text = "PROTOCOL: LAPM; COMPRESSION: V42B; " + (text.empty() ? "CONNECT " + connect_text() : text);
            result(code, text);
        }
        break;
    case Outcome::silence:
        // Only the S7 limit is lifted. dialing_ and the RINGING timer stay as they are, so a key
        // still abandons the call.
        dial_deadline_ = -1;  // the modem never says anything
        break;
    default:
        dialing_ = false;
        dial_deadline_ = -1;
        next_ring_ = -1;
        sink_.note(Kind::Call, outcome_name(o));
        sink_.on_hook();
        result(o == Outcome::busy          ? 7
               : o == Outcome::no_answer   ? 8
               : o == Outcome::no_dialtone ? 6
               : o == Outcome::delayed     ? 24
               : o == Outcome::blacklisted ? 32
                                           : 3);
        break;
    }
}

void Modem::tick(ms_t now) {
    now_ = now;
    while (!held_.empty() && held_.front().due <= now) {
        std::string bytes = std::move(held_.front().bytes);
        // Taken off the queue before it is sent, so the queue is already consistent if the sink
        // calls back into the modem.
        held_.pop_front();
        sink_.to_dte(bytes);
    }
    // The guard time after the third escape character has passed. online_ goes off but the carrier
    // stays, unless escape_hangs_up ends the call.
    if (escape_due_ >= 0 && now >= escape_due_) {
        escape_due_ = -1;
        plus_count_ = 0;
        online_ = false;
        sink_.note(Kind::Escape, "command mode");
        if (b_.escape_hangs_up)
            hang_up("the escape", true);
        else
            result(0);
    }
    if (next_ring_ >= 0 && now >= next_ring_) {
        // The USR Courier's RINGING is result code 11.
        report("RINGING", 11);
        // Counted from now rather than from the missed time, so a late tick gives one RINGING and
        // not a burst.
        next_ring_ = now + b_.ringing_ms;
    }
    if (dial_deadline_ >= 0 && now >= dial_deadline_) {
        dial_deadline_ = -1;
        dialing_ = false;
        next_ring_ = -1;
        sink_.note(Kind::Call, "no carrier within S7");
        sink_.on_hook();
        result(3);
    }
}

ms_t Modem::next_deadline() const {
    ms_t d = -1;
    // A value of -1 means the timer is off, and the earliest of the others wins: with dialling due
    // at 52000 and RINGING at 6000, the answer is 6000. The end of the deaf time is absent because
    // nothing happens at that moment.
    for (ms_t x : {escape_due_, dial_deadline_, next_ring_, held_.empty() ? ms_t{-1} : held_.front().due})
        if (x >= 0 && (d < 0 || x < d)) d = x;
    return d;
}

void Modem::from_dte(const std::string& bytes, long dte_speed, ms_t now) {
    now_ = now;
    if (locked_ != 0 && dte_speed != 0 && dte_speed != locked_) return;  // heard as nothing at all
    if (online_) {
        std::string got = garble(bytes, dte_speed, speed_);
        // S12 counts fiftieths of a second, so the default of 50 gives 1000 ms.
        ms_t guard = static_cast<ms_t>(set_.s[12]) * 20;
        auto esc = static_cast<char>(set_.s[2]);
        for (char c : got) {
            if (escape_due_ >= 0) {
                // Anything after the third escape character, before the guard time, cancels it.
                escape_due_ = -1;
                plus_count_ = 0;
            }
            // The first escape character needs a guard time of silence before it, and each further
            // one must follow the last within that time. With a guard of 1000 ms, a third one at
            // 5000 sets the escape for 6000. In "a+++" the "a" resets last_rx_, so nothing is
            // counted. An S2 above 127 switches the escape off.
            if (set_.s[2] <= 127 && c == esc &&
                ((plus_count_ == 0 && now - last_rx_ >= guard) || (plus_count_ > 0 && now - last_plus_ < guard))) {
                ++plus_count_;
                last_plus_ = now;
                if (plus_count_ == 3) escape_due_ = now + guard;
            } else {
                plus_count_ = 0;
            }
            last_rx_ = now;
        }
        // Escape characters go down the line like any other data; the modem does not hold them
        // back.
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
    if (now < deaf_until_) {
        sink_.note(Kind::Ignored, bytes);
        // Forgets a command begun before the deaf time, so its start cannot join up with what is
        // typed afterwards.
        parse_ = Parse::Idle;
        line_.clear();
        return;
    }
    for (char c : bytes) command_byte(static_cast<std::uint8_t>(c), dte_speed, now);
}

void Modem::command_byte(std::uint8_t c, long dte_speed, ms_t now) {
    // The modem learns the terminal's speed from the "A" of each command (autobaud); inside a
    // command, during a call, or at a speed it cannot run, the character arrives garbled.
    long at = dte_speed == 0 ? speed_ : dte_speed;
    // A new speed is accepted only between commands and without a carrier. At any other time the
    // terminal must keep to speed_, or its bytes are garbled and the command begun is dropped.
    bool readable = supported(at) && ((parse_ == Parse::Idle && !carrier_) || at == speed_);
    ms_t echo_delay = b_.late_echo_ms;
    if (!readable) {
        if (parse_ == Parse::Idle && (c == 'A' || c == 'a') && !supported(at)) note_unsupported(at);
        std::string g = garble(std::string(1, static_cast<char>(c)), at, speed_);
        if (set_.echo) emit(g, echo_delay);
        parse_ = Parse::Idle;
        line_.clear();
        return;
    }
    // Set before the echo and before any reply, so connect_text() and later checks use the
    // terminal's speed.
    if (parse_ == Parse::Idle && (c == 'A' || c == 'a')) speed_ = at;
    if (set_.echo) emit(std::string(1, static_cast<char>(c)), echo_delay);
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
            // "A/" runs at once, without waiting for the end-of-line character. "AAT" works as
            // well, because a second A keeps the GotA state.
            parse_ = Parse::Idle;
            execute(last_line_, now);
        } else if (c != 'A' && c != 'a') {
            parse_ = Parse::Idle;
        }
        break;
    case Parse::Line:
        // Tested before the rubout and the printable range, so whatever character S3 holds ends
        // the line.
        if (c == static_cast<std::uint8_t>(set_.s[3])) {
            parse_ = Parse::Idle;
            // A line that is too long is not run and not remembered, so "A/" afterwards repeats
            // the last line that fitted.
            if (overflow_) {
                sink_.note(Kind::Command, "AT" + line_ + "... (too long)");
                result(4);
            } else {
                last_line_ = line_;
                execute(line_, now);
            }
        } else if (c == static_cast<std::uint8_t>(set_.s[5])) {
            // Rubbing out stops at the start of the line; the "AT" itself cannot be removed.
            if (!line_.empty()) line_.pop_back();
        } else if (c >= 0x20 && c < 0x7F) {
            // The 40 characters do not include the "AT". Once overflow_ is set, rubouts do not
            // clear it; only the next "AT" does.
            if (line_.size() >= MAX_LINE)
                overflow_ = true;
            else
                line_ += static_cast<char>(c);
        }
        break;
    }
}

int Modem::Cursor::number(int dflt) {
    // A missing number gives the default, which is how "ATE" means E0. Reading stops once the
    // value reaches 1000, so it cannot overflow: 12345 gives 1234, beyond every range the handlers
    // check.
    if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return dflt;
    int v = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && v < 1000) v = v * 10 + (line[i++] - '0');
    return v;
}

const Modem::Command* Modem::find_command(char letter, bool ampersand) {
    // Each row holds the letter, whether it follows "&", whether a stored profile may contain it,
    // and its handler. Letters are upper case, as execute() passes them, and C, D and V mean
    // different things with and without "&".
    static const Command table[] = {
        {'E', false, true, &Modem::flag},        {'Q', false, true, &Modem::flag},
        {'V', false, true, &Modem::flag},        {'X', false, true, &Modem::result_set},
        {'M', false, true, &Modem::accepted},    {'L', false, true, &Modem::accepted},
        {'B', false, true, &Modem::accepted},    {'C', false, true, &Modem::accepted},
        {'Y', false, true, &Modem::accepted},    {'P', false, true, &Modem::nothing},
        {'T', false, true, &Modem::nothing},     {'S', false, true, &Modem::sreg},
        {'Z', false, false, &Modem::reset_cmd},  {'I', false, false, &Modem::identify},
        {'H', false, false, &Modem::hook},       {'O', false, false, &Modem::go_online},
        {'A', false, false, &Modem::answer},     {'D', false, false, &Modem::dial_cmd},
        {'F', true, false, &Modem::factory_cmd}, {'D', true, true, &Modem::dtr_cmd},
        {'C', true, true, &Modem::dcd_cmd},      {'W', true, false, &Modem::write_cmd},
        {'V', true, false, &Modem::view_cmd},
    };
    for (const Command& c : table)
        if (c.letter == letter && c.ampersand == ampersand) return &c;
    return nullptr;
}

void Modem::execute(const std::string& line, ms_t now) {
    if (!loading_) sink_.note(Kind::Command, "AT" + line);
    // The handlers share this cursor, and each moves it past what it reads. In "E0V1DT555", E
    // takes the 0, V the 1, and D the rest of the line. Settings made before a later command fails
    // stay in force.
    Cursor cur{line, 0, now};
    // With reset_error on, any line that is not empty and does not start with "DT" gets ERROR; a
    // bare "AT" still gets OK.
    if (b_.reset_error && !loading_ && !line.empty() &&
        !(line.size() >= 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'D' &&
          std::toupper(static_cast<unsigned char>(line[1])) == 'T'))
        return (void)error();
    while (cur.i < line.size()) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[cur.i++])));
        if (c == ' ') continue;
        bool amp = c == '&';
        if (amp) {
            if (faults_.no_ampersand) return (void)error();
            // An "&" at the end of the line gives NUL, which matches no command and so ends in
            // ERROR.
            c = cur.i < line.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[cur.i++]))) : '\0';
        }
        const Command* cmd = find_command(c, amp);
        // A stored profile holds settings only.
        if (cmd == nullptr || (loading_ && !cmd->setting)) return (void)error();
        // Step::stop means the handler has already replied or that the reply comes later, as after
        // dialling; sending OK here too would answer twice.
        if ((this->*cmd->run)(cur, c) == Step::stop) return;
    }
    result(0);
}

Modem::Step Modem::error() {
    result(4);
    return Step::stop;
}

Modem::Step Modem::flag(Cursor& c, char letter) {
    int v = c.number(0);
    if (v > 1) return error();
    (letter == 'E' ? set_.echo : letter == 'Q' ? set_.quiet : set_.verbose) = v == 1;
    return Step::more;
}

Modem::Step Modem::result_set(Cursor& c, char) {
    int v = c.number(0);
    if (v > 4) return error();
    set_.x = v;
    return Step::more;
}

// Settings with no effect in the simulation: a number up to 3 is accepted and forgotten, and a
// higher one is an error.
Modem::Step Modem::accepted(Cursor& c, char) { return c.number(0) > 3 ? error() : Step::more; }

Modem::Step Modem::nothing(Cursor&, char) { return Step::more; }  // the default dialling method

Modem::Step Modem::reset_cmd(Cursor&, char) {
    // Ends the call without NO CARRIER, so Z has one result, the OK from reset(). Whatever follows
    // Z on the line is dropped.
    hang_up("reset", false);
    reset(true);
    return Step::stop;
}

Modem::Step Modem::identify(Cursor& c, char) {
    if (c.number(0) != 0) return error();
    info(model_reply_);
    return Step::more;
}

Modem::Step Modem::hook(Cursor& c, char) {
    int v = c.number(0);
    if (v > 1) return error();
    if (v == 0) hang_up("H0", false);
    return Step::more;
}

Modem::Step Modem::go_online(Cursor& c, char) {
    c.number(0);
    if (!carrier_) {
        result(3);
        return Step::stop;
    }
    online_ = true;
    // The quiet time before an escape starts again here, so one cannot follow at once on returning
    // to the call.
    last_rx_ = c.now;
    plus_count_ = 0;
    result(speed_ >= 2400 ? 10 : speed_ >= 1200 ? 5 : 1);
    return Step::stop;
}

Modem::Step Modem::answer(Cursor& c, char) {
    // Nobody is ringing: wait for a carrier that never comes.
    dialing_ = true;
    // With S7 at 50, tick() reports NO CARRIER after 50000 ms. The sink is not asked to dial, and
    // a key ends the wait earlier.
    dial_deadline_ = c.now + static_cast<ms_t>(set_.s[7]) * 1000;
    return Step::stop;
}

Modem::Step Modem::dial_cmd(Cursor& c, char) {
    std::string digits;
    bool stay = false;
    // Takes the whole rest of the line, keeping only what can be dialled: "T555-12,3;" gives
    // "555123" with stay set. The T, the dash and the comma are dropped.
    for (; c.i < c.line.size(); ++c.i) {
        char d = static_cast<char>(std::toupper(static_cast<unsigned char>(c.line[c.i])));
        if (std::isdigit(static_cast<unsigned char>(d)) || d == '*' || d == '#' || (d >= 'A' && d <= 'D'))
            digits += d;
        else if (d == ';')
            stay = true;
    }
    sink_.note(Kind::Dial, digits);
    if (!b_.final_text.empty()) {  // the call is refused before it is made
        sink_.note(Kind::Result, b_.final_text);
        if (!set_.quiet) emit(set_.verbose ? eol() + b_.final_text + eol() : b_.final_text + eol());
        return Step::stop;
    }
    // A number ending in ";" leaves the modem in command mode with OK, and the sink is not asked
    // to place a call.
    if (stay) {
        result(0);
        return Step::stop;
    }
    dialing_ = true;
    // S6 is the wait before dialling and S7 the wait for a carrier: by default (2 + 50) * 1000 =
    // 52000 ms.
    dial_deadline_ = c.now + static_cast<ms_t>(set_.s[6] + set_.s[7]) * 1000;
    if (b_.ringing_ms > 0) next_ring_ = c.now + b_.ringing_ms;
    // Last, so that dialing_ and the timers are already set if the sink reports the outcome
    // straight away; call_result() ignores it otherwise.
    sink_.dial(digits);
    return Step::stop;
}

Modem::Step Modem::sreg(Cursor& c, char) {
    // The default of -1 turns a missing register number into an error. "S7=45" sets the register,
    // "S7?" shows it as three digits such as "050", and a bare "S7" is accepted without effect.
    int n = c.number(-1);
    if (n < 0 || n > 31) return error();
    if (c.i < c.line.size() && c.line[c.i] == '=') {
        ++c.i;
        int val = c.number(-1);
        if (val < 0 || val > 255) return error();
        set_.s[static_cast<std::size_t>(n)] = val;
    } else if (c.i < c.line.size() && c.line[c.i] == '?') {
        ++c.i;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", set_.s[static_cast<std::size_t>(n)]);
        info(buf);
    }
    return Step::more;
}

Modem::Step Modem::factory_cmd(Cursor& c, char) {
    c.number(0);
    factory();
    return Step::more;
}

Modem::Step Modem::dtr_cmd(Cursor& c, char) {
    int v = c.number(0);
    if (v > 3) return error();
    set_.dtr_mode = v;
    return Step::more;
}

Modem::Step Modem::dcd_cmd(Cursor& c, char) {
    int v = c.number(0);
    if (v > 1) return error();
    set_.dcd_mode = v;
    report_dcd();
    return Step::more;
}

Modem::Step Modem::write_cmd(Cursor& c, char) {
    c.number(0);
    // Copies the active settings over the stored profile, so a later Z or DTR reset returns to
    // them.
    stored_ = set_;
    return Step::more;
}

// A profile as &V shows it (Rockwell/Conexant layout): the settings, then the S-registers.
std::string Modem::profile_text(const Settings& p) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "E%d Q%d V%d X%d &C%d &D%d", p.echo, p.quiet, p.verbose, p.x, p.dcd_mode, p.dtr_mode);
    std::string out = buf;
    int shown = 0;
    for (int n : {0, 2, 3, 4, 5, 6, 7, 8, 10, 12}) {
        // A new line starts before every sixth register, so the ten registers take one line of six
        // and one of four. The temporary from eol() lives until snprintf() has returned, which
        // keeps its c_str() valid.
        std::snprintf(buf, sizeof buf, "%sS%02d:%03d", shown % 6 == 0 ? eol().c_str() : " ", n, p.s[static_cast<std::size_t>(n)]);
        out += buf;
        ++shown;
    }
    return out;
}

Modem::Step Modem::view_cmd(Cursor& c, char) {
    c.number(0);
    // Both profiles go out as a single reply, so the line ends inside it follow the line_end
    // behaviour just like those info() adds around it.
    info("ACTIVE PROFILE:" + eol() + profile_text(set_) + eol() + eol() + "STORED PROFILE 0:" + eol() + profile_text(stored_));
    return Step::more;
}

}  // namespace modemsim
