#include "store.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"

namespace {

bool fail(StoreFailure& why, const std::string& path, int error) {
    why.path = path;
    why.error = error;
    return false;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Overwrites the open file from its start and cuts it to the new length. The bytes go first so
// that a write refused at once (a full disk) leaves the old content whole.
bool write_in_place(int fd, const std::string& path, const std::uint8_t* bytes, std::size_t n, StoreFailure& why) {
    if (::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, bytes, n) || ::ftruncate(fd, static_cast<off_t>(n)) != 0 ||
        ::fsync(fd) != 0)
        return fail(why, path, errno);
    return true;
}

enum class Replace { done, not_here, no_space, failed };

bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// Whether the new content fits in the space the old file already has, so that writing it in
// place needs no more of a full disk.
bool fits_in_place(const struct stat& st, std::size_t n) {
    auto need = static_cast<off_t>(n);
    return st.st_size >= need || static_cast<off_t>(st.st_blocks) * 512 >= need;
}

// Writes the new content to a new file in `dir` and renames it over `dir`/`base`, so a crash
// or a full disk while writing never leaves a damaged file. The new file takes the old one's
// owner, group and permissions (`old`, null for a first file: 0666 less the umask), so the
// door, often run as another user, still reads it; a file system that refuses chmod (FAT,
// CIFS) keeps its own. not_here: no new file can be made there, or not with the old owner;
// no_space: the disk or the quota is full.
Replace replace_file(const std::string& dir, const std::string& base, const struct stat* old,
                     const std::uint8_t* bytes, std::size_t n, StoreFailure& why) {
    std::string target = dir == "." ? base : dir + "/" + base;
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(why, target, errno);
        return disk_full(errno) ? Replace::no_space : Replace::not_here;
    }
    struct stat made {};
    if (old != nullptr) {
        if (::fchown(fd, old->st_uid, old->st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
            // Only root may give a file away; the check below decides.
        }
        if (::fstat(fd, &made) != 0 || made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
            fail(why, target, EPERM);
            ::close(fd);
            ::unlink(tmp.c_str());
            return Replace::not_here;
        }
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, old != nullptr ? old->st_mode & 07777 : 0666 & ~mask) != 0) {
        // Not an error: the file system keeps permissions of its own.
    }
    bool ok = write_all(fd, bytes, n) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        fail(why, target, error);
        return disk_full(error) ? Replace::no_space : Replace::failed;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // makes the rename itself durable; the file is already whole either way
        ::close(dfd);
    }
    return Replace::done;
}

bool is_link(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool store_file(const std::string& name, const std::uint8_t* bytes, std::size_t n, StoreFailure& why) {
    // Opening it for writing first tells whether we may change it at all; a directory, FIFO or
    // device in its place is refused without blocking.
    int fd = open_regular_at(AT_FDCWD, name.c_str(), O_WRONLY);
    if (fd < 0 && errno == ENOENT && is_link(name)) {
        fd = open_regular_at(AT_FDCWD, name.c_str(), O_WRONLY | O_CREAT);  // a dangling link: make its target
        if (fd < 0) return fail(why, name, errno);
        bool ok = write_in_place(fd, name, bytes, n, why);
        ::close(fd);
        return ok;
    }
    if (fd < 0) {
        if (errno != ENOENT) return fail(why, name, errno);
        return replace_file(".", name, nullptr, bytes, n, why) == Replace::done;
    }
    struct stat st {};
    bool ok = false;
    bool in_place = false;
    std::string dir = ".", base = name, path = name;
    if (is_link(name)) {
        // The link stays; its target is replaced in the target's own directory.
        if (char* real = ::realpath(name.c_str(), nullptr)) {
            path = real;
            std::free(real);
            std::size_t slash = path.rfind('/');
            dir = slash == 0 ? "/" : path.substr(0, slash);
            base = path.substr(slash + 1);
        } else {
            in_place = true;
        }
    }
    if (::fstat(fd, &st) != 0) {
        ok = fail(why, path, errno);
    } else if (in_place || st.st_nlink > 1) {
        ok = write_in_place(fd, path, bytes, n, why);  // every name of the file sees the new content
    } else {
        // A full disk has no room for a second copy, but the old file's own space still takes
        // the record; a write in place that is refused at once leaves the old bytes whole.
        Replace r = replace_file(dir, base, &st, bytes, n, why);
        ok = r == Replace::done || (r == Replace::not_here && write_in_place(fd, path, bytes, n, why)) ||
             (r == Replace::no_space && fits_in_place(st, n) && write_in_place(fd, path, bytes, n, why));
    }
    ::close(fd);
    return ok;
}
