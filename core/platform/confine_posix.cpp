// The workers' system-call filters. Kept apart from the rest of the process
// facility: it needs only libseccomp, so the sandbox probe of the tests loads
// exactly the link worker's filter.
#include <fcntl.h>
#include <iconv.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>

#include "core/platform/process.h"

namespace varlo::platform {

namespace {

// A filter being built: its rules are added one by one, the first failure
// kept and every later rule skipped, and the context freed on every way out.
// Every call no rule lists is refused: in a build with a sanitizer the
// refusal is a plain failure (EPERM), as its runtime makes calls of its own
// (pipes, signal stacks, thread ids) no rule lists; the calls that must never
// happen are still refused by a rule of their own.
class Filter {
public:
    explicit Filter(std::uint32_t refuse)
        : refuse_(refuse), ctx_(seccomp_init(SANITIZED_BUILD ? SCMP_ACT_ERRNO(EPERM) : refuse)) {
        if (!ctx_) rc_ = -ENOMEM;
    }
    ~Filter() {
        if (ctx_) seccomp_release(ctx_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // What the filter does to a call it refuses outright, whatever the build.
    std::uint32_t refuse() const { return refuse_; }

    void allow(int call) { add(SCMP_ACT_ALLOW, call); }
    void add(std::uint32_t action, int call) {
        if (rc_ == 0) rc_ = seccomp_rule_add(ctx_, action, call, 0);
    }
    // The action only when the call's argument passes the comparison.
    void add(std::uint32_t action, int call, const scmp_arg_cmp& when) {
        if (rc_ == 0) rc_ = seccomp_rule_add_array(ctx_, action, call, 1, &when);
    }
    // The filter for every thread of the process, should a library have
    // started one.
    void every_thread() {
        if (rc_ == 0) rc_ = seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_TSYNC, 1);
    }
    // 0 or the negative errno of the first rule that failed, or of loading.
    int load() {
        if (rc_ == 0) rc_ = seccomp_load(ctx_);
        return rc_;
    }

private:
    std::uint32_t refuse_;
    scmp_filter_ctx ctx_;
    int rc_ = 0;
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

// What libarchive takes from the C library on first use, taken before the
// filter: the time zone (its readers turn DOS times into dates through
// mktime, which reads the zone's file once and later only looks whether it
// changed) and the UTF-16 converter, a module the C library loads on the
// first iconv_open of it, as libarchive opens one lazily for the UTF-16
// names of RAR, Joliet and LZH headers. The converter stays open for the
// child's life: the C library unloads a module nobody holds, and under the
// filter it could not load it again. Latin-1 and UTF-8 are built in. So
// for the Windows code pages the archive's headers declare: libarchive
// opens a converter for each ("CP932") as it meets the header.
void prime_reader_lookups(std::span<const std::uint32_t> code_pages) {
    ::tzset();
    std::tm day{};
    day.tm_year = 100;
    day.tm_mday = 1;
    day.tm_isdst = -1;
    (void)std::mktime(&day);
    static const iconv_t utf16 = ::iconv_open("UTF-8", "UTF-16BE");
    (void)utf16;
    // Held, never closed: a code page the C library has no converter for
    // opens nothing, under the filter or not.
    for (const std::uint32_t cp : code_pages) {
        char name[16];
        std::snprintf(name, sizeof name, "CP%u", static_cast<unsigned>(cp));
        (void)::iconv_open("UTF-8", name);
    }
}

// What the reader's trap writes before its end: the remark's beginning, and
// the exit code. Set once, before the filter is loaded.
std::array<char, 64> g_refused_said{};
std::size_t g_refused_said_size = 0;
int g_refused_exit = 1;

// A call the reader's filter refuses, trapped before it is made: the remark
// and the call's number on standard error, then the end. Only calls the
// filter allows, and nothing that allocates: a trap while it runs (SIGSYS
// is held meanwhile) ends the process by SIGSYS, which the parent tells
// the same way.
void refused(int, siginfo_t* info, void*) {
    char line[96];
    std::size_t n = g_refused_said_size;
    std::memcpy(line, g_refused_said.data(), n);
    char digits[24];
    std::size_t count = 0;
    auto number = static_cast<unsigned long>(static_cast<unsigned>(info->si_syscall));
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && count < sizeof digits);
    while (count > 0) line[n++] = digits[--count];
    line[n++] = '\n';
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(2, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    ::syscall(SYS_exit_group, g_refused_exit);
}

// The rules both workers need: reading what they were given, memory that
// never becomes executable, writing only to standard output and error, and
// the end. In a sanitized build also the calls its runtime makes, while
// starting a program or a process and opening a socket stay refused.
void add_shared_rules(Filter& f) {
    for (int call : {SCMP_SYS(read), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
                     SCMP_SYS(lseek), SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap),
                     SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(getrandom),
                     SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(exit),
                     SCMP_SYS(exit_group)})
        f.allow(call);
    if (SANITIZED_BUILD) {
        // The runtime probes memory through a pipe it writes to, keeps its
        // own signal stack and reads its limits.
        for (int call : {SCMP_SYS(write), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(sigaltstack),
                         SCMP_SYS(rt_sigaction), SCMP_SYS(readlink), SCMP_SYS(getpid), SCMP_SYS(gettid),
                         SCMP_SYS(sched_yield), SCMP_SYS(prlimit64), SCMP_SYS(mincore)})
            f.allow(call);
    } else {
        for (scmp_datum_t fd : {1u, 2u})
            f.add(SCMP_ACT_ALLOW, SCMP_SYS(write), {0, SCMP_CMP_EQ, fd, 0});
    }
    // Memory, but never executable: no code can be brought in.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        f.add(SCMP_ACT_ALLOW, call, {2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0});
    // What must never happen, whatever the build: starting a program or a
    // process, a network connection. Any other build refuses them by
    // default.
    if (SANITIZED_BUILD) {
        for (int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
                         SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(socket)})
            f.add(f.refuse(), call);
    }
}

// The reader's own rules (the system reader's child, libarchive).
void add_reader_rules(Filter& f) {
    // The clock, should its reading fall back from the vDSO to the kernel
    // (libarchive dates its stream's headers), and a signal to itself
    // alone, as abort() raises one: a reader that aborts ends as it would
    // without the filter. A sanitized build allows getpid and gettid
    // already.
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time)})
        f.allow(call);
    if (!SANITIZED_BUILD) {
        f.allow(SCMP_SYS(getpid));
        f.allow(SCMP_SYS(gettid));
    }
    f.add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill),
          {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()), 0});
    // The reader opens nothing once it reads: a library that looks for a
    // file to read gets a plain refusal, and any open that could write,
    // create or truncate is refused as every other call is.
    constexpr scmp_datum_t WRITING = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    const struct {
        int call;
        unsigned flags;  // the argument that holds the flags
    } opens[] = {{SCMP_SYS(open), 1}, {SCMP_SYS(openat), 2}};
    for (const auto& o : opens) {
        f.add(SCMP_ACT_ERRNO(EACCES), o.call, {o.flags, SCMP_CMP_MASKED_EQ, WRITING, 0});
        // In a sanitized build the default is a plain failure: each flag
        // that writes is refused as it is in any other build.
        if (SANITIZED_BUILD) {
            for (scmp_datum_t flag :
                 {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR}, scmp_datum_t{O_CREAT},
                  scmp_datum_t{O_TRUNC}, scmp_datum_t{O_APPEND}})
                f.add(f.refuse(), o.call, {o.flags, SCMP_CMP_MASKED_EQ, flag, flag});
        }
    }
    // Neither may the reader reach into another process or change any file,
    // whatever the build.
    if (SANITIZED_BUILD) {
        for (int call : {SCMP_SYS(socketpair),
                         SCMP_SYS(connect),
                         SCMP_SYS(bind),
                         SCMP_SYS(listen),
                         SCMP_SYS(accept),
                         SCMP_SYS(accept4),
                         SCMP_SYS(sendto),
                         SCMP_SYS(sendmsg),
                         SCMP_SYS(ptrace),
                         SCMP_SYS(process_vm_readv),
                         SCMP_SYS(process_vm_writev),
                         SCMP_SYS(kill),
                         SCMP_SYS(openat2),
                         SCMP_SYS(creat),
                         SCMP_SYS(truncate),
                         SCMP_SYS(ftruncate),
                         SCMP_SYS(unlink),
                         SCMP_SYS(unlinkat),
                         SCMP_SYS(rename),
                         SCMP_SYS(renameat),
                         SCMP_SYS(renameat2),
                         SCMP_SYS(mkdir),
                         SCMP_SYS(mkdirat),
                         SCMP_SYS(mknod),
                         SCMP_SYS(mknodat),
                         SCMP_SYS(symlink),
                         SCMP_SYS(symlinkat),
                         SCMP_SYS(link),
                         SCMP_SYS(linkat),
                         SCMP_SYS(chmod),
                         SCMP_SYS(fchmod),
                         SCMP_SYS(fchmodat),
                         SCMP_SYS(chown),
                         SCMP_SYS(fchown),
                         SCMP_SYS(fchownat),
                         SCMP_SYS(lchown)})
            f.add(f.refuse(), call);
    }
}

}  // namespace

namespace detail {

int load_link_filter() {
    prime_libc_lookups();
    // A refused call ends the link worker outright.
    Filter f(SCMP_ACT_KILL_PROCESS);
    add_shared_rules(f);
    // Libraries that look for a file on first use get a plain refusal.
    for (int call : {SCMP_SYS(open), SCMP_SYS(openat)}) f.add(SCMP_ACT_ERRNO(EACCES), call);
    return f.load();
}

int load_reader_filter(std::string_view said, int exit_code,
                       std::span<const std::uint32_t> code_pages) {
    if (said.size() > g_refused_said.size() - 24) return -EINVAL;
    prime_reader_lookups(code_pages);
    std::memcpy(g_refused_said.data(), said.data(), said.size());
    g_refused_said_size = said.size();
    g_refused_exit = exit_code;
    struct sigaction trap {};
    trap.sa_sigaction = refused;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    if (::sigaction(SIGSYS, &trap, nullptr) != 0) return -errno;
    prime_libc_lookups();
    // A refused call is trapped, so that the reader ends with a remark
    // naming it.
    Filter f(SCMP_ACT_TRAP);
    f.every_thread();
    add_shared_rules(f);
    add_reader_rules(f);
    return f.load();
}

}  // namespace detail

std::string system_call_name(long number) {
    if (number >= 0 && number <= INT32_MAX) {
        if (char* name =
                seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(number))) {
            std::string out(name);
            std::free(name);
            return out;
        }
    }
    return std::to_string(number);
}

}  // namespace varlo::platform
