// The tar-family writer: the header fields to the byte, the stream cut into
// blocks by size alone, long and non-ASCII names, files that change while
// they are packed, and every format checked by the peer tools (GNU tar,
// bsdtar, 7-Zip and each compressor's own test) with the same bytes for one
// worker and for eight.
#include "core/formats/tar/write.h"
#include "core/formats/table.h"

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/jobs/inputs.h"
#include "core/platform/files.h"
#include "tests/support/peer_tool.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::polish_text;
using test::random_bytes;
using test::run_tool;
using test::TempDir;
using test::write_file;
using Bytes = std::vector<std::uint8_t>;

// Ticks are 100 ns units counted from 1601-01-01, as in a Windows FILETIME. 1970-01-01 lies
// 11644473600 seconds after that start, and each second holds 10000000 ticks, so a tick count
// minus this constant is Unix time in ticks.
constexpr std::uint64_t UNIX_EPOCH_TICKS = 11644473600ULL * 10000000ULL;

// Binary mode keeps every byte as it is on disk, so the result can be compared with packed data. A
// file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Quotes a path for the shell command lines given to run_tool, so that spaces and non-ASCII
// letters pass through as one argument. The path itself must not contain a single quote.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Opens the item by its source path and never looks at its archive name. That lets the tests pack
// one file on disk under several names, such as "big" and "again".
const OpenInputFn OPEN = [](const InputItem& item) {
    return platform::open_read_sequential(item.source);
};

// The size is whatever the caller claims and is not read from the disk. Tests pass a size that
// differs from the real one to act out a file that changed after it was listed.
InputItem file_item(const fs::path& source, std::string name, std::uint64_t size,
                    std::uint64_t modified = 0) {
    InputItem i;
    i.source = source;
    i.name = std::move(name);
    i.size = size;
    i.modified = modified;
    return i;
}

// The name goes in without a trailing slash; the writer adds it, so "docs" is expected back as
// "docs/".
InputItem dir_item(std::string name) {
    InputItem i;
    i.name = std::move(name);
    i.is_dir = true;
    return i;
}

// What one successful run of pack leaves behind: the archive bytes in the order they were written,
// the writer's own account of the run, and every progress report in the order it arrived.
struct Packed {
    Bytes bytes;
    TarWritten written;
    std::vector<Progress> progress;
};

// Runs the whole writer in memory: the sink appends each span to one buffer instead of writing a
// file. With cancelled set, the flag is already up before the writer starts. On failure only the
// error comes back, and the bytes and reports collected so far are dropped.
Result<Packed> pack(const std::vector<InputItem>& items, ArchiveFormat format, Level level,
                    std::uint64_t threads, bool cancelled = false) {
    CancelFlag cancel{cancelled};
    Packed p;
    // Both callbacks append to p without a lock, so the writer must not make two of these calls at
    // the same time, whatever the number of workers.
    const ProgressFn progress = [&](const Progress& s) { p.progress.push_back(s); };
    // The total counts the listed sizes of the items, without headers, zero fill or closing
    // records. Progress reports are later checked against this same sum.
    std::uint64_t total = 0;
    for (const InputItem& i : items) total += i.size;
    const TarJob job{items, format, level, threads, total, OPEN, progress, cancel};
    auto written = write_tar_family(job, [&](std::span<const std::uint8_t> b) -> Status {
        p.bytes.insert(p.bytes.end(), b.begin(), b.end());
        return {};
    });
    if (!written) return std::move(written).error();
    p.written = std::move(*written);
    return p;
}

// The raw tar stream cut with `block_size`, block by block.
std::vector<Bytes> tar_blocks(const std::vector<InputItem>& items, std::uint64_t block_size) {
    // Two workers compress here, yet the block order matters to the callers: they join the blocks
    // and compare the result byte for byte. The sink ignores the block index and relies on the
    // pipeline handing the blocks over in stream order.
    CancelFlag cancel{false};
    std::vector<Bytes> blocks;
    auto produced = run_pipeline(
        PipelinePlan{2, block_size}, cancel,
        [&](BlockSender& s) { return write_tar(items, block_size, s, OPEN); },
        compress_worker(ArchiveFormat::tar, Level::normal),
        [&](std::uint64_t, BlockOutput& o) -> Status {
            // The bytes are copied out, so the returned blocks do not depend on the pipeline's
            // output after the callback ends.
            blocks.emplace_back(o.bytes.begin(), o.bytes.end());
            return {};
        });
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a function
    // that returns void. After a failure the blocks gathered so far are still returned.
    EXPECT_TRUE(produced) << produced.error().message();
    return blocks;
}

Bytes joined(const std::vector<Bytes>& blocks) {
    Bytes all;
    for (const Bytes& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
}

// One record of a tar stream as a reader sees it.
struct Record {
    char type = 0;
    std::string name_field;  // the 100-byte field up to its first NUL
    std::string data;        // the entry's data (long name, PAX record, file bytes)
    std::string raw_size;    // the 12-byte size field
};

// Reads up to n octal digits and stops at the first other byte, so a NUL ends the number early.
// "00000000146" gives 1*64 + 4*8 + 6 = 102. A base-256 field starts with 0x80 and would read as 0,
// so records() is only for entries below 8 GiB.
std::uint64_t octal(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
    return v;
}

// Walks the stream header by header and stops at the first all-zero record, which is where the
// closing records begin. It returns helper entries (long name, PAX) as records of their own, so
// tests can check their order. The stream must hold the full data of each entry it announces.
std::vector<Record> records(const Bytes& s) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at + 512 <= s.size()) {
        const std::uint8_t* h = s.data() + at;
        if (std::all_of(h, h + 512, [](std::uint8_t b) { return b == 0; })) break;
        Record r;
        r.type = static_cast<char>(h[156]);
        // A name of exactly 100 bytes has no NUL. The search then ends at h + 100 and the whole
        // field is taken.
        r.name_field.assign(reinterpret_cast<const char*>(h), std::find(h, h + 100, 0) - h);
        r.raw_size.assign(reinterpret_cast<const char*>(h + 124), 12);
        const std::uint64_t size = octal(h + 124, 11);
        r.data.assign(reinterpret_cast<const char*>(h + 512), size);
        out.push_back(std::move(r));
        // Data is filled up to a multiple of 512, so the step rounds the size up. A size of 700
        // moves on by 512 + 1024 = 1536 bytes, and a size of 0 by the header alone.
        at += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

// Takes a fixed length and keeps embedded NULs, so comparing a field also checks its terminator
// and its padding.
std::string field(const std::array<std::uint8_t, 512>& h, std::size_t at, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(h.data() + at), len);
}

// ---------------------------------------------------------------------------

TEST(TarWriteTest, EntryHeaderFields) {
    using namespace std::string_literals;
    // The last tick within second 1700000000. The expected octal 14524770400 is exactly
    // 1700000000, which shows that the fraction is cut off and not rounded up to the next second.
    const std::uint64_t t2023 = UNIX_EPOCH_TICKS + 1700000000ULL * 10000000ULL + 9999999;
    struct Case {
        const char* what;
        std::string name;
        bool dir;
        std::uint64_t size;
        std::uint64_t modified;
        // The expected fields are written with the s suffix because a plain literal turned into a
        // string would end at its first NUL. The terminators have to be part of the comparison.
        std::string mode, size_field, mtime_field;
        char type;
        // Without a value the mode falls back to 0644 for files and 0755 for folders. With a value
        // only the lower nine bits are expected to survive, so 06755 becomes 0755.
        std::optional<std::uint32_t> permissions = std::nullopt;
    };
    // The size cases sit on both sides of the octal limit. Eleven octal digits hold at most 8^11 -
    // 1 = 8589934591. The next value, 2 * 2^32, switches to base-256: a first byte of 0x80 as the
    // mark, then the number in big-endian order, hence 0x02 followed by four zero bytes. Times
    // before 1970, including a modified value of 0, are held at 0 and do not wrap around.
    const Case cases[] = {
        {"file", "a.txt", false, 5, t2023, "0000644\0"s, "00000000005\0"s, "14524770400\0"s, '0'},
        {"folder: size ignored", "docs/", true, 999, 0, "0000755\0"s, "00000000000\0"s,
         "00000000000\0"s, '5'},
        {"largest octal size", "big", false, 8589934591ULL, 0, "0000644\0"s, "77777777777\0"s,
         "00000000000\0"s, '0'},
        {"8 GiB: base-256", "big", false, 8589934592ULL, 0, "0000644\0"s,
         "\x80\0\0\0\0\0\0\x02\0\0\0\0"s, "00000000000\0"s, '0'},
        {"before 1970", "old", false, 0, UNIX_EPOCH_TICKS - 1, "0000644\0"s, "00000000000\0"s,
         "00000000000\0"s, '0'},
        {"1970 exactly", "old", false, 0, UNIX_EPOCH_TICKS, "0000644\0"s, "00000000000\0"s,
         "00000000000\0"s, '0'},
        // The bits the file system keeps, without set-id or sticky bits.
        {"an executable file", "run.sh", false, 3, 0, "0000755\0"s, "00000000003\0"s,
         "00000000000\0"s, '0', 0755u},
        {"a private file", "key", false, 3, 0, "0000600\0"s, "00000000003\0"s, "00000000000\0"s,
         '0', 0600u},
        {"a private folder", "mine/", true, 0, 0, "0000700\0"s, "00000000000\0"s, "00000000000\0"s,
         '5', 0700u},
        {"set-id bits dropped", "suid", false, 0, 0, "0000755\0"s, "00000000000\0"s,
         "00000000000\0"s, '0', 06755u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = tar_detail::entry_header(c.name, c.dir, c.size, c.modified, c.permissions);
        EXPECT_EQ(field(h, 0, c.name.size()), c.name);
        // The names in the table are all shorter than 100 bytes, so a NUL has to follow them. Only
        // the 100-byte case in LongAndNonAsciiNames goes without one.
        EXPECT_EQ(h[c.name.size()], 0);
        EXPECT_EQ(field(h, 100, 8), c.mode);
        EXPECT_EQ(field(h, 108, 16), std::string(16, '\0'));  // uid and gid: NUL, not digits
        EXPECT_EQ(field(h, 124, 12), c.size_field);
        EXPECT_EQ(field(h, 136, 12), c.mtime_field);
        EXPECT_EQ(h[156], c.type);
        EXPECT_EQ(field(h, 157, 100), std::string(100, '\0'));
        // This is the GNU form of the magic and version, with two spaces and a NUL. The POSIX form
        // would be "ustar", a NUL and "00".
        EXPECT_EQ(field(h, 257, 8), "ustar  \0"s);
        EXPECT_EQ(field(h, 265, 247), std::string(247, '\0'));
        std::uint32_t sum = 0;
        // The checksum is taken as if its own eight bytes were spaces, since it cannot include its
        // own value. The result is stored as seven octal digits and a NUL.
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        EXPECT_EQ(field(h, 148, 8), fmt::format("{:07o}", sum) + "\0"s);
    }
}

TEST(TarWriteTest, PaxRecordLengthCountsItsOwnDigits) {
    // Each pair is the record's length without the number, then the full length with it. Body 8
    // plus one digit is 9. Body 9 plus one digit would be 10, which needs two digits, so the
    // answer is 11. In the same way 98 + 2 = 100 needs a third digit and gives 101. Body 21 is the
    // record for "zażółć.txt" in LongAndNonAsciiNames.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {1, 2}, {7, 8}, {8, 9}, {9, 11}, {21, 23}, {97, 99}, {98, 101}, {996, 999}, {997, 1001}};
    for (const auto& [body, n] : cases)
        EXPECT_EQ(tar_detail::pax_record_length(body), n) << "body " << body;
}

TEST(TarWriteTest, StreamIsCutBySizeAlone) {
    TempDir tmp;
    write_file(tmp / "f", polish_text(700));
    const std::vector<InputItem> none;
    const std::vector<InputItem> one = {file_item(tmp / "f", "f", 700)};
    struct Case {
        const char* what;
        // A reference, so the vectors none and one must outlive the table.
        const std::vector<InputItem>& items;
        std::uint64_t block_size;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"no items: the two closing records", none, 4194304, {1024}},
        {"exactly two blocks, no empty third", none, 512, {512, 512}},
        // 512 header + 1024 data and fill + 1024 closing: cuts inside the
        // header and the data.
        {"cuts inside records", one, 1000, {1000, 1000, 560}},
        {"one block holds all", one, 4194304, {2560}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Bytes> blocks = tar_blocks(c.items, c.block_size);
        std::vector<std::size_t> sizes;
        for (const Bytes& b : blocks) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.sizes);
        const Bytes all = joined(blocks);
        // Joining the blocks must give the same stream as one large block, so the block size
        // decides where the cuts fall and never what is written.
        EXPECT_EQ(all, joined(tar_blocks(c.items, 4194304)));
        if (c.items.empty()) {
            EXPECT_EQ(all, Bytes(1024, 0));
        }
    }
}

// File data is read straight into the blocks, so every cut falls somewhere
// inside a file's bytes, its zero fill or the probe that tells a file that
// grew: whatever the block size, each entry holds exactly its recorded size.
TEST(TarWriteTest, FileDataIsTheSameWhereverTheBlocksAreCut) {
    TempDir tmp;
    // Random data with a different seed for each file, so a byte that is lost, repeated or taken
    // from another file shows up in the comparison.
    const std::string big = random_bytes(70000, 3), shrank = random_bytes(900, 4),
                      grew = random_bytes(2049, 5);
    write_file(tmp / "big", big);
    write_file(tmp / "shrank", shrank);
    write_file(tmp / "grew", grew);
    // The listed sizes differ from the disk on purpose. 2048 is a multiple of 512 and needs no
    // fill, while 513 puts a single byte into its second record and leaves 511 bytes of fill.
    const std::vector<InputItem> items = {
        file_item(tmp / "big", "big", 70000),
        file_item(tmp / "shrank", "shrank", 1500),  // listed larger than it is now
        file_item(tmp / "grew", "grew", 2048),      // listed one byte short
        file_item(tmp / "big", "again", 513),       // the first 513 bytes only
    };
    // The listed size wins each time: 900 real bytes are followed by 600 zeros to reach 1500, and
    // the 2049th byte of "grew" is left out.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"big", big},
        {"shrank", shrank + std::string(600, '\0')},
        {"grew", grew.substr(0, 2048)},
        {"again", big.substr(0, 513)},
    };
    const Bytes whole = joined(tar_blocks(items, 4194304));
    // 512 matches the tar record size, 1000 does not divide evenly into records, and 4194304 holds
    // everything at once. The stream is 77824 bytes long, so blocks of 65536 give one full block
    // and one of 12288.
    for (const std::uint64_t block : {512u, 1000u, 2048u, 65536u, 4194304u}) {
        SCOPED_TRACE(block);
        const std::vector<Bytes> blocks = tar_blocks(items, block);
        // Only the last block may be short; the bound i + 1 also keeps the loop valid when there
        // are no blocks.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), block);
        const Bytes stream = joined(blocks);
        EXPECT_EQ(stream, whole);
        const std::vector<Record> recs = records(stream);
        // Fatal, because the loop below indexes recs by the positions in want.
        ASSERT_EQ(recs.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(recs[i].name_field, want[i].first);
            // Compared with == inside EXPECT_TRUE, so a mismatch prints the name and not thousands
            // of random bytes.
            EXPECT_TRUE(recs[i].data == want[i].second) << want[i].first;
        }
    }
}

TEST(TarWriteTest, LongAndNonAsciiNames) {
    TempDir tmp;
    write_file(tmp / "data", "abc");
    const std::string n100(100, 'a');
    const std::string n101(101, 'b');
    const std::string polish = "zażółć.txt";  // 14 bytes
    std::string long_polish = "a";
    // The leading "a" shifts each two-byte "ż" to an odd offset, so one of them occupies bytes 99
    // and 100 counted from 0. A plain cut after 100 bytes would keep half of it.
    for (int i = 0; i < 60; ++i) long_polish += "ż";  // 121 bytes, a character across byte 100
    const std::vector<InputItem> items = {
        file_item(tmp / "data", n100, 3),
        file_item(tmp / "data", n101, 3),
        file_item(tmp / "data", polish, 3),
        file_item(tmp / "data", long_polish, 3),
        dir_item("docs"),
        dir_item("folder-ąę"),
    };
    const Bytes stream = joined(tar_blocks(items, 4194304));
    const std::vector<Record> recs = records(stream);

    std::string types;
    for (const Record& r : recs) types += r.type;
    // One letter per record in stream order: 0 is a file, 5 a folder, L a GNU long name and x a
    // PAX header. Helper records stand before the entry they describe, and when a name needs both,
    // the PAX header comes first: "xL0" for the long Polish name.
    EXPECT_EQ(types, "0L0x0xL05x5");
    ASSERT_EQ(recs.size(), 11u);
    // 100 bytes: the whole field, no NUL, no long-name entry.
    EXPECT_EQ(recs[0].name_field, n100);
    // 101 bytes: the long-name entry (name and NUL, size 102), then the first 100.
    EXPECT_EQ(recs[1].name_field, "././@LongLink");
    // Octal 146 is 102, the 101 bytes of the name and its NUL. The explicit length 12 keeps the
    // field's own NUL in the expected string.
    EXPECT_EQ(recs[1].raw_size, std::string("00000000146\0", 12));
    EXPECT_EQ(recs[1].data, n101 + '\0');
    EXPECT_EQ(recs[2].name_field, n101.substr(0, 100));
    // Non-ASCII: a PAX record of exactly 23 bytes, the UTF-8 bytes in the field.
    EXPECT_EQ(recs[3].name_field, "PaxHeaders/varlo");
    EXPECT_EQ(recs[3].data, "23 path=zażółć.txt\n");
    EXPECT_EQ(recs[4].name_field, polish);
    EXPECT_EQ(recs[4].data, "abc");
    // Both: PAX, long name, then the field cut before the split character.
    EXPECT_EQ(recs[5].data, fmt::format("{} path={}\n", 131, long_polish));
    EXPECT_EQ(recs[6].data, long_polish + '\0');
    // 99 bytes and not 100: the character that starts at byte 99 does not fit whole, so the field
    // ends before it.
    EXPECT_EQ(recs[7].name_field, long_polish.substr(0, 99));
    EXPECT_EQ(recs[8].name_field, "docs/");
    EXPECT_EQ(recs[10].name_field, "folder-ąę/");

    // The peer readers see the same names.
    const fs::path archive = tmp / "names.tar";
    write_bytes(archive, stream);
    const std::string expected =
        fmt::format("{}\n{}\n{}\n{}\ndocs/\nfolder-ąę/\n", n100, n101, polish, long_polish);
    // Both readers list names as they are only with a UTF-8 locale and, for GNU tar, literal
    // quoting. Otherwise the non-ASCII names could come back escaped and not match. The pair holds
    // the exit code and the output.
    EXPECT_EQ(run_tool("LC_ALL=C.UTF-8 tar --quoting-style=literal -tf " + q(archive)),
              std::make_pair(0, expected));
    EXPECT_EQ(run_tool("LC_ALL=C.UTF-8 bsdtar -tf " + q(archive)), std::make_pair(0, expected));
    EXPECT_EQ(run_tool("7zz t " + q(archive)).first, 0);
}

// The tool that tests one member format, and its decompressor.
struct FormatTools {
    ArchiveFormat format;
    const char* extension;
    const char* test;        // "" for plain tar
    const char* decompress;  // to standard output
};

// The order matters: AFileThatChangedSizeKeepsItsRecordedSizeAndIsListed picks the gzip row as
// FORMATS[1].
const FormatTools FORMATS[] = {
    {ArchiveFormat::tar, "tar", "", "cat"},
    {ArchiveFormat::tar_gz, "tar.gz", "gzip -t", "gzip -dc"},
    {ArchiveFormat::tar_bz2, "tar.bz2", "bzip2 -t", "bzip2 -dc"},
    {ArchiveFormat::tar_xz, "tar.xz", "xz -t", "xz -dc"},
    {ArchiveFormat::tar_zst, "tar.zst", "zstd -t", "zstd -dc"},
};

// Every peer tool accepts the archive at `path`.
void expect_peers_accept(const FormatTools& f, const fs::path& path) {
    EXPECT_EQ(run_tool("tar -tvf " + q(path)).first, 0) << "tar";
    EXPECT_EQ(run_tool("bsdtar -tvf " + q(path)).first, 0) << "bsdtar";
    EXPECT_EQ(run_tool("7zz t " + q(path)).first, 0) << "7zz";
    // Plain tar has no compressor to ask, and its empty command would make the shell try to run
    // the archive itself.
    if (*f.test) {
        EXPECT_EQ(run_tool(std::string(f.test) + " " + q(path)).first, 0) << f.test;
    }
}

TEST(TarWriteTest, EveryFormatOpensInPeerToolsWithTheSameBytesForAnyWorkerCount) {
    TempDir tmp;
    const fs::path src = tmp / "źródło";
    // More than one 8 MiB block: several members for every format.
    const std::map<std::string, std::string> files = {
        {"duży.bin", polish_text(9u << 20) + random_bytes(1u << 20, 7)},
        {"pusty.txt", ""},
        {"podfolder/mały.txt", polish_text(3000)},
    };
    for (const auto& [name, data] : files) write_file(src / name, data);
    fs::create_directories(src / "pusty-folder");
    std::vector<std::string> notes;
    auto items = collect_inputs({src}, tmp / "out.tar", tmp / "out.varlo-tmp", notes);
    ASSERT_TRUE(items) << items.error().message();

    for (const FormatTools& f : FORMATS) {
        SCOPED_TRACE(f.extension);
        // The bzip2 and xz rows run at the fast level here; their other levels are covered by
        // LevelsSelectTheMemberSettings on a small file.
        const Level level = f.format == ArchiveFormat::tar_bz2 || f.format == ArchiveFormat::tar_xz
                                ? Level::fast
                                : Level::normal;
        auto one = pack(*items, f.format, level, 1);
        auto eight = pack(*items, f.format, level, 8);
        ASSERT_TRUE(one) << one.error().message();
        ASSERT_TRUE(eight) << eight.error().message();
        // The worker count may change who compresses a block, but not where the blocks are cut or
        // the order they are written in.
        EXPECT_TRUE(one->bytes == eight->bytes);
        EXPECT_EQ(eight->written.workers, 8u);
        EXPECT_TRUE(eight->written.changed.empty());
        EXPECT_EQ(eight->written.bytes_out, eight->bytes.size());

        // Progress: once per block, never past the total, ending on it.
        const std::uint64_t total = (10u << 20) + 3000;
        // Fatal, because back() is called on the list below.
        ASSERT_FALSE(eight->progress.empty());
        for (const Progress& p : eight->progress) {
            EXPECT_LE(p.done, total);
            EXPECT_EQ(p.total, total);
            EXPECT_EQ(p.threads, 8u);
            EXPECT_EQ(p.phase, ProgressPhase::packing);
        }
        EXPECT_EQ(eight->progress.back().done, total);

        const fs::path archive = tmp / (std::string("out.") + f.extension);
        write_bytes(archive, eight->bytes);
        expect_peers_accept(f, archive);
        const auto [rc, tar] = run_tool(std::string(f.decompress) + " " + q(archive));
        EXPECT_EQ(rc, 0);
        // raw_bytes is the length of the tar stream before compression, so it must equal what the
        // decompressor gives back from all members together.
        EXPECT_EQ(tar.size(), eight->written.raw_bytes);

        const fs::path dest = tmp / (std::string("x-") + f.extension);
        fs::create_directories(dest);
        ASSERT_EQ(run_tool("tar -xf " + q(archive) + " -C " + q(dest)).first, 0);
        // collect_inputs was given the folder itself, so its name is the first part of each path
        // in the archive and the files come out below "źródło".
        for (const auto& [name, data] : files)
            EXPECT_TRUE(read_text(dest / "źródło" / name) == data) << name;
        EXPECT_TRUE(fs::is_directory(dest / "źródło/pusty-folder"));
        fs::remove(archive);
    }
}

// The first member's settings, read from its header bytes.
TEST(TarWriteTest, LevelsSelectTheMemberSettings) {
    TempDir tmp;
    write_file(tmp / "f", polish_text(5000));
    const std::vector<InputItem> items = {file_item(tmp / "f", "f", 5000)};
    struct Case {
        ArchiveFormat format;
        Level level;
        std::uint8_t byte;  // gzip XFL, bzip2 block digit, xz dictionary size code
    };
    // xz: dictionary 2^(code/2 + 12) for even codes: 16 = 1 MiB, 22 = 8 MiB, 28 = 64 MiB.
    const Case cases[] = {
        {ArchiveFormat::tar_gz, Level::store, 4},     {ArchiveFormat::tar_gz, Level::fast, 4},
        {ArchiveFormat::tar_gz, Level::normal, 0},    {ArchiveFormat::tar_gz, Level::max, 2},
        {ArchiveFormat::tar_bz2, Level::store, '1'},  {ArchiveFormat::tar_bz2, Level::fast, '1'},
        {ArchiveFormat::tar_bz2, Level::normal, '6'}, {ArchiveFormat::tar_bz2, Level::max, '9'},
        {ArchiveFormat::tar_xz, Level::store, 16},    {ArchiveFormat::tar_xz, Level::fast, 16},
        {ArchiveFormat::tar_xz, Level::normal, 22},   {ArchiveFormat::tar_xz, Level::max, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", display_name(c.format), static_cast<int>(c.level)));
        auto p = pack(items, c.format, c.level, 1);
        ASSERT_TRUE(p) << p.error().message();
        const Bytes& b = p->bytes;
        // Makes sure the fixed offsets read below, up to b[16], lie inside the output.
        ASSERT_GT(b.size(), 24u);
        switch (c.format) {
            case ArchiveFormat::tar_gz:
                // The gzip magic, the deflate method, no flags and a modification time of 0. A
                // real time here would make two runs over the same input differ.
                EXPECT_EQ(Bytes(b.begin(), b.begin() + 8),
                          (Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0}));
                EXPECT_EQ(b[8], c.byte);
                // 0xFF is the gzip code for an unknown operating system, so the header does not
                // depend on the platform.
                EXPECT_EQ(b[9], 0xFF);
                break;
            case ArchiveFormat::tar_bz2:
                EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("BZh") + char(c.byte));
                break;
            default:
                // Stream flags: CRC64 (4); block header without sizes, one
                // filter, LZMA2 (0x21) with its one property byte.
                EXPECT_EQ(b[7], 0x04);
                EXPECT_EQ(b[13], 0x00);
                EXPECT_EQ(b[14], 0x21);
                EXPECT_EQ(b[15], 0x01);
                EXPECT_EQ(b[16], c.byte);
                break;
        }
    }
    // zstd: every level writes the content size and the content checksum.
    for (Level level : {Level::store, Level::fast, Level::normal, Level::max}) {
        auto p = pack(items, ArchiveFormat::tar_zst, level, 1);
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_GT(p->bytes.size(), 5u);
        EXPECT_EQ(Bytes(p->bytes.begin(), p->bytes.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
        const std::uint8_t descriptor = p->bytes[4];
        EXPECT_TRUE(descriptor & 0x04) << "content checksum";
        // A zstd frame carries its content size if the two top bits are not zero, or if the
        // single-segment bit 0x20 is set, in which case a one-byte size field is used even with
        // both top bits clear.
        EXPECT_TRUE((descriptor & 0xC0) || (descriptor & 0x20)) << "content size";
    }
}

TEST(TarWriteTest, EmptyInputGivesOneMemberOfTheTwoClosingRecords) {
    TempDir tmp;
    const Bytes zeros(1024, 0);
    for (const FormatTools& f : FORMATS) {
        SCOPED_TRACE(f.extension);
        auto p = pack({}, f.format, Level::normal, 4);
        ASSERT_TRUE(p) << p.error().message();
        // Even with no entries the stream holds the two closing records of 512 bytes, so each
        // compressor gets one real block and does not produce an empty file.
        EXPECT_EQ(p->written.raw_bytes, 1024u);
        const fs::path archive = tmp / (std::string("empty.") + f.extension);
        write_bytes(archive, p->bytes);
        expect_peers_accept(f, archive);
        const auto [rc, tar] = run_tool(std::string(f.decompress) + " " + q(archive));
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(Bytes(tar.begin(), tar.end()) == zeros);
        if (f.format == ArchiveFormat::tar) {
            EXPECT_TRUE(p->bytes == zeros);
        }
        if (f.format == ArchiveFormat::tar_gz) {
            // One member: header, deflate, then CRC-32 of 1024 zero bytes and the length.
            const Bytes& b = p->bytes;
            EXPECT_EQ(Bytes(b.begin(), b.begin() + 10),
                      (Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF}));
            // Both numbers are little-endian. The length 1024 is 0x400 and is stored as 00 04 00
            // 00.
            EXPECT_EQ(Bytes(b.end() - 8, b.end()),
                      (Bytes{0x2E, 0xAF, 0xB5, 0xEF, 0x00, 0x04, 0x00, 0x00}));
        }
    }
}

TEST(TarWriteTest, AFileThatChangedSizeKeepsItsRecordedSizeAndIsListed) {
    TempDir tmp;
    const std::string same = polish_text(1500), shrank = random_bytes(1000, 1),
                      grew = random_bytes(3000, 2);
    write_file(tmp / "same", same);
    write_file(tmp / "shrank", shrank);
    write_file(tmp / "grew", grew);
    write_file(tmp / "emptied", "");
    // Sizes as they were listed, before the files changed.
    const std::vector<InputItem> items = {
        file_item(tmp / "same", "same", 1500),  file_item(tmp / "shrank", "shrank", 3000),
        file_item(tmp / "grew", "grew", 1000),  file_item(tmp / "emptied", "emptied", 700),
        file_item(tmp / "same", "after", 1500),
    };
    auto p = pack(items, ArchiveFormat::tar_gz, Level::fast, 2);
    ASSERT_TRUE(p) << p.error().message();
    // Lists the names in item order. A file is reported whether it became shorter, longer or
    // empty; "same" and "after" match their listed size and are absent.
    EXPECT_EQ(p->written.changed, (std::vector<std::string>{"shrank", "grew", "emptied"}));

    const fs::path archive = tmp / "changed.tar.gz";
    write_bytes(archive, p->bytes);
    expect_peers_accept(FORMATS[1], archive);
    const fs::path dest = tmp / "x";
    fs::create_directories(dest);
    ASSERT_EQ(run_tool("tar -xzf " + q(archive) + " -C " + q(dest)).first, 0);
    EXPECT_TRUE(read_text(dest / "same") == same);
    // 1000 bytes were left of the 3000 listed, so 2000 zeros stand in for the rest.
    EXPECT_TRUE(read_text(dest / "shrank") == shrank + std::string(2000, '\0'));
    EXPECT_TRUE(read_text(dest / "grew") == grew.substr(0, 1000));
    EXPECT_TRUE(read_text(dest / "emptied") == std::string(700, '\0'));
    EXPECT_TRUE(read_text(dest / "after") == same);  // later entries stay in place
}

TEST(TarWriteTest, FailuresAndCancellation) {
    TempDir tmp;
    write_file(tmp / "a", polish_text(100));
    const std::vector<InputItem> missing = {file_item(tmp / "a", "a", 100),
                                            file_item(tmp / "gone", "gone", 5)};
    const std::vector<InputItem> ok = {file_item(tmp / "a", "a", 100)};

    // A file gone since the listing is left out, with a note and its size;
    // the stream is the one the other files alone would give.
    auto gone = pack(missing, ArchiveFormat::tar_zst, Level::fast, 4);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(gone->written.skipped,
              std::vector<std::string>{(tmp / "gone").string() + " (plik zniknal w trakcie pakowania)"});
    // The size is the one from the listing, since the file can no longer be measured.
    EXPECT_EQ(gone->written.skipped_bytes, 5u);
    ASSERT_EQ(gone->written.packed.size(), 1u);
    auto alone = pack(ok, ArchiveFormat::tar_zst, Level::fast, 4);
    ASSERT_TRUE(alone);
    // Equal bytes show that not even a header was written for the missing file, so it has to be
    // opened before its header goes out.
    EXPECT_TRUE(gone->bytes == alone->bytes);

    // Any other failure to open a file ends the run naming it.
    fs::create_symlink(tmp / "a", tmp / "link");
    const std::vector<InputItem> linked = {file_item(tmp / "link", "link", 100)};
    auto refused = pack(linked, ArchiveFormat::tar_zst, Level::fast, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    // rfind with position 0 can match only at the start, so this checks the prefix with the path.
    // The reason after the colon is left open.
    EXPECT_EQ(
        refused.error().detail_text().rfind("Nie można otworzyć " + (tmp / "link").string() + ": ", 0),
        0u)
        << refused.error().detail_text();

    // The flag is set before the writer starts, and the result must be the cancelled error and not
    // a short archive.
    auto cancelled = pack(ok, ArchiveFormat::tar_xz, Level::fast, 4, true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);

    // ZIP is an ArchiveFormat but not part of the tar family, so the writer has to answer with an
    // error and not with a plain tar stream.
    auto zip = pack(ok, ArchiveFormat::zip, Level::fast, 2);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(zip.error().detail_text(), "kompresja ZIP");

    // A failed write of the output is the outcome, and nothing after it is written.
    CancelFlag cancel{false};
    const ProgressFn progress;
    int writes = 0;
    const TarJob job{ok, ArchiveFormat::tar, Level::fast, 2, 100, OPEN, progress, cancel};
    // Calls the writer directly because the sink in pack cannot fail. This one counts its calls
    // and returns an I/O error from the first.
    auto failed = write_tar_family(job, [&](std::span<const std::uint8_t>) -> Status {
        ++writes;
        return CoreError::io_errno(28);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::io);
    EXPECT_EQ(writes, 1);
}

TEST(TarWriteTest, WorkersAreBoundedByTheirEncodersMemory) {
    const std::uint64_t gib = 1ULL << 30;
    // An xz preset-9 encoder takes about 674 MiB: 2 GiB feed two workers.
    EXPECT_EQ(tar_workers(ArchiveFormat::tar_xz, Level::max, 8, 2 * gib), 2u);
    // 100 MiB is less than a single encoder needs, but the count never drops below one, or nothing
    // could be packed.
    EXPECT_EQ(tar_workers(ArchiveFormat::tar_xz, Level::max, 8, 100u << 20), 1u);
    EXPECT_EQ(tar_workers(ArchiveFormat::tar_xz, Level::fast, 8, 2 * gib), 8u);
    // A memory value of 0 means unknown and sets no bound, so the requested eight workers stay.
    EXPECT_EQ(tar_workers(ArchiveFormat::tar, Level::max, 8, 0), 8u);  // memory unknown
    EXPECT_GT(tar_worker_memory(ArchiveFormat::tar_xz, Level::max), 600ULL << 20);
}

}  // namespace
}  // namespace varlo
