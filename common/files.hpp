// Opening the files of the door's directory the way a sysop's files really are: any of them
// may be a FIFO, a directory or a device, and files copied from a DOS BBS keep capital names.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// The name under which `name` exists in the directory `dirfd` (AT_FDCWD for the current
// one), whatever the case of its letters: the exact name when it exists, otherwise the first
// entry in byte order that differs from it only in case, otherwise `name` itself (so a file
// that is about to be created gets the name as asked).
std::string find_name_nocase(int dirfd, std::string_view name);

// Opens `name` relative to `dirfd` with `flags` (O_CLOEXEC and O_NOCTTY are added) without
// ever blocking in open(), and only when it is a regular file. Returns the descriptor, in
// blocking mode, or -1 with errno set: EISDIR for a directory, EINVAL for another kind of
// file that is not regular (FIFO, device, socket), ENXIO for a FIFO opened for writing with
// no reader, or open()'s own reason.
int open_regular_at(int dirfd, const char* name, int flags, mode_t mode = 0666);
