/*
 * Checks the text helpers and the processor probe of util.h, mostly by tables whose rows pair an
 * input with the exact result. The processor tests do not depend on the machine they run on:
 * probe_cpu asks a CpuidSource, and FakeCpuid answers from a map of register values. full_cpu
 * builds a processor with the whole tested feature set, and each test then takes something away
 * and looks at which flags fall. cpu_info is called only to see that it keeps handing out the same
 * record.
 */
#include "core/base/util.h"

#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

TEST(FormatSizeTest, Table) {
    const std::uint64_t MiB = 1024 * 1024;
    const std::uint64_t TiB = MiB * MiB;
    // The unit is chosen before rounding. MiB - 52 is 1023.949 KB and rounds to 1023,9, while MiB
    // - 51 is 1023.9502 KB and becomes 1024,0 KB, not 1,0 MB. TB is the last unit, so larger sizes
    // just grow in front of the comma.
    const struct {
        std::uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1280, "1,2 KB"},  // exact tie 1.25 goes to the even digit
        {1536, "1,5 KB"},
        {1792, "1,8 KB"},  // exact tie 1.75 goes to the even digit
        {MiB - 52, "1023,9 KB"},
        {MiB - 51, "1024,0 KB"},
        {MiB, "1,0 MB"},
        {MiB + MiB / 2, "1,5 MB"},
        {MiB * 1024, "1,0 GB"},
        {TiB, "1,0 TB"},
        {TiB * 1024, "1024,0 TB"},
        {UINT64_MAX, "16777216,0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.want) << c.n;
}

// The singular belongs to 1 alone, so 101 takes the third form. A last digit of 2 to 4 takes the
// second form unless the last two digits are 12 to 14: 22 and 102 get "pliki", 12 and 112 get
// "plików".
TEST(PluralTest, PolishForms) {
    const struct {
        std::uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 plików"},     {1, "1 plik"},
        {2, "2 pliki"},      {3, "3 pliki"},
        {4, "4 pliki"},      {5, "5 plików"},
        {11, "11 plików"},   {12, "12 plików"},
        {13, "13 plików"},   {14, "14 plików"},
        {21, "21 plików"},   {22, "22 pliki"},
        {24, "24 pliki"},    {25, "25 plików"},
        {101, "101 plików"}, {102, "102 pliki"},
        {111, "111 plików"}, {112, "112 plików"},
        {114, "114 plików"}, {UINT64_MAX, "18446744073709551615 plików"},
    };
    for (const auto& c : cases) EXPECT_EQ(plural(c.n, "plik", "pliki", "plików"), c.want) << c.n;
}

TEST(Utf8Test, ValidityAndReplacement) {
    // In these rows each rejected byte becomes one U+FFFD: the three bytes of the surrogate give
    // three. Literals are split before a letter such as "d" or "b", which would otherwise be read
    // as a further digit of the \x escape.
    const struct {
        std::string_view in;
        bool valid;
        std::string_view lossy;
    } cases[] = {
        {"", true, ""},
        {"haslo \xC5\x82\xC3\xB3" "d\xC5\xBA", true, "haslo \xC5\x82\xC3\xB3" "d\xC5\xBA"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong "/"
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"x\xC5", false, "x\xEF\xBF\xBD"},                            // cut sequence
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        // The message shows the lossy text because the input itself may not be printable UTF-8.
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.lossy;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    }
}

// Messages name a path by its bytes as UTF-8 (what is no UTF-8 as U+FFFD)
// and quote an io error by the system's text alone, after the file it names,
// any other error by its whole message.
TEST(MessageTextTest, PathsAndErrors) {
    EXPECT_EQ(display_path(fs::path("folder/a\xFF.txt")), "folder/a\xEF\xBF\xBD.txt");
    EXPECT_EQ(display_path(fs::path("z\xC5\xBC\xC3\xB3\xC5\x82w")), "z\xC5\xBC\xC3\xB3\xC5\x82w");

    // The ENOENT row takes its expected text from IoError, so the table does not depend on the
    // system's wording.
    const struct {
        CoreError error;
        std::string text;
    } cases[] = {
        {CoreError::io_condition("dysk pelny"), "dysk pelny"},
        {CoreError::io_condition("dysk pelny").in_file("a.txt"), "a.txt: dysk pelny"},
        {CoreError::io_errno(ENOENT), IoError::from_errno(ENOENT).text()},
        {CoreError::invalid_input("Zla nazwa."), "Zla nazwa."},
        {CoreError::cancelled(), CoreError::cancelled().message()},
    };
    for (const auto& c : cases) EXPECT_EQ(io_text(c.error), c.text) << c.error.message();
}

// One decoder serves the preview and the link scanner: pairs join, any
// surrogate without its partner (alone, reversed, cut at the end) is U+FFFD.
TEST(Utf16Test, PairsJoinAndLoneSurrogatesAreReplaced) {
    // A pair joins as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D83D DE00 gives 0x10000
    // + 0xF400 + 0x200 = 0x1F600. A failed pair must not swallow its second unit, so in D83D D83D
    // DE00 only the first is replaced and the other two still join.
    const struct {
        std::vector<std::uint16_t> units;
        std::u32string points;
        std::string_view utf8;
    } cases[] = {
        {{}, U"", ""},
        {{0x0041, 0x0142, 0x20AC}, U"A\u0142\u20AC", "A\xC5\x82\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, U"\U0001F600", "\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {{0xD800, 0x0041}, U"\uFFFDA", "\xEF\xBF\xBD" "A"},
        {{0x0041, 0xDC00}, U"A\uFFFD", "A\xEF\xBF\xBD"},
        {{0xDE00, 0xD83D}, U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{0xD83D, 0xD83D, 0xDE00}, U"\uFFFD\U0001F600", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {{0xD83D}, U"\uFFFD", "\xEF\xBF\xBD"},
        {{0xFFFF, 0xE000}, U"\uFFFF\uE000", "\xEF\xBF\xBF\xEE\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_code_points(c.units), c.points) << c.utf8;
        EXPECT_EQ(utf8_of_utf16(c.units), c.utf8);
    }
}

TEST(HexLowerTest, Bytes) {
    // 0x00 must give two digits; dropping leading zeros would shift all that follows.
    const std::uint8_t b[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(b)), "00abff");
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

TEST(ToWideNulTest, Units) {
    EXPECT_EQ(to_wide_nul(""), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(to_wide_nul("\xF0\x9F\x98\x80"), (std::vector<std::uint16_t>{0xD83D, 0xDE00, 0}));
    EXPECT_EQ(to_wide_nul("a\xC5\x82"), (std::vector<std::uint16_t>{'a', 0x142, 0}));
    // The length is given because a view made from the bare literal would stop at the inner zero.
    // That zero is kept, so a caller must take the length from the vector and not search for the
    // first zero.
    EXPECT_EQ(to_wide_nul(std::string_view("a\0b", 3)), (std::vector<std::uint16_t>{'a', 0, 'b', 0}));
}

TEST(SystemDirectoryTest, ReportsItsText) {
    auto r = system_directory();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Nie mozna ustalic katalogu systemowego.");
}

// CPUID answers by leaf, with XCR0 as given.
class FakeCpuid final : public platform::CpuidSource {
public:
    std::map<std::uint32_t, platform::CpuidRegs> leaves;
    std::uint64_t xcr0 = 0;
    bool xgetbv_called = false;
    bool available() const override { return true; }
    // The subleaf is ignored, and a leaf missing from the map reads as four zero registers, that
    // is, as no features.
    platform::CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t) const override {
        auto it = leaves.find(leaf);
        return it == leaves.end() ? platform::CpuidRegs{} : it->second;
    }
    std::uint64_t xgetbv(std::uint32_t) const override {
        // The interface makes this method const, so the flag is set through a cast. That is
        // defined only while the FakeCpuid object itself is not const, as in the tests here.
        const_cast<FakeCpuid*>(this)->xgetbv_called = true;
        return xcr0;
    }
};

// Packs four characters with the first in the lowest byte, as CPUID returns text: "Genu" is
// 0x756E6547. The step through unsigned char keeps a byte above 0x7F from spreading its sign over
// the upper bits.
std::uint32_t word(const char* s) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

FakeCpuid full_cpu() {
    FakeCpuid c;
    // eax holds the highest basic leaf, 7. CPUID spells the vendor in the order ebx, edx, ecx,
    // which is why "ntel" stands before "ineI" here.
    c.leaves[0] = {7, word("Genu"), word("ntel"), word("ineI")};
    c.leaves[1] = {0, 0, (1u << 20) | (1u << 25) | (1u << 1) | (1u << 30) | (1u << 27) | (1u << 28), 0};
    c.leaves[7] = {0, (1u << 5) | (1u << 16) | (1u << 29) | (1u << 18), (1u << 9), 0};
    c.leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
    // Three leaves of 16 bytes plus the terminator make 49; the unused rest is zero. The two
    // leading spaces must be gone from the brand that probe_cpu reports.
    const char brand[49] = "  Test CPU @ 3.00GHz";
    for (std::uint32_t leaf = 0; leaf < 3; ++leaf) {
        const char* p = brand + 16 * leaf;
        c.leaves[0x80000002u + leaf] = {word(p), word(p + 4), word(p + 8), word(p + 12)};
    }
    // 0xE7 sets bits 0 to 2 and 5 to 7, so the system claims to save the AVX and the AVX-512
    // state.
    c.xcr0 = 0xE7;
    return c;
}

TEST(CpuInfoTest, AllFeatures) {
    FakeCpuid c = full_cpu();
    CpuInfo i = probe_cpu(c);
    EXPECT_EQ(i.vendor, "GenuineIntel");
    EXPECT_EQ(i.brand, "Test CPU @ 3.00GHz");
    EXPECT_TRUE(i.sse42 && i.aesni && i.pclmulqdq && i.rdrand);
    EXPECT_TRUE(i.avx2 && i.avx512f && i.vaes && i.sha_ni && i.rdseed);
}

TEST(CpuInfoTest, MasksWhatTheSystemDoesNotSave) {
    FakeCpuid c = full_cpu();
    c.xcr0 = 0x7;  // AVX state saved, AVX-512 state not
    CpuInfo i = probe_cpu(c);
    EXPECT_TRUE(i.avx2);
    EXPECT_TRUE(i.vaes);
    EXPECT_FALSE(i.avx512f);

    c.xcr0 = 0x3;  // upper YMM halves not saved
    i = probe_cpu(c);
    EXPECT_FALSE(i.avx2);
    EXPECT_FALSE(i.vaes);
    EXPECT_FALSE(i.avx512f);
    EXPECT_TRUE(i.sha_ni);  // not tied to OS state

    // Without OSXSAVE XGETBV is never executed.
    FakeCpuid n = full_cpu();
    n.leaves[1].ecx &= ~(1u << 27);
    i = probe_cpu(n);
    // n is a fresh fake, so its flag can be set only by the probe just made. Its AVX bits and XCR0
    // still promise everything, which leaves the cleared bit as the one reason for avx2 to be
    // false.
    EXPECT_FALSE(n.xgetbv_called);
    EXPECT_FALSE(i.avx2);
}

TEST(CpuInfoTest, OldProcessorWithoutLeaf7OrBrand) {
    FakeCpuid c = full_cpu();
    // The entries for leaf 7 and the brand stay in the map. The probe has to respect the two
    // highest-leaf values, or it would find the features and the name all the same.
    c.leaves[0].eax = 6;
    c.leaves[0x80000000u].eax = 0x80000001u;
    CpuInfo i = probe_cpu(c);
    EXPECT_EQ(i.brand, "");
    EXPECT_FALSE(i.avx2 || i.avx512f || i.vaes || i.sha_ni || i.rdseed);
    EXPECT_TRUE(i.sse42);
}

TEST(CpuInfoTest, ProcessRecordIsStable) {
    const CpuInfo& a = cpu_info();
    const CpuInfo& b = cpu_info();
    EXPECT_EQ(&a, &b);
}

}  // namespace
}  // namespace varlo
