#include "core/services/win.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/times.h"
#include "core/base/util.h"
#include "core/platform/metadata.h"
#include "core/services/i18n.h"

namespace varlo {

namespace {

using platform::AddressCandidate;
using platform::AddressFamily;

// Windows cannot convert FILETIMEs from 2^63 on; neither do we.
constexpr std::uint64_t LARGEST_FILETIME = (std::uint64_t{1} << 63) - 1;

std::string zone_text(long offset_seconds) {
    const long minutes = std::labs(offset_seconds) / 60;
    return fmt::format("UTC{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
}

// The UTC date and time, for the one case the system cannot give the local one.
platform::LocalTime utc_time(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unix_seconds}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    platform::LocalTime out;
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.hour = static_cast<int>(hms.hours().count());
    out.minute = static_cast<int>(hms.minutes().count());
    out.second = static_cast<int>(hms.seconds().count());
    return out;
}

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_excluded(const AddressCandidate& c) {
    const auto& a = c.address;
    if (c.family == AddressFamily::ipv4) {
        const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
        return unspecified || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
               (a[0] >= 224 && a[0] <= 239);
    }
    const bool zero_prefix = std::all_of(a.begin(), a.begin() + 15, [](auto b) { return b == 0; });
    return (zero_prefix && a[15] <= 1)            // :: and ::1
           || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)  // fe80::/10
           || a[0] == 0xff;                            // ff00::/8
}

}  // namespace

LocalTimeText local_time_text_at(std::int64_t unix_seconds) {
    const auto local = platform::local_time(unix_seconds);
    const platform::LocalTime t = local ? *local : utc_time(unix_seconds);
    return LocalTimeText{
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                    t.minute, t.second),
        zone_text(t.utc_offset_seconds),
    };
}

LocalTimeText local_time_text() { return local_time_text_at(unix_now()); }

std::string local_date_text() { return local_time_text().date_time.substr(0, 10); }

std::string computer_name() {
    auto name = platform::host_name();
    return name ? utf8_lossy(*name) : std::string("-");
}

std::optional<std::string> user_name() {
    auto name = platform::user_name();
    if (!name) return std::nullopt;
    return utf8_lossy(*name);
}

std::optional<std::string> choose_local_address(std::span<const AddressCandidate> candidates) {
    std::vector<AddressCandidate> kept;
    for (const auto& c : candidates)
        if (!is_excluded(c)) kept.push_back(c);
    if (kept.empty()) return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
        if (x.family != y.family) return x.family < y.family;
        if (x.metric != y.metric) return x.metric < y.metric;
        return x.address < y.address;
    });
    return platform::address_text(kept.front());
}

std::optional<std::string> local_ip_address() {
    return choose_local_address(platform::interface_addresses());
}

std::string filetime_text(std::uint64_t filetime) {
    return filetime_text(filetime, platform::LocalZone());
}

std::string filetime_text(std::uint64_t filetime, const platform::LocalZone& zone) {
    if (filetime == 0 || filetime > LARGEST_FILETIME) return "-";
    const auto t = zone.at(unix_from_filetime(filetime));
    if (!t) return "-";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t->year, t->month, t->day, t->hour,
                       t->minute);
}

std::string_view unavailable_text() { return translate("Niedostępny"); }

}  // namespace varlo
