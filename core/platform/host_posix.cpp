/*
 * Gathers the local time, the host and user names and the interface addresses from the C library
 * and the kernel's route tables. For the addresses, the tables under /proc are read as text,
 * reduced to the lowest metric per interface name, and joined by that name with the list from
 * getifaddrs. LocalZone stores nothing itself: the zone rules sit in the C library's process-wide
 * state, so taking them through one object changes what the others convert with. Failures give an
 * empty result instead of an error.
 */
#include "core/platform/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/platform/files.h"

namespace varlo::platform {

namespace {

// Route tables are read whole but never past this: a router's full table
// would not fit, and its first routes give the interfaces' metrics anyway.
constexpr std::size_t ROUTE_TABLE_CAP = 4u << 20;

// The flag of the kernel's entries for the machine's own addresses (local table).
constexpr std::uint32_t ROUTE_LOCAL = 0x80000000u;

// Files under /proc report a size of 0, so the buffer starts at the full cap and shrinks to what
// was read. A table that cannot be read gives empty text, hence no metrics, and its addresses keep
// UINT32_MAX.
std::string read_capped(const char* path, std::size_t cap) {
    auto f = open_read(path);
    if (!f) return {};
    std::string text(cap, '\0');
    auto got = f->read_some(text.data(), text.size());
    if (!got) return {};
    text.resize(*got);
    return text;
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Whitespace-separated fields, at most N; the count found is returned.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::array<std::string_view, N>& out) {
    std::size_t n = 0;
    std::size_t i = 0;
    // Stops after N fields and ignores the rest of the line, so a result of N means "at least N".
    // The fields are views into the line and live only as long as its text.
    while (n < N) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        out[n++] = line.substr(i, j - i);
        i = j;
    }
    return n;
}

std::optional<std::uint32_t> parse_u32(std::string_view s, int base) {
    std::uint32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be the number: an empty field, trailing characters as in "10x", a sign
    // or a value past 32 bits all give nothing.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

void keep_lowest(std::map<std::string, std::uint32_t, std::less<>>& out, std::string_view name,
                 std::uint32_t metric) {
    // The map's std::less<> lets a string_view be looked up directly; a string is built only for a
    // new name. Metrics 600, 100 and 300 for one interface leave 100.
    auto it = out.find(name);
    if (it == out.end())
        out.emplace(std::string(name), metric);
    else if (metric < it->second)
        it->second = metric;
}

}  // namespace

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
    // Re-read TZ each time: a changed zone applies at once, as on Windows.
    return LocalZone().at(unix_seconds);
}

// The zone is read here; localtime_r itself reads it only on a process's
// first conversion.
LocalZone::LocalZone() {
    take();
}

// Sets the time zone of the whole process, not of this object alone.
void LocalZone::take() {
    ::tzset();
}

std::optional<LocalTime> LocalZone::at(std::int64_t unix_seconds) const {
    const auto t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // One conversion gives the date and the offset together, so they never
    // straddle a clock change.
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    LocalTime out;
    // The C library counts years from 1900 and months from 0, so 125 and 0 become January 2025.
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // Seconds east of UTC, with summer time included: 7200 for a clock two hours ahead.
    out.utc_offset_seconds = tm.tm_gmtoff;
    return out;
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    // The last byte is held back and stays zero, because a name that was cut short may come
    // without its terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf, ::strnlen(buf, sizeof buf));
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> user_name() {
    const uid_t uid = ::geteuid();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; the size then starts at 16384 and can double six
    // times before it passes the limit.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
    // Entries with long fields need more room; past 1 MiB something is wrong.
    while (size <= (1u << 20)) {
        auto buf = std::make_unique<char[]>(size);
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.get(), size, &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        // A user without an entry is reported as success with found left null, so rc alone is not
        // enough.
        if (rc != 0 || !found || !found->pw_name || !*found->pw_name) return std::nullopt;
        // The name points into buf, so it has to be copied before the buffer goes.
        return std::string(found->pw_name);
    }
    return std::nullopt;
}

std::map<std::string, std::uint32_t, std::less<>> ipv4_route_metrics(std::string_view table) {
    std::map<std::string, std::uint32_t, std::less<>> out;
    bool header = true;
    for_each_line(table, [&](std::string_view line) {
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            return;
        }
        std::array<std::string_view, 8> f;
        // The metric is the seventh field, but eight are required: the following field proves that
        // the metric was not cut off at the cap.
        if (split_fields(line, f) < 8) return;
        if (auto metric = parse_u32(f[6], 10)) keep_lowest(out, f[0], *metric);
    });
    return out;
}

std::map<std::string, std::uint32_t, std::less<>> ipv6_route_metrics(std::string_view table) {
    std::map<std::string, std::uint32_t, std::less<>> out;
    // destination, prefix, source, prefix, next hop, metric, references, use, flags, device
    for_each_line(table, [&](std::string_view line) {
        std::array<std::string_view, 10> f;
        if (split_fields(line, f) < 10) return;
        const auto metric = parse_u32(f[5], 16);
        const auto flags = parse_u32(f[8], 16);
        // The metric is hexadecimal here, so "00000400" is 1024. An entry with flags 80200001 has
        // the local bit and is dropped; one with 00000003 stays.
        if (!metric || !flags || (*flags & ROUTE_LOCAL)) return;
        keep_lowest(out, f[9], *metric);
    });
    return out;
}

std::vector<AddressCandidate> interface_addresses() {
    std::vector<AddressCandidate> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // Frees the list on every way out, exceptions included; the loop below only walks it.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    const auto v4 = ipv4_route_metrics(read_capped("/proc/net/route", ROUTE_TABLE_CAP));
    const auto v6 = ipv6_route_metrics(read_capped("/proc/net/ipv6_route", ROUTE_TABLE_CAP));
    const auto metric_of = [](const auto& metrics, const char* name) {
        auto it = metrics.find(std::string_view(name ? name : ""));
        return it == metrics.end() ? UINT32_MAX : it->second;
    };
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An entry may come without an address, so the pointer is tested before the family is
        // read. An interface with several addresses has an entry for each and gives several
        // candidates.
        if (!a->ifa_addr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0)
            continue;
        AddressCandidate c;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            c.family = AddressFamily::ipv4;
            // The bytes are already in network order and are copied as they are; the other 12 stay
            // zero.
            std::memcpy(c.address.data(), &sin->sin_addr, 4);
            c.metric = metric_of(v4, a->ifa_name);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            c.family = AddressFamily::ipv6;
            std::memcpy(c.address.data(), &sin6->sin6_addr, 16);
            c.metric = metric_of(v6, a->ifa_name);
        } else {
            // Other families, such as the link-layer entries, have no IP address to offer.
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string address_text(const AddressCandidate& candidate) {
    char buf[INET6_ADDRSTRLEN] = {};
    const int af = candidate.family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
    // The family decides how many bytes are read, 4 or 16, and the buffer has room for the longest
    // text of either.
    if (!::inet_ntop(af, candidate.address.data(), buf, sizeof buf)) return {};
    return buf;
}

}  // namespace varlo::platform
