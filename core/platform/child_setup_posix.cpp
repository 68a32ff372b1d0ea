/*
 * Carries out the steps a child takes between fork and exec, and the parent's reading of how they
 * went. A step that fails ends in fail_step, which sends a StepReport down the status pipe;
 * started reads it at the other end, and step_name turns its number into text.
 */
#include "core/platform/child_setup_posix.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

namespace varlo::platform::child {

namespace {

// Closes [first, last]: close_range where the kernel has it, else one by one
// up to the highest descriptor the process may hold.
bool close_span(unsigned first, unsigned last) {
    // An empty span is a success: with `keep` 3 the caller asks for 3 to 2.
    if (first > last) return true;
    if (::close_range(first, last, 0) == 0) return true;
    if (errno != ENOSYS) return false;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const rlim_t top = lim.rlim_cur == RLIM_INFINITY ? 1048576 : lim.rlim_cur;
    // Results are ignored because many numbers in the range may not be open.
    for (rlim_t fd = first; fd <= last && fd < top; ++fd) (void)::close(static_cast<int>(fd));
    return true;
}

}  // namespace

const char* step_name(int step) {
    switch (static_cast<Step>(step)) {
        case Step::setrlimit: return "setrlimit";
        case Step::prctl: return "prctl";
        case Step::getppid: return "getppid";
        case Step::sigprocmask: return "sigprocmask";
        case Step::dup2: return "dup2";
        case Step::close_range: return "close_range";
        case Step::setgroups: return "setgroups";
        case Step::setgid: return "setgid";
        case Step::setuid: return "setuid";
        case Step::chdir: return "chdir";
        case Step::landlock_restrict_self: return "landlock_restrict_self";
        case Step::execve: return "execve";
    }
    return "fork";
}

void fail_step(int status_fd, Step step) {
    // errno is copied before write can change it.
    const StepReport r{static_cast<int>(step), errno};
    ssize_t n;
    do {
        n = ::write(status_fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

bool default_signals() {
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return false;
    // The system lets no process change these two signals.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    return true;
}

bool close_other_descriptors(int keep) {
    constexpr unsigned LAST = ~0u;
    if (keep < 3) return close_span(3, LAST);
    // With `keep` 5 this closes 3 to 4, then 6 and up.
    return close_span(3, static_cast<unsigned>(keep) - 1) &&
           close_span(static_cast<unsigned>(keep) + 1, LAST);
}

// The parent must close its own copy of the write end first, or the read never meets the end of
// the pipe.
bool started(int status_fd, StepReport& report) {
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n =
            ::read(status_fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Only a complete report counts as a failed step.
    return got != sizeof report;
}

}  // namespace varlo::platform::child
