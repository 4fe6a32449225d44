// The simulated Hayes-compatible modem: command and online modes, the AT command set, result
// codes, the escape sequence with its guard times, DTR and carrier, and the DTE speed. Pure
// state machine: time comes in as arguments and everything it does goes out through a Sink.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace modemsim {

using ms_t = std::int64_t;

// What a dialled number does.
enum class Outcome { answer, busy, no_answer, no_carrier, no_dialtone, silence };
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

    // The DCD line: the carrier under &C1, always on under &C0 (or with that fault).
    bool dcd() const { return carrier_ || dcd_mode_ == 0 || faults_.dcd_always_on; }
    bool online() const { return online_; }
    bool carrier() const { return carrier_; }
    bool dtr() const { return dtr_; }
    long speed() const { return speed_; }
    int reg(int n) const { return n >= 0 && n < 32 ? s_[static_cast<std::size_t>(n)] : -1; }

private:
    enum class Parse { Idle, GotA, Line };
    void defaults();
    void factory();      // &F
    void stored();       // Z, and power-on
    void report_dcd();
    void command_byte(std::uint8_t c, long dte_speed, ms_t now);
    void execute(const std::string& line, ms_t now);
    void result(int code);
    void info(const std::string& text);
    void hang_up(const std::string& why, bool report);
    void set_carrier(bool up);
    bool supported(long speed) const;
    void note_unsupported(long speed);
    std::string connect_text() const;
    int dtr_mode() const { return faults_.ignores_dtr ? 0 : dtr_mode_; }

    Sink& sink_;
    std::string model_reply_;
    long max_speed_;
    long speed_ = 2400;
    std::array<int, 32> s_{};
    bool echo_ = true, quiet_ = false, verbose_ = true;
    int x_ = 4, dtr_mode_ = 2, dcd_mode_ = 1;  // &D and &C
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
