// Times as archives store them, all converted to and from FILETIME ticks
// (100 ns since 1601-01-01 UTC), the one form entries, listings and
// extraction carry. One rule for every format: a moment before 1601 gives
// 0 ("no time"), one past what 64 bits of ticks hold gives the largest value.
#pragma once

#include <cstdint>

namespace varlo {

inline constexpr std::uint64_t FILETIME_TICKS_PER_SECOND = 10000000;
// Seconds between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr std::int64_t FILETIME_UNIX_OFFSET = 11644473600;

// The ticks of Unix seconds and nanoseconds (below one second).
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0);
// The whole Unix seconds of ticks (rounded down; before 1970 negative).
std::int64_t unix_from_filetime(std::uint64_t filetime);

// A DOS date and time as ZIP, ARJ and CAB headers store them.
struct DosDateTime {
    std::uint16_t date = 0x0021;  // 1980-01-01
    std::uint16_t time = 0;
    bool operator==(const DosDateTime&) const = default;
};

// The DOS date and time of a FILETIME, in UTC. Times before 1970-01-01
// 00:00:01 (0 included) and outside the DOS years 1980..2107 give
// 1980-01-01 00:00:00; seconds are halved downwards.
DosDateTime dos_from_filetime(std::uint64_t filetime);
// The FILETIME of a DOS date and time read as UTC; 0 when the fields name no
// real moment (month 0, day 31 of a 30-day month, hour 24, ...).
std::uint64_t filetime_from_dos(std::uint16_t date, std::uint16_t time);
// The same with the date in the high half of one 32-bit stamp and the time
// in the low half (ARJ, RAR 4).
std::uint64_t filetime_from_dos_stamp(std::uint32_t stamp);

}  // namespace varlo
