#include "core/platform/system.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varlo::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    return s ? std::string(s) : std::string("Unknown error");
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint64_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::uint64_t available_memory() {
    std::uint64_t avail = 0;
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) avail = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        // Page cache can be given back; count it as available.
        std::uint64_t freeish = (static_cast<std::uint64_t>(si.freeram) + si.bufferram) * si.mem_unit;
        if (freeish > avail) avail = freeish;
    }
    struct rlimit rl {};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        if (avail == 0 || rl.rlim_cur < avail) avail = rl.rlim_cur;
    }
    return avail;
}

}  // namespace varlo::platform
