// Test helpers: the kit's COM1 pointed at a URL and driven through the port operations, and a
// scripted TCP peer for servers that misbehave. Every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "clock.hpp"
#include "port.hpp"

// COM1 of the kit, on whatever QUOR_COM1 names.
struct KitLine {
    int rc = -1;
    std::string got;  // everything read so far
    unsigned char iobuf[256]{};

    explicit KitLine(const std::string& url) {
        setenv("QUOR_COM1", url.c_str(), 1);
        rc = open_a1(1, 128, 128, 4, 0x3F8, iobuf);
    }
    ~KitLine() {
        if (rc == 0) close_a1(1);
    }
    bool send(const std::string& s, int timeout_ms = 3000) {
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        for (char c : s) {
            while (wrtch_a1(1, static_cast<unsigned char>(c)) == A1_QFULL) {
                if (kit::now_ms() > deadline) return false;
                waitev_a1(1, 10, -1);
            }
        }
        return true;
    }
    // Reads until `text` has arrived (in all read so far) or the time is up.
    bool read_until(const std::string& text, int timeout_ms) {
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        while (true) {
            pull();
            if (got.find(text) != std::string::npos) return true;
            kit::ms_t left = deadline - kit::now_ms();
            if (left <= 0) return false;
            waitev_a1(1, static_cast<int>(left), -1);
        }
    }
    // Reads for a while, for checks that something does NOT come.
    void read_for(int ms) {
        kit::ms_t deadline = kit::now_ms() + ms;
        while (kit::now_ms() < deadline) {
            pull();
            waitev_a1(1, static_cast<int>(deadline - kit::now_ms()), -1);
        }
        pull();
    }
    int pull() {
        char buf[128];
        int n = 0, q = 0, st = 0;
        int r = rdst_a1(1, 128, buf, &n, &q, &st);
        if (r == A1_OK) got.append(buf, static_cast<std::size_t>(n));
        return r;
    }
    int dcd() {
        int d = -1;
        return getdcd_a1(1, &d) == A1_OK ? d : -1;
    }
    bool dcd_becomes(int want, int timeout_ms) {
        kit::ms_t deadline = kit::now_ms() + timeout_ms;
        while (dcd() != want) {
            kit::ms_t left = deadline - kit::now_ms();
            if (left <= 0) return false;
            waitev_a1(1, static_cast<int>(left < 50 ? left : 50), -1);
        }
        return true;
    }
};

// A TCP server on 127.0.0.1 that serves one connection with a test's script.
struct FakePeer {
    int listen_fd = -1;
    int port = 0;
    std::thread th;

    explicit FakePeer(std::function<void(int fd)> script) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 1);
        socklen_t len = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        th = std::thread([this, script] {
            pollfd pf{listen_fd, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~FakePeer() {
        th.join();
        ::close(listen_fd);
    }
    std::string url(const char* scheme = "rfc2217") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }

    // Reads until `want` has been seen (or ms pass); returns all read.
    static std::string read_until(int fd, const std::string& want, int ms) {
        std::string got;
        kit::ms_t deadline = kit::now_ms() + ms;
        while (got.find(want) == std::string::npos) {
            kit::ms_t left = deadline - kit::now_ms();
            if (left <= 0) break;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left)) <= 0) break;
            char buf[512];
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    static void send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
