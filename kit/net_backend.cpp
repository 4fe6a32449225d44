/*
 * Moves bytes between a caller and one TCP link without waiting, apart from connecting and
 * closing. Reads and carrier queries first call pump(), which hands arrived bytes to the
 * protocol's take_in(); writes are encoded, queued on the link and flushed. The first failure sets
 * failed_, and from then on the link is neither read nor written, though bytes already in rx_ can
 * still be read.
 */
#include "net_backend.hpp"

namespace kit {
namespace {

constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr long SEND_LIMIT = 4096;          // caller's bytes we hold unsent before refusing more
constexpr std::size_t RECV_LIMIT = 65536;  // bytes held for the reader before we stop taking more

}  // namespace

OpenResult NetBackend::open(std::unique_ptr<NetBackend> be, const std::string& scheme, const std::string& rest) {
    OpenResult r;
    std::string err;
    if (be->link_.connect(rest, CONNECT_TIMEOUT_MS, err)) err = be->handshake();
    if (!err.empty()) {
        r.code = 4;
        r.reason = scheme + "://" + rest + ": " + err;
        return r;
    }
    r.backend = std::move(be);
    return r;
}

long NetBackend::read_some(std::uint8_t* buf, std::size_t n) {
    pump();
    // The failure shows only once rx_ is used up, so data that came before it is not lost.
    if (rx_.size() == rx_head_) return failed_ ? -1 : 0;
    return static_cast<long>(telnet::take_front(rx_, rx_head_, buf, n));
}

long NetBackend::write_some(const std::uint8_t* buf, std::size_t n) {
    if (failed_) return -1;
    flush();
    // Counts the caller's bytes, not the doubled ones: with 4000 unsent, a write of 200 takes 96
    // and returns 96.
    long room = SEND_LIMIT - link_.unsent_data();
    if (room <= 0) return 0;
    std::size_t k = n < static_cast<std::size_t>(room) ? n : static_cast<std::size_t>(room);
    telnet::Bytes enc;
    telnet::put_data(enc, buf, k);  // both protocols double a data 0xFF
    link_.queue_data(enc, k);
    flush();
    return failed_ ? -1 : static_cast<long>(k);
}

long NetBackend::queued() {
    flush();
    return link_.unsent_data();
}

int NetBackend::purge(bool input, bool output) {
    drop_held(input, output);
    return failed_ ? -1 : 0;
}

int NetBackend::get_dcd(bool& up) {
    pump();
    // Returns 0 even after a failure, with `up` false.
    up = carrier() && !failed_;  // a lost connection is a lost carrier
    return 0;
}

bool NetBackend::carrier_known() {
    pump();
    return failed_ || carrier_reported();
}

int NetBackend::close(bool keep_dtr) {
    if (link_.fd() < 0) return 0;
    if (!failed_) {
        say_goodbye(keep_dtr);
        std::string err;
        if (!link_.drain(1000, err)) fail(err);
    }
    link_.close_gracefully(500);
    return 0;
}

std::string NetBackend::take_notice() {
    std::string n;
    n.swap(notice_);
    return n;
}

void NetBackend::fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    err_ = why;
}

void NetBackend::flush() {
    if (failed_) return;
    std::string err;
    if (!link_.flush(err)) fail(err);
}

void NetBackend::send_control(const telnet::Bytes& b) {
    if (failed_) return;
    link_.queue_control(b);
    flush();
}

void NetBackend::pump() {
    if (failed_) return;
    flush();
    std::uint8_t tmp[1024];
    // The limit is tested before each receive, so one last read of up to 1024 bytes may go past
    // it.
    while (!failed_ && rx_.size() - rx_head_ < RECV_LIMIT) {
        std::string err;
        long r = link_.receive(tmp, sizeof tmp, err);
        if (r < 0) {
            fail(err + cut_short());
            break;
        }
        if (r == 0) break;
        take_in(tmp, static_cast<std::size_t>(r));
    }
}

void NetBackend::drop_held(bool input, bool output) {
    if (input) {
        // Taking in what has arrived first lets take_in() see protocol reports among the bytes
        // about to be dropped.
        pump();
        rx_.clear();
        rx_head_ = 0;
    }
    if (output) link_.drop_unsent_data();
}

}  // namespace kit
