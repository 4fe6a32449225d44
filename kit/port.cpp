/*
 * Runs a table of ports, each with an input ring and an output queue in front of a backend, and
 * answers callers with A1_ codes. Nothing here works in the background: bytes move only when a
 * call runs pump_in or pump_out, so a port must be read, written or polled to make progress.
 * open_a1 fills a port's record and close_a1 resets it; the input and output calls between them
 * pass check() first. A failed device marks its port dead until it is closed, and the record then
 * answers in its place. The tables are process-wide and have no lock, so calls must not overlap
 * between threads.
 */
#include "port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "backend.hpp"
#include "clock.hpp"

namespace {

constexpr int PORTS = 4;  // COM1-COM4, mapped through QUOR_COMn
constexpr int NAMED = 4;  // lines named for this run, numbered after them

struct Port {
    // Set exactly while the port is open. check() tests it, and the helpers that take a Port use
    // it without testing, except collect_notice.
    std::unique_ptr<kit::Backend> be;
    kit::LineSettings ls;
    // Index into the rates of baud_of_code, where 5 is 2400. getbaud_a1 reports this and not
    // ls.baud, so the two must be changed together.
    int baud_code = 5;
    int close_state = 0;  // bit 0 DTR, bit 1 RTS kept raised after the close; bit 2 HUPCL left as found
    bool dtr = false;
    bool dead = false;         // the device failed: report once, then read as silent
    bool dead_reported = false;
    std::vector<std::uint8_t> in;  // input queue (ring)
    // in_head is the oldest unread byte; the next one to arrive goes in_count places after it,
    // wrapping at in.size().
    std::size_t in_head = 0, in_count = 0;
    std::vector<std::uint8_t> out;  // bytes the device has not taken yet
    // The line being received, for the modem's NO CARRIER: on a line without the carrier
    // wire, the modem's words are all that tell of a call's end.
    char said[10] = {};
    std::size_t said_len = 0;
    bool said_long = false;
    unsigned no_carrier = 0;
    // Bounds the backend's unsent bytes and `out` together, as queued() adds them up.
    std::size_t out_cap = 128;
    std::string open_error;
    std::string open_brief;
    std::string notice;
    unsigned opens = 0;  // successful opens so far
};

// Indexed by port number: 0 stays unused, 1 to 4 are the COM ports and 5 to 8 the named lines.
std::array<Port, PORTS + NAMED + 1> ports;

// What a named port stands for: a device string, or a descriptor passed open (fd >= 0).
struct Named {
    // Empty marks a free slot, so a named line must have a non-empty text even when it is used
    // through fd.
    std::string device;
    int fd = -1;
};
std::array<Named, NAMED> named;

bool is_com(int port) { return port >= 1 && port <= PORTS; }

// Port 6 is named[1]. Gives nullptr for a COM port, a number out of range or a slot not yet named.
Named* named_of(int port) {
    if (port <= PORTS || port > PORTS + NAMED) return nullptr;
    Named& n = named[static_cast<std::size_t>(port - PORTS - 1)];
    return n.device.empty() ? nullptr : &n;
}

bool valid(int port) { return is_com(port) || named_of(port) != nullptr; }

// The same device and descriptor get the same number again. Slots fill from the front and are not
// freed here, so a known entry is met before a free one. The third different name becomes port 7;
// a fifth finds no slot and gets 0, which is no valid port.
int add_named(const std::string& device, int fd) {
    for (int i = 0; i < NAMED; ++i) {
        Named& n = named[static_cast<std::size_t>(i)];
        if (n.device.empty() || (n.device == device && n.fd == fd)) {
            n.device = device;
            n.fd = fd;
            return PORTS + 1 + i;
        }
    }
    return 0;
}

void add_notice(Port& p, const std::string& text) {
    if (text.empty()) return;
    if (!p.notice.empty()) p.notice += '\n';
    p.notice += text;
}

void collect_notice(Port& p) {
    if (p.be) add_notice(p, p.be->take_notice());
}

void mark_dead(Port& p) {
    // The test comes before dead is set, so the loss is put in the notices once however often the
    // failure is met.
    if (!p.dead) add_notice(p, "line lost: " + p.be->last_error());
    p.dead = true;
}

// Counts lines that are exactly NO CARRIER. The text may arrive in pieces, since said and said_len
// last between calls. With "NO CARRIER\r\n" the \r counts it and empties the buffer, so the \n
// finds length 0 and does not count it again. "NO CARRIER 1" runs past ten bytes, sets said_long
// and is not counted.
void note_said(Port& p, std::uint8_t b) {
    if (b == '\r' || b == '\n') {
        if (!p.said_long && p.said_len == sizeof p.said && std::memcmp(p.said, "NO CARRIER", sizeof p.said) == 0)
            ++p.no_carrier;
        p.said_len = 0;
        p.said_long = false;
    } else if (p.said_len < sizeof p.said) {
        p.said[p.said_len++] = static_cast<char>(b);
    } else {
        p.said_long = true;
    }
}

// Moves what the device has received into the input queue, as far as there is room.
void pump_in(Port& p) {
    if (p.dead) return;
    // When the ring is full nothing more is read, and the rest waits in the backend until the
    // caller has made room.
    while (p.in_count < p.in.size()) {
        std::uint8_t tmp[128];
        std::size_t space = p.in.size() - p.in_count;
        long n = p.be->read_some(tmp, space < sizeof tmp ? space : sizeof tmp);
        if (n < 0) {
            mark_dead(p);
            break;
        }
        if (n == 0) break;
        for (long i = 0; i < n; ++i) {
            // In a ring of 1024 with in_head 1000 and in_count 30, the byte goes to 1030 % 1024 =
            // 6.
            p.in[(p.in_head + p.in_count) % p.in.size()] = tmp[i];
            ++p.in_count;
            note_said(p, tmp[i]);
        }
    }
    collect_notice(p);
}

void pump_out(Port& p) {
    if (p.dead || p.out.empty()) return;
    long n = p.be->write_some(p.out.data(), p.out.size());
    if (n < 0) {
        mark_dead(p);
        p.out.clear();
        return;
    }
    // The device may take only part, or nothing; what is left stays in order for the next call.
    p.out.erase(p.out.begin(), p.out.begin() + n);
}

// Pushes output on before counting, so calling it repeatedly is what drains the queue in close_a1.
// A dead port counts as empty, which ends any wait for it.
long queued(Port& p) {
    pump_out(p);
    if (p.dead) return 0;
    long q = p.be->queued();
    return (q > 0 ? q : 0) + static_cast<long>(p.out.size());
}

int check(int port) {
    if (!valid(port)) return A1_BADPORT;
    if (!ports[port].be) return A1_NOTOPEN;
    return A1_OK;
}

int apply(Port& p) { return p.be->configure(p.ls) == 0 ? A1_OK : A1_BADVALUE; }

}  // namespace

long baud_of_code(int code) {
    static const long rates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return code >= 0 && code < static_cast<int>(std::size(rates)) ? rates[code] : 0;
}

// Walks the codes until baud_of_code gives 0, its mark for the end of the table: 9600 gives 7, a
// rate not listed gives -1.
int code_of_baud(long bps) {
    for (int c = 0; baud_of_code(c) != 0; ++c)
        if (baud_of_code(c) == bps) return c;
    return -1;
}

PortAddr port_addr(int port) {
    switch (port) {
    case 1: return {4, 0x3F8};
    case 2: return {3, 0x2F8};
    case 3: return {4, 0x3E8};
    case 4: return {3, 0x2E8};
    default: return {0, 0};
    }
}

// A named line is known by its own text. For a COM port the environment is read at each call, and
// an empty variable counts as unset: COM3 is then /dev/ttyS2.
std::string port_device(int port) {
    if (const Named* n = named_of(port)) return n->device;
    if (!is_com(port)) return {};
    std::string var = "QUOR_COM" + std::to_string(port);
    const char* v = std::getenv(var.c_str());
    if (v != nullptr && *v != '\0') return v;
    return "/dev/ttyS" + std::to_string(port - 1);
}

// Only reserves a number; the device is not touched until open_a1. The -1 makes open_a1 go by the
// name and not by a descriptor.
int name_port_a1(const std::string& device) { return device.empty() ? 0 : add_named(device, -1); }

int inherit_port_a1(int fd, const std::string& name) {
    // Refuses the standard streams, closed descriptors and anything that is not a terminal; 0
    // means no port was made.
    if (fd <= 2 || fcntl(fd, F_GETFD) < 0 || !isatty(fd)) return 0;
    return add_named(name.empty() ? "descriptor " + std::to_string(fd) : name, fd);
}

// Returns 0 for no terminal, 1 for a line that answers for its modem wires, 2 for a pty slave and
// 3 for any other terminal.
int line_kind_a1(int fd) {
    if (!isatty(fd)) return 0;
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) == 0) return 1;
    struct stat st {};
    // Unix98 pty slaves (/dev/pts/N) have majors 136 to 143.
    if (fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143) return 2;
    return 3;
}

bool tell_descriptor_a1(int fd, const std::string& text, int timeout_ms) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return false;
    const kit::ms_t deadline = kit::now_ms() + timeout_ms;
    std::size_t sent = 0;
    while (sent < text.size()) {
        // Worked out anew on each pass, so timeout_ms covers the whole text: with 1000 given and
        // 700 gone, poll waits at most 300.
        const kit::ms_t left = deadline - kit::now_ms();
        pollfd pfd{fd, POLLOUT, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
        if ((pfd.revents & POLLOUT) == 0) return false;  // hung up or not writable at all
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        // An interrupted write or a full device is tried again within the deadline; any other
        // error ends the attempt, perhaps with part of the text sent.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string port_name_a1(int port) {
    if (const Named* n = named_of(port)) return n->device;
    return "COM" + std::to_string(port);
}

int open_a1(int port, int inqsize, int outqsize, int irqnum, int address, unsigned char* buffer) {
    (void)irqnum;
    (void)buffer;  // queues live in the port record; the caller's buffer is not needed here
    if (!valid(port)) return A1_BADPORT;
    Port& p = ports[port];
    if (p.be) return A1_ALREADY;
    p.open_error.clear();
    p.open_brief.clear();
    const Named* n = named_of(port);
    if (address == 0 && n == nullptr) return A1_NOADDR;  // a named line has no I/O address
    if (inqsize <= 0 || outqsize <= 0 || inqsize > 65536 || outqsize > 65536) return A1_BADVALUE;
    std::string dev = port_device(port);
    // A line passed in as a descriptor is used as it is; the others are opened by their device
    // string.
    kit::OpenResult r = n != nullptr && n->fd >= 0 ? kit::open_tty_backend_fd(n->fd) : kit::open_backend(dev);
    if (!r.backend) {
        if (n != nullptr)
            p.open_error = r.reason;
        else
            p.open_error = r.reason + " (COM" + std::to_string(port) + " is " + dev + "; set QUOR_COM" +
                           std::to_string(port) + " to use another device)";
        if (!r.detail.empty()) p.open_error += "\n" + r.detail;
        p.open_brief = r.brief.empty() ? r.reason : r.brief;
        // A refusal that carries no code must still not look like A1_OK.
        return r.code != 0 ? r.code : A1_BADVALUE;
    }
    // The assignment below wipes the whole record, old notices and close_state included, so the
    // count of opens is carried across it.
    const unsigned opens = p.opens + 1;
    p = Port{};
    p.be = std::move(r.backend);
    p.opens = opens;
    p.in.assign(static_cast<std::size_t>(inqsize), 0);
    p.out_cap = static_cast<std::size_t>(outqsize);
    p.ls = kit::LineSettings{};
    p.baud_code = 5;
    // Settings the device refuses do not fail the open: the port stays usable and the caller
    // learns of it from the notice.
    if (apply(p) != A1_OK) add_notice(p, "cannot set the line: " + p.be->last_error());
    p.be->set_rts(true);
    p.dtr = p.be->set_dtr(true) == 0;
    collect_notice(p);
    return A1_OK;
}

int close_a1(int port) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    // Let what is still queued reach the line first, but never wait on a stuck device for long.
    kit::ms_t last_progress = kit::now_ms();
    long before = queued(p);
    // The 2000 ms run from the last time the queue shrank, not from the start. A slow line that
    // keeps sending may take longer in all, while a stuck one is given up after about two seconds.
    while (before > 0 && !p.dead && kit::now_ms() - last_progress < 2000) {
        kit::sleep_ms(10);
        long q = queued(p);
        if (q < before) last_progress = kit::now_ms();
        before = q;
    }
    // Has to come before close(), since the backend must know it by then.
    if ((p.close_state & 4) != 0) p.be->close_as_found();
    int rc = p.be->close((p.close_state & 1) != 0);
    const unsigned opens = p.opens;
    // Drops the backend, unread input and notices not yet taken, so a caller who wants the notices
    // must fetch them before closing.
    ports[port] = Port{};
    ports[port].opens = opens;
    return rc == 0 ? A1_OK : A1_IOERR;
}

int setop_a1(int port, int option, int value) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    if (p.dead && option != 15) return A1_IOERR;  // what to do at the close still counts
    switch (option) {
    case 1:
        if (baud_of_code(value) == 0) return A1_BADVALUE;
        p.ls.baud = baud_of_code(value);
        p.baud_code = value;
        return apply(p);
    case 2:
        if (value < 0 || value > 4) return A1_BADVALUE;
        // The value picks a letter from the string: 0 is N, 2 is E, 4 is S. The range test above
        // keeps it off the terminating zero.
        p.ls.parity = "NOEMS"[value];
        return apply(p);
    case 3:
        if (value < 0 || value > 3) return A1_BADVALUE;
        // Values 0 to 3 stand for 5 to 8 data bits.
        p.ls.data_bits = 5 + value;
        return apply(p);
    case 4:
        if (value < 0 || value > 1) return A1_BADVALUE;
        p.ls.stop_bits = 1 + value;
        return apply(p);
    case 9:
        if (value < 0 || value > 1) return A1_BADVALUE;
        p.ls.cts_flow = value == 1;
        return apply(p);
    case 15:
        if (value < 0 || value > 7) return A1_BADVALUE;
        // Only remembered here; close_a1 acts on it. A value of 5 sets bits 0 and 2, so close() is
        // told to keep DTR and close_as_found() is called first.
        p.close_state = value;
        return A1_OK;
    default:
        return A1_BADVALUE;
    }
}

int wrtch_a1(int port, int out_ch) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    if (p.dead) return A1_IOERR;  // the line is gone: nothing can be sent, nothing is waited for
    // Bytes the backend still holds count too: with a queue size of 128, 100 there and 28 in `out`
    // make the port full. queued() has already tried to send, so A1_QFULL means the line is really
    // behind.
    if (queued(p) >= static_cast<long>(p.out_cap)) return A1_QFULL;
    p.out.push_back(static_cast<std::uint8_t>(out_ch));
    pump_out(p);
    return A1_OK;
}

int rdch_a1(int port, char* in_ch, int* iq_size, int* status) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    pump_in(p);
    // Bytes received before the failure are handed out first. Then A1_IOERR comes once, and later
    // calls find the port empty.
    if (p.dead && !p.dead_reported && p.in_count == 0) {
        p.dead_reported = true;
        return A1_IOERR;
    }
    if (status != nullptr) *status = 0;
    if (p.in_count == 0) {
        if (iq_size != nullptr) *iq_size = 0;
        return A1_EMPTY;
    }
    *in_ch = static_cast<char>(p.in[p.in_head]);
    p.in_head = (p.in_head + 1) % p.in.size();
    --p.in_count;
    if (iq_size != nullptr) *iq_size = static_cast<int>(p.in_count);
    return A1_OK;
}

int rdst_a1(int port, int max, char* inbuffer, int* no_read, int* iq_size, int* status) {
    if (int c = check(port)) return c;
    if (max < 0) return A1_BADVALUE;
    Port& p = ports[port];
    pump_in(p);
    if (status != nullptr) *status = 0;
    int n = 0;
    // Takes what is there, up to max, without waiting for more. The buffer gets no terminating
    // zero, so the caller must go by no_read. With max 0 the answer is A1_EMPTY even when input is
    // waiting.
    while (n < max && p.in_count > 0) {
        inbuffer[n++] = static_cast<char>(p.in[p.in_head]);
        p.in_head = (p.in_head + 1) % p.in.size();
        --p.in_count;
    }
    if (no_read != nullptr) *no_read = n;
    if (iq_size != nullptr) *iq_size = static_cast<int>(p.in_count);
    return n > 0 ? A1_OK : A1_EMPTY;
}

int iflsh_a1(int port) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    p.in_head = p.in_count = 0;
    // The backend's input is purged as well, or the next pump_in would bring old bytes back into
    // the emptied ring.
    if (!p.dead) p.be->purge(true, false);
    return A1_OK;
}

int oflsh_a1(int port) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    p.out.clear();
    if (!p.dead) p.be->purge(false, true);
    return A1_OK;
}

int setdtr_a1(int port, int on) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    if (p.dead) return A1_IOERR;
    int rc = p.be->set_dtr(on != 0);
    collect_notice(p);
    if (rc != 0) return A1_BADVALUE;
    // Changed only after the device accepted it, so getdtr_a1, which does not ask the device,
    // reports the last state that took effect.
    p.dtr = on != 0;
    return A1_OK;
}

int setrts_a1(int port, int on) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    if (p.dead) return A1_IOERR;
    int rc = p.be->set_rts(on != 0);
    collect_notice(p);
    return rc == 0 ? A1_OK : A1_BADVALUE;
}

int getdtr_a1(int port, int* on) {
    if (int c = check(port)) return c;
    *on = ports[port].dtr ? 1 : 0;
    return A1_OK;
}

int getdcd_a1(int port, int* dcd) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    // A dead line reads as no carrier and not as an error, so a caller watching for a hangup sees
    // one.
    if (p.dead) {
        *dcd = 0;
        return A1_OK;
    }
    pump_in(p);  // network devices report the carrier in-band
    bool up = false;
    int rc = p.be->get_dcd(up);
    collect_notice(p);
    if (rc != 0) return A1_BADVALUE;
    *dcd = up ? 1 : 0;
    return A1_OK;
}

// Unlike getdcd_a1, tells "down" from "not known": -1 when the port is dead, the query fails or
// the backend cannot vouch for the carrier yet, else 0 or 1.
int carrier_a1(int port, int* state) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    *state = -1;
    if (p.dead) return A1_OK;
    pump_in(p);  // network devices report the carrier in-band
    bool up = false;
    const bool told = p.be->get_dcd(up) == 0 && p.be->carrier_known();
    collect_notice(p);
    if (told) *state = up ? 1 : 0;
    return A1_OK;
}

// The count runs from the open and is not reset by asking, so callers compare it with an earlier
// value. A line counts when it enters the ring, which may be before the caller has read it.
int no_carrier_said_a1(int port, unsigned* count) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    pump_in(p);
    *count = p.no_carrier;
    return A1_OK;
}

int outq_a1(int port, int* q) {
    if (int c = check(port)) return c;
    *q = static_cast<int>(queued(ports[port]));
    return A1_OK;
}

// Kept across closes, so a changed number tells a caller that the port was opened again in the
// meantime.
unsigned opens_a1(int port) { return valid(port) ? ports[port].opens : 0; }

int getbaud_a1(int port, int* code) {
    if (int c = check(port)) return c;
    *code = ports[port].baud_code;
    return A1_OK;
}

// Returns 1 when input is waiting, 2 when extra_fd has something, and 0 on a timeout, a failed
// poll or an event that brought neither.
int waitev_a1(int port, int timeout_ms, int extra_fd) {
    if (int c = check(port)) return c;
    Port& p = ports[port];
    // Must come before poll: bytes already held in the ring or the backend would not make the
    // descriptor readable, and the wait would run its full time.
    pump_in(p);
    pump_out(p);
    if (p.in_count > 0) return 1;
    pollfd fds[2];
    nfds_t n = 0;
    // -1 means not polled. When the line is dead, extra_fd moves up to slot 0, so the slots are
    // looked up and not assumed.
    int line_slot = -1, extra_slot = -1;
    if (!p.dead && p.be->poll_fd() >= 0) {
        fds[n] = pollfd{p.be->poll_fd(), POLLIN, 0};
        line_slot = static_cast<int>(n++);
    }
    if (extra_fd >= 0) {
        fds[n] = pollfd{extra_fd, POLLIN, 0};
        extra_slot = static_cast<int>(n++);
    }
    // poll takes a negative time as "wait forever"; here it means do not wait.
    if (timeout_ms < 0) timeout_ms = 0;
    int r = poll(fds, n, timeout_ms);
    if (r <= 0) return 0;
    if (line_slot >= 0 && fds[line_slot].revents != 0) {
        pump_in(p);
        // Input on the line goes before extra_fd. If both are ready this returns 1, and extra_fd
        // is seen by a later call once the ring is empty.
        if (p.in_count > 0) return 1;
        // A hung-up device stays "readable" forever; stop polling it rather than spin.
        if ((fds[line_slot].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !p.dead) {
            add_notice(p, "line lost: the device hung up");
            p.dead = true;
        }
    }
    if (extra_slot >= 0 && fds[extra_slot].revents != 0) return 2;
    return 0;
}

std::string open_error_a1(int port) {
    if (!valid(port))
        return "COM" + std::to_string(port) +
               " is no port: PORT is 1 to 4, a device path such as /dev/ttyUSB3, or rfc2217://host:port or ip232://host:port";
    // Stays from a failed open until the next attempt clears it; empty after a successful one.
    return ports[port].open_error;
}
std::string open_brief_a1(int port) { return valid(port) ? ports[port].open_brief : std::string(); }

void abandon_ports_a1() { kit::hand_back_ttys_now(); }

std::string take_notice_a1(int port) {
    if (!valid(port)) return {};
    std::string n;
    // Swapping leaves the record's text empty, so each remark is handed out once.
    n.swap(ports[port].notice);
    return n;
}
