/*
 * Compares the codes, names, labels and properties of the fixed enumerations with tables of
 * expected rows, then feeds the parsers spellings they must take or refuse. The name functions and
 * their _from_name lookups are checked with exact names, while the parse_ functions also take
 * other spellings and any mix of case. A refused text gives nullopt, not a default value.
 */
#include "core/base/enums.h"
#include "core/formats/table.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

TEST(EnumsTest, FormatTable) {
    struct Row {
        ArchiveFormat f;
        int code;
        const char *name, *display, *ext;
        bool writable;
    };
    // Codes 0 to 7 are the writable formats. The name and the extension are separate texts: tar_gz
    // has the extension "tar.gz", seven_z has "7z", and lzh_cpio is named "other" with an empty
    // extension.
    const Row rows[] = {
        {ArchiveFormat::varlo, 0, "varlo", "Varlo", "varlo", true},
        {ArchiveFormat::zip, 1, "zip", "ZIP", "zip", true},
        {ArchiveFormat::seven_z, 2, "seven_z", "7z", "7z", true},
        {ArchiveFormat::tar, 3, "tar", "TAR", "tar", true},
        {ArchiveFormat::tar_gz, 4, "tar_gz", "TAR.GZ", "tar.gz", true},
        {ArchiveFormat::tar_bz2, 5, "tar_bz2", "TAR.BZ2", "tar.bz2", true},
        {ArchiveFormat::tar_xz, 6, "tar_xz", "TAR.XZ", "tar.xz", true},
        {ArchiveFormat::tar_zst, 7, "tar_zst", "TAR.ZST", "tar.zst", true},
        {ArchiveFormat::gz, 8, "gz", "GZIP", "gz", false},
        {ArchiveFormat::bz2, 9, "bz2", "BZIP2", "bz2", false},
        {ArchiveFormat::xz, 10, "xz", "XZ", "xz", false},
        {ArchiveFormat::zst, 11, "zst", "ZSTD", "zst", false},
        {ArchiveFormat::rar, 12, "rar", "RAR", "rar", false},
        {ArchiveFormat::iso, 13, "iso", "ISO", "iso", false},
        {ArchiveFormat::cab, 14, "cab", "CAB", "cab", false},
        {ArchiveFormat::lzh_cpio, 15, "other", "archiwum", "", false},
        {ArchiveFormat::arj, 16, "arj", "ARJ", "arj", false},
    };
    for (const auto& r : rows) {
        // The number is pinned as well as the name, so reordering the enumerators or putting one
        // in the middle fails here.
        EXPECT_EQ(static_cast<int>(r.f), r.code);
        EXPECT_EQ(to_name(r.f), r.name);
        EXPECT_EQ(display_name(r.f), r.display);
        // format_label must give the same text as display_name for each listed format.
        EXPECT_EQ(format_label(r.f), r.display);
        EXPECT_EQ(extension(r.f), r.ext);
        EXPECT_EQ(is_writable(r.f), r.writable);
    }
    // A code outside the enumeration is told as the catch-all is.
    const auto unknown = static_cast<ArchiveFormat>(40);
    EXPECT_EQ(to_name(unknown), "other");
    EXPECT_EQ(format_label(unknown), "archiwum");
}

TEST(EnumsTest, SuiteLevelAndSmallEnums) {
    const char* suites[] = {"none", "aes256", "cascade", "twofish", "serpent", "cascade3"};
    const char* descriptions[] = {"bez szyfrowania",
                                  "AES-256-GCM",
                                  "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)",
                                  "Twofish-256-GCM",
                                  "Serpent-256-GCM",
                                  "kaskada Serpent + Twofish + AES-256 (3x256 bit)"};
    // The index is both the suite's code and its place in the two arrays, so 3 has to lead to
    // "twofish" and back from the name as well as from the code.
    for (int i = 0; i < 6; ++i) {
        auto s = static_cast<Suite>(i);
        EXPECT_EQ(to_name(s), suites[i]);
        EXPECT_EQ(description(s), descriptions[i]);
        EXPECT_EQ(suite_from_name(suites[i]), s);
        EXPECT_EQ(suite_from_code(static_cast<std::uint8_t>(i)), s);
    }
    // The first code past the six suites, which checks the upper bound right at its edge.
    EXPECT_EQ(suite_from_code(6), std::nullopt);

    // comp is 0 for store and 1 for the other three, so it tells stored from compressed data but
    // cannot give the level back.
    const struct {
        Level l;
        const char* name;
        int zstd, comp;
    } levels[] = {{Level::store, "store", 0, 0},
                  {Level::fast, "fast", 1, 1},
                  {Level::normal, "normal", 6, 1},
                  {Level::max, "max", 19, 1}};
    for (const auto& l : levels) {
        EXPECT_EQ(to_name(l.l), l.name);
        EXPECT_EQ(level_from_name(l.name), l.l);
        EXPECT_EQ(zstd_level(l.l), l.zstd);
        EXPECT_EQ(compression_byte(l.l), l.comp);
    }
    EXPECT_EQ(to_name(DeleteSources::keep), "keep");
    // delete is a C++ keyword and cannot name an enumerator, so del differs from its text
    // "delete".
    EXPECT_EQ(to_name(DeleteSources::del), "delete");
    EXPECT_EQ(to_name(DeleteSources::wipe), "wipe");
    EXPECT_EQ(delete_sources_from_name("delete"), DeleteSources::del);
    EXPECT_EQ(to_name(ConflictPolicy::rename), "rename");
    EXPECT_EQ(to_name(ConflictPolicy::overwrite), "overwrite");
    EXPECT_EQ(conflict_policy_from_name("skip"), ConflictPolicy::skip);
    EXPECT_EQ(to_name(HashAlgo::sha3), "sha3");
    EXPECT_EQ(hash_algo_from_name("blake3"), HashAlgo::blake3);
    // The lookup by name is case-sensitive, unlike parse_hash_algo below.
    EXPECT_EQ(hash_algo_from_name("SHA3"), std::nullopt);
}

// Takes the digits 0, 1, 6 and 9 and the English or Polish words, whatever the case of their
// letters. The digit is not the zstd level: "9" gives Level::max, whose zstd level is 19. Digits
// in between are refused and not rounded, and spaces are not trimmed.
TEST(EnumsTest, ParseLevel) {
    const struct {
        const char* text;
        std::optional<Level> want;
    } cases[] = {
        {"0", Level::store},        {"store", Level::store},   {"brak", Level::store},
        {"1", Level::fast},         {"fast", Level::fast},     {"SZYBKA", Level::fast},
        {"6", Level::normal},       {"Normalna", Level::normal}, {"normal", Level::normal},
        {"9", Level::max},          {"MAX", Level::max},       {"maksymalna", Level::max},
        {"", std::nullopt},         {" max", std::nullopt},    {"max ", std::nullopt},
        {"2", std::nullopt},        {"5", std::nullopt},       {"ultra", std::nullopt},
        {"maksymalną", std::nullopt},
    };
    // The quotes around the text make a leading or trailing space visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << '"' << c.text << '"';
}

// Leading dots are dropped and case is ignored, so "..7ZIP" is read like "7zip", while "..."
// leaves nothing and is refused. An inner dot is optional in "tar.gz" and "targz". The names from
// to_name are not all accepted: "tar_gz" and "seven_z" are refused, and so are formats that cannot
// be written, such as "gz" and "rar".
TEST(EnumsTest, ParseFormatName) {
    const struct {
        const char* text;
        std::optional<ArchiveFormat> want;
    } cases[] = {
        {"varlo", ArchiveFormat::varlo},     {"ZIP", ArchiveFormat::zip},
        {"7z", ArchiveFormat::seven_z},      {"..7ZIP", ArchiveFormat::seven_z},
        {"tar", ArchiveFormat::tar},         {".TGZ", ArchiveFormat::tar_gz},
        {"targz", ArchiveFormat::tar_gz},    {".tar.gz", ArchiveFormat::tar_gz},
        {"tbz2", ArchiveFormat::tar_bz2},    {"tarbz2", ArchiveFormat::tar_bz2},
        {"tar.bz2", ArchiveFormat::tar_bz2}, {"txz", ArchiveFormat::tar_xz},
        {"tarxz", ArchiveFormat::tar_xz},    {"tar.xz", ArchiveFormat::tar_xz},
        {"tzst", ArchiveFormat::tar_zst},    {"tarzst", ArchiveFormat::tar_zst},
        {"TAR.ZST", ArchiveFormat::tar_zst}, {".", std::nullopt},
        {"", std::nullopt},                  {"...", std::nullopt},
        {"tar_gz", std::nullopt},            {"seven_z", std::nullopt},
        {"gz", std::nullopt},                {"bz2", std::nullopt},
        {"xz", std::nullopt},                {"zst", std::nullopt},
        {"rar", std::nullopt},               {"iso", std::nullopt},
        {"cab", std::nullopt},               {"other", std::nullopt},
        {"tar.bz", std::nullopt},            {"tbz", std::nullopt},
        {" zip", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_format_name(c.text), c.want) << '"' << c.text << '"';
}

// Hyphens and underscores do not count wherever they stand, so "-b-3-" is read as "b3" and
// "SHA3-256" as "sha3256". A space does count, and " sha256" is refused. "sha3" stands for the
// 256-bit variant, and "sha3-512" is not taken for it.
TEST(EnumsTest, ParseHashAlgo) {
    const struct {
        const char* text;
        std::optional<HashAlgo> want;
    } cases[] = {
        {"sha256", HashAlgo::sha256}, {"SHA-256", HashAlgo::sha256}, {"sha_512", HashAlgo::sha512},
        {"sha3", HashAlgo::sha3},     {"SHA3-256", HashAlgo::sha3},  {"sha3_256", HashAlgo::sha3},
        {"blake3", HashAlgo::blake3}, {"B3", HashAlgo::blake3},      {"-b-3-", HashAlgo::blake3},
        {"", std::nullopt},           {" sha256", std::nullopt},     {"sha1", std::nullopt},
        {"sha3-512", std::nullopt},   {"md5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_hash_algo(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace varlo
