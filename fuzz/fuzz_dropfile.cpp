// The drop-file readers (DOOR32.SYS and DOOR.SYS) on arbitrary text: a verdict for every input,
// fields within their ranges, and the same reading whatever the line ends.
#include <cstdint>
#include <string>

#include "dropfile.hpp"
#include "fuzz_check.hpp"

namespace {

bool same(const quor::DropFile& a, const quor::DropFile& b) {
    return a.kind == b.kind && a.comm_type == b.comm_type && a.handle == b.handle && a.rate == b.rate &&
           a.name == b.name && a.level == b.level && a.mode == b.mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    quor::DropFile d;
    d.name = "untouched";
    std::string why;
    const int line = quor::parse_drop_file(text, d, why);
    FUZZ_CHECK(line >= 0 && line <= 20);
    if (line != 0) {
        FUZZ_CHECK(!why.empty());
        FUZZ_CHECK(d.name == "untouched");  // a refused file changes nothing
    } else {
        FUZZ_CHECK(!d.name.empty());
        for (char c : d.name) FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n');
        FUZZ_CHECK(d.comm_type >= 0 && d.comm_type <= 2);
        FUZZ_CHECK(d.mode == 'c' || d.mode == 'm');
        FUZZ_CHECK(d.level >= 0);
        // DOOR32.SYS may give a negative handle (-1: the caller's line is standard I/O).
        FUZZ_CHECK(d.handle > -1000000000L && d.handle < 1000000000L);
        FUZZ_CHECK(d.handle >= 0 || d.kind == quor::DropFile::DOOR32_SYS);
        FUZZ_CHECK(d.rate >= 0 && d.rate < 1000000000L);
        FUZZ_CHECK(d.kind == quor::DropFile::DOOR32_SYS || d.comm_type == (d.handle == 0 ? 0 : 1));
    }
    // CR LF line ends read as LF alone.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    quor::DropFile d2;
    d2.name = "untouched";
    std::string why2;
    FUZZ_CHECK(quor::parse_drop_file(crlf, d2, why2) == line);
    FUZZ_CHECK(why2 == why);
    if (line == 0) FUZZ_CHECK(same(d, d2));
    return 0;
}
