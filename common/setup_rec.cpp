/*
 * Converts the setup record to and from its file bytes field by field, so the layout on disk does
 * not depend on the compiler's padding or the machine's byte order. Reading a file opens it as a
 * regular file, then decodes block after block into the caller's record, each one overwriting the
 * last.
 */
#include "setup_rec.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files.hpp"

namespace {

// Each offset is the one before plus that field's size: 41 + 41 = 82, + 4 = 86, then three 2-byte
// integers up to 92, and 92 + 41 = 133.
constexpr std::size_t OFF_BBS_NAME = 0;
constexpr std::size_t OFF_PATH = 41;
constexpr std::size_t OFF_AREA_CODE = 82;
constexpr std::size_t OFF_LONG_DIST = 86;
constexpr std::size_t OFF_DELAY = 88;
constexpr std::size_t OFF_DISCONNECT = 90;
constexpr std::size_t OFF_VALIDATE = 92;

// Low byte first; going through unsigned keeps the bits of a negative value, so -2 is stored as FE
// FF.
void put16(std::uint8_t* p, std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    p[0] = static_cast<std::uint8_t>(u & 0xFF);
    p[1] = static_cast<std::uint8_t>(u >> 8);
}

std::int16_t get16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

SetupBytes encode_setup(const SETUP_REC& rec) {
    SetupBytes b{};
    // Whole fields are copied, including what lies after the terminating zero, so decoding and
    // encoding again gives the same bytes.
    std::memcpy(b.data() + OFF_BBS_NAME, rec.bbs_name, sizeof rec.bbs_name);
    std::memcpy(b.data() + OFF_PATH, rec.path, sizeof rec.path);
    std::memcpy(b.data() + OFF_AREA_CODE, rec.area_code, sizeof rec.area_code);
    put16(b.data() + OFF_LONG_DIST, rec.long_dist);
    put16(b.data() + OFF_DELAY, rec.delay);
    put16(b.data() + OFF_DISCONNECT, rec.disconnect);
    std::memcpy(b.data() + OFF_VALIDATE, rec.validate_string, sizeof rec.validate_string);
    return b;
}

SETUP_REC decode_setup(const std::uint8_t* bytes) {
    SETUP_REC rec{};
    std::memcpy(rec.bbs_name, bytes + OFF_BBS_NAME, sizeof rec.bbs_name);
    std::memcpy(rec.path, bytes + OFF_PATH, sizeof rec.path);
    std::memcpy(rec.area_code, bytes + OFF_AREA_CODE, sizeof rec.area_code);
    rec.long_dist = get16(bytes + OFF_LONG_DIST);
    rec.delay = get16(bytes + OFF_DELAY);
    rec.disconnect = get16(bytes + OFF_DISCONNECT);
    std::memcpy(rec.validate_string, bytes + OFF_VALIDATE, sizeof rec.validate_string);
    return rec;
}

SETUP_REC setup_defaults() {
    SETUP_REC rec{};
    field_store(rec.bbs_name, "Your BBS Name");
    field_store(rec.path, "\\bbs");
    field_store(rec.area_code, "   ");
    rec.long_dist = 0;
    rec.delay = 0;
    rec.disconnect = 0;
    field_store(rec.validate_string, " ");
    return rec;
}

int read_setup_records(const char* path, SETUP_REC& rec, void (*on_record)(void*), void* ctx) {
    // A FIFO or a directory in its place is no setup file: it reads as missing.
    int fd = open_regular_at(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return -1;
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        // close may change errno, and the caller is to see why fdopen failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int count = 0;
    std::uint8_t block[SETUP_REC_SIZE];
    // A file of 300 bytes gives two records and leaves 34 bytes unused. A read error ends the loop
    // just as the end of the file does. With no whole record, rec keeps what the caller put in it.
    while (std::fread(block, 1, sizeof block, f) == sizeof block) {
        rec = decode_setup(block);
        ++count;
        if (on_record != nullptr) on_record(ctx);
    }
    int saved = errno;
    // This closes fd too, which the stream has owned since fdopen succeeded.
    std::fclose(f);
    errno = saved;
    return count;
}
