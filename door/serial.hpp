// The serial line layer: the door's only path to the caller. Opens and sets up the COM port,
// sends paced text (echoed on the local console), reads the caller's keys merged with the
// sysop's keyboard, reports the carrier, and closes the line keeping or dropping DTR.
#pragma once

namespace quor {

int open_port(int portnum);
// The kit's open of a COM port with the door's queues, saying nothing; 0 or the kit's code.
int open_com(int portnum);
int set_port(int portnum, int baud, int parity, int data, int stop, int cts);
int set_baud(int baud);
int set_parity(int parity);
int set_data(int data);
int set_stop(int stop);
int set_cts(int cts);
int flush_inq(int portnum);
int flush_outq(int portnum);

// Whether a call is up that text for the caller may go to. From the modem's reset until a
// call-back connects, and from each hang-up on, the modem may be taking commands: then
// send_char and send_ch_string put nothing on the line (a caller's name in a display file
// would be a command), and only the modem operations' own commands go out.
void set_call_up(bool up);
bool call_up();
// Whether `key`, a line end read from a line whose carrier only the modem's words tell, opened
// the modem's NO CARRIER: the rest is waited for, half a second at most.
bool modem_words_follow(char key);

int send_char(char out_ch);
int send_ch_string(const char* string);
int read_char();
int read_string();
int check_carrier();
// Remarks from the device and the modem operations (no modem-control lines, a lost line, a
// modem that refused a setting) go to the console once, as they come.
void report_notices();
int close_port();
[[noreturn]] void close_down();

// Blocks until a key may be waiting (on the line or the local keyboard) or `max_ms` pass.
// Waiting loops call it when read_char finds nothing, so they never spin.
void wait_for_key(int max_ms);

}  // namespace quor
