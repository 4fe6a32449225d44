// The ip232 backend: the virtual-modem link of emulators. DTR travels in-band (0xFF 0x00 low,
// 0xFF 0x01 high), the modem's lines come back as 0xFF and a bitmask; there are no line speeds.
#include <string>

#include "backend.hpp"
#include "clock.hpp"
#include "ip232.hpp"
#include "telnet.hpp"

namespace kit {
namespace {

using telnet::Bytes;

constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr ms_t DTR_LOW_HOLD_MS = 200;  // the modem samples DTR about every 100 ms
constexpr long SEND_LIMIT = 4096;
constexpr std::size_t RECV_LIMIT = 65536;
constexpr std::uint8_t ESC = 0xFF;

class Ip232Backend final : public Backend {
public:
    std::string open(const std::string& rest) {
        std::string err;
        if (!link_.connect(rest, CONNECT_TIMEOUT_MS, err)) return err;
        return {};
    }

    int configure(const LineSettings&) override {
        if (!told_settings_) {
            told_settings_ = true;
            notice_ = "ip232://" + link_.peer() + " carries no line speed or format; the modem keeps its own";
        }
        return failed_ ? -1 : 0;
    }

    long read_some(std::uint8_t* buf, std::size_t n) override {
        pump();
        if (rx_.size() == rx_head_) return failed_ ? -1 : 0;
        return static_cast<long>(telnet::take_front(rx_, rx_head_, buf, n));
    }

    long write_some(const std::uint8_t* buf, std::size_t n) override {
        if (failed_) return -1;
        flush();
        long room = SEND_LIMIT - link_.unsent_data();
        if (room <= 0) return 0;
        std::size_t k = n < static_cast<std::size_t>(room) ? n : static_cast<std::size_t>(room);
        Bytes enc;
        telnet::put_data(enc, buf, k);  // the same doubling of 0xFF
        link_.queue_data(enc, k);
        flush();
        return failed_ ? -1 : static_cast<long>(k);
    }

    long queued() override {
        flush();
        return link_.unsent_data();
    }

    int purge(bool input, bool output) override {
        // The protocol has no purge: only what is still here can be dropped.
        if (input) {
            pump();
            rx_.clear();
            rx_head_ = 0;
        }
        if (output) link_.drop_unsent_data();
        return failed_ ? -1 : 0;
    }

    int set_dtr(bool on) override {
        if (failed_) return -1;
        if (on && !dtr_) {
            // A shorter drop could fall between two of the modem's samples and be missed.
            sleep_until_ms(dtr_low_since_ + DTR_LOW_HOLD_MS);
        } else if (!on && dtr_) {
            dtr_low_since_ = now_ms();
        }
        dtr_ = on;
        link_.queue_control(Bytes{ESC, static_cast<std::uint8_t>(on ? 1 : 0)});
        flush();
        return failed_ ? -1 : 0;
    }

    int set_rts(bool) override { return failed_ ? -1 : 0; }  // the link carries no RTS

    int get_dcd(bool& up) override {
        pump();
        up = dec_.dcd() && !failed_;
        return 0;
    }

    int poll_fd() const override { return link_.fd(); }

    int close(bool keep_dtr) override {
        if (link_.fd() < 0) return 0;
        if (!failed_) {
            // Either way the modem sees DTR low once we disconnect; say it first when asked to.
            if (!keep_dtr) link_.queue_control(Bytes{ESC, 0});
            std::string err;
            if (!link_.drain(1000, err)) failed_ = true;
        }
        link_.close_gracefully(500);
        return 0;
    }

    std::string last_error() const override { return err_; }

    std::string take_notice() override {
        std::string n;
        n.swap(notice_);
        return n;
    }

private:
    void fail(const std::string& why) {
        if (failed_) return;
        failed_ = true;
        err_ = why;
    }

    void flush() {
        if (failed_) return;
        std::string err;
        if (!link_.flush(err)) fail(err);
    }

    void pump() {
        if (failed_) return;
        flush();
        std::uint8_t tmp[1024];
        while (!failed_ && rx_.size() - rx_head_ < RECV_LIMIT) {
            std::string err;
            long r = link_.receive(tmp, sizeof tmp, err);
            if (r < 0) {
                fail(err);
                break;
            }
            if (r == 0) break;
            for (long i = 0; i < r; ++i) take(tmp[i]);
        }
    }

    void take(std::uint8_t b) {
        if (!dec_.take(b, rx_))
            fail("garbled ip232 stream from " + link_.peer() + ": line-state byte " + std::to_string(b) +
                 " has unknown bits");
    }

    net::Link link_;
    Bytes rx_;
    std::size_t rx_head_ = 0;
    ip232::Decoder dec_;
    bool dtr_ = true;  // connecting counts as raising DTR
    ms_t dtr_low_since_ = 0;
    bool told_settings_ = false;
    bool failed_ = false;
    std::string err_;
    std::string notice_;
};

}  // namespace

bool ip232::Decoder::take(std::uint8_t b, std::vector<std::uint8_t>& data) {
    if (!escape_) {
        if (b == ESC)
            escape_ = true;
        else
            data.push_back(b);
        return true;
    }
    escape_ = false;
    if (b == ESC) {
        data.push_back(ESC);
        return true;
    }
    if (b > 3) return false;
    dcd_ = (b & 1) != 0;
    return true;
}

OpenResult open_ip232_backend(const std::string& rest) {
    OpenResult r;
    auto be = std::make_unique<Ip232Backend>();
    std::string err = be->open(rest);
    if (!err.empty()) {
        r.code = 4;
        r.reason = "ip232://" + rest + ": " + err;
        return r;
    }
    r.backend = std::move(be);
    return r;
}

}  // namespace kit
