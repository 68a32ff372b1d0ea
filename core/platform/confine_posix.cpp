// The link worker's system-call filter. Kept apart from the rest of the
// process facility: it needs only libseccomp, so the sandbox probe of the
// tests loads exactly this filter.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "core/platform/process.h"

namespace varlo::platform::detail {

namespace {

// Frees the filter context on every way out.
struct Context {
    scmp_filter_ctx ctx;
    ~Context() {
        if (ctx) seccomp_release(ctx);
    }
};

// glibc's qsort asks the system for the machine's memory (sysinfo) the
// first time it sorts more than 1 KiB, and keeps the answer. Asked here,
// before the filter, a reader that sorts a large page's text later is not
// killed for a call the filter does not list.
void prime_libc_lookups() {
    int values[512] = {};
    std::qsort(values, sizeof values / sizeof values[0], sizeof values[0], [](const void* a, const void* b) {
        return *static_cast<const int*>(a) - *static_cast<const int*>(b);
    });
}

}  // namespace

int load_worker_filter() {
    // A sanitizer's runtime makes calls of its own (pipes, signal stacks,
    // thread ids): in such a build an unlisted call fails instead of ending
    // the process, and starting programs, processes, threads or network
    // connections still ends it.
    prime_libc_lookups();
    Context c{seccomp_init(SANITIZED_BUILD ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_KILL_PROCESS)};
    if (!c.ctx) return -ENOMEM;
    int rc = 0;
    const auto allow = [&](int call) {
        if (rc == 0) rc = seccomp_rule_add(c.ctx, SCMP_ACT_ALLOW, call, 0);
    };
    for (int call : {SCMP_SYS(read), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
                     SCMP_SYS(lseek), SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap),
                     SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(getrandom),
                     SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(exit),
                     SCMP_SYS(exit_group)})
        allow(call);
    // A sanitizer's runtime probes memory through a pipe it writes to, keeps
    // its own signal stack and reads its limits: in such a build these are
    // allowed too.
    if (SANITIZED_BUILD) {
        for (int call : {SCMP_SYS(write), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(sigaltstack),
                         SCMP_SYS(rt_sigaction), SCMP_SYS(readlink), SCMP_SYS(getpid), SCMP_SYS(gettid),
                         SCMP_SYS(sched_yield), SCMP_SYS(prlimit64), SCMP_SYS(mincore)})
            allow(call);
    }
    // Writing only to standard output and error.
    for (scmp_datum_t fd : {1u, 2u}) {
        if (SANITIZED_BUILD) break;
        const scmp_arg_cmp to_fd{0, SCMP_CMP_EQ, fd, 0};
        if (rc == 0) rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, &to_fd);
    }
    // Memory, but never executable: no code can be brought in.
    const scmp_arg_cmp no_exec{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        if (rc == 0) rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_ALLOW, call, 1, &no_exec);
    // Libraries that look for a file on first use get a plain refusal.
    for (int call : {SCMP_SYS(open), SCMP_SYS(openat)})
        if (rc == 0) rc = seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EACCES), call, 0);
    if (SANITIZED_BUILD)
        for (int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
                         SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(socket)})
            if (rc == 0) rc = seccomp_rule_add(c.ctx, SCMP_ACT_KILL_PROCESS, call, 0);
    if (rc == 0) rc = seccomp_load(c.ctx);
    return rc;
}

}  // namespace varlo::platform::detail
