/*
 * Checks the texts that describe the machine: local time and zone, file times, host and user
 * names, and the preferred network address. Fixed inputs are compared with fixed texts, and live
 * values with what the system's own commands print. Time zone and language are state of the whole
 * process, so a test that changes one has to put it back for those that run after it.
 */
#include "core/services/win.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/services/i18n.h"

namespace varlo {
namespace {

using platform::AddressCandidate;
using platform::AddressFamily;

// Sets TZ for one test and restores it.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        set(zone);
    }
    // A TZ that was not set before is removed again, not set to an empty value, which would select
    // UTC instead of the system's zone.
    ~ZoneGuard() { old_ ? (void)::setenv("TZ", old_->c_str(), 1) : (void)::unsetenv("TZ"); }
    void set(const char* zone) { ::setenv("TZ", zone, 1); }

private:
    std::optional<std::string> old_;
};

// The first line a shell command prints.
std::string command_line(const char* command) {
    // Stays empty if the command cannot be started or prints nothing. The shell inherits the
    // environment, so `date` follows the TZ that a ZoneGuard has set.
    std::string out;
    if (FILE* p = ::popen(command, "r")) {
        char buf[512];
        if (std::fgets(buf, sizeof buf, p)) out = buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Counts 100-nanosecond steps from 1601; 11644473600 is the number of seconds from then to 1970.
// The sum is formed while still signed, so times before 1970 work too: -1 gives 11644473599
// seconds.
std::uint64_t filetime_of(std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds + 11644473600) * 10000000u;
}

TEST(SystemFactsTest, LocalTimeAndZone) {
    ZoneGuard guard("UTC");
    // The Warsaw rows come in pairs one second apart. In March the clock jumps from 01:59:59 to
    // 03:00:00; in October it falls back to 02:00:00, and only the offset tells the repeated hour
    // apart. The final row shows that -1 is a real time, not an error mark.
    const struct {
        const char* zone;
        std::int64_t when;
        const char* date_time;
        const char* offset;
    } cases[] = {
        {"UTC", 1736942400, "2025-01-15 12:00:00", "UTC+00:00"},
        {"Asia/Kolkata", 1736942400, "2025-01-15 17:30:00", "UTC+05:30"},
        {"America/Sao_Paulo", 1736942400, "2025-01-15 09:00:00", "UTC-03:00"},
        {"America/St_Johns", 1736942400, "2025-01-15 08:30:00", "UTC-03:30"},
        {"Asia/Kathmandu", 1736942400, "2025-01-15 17:45:00", "UTC+05:45"},
        // Both sides of a clock change: date and offset always belong together.
        {"Europe/Warsaw", 1743296399, "2025-03-30 01:59:59", "UTC+01:00"},
        {"Europe/Warsaw", 1743296400, "2025-03-30 03:00:00", "UTC+02:00"},
        {"Europe/Warsaw", 1761440399, "2025-10-26 02:59:59", "UTC+02:00"},
        {"Europe/Warsaw", 1761440400, "2025-10-26 02:00:00", "UTC+01:00"},
        {"UTC", 0, "1970-01-01 00:00:00", "UTC+00:00"},
        {"UTC", -1, "1969-12-31 23:59:59", "UTC+00:00"},
    };
    for (const auto& c : cases) {
        guard.set(c.zone);
        const LocalTimeText t = local_time_text_at(c.when);
        EXPECT_EQ(t.date_time, c.date_time) << c.zone << " " << c.when;
        EXPECT_EQ(t.zone, c.offset) << c.zone << " " << c.when;
    }
}

TEST(SystemFactsTest, NowAgreesWithDate) {
    ZoneGuard guard("Europe/Warsaw");
    // The second may turn between the calls; `date` must show one of the two.
    const LocalTimeText before = local_time_text();
    const std::string date = command_line("date '+%F %T'");
    const LocalTimeText after = local_time_text();
    EXPECT_TRUE(date == before.date_time || date == after.date_time)
        << date << " / " << before.date_time << " / " << after.date_time;
    EXPECT_EQ(before.date_time.size(), 19u);
    EXPECT_EQ(command_line("date '+%F'"), local_date_text().substr(0, 10));
    EXPECT_EQ(local_date_text().size(), 10u);
}

TEST(SystemFactsTest, FileTimes) {
    ZoneGuard guard("Asia/Kolkata");
    EXPECT_EQ(filetime_text(0), "-");
    // From the top bit on, a value no longer fits a signed 64-bit number; like zero, it gives a
    // dash.
    EXPECT_EQ(filetime_text(std::uint64_t{1} << 63), "-");
    EXPECT_EQ(filetime_text(UINT64_MAX), "-");
    EXPECT_EQ(filetime_text(filetime_of(1736942400)), "2025-01-15 17:30");
    // One step short of a full second: the fraction is dropped, not rounded up.
    EXPECT_EQ(filetime_text(filetime_of(1736942400) + 9999999), "2025-01-15 17:30");
    guard.set("UTC");
    EXPECT_EQ(filetime_text(1), "1601-01-01 00:00");
    EXPECT_EQ(filetime_text(filetime_of(0)), "1970-01-01 00:00");
}

TEST(SystemFactsTest, NamesMatchTheSystemTools) {
    EXPECT_EQ(computer_name(), command_line("hostname"));
    const auto user = user_name();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(*user, command_line("id -un"));
}

AddressCandidate v4(std::uint32_t metric, std::initializer_list<std::uint8_t> bytes) {
    AddressCandidate c;
    c.family = AddressFamily::ipv4;
    c.metric = metric;
    std::copy(bytes.begin(), bytes.end(), c.address.begin());
    return c;
}

// Stores each group with its high byte first, so 0x2001 becomes 0x20, 0x01. Eight groups fill 16
// bytes.
AddressCandidate v6(std::uint32_t metric, std::initializer_list<std::uint16_t> groups) {
    AddressCandidate c;
    c.family = AddressFamily::ipv6;
    c.metric = metric;
    std::size_t i = 0;
    for (std::uint16_t g : groups) {
        c.address[i++] = static_cast<std::uint8_t>(g >> 8);
        c.address[i++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return c;
}

TEST(SystemFactsTest, PreferredAddress) {
    const struct {
        const char* what;
        std::vector<AddressCandidate> candidates;
        std::optional<std::string> want;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"IPv4 at 50 beats IPv6 at 5",
         {v6(5, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), v4(50, {192, 0, 2, 7})}, "192.0.2.7"},
        {"equal metrics: the lower IPv4",
         {v4(10, {10, 0, 0, 9}), v4(10, {10, 0, 0, 10}), v4(10, {9, 255, 255, 255})},
         "9.255.255.255"},
        {"lower metric first", {v4(20, {10, 0, 0, 1}), v4(10, {192, 168, 1, 2})}, "192.168.1.2"},
        {"only loopback and link-local",
         {v4(0, {127, 0, 0, 1}), v4(0, {169, 254, 1, 1}), v6(0, {0xfe80, 0, 0, 0, 0, 0, 0, 1})},
         std::nullopt},
        {"every excluded kind",
         {v4(0, {0, 0, 0, 0}), v4(0, {127, 1, 2, 3}), v4(0, {224, 0, 0, 1}),
          v4(0, {239, 255, 255, 250}), v6(0, {0, 0, 0, 0, 0, 0, 0, 0}),
          v6(0, {0, 0, 0, 0, 0, 0, 0, 1}), v6(0, {0xfebf, 0, 0, 0, 0, 0, 0, 1}),
          v6(0, {0xff02, 0, 0, 0, 0, 0, 0, 1})},
         std::nullopt},
        {"edges that stay", {v4(0, {240, 0, 0, 1}), v4(1, {169, 253, 0, 1})}, "240.0.0.1"},
        {"IPv6 written compressed", {v6(5, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})}, "2001:db8::1"},
        {"IPv6 fec0 is not link-local", {v6(5, {0xfec0, 0, 0, 0, 0, 0, 0, 1})}, "fec0::1"},
        {"IPv6 longest zero run, single zero kept",
         {v6(5, {0x2001, 0xdb8, 0, 1, 0, 0, 0, 1})}, "2001:db8:0:1::1"},
        {"IPv6 lower metric, then lower address",
         {v6(9, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), v6(7, {0xfd00, 0, 0, 0, 0, 0, 0, 2}),
          v6(7, {0xfd00, 0, 0, 0, 0, 0, 0, 1})},
         "fd00::1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_local_address(c.candidates), c.want) << c.what;

    // The machine's own answer is one of its addresses, or none.
    const auto mine = local_ip_address();
    // A machine without a usable address is no failure; only an empty text would be.
    if (mine) {
        EXPECT_FALSE(mine->empty());
    }
}

TEST(SystemFactsTest, UnavailableTextFollowsTheLanguage) {
    EXPECT_EQ(unavailable_text(), "Niedostępny");
    set_language("en");
    EXPECT_EQ(unavailable_text(), "Unavailable");
    // Later tests in the same process expect Polish texts, as the first check here does.
    set_language("pl");
}

}  // namespace
}  // namespace varlo
