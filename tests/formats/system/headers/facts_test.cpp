// Our own walk of RAR 4, RAR 5, CAB, LZH and cpio headers and of an ISO
// image's directory tree: what it tells of each entry (name, kind, claimed and packed sizes, the
// check its data carries, encryption), and that damage, a cut file or an entry bound ends it where
// it is met with what was walked kept.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/formats/system/headers/lzh.h"
#include "core/formats/system/headers/walk.h"
#include "tests/cli/run_cli.h"
#include "tests/support/cab_blocks.h"
#include "tests/support/cpio_bytes.h"
#include "tests/support/cut_archives.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lzh_bytes.h"
#include "tests/support/rar_bytes.h"
#include "tests/support/temp_dir.h"

namespace varlo {

namespace facts {
// A block as a failing expectation shows it.
void PrintTo(const CheckedBlock& block, std::ostream* out) {
    *out << "{" << block.end << (block.checked_first ? ", checked first}" : ", checked after}");
}
}  // namespace facts

namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;
using facts::Check;
using facts::HeaderFacts;
using facts::Kind;
using test::LzhEntry;
using test::RarEntry;

std::optional<HeaderFacts> walk(const std::string& bytes, std::uint64_t max_entries = 1000) {
    MemorySource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto found = facts::read_header_facts(source, bytes.size(), max_entries);
    EXPECT_TRUE(found) << found.error().message();
    return found ? std::move(*found) : std::nullopt;
}

std::uint32_t crc_of(const std::string& s) {
    return test::rar_crc(s);
}

// What a row of a table expects of one entry.
struct Expected {
    std::string name;
    Kind kind = Kind::file;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    bool stored = true;
    Check check = Check::crc32;
    std::uint32_t crc = 0;
    bool encrypted = false;
};

void expect_entries(const HeaderFacts& f, const std::vector<Expected>& want) {
    ASSERT_EQ(f.entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const facts::Entry& e = f.entries[i];
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.kind, want[i].kind);
        EXPECT_EQ(e.size, want[i].size);
        EXPECT_EQ(e.packed, want[i].packed);
        EXPECT_EQ(e.stored, want[i].stored);
        EXPECT_EQ(e.check, want[i].check);
        if (want[i].check != Check::none) {
            EXPECT_EQ(e.crc, want[i].crc);
        }
        EXPECT_EQ(e.encrypted, want[i].encrypted);
        EXPECT_FALSE(e.damaged);
    }
}

TEST(HeaderFacts, RarHeadersTellEveryEntryAsItsHeaderHasIt) {
    const std::string data = "dane pliku";
    const std::uint64_t huge = std::uint64_t{1} << 40;
    const std::u16string turtle = u"żółw.txt";
    for (const bool five : {false, true}) {
        SCOPED_TRACE(five ? "RAR 5" : "RAR 4");
        std::vector<RarEntry> entries = {
            RarEntry("a\\b.txt", data),
            RarEntry("d").as_directory(),
            RarEntry("l", "cel").unix_mode(0120777, five),
            RarEntry("fifo").unix_mode(010644, five),
            // No file type at all: a file to carry.
            RarEntry("bez", data).unix_mode(0644, five),
            // A file type Unix has not: no file, its data only checked.
            RarEntry("obcy", data).unix_mode(0170644, five),
            RarEntry("duzy", data).claims(huge),
            RarEntry("lz", data).claims(1000).with_crc(0x12345678).packed(),
            RarEntry("tajny", data).sealed(),
        };
        if (!five)
            entries.push_back(
                RarEntry(test::rar4_unicode_field(turtle, "zolw.txt"), data).unicode_name());
        const std::string bytes = five ? test::rar5(entries) : test::rar4(entries);
        const auto f = walk(bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format, five ? facts::Format::rar5 : facts::Format::rar4);
        EXPECT_TRUE(f->complete);
        EXPECT_FALSE(f->truncated);
        EXPECT_TRUE(f->data_encrypted);
        EXPECT_FALSE(f->headers_encrypted);
        const std::uint64_t n = data.size();
        // RAR 4 parts folders at a backslash as well (bsdtar reads it so);
        // RAR 5's only separator is "/", a backslash is part of the name.
        std::vector<Expected> want = {
            {five ? "a\\b.txt" : "a/b.txt", Kind::file, n, n, true, Check::crc32, crc_of(data)},
            {"d", Kind::dir, 0, 0, true, Check::crc32, crc_of("")},
            {"l", Kind::link, 3, 3, true, Check::crc32, crc_of("cel")},
            {"fifo", Kind::special, 0, 0, true, Check::crc32, crc_of("")},
            {"bez", Kind::file, n, n, true, Check::crc32, crc_of(data)},
            {"obcy", Kind::special, n, n, true, Check::crc32, crc_of(data)},
            {"duzy", Kind::file, huge, n, true, Check::crc32, crc_of(data)},
            {"lz", Kind::file, 1000, n, false, Check::crc32, 0x12345678},
            {"tajny", Kind::file, n, n, true, Check::crc32, crc_of(data), true},
        };
        if (!five) want.push_back({"żółw.txt", Kind::file, n, n, true, Check::crc32, crc_of(data)});
        expect_entries(*f, want);
        EXPECT_TRUE(f->entries[6].claims_beyond_data());
        EXPECT_FALSE(f->entries[7].claims_beyond_data());  // compressed: any size may come
        // Each entry's data lies where the header says.
        EXPECT_EQ(bytes.substr(f->entries[0].data_offset, n), data);
        EXPECT_EQ(bytes.substr(f->entries[2].data_offset, 3), "cel");
    }
}

TEST(HeaderFacts, DamageACutFileOrTheEntryBoundEndTheWalkWhereMet) {
    const std::vector<RarEntry> entries = {
        RarEntry("one.txt", "1"),
        RarEntry("two.txt", "22").damaged_header(),
        RarEntry("three.txt", "333"),
    };
    for (const bool five : {false, true}) {
        SCOPED_TRACE(five ? "RAR 5" : "RAR 4");
        const std::string bytes = five ? test::rar5(entries) : test::rar4(entries);
        // A header that fails its CRC is the walk's last entry, marked damaged.
        const auto damaged = walk(bytes);
        ASSERT_TRUE(damaged);
        EXPECT_FALSE(damaged->complete);
        ASSERT_EQ(damaged->entries.size(), 2u);
        EXPECT_FALSE(damaged->entries[0].damaged);
        EXPECT_TRUE(damaged->entries[1].damaged);
        EXPECT_EQ(damaged->entries[1].name, "two.txt");

        // Cut inside the second file's data: the walk says the file ends early.
        std::vector<RarEntry> clean = entries;
        clean[1].bad_header_crc = false;
        const std::string whole = five ? test::rar5(clean) : test::rar4(clean);
        const auto cut = walk(whole.substr(0, whole.find("22") + 1));
        ASSERT_TRUE(cut);
        EXPECT_FALSE(cut->complete);
        EXPECT_TRUE(cut->truncated);
        EXPECT_EQ(cut->entries.size(), 2u);

        // No more entries than the bound are walked.
        const auto bounded = walk(whole, 1);
        ASSERT_TRUE(bounded);
        EXPECT_FALSE(bounded->complete);
        EXPECT_EQ(bounded->entries.size(), 1u);
    }
}

TEST(HeaderFacts, EncryptedHeadersAreToldAndNothingPastThemIsWalked) {
    const auto rar4 = walk(test::rar4({RarEntry("a.txt", "a")}, 0x0080));
    ASSERT_TRUE(rar4);
    EXPECT_TRUE(rar4->headers_encrypted);
    EXPECT_TRUE(rar4->entries.empty());
    const auto rar5 = walk(test::rar5({}, true));
    ASSERT_TRUE(rar5);
    EXPECT_TRUE(rar5->headers_encrypted);
    EXPECT_TRUE(rar5->entries.empty());
}

TEST(HeaderFacts, CabFilesAreCheckedOnlyWhereEveryBlockCarriesAChecksum) {
    TempDir t;
    write_file(t / "a.txt", "pierwszy plik\n");
    write_file(t / "b.txt", "drugi\n");
    ASSERT_EQ(sh(t.path(), "gcab -c s.cab a.txt b.txt && gcab -cz z.cab a.txt b.txt"), 0);
    for (const char* name : {"s.cab", "z.cab"}) {
        SCOPED_TRACE(name);
        std::string bytes = test::read_file(t / name);
        const auto checked = walk(bytes);
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked->complete);
        ASSERT_EQ(checked->entries.size(), 2u);
        EXPECT_EQ(checked->entries[0].name, "a.txt");
        EXPECT_EQ(checked->entries[0].size, 14u);
        EXPECT_EQ(checked->entries[1].name, "b.txt");
        for (const facts::Entry& e : checked->entries) EXPECT_EQ(e.check, Check::reader);
        // The first data block's checksum (at the folder's first block) set
        // to 0, which says "none".
        const std::size_t block =
            static_cast<unsigned char>(bytes[36]) | (static_cast<unsigned char>(bytes[37]) << 8);
        bytes.replace(block, 4, std::string(4, '\0'));
        const auto unchecked = walk(bytes);
        ASSERT_TRUE(unchecked);
        for (const facts::Entry& e : unchecked->entries) EXPECT_EQ(e.check, Check::none);
    }
}

// A CAB's files must fill their folder's unpacked data exactly, one after
// another: a file whose size or place says otherwise ends the walk, marked
// damaged, as a header failing its check does.
TEST(HeaderFacts, CabFilesOutOfPlaceInTheirFolderEndTheWalkAsDamage) {
    TempDir t;
    write_file(t / "a.txt", "dwanascie..\n");
    write_file(t / "b.txt", "i znowu 12.\n");
    ASSERT_EQ(sh(t.path(), "gcab -c s.cab a.txt b.txt"), 0);
    const std::string whole = test::read_file(t / "s.cab");
    const std::size_t files_at =
        static_cast<unsigned char>(whole[16]) | (static_cast<unsigned char>(whole[17]) << 8);
    const std::size_t second = whole.find("a.txt", files_at) + 6;  // b.txt's record
    const struct Case {
        const char* what;
        std::size_t at;  // the byte changed
        char value;
        std::size_t entries;  // walked, the last one damaged
    } cases[] = {
        {"a.txt shorter (12 -> 8)", files_at, 8, 1},
        {"a.txt longer (12 -> 13)", files_at, 13, 1},
        {"b.txt shorter (12 -> 8)", second, 8, 2},
        {"b.txt before its place", second + 4, 11, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = whole;
        bytes[c.at] = c.value;
        const auto f = walk(bytes);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->complete);
        ASSERT_EQ(f->entries.size(), c.entries);
        EXPECT_TRUE(f->entries.back().damaged);
        for (std::size_t i = 0; i + 1 < f->entries.size(); ++i) EXPECT_FALSE(f->entries[i].damaged);
    }
    const auto sound = walk(whole);
    ASSERT_TRUE(sound);
    EXPECT_TRUE(sound->complete);
    ASSERT_EQ(sound->entries.size(), 2u);
    EXPECT_FALSE(sound->entries[1].damaged);
}

// A CAB block's checksum covers the data of every file it holds: the walk
// lays the blocks out one after another, folder after folder, each with
// where its data ends and whether the reader checks it before giving its
// data (compressed) or after (stored), and each file with where its data
// starts among them.
TEST(HeaderFacts, CabBlocksAndTheirFilesAreLaidOut) {
    TempDir t;
    ASSERT_TRUE(test::make_block_cabs(t.path()));
    using Blocks = std::vector<facts::CheckedBlock>;
    using Starts = std::unordered_map<std::size_t, std::uint64_t>;
    const struct Case {
        const char* archive;
        Blocks blocks;
        Starts starts;
    } cases[] = {
        {"one.cab", {{14, false}}, {{0, 0}}},
        {"two.cab", {{20, false}}, {{0, 0}, {1, 14}}},
        {"three.cab", {{32768, false}, {40021, false}}, {{0, 0}, {1, 14}, {2, 40014}}},
        {"five.cab",
         {{32768, true}, {65536, true}, {98304, true}, {100035, true}},
         {{0, 0}, {1, 14}, {2, 20}, {3, 27}, {4, 35}}},
        {"folders.cab", {{20, false}, {35, false}}, {{0, 0}, {1, 14}, {2, 20}, {3, 27}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const auto f = walk(test::read_file(t / c.archive));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->complete);
        EXPECT_EQ(f->checked_blocks, c.blocks);
        EXPECT_EQ(f->block_data_starts, c.starts);
    }
}

// Bytes the walk cannot read as a header where one must come end it with
// one more entry there, damaged and without a name: the facts name its
// place. The entry bound and a file cut short end it without one.
TEST(HeaderFacts, BytesThatAreNoHeaderEndTheWalkWithADamagedEntry) {
    // A RAR 5 file header of two bytes whose flags promise more, its CRC
    // sound, after a sound entry.
    std::string rar5 = test::rar5({RarEntry("a.txt", "pierwszy")});
    const std::string fields("\x02\x02\x03", 3);
    rar5.resize(rar5.size() - 8);  // its end header
    test::rar_le(rar5, test::rar_crc(fields), 4);
    rar5 += fields;
    // A RAR 4 block shorter than a block's head.
    std::string rar4 = test::rar4({RarEntry("a.txt", "pierwszy")});
    rar4.replace(rar4.size() - 2, 2, std::string("\x03\x00", 2));
    const struct Case {
        const char* what;
        std::string bytes;
        std::size_t entries;  // the last one the damaged one
    } cases[] = {
        {"a fuzzed RAR 5", test::rar5_short_file_header(), 1},
        {"RAR 5, a header too short for its flags", rar5, 2},
        {"RAR 4, a block too short for its head", rar4, 2},
        {"LZH, bytes of no method after a member",
         test::lzh({LzhEntry("a.txt", "pierwszy")}, 0, false) + std::string(32, '\x1a'), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = walk(c.bytes);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->complete);
        EXPECT_FALSE(f->truncated);
        ASSERT_EQ(f->entries.size(), c.entries);
        EXPECT_TRUE(f->entries.back().damaged);
        EXPECT_EQ(f->entries.back().name, "");
        if (c.entries > 1) {
            EXPECT_EQ(f->entries[0].name, "a.txt");
            EXPECT_FALSE(f->entries[0].damaged);
        }
        // At the entry bound the walk ends before it.
        const auto bounded = walk(c.bytes, c.entries - 1);
        ASSERT_TRUE(bounded);
        EXPECT_EQ(bounded->entries.size(), c.entries - 1);
        for (const facts::Entry& e : bounded->entries) EXPECT_FALSE(e.damaged);
    }
}

// The headers of a binary cpio with each 16-bit word's bytes swapped: the
// same archive as a machine of the other byte order writes it.
std::string swapped_binary_cpio(const std::string& le) {
    std::string out = le;
    std::size_t p = 0;
    while (p + 26 <= out.size()) {
        const auto word = [&](std::size_t i) {
            return static_cast<unsigned char>(le[p + 2 * i]) |
                   (static_cast<unsigned char>(le[p + 2 * i + 1]) << 8);
        };
        const std::size_t name = word(10), size = (word(11) << 16) | word(12);
        const bool last = le.compare(p + 26, 10, "TRAILER!!!") == 0;
        for (std::size_t i = 0; i < 13; ++i) std::swap(out[p + 2 * i], out[p + 2 * i + 1]);
        p += 26 + name + (name & 1) + size + (size & 1);
        if (last) break;
    }
    return out;
}

std::uint32_t byte_sum(const std::string& data) {
    std::uint32_t sum = 0;
    for (const char c : data) sum += static_cast<unsigned char>(c);
    return sum;
}

TEST(HeaderFacts, CpioHeadersOfEveryFormTellEntriesAndTheCrcFormItsSums) {
    TempDir t;
    const std::string a = "pierwszy plik", b = "drugi";
    write_file(t / "src/a.txt", a);
    write_file(t / "src/d/b.txt", b);
    ASSERT_EQ(sh(t.path(), "cd src && ln -s a.txt l"), 0);
    std::map<std::string, std::string> archives;
    for (const char* form : {"odc", "newc", "crc", "bin"}) {
        ASSERT_EQ(
            sh(t.path(), std::string("cd src && printf 'a.txt\\nd\\nd/b.txt\\nl\\n' | cpio -o "
                                     "--quiet -H ") +
                             form + " > ../" + form),
            0);
        archives[form] = test::read_file(t / form);
    }
    archives["bin-be"] = swapped_binary_cpio(archives["bin"]);
    for (const auto& [form, bytes] : archives) {
        SCOPED_TRACE(form);
        const auto f = walk(bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format, facts::Format::cpio);
        EXPECT_TRUE(f->complete);
        EXPECT_FALSE(f->truncated);
        const bool sums = form == "crc";
        EXPECT_EQ(f->checks_files, sums);
        const Check check = sums ? Check::sum32 : Check::none;
        expect_entries(*f, {{"a.txt", Kind::file, a.size(), a.size(), true, check, byte_sum(a)},
                            {"d", Kind::dir, 0, 0, true, Check::none},
                            {"d/b.txt", Kind::file, b.size(), b.size(), true, check, byte_sum(b)},
                            {"l", Kind::link, 5, 5, true, Check::none}});
        // Each file's data lies where its header says.
        EXPECT_EQ(bytes.substr(f->entries[0].data_offset, a.size()), a);
        EXPECT_EQ(bytes.substr(f->entries[2].data_offset, b.size()), b);
    }

    // Damage in a header: the entry is the walk's last, named where its
    // name can still be read.
    const std::string odc = archives["odc"], newc = archives["newc"], bin = archives["bin"];
    const std::size_t odc_second = odc.find("070707", 1), newc_second = newc.find("070701", 1);
    const struct Damage {
        const char* what;
        std::string bytes;
        std::size_t at;
        char value;
        std::size_t entries;
        std::string name;
    } damages[] = {
        {"odc: a size digit", odc, odc_second + 70, 'x', 2, "d"},
        {"odc: the first header's mode", odc, 20, '9', 1, "a.txt"},
        {"newc: a size digit", newc, newc_second + 6 + 6 * 8 + 3, 'x', 2, "d"},
        {"newc: a name without its end", newc, newc_second + 110 + 1, 'x', 2, ""},
        {"newc: a magic", newc, newc_second + 5, '9', 2, ""},
        {"bin: a magic", bin, bin.find("\xC7\x71", 1), 0, 2, ""},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::string bytes = d.bytes;
        bytes[d.at] = d.value;
        const auto f = walk(bytes);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->complete);
        ASSERT_EQ(f->entries.size(), d.entries);
        EXPECT_TRUE(f->entries.back().damaged);
        EXPECT_EQ(f->entries.back().name, d.name);
    }
    // Cut inside a file's data, or before the trailer.
    for (const std::size_t keep : {newc.find(b) + 2, newc.find("TRAILER!!!") - 110}) {
        const auto cut = walk(newc.substr(0, keep));
        ASSERT_TRUE(cut);
        EXPECT_FALSE(cut->complete);
        EXPECT_TRUE(cut->truncated);
    }
    // Cut in the padding after a name (a header of 110 bytes and a name of
    // 8, padded to 120): the archive breaks off in that header, so nothing
    // of the entry is taken and no data is placed past the end.
    const std::string padded =
        test::cpio_newc({test::CpioEntry("abc.txt", test::CPIO_FILE | 0644, "x")});
    ASSERT_EQ(padded.find("abc.txt") + 8, 118u);
    const auto in_padding = walk(padded.substr(0, 119));
    ASSERT_TRUE(in_padding);
    EXPECT_TRUE(in_padding->truncated);
    EXPECT_TRUE(in_padding->entries.empty());
    const auto bounded = walk(newc, 2);
    ASSERT_TRUE(bounded);
    EXPECT_FALSE(bounded->complete);
    EXPECT_EQ(bounded->entries.size(), 2u);
}

// A cpio keeps a hard-linked file's data with one of its names, its first
// or its last, and every other name's header says 0: each file whose header
// says 0 may have its data with another name, and no other entry.
TEST(HeaderFacts, ACpioFileWhoseHeaderSaysNoDataMayHaveItWithAnotherName) {
    using test::CPIO_DIR;
    using test::CPIO_FILE;
    using test::CPIO_LINK;
    using test::CpioEntry;
    const std::vector<CpioEntry> first = {
        {"group1", CPIO_FILE | 0644, "wspólne\n", 2, 7},
        {"group2", CPIO_FILE | 0644, "", 2, 7},
        {"own", CPIO_FILE | 0644, "własne\n"},
        {"empty", CPIO_FILE | 0644, ""},
        {"d", CPIO_DIR | 0755},
        {"l", CPIO_LINK | 0777, "own"},
    };
    std::vector<CpioEntry> last = first;
    std::swap(last[0].data, last[1].data);
    const std::map<std::string, bool> if_first = {{"group1", false}, {"group2", true},
                                                  {"own", false},    {"empty", true},
                                                  {"d", false},      {"l", false}};
    std::map<std::string, bool> if_last = if_first;
    if_last["group1"] = true;
    if_last["group2"] = false;
    const struct Case {
        const char* what;
        std::string bytes;
        std::map<std::string, bool> elsewhere;  // by name
    } cases[] = {
        {"newc, data with the first name", test::cpio_newc(first), if_first},
        {"newc, data with the last name", test::cpio_newc(last), if_last},
        {"crc, data with the last name", test::cpio_newc(last, true), if_last},
        {"odc, data with the first name", test::cpio_odc(first), if_first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = walk(c.bytes);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->entries.size(), c.elsewhere.size());
        for (const facts::Entry& e : f->entries)
            EXPECT_EQ(e.data_with_another_name, c.elsewhere.at(e.name)) << e.name;
    }
}

TEST(HeaderFacts, LzhHeadersOfEveryLevelGiveNamesSizesAndTheirCrc16) {
    // CRC-16/ARC's check value.
    const std::string digits = "123456789";
    EXPECT_EQ(facts::crc16_update(
                  0, {reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
              0xBB3D);
    TempDir t;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7) + "\n";
    write_file(t / "d/a.txt", text);
    write_file(t / "d/b.txt", "krótki\n");
    const std::uint16_t text_crc =
        facts::crc16_update(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    const struct Case {
        const char* options;  // jlha's: header level, "z" to store
        bool stored;
    } cases[] = {{"a0", false}, {"a1", false}, {"a2", false}, {"az2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string archive = std::string(c.options) + ".lzh";
        ASSERT_EQ(sh(t.path(), "jlha " + std::string(c.options) + " " + archive +
                                   " d/a.txt d/b.txt > /dev/null"),
                  0);
        const auto f = walk(test::read_file(t / archive));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format, facts::Format::lzh);
        EXPECT_TRUE(f->complete);
        std::vector<std::string> names;
        for (const facts::Entry& e : f->entries)
            if (e.kind == Kind::file) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"d/a.txt", "d/b.txt"}));
        const facts::Entry& a =
            *std::find_if(f->entries.begin(), f->entries.end(),
                          [](const facts::Entry& e) { return e.name == "d/a.txt"; });
        EXPECT_EQ(a.size, text.size());
        EXPECT_EQ(a.stored, c.stored);
        EXPECT_EQ(a.check, Check::crc16);
        EXPECT_EQ(a.crc, text_crc);
        EXPECT_FALSE(a.claims_beyond_data());
    }
}

// The code pages an LZH's headers declare for names are told each once and
// every one of them, UTF-8 apart and those no converter is named for (0,
// past 16 bits): the system reader's child loads their converters before
// its filter and can load none after it.
TEST(HeaderFacts, TheCodePagesLzhHeadersDeclareAreToldOnceEach) {
    const auto declaring = [](std::uint32_t cp) {
        std::string ext = "\x46";
        for (int i = 0; i < 4; ++i) ext.push_back(static_cast<char>((cp >> (8 * i)) & 0xFF));
        return LzhEntry("n" + std::to_string(cp) + ".txt", "x").with_header(ext);
    };
    const struct Case {
        std::vector<std::uint32_t> declared;
        std::vector<std::uint32_t> told;
    } cases[] = {
        {{}, {}},
        {{932, 932, 65001, 1252, 932}, {932, 1252}},
        {{437, 850, 852, 866, 932, 936, 949, 950, 1250, 1251},
         {437, 850, 852, 866, 932, 936, 949, 950, 1250, 1251}},
        {{0, 1250, 70000, 65535, 4294967295, 1250}, {1250, 65535}},
    };
    for (const Case& c : cases) {
        std::vector<LzhEntry> entries = {LzhEntry("plain.txt", "x")};
        for (std::size_t i = 0; i < c.declared.size(); ++i) {
            entries.push_back(declaring(c.declared[i]));
            entries.back().name += std::to_string(i);
        }
        const auto f = walk(test::lzh(entries, 2));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->entries.size(), entries.size());
        EXPECT_EQ(f->code_pages, c.told);
    }
}

TEST(HeaderFacts, AFileCutShortIsToldWhereItBreaksOff) {
    const auto [rar4, rar5, second4, second5, members] = test::two_files();
    const struct Case {
        const char* what;
        std::string bytes;
        std::size_t entries;  // what the walk keeps
        bool last_data_cut;
    } cases[] = {
        {"RAR 4, 3 bytes into a header", rar4.substr(0, second4 + 3), 1, false},
        {"RAR 4, 20 bytes into a header", rar4.substr(0, second4 + 20), 1, false},
        {"RAR 4, in the data", rar4.substr(0, rar4.find("drugi") + 2), 2, true},
        {"RAR 5, 3 bytes into a header", rar5.substr(0, second5 + 3), 1, false},
        {"RAR 5, 10 bytes into a header", rar5.substr(0, second5 + 10), 1, false},
        {"RAR 5, 20 bytes into a header", rar5.substr(0, second5 + 20), 1, false},
        {"RAR 5, in the first header", rar5.substr(0, rar5.find("a.txt") - 3), 0, false},
        {"RAR 5, without its end header", rar5.substr(0, rar5.find("drugi") + 5), 2, false},
        {"RAR 5, a data area of 2^64-1 bytes",
         test::rar5({RarEntry("a.txt", "dane").claims_data(~std::uint64_t{0})}), 1, true},
        {"LZH level 0, without its end mark", test::lzh(members, 0, false), 2, false},
        {"LZH level 2, without its end mark", test::lzh(members, 2, false), 2, false},
        {"LZH, in a header", test::lzh(members, 1).substr(0, 52), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = walk(c.bytes);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->truncated);
        EXPECT_FALSE(f->complete);
        ASSERT_EQ(f->entries.size(), c.entries);
        if (c.entries > 0) {
            EXPECT_EQ(f->entries[0].name, "a.txt");
            EXPECT_EQ(f->entries.back().data_cut(c.bytes.size()), c.last_data_cut);
        }
    }
    for (const std::string& whole : {rar4, rar5, test::lzh(members, 0), test::lzh(members, 2)}) {
        const auto f = walk(whole);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->complete);
        EXPECT_FALSE(f->truncated);
        EXPECT_EQ(f->entries.size(), 2u);
        for (const facts::Entry& e : f->entries) EXPECT_FALSE(e.data_cut(whole.size()));
    }
}

// LHa for UNIX keeps a symbolic link's target in its name, "name|target";
// without a link's mode a bar is part of a file's name.
// LHa for UNIX stores a link with the folders' method: its mode tells.
TEST(HeaderFacts, LzhLinksAreNamedBeforeTheirBar) {
    for (const int level : {0, 1, 2}) {
        for (const std::string method : {"-lh0-", "-lhd-"}) {
            SCOPED_TRACE(std::to_string(level) + method);
            const auto f = walk(test::lzh(
                {LzhEntry("file1", "hello\n").with_mode(0100644),
                 LzhEntry("dir2/symlink1|../file1").with_mode(0120777).with_method(method),
                 LzhEntry("a|b", "x"), LzhEntry("d").with_mode(040755).with_method("-lhd-"),
                 LzhEntry("e").with_mode(0100644).with_method("-lhd-")},
                level));
            ASSERT_TRUE(f);
            EXPECT_TRUE(f->complete);
            ASSERT_EQ(f->entries.size(), 5u);
            EXPECT_EQ(f->entries[3].kind, Kind::dir);
            EXPECT_EQ(f->entries[4].kind, Kind::dir);
            EXPECT_EQ(f->entries[0].name, "file1");
            EXPECT_EQ(f->entries[0].kind, Kind::file);
            EXPECT_EQ(f->entries[1].name, "dir2/symlink1");
            EXPECT_EQ(f->entries[1].kind, Kind::link);
            EXPECT_EQ(f->entries[2].name, "a|b");
            EXPECT_EQ(f->entries[2].kind, Kind::file);
            EXPECT_EQ(f->entries[2].check, Check::crc16);
        }
    }
}

// Every method the system's reader takes is walked (and so detected);
// others are no LZH.
TEST(HeaderFacts, EveryLzhMethodTheSystemReaderReadsIsWalked) {
    for (const std::string method : {"-lh0-", "-lh1-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lhd-",
                                     "-lzs-", "-lz4-", "-lz5-", "-pm0-", "-lh8-"}) {
        SCOPED_TRACE(method);
        std::string bytes = test::lzh({LzhEntry("f", "hello\n")}, 2);
        bytes.replace(2, 5, method);
        const auto f = walk(bytes);
        const bool known = method != "-pm0-" && method != "-lh8-";
        EXPECT_EQ(f.has_value(), known);
        if (known) {
            EXPECT_EQ(f->format, facts::Format::lzh);
            ASSERT_EQ(f->entries.size(), 1u);
            EXPECT_EQ(f->entries[0].stored,
                      method == "-lh0-" || method == "-lz4-" || method == "-lhd-");
            // Its reader unpacks -lh5- to -lh7- and what is stored alone.
            const bool unpacked =
                f->entries[0].stored || method == "-lh5-" || method == "-lh6-" || method == "-lh7-";
            if (unpacked) {
                EXPECT_TRUE(f->unsupported_methods.empty());
            } else {
                EXPECT_EQ(f->unsupported_methods,
                          (std::unordered_map<std::size_t, std::string>{{0, method}}));
            }
        }
    }
}

// The facts of an archive of two million entries are held whole while it
// is read: an entry takes its name and little more.
TEST(HeaderFacts, AnEntryTakesItsNameAndFewBytesMore) {
    EXPECT_LE(sizeof(facts::Entry), sizeof(std::string) + 40);
}

TEST(HeaderFacts, OtherContentHasNoFacts) {
    for (const std::string& bytes : {std::string("7z\xBC\xAF", 4), std::string("PK\x03\x04", 4),
                                     std::string(), std::string("Rar!")}) {
        MemorySource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        auto found = facts::read_header_facts(source, bytes.size(), 10);
        ASSERT_TRUE(found);
        EXPECT_FALSE(*found);
    }
}

// The names bsdtar lists for an archive, without the trailing "/" of a
// folder and without the root of an image.
std::set<std::string> bsdtar_names(const fs::path& archive) {
    const auto r = test::run_peer("/usr/bin/bsdtar", {"-tf", archive.native()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '/') line.pop_back();
        if (!line.empty() && line != ".") out.insert(line);
    }
    return out;
}

std::optional<HeaderFacts> walk_file(const fs::path& path, std::uint64_t max_entries = 1000) {
    return walk(read_file(path), max_entries);
}

// An image's directory tree walked names every entry as bsdtar does, in
// every naming an image may have (Rock Ridge, Joliet, plain names): folders
// nested past the plain tree's depth where Rock Ridge moved them, a link, a
// second name of a file, the boot catalog; each with its kind and size.
TEST(HeaderFacts, ImageTreesAreWalkedAsBsdtarNamesThem) {
    TempDir t;
    write_file(t / "src/one.txt", "jeden\n");
    write_file(t / "src/a/b/c/d/e/f/g/h/i/j/deep.txt", "gleboko\n");
    write_file(t / "src/boot/boot.img", std::string(2048, 'B'));
    write_file(t / "src/zzz.txt", "z");
    fs::create_hard_link(t / "src/one.txt", t / "src/hard.txt");
    fs::create_symlink("one.txt", t / "src/sym");
    ASSERT_EQ(sh(t.path(),
                 "genisoimage -quiet -R -J -b boot/boot.img -no-emul-boot -c boot/boot.cat "
                 "-o rj.iso src && xorriso -as mkisofs -quiet -R -J -o x.iso src 2>/dev/null && "
                 "genisoimage -quiet -J -o j.iso src 2>/dev/null && "
                 "genisoimage -quiet -iso-level 3 -o plain.iso src 2>/dev/null"),
              0);
    for (const char* image : {"rj.iso", "x.iso", "j.iso", "plain.iso"}) {
        SCOPED_TRACE(image);
        const auto f = walk_file(t / image);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format, facts::Format::iso);
        EXPECT_TRUE(f->complete);
        EXPECT_FALSE(f->checks_files);
        std::set<std::string> names;
        for (std::size_t i = 0; i < f->entries.size(); ++i) {
            const facts::Entry& e = f->entries[i];
            const std::string path = f->path_of(i);
            EXPECT_TRUE(names.insert(path).second) << path;
            EXPECT_EQ(e.check, Check::none);
            EXPECT_NE(e.modified, 0u) << path;
        }
        EXPECT_EQ(names, bsdtar_names(t / image));
    }
    const auto rj = walk_file(t / "rj.iso");
    ASSERT_TRUE(rj);
    std::map<std::string, std::pair<Kind, std::uint64_t>> kinds;
    for (std::size_t i = 0; i < rj->entries.size(); ++i)
        kinds[rj->path_of(i)] = {rj->entries[i].kind, rj->entries[i].size};
    const std::pair<std::string, std::pair<Kind, std::uint64_t>> want[] = {
        {"one.txt", {Kind::file, 6}},
        {"hard.txt", {Kind::file, 6}},
        {"sym", {Kind::link, 0}},
        {"a/b/c/d/e/f/g/h/i/j", {Kind::dir, 0}},
        {"a/b/c/d/e/f/g/h/i/j/deep.txt", {Kind::file, 8}},
        {"boot/boot.cat", {Kind::file, 2048}},
        {"boot/boot.img", {Kind::file, 2048}},
    };
    for (const auto& [name, kind] : want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kinds[name], kind);
    }
    // Where each file's data lies: its bytes there.
    const std::string bytes = read_file(t / "rj.iso");
    for (std::size_t i = 0; i < rj->entries.size(); ++i) {
        const facts::Entry& e = rj->entries[i];
        if (rj->path_of(i) != "a/b/c/d/e/f/g/h/i/j/deep.txt") continue;
        EXPECT_TRUE(e.stored);
        EXPECT_EQ(bytes.substr(e.data_offset, e.packed), "gleboko\n");
    }
}

// A file in two sections is one entry of their summed size; a zisofs file
// has the size it unpacks to (its data only bsdtar reads); a folder whose
// extent is the root's is read no second time; the entry bound stops the
// walk, saying it is incomplete.
TEST(HeaderFacts, ImageSectionsZisofsLoopsAndTheBoundAreTakenAsTheyCome) {
    TempDir t;
    write_file(t / "me/p1.bin", std::string(2048, 'a'));
    write_file(t / "me/p2.bin", std::string(1000, 'b'));
    std::string seq;
    for (int i = 0; i < 20000; ++i) seq += std::to_string(i) + "\n";
    write_file(t / "z/seq.txt", seq);
    write_file(t / "loop/d/in.txt", "w srodku");
    write_file(t / "loop/top.txt", "na wierzchu");
    write_file(t / "patch.py", R"PY(
import struct, sys
mode, src, out = sys.argv[1:]
b = bytearray(open(src, "rb").read())
def record(name):
    at = b.find(name)
    return at - 33
if mode == "sections":
    one, two = record(b"P1.BIN;1"), record(b"P2.BIN;1")
    b[one + 33:one + 41] = b[two + 33:two + 41] = b"PB.BIN;1"
    b[one + 25] |= 0x80
else:
    root = b[32768 + 156 + 2:32768 + 156 + 10]
    d = b.find(b"\x01D", struct.unpack("<I", root[:4])[0] * 2048) - 32
    b[d + 2:d + 10] = root
open(out, "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "genisoimage -quiet -o me0.iso me && python3 patch.py sections me0.iso me.iso && "
                 "xorriso -outdev zf.iso -map z / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && genisoimage -quiet -o loop0.iso loop && "
                 "python3 patch.py loop loop0.iso loop.iso"),
              0);
    const auto me = walk_file(t / "me.iso");
    ASSERT_TRUE(me);
    ASSERT_EQ(me->entries.size(), 1u);
    EXPECT_EQ(me->entries[0].name, "PB.BIN");
    EXPECT_EQ(me->entries[0].size, 3048u);
    EXPECT_EQ(me->entries[0].packed, 3048u);
    EXPECT_TRUE(me->entries[0].stored);
    EXPECT_EQ(read_file(t / "me.iso").substr(me->entries[0].data_offset, 3048),
              std::string(2048, 'a') + std::string(1000, 'b'));

    const auto zf = walk_file(t / "zf.iso");
    ASSERT_TRUE(zf);
    ASSERT_EQ(zf->entries.size(), 1u);
    EXPECT_EQ(zf->entries[0].name, "seq.txt");
    EXPECT_EQ(zf->entries[0].size, seq.size());
    EXPECT_LT(zf->entries[0].packed, seq.size());
    EXPECT_FALSE(zf->entries[0].stored);

    const auto loop = walk_file(t / "loop.iso");
    ASSERT_TRUE(loop);
    std::vector<std::string> names;
    for (const facts::Entry& e : loop->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"D", "TOP.TXT"}));

    const auto bounded = walk_file(t / "loop0.iso", 2);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->entries.size(), 2u);
    EXPECT_FALSE(bounded->complete);
}

// A deep tree's entries keep their own names alone, each folder's name once
// (their bytes grow with the depth, not with its square), and each entry's
// path is made whole when it is asked for, as bsdtar names it: in place, and
// where Rock Ridge moved the folders below the eighth level.
TEST(HeaderFacts, DeepImageEntriesHoldTheirOwnNamesOnce) {
    constexpr int DEPTH = 300;
    TempDir t;
    ASSERT_EQ(sh(t.path(), "p=src; for i in $(seq " + std::to_string(DEPTH) +
                               "); do p=$p/folder; done; mkdir -p $p && echo end > $p/end.txt && "
                               "genisoimage -quiet -R -o moved.iso src && "
                               "xorriso -as mkisofs -quiet -R -o in_place.iso src 2>/dev/null"),
              0);
    std::string deepest;
    for (int i = 0; i < DEPTH; ++i) deepest += "folder/";
    deepest += "end.txt";
    for (const char* image : {"moved.iso", "in_place.iso"}) {
        SCOPED_TRACE(image);
        const auto f = walk_file(t / image);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->complete);
        std::size_t name_bytes = 0;
        std::set<std::string> paths;
        for (std::size_t i = 0; i < f->entries.size(); ++i) {
            name_bytes += f->entries[i].name.size();
            paths.insert(f->path_of(i));
        }
        EXPECT_EQ(name_bytes, DEPTH * std::string("folder").size() + std::string("end.txt").size());
        EXPECT_TRUE(paths.contains(deepest));
        EXPECT_EQ(paths, bsdtar_names(t / image));
    }
}

}  // namespace
}  // namespace varlo
