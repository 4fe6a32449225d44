/*
 * Finds a directory entry whatever the case of its letters, and opens a name only if a regular
 * file is behind it. The two are separate steps: a caller first turns the wanted name into the one
 * on disk, then opens that. Both work relative to a directory descriptor and keep no state between
 * calls.
 */
#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up must match exactly.
bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string find_name_nocase(int dirfd, std::string_view name) {
    std::string wanted(name);
    struct stat st{};
    if (fstatat(dirfd, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return wanted;
    // A descriptor of its own: fdopendir takes over the one it is given.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return wanted;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return wanted;
    }
    std::string best;
    while (const dirent* e = readdir(dir)) {
        std::string_view entry(e->d_name);
        // readdir promises no order, so the smallest name is kept: SETUP.DAT wins over Setup.dat
        // because 'E' sorts before 'e'.
        if (same_nocase(entry, name) && (best.empty() || entry < best)) best = entry;
    }
    closedir(dir);
    return best.empty() ? wanted : best;
}

int open_regular_at(int dirfd, const char* name, int flags, mode_t mode) {
    // Without O_NONBLOCK, opening a FIFO could wait for its other end; the flag is removed again
    // below.
    int fd = openat(dirfd, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The reason is chosen before close, which may change errno. If fstat failed, st is still
        // zero and gives EINVAL.
        int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = why;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}
