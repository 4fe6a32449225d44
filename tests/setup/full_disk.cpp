// Preloaded into setup to stand for a full file system, without a mount: with FULL_DISK_ERRNO
// set (ENOSPC or EDQUOT as a number), a write that would make a regular file longer fails at
// once with that error and writes nothing, while overwriting bytes a file already has works.
// With FULL_DISK_COW set as well, every write to a regular file fails, as on a copy-on-write
// file system, where even an overwrite needs free blocks. Terminals and pipes are not touched.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    using write_fn = ssize_t (*)(int, const void*, size_t);
    static const write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    const char* error = std::getenv("FULL_DISK_ERRNO");
    struct stat st {};
    if (error != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (std::getenv("FULL_DISK_COW") != nullptr || at < 0 || at + static_cast<off_t>(n) > st.st_size) {
            errno = std::atoi(error);
            return -1;
        }
    }
    return real(fd, buf, n);
}
