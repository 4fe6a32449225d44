// Keeping other programs off a serial device, the two ways dial-out, fax and getty programs
// do it: UUCP lock files (LCK..NAME in the lock directory, holding the owner's PID) and a
// flock on the open device. A lock never blocks and is never waited for: the device is free,
// busy, or the session's own (held by one of this process's ancestors).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kit {

// The directory of the lock files: QUOR_LOCKDIR when set (tests, unusual systems), else /var/lock.
std::string lock_dir();

// "LCK..ttyUSB0" for /dev/ttyUSB0 or any symlink to it, "LCK..pts_3" for /dev/pts/3: the real
// device below /dev/ with '/' made '_'. Empty when the path cannot be resolved.
std::string lock_file_name(const std::string& device);
// The names a device is locked under, as the programs that might share it lock it: for the
// name it was given and for every link to it in /dev, /dev/serial/by-id and /dev/serial/by-path,
// the link's last component ("LCK..modem", as cu does) and its path below /dev with '/' made
// '_' ("LCK..serial_by-id_NAME", as minicom does); then the real device's. Empty when the
// path cannot be resolved.
std::vector<std::string> lock_file_names(const std::string& device);
// Whether the lock file name `name` ("LCK..X") stands for the device `rdev`: X read as a path
// below /dev, each '_' taken as '/' where that names a directory, or X as the last component
// of a name in /dev, /dev/serial/by-id, /dev/serial/by-path or one of `dirs`.
bool lock_names_device(const std::string& name, dev_t rdev, const std::vector<std::string>& dirs);

// The processes other than this one that have the character device `rdev` open, as far as
// /proc shows them (all of them to root, a user's own otherwise).
std::vector<pid_t> device_users(dev_t rdev);
// "process 4711 (minicom)": a process as the sysop can tell it; "process 4711" when its name
// cannot be read, "another process" for 0.
std::string process_text(pid_t pid);

// A lock file's text for `pid`, as this process writes it: ten right-aligned digits, newline.
std::string lock_text(pid_t pid);

// The processes that hold a flock on the file `dev`/`ino`, from the kernel's table of locks
// (/proc/locks; `table` names another for tests). False when the table cannot be read, with
// `why` saying why.
bool flock_holders(dev_t dev, ino_t ino, std::vector<pid_t>& holders, std::string& why,
                   const char* table = "/proc/locks");

// Whether `pid` runs this process's session: the parent or a process above it. PID 1 only
// counts as the parent itself (a container whose BBS runs as init).
bool is_ancestor(pid_t pid);

// The locks a port holds on its device while it is open.
class DeviceLock {
public:
    DeviceLock() = default;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ~DeviceLock() { release(); }

    // Claims `device` before it is opened, under each of its lock file names. Returns false
    // when another program holds it by either convention (a live lock under any name that
    // stands for the device counts), or a lock in the way cannot be
    // judged or removed: `note` then says which lock and who holds it, `brief` says the same
    // in one short line for a log. Returns true when the device may be used: locked here, or
    // held by the session, or (nobody holding it) not lockable because the lock directory
    // cannot be written; `note` then carries any remark for the console, else stays empty.
    bool take(const std::string& device, std::string& note, std::string& brief);
    // Takes the flock on `fd`, the device just opened, unless the session holds it. False
    // when another process holds it, with `note` and `brief` as for take(). The flock goes
    // with the descriptor's last close.
    bool take_flock(int fd, const std::string& device, std::string& note, std::string& brief);
    // After a refusal: one line for the console that names the holder first.
    const std::string& refusal() const { return refusal_; }
    // Removes the lock files this process made that still name this process.
    void release();
    // The lock files this object made.
    const std::vector<std::string>& paths() const { return paths_; }

private:
    // Locks under names other than `names` that stand for `device` (another program given
    // another of its names): false when a live one keeps the device busy.
    bool other_names_free(const std::string& device, const std::vector<std::string>& names, std::string& note,
                          std::string& brief);

    std::vector<std::string> paths_;
    std::string refusal_;
    pid_t owner_ = 0;
    bool session_flock_ = false;  // the session holds the device's flock
};

}  // namespace kit
