// The modem and caller simulator: an RFC 2217 (or ip232) server on loopback whose serial port
// is a Hayes modem on a simulated phone line, with the caller and the far ends of dialled
// numbers played by scripts or by the program using it. Owns its sockets and its one thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem.hpp"

namespace modemsim {

// The modem's serial side: an RFC 2217 or ip232 server, or a new pseudo-terminal (no
// modem-control lines, as a soft modem or a 3-wire serial line offers).
enum class Protocol { rfc2217, ip232, pty };

// One action of a far end: wait until `wait_for` has arrived (since the previous step's
// match; empty: no wait), then `delay_ms`, then type `send`, then hang up if asked.
struct Step {
    std::string wait_for;
    int delay_ms = 0;
    std::string send;
    bool hang_up = false;
};

// What happens when a number is dialled, `delay_ms` after the dial command.
struct Number {
    Outcome outcome = Outcome::answer;
    int delay_ms = 2000;
    std::vector<Step> script;  // the answerer's actions once connected
};

struct Config {
    Protocol protocol = Protocol::rfc2217;
    std::string host = "127.0.0.1";
    int port = 0;                      // 0: any free port
    std::string pty_link;              // pty: a symlink made here to the pty's device (optional)
    bool caller_on_line = true;        // a call is up when the door starts
    long caller_speed = 2400;
    long max_speed = 2400;             // fastest DTE speed the modem autobauds to
    std::string model_reply = "2400";  // the answer to ATI0
    std::vector<Step> caller;
    std::map<std::string, Number> numbers;  // keyed by the digits dialled ("15551234")
    Number other_numbers{Outcome::no_carrier, 2000, {}};
    bool refuse_comport = false;       // refuse COM port control, like a plain Telnet server
    Faults faults;                     // the modem's misbehaviours (none by default)
    Behaviours behaviours;             // ways of real modems, each from its manual (none by default)
    // Real modems' ways: &F loads &C0&D0 (Z the stored &C1&D2); every dial's outcome comes at
    // once, as from a network modem; the serial side locked at one speed (0: autobaud).
    bool factory_c0d0 = false;
    bool instant_dial = false;
    long locked_speed = 0;
};

struct LogEntry {
    ms_t t_ms;  // since the simulator started
    Kind kind;
    std::string text;
};

struct LineState {
    bool connected = false;  // a client is attached
    bool dtr = true, rts = true, dcd = false, online = false;
    long client_baud = 0;  // 0 until the client sets one
    int data_bits = 8;
    char parity = 'N';
    int stop_bits = 1;
    std::string flow = "none";
    long modem_speed = 0;
};

class Simulator {
public:
    explicit Simulator(Config c);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens and starts serving; false with a reason when the address cannot be bound.
    bool start(std::string* err = nullptr);
    void stop();
    int port() const { return port_; }
    std::string url() const;  // "rfc2217://127.0.0.1:PORT", "ip232://...", or the pty's device

    std::vector<LogEntry> log() const;
    // Waits (up to timeout_ms) until pred holds for the log; returns whether it did. The
    // predicates run under the simulator's lock: they must not call the simulator.
    bool wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred, int timeout_ms) const;
    // Waits for an entry of kind k whose text contains `text`.
    bool wait_log(Kind k, const std::string& text, int timeout_ms) const;
    // Everything a far end ("caller", or the digits of a dialled number) has received.
    std::string received(const std::string& party) const;
    bool wait_received(const std::string& party, const std::string& text, int timeout_ms) const;
    LineState state() const;
    bool wait_state(const std::function<bool(const LineState&)>& pred, int timeout_ms) const;

    // The far end now on line types, or hangs up.
    void far_end_send(const std::string& bytes);
    void far_end_hang_up();

    // Called for every log entry as it is made (from the simulator's thread); set before start.
    void on_log(std::function<void(const LogEntry&)> f);
    // Called with what a far end receives (party, bytes); set before start.
    void on_far_end(std::function<void(const std::string&, const std::string&)> f);

private:
    // The pty's master becomes the one client for good; the device's own end is held open so
    // the pty outlives its users. A link is made only where nothing is, or over an old link.
    bool open_pty(std::string* err);
    bool listen_on(std::string* err);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Formats a log entry as one readable line: "  12.345 command ATQ0Z".
std::string format_entry(const LogEntry& e);

// What the person at the far end notices of a log entry (the phone ringing, the call
// connecting, the line hung up), as a short line; empty for everything else.
std::string far_end_notice(const LogEntry& e);

// The far end's screen at a terminal: the bytes the far end receives, and notices each on a
// line of their own, "[like this]", never run into what the door wrote.
class FarEndScreen {
public:
    explicit FarEndScreen(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
    void show(const std::string& bytes);
    void notice(const std::string& text);  // nothing for an empty text

private:
    std::function<void(const std::string&)> out_;
    bool at_line_start_ = true;
};

}  // namespace modemsim
