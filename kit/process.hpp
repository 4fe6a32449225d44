// Another program run for the door: started directly (no shell) in a process group of its
// own, with /dev/null as its standard input and one pipe, read by the door, as its standard
// output and error; waited for with a deadline while its output is taken as it comes, and
// ended as a whole group. A Child owns its pipe and its exit descriptor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"

namespace kit {

struct Child {
    pid_t pid = -1;     // also its process group's id
    int out = -1;       // the read end of its output, non-blocking
    int exit_fd = -1;   // readable once it has ended (a pidfd); -1 where the kernel has none
    bool reaped = false;
    int status = 0;     // its wait status, once reaped
};

// Starts `file` with `argv` (argv[0] included) and the environment. 0, or the errno value
// of the failure (ENOEXEC for a file the system cannot execute).
int start_child(Child& c, const std::string& file, const std::vector<std::string>& argv);

using OutputFn = std::function<void(std::string_view)>;

enum class ChildWait { ended, deadline, stopped };
// Waits, blocking, until the child has ended (and is reaped; what its pipe still holds then
// is read), `deadline` has passed, or `stop` (asked at least every 100 ms) says true. Each
// piece of output goes to `out` as it comes.
ChildWait wait_child(Child& c, ms_t deadline, const OutputFn& out, const std::function<bool()>& stop);

// Ends the child's whole group: SIGTERM, then SIGKILL to whatever of it is left after
// `grace_ms`; its output is read meanwhile and the child reaped. True when SIGKILL was needed.
bool end_child_group(Child& c, ms_t grace_ms, const OutputFn& out);

// Closes the child's descriptors (after it has been reaped or ended).
void close_child(Child& c);

}  // namespace kit
