// The Telnet/RFC 2217 codec against byte traces: escaping, reassembly across reads, option
// negotiation and refusal, and malformed input.
#include <gtest/gtest.h>

#include "telnet.hpp"

using namespace kit::telnet;

namespace {

// Collects what every feed of one trace appends, so the result of a cut trace can be compared with
// that of the whole one. Data and events are kept apart, so their order relative to each other is
// not recorded.
struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

// Feeds the trace cut at `cut` (0: in one piece, 1: byte by byte, n: in n-byte pieces).
Decoded decode(const Bytes& trace, std::size_t cut = 0) {
    // One decoder serves all pieces: a command split between two reads is only recognised if the
    // state outlives the feed that saw its first half.
    Decoder d;
    Decoded r;
    std::size_t step = cut == 0 ? trace.size() : cut;
    for (std::size_t i = 0; i < trace.size(); i += step) {
        std::size_t n = std::min(step, trace.size() - i);
        d.feed(trace.data() + i, n, r.data, r.events);
    }
    return r;
}

// Turns events into one letter each by using the kind as an index, so the letters must stay in the
// order of the Event::Kind enumerators. A subnegotiation followed by DO reads "SD".
std::string kinds(const std::vector<Event>& ev) {
    std::string s;
    for (const Event& e : ev) s += "WwDdSE"[e.kind];
    return s;
}

}  // namespace

TEST(TelnetCodec, DataFfIsDoubledAndRestoredAtEveryCut) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    Bytes enc;
    put_data(enc, all.data(), all.size());
    // 256 values plus one byte for the doubled 0xFF. Cuts of 1 and 2 fall between the two 0xFF at
    // indexes 255 and 256; cuts of 3 and 255 leave the pair together in the last piece.
    ASSERT_EQ(enc.size(), 257u);
    EXPECT_EQ(enc[255], 0xFF);
    EXPECT_EQ(enc[256], 0xFF);
    for (std::size_t cut : {0u, 1u, 2u, 3u, 255u}) {
        Decoded d = decode(enc, cut);
        EXPECT_EQ(d.data, all) << "cut " << cut;
        EXPECT_TRUE(d.events.empty());
    }
}

TEST(TelnetCodec, SubnegotiationValuesAreEscaped) {
    Bytes out;
    put_cpc(out, CPC_SET_BAUDRATE, be32(0x0001FFFF));
    // The two 0xFF of the value become four, while the closing IAC SE stays single; the decoder
    // must read that last IAC as the end and not as another escaped byte.
    EXPECT_EQ(out, (Bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}));
    Decoded d = decode(out, 1);
    ASSERT_EQ(kinds(d.events), "S");
    EXPECT_EQ(d.events[0].option, 44);
    EXPECT_EQ(d.events[0].value, (Bytes{1, 0x00, 0x01, 0xFF, 0xFF}));
}

TEST(TelnetCodec, MixedTraceIsTheSameHoweverItIsCut) {
    // Data, a NOP, a modem-state report, an option verb and more data.
    Bytes trace{'a', IAC, NOP, 'b', IAC, SB, 44, 107, 0x80, IAC, SE, 'c', IAC, DO, 44, IAC, IAC, 'd'};
    for (std::size_t cut : {0u, 1u, 2u, 4u, 5u}) {
        Decoded d = decode(trace, cut);
        EXPECT_EQ(d.data, (Bytes{'a', 'b', 'c', 0xFF, 'd'})) << "cut " << cut;
        ASSERT_EQ(kinds(d.events), "SD") << "cut " << cut;
        EXPECT_EQ(d.events[0].value, (Bytes{107, 0x80}));
        EXPECT_EQ(d.events[1].option, 44);
    }
}

TEST(TelnetCodec, PartialCommandIsReportedUntilComplete) {
    Decoder d;
    Bytes data;
    std::vector<Event> ev;
    Bytes head{IAC, SB, 44, 107};
    d.feed(head.data(), head.size(), data, ev);
    EXPECT_TRUE(d.partial());
    EXPECT_TRUE(ev.empty());
    Bytes tail{0x80, IAC, SE};
    d.feed(tail.data(), tail.size(), data, ev);
    EXPECT_FALSE(d.partial());
    EXPECT_EQ(kinds(ev), "S");
}

TEST(TelnetCodec, MalformedInputGivesErrorsAndDecodingResumes) {
    struct Case {
        const char* what;
        Bytes trace;
        std::string kinds;
        Bytes data;
        std::string message;
    };
    // Ten bytes more than MAX_SUB: the error must come once, and the rest up to IAC SE is dropped
    // so that only 'z' is data.
    Bytes longsub{IAC, SB, 44};
    longsub.insert(longsub.end(), MAX_SUB + 10, 'x');
    longsub.insert(longsub.end(), {IAC, SE, 'z'});
    // A broken subnegotiation is lost, but what broke it still counts: the verb gives its own
    // event after the error, and the 'q' after the IAC becomes data.
    const Case cases[] = {
        {"command byte below 240", {'a', IAC, 0x05, 'b'}, "E", {'a', 'b'}, "invalid Telnet command 0x05"},
        {"SE outside a subnegotiation", {IAC, SE, 'b'}, "E", {'b'}, "outside"},
        {"subnegotiation cut by a verb", {IAC, SB, 44, 107, IAC, WILL, 3, 'b'}, "EW", {'b'}, "unterminated"},
        {"subnegotiation cut by data", {IAC, SB, 44, 1, IAC, 'q', 'b'}, "E", {'q', 'b'}, "unterminated"},
        {"endless subnegotiation", longsub, "E", {'z'}, "longer than"},
    };
    for (const Case& c : cases) {
        for (std::size_t cut : {0u, 1u}) {
            Decoded d = decode(c.trace, cut);
            EXPECT_EQ(kinds(d.events), c.kinds) << c.what;
            EXPECT_EQ(d.data, c.data) << c.what;
            ASSERT_FALSE(d.events.empty());
            EXPECT_NE(d.events[0].error.find(c.message), std::string::npos) << c.what << ": " << d.events[0].error;
        }
    }
}

TEST(TelnetCodec, NegotiationAnswersOnceAndRecordsRefusal) {
    Negotiator client({OPT_BINARY, OPT_SGA, OPT_COMPORT}, {OPT_BINARY, OPT_SGA});
    Bytes out;
    client.offer(out, OPT_COMPORT);
    client.offer(out, OPT_COMPORT);  // no second offer while one is pending
    EXPECT_EQ(out, (Bytes{IAC, WILL, 44}));

    struct Step {
        Event::Kind kind;
        std::uint8_t option;
        Bytes reply;
    };
    // The steps share one negotiator, so each reply depends on the steps before it: the same WILL
    // for binary is answered with DO at first and with nothing once it is on.
    const Step steps[] = {
        {Event::Do, 44, {}},                    // answer to our offer: no reply
        {Event::Do, 44, {}},                    // repeated: still none (no loops)
        {Event::Will, 1, {IAC, DONT, 1}},       // echo from them: refused
        {Event::Do, 24, {IAC, WONT, 24}},       // terminal type: refused
        {Event::Will, OPT_BINARY, {IAC, DO, 0}},
        {Event::Will, OPT_BINARY, {}},
        {Event::Dont, 44, {IAC, WONT, 44}},     // they turn it off: acknowledged
    };
    for (const Step& s : steps) {
        Bytes r;
        client.handle(Event{s.kind, s.option, {}, {}}, r);
        EXPECT_EQ(r, s.reply) << "option " << int(s.option);
    }
    EXPECT_FALSE(client.us(44));
    // An option turned off after it was agreed does not count as refused. The fresh negotiator
    // below gets DONT as the answer to its pending offer, and that does count.
    EXPECT_FALSE(client.refused_us(44));

    Negotiator fresh({OPT_COMPORT}, {});
    Bytes o2, r2;
    fresh.offer(o2, OPT_COMPORT);
    fresh.handle(Event{Event::Dont, 44, {}, {}}, r2);
    EXPECT_TRUE(r2.empty());
    EXPECT_TRUE(fresh.refused_us(44));
}
