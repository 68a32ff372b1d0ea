// A library the dynamic linker puts before libarchive in varlo-cli as
// shipped (LD_PRELOAD), so that the system reader's child, unchanged, makes
// a call of the test's choosing under its own filter: its archive_read_open
// is the first libarchive call the child makes once the filter is in force,
// and this one makes the call named by READER_FILTER_PROBE first. A call
// that comes back ends the child with LET_THROUGH and no remark; one the
// filter allows is told on standard error ("probe: allowed") and the child
// reads on. No program links it: the programs as shipped keep no hook.
#include <archive.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int LET_THROUGH = 3;

using OpenFn = int (*)(struct archive*, void*, archive_open_callback*, archive_read_callback*,
                       archive_close_callback*);

// Taken before the filter: what the probe needs of the system afterwards.
const char* g_probe = nullptr;
int g_other_fd = -1;  // a descriptor beside 0, 1 and 2 (the null device)
pid_t g_parent = 0;   // another process
OpenFn g_real = nullptr;

__attribute__((constructor)) void take() {
    g_probe = std::getenv("READER_FILTER_PROBE");
    g_other_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    g_parent = ::getppid();
    g_real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "archive_read_open"));
}

[[noreturn]] void let_through() {
    ::syscall(SYS_exit_group, LET_THROUGH);
    ::_exit(LET_THROUGH);
}

void allowed() {
    static constexpr char said[] = "probe: allowed\n";
    (void)::syscall(SYS_write, 2, said, sizeof said - 1);
}

// Each call made raw, past any wrapper of the C library. An allowed one is
// told on standard error, itself a write the filter allows.
void make(std::string_view probe) {
    constexpr long PAGE = 4096;
    if (probe == "write-0") {
        (void)::syscall(SYS_write, 0, "x", 1);
        let_through();
    } else if (probe == "write-other") {
        (void)::syscall(SYS_write, g_other_fd, "x", 1);
        let_through();
    } else if (probe == "mmap-exec") {
        (void)::syscall(SYS_mmap, nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
        let_through();
    } else if (probe == "mprotect-exec") {
        const long page = ::syscall(SYS_mmap, nullptr, PAGE, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        (void)::syscall(SYS_mprotect, page, PAGE, PROT_READ | PROT_EXEC);
        let_through();
    } else if (probe == "kill-other") {
        (void)::syscall(SYS_kill, g_parent, 0);
        let_through();
    } else if (probe == "tgkill-other") {
        (void)::syscall(SYS_tgkill, g_parent, g_parent, 0);
        let_through();
    } else if (probe == "mmap-plain") {
        if (::syscall(SYS_mmap, nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0) == -1)
            let_through();
        allowed();
    } else if (probe == "tgkill-self") {
        const long self = ::syscall(SYS_getpid);
        if (::syscall(SYS_tgkill, self, ::syscall(SYS_gettid), 0) != 0) let_through();
        allowed();
    }
}

}  // namespace

extern "C" int archive_read_open(struct archive* a, void* data, archive_open_callback* opener,
                                 archive_read_callback* reader, archive_close_callback* closer) {
    if (g_probe) make(g_probe);
    return g_real ? g_real(a, data, opener, reader, closer) : ARCHIVE_FATAL;
}
