// The kit's port operations: COM1-COM4 mapped to devices, each open port with a 128-byte
// input queue filled from its backend and an output queue emptied into it. Result codes are
// the kit's: 0 success, 2 invalid port, 3 not open, 4 invalid value or no device, 6 no
// address, 7 output queue full, 9 already open, 10 input queue empty, 11 the device failed.
#pragma once

#include <string>

enum : int {
    A1_OK = 0,
    A1_BADPORT = 2,
    A1_NOTOPEN = 3,
    A1_BADVALUE = 4,
    A1_NOADDR = 6,
    A1_QFULL = 7,
    A1_ALREADY = 9,
    A1_EMPTY = 10,
    A1_IOERR = 11,
};

int open_a1(int port, int inqsize, int outqsize, int irqnum, int address, unsigned char* buffer);
int close_a1(int port);
int setop_a1(int port, int option, int value);
int wrtch_a1(int port, int out_ch);
int rdch_a1(int port, char* in_ch, int* iq_size, int* status);
int rdst_a1(int port, int max, char* inbuffer, int* no_read, int* iq_size, int* status);
int iflsh_a1(int port);
int oflsh_a1(int port);

// What this platform adds to the classic set: the modem-control lines, the output queue's
// fill, the line speed in force, and a way to block until input arrives.
int setdtr_a1(int port, int on);
int setrts_a1(int port, int on);
int getdtr_a1(int port, int* on);
int getdcd_a1(int port, int* dcd);   // 0 and *dcd, or 4 when the device cannot tell
// The carrier as far as the line can tell: *state 1 up, 0 down, -1 when it cannot (no
// modem-control lines, or a network server that has reported no modem state yet).
int carrier_a1(int port, int* state);
// How many lines reading NO CARRIER the line has brought since the open: where no wire tells
// of the carrier, the modem's words are what says a call has ended.
int no_carrier_said_a1(int port, unsigned* count);
int outq_a1(int port, int* queued);  // bytes not yet on the line
int getbaud_a1(int port, int* code); // line-speed code in force
// How many times the port has been opened: what is known of one open's line starts afresh.
unsigned opens_a1(int port);
// Blocks until the line has input, `extra_fd` (if >= 0) is readable, or `timeout_ms` passes.
// Returns 1 for line input, 2 for extra_fd, 0 for time-out, or a kit code.
int waitev_a1(int port, int timeout_ms, int extra_fd);

// The port table: IRQ and I/O base address of COM1-COM4; {0, 0} for any other number.
struct PortAddr {
    int irq;
    int address;
};
PortAddr port_addr(int port);
// The line-speed code of a rate in bits per second (the inverse of baud_of_code); -1 for none.
int code_of_baud(long bps);

// The device a port number maps to: QUOR_COMn when set, else /dev/ttyS(n-1); for a named port,
// its device or "descriptor N".
std::string port_device(int port);
// Lines beyond the COM map, for this run: a device path or network address given in place of
// a COM number, or a tty descriptor the BBS passed open. Each gets a port number above COM4
// that the port operations take like any other; 0 when there is no free number.
int name_port_a1(const std::string& device);
// Only for a descriptor above 2 (0-2 are the console) that is open and a terminal; 0 otherwise.
// `name` is how the sysop knows it ("descriptor N" when empty).
int inherit_port_a1(int fd, const std::string& name = {});
// What kind of line a descriptor the BBS passed is: 0 none (not a terminal), 1 a terminal whose
// modem-control lines answer (a modem's own tty), 2 a pty (no such lines), 3 another
// terminal (a virtual console).
int line_kind_a1(int fd);
// Writes `text` to a descriptor the BBS passed open (a telnet caller's connection), waiting at
// most `timeout_ms` for room; false when it is not open or did not take it all.
bool tell_descriptor_a1(int fd, const std::string& text, int timeout_ms);
// How the sysop knows the port: "COM2", or a named port's device or descriptor.
std::string port_name_a1(int port);
// Why the last failed open_a1 failed, with a hint for the sysop; empty when it did not fail.
std::string open_error_a1(int port);
// The same in one short line for a log: a locked device's holder, else the system's reason.
std::string open_brief_a1(int port);
// For a signal handler, as the program ends at once without closing its ports: the serial
// devices get their settings back and lose this program's lock files. Async-signal-safe.
void abandon_ports_a1();
// A one-time remark from the device (no modem-control lines, a network peer's refusal...).
std::string take_notice_a1(int port);

// Line speeds by code 0..12: 110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, then the
// rates modems' serial sides are locked at today: 38400, 57600, 115200, 230400. 0 otherwise.
long baud_of_code(int code);
