// The simulated Hayes-compatible modem: command and online modes, the AT command set, result
// codes, the escape sequence with its guard times, DTR and carrier, and the DTE speed. Pure
// state machine: time comes in as arguments and everything it does goes out through a Sink.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace modemsim {

using ms_t = std::int64_t;

// What a dialled number does. DELAYED and BLACKLISTED are the answers of modems that enforce a
// country's redial rules (Rockwell/Conexant and Agere manuals: result codes 24 and 32).
enum class Outcome { answer, busy, no_answer, no_carrier, no_dialtone, silence, delayed, blacklisted };
const char* outcome_name(Outcome o);

enum class Kind {
    Connect,     // a client connected to the simulator
    Disconnect,  // it went away
    FromDte,     // bytes the client sent (decoded)
    ToDte,       // bytes sent to the client
    Command,     // an AT command line the modem executed
    Result,      // a result code or information text
    Settings,    // line speed and format the client set
    Dtr,
    Rts,
    Dcd,
    Escape,      // the escape sequence was honoured
    Dial,        // a number was dialled
    Call,        // the outcome of a call, or its end
    ToFarEnd,    // bytes the far end received
    FromFarEnd,  // bytes the far end typed
    Purge,
    Protocol,    // negotiation and protocol faults
    Reset,       // the modem loaded a profile (Z, &F, a DTR drop under &D3)
    Ignored,     // command bytes the modem did not hear (resetting, or deaf after OK)
};
const char* kind_name(Kind k);

// Faults of real modems, each a reason a door fails in front of a caller.
struct Faults {
    bool dcd_always_on = false;  // DCD up whatever &C says (a switch or a cable ties it high)
    bool ignores_dtr = false;    // dropping DTR does nothing whatever &D says
    bool silent = false;         // never answers: no echo, no result codes
    bool no_ampersand = false;   // an older command set: every &-command is an ERROR
};
// Sets the fault named NAME (dcd-always-on, ignores-dtr, silent, no-ampersand); false when unknown.
bool set_fault(const std::string& name, Faults& f);
extern const char* const FAULT_NAMES;

// How result and information lines end: S3 then S4 (CR LF) as Hayes sets them, or one of the two.
enum class LineEnd { crlf, cr, lf };

// Ways of real modems, each from a public manual; with none set the modem answers as a plain
// Hayes 2400 does. Each is a script statement and a command-line option too (script.cpp).
struct Behaviours {
    // A RINGING line every ringing_ms while the far end rings, whatever X says (USR Courier 56K
    // result set X7; ZyXEL U-1496 unless S42 bit 6 is set). 0: none.
    int ringing_ms = 0;
    // CARRIER, PROTOCOL: and COMPRESSION: lines before CONNECT (Rockwell/Conexant and Agere W1).
    bool connect_reports = false;
    // The verbose CONNECT line of a dial, in full: "CONNECT 2400/ARQ/V42BIS" (USR &A3),
    // "CONNECT 2400/LAPM/V42BIS" (Rockwell). Empty: "CONNECT 2400".
    std::string connect_text;
    // Result lines ending in CR alone or LF alone (Hayes: S3 and S4 set otherwise).
    LineEnd line_end = LineEnd::crlf;
    // The echo of command characters (Hayes manual: E1) comes this late, and what follows after
    // it, as from a modem behind a USB or network serial link.
    int late_echo_ms = 0;
    // 8-bit noise from the serial side while the modem resets (USR Sportster, Rockwell chipsets).
    bool reset_noise = false;
    // OK to ATZ this late, deaf until then (Hayes: allow up to 2.6 s; Rockwell: 2 s). Also the
    // reset of a DTR drop under &D3.
    int slow_reset_ms = 0;
    // Input ignored this long after each OK (Hayes: wait before the next command).
    int deaf_after_ok_ms = 0;
    // The escape ends the call at once and the modem says NO CARRIER, instead of keeping it up
    // in command mode as the Hayes manual's escape sequence does.
    bool escape_hangs_up = false;
    // "NO DIAL TONE" (USR Courier and Sportster, Agere) in place of Hayes's "NO DIALTONE".
    bool spaced_dial_tone = false;
    // The dial ends at once in this line instead of its outcome's result, the call not made:
    // a GSM module's "+CME ERROR: SIM PIN required" or "+CME ERROR: 30" (3GPP TS 27.007, the
    // final result of a failed command), an ISDN adapter's "NO MSN/EAZ" (the Linux
    // isdn4linux AT emulator's documentation: no number of its own set). Empty: none.
    std::string final_text;
    // ERROR to every command but a bare AT and ATDT (ESP8266 Wi-Fi modem firmware, whose
    // command set is AT, ATDT host:port and a few of its own).
    bool reset_error = false;
    // DCD never rises: a 3-wire serial line (TTL Wi-Fi modems) or a network port whose device
    // has no DCD wire. The modem's results alone tell of the call.
    bool no_dcd = false;
    // The reports and the CONNECT on one line, "PROTOCOL: LAPM; COMPRESSION: V42B; CONNECT
    // 2400" (ITU-T V.250 leaves the form of intermediate reports to the maker; some modems
    // print them so with reports on).
    bool one_line_connect = false;
    // The commands stored in the modem's profile (as AT&W stores them): what Z and power-on
    // load, and AT&V shows. "&D3" (USR, Hayes: a DTR drop resets), "&C0", "Q1" (USR DIP switch 3),
    // "V0", "S2=128" (escape off), "S12=150", "S7=60" (USR's default). Settings only.
    std::string stored_profile;
};
// Whether `profile` is made of settings the modem takes; false with the reason.
bool check_profile(const std::string& profile, std::string& err);

// What the modem does to the world around it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void to_dte(const std::string& bytes) = 0;   // sent at the modem's speed()
    virtual void to_line(const std::string& bytes) = 0;  // what the far end receives
    virtual void dial(const std::string& number) = 0;    // the owner replies with call_result()
    virtual void on_hook() = 0;                          // the call (or attempt) ended
    virtual void note(Kind k, const std::string& text) = 0;
};

// Bytes sent at one speed and received at another: mangled (never plain ASCII) or lost when
// the sender is much faster, doubled into framing garbage when it is much slower. 0 means
// "same speed".
std::string garble(const std::string& bytes, long sent_at, long received_at);

class Modem {
public:
    Modem(Sink& sink, std::string model_reply, long max_speed);

    // Behaviours of real modems, set before the simulation starts. A factory profile of &C0
    // (DCD always on) and &D0 (DTR ignored), loaded by &F while Z loads the stored &C1&D2.
    void set_factory_c0d0(bool on) { factory_c0d0_ = on; }
    // A serial side locked at one speed (0: autobaud): bytes at any other speed go unheard.
    void lock_speed(long bps);

    // A call is up when the simulation starts: online at `speed`, carrier present.
    void start_online(long speed, ms_t now);
    // Bytes from the terminal side, sent at `dte_speed` (0: whatever the modem expects).
    void from_dte(const std::string& bytes, long dte_speed, ms_t now);
    void set_dtr(bool on, ms_t now);
    // Bytes that reached the modem in the data stream without being data (ip232's DTR
    // commands): while online they break the escape's guard silence like any character.
    void stream_bytes(ms_t now);
    // The far end's bytes, and its hanging up.
    void from_line(const std::string& bytes, ms_t now);
    void far_end_hung_up(ms_t now);
    // The outcome of the number passed to Sink::dial.
    void call_result(Outcome o, ms_t now);
    // Runs timers that are due; next_deadline() is -1 when none is pending.
    void tick(ms_t now);
    ms_t next_deadline() const;

    void set_faults(const Faults& f) {
        faults_ = f;
        report_dcd();
    }
    // Loads the stored profile too; false (and nothing changed) when it is not a profile.
    bool set_behaviours(const Behaviours& b);

    // The DCD line: the carrier under &C1, always on under &C0 (or with that fault).
    bool dcd() const { return !b_.no_dcd && (carrier_ || set_.dcd_mode == 0 || faults_.dcd_always_on); }
    bool online() const { return online_; }
    bool carrier() const { return carrier_; }
    bool dtr() const { return dtr_; }
    long speed() const { return speed_; }
    int reg(int n) const { return n >= 0 && n < 32 ? set_.s[static_cast<std::size_t>(n)] : -1; }

private:
    // What a profile holds: what Z loads, &F resets, &W stores and &V shows.
    struct Settings {
        std::array<int, 32> s{};
        bool echo = true, quiet = false, verbose = true;
        int x = 4, dtr_mode = 2, dcd_mode = 1;  // &D and &C
    };
    // One AT command being executed: its line, where parsing stands, and when.
    struct Cursor {
        const std::string& line;
        std::size_t i;
        ms_t now;
        int number(int dflt);
    };
    enum class Step { more, stop };  // go on with the line, or its result has been given
    struct Command {
        char letter;
        bool ampersand;
        bool setting;  // may stand in a stored profile
        Step (Modem::*run)(Cursor&, char letter);
    };
    static const Command* find_command(char letter, bool ampersand);
    enum class Parse { Idle, GotA, Line };
    static Settings factory_settings();
    void factory();  // &F
    void stored();   // Z, and power-on
    bool load_profile(const std::string& profile);
    void reset(bool answer);  // Z, or a DTR drop under &D3
    void report_dcd();
    void command_byte(std::uint8_t c, long dte_speed, ms_t now);
    void execute(const std::string& line, ms_t now);
    void result(int code, const std::string& text = {}, ms_t delay = 0);
    void report(const std::string& text, int numeric);
    void info(const std::string& text);
    ms_t emit(const std::string& bytes, ms_t delay = 0);
    std::string eol() const;
    void hang_up(const std::string& why, bool report);
    void set_carrier(bool up);
    bool supported(long speed) const;
    void note_unsupported(long speed);
    std::string connect_text() const;
    std::string profile_text(const Settings& p) const;
    int dtr_mode() const { return faults_.ignores_dtr ? 0 : set_.dtr_mode; }

    // The AT commands, one handler each (find_command's table).
    Step flag(Cursor& c, char letter);        // E Q V
    Step result_set(Cursor& c, char letter);  // X
    Step accepted(Cursor& c, char letter);    // M L B C Y: taken, no effect here
    Step nothing(Cursor& c, char letter);     // P T
    Step reset_cmd(Cursor& c, char letter);   // Z
    Step identify(Cursor& c, char letter);    // I
    Step hook(Cursor& c, char letter);        // H
    Step go_online(Cursor& c, char letter);   // O
    Step answer(Cursor& c, char letter);      // A
    Step dial_cmd(Cursor& c, char letter);    // D
    Step sreg(Cursor& c, char letter);        // S
    Step factory_cmd(Cursor& c, char letter);  // &F
    Step dtr_cmd(Cursor& c, char letter);     // &D
    Step dcd_cmd(Cursor& c, char letter);     // &C
    Step write_cmd(Cursor& c, char letter);   // &W
    Step view_cmd(Cursor& c, char letter);    // &V
    Step error();

    Sink& sink_;
    std::string model_reply_;
    long max_speed_;
    long speed_ = 2400;
    Settings set_, stored_;
    Behaviours b_;
    bool loading_ = false, load_failed_ = false;  // running a stored profile's commands
    ms_t now_ = 0;                                // time of the event being handled
    // Output held back (late echo, slow reset): sent in order, each at its time.
    struct Held {
        ms_t due;
        std::string bytes;
    };
    std::deque<Held> held_;
    ms_t deaf_until_ = -1;
    ms_t next_ring_ = -1;
    bool factory_c0d0_ = false;
    long locked_ = 0;
    bool dcd_reported_ = false;
    bool dtr_ = true;
    bool carrier_ = false, online_ = false, dialing_ = false;
    ms_t dial_deadline_ = -1;  // carrier wait (S7) runs out
    Parse parse_ = Parse::Idle;
    std::string line_, last_line_;
    bool overflow_ = false;
    // Escape detection while online.
    ms_t last_rx_ = 0, last_plus_ = 0, escape_due_ = -1;
    int plus_count_ = 0;
    Faults faults_;
};

}  // namespace modemsim
