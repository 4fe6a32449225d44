// setup.dat record: 133 arbitrary bytes decode and encode back to the same bytes, and the text
// of every string field stays inside its field, with or without a terminating zero.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.hpp"
#include "setup_rec.hpp"

namespace {

template <std::size_t N>
void check_field(const char (&field)[N]) {
    std::string_view t = field_text(field);
    FUZZ_CHECK(t.data() == field);
    FUZZ_CHECK(t.size() <= N);
    FUZZ_CHECK(t.find('\0') == std::string_view::npos);
    FUZZ_CHECK(t.size() == N || field[t.size()] == '\0');
}

// field_store writes the cut text and one zero, and leaves the rest of the field alone.
template <std::size_t N>
void check_store(char (&field)[N], std::string_view text) {
    char before[N];
    std::memcpy(before, field, N);
    field_store(field, text);
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    FUZZ_CHECK(std::memcmp(field, text.data(), n) == 0);
    FUZZ_CHECK(field[n] == '\0');
    FUZZ_CHECK(std::memcmp(field + n + 1, before + n + 1, N - n - 1) == 0);
    std::string_view cut = text.substr(0, n);
    std::size_t zero = cut.find('\0');
    FUZZ_CHECK(field_text(field) == cut.substr(0, zero));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < SETUP_REC_SIZE) return 0;
    SETUP_REC rec = decode_setup(data);
    SetupBytes back = encode_setup(rec);
    FUZZ_CHECK(std::memcmp(back.data(), data, SETUP_REC_SIZE) == 0);
    // Little-endian 16-bit fields at their offsets.
    FUZZ_CHECK(rec.long_dist == static_cast<std::int16_t>(data[86] | data[87] << 8));
    FUZZ_CHECK(rec.delay == static_cast<std::int16_t>(data[88] | data[89] << 8));
    FUZZ_CHECK(rec.disconnect == static_cast<std::int16_t>(data[90] | data[91] << 8));

    check_field(rec.bbs_name);
    check_field(rec.path);
    check_field(rec.area_code);
    check_field(rec.validate_string);

    // The bytes after the record are text to store into each field.
    std::string_view text(reinterpret_cast<const char*>(data + SETUP_REC_SIZE), size - SETUP_REC_SIZE);
    check_store(rec.bbs_name, text);
    check_store(rec.path, text);
    check_store(rec.area_code, text);
    check_store(rec.validate_string, text);
    SETUP_REC again = decode_setup(encode_setup(rec).data());
    FUZZ_CHECK(encode_setup(again) == encode_setup(rec));
    return 0;
}
