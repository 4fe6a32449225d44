// UUCP lock files for serial devices, the convention dial-out, fax and getty programs share:
// LCK..NAME in the lock directory, NAME being the device's real path below /dev/ with '/'
// made '_', holding the owner's PID as ten right-aligned characters and a newline. A lock
// never blocks and is never waited for: the device is free, busy, or the session's own.
#pragma once

#include <sys/types.h>

#include <string>

namespace kit {

// The directory of the lock files: QUOR_LOCKDIR when set (tests, unusual systems), else /var/lock.
std::string lock_dir();

// "LCK..ttyUSB0" for /dev/ttyUSB0 or any symlink to it, "LCK..pts_3" for /dev/pts/3; empty
// when the path cannot be resolved (the device does not exist).
std::string lock_file_name(const std::string& device);

// The lock a port holds on its device while it is open.
class DeviceLock {
public:
    DeviceLock() = default;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ~DeviceLock() { release(); }

    // Claims `device` before it is opened. Returns false when another program holds it (or the
    // lock file cannot be judged), with `note` naming the lock file and its holder. Returns true
    // when the device may be used: locked here, locked already by one of this process's
    // ancestors (the session's own line: left alone), or not lockable (the lock directory
    // cannot be written); `note` then carries any remark for the console, else stays empty.
    bool take(const std::string& device, std::string& note);
    // Removes the lock file when this process made it and it still names this process.
    void release();
    // The lock file this object made, or empty.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t owner_ = 0;
};

}  // namespace kit
