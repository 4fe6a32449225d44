// The Hayes dialogue's text handling, called directly: result codes, echo removal, framing,
// dial strings, the S-register command, the model from the identification reply, and the
// descriptor itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hayes.hpp"

using namespace std::string_literals;

// The word and the digit form of a result give the same number, so code that acts on the result
// need not know which form the modem was set to send. The codes in the table run from 0 to 8 and
// then 10; no case gives 9.
TEST(HayesResultCode, RecognisesEachCodeVerbalAndNumeric) {
    struct Case {
        std::string reply;
        int code;
    };
    const Case cases[] = {
        {"\r\nOK\r\n", 0},           {"0\r", 0},
        {"\r\nCONNECT\r\n", 1},      {"1\r", 1},
        {"\r\nRING\r\n", 2},         {"2\r", 2},
        {"\r\nNO CARRIER\r\n", 3},   {"3\r", 3},
        {"\r\nERROR\r\n", 4},        {"4\r", 4},
        {"\r\nCONNECT 1200\r\n", 5}, {"5\r", 5},
        {"\r\nNO DIALTONE\r\n", 6},  {"\r\nNO DIAL TONE\r\n", 6}, {"6\r", 6},
        {"\r\nBUSY\r\n", 7},         {"7\r", 7},
        {"\r\nNO ANSWER\r\n", 8},    {"8\r", 8},
        {"\r\nCONNECT 2400\r\n", 10}, {"10\r", 10},
        {"OK\r", 0},  // at the very start of the reply, ended by a CR alone
        {"OK\n", 0},  // or by a LF alone
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::result_code(c.reply), c.code) << c.reply;
}

// A result counts when it fills a line that has already ended, and -1 covers both "nothing
// recognised" and "not finished yet". Matching a prefix would take "CONNECT 24" for a plain
// CONNECT while the rest of the rate is still arriving. Matching a tail would read the 2 out of
// "12\r" as a RING.
TEST(HayesResultCode, OnlyWholeLinesCount) {
    struct Case {
        std::string reply;
        int code;
    };
    const Case cases[] = {
        {"\r\nCONNECT 1200\r\n", 5},      // not CONNECT: the line goes on
        {"\r\nCONNECT 9600\r\n", -1},     // a rate not in the list is no CONNECT either
        {"\r\nCONNECT", -1},              // not yet ended: could still become CONNECT 2400
        {"\r\nCONNECT 24", -1},
        {"\r\nOK", -1},
        {"\r\n OK\r\n", -1},
        {"\r\nOKAY\r\n", -1},
        {"\r\nok\r\n", -1},
        {"\r\nBROKEN\r\n", -1},
        {"\r\nNO\r\n", -1},
        {"12\r", -1},                     // not 1, not 2
        {"00\r", -1},
        {"100\r", -1},
        {"0\n", -1},                      // numeric needs its carriage return
        {"0", -1},
        {"S7=40\r", -1},
        {"ATQ0S0=0\r", -1},               // an echo's digits are no result
        {"\r\n1200\r\n", -1},
        {"", -1},
        {"\r\n\r\n\r\n", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::result_code(c.reply), c.code) << c.reply;
}

// Two passes decide the winner: the words are tried in list order over the whole reply, and digits
// count when no word matched. So "7\r3\r" gives 3 because NO CARRIER stands before BUSY in the
// list, and "0\r\r\nERROR\r\n" gives 4 although the 0 came first.
TEST(HayesResultCode, SeveralResultsTakeTheFirstOfTheListVerbalBeforeNumeric) {
    struct Case {
        std::string reply;
        int code;
    };
    const Case cases[] = {
        {"\r\nRING\r\n\r\nOK\r\n", 0},              // a stray RING does not hide the OK
        {"\r\nOK\r\n\r\nRING\r\n", 0},
        {"\r\nNO CARRIER\r\n\r\nOK\r\n", 0},
        {"\r\nCONNECT 2400\r\n\r\nRING\r\n", 2},    // list order, not arrival order
        {"\r\nBUSY\r\n\r\nNO CARRIER\r\n", 3},
        {"\r\nCONNECT 1200\r\n\r\nCONNECT\r\n", 1},
        {"\r\nCONNECT 2400\r\n\r\nCONNECT 1200\r\n", 5},
        {"0\r\r\nERROR\r\n", 4},                    // verbal ERROR before numeric OK
        {"7\r3\r", 3},
        {"\r\n\r\n\r\nOK\r\n\r\n", 0},              // blank lines around
        {"\x80\xff\r\nRING\r\n\xfe", 2},            // 8-bit garbage around
        {"#$%^&*\rOK\r", 0},
        {"O\x80K\r\n", -1},
        {"\x4f\xcb\r\n", -1},                       // "OK" with the high bit set on the K
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::result_code(c.reply), c.code) << c.reply;
}

TEST(HayesResultCode, LongAndBinaryInputIsHandled) {
    // 5000 bytes without a line end hold no finished line, so the answer has to be -1.
    std::string flood(5000, 'A');
    EXPECT_EQ(hayes::result_code(flood), -1);
    std::string lines;
    // Each round adds 11 bytes, 5500 in all, before the BUSY. Finding it shows that the search
    // goes to the end of the reply and does not stop after a fixed head.
    for (int i = 0; i < 500; ++i) lines += "\r\nGARBAGE\r\n";
    EXPECT_EQ(hayes::result_code(lines + "\r\nBUSY\r\n"), 7);
    // The s suffix makes a std::string with its full length. A plain literal would be cut at the
    // first NUL, leaving an empty string here and a bare "O" in the next check, and neither would
    // test an embedded NUL.
    EXPECT_EQ(hayes::result_code("\0\r\nOK\r\n\0"s), 0);
    EXPECT_EQ(hayes::result_code("O\0K\r\n"s), -1);
}

// The comparison ignores case and also accepts a reply that breaks off inside the echo. "ATQ0" is
// the start of "ATQ0Z\r", so nothing is left of it, while "ATQ0X" differs in its fifth character
// and the whole reply stays. The line end the modem sends after the echoed CR belongs to the
// result and is kept.
TEST(HayesEcho, RemovesTheCommandsEchoAtTheHeadOnly) {
    struct Case {
        std::string reply, sent, left;
    };
    const Case cases[] = {
        {"ATQ0Z\r\r\nOK\r\n", "ATQ0Z\r", "\r\nOK\r\n"},
        {"atq0z\r\r\nOK\r\n", "ATQ0Z\r", "\r\nOK\r\n"},   // echoed as typed
        {"\r\nOK\r\n", "ATQ0Z\r", "\r\nOK\r\n"},           // echo off
        {"ATQ0Z\r", "ATQ0Z\r", ""},                          // echo and nothing else
        {"ATQ0", "ATQ0Z\r", ""},                             // the start of an echo
        {"ATQ0X\r\r\nOK\r\n", "ATQ0Z\r", "ATQ0X\r\r\nOK\r\n"},  // not our command
        {"\r\nOK\r\nATQ0Z\r", "ATQ0Z\r", "\r\nOK\r\nATQ0Z\r"},  // not at the head
        {"+++\r\nOK\r\n", "+++", "\r\nOK\r\n"},
        {"", "ATQ0Z\r", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::strip_echo(c.reply, c.sent), c.left) << c.reply;
}

TEST(HayesFraming, PrefixResponsesOnTextSuffixUpperCaseSevenBits) {
    MODEM m = mdefault;
    EXPECT_EQ(hayes::frame_command(m, "M0S0=0"), "ATQ0M0S0=0\r");
    EXPECT_EQ(hayes::frame_command(m, "e0v1m1"), "ATQ0E0V1M1\r");
    // The literal is split because a hex escape takes in all the hex digits that follow, so the 0
    // would become part of the character. Clearing the top bit of 0xC8 gives 0x48, the letter H.
    EXPECT_EQ(hayes::frame_command(m, "\xc8" "0"), "ATQ0H0\r");  // 'H' with the high bit set
    EXPECT_EQ(hayes::frame_command(m, ""), "ATQ0\r");
    // Upper-casing covers the prefix from the descriptor as well as the caller's text: "at" and
    // "z" come out as "ATZ". An empty resp_on simply adds nothing between them.
    std::strcpy(m.cmd_prefix, "at");
    std::strcpy(m.resp_on, "");
    std::strcpy(m.cmd_suffix, "\r\n");
    EXPECT_EQ(hayes::frame_command(m, "z"), "ATZ\r\n");
    std::memset(m.cmd_prefix, 'A', sizeof m.cmd_prefix);  // no NUL: the field's size bounds it
    EXPECT_EQ(hayes::frame_command(m, "Z"), "AAAAAAAAZ\r\n");
}

// Characters outside the digits and dial_chars are dropped one by one and the rest keep their
// order, so "(555) 123-4567" loses its blank alone. The match is exact: lower-case p, t and r are
// not in the default list. Unlike the command framing, nothing is cut to seven bits here, so 0xB1
// is dropped and does not turn into a 1.
TEST(HayesDialString, KeepsDigitsAndDialCharactersOnly) {
    MODEM m = mdefault;
    struct Case {
        std::string number, dial;
    };
    const Case cases[] = {
        {"1,5551234567", "DT1,5551234567"},
        {"5551234", "DT5551234"},
        {"(555) 123-4567", "DT(555)123-4567"},
        {"555 12x34/W!@", "DT5551234"},          // '/', 'W', '!', '@' need a later model
        {"*70,,#9;", "DT*70,,#9;"},
        {"p555t123r", "DT555123"},                // dial characters are taken as given
        {"P555T123R", "DTP555T123R"},
        {"\xb1" "5\xff" "5\n\r5", "DT555"},
        {"", "DT"},
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::dial_string(m, c.number), c.dial) << c.number;
    // The list has ten characters by default, so these four and the NUL fit easily into its 42
    // bytes. The blank and the x are still dropped afterwards, since neither was added.
    std::strcat(m.dial_chars, "/!@W");
    EXPECT_EQ(hayes::dial_string(m, "555 12x34/W!@"), "DT5551234/W!@");
    EXPECT_EQ(hayes::dial_string(m, "9W5551234"), "DT9W5551234");
}

// S12 counts in fiftieths of a second while the descriptor holds milliseconds, so the guard time
// is divided by 20: 1500 gives 75. The other registers take their fields unconverted, with the
// escape character sent as its character code, 43 for '+'.
TEST(HayesSRegisters, ComeFromTheDescriptor) {
    MODEM m = mdefault;
    EXPECT_EQ(hayes::sreg_command(m), "S0=0S2=43S6=2S7=30S12=75");
    m.dcd_wait = 40;
    EXPECT_EQ(hayes::sreg_command(m), "S0=0S2=43S6=2S7=40S12=75");
    m.rings_to_answer = 65535;
    // The character must be widened as unsigned. Where char is signed, 0xFF would otherwise be
    // written as -1 and not as 255.
    m.escape_char = '\xff';
    m.dialtone_wait = 65535;
    m.dcd_wait = 65535;
    // 65535 / 20 is 3276.75, and the fraction is cut off to give 3276. With all fields at their
    // largest the command is 38 characters long.
    m.esc_guardtime = 65535;
    std::string s = hayes::sreg_command(m);
    EXPECT_EQ(s, "S0=65535S2=255S6=65535S7=65535S12=3276");
    EXPECT_LE(s.size(), hayes::TEXT_MAX);  // still one command the query takes
}

// The digits are searched for anywhere in the reply, in the order 12, 13, 24, and the first pair
// found decides. "1324" contains both 13 and 24 and so becomes MOD_1200PLUS. A reply with none of
// them, even an empty one, gives MOD_300 and not MOD_UNKNOWN.
TEST(HayesModel, FromTheIdentificationReply) {
    struct Case {
        std::string reply;
        H_MODEL model;
    };
    const Case cases[] = {
        {"\r\n1200\r\n\r\nOK\r\n", MOD_1200},
        {"\r\n123\r\n", MOD_1200},
        {"\r\n132\r\n", MOD_1200PLUS},
        {"\r\n2400\r\n\r\nOK\r\n", MOD_2400},
        {"\r\n1324\r\n", MOD_1200PLUS},   // "13" is looked for before "24"
        {"\r\n2412\r\n", MOD_1200},       // and "12" before both
        {"\r\n300\r\n", MOD_300},
        {"\r\nOK\r\n", MOD_300},
        {"", MOD_300},
    };
    for (const Case& c : cases) EXPECT_EQ(hayes::model_from_id(c.reply), c.model) << c.reply;
}

TEST(HayesDescriptor, DefaultsAreTheKitsOwn) {
    const MODEM& d = mdefault;
    EXPECT_EQ(d.signature, 0x484D);
    // The number 0x484D is stored low byte first on a little-endian machine, 4D then 48, which are
    // the letters M and H. On a big-endian machine this check would fail although the value above
    // is right.
    EXPECT_EQ(std::memcmp(&d.signature, "MH", 2), 0);  // reads "MH" in memory on this machine
    EXPECT_EQ(d.port_no, 1);
    EXPECT_EQ(d.model, MOD_UNKNOWN);
    EXPECT_EQ(d.ib_delay, 10);
    EXPECT_EQ(d.esc_guardtime, 1500);
    EXPECT_EQ(d.resp_delay, 400);
    EXPECT_EQ(d.dialtone_wait, 2);
    EXPECT_EQ(d.dcd_wait, 30);
    EXPECT_EQ(d.rings_to_answer, 0);
    EXPECT_EQ(d.query_timeout, 1000);
    EXPECT_EQ(d.query_retries, 2);
    // The order is checked along with the values, and -1 fills the two places after the four
    // entries.
    const std::int16_t bauds[6] = {4, 2, 5, 6, -1, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.baud_to_try[i], bauds[i]) << i;
    EXPECT_EQ(d.init_baud, -1);
    EXPECT_EQ(d.escape_char, '+');
    EXPECT_EQ(d.reserved_1, 0);
    EXPECT_STREQ(d.cmd_prefix, "AT");
    EXPECT_STREQ(d.cmd_suffix, "\r");
    EXPECT_STREQ(d.dial_prefix, "DT");
    EXPECT_STREQ(d.dial_chars, "TPR,;*#()-");
    EXPECT_STREQ(d.hangup, "H0");
    EXPECT_STREQ(d.answer, "A");
    EXPECT_STREQ(d.get_id, "I0");
    EXPECT_STREQ(d.reset, "Z");
    EXPECT_STREQ(d.resp_on, "Q0");
    EXPECT_STREQ(d.configstr, "E0V1M1");
    EXPECT_STREQ(d.cmdstr, "");
    EXPECT_STREQ(d.respstr, "");
    EXPECT_STREQ(d.dialstr, "");
    EXPECT_EQ(sizeof d.dial_chars, 42u);
    EXPECT_EQ(sizeof d.respstr, 42u);
}

TEST(HayesDescriptor, StrucAllocatesFillsAndRefusesStrangers) {
    // A null pointer asks struc_hm to allocate the descriptor. The caller then owns it and
    // releases it with delete, as at the end of this test.
    MODEM* m = nullptr;
    ASSERT_EQ(struc_hm(&m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, &mdefault, sizeof(MODEM)), 0);

    // An existing descriptor is filled again; the pointer stays.
    MODEM* same = m;
    m->dcd_wait = 40;
    // Dirties a text buffer that is empty by default. The byte-wise comparison below covers whole
    // fields, including what lies behind a string's NUL, so any leftover from before the refill
    // would show.
    std::strcpy(m->respstr, "OK");
    ASSERT_EQ(struc_hm(&m), 0);
    EXPECT_EQ(m, same);
    EXPECT_EQ(std::memcmp(m, &mdefault, sizeof(MODEM)), 0);

    // Something that is not a descriptor is left alone.
    m->signature = 0x4D48;  // the right bytes in the wrong order
    m->dcd_wait = 7;
    EXPECT_EQ(struc_hm(&m), 100);
    EXPECT_EQ(m, same);
    EXPECT_EQ(m->dcd_wait, 7);
    delete m;

    // Here the address of the pointer itself is null, which is refused with 100. A valid address
    // holding a null pointer means allocation instead.
    EXPECT_EQ(struc_hm(nullptr), 100);
}

TEST(HayesDescriptor, EveryOperationRefusesAMissingOrForeignDescriptor) {
    MODEM bad = mdefault;
    bad.signature = 0;
    // The cast gives both list elements the type MODEM*. A bare nullptr has a type of its own, and
    // the loop's list could not be deduced.
    for (MODEM* m : {static_cast<MODEM*>(nullptr), &bad}) {
        int code = 99, bcode = 99, dcd = 99;
        char resp[50] = "untouched";
        EXPECT_EQ(query_hm(m, "Z", resp, &code), 100);
        // A refused query still sets the code to -1, so a caller that looks at the code alone does
        // not take an old value for a result. The reply buffer is left as it was.
        EXPECT_EQ(code, -1);
        EXPECT_STREQ(resp, "untouched");
        EXPECT_EQ(reset_hm(m, &bcode, &code), 100);
        EXPECT_EQ(bcode, 99);
        EXPECT_EQ(init_hm(m, &code, 1), 100);
        EXPECT_EQ(hngup_hm(m), 100);
        EXPECT_EQ(dial_hm(m, "5551234", &code, nullptr), 100);
        EXPECT_EQ(isdcd_hm(m, &dcd), 100);
    }
}

// A final line ends the wait for a command, a report is progress on the way to it, and other lines
// are neither. RING is neither because an incoming call may ring in the middle of any command.
// CONNECT may be followed by a blank or a slash and any rate, where result_code accepts listed
// rates alone. The CR flag matters for numbers: "0" needs it, "ERROR" does not.
TEST(HayesReplyLines, FinalResultsAndReports) {
    struct Case {
        std::string line;
        bool cr_ended, final, report;
    };
    const Case cases[] = {
        {"OK", true, true, false},          {"ERROR", false, true, false},
        {"CONNECT", true, true, false},     {"CONNECT 2400", true, true, false},
        {"CONNECT 28800/ARQ/V42BIS", true, true, false}, {"CONNECT/ARQ", true, true, false},
        {"CONNECTED", true, false, false},  {"NO CARRIER", true, true, false},
        {"BUSY", true, true, false},        {"NO ANSWER", true, true, false},
        {"NO DIALTONE", true, true, false}, {"NO DIAL TONE", true, true, false},
        {"DELAYED", true, true, false},     {"DELAYED 30", true, true, false},
        {"BLACKLISTED", true, true, false},
        {"RING", true, false, false},       {"RINGING", true, false, true},
        {"CARRIER 28800", true, false, true}, {"CARRIER", true, false, true},
        {"PROTOCOL: LAP-M", true, false, true}, {"COMPRESSION: V.42BIS", true, false, true},
        {"COMPRESSION: NONE", true, false, true},
        {"0", true, true, false},           {"0", false, false, false},  // a number needs its CR
        {"7", true, true, false},           {"24", true, true, false},
        {"2", true, false, false},          {"11", true, false, false},  // RING, USR's RINGING
        {"2400", true, false, false},       {"56000", true, false, false},  // I0's answers
        {"ok", true, false, false},         {" OK", true, false, false},
        {"", true, false, false},
        // GSM modules, ISDN adapters, and reports and result on one line.
        {"+CME ERROR: SIM PIN required", true, true, false}, {"+CME ERROR: 30", false, true, false},
        {"+CMS ERROR: 500", true, true, false}, {"NO MSN/EAZ", true, true, false},
        {"PROTOCOL: LAPM; COMPRESSION: V42B; CONNECT 33,600", true, true, false},
        {"PROTOCOL: LAPM; CONNECT", true, true, false},
        {"PROTOCOL: LAPM; CONNECTED", true, false, true},
        {"CARRIER 28800 CONNECT 28800", true, true, false},
        {"+CME", true, false, false},       {"NO MSN", true, false, false},
    };
    for (const Case& c : cases) {
        // A combined line such as "PROTOCOL: LAPM; CONNECT" counts as final and not as a report,
        // so dropping reports cannot lose the result.
        EXPECT_EQ(hayes::is_final(c.line, c.cr_ended), c.final) << c.line;
        EXPECT_EQ(hayes::is_report(c.line), c.report) << c.line;
    }
}

// The echo of the reply's own command marks where its answer starts: text lines gathered before
// it, such as the late OK of ATQ0H0, are thrown away, and the ERROR after it becomes the result.
// Without such an echo the first final line stands, so NO CARRIER is not replaced by a later OK.
// How the bytes are split into pieces makes no difference.
TEST(HayesReplyLines, GatheredInPiecesWithTheEchoDropped) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool final;
        std::string final_text, all, without_reports;
    };
    const Case cases[] = {
        {"echo and OK", {"ATQ0Z\r", "\r\nOK\r\n"}, true, "OK", "\r\nOK\r\n", "\r\nOK\r\n"},
        {"echo in lower case, split", {"atq", "0z\r\r", "\nO", "K\r", "\n"}, true, "OK", "\r\nOK\r\n", "\r\nOK\r\n"},
        {"echo alone", {"ATQ0Z\r\n"}, false, "", "", ""},
        {"start of an echo", {"ATQ0"}, false, "", "", ""},
        {"late echo after a blank line", {"\r\n", "ATQ0Z\r", "\r\nOK\r\n"}, true, "OK", "\r\n\r\nOK\r\n", "\r\n\r\nOK\r\n"},
        {"CR only", {"\rRINGING\r\rBUSY\r"}, true, "BUSY", "\rRINGING\r\rBUSY\r", "\rBUSY\r"},
        {"LF only", {"\nCARRIER 2400\n\nCONNECT 2400\n"}, true, "CONNECT 2400",
         "\nCARRIER 2400\n\nCONNECT 2400\n", "\nCONNECT 2400\n"},
        {"noise before the words", {"\xfe\x80\x01OK\r\n"}, true, "OK", "\xfe\x80\x01OK\r\n", "\xfe\x80\x01OK\r\n"},
        {"a line not yet ended", {"\r\nCONNECT"}, false, "", "\r\nCONNECT", "\r\nCONNECT"},
        {"first final kept", {"\r\nNO CARRIER\r\n\r\nOK\r\n"}, true, "NO CARRIER", "\r\nNO CARRIER\r\n\r\nOK\r\n",
         "\r\nNO CARRIER\r\n\r\nOK\r\n"},
        {"an earlier command's late reply first", {"ATQ0H0\r\r\nOK\r\n", "ATQ0Z\r\r\nERROR\r\n"}, true, "ERROR",
         "\r\nERROR\r\n", "\r\nERROR\r\n"},
        {"numeric late reply", {"ATQ0H0\r0\r", "ATQ0Z\r0\r"}, true, "0", "0\r", "0\r"},
        {"an earlier command's echo without its reply", {"ATQ0H0\r", "ATQ0Z\r\r\nOK\r\n"}, true, "OK", "\r\nOK\r\n",
         "\r\nOK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The object remembers the command sent and what it has gathered, so each dialogue needs a
        // new one.
        hayes::Reply r("ATQ0Z\r");
        for (const std::string& p : c.pieces) r.feed(p);
        EXPECT_EQ(r.final(), c.final);
        EXPECT_EQ(r.final_text(), c.final_text);
        EXPECT_EQ(r.text(true), c.all);
        // Leaving out a report also takes one of the blank lines around it, so
        // "\rRINGING\r\rBUSY\r" shrinks to "\rBUSY\r" and keeps normal framing.
        EXPECT_EQ(r.text(false), c.without_reports);
        // Holds for a bare echo too, where the text is empty: any() tells that the modem sent
        // something, not that anything is left to read.
        EXPECT_TRUE(r.any());
    }
}

TEST(HayesReplyLines, FloodsAndLongLinesStayBounded) {
    hayes::Reply r("ATQ0Z\r");
    const std::string line = std::string(1000, 'x') + "\r\n";
    for (int i = 0; i < 100; ++i) r.feed(line);
    // Each line is 1002 bytes, so 100200 are counted. The count covers everything fed in, while
    // the stored text stays within REPLY_KEEP.
    EXPECT_EQ(r.bytes(), 100 * line.size());
    EXPECT_LE(r.text(true).size(), hayes::REPLY_KEEP);
    EXPECT_FALSE(r.final());
    // The store has already been flooded, yet a result arriving now must still be noticed, or the
    // wait would not end. The noise before the word is not part of final_text.
    r.feed(std::string(5000, '\xb0') + "OK\r\n");  // noise running into a line: its words still count
    EXPECT_TRUE(r.final());
    EXPECT_EQ(r.final_text(), "OK");
    EXPECT_LE(r.text(true).size(), hayes::REPLY_KEEP);
}

// Digits are turned into words for display, while a verbal result keeps the modem's own spelling:
// "6" reads NO DIALTONE, but "NO DIAL TONE" stays as sent. OK counts as failed because a dial that
// ends with it made no connection. Bytes that cannot be printed become one question mark each, and
// reports in front of a CONNECT on the same line are cut off.
TEST(HayesReplyLines, WhatADialsResultSays) {
    struct Case {
        std::string final;
        hayes::DialResult result;
        std::string words;
    };
    using R = hayes::DialResult;
    const Case cases[] = {
        {"CONNECT", R::connected, "CONNECT"},         {"CONNECT 2400/ARQ", R::connected, "CONNECT 2400/ARQ"},
        {"1", R::connected, "CONNECT"},               {"10", R::connected, "CONNECT 2400"},
        {"BUSY", R::failed, "BUSY"},                  {"7", R::failed, "BUSY"},
        {"NO DIAL TONE", R::failed, "NO DIAL TONE"},  {"6", R::failed, "NO DIALTONE"},
        {"NO ANSWER", R::failed, "NO ANSWER"},        {"NO CARRIER", R::failed, "NO CARRIER"},
        {"DELAYED", R::failed, "DELAYED"},            {"24", R::failed, "DELAYED"},
        {"BLACKLISTED", R::failed, "BLACKLISTED"},    {"32", R::failed, "BLACKLISTED"},
        {"ERROR", R::failed, "ERROR"},                {"OK", R::failed, "OK"},
        {"13", R::unknown, "13"},                     {"", R::unknown, ""},
        {"DELAYED \x01\xff", R::failed, "DELAYED ??"},
        {"+CME ERROR: SIM PIN required", R::failed, "+CME ERROR: SIM PIN required"},
        {"+CMS ERROR: 30", R::failed, "+CMS ERROR: 30"}, {"NO MSN/EAZ", R::failed, "NO MSN/EAZ"},
        {"PROTOCOL: LAPM; COMPRESSION: V42B; CONNECT 33,600", R::connected, "CONNECT 33,600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hayes::dial_result(c.final), c.result) << c.final;
        EXPECT_EQ(hayes::result_words(c.final), c.words) << c.final;
    }
    EXPECT_EQ(hayes::final_result("\r\nRINGING\r\n\r\nCONNECT 9600/LAPM\r\n"), "CONNECT 9600/LAPM");
    // A reply holding nothing but reports has no final result and gives an empty string, which
    // dial_result maps to unknown.
    EXPECT_EQ(hayes::final_result("\r\nRINGING\r\n"), "");
    EXPECT_EQ(hayes::final_result("\r\nPROTOCOL: LAPM; COMPRESSION: V42B; CONNECT 33,600\r\n"),
              "CONNECT 33,600");
}

// The limit is a multiple of resp_delay: ten times for Z and &F in either case, six times for the
// rest. With the default of 400 that is 4000 and 2400. The ampersand alone does not make a reset,
// as "&C1&D2" shows.
TEST(HayesReplyLines, ResetsMayTakeLongerThanOtherCommands) {
    MODEM m = mdefault;
    EXPECT_EQ(hayes::reply_limit_ms(m, "Z"), 4000);
    EXPECT_EQ(hayes::reply_limit_ms(m, "&FX4"), 4000);
    EXPECT_EQ(hayes::reply_limit_ms(m, "&fx4"), 4000);
    EXPECT_EQ(hayes::reply_limit_ms(m, "I0"), 2400);
    EXPECT_EQ(hayes::reply_limit_ms(m, "&C1&D2"), 2400);
    EXPECT_EQ(hayes::reply_limit_ms(m, "S0=0S2=43S6=2S7=40S12=75"), 2400);
    // The limit has no lower bound at this size: 30 times ten is 300, which lets tests with short
    // delays run quickly.
    m.resp_delay = 30;
    EXPECT_EQ(hayes::reply_limit_ms(m, "Z"), 300);
}
