// Saving a file over its old version in whatever way its file system allows: beside it and
// renamed into place where a new file can take its place unchanged, written in place where it
// cannot (other names share it, the directory is closed to us, the owner cannot be kept, the
// disk is too full for a second copy), through a symbolic link to the link's target, and never
// when we may not write the file.
// Owns nothing but the file operations it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct StoreFailure {
    std::string path;  // the file (or, for a link, its target) that could not be written
    int error = 0;     // the system's reason, an errno value
};

// Makes `bytes` the whole content of the file `name` in the current directory, creating it
// when it does not exist. Returns false with `why` filled when that cannot be done; the old
// content is then as it was, except after a failed write in place.
bool store_file(const std::string& name, const std::uint8_t* bytes, std::size_t n, StoreFailure& why);
