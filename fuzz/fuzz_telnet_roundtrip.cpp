// Telnet/RFC 2217 encoding then decoding: a script of data (0xFF included), option verbs and
// subnegotiations, encoded as the kit and the simulator send them and decoded in chunks the
// input chooses, comes back as the same sequence. A subnegotiation longer than the decoder's
// bound comes back as one error, and the stream goes on after it.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "telnet.hpp"

namespace tn = kit::telnet;

namespace {

// One item of the sequence: data bytes, or an event.
struct Item {
    bool is_data;
    tn::Bytes data;
    tn::Event event;
};

void add_data(std::vector<Item>& seq, const tn::Bytes& b) {
    if (b.empty()) return;
    if (!seq.empty() && seq.back().is_data)
        seq.back().data.insert(seq.back().data.end(), b.begin(), b.end());
    else
        seq.push_back(Item{true, b, {}});
}

bool same(const std::vector<Item>& a, const std::vector<Item>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].is_data != b[i].is_data) return false;
        if (a[i].is_data) {
            if (a[i].data != b[i].data) return false;
        } else {
            const tn::Event &x = a[i].event, &y = b[i].event;
            if (x.kind != y.kind) return false;
            if (x.kind != tn::Event::Error && (x.option != y.option || x.value != y.value)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    auto next = [&](std::uint8_t dflt) -> std::uint8_t { return p < end ? *p++ : dflt; };
    const std::uint8_t chunk = static_cast<std::uint8_t>(next(1) % 16 + 1);

    tn::Bytes wire;
    std::vector<Item> expect;
    while (p < end) {
        const std::uint8_t op = next(0);
        switch (op % 4) {
        case 0:
        case 1: {  // data
            std::size_t len = next(0);
            tn::Bytes b;
            for (std::size_t i = 0; i < len && p < end; ++i) b.push_back(*p++);
            tn::put_data(wire, b.data(), b.size());
            add_data(expect, b);
            break;
        }
        case 2: {  // a verb
            static const std::uint8_t verbs[] = {tn::WILL, tn::WONT, tn::DO, tn::DONT};
            static const tn::Event::Kind kinds[] = {tn::Event::Will, tn::Event::Wont, tn::Event::Do,
                                                    tn::Event::Dont};
            const std::uint8_t v = static_cast<std::uint8_t>((op >> 2) % 4);
            const std::uint8_t option = next(0);
            tn::put_verb(wire, verbs[v], option);
            expect.push_back(Item{false, {}, tn::Event{kinds[v], option, {}, {}}});
            break;
        }
        default: {  // a subnegotiation, sometimes a COM Port Control one
            const std::uint8_t option = next(tn::OPT_COMPORT);
            std::size_t len = next(0);
            if (op & 0x80) len += 100;  // past the bound now and then
            tn::Bytes v;
            for (std::size_t i = 0; i < len; ++i) v.push_back(p < end ? *p++ : 0xFF);
            if ((op & 0x40) != 0 && !v.empty()) {
                const std::uint8_t cmd = v[0];
                tn::Bytes rest(v.begin() + 1, v.end());
                tn::put_cpc(wire, cmd, rest);
                v.assign(1, cmd);
                v.insert(v.end(), rest.begin(), rest.end());
                tn::Bytes w2;
                tn::put_sub(w2, tn::OPT_COMPORT, v);
                // put_cpc is put_sub of the option with the command in front.
                FUZZ_CHECK(w2.size() <= wire.size());
                FUZZ_CHECK(tn::Bytes(wire.end() - static_cast<long>(w2.size()), wire.end()) == w2);
                if (v.size() <= tn::MAX_SUB)
                    expect.push_back(Item{false, {}, tn::Event{tn::Event::Sub, tn::OPT_COMPORT, v, {}}});
                else
                    expect.push_back(Item{false, {}, tn::Event{tn::Event::Error, 0, {}, "long"}});
            } else {
                tn::put_sub(wire, option, v);
                if (v.size() <= tn::MAX_SUB)
                    expect.push_back(Item{false, {}, tn::Event{tn::Event::Sub, option, v, {}}});
                else
                    expect.push_back(Item{false, {}, tn::Event{tn::Event::Error, 0, {}, "long"}});
            }
            break;
        }
        }
    }

    // Byte by byte, noting what each byte gives, so the order of data and events is kept.
    tn::Decoder d;
    std::vector<Item> got;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        tn::Bytes out;
        std::vector<tn::Event> events;
        d.feed(wire.data() + i, 1, out, events);
        for (auto& e : events) {
            FUZZ_CHECK(out.empty());  // one byte yields data or an event, not both
            got.push_back(Item{false, {}, e});
        }
        add_data(got, out);
    }
    FUZZ_CHECK(!d.partial());
    FUZZ_CHECK(same(got, expect));

    // The same wire in chunks of the size the input chose gives the same data and events.
    tn::Decoder d2;
    tn::Bytes all;
    std::vector<tn::Event> all_events;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
        std::size_t k = wire.size() - at < chunk ? wire.size() - at : chunk;
        d2.feed(wire.data() + at, k, all, all_events);
    }
    tn::Bytes expect_data;
    std::vector<Item> expect_events;
    for (const Item& it : expect) {
        if (it.is_data)
            expect_data.insert(expect_data.end(), it.data.begin(), it.data.end());
        else
            expect_events.push_back(it);
    }
    std::vector<Item> chunked_events;
    for (auto& e : all_events) chunked_events.push_back(Item{false, {}, e});
    FUZZ_CHECK(all == expect_data);
    FUZZ_CHECK(same(chunked_events, expect_events));
    return 0;
}
