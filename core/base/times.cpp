/*
 * Converts between Unix seconds, packed DOS date and time fields and FILETIME ticks, with ticks as
 * the common form. Unix times outside the tick range are clamped to 0 or the largest value. DOS
 * fields are checked as a calendar moment before any arithmetic, and the stamp form only splits
 * its halves and hands them on.
 */
#include "core/base/times.h"

#include <chrono>
#include <limits>

namespace varlo {

namespace {
constexpr std::uint64_t UNIX_EPOCH_TICKS =
    static_cast<std::uint64_t>(FILETIME_UNIX_OFFSET) * FILETIME_TICKS_PER_SECOND;
constexpr std::uint64_t LARGEST_TICKS = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds < -FILETIME_UNIX_OFFSET) return 0;
    // Summed without sign: a hostile header's time near the top of int64
    // must not overflow on the way.
    const std::uint64_t since_1601 =
        seconds >= 0 ? static_cast<std::uint64_t>(seconds) + FILETIME_UNIX_OFFSET
                     : static_cast<std::uint64_t>(seconds + FILETIME_UNIX_OFFSET);
    // Tested before multiplying, since the product would wrap; the addition below has its own
    // check because the fraction can still pass the top.
    if (since_1601 > LARGEST_TICKS / FILETIME_TICKS_PER_SECOND) return LARGEST_TICKS;
    const std::uint64_t ticks = since_1601 * FILETIME_TICKS_PER_SECOND;
    const std::uint64_t fraction = nanoseconds / 100u;
    return fraction > LARGEST_TICKS - ticks ? LARGEST_TICKS : ticks + fraction;
}

std::int64_t unix_from_filetime(std::uint64_t filetime) {
    // Dividing while still unsigned, before the offset is subtracted, makes moments before 1970
    // round down too, not towards zero.
    return static_cast<std::int64_t>(filetime / FILETIME_TICKS_PER_SECOND) - FILETIME_UNIX_OFFSET;
}

DosDateTime dos_from_filetime(std::uint64_t filetime) {
    // Before 1970-01-01 00:00:01 (and "no time", 0): the default.
    if (filetime < UNIX_EPOCH_TICKS + FILETIME_TICKS_PER_SECOND) return {};
    using namespace std::chrono;
    const sys_seconds tp{seconds{unix_from_filetime(filetime)}};
    const auto day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss hms{tp - day};
    const int y = static_cast<int>(ymd.year());
    if (y < 1980 || y > 2107) return {};
    DosDateTime d;
    // Year from 1980 in the top 7 bits, month in 4, day in 5: 2024-03-15 gives 44*512 + 3*32 + 15
    // = 22639.
    d.date = static_cast<std::uint16_t>((y - 1980) * 512 + static_cast<unsigned>(ymd.month()) * 32 +
                                        static_cast<unsigned>(ymd.day()));
    d.time = static_cast<std::uint16_t>(hms.hours().count() * 2048 + hms.minutes().count() * 32 +
                                        hms.seconds().count() / 2);
    return d;
}

std::uint64_t filetime_from_dos(std::uint16_t date, std::uint16_t time) {
    using namespace std::chrono;
    const year_month_day ymd{year{1980 + (date >> 9)},
                             month{static_cast<unsigned>((date >> 5) & 0x0F)},
                             day{static_cast<unsigned>(date & 0x1F)}};
    const unsigned h = time >> 11, m = (time >> 5) & 0x3F, s = (time & 0x1F) * 2u;
    // The bit fields hold more than a clock does: a seconds field of 30 reads as 60 and is refused
    // here, as is month 13.
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return 0;
    const auto secs = sys_days{ymd}.time_since_epoch() / seconds{1} + h * 3600 + m * 60 + s;
    return UNIX_EPOCH_TICKS + static_cast<std::uint64_t>(secs) * FILETIME_TICKS_PER_SECOND;
}

std::uint64_t filetime_from_dos_stamp(std::uint32_t stamp) {
    return filetime_from_dos(static_cast<std::uint16_t>(stamp >> 16),
                             static_cast<std::uint16_t>(stamp & 0xFFFF));
}

}  // namespace varlo
