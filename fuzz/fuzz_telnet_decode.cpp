// Telnet/RFC 2217 decoding of arbitrary bytes: the same data and events whatever the chunking
// (whole, byte by byte, and chunks chosen by the input), values within their bound; and two
// negotiators fed each other's answers always fall quiet and agree.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "telnet.hpp"

namespace tn = kit::telnet;

namespace {

struct Out {
    tn::Bytes data;
    std::vector<tn::Event> events;
    bool partial = false;
};

bool same(const std::vector<tn::Event>& a, const std::vector<tn::Event>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].option != b[i].option || a[i].value != b[i].value ||
            a[i].error != b[i].error)
            return false;
    }
    return true;
}

template <typename NextLen>
Out decode(const std::uint8_t* p, std::size_t n, NextLen next_len) {
    Out o;
    tn::Decoder d;
    std::size_t at = 0;
    while (at < n) {
        std::size_t k = next_len();
        if (k > n - at) k = n - at;
        d.feed(p + at, k, o.data, o.events);
        at += k;
    }
    d.feed(p, 0, o.data, o.events);  // an empty feed changes nothing
    o.partial = d.partial();
    return o;
}

// Two sides negotiating: each offers and asks for some options, then they exchange replies
// until neither has anything to say.
void negotiate(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> ours_a, theirs_a, ours_b, theirs_b;
    for (std::size_t i = 0; i < n && i < 16; ++i) {
        std::uint8_t opt = p[i] & 0x3F;
        switch (p[i] >> 6) {
        case 0: ours_a.push_back(opt); break;
        case 1: theirs_a.push_back(opt); break;
        case 2: ours_b.push_back(opt); break;
        default: theirs_b.push_back(opt); break;
        }
    }
    tn::Negotiator a(ours_a, theirs_a), b(ours_b, theirs_b);
    tn::Bytes to_b, to_a;
    for (std::size_t i = 16; i < n && i < 32; ++i) {
        std::uint8_t opt = p[i] & 0x3F;
        switch (p[i] >> 6) {
        case 0: a.offer(to_b, opt); break;
        case 1: a.ask(to_b, opt); break;
        case 2: b.offer(to_a, opt); break;
        default: b.ask(to_a, opt); break;
        }
    }
    tn::Decoder da, db;
    int rounds = 0;
    while (!to_a.empty() || !to_b.empty()) {
        FUZZ_CHECK(++rounds < 200);  // a reply only on a change of state: no endless loop
        tn::Bytes data;
        std::vector<tn::Event> ev_a, ev_b;
        da.feed(to_a.data(), to_a.size(), data, ev_a);
        db.feed(to_b.data(), to_b.size(), data, ev_b);
        FUZZ_CHECK(data.empty());
        to_a.clear();
        to_b.clear();
        for (const auto& e : ev_a) {
            std::size_t before = to_b.size();
            a.handle(e, to_b);
            FUZZ_CHECK(to_b.size() - before == 0 || to_b.size() - before == 3);
        }
        for (const auto& e : ev_b) {
            std::size_t before = to_a.size();
            b.handle(e, to_a);
            FUZZ_CHECK(to_a.size() - before == 0 || to_a.size() - before == 3);
        }
    }
    for (int o = 0; o < 64; ++o) {
        auto opt = static_cast<std::uint8_t>(o);
        FUZZ_CHECK(a.us(opt) == b.them(opt));
        FUZZ_CHECK(a.them(opt) == b.us(opt));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t seed = data[0];
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;

    Out whole = decode(p, n, [n] { return n; });
    Out single = decode(p, n, [] { return std::size_t{1}; });
    std::uint32_t x = (seed * 2654435761u) | 1u;  // xorshift never leaves a non-zero state
    Out chunked = decode(p, n, [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return std::size_t{x % 9};  // zero-length feeds included
    });
    for (const Out* o : {&single, &chunked}) {
        FUZZ_CHECK(o->data == whole.data);
        FUZZ_CHECK(same(o->events, whole.events));
        FUZZ_CHECK(o->partial == whole.partial);
    }
    FUZZ_CHECK(whole.data.size() <= n);
    for (const tn::Event& e : whole.events) {
        FUZZ_CHECK(e.value.size() <= tn::MAX_SUB);
        FUZZ_CHECK((e.kind == tn::Event::Error) == !e.error.empty());
        if (e.kind == tn::Event::Sub) FUZZ_CHECK(!tn::describe_sub(e).empty());
    }
    negotiate(p, n);
    return 0;
}
