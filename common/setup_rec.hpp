// The setup.dat record shared by quor and setup: 133 bytes, the same on disk as in memory.
// This module owns the byte layout (little-endian 16-bit integers, fixed string fields),
// the defaults, and reading whole records from a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t SETUP_REC_SIZE = 133;

struct SETUP_REC {
    char bbs_name[41];         // offset 0
    char path[41];             // offset 41
    char area_code[4];         // offset 82
    std::int16_t long_dist;    // offset 86
    std::int16_t delay;        // offset 88
    std::int16_t disconnect;   // offset 90
    char validate_string[41];  // offset 92
};

using SetupBytes = std::array<std::uint8_t, SETUP_REC_SIZE>;

// Byte-exact conversion between the record and its 133 file bytes.
SetupBytes encode_setup(const SETUP_REC& rec);
SETUP_REC decode_setup(const std::uint8_t* bytes);  // reads exactly SETUP_REC_SIZE bytes

// The record setup starts from when there is no setup.dat; every unnamed byte is zero.
SETUP_REC setup_defaults();

// A string field's text: up to its terminating zero, or the whole field when there is none.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// Stores text into a field the way a C string copy would: the characters, then one zero,
// leaving the rest of the field as it was. Text longer than N-1 characters is cut.
template <std::size_t N>
void field_store(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
    field[n] = '\0';
}

// Reads whole 133-byte records from the file at `path` into `rec`, one after the other, so
// the last whole record holds; a trailing partial record is ignored. `on_record` (may be
// null) is called after each whole record. Returns the number of whole records read, or
// -1 when the file cannot be opened (errno tells why).
int read_setup_records(const char* path, SETUP_REC& rec, void (*on_record)(void*), void* ctx);
