// user.dat: the record reader and number matching over arbitrary file bytes, against a model
// (lines at LF, words split at blanks, a line of four words or more a record, its first word
// compared whole and case aside, a word longer than the number field never matching); and a
// line the writer formats is always read back as four words whose first one is found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "numlist.hpp"

namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> w;
    std::string cur;
    for (unsigned char c : s) {
        if (blank(c)) {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_number(const std::string& stored, const std::string& wanted) {
    if (stored.size() > quor::NUMBER_WIDTH || stored.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (fold(stored[i]) != fold(wanted[i])) return false;
    return true;
}

// The file's lines, split at LF; nothing after a last LF is no line.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < s.size()) {
        const std::size_t lf = s.find('\n', from);
        if (lf == std::string::npos) {
            lines.push_back(s.substr(from));
            break;
        }
        lines.push_back(s.substr(from, lf - from));
        from = lf + 1;
    }
    return lines;
}

int model_find(const std::string& file, const std::string& wanted) {
    for (const std::string& line : lines_of(file)) {
        std::vector<std::string> w = words_of(line);
        if (w.size() >= 4 && same_number(w[0], wanted)) return 1;
    }
    return 0;
}

// The bytes as a read-only stream. fmemopen refuses an empty buffer: a lone blank reads the
// same as nothing. The stream's buffer is the caller's, so no 8 KiB buffer is allocated (and
// filled by the sanitizer) on every execution.
std::FILE* open_bytes(std::string& buf, char (&io)[512]) {
    if (buf.empty()) buf = " ";
    std::FILE* f = fmemopen(buf.data(), buf.size(), "r");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::setvbuf(f, io, _IOFBF, sizeof io) == 0);
    return f;
}

int real_find(const std::string& file, const std::string& wanted) {
    std::string buf = file;
    char io[512];
    std::FILE* f = open_bytes(buf, io);
    int r = quor::find_number(f, wanted.c_str());
    std::fclose(f);
    return r;
}

std::string take_line(const std::uint8_t*& p, const std::uint8_t* end, std::size_t max) {
    std::string s;
    while (p < end && *p != '\n') {
        if (*p != 0 && s.size() < max) s += static_cast<char>(*p);
        ++p;
    }
    if (p < end) ++p;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    // First line: the number looked up (whole_number holds at most 12 characters).
    const std::string wanted = take_line(p, end, 12);
    const std::string file(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    FUZZ_CHECK(real_find(file, wanted) == model_find(file, wanted));

    // read_record counts each line's words, keeps the field terminated and reports the first
    // word's full length.
    {
        std::string buf = file;
        char io[512];
        std::FILE* f = open_bytes(buf, io);
        const std::vector<std::string> lines = lines_of(file.empty() ? " " : file);
        for (std::size_t i = 0;; ++i) {
            char field[quor::NUMBER_WIDTH + 1];
            std::memset(field, 'x', sizeof field);
            std::size_t len = 99;
            const int words = quor::read_record(f, field, sizeof field, len);
            if (words < 0) {
                FUZZ_CHECK(i == lines.size() && field[0] == '\0');
                break;
            }
            FUZZ_CHECK(i < lines.size());
            const std::vector<std::string> w = words_of(lines[i]);
            FUZZ_CHECK(static_cast<std::size_t>(words) == w.size());
            const std::string first = w.empty() ? std::string() : w[0];
            FUZZ_CHECK(len == first.size());
            std::size_t kept = len < sizeof field ? len : sizeof field - 1;
            FUZZ_CHECK(field[kept] == '\0');
            FUZZ_CHECK(std::memcmp(field, first.data(), kept) == 0);
        }
        std::fclose(f);
    }

    // The writer: the number and user as the door holds them (12 and 19 characters at most).
    const std::string number = wanted;
    const std::string user = take_line(p, end, 19);
    const std::string message = take_line(p, end, 200);
    quor::date d{static_cast<std::int16_t>(size * 37), static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 3)};
    quor::time t{static_cast<std::uint8_t>(size >> 1), static_cast<std::uint8_t>(size >> 2), 0,
                 static_cast<std::uint8_t>(size >> 4)};
    for (const char* msg : {static_cast<const char*>(nullptr), message.c_str()}) {
        char line[quor::LINE_SIZE];
        std::size_t n = quor::format_log_line(line, number.c_str(), user.c_str(), d, t, msg);
        FUZZ_CHECK(n >= 2 && n < quor::LINE_SIZE);
        FUZZ_CHECK(line[n] == '\0' && line[n - 2] == '\r' && line[n - 1] == '\n');
        FUZZ_CHECK(std::strlen(line) <= n);
        std::string text(line, n);
        for (std::size_t i = 0; i < n; ++i)
            if (text[i] == '\n') FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
        std::vector<std::string> w = words_of(text);
        if (msg == nullptr) FUZZ_CHECK(w.size() == 4);
        FUZZ_CHECK(w.size() >= 4);
        std::string stored;
        for (unsigned char c : number) stored += (c <= ' ' || c == 0x7F) ? '_' : static_cast<char>(c);
        if (stored.empty()) stored = "_";
        FUZZ_CHECK(w[0] == stored);
        FUZZ_CHECK(real_find(text, stored) == 1);
    }
    return 0;
}
