/*
 * Turns a raw TCP byte stream into serial-line data plus Telnet commands, and back again, over a
 * non-blocking socket. Received bytes go through the decoder, which separates data from events;
 * negotiation events go to the negotiator, which appends its replies to an output buffer. The
 * encoders append to such buffers too, and the link queues them as control or data chunks. The
 * socket is touched only by the link: the codec half works purely on buffers. The link must be
 * connected before its queue can be flushed, and queued bytes leave only when it is flushed or
 * drained.
 */
#include "telnet.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.hpp"

namespace kit::telnet {

namespace {

// Four characters and the terminator always fit the buffer, for example 0x0A for 10.
std::string hex(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

}  // namespace

void Decoder::error(std::vector<Event>& events, std::string text) {
    Event e{Event::Error, 0, {}, std::move(text)};
    events.push_back(std::move(e));
}

// A state machine run one byte at a time, with all progress kept in members, so a call may end in
// the middle of a command. Both outputs are appended to, never cleared. They are separate lists,
// so the position of an event relative to the data around it is not kept.
void Decoder::feed(const std::uint8_t* p, std::size_t n, Bytes& data, std::vector<Event>& events) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = p[i];
        bool again = true;
        // Normally runs once per byte. A state that finds the byte belongs to something else
        // changes state and sets the flag, so the same byte is read again there.
        while (again) {
            again = false;
            switch (state_) {
            case State::Data:
                if (b == IAC)
                    state_ = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                // Set first because most outcomes return to plain data; only a verb or a
                // subnegotiation start overrides it.
                state_ = State::Data;
                if (b == IAC) {
                    data.push_back(IAC);
                } else if (b >= WILL && b <= DONT) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    state_ = State::SbOption;
                } else if (b == SE) {
                    // Nothing is open here to be ended, so the pair is reported and dropped, and
                    // decoding goes on with data.
                    error(events, "IAC SE outside a subnegotiation");
                } else if (b < SE) {
                    error(events, "invalid Telnet command " + hex(b) + " after IAC");
                }
                // NOP, data mark, break, GA and the like carry nothing for a serial line.
                break;
            case State::Verb: {
                static const Event::Kind kinds[] = {Event::Will, Event::Wont, Event::Do, Event::Dont};
                // The table follows the numeric order of the verbs, which the range check before
                // this state guarantees: DO is 253, and 253 - 251 = 2 picks Event::Do.
                events.push_back(Event{kinds[verb_ - WILL], b, {}, {}});
                state_ = State::Data;
                break;
            }
            case State::SbOption:
                sb_option_ = b;
                // Starts empty for each subnegotiation, since one abandoned for its length leaves
                // its first bytes behind.
                sb_.clear();
                state_ = State::SbData;
                break;
            case State::SbData:
                if (b == IAC) {
                    state_ = State::SbIac;
                } else if (sb_.size() >= MAX_SUB) {
                    error(events, "subnegotiation for option " + std::to_string(sb_option_) +
                                      " longer than " + std::to_string(MAX_SUB) + " bytes");
                    state_ = State::SbDiscard;
                } else {
                    sb_.push_back(b);
                }
                break;
            case State::SbIac:
                if (b == IAC) {
                    state_ = State::SbData;
                    // A doubled 0xFF counts as one value byte, so it needs the same limit test as
                    // any other.
                    if (sb_.size() >= MAX_SUB) {
                        error(events, "subnegotiation for option " + std::to_string(sb_option_) +
                                          " longer than " + std::to_string(MAX_SUB) + " bytes");
                        state_ = State::SbDiscard;
                    } else {
                        sb_.push_back(IAC);
                    }
                } else if (b == SE) {
                    events.push_back(Event{Event::Sub, sb_option_, std::move(sb_), {}});
                    // A moved-from vector has no guaranteed content, so it is emptied explicitly
                    // before reuse.
                    sb_.clear();
                    state_ = State::Data;
                } else {
                    // The subnegotiation never ended properly: report it and read the
                    // byte as the command it most likely starts.
                    error(events, "unterminated subnegotiation for option " +
                                      std::to_string(sb_option_) + " (IAC " + hex(b) + " inside it)");
                    sb_.clear();
                    // With IAC DO inside the value, 253 is above 240, so the byte is reread as a
                    // verb after IAC. With IAC 0x41 the byte is no command, so it is reread as
                    // data and reaches the caller.
                    state_ = b > SE ? State::Iac : State::Data;
                    again = true;
                }
                break;
            case State::SbDiscard:
                // The error was raised once on entering this state; the rest of the value is
                // skipped silently, watching only for its end.
                if (b == IAC) state_ = State::SbDiscardIac;
                break;
            case State::SbDiscardIac:
                if (b == SE) {
                    state_ = State::Data;
                } else if (b == IAC) {
                    // A doubled 0xFF is part of the value being skipped and must not be taken for
                    // its end.
                    state_ = State::SbDiscard;
                } else {
                    // Another command cuts the skipped value short. The IAC has already been
                    // consumed, so rereading the byte in this state keeps that command from being
                    // lost.
                    state_ = State::Iac;
                    again = true;
                }
                break;
            }
        }
    }
}

// The source must not lie inside the output buffer, because appending can move the buffer's
// storage.
void put_data(Bytes& out, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        if (p[i] == IAC) out.push_back(IAC);
    }
}

void put_verb(Bytes& out, std::uint8_t verb, std::uint8_t option) {
    out.push_back(IAC);
    out.push_back(verb);
    out.push_back(option);
}

void put_sub(Bytes& out, std::uint8_t option, const Bytes& value) {
    out.push_back(IAC);
    out.push_back(SB);
    out.push_back(option);
    put_data(out, value.data(), value.size());
    out.push_back(IAC);
    out.push_back(SE);
}

// The command travels as the first byte of the value, so it gets the same escaping. Command 1 with
// be32(9600) gives FF FA 2C 01 00 00 25 80 FF F0.
void put_cpc(Bytes& out, std::uint8_t command, const Bytes& value) {
    Bytes v;
    v.reserve(value.size() + 1);
    v.push_back(command);
    v.insert(v.end(), value.begin(), value.end());
    put_sub(out, OPT_COMPORT, v);
}

// Most significant byte first whatever the host's byte order: 115200 is 0x0001C200 and gives 00 01
// C2 00.
Bytes be32(std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Negotiator::Negotiator(std::vector<std::uint8_t> ours, std::vector<std::uint8_t> theirs) {
    for (auto o : ours) ok_us_[o] = true;
    for (auto o : theirs) ok_them_[o] = true;
}

void Negotiator::offer(Bytes& out, std::uint8_t option) {
    // An option already asked for or enabled is not sent again, so repeated calls are harmless.
    if (us_[option] != Off) return;
    us_[option] = Asked;
    put_verb(out, WILL, option);
}

void Negotiator::ask(Bytes& out, std::uint8_t option) {
    if (them_[option] != Off) return;
    them_[option] = Asked;
    put_verb(out, DO, option);
}

// Each option has two independent states, one for our side (Do and Dont) and one for the peer's
// (Will and Wont); the two halves mirror each other.
void Negotiator::handle(const Event& e, Bytes& out) {
    std::uint8_t o = e.option;
    switch (e.kind) {
    case Event::Do:
        if (us_[o] == On) break;
        if (ok_us_[o]) {
            // If we had already asked, our WILL is on the wire and this DO is its answer. Replying
            // again could set off an endless exchange, so only an unprompted DO gets a WILL.
            if (us_[o] == Off) put_verb(out, WILL, o);
            us_[o] = On;
        } else {
            put_verb(out, WONT, o);
        }
        break;
    case Event::Dont:
        // Must look at the state before it is reset below: only a DONT that answers our own offer
        // counts as a refusal, not one that ends an enabled option.
        if (us_[o] == Asked) refused_us_[o] = true;
        if (us_[o] == On) put_verb(out, WONT, o);
        us_[o] = Off;
        break;
    case Event::Will:
        if (them_[o] == On) break;
        if (ok_them_[o]) {
            if (them_[o] == Off) put_verb(out, DO, o);
            them_[o] = On;
        } else {
            put_verb(out, DONT, o);
        }
        break;
    case Event::Wont:
        if (them_[o] == Asked) refused_them_[o] = true;
        if (them_[o] == On) put_verb(out, DONT, o);
        them_[o] = Off;
        break;
    default:
        break;
    }
}

std::string cpc_name(std::uint8_t command) {
    static const char* const names[] = {
        "SIGNATURE",           "SET-BAUDRATE",         "SET-DATASIZE",       "SET-PARITY",
        "SET-STOPSIZE",        "SET-CONTROL",          "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
        "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME",   "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
        "PURGE-DATA"};
    // Folds server replies onto the client's numbers: 101 becomes 1, SET-BAUDRATE. An unknown
    // command is reported with its original number, so 113 reads "command 113".
    std::uint8_t c = command >= CPC_SERVER_OFFSET ? static_cast<std::uint8_t>(command - CPC_SERVER_OFFSET) : command;
    if (c < sizeof names / sizeof names[0]) return names[c];
    return "command " + std::to_string(command);
}

std::string describe_sub(const Event& e) {
    std::string s = "option " + std::to_string(e.option);
    // The command byte names the message but is still listed with the values, as in "SET-BAUDRATE
    // [101 0 0 37 128]".
    if (e.option == OPT_COMPORT && !e.value.empty()) s = cpc_name(e.value[0]);
    s += " [";
    for (std::size_t i = 0; i < e.value.size(); ++i) {
        if (i > 0) s += ' ';
        s += std::to_string(e.value[i]);
    }
    return s + "]";
}

// Requires head to be no larger than the buffer's size, or the subtraction wraps round.
std::size_t take_front(Bytes& rx, std::size_t& head, std::uint8_t* buf, std::size_t n) {
    std::size_t have = rx.size() - head;
    std::size_t k = have < n ? have : n;
    for (std::size_t i = 0; i < k; ++i) buf[i] = rx[head + i];
    head += k;
    if (head == rx.size()) {
        rx.clear();
        head = 0;
    } else if (head >= 4096) {
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(head));
        head = 0;
    }
    return k;
}

}  // namespace kit::telnet

namespace kit::net {

bool split_host_port(const std::string& rest, std::string& host, int& port, std::string& err) {
    std::string p;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            err = "\"" + rest + "\" is not [address]:port";
            return false;
        }
        // For "[::1]:2300" the bracket closes at index 4, so the host is "::1" and the port text
        // starts at index 6.
        host = rest.substr(1, close - 1);
        p = rest.substr(close + 2);
    } else {
        // The last colon is used, so whatever precedes it, colons included, becomes the host.
        auto colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            err = "\"" + rest + "\" is not host:port";
            return false;
        }
        host = rest.substr(0, colon);
        p = rest.substr(colon + 1);
    }
    long v = 0;
    bool ok = !p.empty() && p.size() <= 5;
    for (char c : p) {
        if (c < '0' || c > '9') ok = false;
        else if (ok) v = v * 10 + (c - '0');  // at most five digits: no overflow
    }
    if (!ok || v < 1 || v > 65535) {
        err = "bad port number \"" + p + "\" in \"" + rest + "\" (1 to 65535)";
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

Link::~Link() {
    if (fd_ >= 0) ::close(fd_);
}

bool Link::connect(const std::string& rest, int timeout_ms, std::string& err) {
    std::string host;
    int port = 0;
    if (!split_host_port(rest, host, port, err)) return false;
    peer_ = rest;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (g != 0) {
        err = "cannot find host " + host + ": " + gai_strerror(g);
        return false;
    }
    // One deadline covers all the addresses tried, not each in turn. It starts after the name
    // lookup, whose time is not counted.
    ms_t deadline = now_ms() + timeout_ms;
    int last = ETIMEDOUT;
    for (addrinfo* a = res; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd pf{fd, POLLOUT, 0};
            ms_t left = deadline - now_ms();
            int pr = poll(&pf, 1, left > 0 ? static_cast<int>(left) : 0);
            if (pr <= 0) {
                errno = ETIMEDOUT;
            } else {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // Writability only says that the attempt has finished; the socket's pending error
                // says whether it succeeded.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                errno = soerr;
                rc = soerr == 0 ? 0 : -1;
            }
        }
        if (rc == 0) {
            fd_ = fd;
        } else {
            // Saved before closing the socket, since close can change errno.
            last = errno;
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    if (fd_ < 0) {
        if (last == ECONNREFUSED)
            err = "connection refused by " + rest + " (is the server running?)";
        else if (last == ETIMEDOUT)
            err = "no answer from " + rest + " within " + std::to_string(timeout_ms / 1000) + " s";
        else
            err = "cannot connect to " + rest + ": " + std::strerror(last);
        return false;
    }
    // Commands go out a character at a time with guard times around them: no coalescing delay.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void Link::queue_control(const telnet::Bytes& b) {
    if (!b.empty()) out_.push_back(Chunk{b, 0, false, false});
}

void Link::queue_data(const telnet::Bytes& encoded, std::size_t data_count) {
    if (encoded.empty()) return;
    // The count is of bytes before escaping, so it must match the encoded form: FF FF 41 carries
    // 2.
    out_.push_back(Chunk{encoded, 0, true, false});
    unsent_data_ += static_cast<long>(data_count);
}

// Turns bytes on the wire back into caller bytes. For FF FF 41, the first FF only sets the flag,
// the second counts one and 41 counts another. The flag lives in the chunk, so a send may stop
// between the two halves of a pair.
void Link::account_sent(Chunk& c, std::size_t k) {
    for (std::size_t i = c.sent; i < c.sent + k; ++i) {
        if (!c.data) continue;
        if (c.half_escape) {
            c.half_escape = false;
            --unsent_data_;
        } else if (c.bytes[i] == telnet::IAC) {
            c.half_escape = true;
        } else {
            --unsent_data_;
        }
    }
    c.sent += k;
}

bool Link::flush(std::string& err) {
    if (fd_ < 0) {
        err = "connection to " + peer_ + " is closed";
        return false;
    }
    std::size_t done = 0;
    for (; done < out_.size(); ++done) {
        Chunk& c = out_[done];
        while (c.sent < c.bytes.size()) {
            ssize_t r = ::send(fd_, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Removes only the chunks sent completely; the current one stays first with
                    // its position, and the next flush resumes there. A full socket buffer is not
                    // a failure, hence true.
                    out_.erase(out_.begin(), out_.begin() + static_cast<long>(done));
                    return true;
                }
                err = errno == EPIPE || errno == ECONNRESET ? "connection closed by " + peer_
                                                            : "send to " + peer_ + ": " + std::strerror(errno);
                return false;
            }
            account_sent(c, static_cast<std::size_t>(r));
        }
    }
    out_.clear();
    return true;
}

bool Link::drain(int timeout_ms, std::string& err) {
    ms_t deadline = now_ms() + timeout_ms;
    while (true) {
        if (!flush(err)) return false;
        if (out_.empty()) return true;
        ms_t left = deadline - now_ms();
        if (left <= 0) {
            err = "sending to " + peer_ + " made no progress";
            return false;
        }
        pollfd pf{fd_, POLLOUT, 0};
        // The result is not needed: the loop flushes again and checks the deadline itself, so a
        // timeout or an interrupted wait is handled there.
        poll(&pf, 1, static_cast<int>(left));
    }
}

void Link::drop_unsent_data() {
    std::vector<Chunk> keep;
    for (Chunk& c : out_) {
        if (!c.data) {
            keep.push_back(std::move(c));
        } else if (c.sent > 0) {
            // Begun on the wire: finish what was started, including the second half of a 0xFF.
            std::size_t end = c.sent + (c.half_escape ? 1 : 0);
            // Cutting the pair in half would make the peer read the next queued byte as a command.
            // With FF FF 41 and one byte sent, two bytes are kept.
            c.bytes.resize(end);
            keep.push_back(std::move(c));
        }
    }
    out_ = std::move(keep);
    // Counted afresh: the only caller bytes left unsent are those whose second 0xFF is still to
    // go, one per such chunk.
    unsent_data_ = 0;
    for (const Chunk& c : out_)
        if (c.data && c.half_escape) ++unsent_data_;
}

// The buffer size must be above zero, because a result of 0 from recv is taken as the peer having
// closed.
long Link::receive(std::uint8_t* buf, std::size_t n, std::string& err) {
    if (fd_ < 0) {
        err = "connection to " + peer_ + " is closed";
        return -1;
    }
    while (true) {
        ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r == 0) {
            err = "connection closed by " + peer_;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        err = errno == ECONNRESET ? "connection closed by " + peer_ : "receive from " + peer_ + ": " + std::strerror(errno);
        return -1;
    }
}

bool Link::wait_readable(int timeout_ms) const {
    if (fd_ < 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    // Also true on a hang-up or socket error, which the following receive then reports. A negative
    // timeout becomes 0, as poll would otherwise wait for ever.
    return poll(&pf, 1, timeout_ms > 0 ? timeout_ms : 0) > 0;
}

// Does not flush: chunks still queued are discarded, so drain first if they matter. Input is read
// away before closing because closing a TCP socket with unread input can reset the connection and
// lose data the peer has not yet read.
void Link::close_gracefully(int timeout_ms) {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    ms_t deadline = now_ms() + timeout_ms;
    std::uint8_t sink[512];
    while (true) {
        ms_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left)) <= 0) break;
        ssize_t r = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(fd_);
    // Keeps the destructor from closing the same number again, and makes later calls to flush and
    // receive report a closed connection.
    fd_ = -1;
    out_.clear();
    unsent_data_ = 0;
}

}  // namespace kit::net
