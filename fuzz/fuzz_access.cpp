// The access-level scan over an arbitrary 41-byte validation field, against a model written
// from the rule: the first "/A" or "/a" anywhere in the field (tail included), then at most
// three digits; 20 when there is no such switch.
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "session.hpp"

namespace {

int model(const char (&f)[41]) {
    for (int i = 0; i + 1 < 41; ++i) {
        if (f[i] == '/' && (f[i + 1] == 'A' || f[i + 1] == 'a')) {
            int level = 0;
            for (int k = i + 2, taken = 0; k < 41 && taken < 3; ++k, ++taken) {
                if (f[k] < '0' || f[k] > '9') break;
                level = level * 10 + (f[k] - '0');
            }
            return level;
        }
    }
    return 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the field's bytes, in a buffer of its own size so ASan sees any read past it.
    auto* field = new char[41];
    std::memset(field, 0, 41);
    std::memcpy(field, data, size < 41 ? size : 41);
    const char(&f)[41] = *reinterpret_cast<const char(*)[41]>(field);
    const int level = quor::validated_access_of(f);
    FUZZ_CHECK(level == model(f));
    FUZZ_CHECK(level >= 0 && level <= 999);
    delete[] field;
    return 0;
}
