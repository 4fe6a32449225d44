// The ip232 backend: the virtual-modem link of emulators. DTR travels in-band (0xFF 0x00 low,
// 0xFF 0x01 high), the modem's lines come back as 0xFF and a bitmask; there are no line speeds.
#include <string>

#include "clock.hpp"
#include "ip232.hpp"
#include "net_backend.hpp"

namespace kit {
namespace {

using telnet::Bytes;

constexpr ms_t DTR_LOW_HOLD_MS = 200;  // the modem samples DTR about every 100 ms
constexpr std::uint8_t ESC = 0xFF;

class Ip232Backend final : public NetBackend {
public:
    int configure(const LineSettings&) override {
        if (!told_settings_) {
            told_settings_ = true;
            notice_ = "ip232://" + link_.peer() + " carries no line speed or format; the modem keeps its own";
        }
        return failed_ ? -1 : 0;
    }

    // The protocol has no purge: only what is still here can be dropped (the base's purge).

    int set_dtr(bool on) override {
        if (failed_) return -1;
        if (on && !dtr_) {
            // A shorter drop could fall between two of the modem's samples and be missed.
            sleep_until_ms(dtr_low_since_ + DTR_LOW_HOLD_MS);
        } else if (!on && dtr_) {
            dtr_low_since_ = now_ms();
        }
        dtr_ = on;
        send_control(Bytes{ESC, static_cast<std::uint8_t>(on ? 1 : 0)});
        return failed_ ? -1 : 0;
    }

    int set_rts(bool) override { return failed_ ? -1 : 0; }  // the link carries no RTS

private:
    void take_in(const std::uint8_t* p, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i)
            if (!dec_.take(p[i], rx_))
                fail("garbled ip232 stream from " + link_.peer() + ": line-state byte " + std::to_string(p[i]) +
                     " has unknown bits");
    }

    bool carrier() const override { return dec_.dcd(); }

    // Either way the modem sees DTR low once we disconnect; say it first when asked to.
    void say_goodbye(bool keep_dtr) override {
        if (!keep_dtr) send_control(Bytes{ESC, 0});
    }

    ip232::Decoder dec_;
    bool dtr_ = true;  // connecting counts as raising DTR
    ms_t dtr_low_since_ = 0;
    bool told_settings_ = false;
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
    return NetBackend::open(std::make_unique<Ip232Backend>(), "ip232", rest);
}

}  // namespace kit
