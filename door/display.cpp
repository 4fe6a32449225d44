#include "display.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.hpp"
#include "console.hpp"
#include "numlist.hpp"
#include "serial.hpp"
#include "session.hpp"

namespace quor {
namespace {

// The file as text mode reads it: CR bytes dropped, a Ctrl-Z ends it.
class TextReader {
public:
    explicit TextReader(std::string_view data) : data_(data) {}
    bool next(char& c) {
        while (pos_ < data_.size()) {
            char b = data_[pos_++];
            if (b == '\r') continue;
            if (b == 0x1A) {
                pos_ = data_.size();
                return false;
            }
            c = b;
            return true;
        }
        return false;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

void emit(Rendered& out, char c, bool pause) {
    out.bytes.push_back(c);
    out.pause_after.push_back(pause ? '1' : '0');
}

// A byte of the file: paced, and a line feed followed by a carriage return.
void emit_byte(Rendered& out, char c) {
    emit(out, c, true);
    if (c == '\n') emit(out, '\r', false);
}

void emit_text(Rendered& out, std::string_view s) {
    out.strings.emplace_back(out.bytes.size(), s.size());
    for (char c : s) emit(out, c, true);
}

// The whole file, read from a descriptor that is known to be a regular file.
std::string read_all(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends the rendered file: bytes paced one by one, the name and delay texts as strings.
void send_rendered(const Rendered& r) {
    kit::ms_t next = kit::now_ms();
    std::size_t span = 0;
    for (std::size_t i = 0;;) {
        while (span < r.strings.size() && r.strings[span].first == i) {
            const auto [at, length] = r.strings[span++];
            send_ch_string(r.bytes.substr(at, length).c_str());
            i += length;
            next = kit::now_ms();
        }
        if (i >= r.bytes.size()) return;
        quit_if_signalled();  // a long file must not hold up the end of the session
        send_char(r.bytes[i]);
        if (!call_up()) return;  // the caller is gone: the rest would reach a modem taking commands
        if (r.pause_after[i] == '1') {
            next += 10;
            kit::ms_t now_ms = kit::now_ms();
            if (next < now_ms - 100) next = now_ms;  // after a stall, pace from now on
            kit::sleep_until_ms(next);
        }
        ++i;
    }
}

}  // namespace

Rendered render_display(std::string_view file, std::string_view user_text, int delay) {
    Rendered out;
    TextReader in(file);
    char c;
    while (in.next(c)) {
        if (c != '\\') {
            emit_byte(out, c);
            continue;
        }
        char n;
        if (!in.next(n)) {
            emit_byte(out, '\\');
            break;
        }
        if (n != '%') {
            emit(out, '\\', false);
            emit_byte(out, n);
            continue;
        }
        if (!in.next(n)) break;
        if (n == 'K' || n == 'k') {
            emit_text(out, user_text);
            if (!in.next(n)) break;
        }
        if (n == 'D' || n == 'd') {
            emit_text(out, std::to_string(delay));
            if (!in.next(n)) break;
        }
        emit_byte(out, n);
    }
    return out;
}

bool file_exists(const char* name) {
    struct stat st {};
    return fstatat(workdir_fd, door_file_name(name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

int type_file(const char* file) {
    const int fd = open_door_file(file, O_RDONLY);
    if (fd < 0) {
        const int err = errno;
        con_printf("\nCan't open file %s\n", file);
        char msg[96];
        std::snprintf(msg, sizeof msg, "Can't open file %s: %s", file, door_file_error(err));
        activity_log(msg);
        exit_gracefully();
    }
    const std::string data = read_all(fd);
    ::close(fd);
    con_control(yellow);
    send_ch_string("\r\n\r\n");
    send_rendered(render_display(data, field_text(user), setup.delay));
    con_control(red);
    return 0;
}

int check_for_rip() {
    con_puts("\nRip?\n");
    char query[8];
    std::snprintf(query, sizeof query, "%c[!", 27);
    send_ch_string(query);
    wait_a1(10);
    if (read_string() != 0) return 0;
    if (strncasecmp(response, "RIP", 3) == 0) ansi = 'r';
    return 0;
}

}  // namespace quor
