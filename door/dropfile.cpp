/*
 * Turns a BBS drop file into a DropFile, or into a line number and a reason. read_drop_file loads
 * the text and passes it to parse_drop_file, which cuts it into trimmed lines and picks one of two
 * format parsers by the first line. Both parsers pull their fields through one Reader, which keeps
 * the first failure. They ask for lines in rising order and stop at the first bad one, so the line
 * reported is the earliest one at fault.
 */
#include "dropfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files.hpp"
#include "session.hpp"

namespace quor {

namespace {

// Nine digits also keep the value within a 32-bit long, so number_of needs no overflow check.
constexpr int MAX_DIGITS = 9;  // more never names a port, a rate or a level

// Dropping '\r' here is what makes CR LF files read like LF ones.
std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lines 1..n of `text`, without their line ends; fewer when the text ends first.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t n) {
    std::vector<std::string_view> lines;
    while (lines.size() < n && !text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(trimmed(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A whole line of decimal digits (at most MAX_DIGITS), or leading digits when `rest_ok`.
bool number_of(std::string_view s, long& out, bool rest_ok = false);

// The same with a leading minus allowed: a DOOR32.SYS handle of -1 (INVALID_SOCKET).
bool signed_number_of(std::string_view s, long& out) {
    // "-1" is read as 1 and then negated; a lone "-" leaves nothing to read and fails.
    const bool neg = !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    if (!number_of(s, out)) return false;
    if (neg) out = -out;
    return true;
}

bool number_of(std::string_view s, long& out, bool rest_ok) {
    std::size_t n = 0;
    long v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        // A tenth digit fails the whole number even when `rest_ok`, and leading zeros count as
        // digits. `out` is written only on success.
        if (n == MAX_DIGITS) return false;
        v = v * 10 + (s[n++] - '0');
    }
    if (n == 0 || (!rest_ok && n != s.size())) return false;
    out = v;
    return true;
}

// Only `s` is raised to capitals, so `prefix` must be given in capitals.
bool starts_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// One parse in progress. `bad` is 0 until a line fails, then holds that line's number, and `why`
// refers to the caller's string.
struct Reader {
    std::vector<std::string_view> lines;
    std::string& why;
    int bad = 0;
    std::string missing;

    // Line `no` (from 1), or false with `why` when the file ends before it.
    bool line(int no, std::string_view& out) {
        if (static_cast<std::size_t>(no) > lines.size()) {
            missing = lines.empty() ? "missing: the file is empty"
                                    : "missing: the file has only " + std::to_string(lines.size()) + " lines";
            return fail(no, missing.c_str());
        }
        out = lines[static_cast<std::size_t>(no - 1)];
        return true;
    }
    // Returns false in every case, so a check can end with `return fail(...)`. Only the first call
    // is recorded.
    bool fail(int no, const char* what) {
        if (bad == 0) {
            bad = no;
            why = what;
        }
        return false;
    }
    bool number(int no, const char* what, long& out, bool rest_ok = false) {
        std::string_view s;
        if (!line(no, s)) return false;
        return number_of(s, out, rest_ok) || fail(no, what);
    }
    bool name(int no, std::string& out) {
        std::string_view s;
        if (!line(no, s)) return false;
        if (s.empty()) return fail(no, "no user name");
        out.assign(s);
        for (char& c : out) {
            if (c == ' ' || c == '\t') c = '_';  // the door takes the name as one word
        }
        return true;
    }
    bool level(int no, std::int16_t& out) {
        long v = 0;
        if (!number(no, "the security level is not a number", v)) return false;
        // Clamped before the cast, as 40000 would not fit in 16 bits; it becomes 32767.
        out = static_cast<std::int16_t>(v > 32767 ? 32767 : v);
        return true;
    }
};

bool parse_door_sys(Reader& r, DropFile& out) {
    std::string_view com;
    r.line(1, com);
    com.remove_prefix(3);
    // "COM2:" and "COM2" both leave "2"; "COM:" leaves nothing and is refused.
    if (!com.empty() && com.back() == ':') com.remove_suffix(1);
    if (!number_of(com, out.handle)) return r.fail(1, "not a COM port (COM1:)");
    out.kind = DropFile::DOOR_SYS;
    out.comm_type = out.handle == 0 ? 0 : 1;
    // A rate may carry the line format after it ("19200,N,8,1").
    if (!r.number(2, "the line speed is not a number", out.rate, true)) return false;
    if (!r.name(10, out.name) || !r.level(15, out.level)) return false;
    std::string_view graphics;
    if (!r.line(20, graphics)) return false;
    out.mode = starts_nocase(graphics, "GR") ? 'c' : 'm';
    return true;
}

bool parse_door32_sys(Reader& r, DropFile& out) {
    long type = 0;
    std::string_view first;
    r.line(1, first);
    // number_of takes no minus sign, so only the upper bound needs a test.
    if (!number_of(first, type) || type > 2) return r.fail(1, "the comm type is not 0, 1 or 2");
    out.kind = DropFile::DOOR32_SYS;
    out.comm_type = static_cast<int>(type);
    long emulation = 0;
    std::string_view handle;
    if (!r.line(2, handle)) return false;
    if (!signed_number_of(handle, out.handle)) return r.fail(2, "the comm handle is not a number");
    if (!r.number(3, "the line speed is not a number", out.rate) || !r.name(7, out.name) ||
        !r.level(8, out.level) || !r.number(10, "the emulation is not a number", emulation))
        return false;
    out.mode = emulation == 0 ? 'm' : 'c';  // ANSI, Avatar, RIP and more all show colour
    return true;
}

}  // namespace

int parse_drop_file(std::string_view text, DropFile& out, std::string& why) {
    // 20 is the highest line either parser asks for, the graphics mode of DOOR.SYS.
    Reader r{first_lines(text, 20), why, 0, {}};
    std::string_view first;
    if (!r.line(1, first)) return r.bad;
    // Filled apart from `out`, so a file that fails halfway leaves the caller's DropFile
    // untouched.
    DropFile read;
    const bool ok = starts_nocase(first, "COM") ? parse_door_sys(r, read)
                    : !first.empty() && first[0] >= '0' && first[0] <= '9'
                        ? parse_door32_sys(r, read)
                        : r.fail(1, "neither COMn: (DOOR.SYS) nor a comm type 0-2 (DOOR32.SYS)");
    if (!ok) return r.bad;
    out = std::move(read);
    return 0;
}

bool read_drop_file(const char* path, DropFile& out, std::string& problem, std::string& brief) {
    const char* slash = std::strrchr(path, '/');
    // A path that ends in a slash has no last part to show, so it is kept whole.
    const char* own_name = slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
    const int fd = open_regular_at(AT_FDCWD, path, O_RDONLY);
    std::string text;
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        char buf[4096];
        while (text.size() < MAX_DROP_FILE) {
            // The loop condition keeps the requested size above zero, so a result of 0 means end
            // of file and not a full buffer.
            const ssize_t got = read(fd, buf, std::min(sizeof buf, MAX_DROP_FILE - text.size()));
            if (got < 0 && errno == EINTR) continue;
            // errno is saved before close() can change it. A read error refuses the file even if
            // some text had already arrived.
            if (got < 0) err = errno;
            if (got <= 0) break;
            text.append(buf, static_cast<std::size_t>(got));
        }
        close(fd);
    }
    if (err != 0) {
        problem = std::string("Cannot read the drop file ") + path + ": " + door_file_error(err);
        brief = std::string("Cannot read the drop file ") + own_name + ": " + door_file_error(err);
        return false;
    }
    std::string why;
    const int line = parse_drop_file(text, out, why);
    if (line == 0) return true;
    const std::string where = " line " + std::to_string(line) + ": " + why;
    problem = path + where;
    brief = own_name + where;
    return false;
}

}  // namespace quor
