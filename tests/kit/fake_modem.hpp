// A scripted modem behind the kit's "fake://" device scheme: it records every byte written
// (with its time and the line speed), every DTR change and speed change, and answers each
// command line through a script that schedules reply bytes. DCD and the lines' presence are
// set by the test. Everything runs on the test's thread, inside the port operations.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"

namespace fake {

struct Event {
    enum Kind { Byte, Dtr, Baud, PurgeIn, PurgeOut } kind;
    kit::ms_t at;
    long value;  // the byte, 0/1 for DTR, bits per second for Baud
    long baud;   // line speed in force
};

struct Modem {
    // Called with each line the modem receives (up to its CR, without it), and with "+++" as
    // soon as three escape characters arrive in a row. Schedule replies with reply().
    std::function<void(Modem&, const std::string&)> on_line;
    bool dcd = false;
    bool has_lines = true;       // false: DTR and DCD calls fail, as on a pty
    bool dcd_follows_dtr = false;  // DCD drops when DTR falls
    bool stuck = false;          // bytes written stay queued forever
    bool dtr = false;
    long baud = 0;
    std::vector<Event> events;

    // Makes `text` arrive `delay_ms` from now, after whatever is already scheduled.
    void reply(const std::string& text, kit::ms_t delay_ms = 0);

    // What was written, as text; the times of the bytes; the DTR changes (value, time).
    std::string written() const;
    std::vector<kit::ms_t> byte_times() const;
    std::vector<std::pair<long, kit::ms_t>> dtr_changes() const;
    std::vector<long> bauds() const;
    // What on_line was called with, in order.
    std::vector<std::string> received;

    // Internal to the backend.
    std::string partial;
    std::deque<std::pair<kit::ms_t, std::uint8_t>> pending;
    long stuck_bytes = 0;
    int timer_fd = -1;
    void arm();
};

// Registers "fake://" once and makes `m` the modem behind the next open of any fake:// port.
void install(const std::shared_ptr<Modem>& m);

}  // namespace fake
