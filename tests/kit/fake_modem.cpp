/*
 * Plays the device side of a serial port in memory, so the Hayes operations can run against a
 * test's script. Bytes the kit writes are logged and gathered into lines, and each finished line
 * goes to the script, which queues reply bytes with due times. Reads hand those bytes over once
 * due, and a timer descriptor set to the earliest due time lets a caller wait by polling. Backend
 * and test share one Modem, which holds the queue, the log and the timer. A test calls install
 * before it opens the port.
 */
#include "fake_modem.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "backend.hpp"

namespace fake {
namespace {

// Read when a port is opened, not when the scheme is registered; an open backend keeps its own
// reference, so a later install does not affect it.
std::shared_ptr<Modem> current;

class FakeBackend final : public kit::Backend {
public:
    explicit FakeBackend(std::shared_ptr<Modem> m) : m_(std::move(m)) {
        m_->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    ~FakeBackend() override {
        if (m_->timer_fd >= 0) ::close(m_->timer_fd);
        m_->timer_fd = -1;
    }

    int configure(const kit::LineSettings& s) override {
        // Only a change of speed is logged. The new speed is stored first, so the event's own baud
        // field already shows it.
        if (s.baud != m_->baud) {
            m_->baud = s.baud;
            log(Event::Baud, s.baud);
        }
        return 0;
    }
    long read_some(std::uint8_t* buf, std::size_t n) override {
        std::uint64_t ticks = 0;
        if (::read(m_->timer_fd, &ticks, sizeof ticks) < 0) ticks = 0;  // only clears it
        const kit::ms_t now = kit::now_ms();
        std::size_t got = 0;
        // Looking at the front alone is enough, because reply() keeps due times in ascending
        // order.
        while (got < n && !m_->pending.empty() && m_->pending.front().first <= now) {
            buf[got++] = m_->pending.front().second;
            m_->pending.pop_front();
        }
        // Sets the timer for the next byte or disarms it. If a full buffer left due bytes behind,
        // their time has passed and the descriptor becomes readable at once.
        m_->arm();
        return static_cast<long>(got);
    }
    long write_some(const std::uint8_t* buf, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) take(buf[i]);
        return static_cast<long>(n);
    }
    // Purging output does not lower this count.
    long queued() override { return m_->stuck_bytes; }
    int purge(bool input, bool output) override {
        if (input) {
            // What has arrived is discarded; what the modem has yet to send still comes.
            const kit::ms_t now = kit::now_ms();
            while (!m_->pending.empty() && m_->pending.front().first <= now) m_->pending.pop_front();
            m_->arm();
            log(Event::PurgeIn, 0);
        }
        if (output) log(Event::PurgeOut, 0);
        return 0;
    }
    int set_dtr(bool on) override {
        if (!m_->has_lines) return -1;
        if (on != m_->dtr) {
            m_->dtr = on;
            log(Event::Dtr, on ? 1 : 0);
            // Raising DTR again does not bring DCD back; the test or script must set it.
            if (!on && m_->dcd_follows_dtr) m_->dcd = false;
        }
        return 0;
    }
    int set_rts(bool) override { return m_->has_lines ? 0 : -1; }
    int get_dcd(bool& up) override {
        if (!m_->has_lines) return -1;
        up = m_->dcd;
        return 0;
    }
    int poll_fd() const override { return m_->timer_fd; }
    int close(bool) override { return 0; }
    std::string last_error() const override { return "fake"; }

private:
    void log(Event::Kind k, long v) { m_->events.push_back({k, kit::now_ms(), v, m_->baud}); }

    void take(std::uint8_t b) {
        log(Event::Byte, b);
        if (m_->stuck) ++m_->stuck_bytes;
        if (b == '\r') {
            std::string line;
            // Empties the partial line before the script runs, so the next byte starts a new line.
            line.swap(m_->partial);
            m_->received.push_back(line);
            if (m_->on_line) m_->on_line(*m_, line);
            return;
        }
        m_->partial += static_cast<char>(b);
        // Tests the tail of the line without checking guard times: "AB+++" also matches, and the
        // "AB" is dropped.
        if (m_->partial.size() >= 3 && m_->partial.compare(m_->partial.size() - 3, 3, "+++") == 0) {
            m_->partial.clear();
            m_->received.push_back("+++");
            if (m_->on_line) m_->on_line(*m_, "+++");
        }
    }

    std::shared_ptr<Modem> m_;
};

}  // namespace

void Modem::reply(const std::string& text, kit::ms_t delay_ms) {
    kit::ms_t at = kit::now_ms() + delay_ms;
    // Keeps the queue in order: after a reply due in 300 ms, one queued at once with a 50 ms delay
    // is also due at 300 ms.
    if (!pending.empty()) at = std::max(at, pending.back().first);
    for (char c : text) pending.emplace_back(at, static_cast<std::uint8_t>(c));
    arm();
}

void Modem::arm() {
    if (timer_fd < 0) return;
    itimerspec its{};
    if (!pending.empty()) {
        kit::ms_t at = pending.front().first;
        its.it_value.tv_sec = static_cast<time_t>(at / 1000);
        its.it_value.tv_nsec = static_cast<long>((at % 1000) * 1000000);
        // An all-zero time would disarm the timer, so a due time of 0 becomes 1 ns. An empty queue
        // leaves zeros on purpose.
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

std::string Modem::written() const {
    std::string s;
    for (const Event& e : events)
        if (e.kind == Event::Byte) s += static_cast<char>(e.value);
    return s;
}

// Entry i is the time of character i in written(), since both walk the same Byte events.
std::vector<kit::ms_t> Modem::byte_times() const {
    std::vector<kit::ms_t> t;
    for (const Event& e : events)
        if (e.kind == Event::Byte) t.push_back(e.at);
    return t;
}

std::vector<std::pair<long, kit::ms_t>> Modem::dtr_changes() const {
    std::vector<std::pair<long, kit::ms_t>> d;
    for (const Event& e : events)
        if (e.kind == Event::Dtr) d.emplace_back(e.value, e.at);
    return d;
}

std::vector<long> Modem::bauds() const {
    std::vector<long> b;
    for (const Event& e : events)
        if (e.kind == Event::Baud) b.push_back(e.value);
    return b;
}

void install(const std::shared_ptr<Modem>& m) {
    static bool registered = false;
    if (!registered) {
        kit::register_backend_scheme("fake", [](const std::string&) {
            kit::OpenResult r;
            r.backend = std::make_unique<FakeBackend>(current);
            return r;
        });
        registered = true;
    }
    current = m;
}

}  // namespace fake
