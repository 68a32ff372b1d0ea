// What every program this process starts through fork and exec shares: the
// setup steps the child takes between the two (only async-signal-safe calls
// there), the status pipe that tells the parent which step failed, and the
// descriptors the child keeps. For the platform layer's POSIX implementation
// alone.
#pragma once

#include <unistd.h>

namespace varlo::platform::child {

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// The setup steps of a child, named by the call that failed.
enum class Step : int {
    setrlimit,
    prctl,
    getppid,
    sigprocmask,
    dup2,
    close_range,
    setgroups,
    setgid,
    setuid,
    chdir,
    landlock_restrict_self,
    execve,
};

// The call's name; "fork" for a number no step has.
const char* step_name(int step);

// What the status pipe carries when a step failed: the step and its errno.
struct StepReport {
    int step;
    int error;
};

// Tells the parent over the status pipe (closed by a successful exec) which
// step failed with the current errno, and ends the child.
[[noreturn]] void fail_step(int status_fd, Step step);

// Every signal at its default and none blocked: this process ignores
// SIGPIPE and blocks signals in some threads, which a program would inherit.
// False when the mask could not be set.
bool default_signals();

// Closes every descriptor from 3 up except `keep` (the status pipe, which
// closes itself at exec; -1 for none): a descriptor the caller left open
// without close-on-exec never reaches the program. False when one could not
// be closed.
bool close_other_descriptors(int keep);

// The parent's side of the status pipe: reads until the child's exec closed
// it (true, nothing failed) or a report came (false, `report` filled).
bool started(int status_fd, StepReport& report);

}  // namespace varlo::platform::child
