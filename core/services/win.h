// System facts: when, where and by whom a shipment was prepared, as the
// shipment report and the recipient instructions state them, and file times
// as the archive pages show them. Nothing here fails: a fact that cannot be
// found is "-", no value, or the placeholder `unavailable_text`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/platform/host.h"

namespace varlo {

struct LocalTimeText {
    std::string date_time;  // "2025-03-14 09:05:07"
    std::string zone;       // "UTC+02:00"
};

// The local date and time and the UTC offset now.
LocalTimeText local_time_text();
// The same for a given Unix time.
LocalTimeText local_time_text_at(std::int64_t unix_seconds);
// "2025-03-14": the date of `local_time_text`.
std::string local_date_text();

// The computer's name, "-" when it cannot be found.
std::string computer_name();
// The user's login name, when the system knows one.
std::optional<std::string> user_name();
// The preferred local address (see `choose_local_address`), if any.
std::optional<std::string> local_ip_address();
// The text of the preferred one of these addresses: loopback, link-local,
// multicast and unspecified addresses are left out; IPv4 comes before IPv6,
// then the lower interface metric, then the lower address; among equals the
// first listed wins.
std::optional<std::string> choose_local_address(
    std::span<const platform::AddressCandidate> candidates);

// A FILETIME (100 ns ticks since 1601 UTC) as local "2025-03-14 09:05";
// "-" for 0 or a time that cannot be converted.
std::string filetime_text(std::uint64_t filetime);
// The same under the zone rules `zone` took (a listing's rows, one zone for
// the run).
std::string filetime_text(std::uint64_t filetime, const platform::LocalZone& zone);

// "Niedostępny" in the current language: what stands for an absent user name
// or address.
std::string_view unavailable_text();

}  // namespace varlo
