// Device backends behind the kit's port operations: a serial device (termios), and the
// network forms chosen by a URL. A backend moves bytes and modem-control lines; the port
// layer above it keeps the queues and the result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kit {

struct LineSettings {
    long baud = 2400;
    int data_bits = 8;   // 5..8
    char parity = 'N';   // N, O, E, M, S
    int stop_bits = 1;   // 1 or 2
    bool cts_flow = true;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Applies all line settings at once; 0 or a kit result code (4: the device refused).
    virtual int configure(const LineSettings& s) = 0;
    // Takes up to n bytes that have already arrived; never blocks. Returns the count
    // (0 when none) or -1 on an error, with last_error() telling why.
    virtual long read_some(std::uint8_t* buf, std::size_t n) = 0;
    // Hands bytes to the device without blocking; returns how many it took, or -1.
    virtual long write_some(const std::uint8_t* buf, std::size_t n) = 0;
    // Bytes taken by write_some that have not yet left for the line.
    virtual long queued() = 0;
    // Discards received and/or unsent data at the device.
    virtual int purge(bool input, bool output) = 0;
    // Modem-control lines. 0 on success, -1 when the device has no such lines.
    virtual int set_dtr(bool on) = 0;
    virtual int set_rts(bool on) = 0;
    virtual int get_dcd(bool& up) = 0;
    // Whether get_dcd speaks for the far device yet: false while a network server has
    // reported no modem state, when a low carrier says nothing.
    virtual bool carrier_known() { return true; }
    // A descriptor that becomes readable when data (or a line-state report) may have come.
    virtual int poll_fd() const = 0;
    // Closes the device, leaving DTR and RTS raised (keep_dtr) or dropping them first.
    virtual int close(bool keep_dtr) = 0;
    // Asks that the close put the device's settings back exactly as found, HUPCL too, for a
    // tool that only borrowed the line (the door's own close sets HUPCL to follow the call).
    virtual void close_as_found() {}
    virtual std::string last_error() const = 0;
    // One-time remark for the console (e.g. "no modem-control lines"); empty when none.
    virtual std::string take_notice() { return {}; }
};

// Outcome of an open: a backend, or a kit code (4) with the system's reason and a hint, and
// for a device locked by another program, a second line naming the lock and its holder, and
// the same in one short line for a log (`brief`; empty: `reason` serves).
struct OpenResult {
    std::unique_ptr<Backend> backend;
    int code = 0;
    std::string reason;
    std::string detail;
    std::string brief;
};

// Opens the device named by a port-map entry: a path (/dev/ttyS0, /dev/ttyUSB0, a pty),
// rfc2217://host:port or ip232://host:port, or any scheme registered below.
OpenResult open_backend(const std::string& device);

using BackendFactory = std::function<OpenResult(const std::string& rest)>;
// Lets tools and tests add a scheme ("fake" serves fake://...).
void register_backend_scheme(const std::string& scheme, BackendFactory factory);

// The termios backend, opened on a device path.
OpenResult open_tty_backend(const std::string& path);
// For a signal handler, as the process ends at once: every device the termios backend has
// open gets its settings back, and loses this process's lock files. Async-signal-safe.
void hand_back_ttys_now();
// The termios backend on a terminal descriptor the BBS passed open: the BBS shares it, so
// its status flags go back as they were at the close, with the termios settings.
OpenResult open_tty_backend_fd(int fd);
// Network backends; `rest` is host:port.
OpenResult open_rfc2217_backend(const std::string& rest);
OpenResult open_ip232_backend(const std::string& rest);

}  // namespace kit
