/*
 * Checks the text helpers behind the window against tables of input and wanted output: the wording
 * of durations, the escaping of hidden characters, and the guess from a name alone whether a path
 * is an archive or a volume part. No window and no real file is needed. Each loop streams its
 * input into the expectation, so a failing row names itself.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gui/ui.h"

namespace varlo::gui {
namespace {

// Below 60 the value is rounded to a tenth and keeps the seconds form, so 59.96 gives "60,0 s".
// From 60 on the seconds are cut, so 125.9 gives 2 min 5 s. NaN and infinity land in the minutes
// form, as 0 and as the largest 64-bit count.
TEST(FormatDurationTest, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double s;
        const char* want;
    } cases[] = {
        {0, "0,0 s"},          {12.345, "12,3 s"},    {59.96, "60,0 s"},   {0.25, "0,2 s"},  // exact tie: even digit
        {0.35, "0,3 s"},       // 0.35 is a little below 0.35 in binary
        {60, "1 min 0 s"},     {125.9, "2 min 5 s"},  {3600, "60 min 0 s"}, {nan, "0 min 0 s"},
        {inf, "18446744073709551615 min 0 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.want) << c.s;
}

// The zero byte needs the explicit length 3, or the string would end after x. A byte that is not
// valid UTF-8 comes out as U+FFFD.
TEST(DisplaySafeTest, EscapesHiddenMarks) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {"zdjęcie\u202Egpj.exe", "zdjęcie\\u{202E}gpj.exe"},
        {"a\tb\nc\r", "a\\u{0009}b\\u{000A}c\\u{000D}"},
        {std::string("x\0y", 3), "x\\u{0000}y"},
        {"\x7F\u0085\u009F", "\\u{007F}\\u{0085}\\u{009F}"},
        {"\u200B\u200F\u202A\u2060\u2066\u206F\uFEFF", "\\u{200B}\\u{200F}\\u{202A}\\u{2060}\\u{2066}\\u{206F}\\u{FEFF}"},
        // The third direction mark and the two separators at which a line breaks.
        {"a\u061Cb\u2028c\u2029d", "a\\u{061C}b\\u{2028}c\\u{2029}d"},
        // Kept: soft hyphen, letters, CJK, emoji, the neighbours of the ranges.
        {"mi\u00ADnuta żółw 漢字 😀 \u200A\u2010\u2070\u202F", "mi\u00ADnuta żółw 漢字 😀 \u200A\u2010\u2070\u202F"},
        {"zły\xFF", "zły\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_safe(c.in), c.want) << c.in;
    EXPECT_EQ(escape_display_char(0x10FFFF), "\U0010FFFF");
}

TEST(PathTestsTest, ArchiveAndVolumePart) {
    const struct {
        const char* path;
        bool archive;
        bool part;
    } cases[] = {
        {"Backup.ZIP", true, false},
        {"notes.TAR.GZ", true, false},
        {"/home/ala/x.tar.gz", true, false},
        {"dane.varlo", true, false},
        {"photo.zipx", false, false},
        {"zip", false, false},
        {"archive.7zip", false, false},
        {".zip", true, false},
        {"folder.zip/", false, false},  // no file name after the separator
        {"/", false, false},
        {"a/..", false, false},
        {"data.001", true, true},
        {"data.000", false, true},
        {"x.123", false, true},
        {"data.01", false, false},
        {"data.0001", false, false},
        {"data.1a2", false, false},
        {"data", false, false},
        {"pakiet.tzst", true, false},
        {"plik.LHA", true, false},
        {"\xFF.cpio", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_archive_path(c.path), c.archive) << c.path;
        EXPECT_EQ(is_volume_part_path(c.path), c.part) << c.path;
    }
}

}  // namespace
}  // namespace varlo::gui
