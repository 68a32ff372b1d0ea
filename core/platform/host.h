// Facts about this machine and its user: the local time and its offset from
// UTC, the computer and user names, and the machine's IP addresses with the
// metric of the interface each one sits on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::platform {

// A moment on the local clock, with the offset in force at that moment.
struct LocalTime {
    int year = 0;    // e.g. 2025
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    long utc_offset_seconds = 0;  // local time minus UTC
};

// The local time of a Unix time under the current time-zone rules (TZ is read
// again on every call); nothing when the system cannot convert it.
std::optional<LocalTime> local_time(std::int64_t unix_seconds);

// The time-zone rules taken once, when it is made: converts the many times
// of one run (a listing's rows) without reading TZ and the system's zone
// file again for each.
class LocalZone {
public:
    LocalZone();
    // Takes the rules again (a view that shows times for a long while
    // follows a changed zone from its next content on).
    void take();
    // local_time under the rules taken.
    std::optional<LocalTime> at(std::int64_t unix_seconds) const;
};

// The computer's host name, or nothing when the system gives none.
std::optional<std::string> host_name();
// The login name of the effective user from the password database, or nothing
// when that user has no entry there.
std::optional<std::string> user_name();

enum class AddressFamily : std::uint8_t { ipv4 = 0, ipv6 = 1 };

// One address of an interface that is up and running.
struct AddressCandidate {
    AddressFamily family = AddressFamily::ipv4;
    // The lowest metric of the interface's routes for this family; the largest
    // value when it has none.
    std::uint32_t metric = UINT32_MAX;
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
};

// Every IPv4 and IPv6 address of the interfaces that are up and running, in
// the system's order; empty when they cannot be listed.
std::vector<AddressCandidate> interface_addresses();

// The usual text of an address: dotted decimal, or the compressed lower-case
// IPv6 form (RFC 5952).
std::string address_text(const AddressCandidate& candidate);

// The lowest route metric per interface name from the text of the IPv4
// (/proc/net/route: a header line, decimal metrics) and IPv6
// (/proc/net/ipv6_route: hexadecimal metrics; the kernel's own entries for the
// machine's addresses are not routes and are left out) route tables. Lines
// that do not parse are skipped.
std::map<std::string, std::uint32_t, std::less<>> ipv4_route_metrics(std::string_view table);
std::map<std::string, std::uint32_t, std::less<>> ipv6_route_metrics(std::string_view table);

}  // namespace varlo::platform
