// The Telnet and COM Port Control (RFC 2217) codec, shared by the kit's network client and the
// modem simulator's server: a byte-stream decoder, an option negotiator and encoders (no I/O).
// Also the TCP link both network backends send and receive through (one socket each).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit::telnet {

using Bytes = std::vector<std::uint8_t>;

enum : std::uint8_t {
    SE = 240,
    NOP = 241,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

enum : std::uint8_t { OPT_BINARY = 0, OPT_SGA = 3, OPT_COMPORT = 44 };

// COM Port Control commands as the client sends them; the server answers with the same + 100.
enum : std::uint8_t {
    CPC_SIGNATURE = 0,
    CPC_SET_BAUDRATE = 1,
    CPC_SET_DATASIZE = 2,
    CPC_SET_PARITY = 3,
    CPC_SET_STOPSIZE = 4,
    CPC_SET_CONTROL = 5,
    CPC_NOTIFY_LINESTATE = 6,
    CPC_NOTIFY_MODEMSTATE = 7,
    CPC_FLOWCONTROL_SUSPEND = 8,
    CPC_FLOWCONTROL_RESUME = 9,
    CPC_SET_LINESTATE_MASK = 10,
    CPC_SET_MODEMSTATE_MASK = 11,
    CPC_PURGE_DATA = 12,
    CPC_SERVER_OFFSET = 100,
};

// SET-CONTROL values.
enum : std::uint8_t {
    CTL_ASK_FLOW = 0,
    CTL_FLOW_NONE = 1,
    CTL_FLOW_XONXOFF = 2,
    CTL_FLOW_HARDWARE = 3,
    CTL_ASK_DTR = 7,
    CTL_DTR_ON = 8,
    CTL_DTR_OFF = 9,
    CTL_ASK_RTS = 10,
    CTL_RTS_ON = 11,
    CTL_RTS_OFF = 12,
};

// NOTIFY-MODEMSTATE bits.
enum : std::uint8_t { MS_CD = 0x80, MS_RI = 0x40, MS_DSR = 0x20, MS_CTS = 0x10, MS_DELTA_CD = 0x08 };

// Longest subnegotiation value we accept; COM Port Control values are a few bytes, and a
// signature text fits comfortably. Anything longer is treated as garbage.
constexpr std::size_t MAX_SUB = 128;

struct Event {
    enum Kind { Will, Wont, Do, Dont, Sub, Error };
    Kind kind;
    std::uint8_t option = 0;
    Bytes value;        // Sub: the bytes after the option, unescaped
    std::string error;  // Error: what was wrong
};

// Splits a Telnet byte stream into data and events. Input may be cut anywhere: a command or
// subnegotiation split across feeds is completed by the next feed.
class Decoder {
public:
    void feed(const std::uint8_t* p, std::size_t n, Bytes& data, std::vector<Event>& events);
    // True while a command or subnegotiation has begun but not ended.
    bool partial() const { return state_ != State::Data; }

private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac, SbDiscard, SbDiscardIac };
    void error(std::vector<Event>& events, std::string text);
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    Bytes sb_;
};

// Appends data with every 0xFF doubled.
void put_data(Bytes& out, const std::uint8_t* p, std::size_t n);

// Moves up to n received bytes from `rx` (consumed up to `head`) into buf and returns how
// many; the consumed front is dropped now and then so the buffer does not grow without end.
std::size_t take_front(Bytes& rx, std::size_t& head, std::uint8_t* buf, std::size_t n);
void put_verb(Bytes& out, std::uint8_t verb, std::uint8_t option);
// IAC SB option value... IAC SE, with 0xFF inside the value doubled.
void put_sub(Bytes& out, std::uint8_t option, const Bytes& value);
// A COM Port Control subnegotiation: command then value.
void put_cpc(Bytes& out, std::uint8_t command, const Bytes& value);
Bytes be32(std::uint32_t v);

// Option negotiation for one side of a connection: which options we will enable on our side
// (WILL) and accept on theirs (DO), with the answers the protocol requires and no loops
// (a reply only when a state changes).
class Negotiator {
public:
    Negotiator(std::vector<std::uint8_t> ours, std::vector<std::uint8_t> theirs);
    // We offer an option of ours (WILL) or ask for one of theirs (DO).
    void offer(Bytes& out, std::uint8_t option);
    void ask(Bytes& out, std::uint8_t option);
    // Handles a Will/Wont/Do/Dont event, appending any reply to `out`.
    void handle(const Event& e, Bytes& out);
    bool us(std::uint8_t option) const { return us_[option] == On; }
    bool them(std::uint8_t option) const { return them_[option] == On; }
    // The peer said DONT to an option of ours or WONT to one of theirs that we wanted.
    bool refused_us(std::uint8_t option) const { return refused_us_[option]; }
    bool refused_them(std::uint8_t option) const { return refused_them_[option]; }

private:
    enum St : std::uint8_t { Off, Asked, On };
    std::array<bool, 256> ok_us_{}, ok_them_{};
    std::array<St, 256> us_{}, them_{};
    std::array<bool, 256> refused_us_{}, refused_them_{};
};

// Readable names for logs and error messages.
std::string cpc_name(std::uint8_t command);
std::string describe_sub(const Event& e);

}  // namespace kit::telnet

namespace kit::net {

// Splits "host:port" (or "[v6]:port"); false with a reason when malformed.
bool split_host_port(const std::string& rest, std::string& host, int& port, std::string& err);

// A connected TCP socket with a send queue that never blocks the caller and counts the
// caller's data bytes still waiting to leave (the peer is never asked for that figure).
class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();
    // Connects within timeout_ms; false with a reason ("connection refused by ...").
    bool connect(const std::string& rest, int timeout_ms, std::string& err);
    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    // Queues protocol bytes (commands) or encoded data carrying `data_count` caller bytes, where
    // a data 0xFF appears doubled.
    void queue_control(const telnet::Bytes& b);
    void queue_data(const telnet::Bytes& encoded, std::size_t data_count);
    // Sends what the socket takes now; false (with err) when the connection failed.
    bool flush(std::string& err);
    // Flushes, waiting for the socket up to timeout_ms.
    bool drain(int timeout_ms, std::string& err);
    long unsent_data() const { return unsent_data_; }
    // Discards data not yet begun on the wire; commands stay queued.
    void drop_unsent_data();
    // Takes what has arrived: a count, 0 when nothing, -1 with err when closed or failed.
    long receive(std::uint8_t* buf, std::size_t n, std::string& err);
    // Blocks up to timeout_ms for input; true when readable.
    bool wait_readable(int timeout_ms) const;
    // Half-closes, waits briefly for the peer's end (discarding input), and closes.
    void close_gracefully(int timeout_ms);

private:
    struct Chunk {
        telnet::Bytes bytes;
        std::size_t sent = 0;
        bool data = false;
        bool half_escape = false;  // sent the first 0xFF of a doubled pair
    };
    void account_sent(Chunk& c, std::size_t k);
    int fd_ = -1;
    std::string peer_;
    std::vector<Chunk> out_;
    long unsent_data_ = 0;
};

}  // namespace kit::net
