/*
 * Answers questions about the process and its machine from system calls, the environment and
 * /proc/meminfo. The memory figures are built in two steps: one helper fetches the text and
 * another the resource limits, then a function that works on its arguments alone picks the figure
 * out and bounds it, so it can be run on any text. Zero stands for "unknown" in a figure and for
 * "none" in a limit all along that path.
 */
#include "core/platform/system.h"

#include "core/base/memory.h"
#include "core/platform/native_posix.h"
#include "core/platform/system_seam.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace varlo::platform {

CoreError not_a_file_error() { return CoreError::io_errno(EINVAL); }

CoreError too_large_error() { return CoreError::io_errno(EFBIG); }

int io_error_code(const CoreError& error) {
    // The result is never 0: an error of another kind, or an io error with code 0, comes out as
    // EIO.
    const IoError* io = error.io_error();
    return io && io->code != 0 ? io->code : EIO;
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t user_id() {
    return static_cast<std::uint32_t>(::geteuid());
}

std::atomic<std::uint64_t> seam::processors{0};

std::uint64_t processor_count() {
    // Loaded once, so the value tested is the value returned even if another thread changes it in
    // between.
    if (const std::uint64_t stand_in = seam::processors.load(); stand_in != 0) return stand_in;
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails with EINVAL where the kernel's processor mask is larger than cpu_set_t; the count
    // of online processors below then answers, though it ignores affinity.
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

std::optional<SecretBuffer> take_env(const char* name) {
    const std::string_view wanted(name);
    if (wanted.empty() || wanted.find('=') != wanted.npos) return std::nullopt;
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // `value` points into the environment itself, so it has to be taken before the loop zeroes
    // those bytes.
    SecretBuffer taken = SecretBuffer::from_slice(std::string_view(value));
    // Every entry of the name (a hand-made environment may repeat one): the
    // strings stay in memory after unsetenv, those of the program's start in
    // the block /proc/PID/environ shows.
    for (char** e = environ; e && *e; ++e) {
        // For the name KEY, the entry "KEY=abc" has its 3 bytes from offset 4 zeroed, while
        // "KEYS=abc" is passed over because index 3 is not '='.
        const std::string_view entry(*e);
        if (entry.size() > wanted.size() && entry.starts_with(wanted) &&
            entry[wanted.size()] == '=')
            secure_zero(*e + wanted.size() + 1, entry.size() - wanted.size() - 1);
    }
    (void)::unsetenv(name);
    return taken;
}

namespace {

// A "Name:   12345 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must follow at once, or a longer name with the same beginning would match.
        if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The bound keeps the multiplication by 1024 from wrapping. A matching line without a
        // usable number ends the search with nothing; later lines are not tried.
        if (ec != std::errc() || value > UINT64_MAX / 1024) return std::nullopt;
        // "12345 kB" gives 12641280; a number without that exact ending, as meminfo_text() writes
        // from sysinfo, already counts bytes.
        return std::string_view(rest, line.data() + line.size() - rest) == " kB" ? value * 1024
                                                                                 : value;
    }
    return std::nullopt;
}

std::uint64_t soft_limit(int resource) {
    struct rlimit rl {};
    // A failed query and an unlimited resource both become 0, which within_limits() skips.
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

// `bytes` bounded by the limits that are set (0 = none).
std::uint64_t within_limits(std::uint64_t bytes, std::uint64_t address_space_limit,
                            std::uint64_t data_limit) {
    // An unknown figure (0) takes the first limit set, and the smaller one wins: 0 with limits of
    // 4 GiB and 2 GiB gives 2 GiB.
    for (const std::uint64_t limit : {address_space_limit, data_limit})
        if (limit != 0 && (bytes == 0 || limit < bytes)) bytes = limit;
    return bytes;
}

}  // namespace

std::uint64_t available_memory_from(std::string_view meminfo, std::uint64_t address_space_limit,
                                    std::uint64_t data_limit) {
    std::uint64_t avail = 0;
    if (auto a = meminfo_bytes(meminfo, "MemAvailable")) {
        avail = *a;
    } else {
        // Kernels before 3.14 do not say; free memory and buffers then.
        const auto free = meminfo_bytes(meminfo, "MemFree").value_or(0);
        const auto buffers = meminfo_bytes(meminfo, "Buffers").value_or(0);
        // The sum stops at the maximum, since a wrapped one would pass for very little memory.
        avail = free > UINT64_MAX - buffers ? UINT64_MAX : free + buffers;
    }
    return within_limits(avail, address_space_limit, data_limit);
}

std::uint64_t physical_memory_from(std::string_view meminfo, std::uint64_t address_space_limit,
                                   std::uint64_t data_limit) {
    return within_limits(meminfo_bytes(meminfo, "MemTotal").value_or(0), address_space_limit,
                         data_limit);
}

namespace {

// The text of /proc/meminfo; without /proc, what sysinfo tells in its words
// (the whole memory, what it calls free, and the buffers).
std::string meminfo_text() {
    std::string text = read_kernel_file("/proc/meminfo");
    struct sysinfo si {};
    // sysinfo counts in blocks of mem_unit bytes, hence the products. The text has no MemAvailable
    // line, so available_memory_from() adds free memory and buffers.
    if (text.empty() && sysinfo(&si) == 0)
        text = fmt::format("MemTotal: {}\nMemFree: {}\nBuffers: {}\n",
                           static_cast<std::uint64_t>(si.totalram) * si.mem_unit,
                           static_cast<std::uint64_t>(si.freeram) * si.mem_unit,
                           static_cast<std::uint64_t>(si.bufferram) * si.mem_unit);
    return text;
}

}  // namespace

std::uint64_t physical_memory() {
    return physical_memory_from(meminfo_text(), soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA));
}

std::uint64_t available_memory() {
    return available_memory_from(meminfo_text(), soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA));
}

}  // namespace varlo::platform
