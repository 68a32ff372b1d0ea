/*
 * Checks the conversions between Unix seconds and 64-bit counts of 100 ns ticks since 1601, and
 * the splitting of a packed DOS stamp. A table drives the clamping cases; single expectations
 * cover rounding.
 */
#include "core/base/times.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace varlo {
namespace {

constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max();
// The 11644473600 seconds from 1601 to 1970, times 10000000 ticks.
constexpr std::uint64_t UNIX_EPOCH = 116444736000000000;

// Every format's times go through this one rule: nothing before 1601, the
// largest value past what 64 bits of ticks hold, never a wrap in between.
TEST(FiletimeFromUnix, ClampsAtBothEndsAndKeepsTheFraction) {
    struct Case {
        const char* what;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::uint64_t ticks;
    };
    // The largest value lies 9551615 ticks past the last whole second that fits. A fraction of
    // 999999999 ns is 9999999 ticks, more than that remainder, so the result clamps instead of
    // wrapping.
    const Case cases[] = {
        {"1970", 0, 0, UNIX_EPOCH},
        {"fraction in 100 ns steps", 1, 999999999, UNIX_EPOCH + 19999999},
        {"before 1970", -86400, 0, UNIX_EPOCH - 864000000000},
        {"1601 exactly", -11644473600, 0, 0},
        {"1601 and a fraction", -11644473600, 500, 5},
        {"before 1601", -11644473601, 999999999, 0},
        {"int64 minimum", std::numeric_limits<std::int64_t>::min(), 0, 0},
        {"last whole second that fits", 1844674407370 - 11644473600, 0, 18446744073700000000u},
        {"its fraction past the top", 1844674407370 - 11644473600, 999999999, LARGEST},
        {"first second past the top", 1844674407371 - 11644473600, 0, LARGEST},
        {"int64 maximum", std::numeric_limits<std::int64_t>::max(), 999999999, LARGEST},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filetime_from_unix(c.seconds, c.nanoseconds), c.ticks) << c.what;
}

TEST(FiletimeFromUnix, UnixSecondsRoundDownAndGoBelowZeroBefore1970) {
    EXPECT_EQ(unix_from_filetime(UNIX_EPOCH), 0);
    EXPECT_EQ(unix_from_filetime(UNIX_EPOCH + 19999999), 1);
    // One tick before 1970 belongs to second -1; division that truncates towards zero would give
    // 0.
    EXPECT_EQ(unix_from_filetime(UNIX_EPOCH - 1), -1);
    EXPECT_EQ(unix_from_filetime(0), -11644473600);
    EXPECT_EQ(unix_from_filetime(filetime_from_unix(1709802300, 123456789)), 1709802300);
}

TEST(FiletimeFromUnix, DosStampHoldsDateHighAndTimeLow) {
    EXPECT_EQ(filetime_from_dos_stamp(0x585D645Cu), filetime_from_dos(0x585D, 0x645C));
    EXPECT_EQ(filetime_from_dos_stamp(0), 0u);  // month 0: no moment
}

}  // namespace
}  // namespace varlo
