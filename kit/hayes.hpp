// The kit's Hayes-modem operations: the MODEM descriptor and the AT dialogue (command framing,
// replies and their result codes, escape, reset, initialisation, hang-up, dial, carrier) on top
// of the port operations. The caller owns the descriptor; these operations own only its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

enum H_MODEL : int {
    MOD_UNKNOWN = 0,
    MOD_300 = 1,
    MOD_1200 = 2,
    MOD_1200PLUS = 3,
    MOD_2400 = 4,
};

struct MODEM {
    std::uint16_t signature;      // 0x484D ("MH") marks a valid descriptor
    std::uint16_t port_no;        // COM port 1..4
    H_MODEL model;
    std::uint16_t ib_delay;       // ms between the characters of a command
    std::uint16_t esc_guardtime;  // ms of silence around the escape; S12 in 1/50 s
    std::uint16_t resp_delay;     // ms before each of the three reads of a reply
    std::uint16_t dialtone_wait;  // s (S6)
    std::uint16_t dcd_wait;       // s (S7)
    std::uint16_t rings_to_answer;  // S0
    std::uint16_t query_timeout;  // ms the output queue may stall before a command is abandoned
    std::uint16_t query_retries;  // attempts per query (at least 1)
    std::int16_t baud_to_try[6];  // line-speed codes tried by the reset, up to the first -1
    std::int16_t init_baud;       // code at which the reset got OK, -1 until then
    char escape_char;
    char reserved_1;
    char cmd_prefix[8];
    char cmd_suffix[8];
    char dial_prefix[8];
    char dial_chars[42];  // kept in a dial string besides digits
    char hangup[8];
    char answer[8];
    char get_id[8];
    char reset[8];
    char resp_on[8];
    char configstr[42];
    char cmdstr[42];   // last command text sent
    char respstr[42];  // last reply, echo removed (at most 41 characters)
    char dialstr[42];  // last dial command
};

constexpr std::uint16_t MODEM_SIGNATURE = 0x484D;

// The default descriptor that struc_hm copies.
extern const MODEM mdefault;

// Result codes besides the port operations' own.
enum : int {
    HM_TIMEOUT = 12,
    HM_NOMEM = 50,
    HM_BADDESC = 100,
    HM_RXERROR = 101,
    HM_NOREPLY = 102,
    HM_NOBAUD = 103,
};

// Makes *pmodem a default descriptor, allocating it (with new) when *pmodem is null.
// 0, 50 when there is no memory, 100 when pmodem is null or *pmodem is not a descriptor.
int struc_hm(MODEM** pmodem);
// Finds the rate at which the modem answers OK (two passes over baud_to_try; when neither
// finds it, a hang-up by DTR and a third pass); the port's speed is put back. 0 with *bcode
// and init_baud set, 103 when no rate answered OK (*resp_code 4 when one answered ERROR,
// else -1), or a port code.
int reset_hm(MODEM* m, int* bcode, int* resp_code);
// Identifies (when model is unknown) and configures the modem; set_baud != 0 first sets the
// port to init_baud. After the model's own command (&F for MOD_2400) it asks for &C1&D2, so
// that DCD follows the carrier and dropping DTR hangs up; an ERROR to that leaves a notice.
// 0 or the first failing query's code.
int init_hm(MODEM* m, int* resp_code, int set_baud);
// Lowers DTR and leaves it low; escapes (reading the escape's reply) and sends the hang-up
// command only if the carrier stays, and then waits at most 3 x resp_delay for it to drop.
// DTR stays low until the next command raises it; no command lowers it again.
int hngup_hm(MODEM* m);
// Ends a call that is up without touching DTR: waits until what was sent has gone, escapes
// (guard time, the escape characters, guard time, the reply read) and, only once the modem
// has answered the escape OK, sends the hang-up command. 0 when the call has ended (the
// carrier gone; without modem-control lines, the hang-up answered OK), 102 when the escape
// drew no OK (nothing more was sent), 12 when the carrier stayed, or a port code.
int hngup_esc_hm(MODEM* m);
// Sends one command and reads its reply into resp (which must hold 42 bytes; may be null).
// 0 when a reply came (*resp_code -1 if no result code was recognised), 102 no reply,
// 101 receive error, 12 output stalled, 4 command too long, or a port code.
int query_hm(MODEM* m, const char* command, char* resp, int* resp_code);
// Dials and waits for the modem's result; a result that came during the dial-tone wait counts.
// A carrier that rises with no result read (DCD down before the dial) is taken as the answer:
// 0 with *resp_code -1 unless a result follows within the reading window. Only the command's
// echo is dropped from what came during the dial-tone wait. Report lines (RINGING, CARRIER...) are not the
// result: the wait goes on until a final result line, up to 2 x (dcd_wait + dialtone_wait) s.
// abort_fn (may be null) is asked about every 100 ms while waiting; non-zero ends the wait as
// a time-out does. respstr then holds the reply without its report lines.
// 0 when a final result came, 101 receive error, 12 none in time, or a port code.
int dial_hm(MODEM* m, const char* number, int* resp_code, int (*abort_fn)());
// A one-time remark from the operations for the console (a modem that refused &C1&D2 during
// init_hm, a reply without any result code); empty when there is none.
std::string take_notice_hm(MODEM* m);
// *dcd_high non-zero while the carrier is up. Where the call is read from the results (see
// below), it is up from a dial's CONNECT until NO CARRIER, a reset or hang-up answered OK, or
// the line's end; at the start it is taken as up (the BBS's caller is on line).
int isdcd_hm(MODEM* m, int* dcd_high);
// The call on the modem's port is read from its results instead of DCD (on != 0): for a
// network port whose far device has no DCD wire. A port without modem-control lines is read
// so by itself. Hang-ups there always escape and send the hang-up command, each reply read:
// dropping DTR would do nothing. 0, or 100 for a bad descriptor.
int results_carrier_hm(MODEM* m, int on);
// 1 when the call on the modem's port is read from the results, else 0.
int carrier_by_results_hm(MODEM* m);

// The dialogue's pure parts, for the operations above and for tests.
namespace hayes {

// Longest reply kept in respstr, and longest command or dial text (the fields' capacity).
constexpr std::size_t REPLY_MAX = 42;
constexpr std::size_t TEXT_MAX = 41;
// Bytes of one reply kept (the latest), and bytes without a final result after which a
// modem is taken to be flooding the line and no longer read for that command.
constexpr std::size_t REPLY_KEEP = 2048;
constexpr std::size_t REPLY_FLOOD = 4096;

// A line that ends a reply: OK, ERROR, CONNECT and CONNECT with anything after it, NO CARRIER,
// BUSY, NO ANSWER, NO DIALTONE / NO DIAL TONE, DELAYED, BLACKLISTED, NO MSN/EAZ, +CME ERROR:
// and +CMS ERROR: with anything after them, report text ending in a CONNECT ("PROTOCOL: LAPM;
// COMPRESSION: V42B; CONNECT 33,600"), or a number ended by a CR other than RING's 2 and
// RINGING's 11 (`cr_ended`: the line ended with a carriage return). RING comes unasked: it
// ends no command.
bool is_final(std::string_view line, bool cr_ended);
// RINGING, CARRIER..., PROTOCOL:..., COMPRESSION:...: progress reports, no result.
bool is_report(std::string_view line);

// A reply gathered as its bytes come, line by line (a line ends at CR, LF or CR LF): lines
// that are the command's echo are dropped, wherever they come, and so is another command's
// echo with the lines up to its final result (that command's late reply); 8-bit noise or
// control bytes at a line's start are not part of its words. Keeps the latest REPLY_KEEP bytes.
class Reply {
public:
    explicit Reply(std::string_view sent = {});  // the command as framed; empty: no echo
    void feed(std::string_view bytes);
    bool final() const { return !final_text_.empty(); }
    const std::string& final_text() const { return final_text_; }  // the first final line
    bool any() const { return total_ > 0; }  // anything came at all, the echo included
    bool has_line() const { return filled_lines_ > 0; }  // a line with words has ended
    std::size_t bytes() const { return total_; }
    // What came, the echo removed; without report lines (and the blank line before each)
    // when `reports` is false. *final_at: where the first final line starts in it, or npos.
    std::string text(bool reports, std::size_t* final_at = nullptr) const;
    // The lines without report lines, as words and line ends: noise at their starts left out.
    std::string words() const;

private:
    struct Line {
        std::string bytes;  // with its line end
        std::size_t noise = 0;  // bytes before its words
        bool report = false, blank = false, final = false;
    };
    void end_line(char end);
    std::string sent_;
    std::deque<Line> lines_;
    std::size_t kept_ = 0, total_ = 0, filled_lines_ = 0;
    std::string partial_;
    bool after_cr_ = false, dropped_ = false, stale_ = false;
    std::string final_text_;
};

// The first final result line of a reply text ("" when none).
std::string final_result(std::string_view reply);
// What a dial's final result says of the call: a CONNECT, a call that failed (NO CARRIER,
// BUSY, NO ANSWER, NO DIAL TONE, DELAYED, BLACKLISTED, ERROR, OK), or a number this kit does
// not know, where only the carrier can tell.
enum class DialResult { connected, failed, unknown };
DialResult dial_result(std::string_view final_line);
// A final result in the modem's words for a log: printable characters only; a number becomes
// the words it stands for where it is known.
std::string result_words(std::string_view final_line);
// The longest a command's reply is waited for: 10 x resp_delay for a reset (Z, &F), 6 x
// resp_delay for any other command; never less than the three reads.
long reply_limit_ms(const MODEM& m, std::string_view text);

// cmd_prefix, resp_on, text, cmd_suffix: upper case, 7 bits.
std::string frame_command(const MODEM& m, std::string_view text);
// The reply without the echo of `sent` at its head (a partial echo counts too).
std::string_view strip_echo(std::string_view reply, std::string_view sent);
// The Hayes result code in a reply: verbal (a whole line) before numeric (digits and a CR),
// the first of 0, 1, 2, 3, 4, 5, 6, 7, 8, 10 that occurs; -1 when none.
int result_code(std::string_view reply);
// dial_prefix followed by the digits and dial_chars of `number`; other characters dropped.
std::string dial_string(const MODEM& m, std::string_view number);
// "S0=..S2=..S6=..S7=..S12=.." from the descriptor.
std::string sreg_command(const MODEM& m);
// Model from the identification reply: "12", else "13", else "24", else MOD_300.
H_MODEL model_from_id(std::string_view reply);

// Told of every command the operations above send and wait on: its text (without prefix
// and suffix), the whole reply (echo removed, report lines kept, up to REPLY_KEEP bytes), the
// operation's code and the reply's result code; a dial's too, once its final result came.
// For tools that report on the dialogue; an empty function stops the reports.
using QueryWatcher = std::function<void(std::string_view command, std::string_view reply, int rc, int code)>;
void watch_queries(QueryWatcher w);

}  // namespace hayes
