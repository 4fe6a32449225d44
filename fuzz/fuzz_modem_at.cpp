// The simulated modem: arbitrary terminal bytes at arbitrary speeds, DTR changes, far-end bytes,
// call outcomes and the passing of time, in any order. Besides crashes it checks that the modem
// never leaves a deadline behind it (the simulator's loop would spin on one) and that its
// output stays in proportion to its input.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "modem.hpp"

namespace ms = modemsim;

namespace {

struct Sink final : ms::Sink {
    std::size_t to_dte_bytes = 0;
    void to_dte(const std::string& bytes) override { to_dte_bytes += bytes.size(); }
    void to_line(const std::string&) override {}
    void dial(const std::string& number) override { FUZZ_CHECK(number.size() <= 64); }
    void on_hook() override {}
    void note(ms::Kind, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    auto next = [&]() -> std::uint8_t { return p < end ? *p++ : 0; };
    static const long speeds[] = {0, 300, 1200, 2400, 4800, 9600, 19200, 38400};  // 7: four bytes follow

    Sink sink;
    const std::uint8_t setup = next();
    ms::Modem m(sink, "2400", (setup & 1) ? 19200 : 2400);
    ms::ms_t now = 1000;
    if (setup & 2) m.start_online(speeds[(setup >> 2) % 7 + 1], now);

    while (p < end) {
        const std::uint8_t op = next();
        const std::size_t before = sink.to_dte_bytes;
        std::size_t in = 1;
        switch (op % 6) {
        case 0:
        case 1: {
            // Any speed a client can ask for with SET-BAUDRATE (four bytes), or a usual one.
            long speed = speeds[(op >> 3) % 8];
            if ((op >> 3) % 8 == 7) {
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k) v = v << 8 | next();
                speed = static_cast<long>(v);
            }
            std::size_t len = next() % 48;
            std::string bytes;
            while (bytes.size() < len && p < end) bytes += static_cast<char>(*p++);
            in += bytes.size();
            m.from_dte(bytes, speed, now);
            break;
        }
        case 2: {
            m.set_dtr((op & 8) != 0, now);
            break;
        }
        case 3: {
            std::size_t len = next() % 16;
            std::string bytes(len, static_cast<char>(op));
            in += len;
            if (op & 8)
                m.far_end_hung_up(now);
            else
                m.from_line(bytes, now);
            break;
        }
        case 4: {
            m.call_result(static_cast<ms::Outcome>((op >> 3) % 6), now);
            break;
        }
        default: {
            now += static_cast<ms::ms_t>(next()) * ((op & 8) ? 250 : 5);
            m.tick(now);
            const ms::ms_t due = m.next_deadline();
            FUZZ_CHECK(due < 0 || due > now);
            break;
        }
        }
        // Echo, results and identifications: "A/" (two bytes) may repeat a line of up to 40
        // commands, each with its reply, but nothing runs away.
        FUZZ_CHECK(sink.to_dte_bytes - before <= 256 * (in + 1));
        FUZZ_CHECK(m.speed() > 0);
        for (int r = 0; r < 32; ++r) FUZZ_CHECK(m.reg(r) >= 0);
        FUZZ_CHECK(!m.online() || m.dcd());
    }
    return 0;
}
