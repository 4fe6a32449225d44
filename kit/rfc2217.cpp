// The RFC 2217 backend: a serial port on a Telnet COM Port Control server. In-band reports
// (modem state, acknowledgements) are taken in while reading, between the data bytes.
#include <string>

#include "clock.hpp"
#include "net_backend.hpp"

namespace kit {
namespace {

using namespace telnet;

constexpr int NEGOTIATE_TIMEOUT_MS = 3000;
constexpr int FIRST_STATE_WAIT_MS = 300;  // for the server's first modem-state report

class Rfc2217Backend final : public NetBackend {
public:
    int configure(const LineSettings& s) override {
        if (s.baud <= 0 || s.baud > 4000000 || s.data_bits < 5 || s.data_bits > 8 ||
            (s.stop_bits != 1 && s.stop_bits != 2)) {
            // Only err_ is set, not failed_, so this call is refused but the connection goes on.
            err_ = "line settings out of range";
            return -1;
        }
        std::uint8_t parity = 0;
        switch (s.parity) {
        case 'N': parity = 1; break;
        case 'O': parity = 2; break;
        case 'E': parity = 3; break;
        case 'M': parity = 4; break;
        case 'S': parity = 5; break;
        default: err_ = "unknown parity"; return -1;
        }
        if (failed_) return -1;
        // Send only what changed: each setting is a round trip on some servers.
        bool all = !configured_;
        // After 2400 8N1, a change to 9600 8N1 with the same flow control sends this command
        // alone.
        if (all || s.baud != sent_.baud) send_cpc(CPC_SET_BAUDRATE, be32(static_cast<std::uint32_t>(s.baud)));
        if (all || s.data_bits != sent_.data_bits) send_cpc(CPC_SET_DATASIZE, {static_cast<std::uint8_t>(s.data_bits)});
        if (all || s.parity != sent_.parity) send_cpc(CPC_SET_PARITY, {parity});
        if (all || s.stop_bits != sent_.stop_bits) send_cpc(CPC_SET_STOPSIZE, {static_cast<std::uint8_t>(s.stop_bits)});
        if (all || s.cts_flow != sent_.cts_flow)
            send_cpc(CPC_SET_CONTROL, {s.cts_flow ? CTL_FLOW_HARDWARE : CTL_FLOW_NONE});
        // Records what was asked for, not what the server confirmed; server_report compares the
        // rate it reports with this.
        sent_ = s;
        configured_ = true;
        return failed_ ? -1 : 0;
    }

    int purge(bool input, bool output) override {
        // Bytes held on this side go first, then the server is told to drop its own: 1 for input,
        // 2 for output, 3 for both.
        drop_held(input, output);
        if (input || output)
            send_cpc(CPC_PURGE_DATA, {static_cast<std::uint8_t>(input && output ? 3 : input ? 1 : 2)});
        return failed_ ? -1 : 0;
    }

    int set_dtr(bool on) override {
        send_cpc(CPC_SET_CONTROL, {on ? CTL_DTR_ON : CTL_DTR_OFF});
        return failed_ ? -1 : 0;
    }

    int set_rts(bool on) override {
        send_cpc(CPC_SET_CONTROL, {on ? CTL_RTS_ON : CTL_RTS_OFF});
        return failed_ ? -1 : 0;
    }

private:
    // Negotiates COM port control and waits briefly for the first modem-state report.
    std::string handshake() override {
        // All requests leave in one send. Only the COM port option is waited for below; answers
        // about the other two are handled whenever they arrive.
        Bytes out;
        neg_.offer(out, OPT_BINARY);
        neg_.ask(out, OPT_BINARY);
        neg_.offer(out, OPT_SGA);
        neg_.ask(out, OPT_SGA);
        neg_.offer(out, OPT_COMPORT);
        send_control(out);
        ms_t deadline = now_ms() + NEGOTIATE_TIMEOUT_MS;
        // The condition changes inside pump(), which passes replies through take_in and handle to
        // neg_. The deadline is fixed, so other traffic can wake the wait but not prolong it.
        while (!neg_.us(OPT_COMPORT)) {
            if (neg_.refused_us(OPT_COMPORT))
                return link_.peer() + " refused COM port control (RFC 2217): it is not a serial port server";
            if (failed_) return err_;
            ms_t left = deadline - now_ms();
            if (left <= 0)
                return "no RFC 2217 answer from " + link_.peer() + " within " +
                       std::to_string(NEGOTIATE_TIMEOUT_MS / 1000) + " s: is it a serial port server?";
            link_.wait_readable(static_cast<int>(left));
            pump();
        }
        // Some servers report the modem lines only after being asked for all of them.
        send_cpc(CPC_SET_MODEMSTATE_MASK, {0xFF});
        // A mask of 0 asks for no line-state reports, which nothing here uses.
        send_cpc(CPC_SET_LINESTATE_MASK, {0});
        deadline = now_ms() + FIRST_STATE_WAIT_MS;
        // Running out of time here is no error: the open succeeds, and dcd_ stays false until a
        // report arrives.
        while (!have_state_ && !failed_) {
            ms_t left = deadline - now_ms();
            if (left <= 0) break;
            link_.wait_readable(static_cast<int>(left));
            pump();
        }
        if (failed_) return err_;
        return {};
    }

    // Data to the buffer, reports to the state.
    void take_in(const std::uint8_t* p, std::size_t n) override {
        std::vector<Event> events;
        // The decoder outlives the call, so a command split between two receives is completed by
        // the next one.
        dec_.feed(p, n, rx_, events);
        for (const Event& e : events) handle(e);
    }

    std::string cut_short() const override { return dec_.partial() ? " in the middle of a Telnet command" : ""; }

    bool carrier() const override { return dcd_; }
    // A modem that is on holds DSR (&S0, the Hayes factory default: "DSR always on") and CTS;
    // a report with CD, DSR and CTS all low comes from a device without those wires (a pty
    // or a three-wire cable behind the server), whose low carrier says nothing.
    bool carrier_reported() const override { return have_state_ && lines_up_; }

    void say_goodbye(bool keep_dtr) override {
        // With keep_dtr nothing is sent at all, so RTS is left as it is too.
        if (keep_dtr) return;
        send_cpc(CPC_SET_CONTROL, {CTL_DTR_OFF});
        send_cpc(CPC_SET_CONTROL, {CTL_RTS_OFF});
    }

    void send_cpc(std::uint8_t cmd, const Bytes& value) {
        Bytes out;
        put_cpc(out, cmd, value);
        send_control(out);
    }

    void handle(const Event& e) {
        switch (e.kind) {
        case Event::Error:
            fail("garbled Telnet stream from " + link_.peer() + ": " + e.error);
            return;
        case Event::Sub:
            if (e.option == OPT_COMPORT) server_report(e.value);
            return;
        default: {
            // Comparing before and after singles out an option that was on and is withdrawn. A
            // refusal at the start is not caught here, because handshake() reports it itself.
            bool had = neg_.us(OPT_COMPORT);
            Bytes out;
            neg_.handle(e, out);
            send_control(out);
            if (had && !neg_.us(OPT_COMPORT)) fail(link_.peer() + " turned COM port control (RFC 2217) off");
        }
        }
    }

    void server_report(const Bytes& v) {
        if (v.empty()) {
            fail("empty COM port subnegotiation from " + link_.peer());
            return;
        }
        std::uint8_t cmd = v[0];
        if (cmd < CPC_SERVER_OFFSET) return;  // a request meant for a server: not ours to answer
        std::size_t want = 0;
        switch (cmd - CPC_SERVER_OFFSET) {
        case CPC_SIGNATURE: return;
        case CPC_SET_BAUDRATE: want = 4; break;
        case CPC_FLOWCONTROL_SUSPEND:
        case CPC_FLOWCONTROL_RESUME: want = 0; break;
        case CPC_SET_DATASIZE:
        case CPC_SET_PARITY:
        case CPC_SET_STOPSIZE:
        case CPC_SET_CONTROL:
        case CPC_NOTIFY_LINESTATE:
        case CPC_NOTIFY_MODEMSTATE:
        case CPC_SET_LINESTATE_MASK:
        case CPC_SET_MODEMSTATE_MASK:
        case CPC_PURGE_DATA: want = 1; break;
        default: return;  // a later extension: ignore
        }
        if (v.size() != want + 1) {
            fail("malformed " + cpc_name(cmd) + " from " + link_.peer() + ": " + std::to_string(v.size() - 1) +
                 " value bytes, expected " + std::to_string(want));
            return;
        }
        if (cmd - CPC_SERVER_OFFSET == CPC_NOTIFY_MODEMSTATE) {
            dcd_ = (v[1] & MS_CD) != 0;
            lines_up_ = (v[1] & (MS_CD | MS_DSR | MS_CTS)) != 0;
            have_state_ = true;
        } else if (cmd - CPC_SERVER_OFFSET == CPC_SET_BAUDRATE) {
            long b = (long{v[1]} << 24) | (long{v[2]} << 16) | (long{v[3]} << 8) | long{v[4]};
            if (configured_ && b != 0 && b != sent_.baud && notice_.empty())
                notice_ = link_.peer() + " runs the line at " + std::to_string(b) + " bit/s instead of " +
                          std::to_string(sent_.baud);
        }
    }

    Decoder dec_;
    Negotiator neg_{{OPT_BINARY, OPT_SGA, OPT_COMPORT}, {OPT_BINARY, OPT_SGA, OPT_COMPORT}};
    LineSettings sent_;
    bool configured_ = false;
    bool dcd_ = false;
    bool lines_up_ = false;  // CD, DSR or CTS up in the last report
    bool have_state_ = false;
};

}  // namespace

OpenResult open_rfc2217_backend(const std::string& rest) {
    return NetBackend::open(std::make_unique<Rfc2217Backend>(), "rfc2217", rest);
}

}  // namespace kit
