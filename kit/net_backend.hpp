// What the two network backends (RFC 2217 and ip232) share: one TCP link, the bytes received
// and not yet read, the first failure (after which every call reports it), the one-time notice,
// and the send and receive loops. Each protocol supplies its handshake, how it decodes what
// arrives, its carrier and its settings and control lines.
#pragma once

#include <memory>
#include <string>

#include "backend.hpp"
#include "telnet.hpp"

namespace kit {

class NetBackend : public Backend {
public:
    long read_some(std::uint8_t* buf, std::size_t n) override;
    long write_some(const std::uint8_t* buf, std::size_t n) override;
    long queued() override;
    int purge(bool input, bool output) override;
    int get_dcd(bool& up) override;
    bool carrier_known() override;
    int poll_fd() const override { return link_.fd(); }
    int close(bool keep_dtr) override;
    std::string last_error() const override { return err_; }
    std::string take_notice() override;

    // Opens a backend of the given kind on host:port: connects, then the protocol's handshake.
    static OpenResult open(std::unique_ptr<NetBackend> be, const std::string& scheme, const std::string& rest);

protected:
    // After connecting: empty on success, else the reason the open fails.
    virtual std::string handshake() { return {}; }
    // Takes bytes that arrived: data into rx_, reports into the protocol's state.
    virtual void take_in(const std::uint8_t* p, std::size_t n) = 0;
    // Appended to the reason when the link fails, e.g. in the middle of a command.
    virtual std::string cut_short() const { return {}; }
    virtual bool carrier() const = 0;
    // Whether the peer has said anything about the carrier yet.
    virtual bool carrier_reported() const { return false; }
    // Queues what the protocol says before a close; DTR is to be dropped unless keep_dtr.
    virtual void say_goodbye(bool keep_dtr) = 0;

    // The first failure sticks; later ones are consequences.
    void fail(const std::string& why);
    // Hands queued bytes to the socket without blocking.
    void flush();
    // Queues protocol bytes (not caller data) and sends them.
    void send_control(const telnet::Bytes& b);
    // Takes in everything that has arrived, up to what the reader may hold.
    void pump();
    // Drops received bytes not yet read and/or caller data not yet sent.
    void drop_held(bool input, bool output);

    net::Link link_;
    telnet::Bytes rx_;
    std::size_t rx_head_ = 0;
    bool failed_ = false;
    std::string err_;
    std::string notice_;
};

}  // namespace kit
