// Preloaded into setup to stand for a file system that refuses every change of permissions,
// as FAT and CIFS mounts do. No system header: their declarations would clash with these.
#include <cerrno>

extern "C" {
int chmod(const char*, unsigned) {
    errno = EPERM;
    return -1;
}
int fchmod(int, unsigned) {
    errno = EPERM;
    return -1;
}
int fchmodat(int, const char*, unsigned, int) {
    errno = EPERM;
    return -1;
}
}
