// The tar family and single compressed streams: the decompressing stream
// (every member to the end, parts, damage), detection of compressed tar, and
// the reader's listing and extraction against the limits and the cancel flag.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/formats/mod.h"
#include "core/formats/tar/read.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;


Result<std::string> decoded(const fs::path& path, ArchiveFormat format, std::uint64_t threads) {
    VARLO_TRY(auto stream, open_tar_stream(path, format, threads));
    std::vector<std::uint8_t> out;
    VARLO_CHECK(read_to_end(*stream, out));
    return std::string(out.begin(), out.end());
}

TEST(TarStream, EveryMemberDecodesAndDamageFails) {
    TempDir t;
    std::string big;
    for (std::uint64_t i = 0; i < 300000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
    write_file(t / "a", "pierwszy\n");
    write_file(t / "b", big);
    const std::string both = "pierwszy\n" + big;
    struct Case {
        const char* command;
        const char* file;
        ArchiveFormat format;
    } cases[] = {
        {"gzip -c a > s.gz && pigz -c b >> s.gz", "s.gz", ArchiveFormat::gz},
        {"bzip2 -c a > s.bz2 && lbzip2 -c b >> s.bz2", "s.bz2", ArchiveFormat::bz2},
        {"xz -c a > s.xz && xz -T4 --block-size=65536 -c b >> s.xz", "s.xz", ArchiveFormat::xz},
        {"zstd -qc a > s.zst && zstd -qc --long=31 b >> s.zst", "s.zst", ArchiveFormat::zst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        for (std::uint64_t threads : {1, 4}) {
            auto whole = decoded(t / c.file, c.format, threads);
            ASSERT_TRUE(whole) << whole.error().message();
            EXPECT_EQ(*whole, both);
        }
        // Cut inside the second member, and one byte flipped in its middle.
        const std::string bytes = test::read_file(t / c.file);
        write_file(t / "cut", bytes.substr(0, bytes.size() - 9));
        std::string flipped = bytes;
        flipped[bytes.size() * 3 / 4] ^= 0x55;
        write_file(t / "flip", flipped);
        for (std::uint64_t threads : {1, 4}) {
            auto cut = decoded(t / "cut", c.format, threads);
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error().kind(), ErrorKind::corrupted) << cut.error().message();
            EXPECT_FALSE(decoded(t / "flip", c.format, threads));
        }
    }
    auto zip = open_tar_stream(t / "a", ArchiveFormat::zip, 1);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().kind(), ErrorKind::unsupported);
    EXPECT_NE(zip.error().message().find("ZIP nie jest formatem tar"), std::string::npos);
}

// A zstd frame whose checksum fails, and one whose header claims a byte
// less than it holds: on one thread and on several alike (a frame that
// fails on a worker is decoded again in order), in our words (libzstd
// names them in English).
TEST(TarStream, ZstdDamageIsToldInOurWords) {
    TempDir t;
    write_file(t / "a", test::polish_text(5000));
    ASSERT_EQ(sh(t.path(), "zstd -q --check -c a > s.zst"), 0);
    const std::string good = read_file(t / "s.zst");
    std::string bad_sum = good;
    bad_sum[bad_sum.size() - 2] ^= 0x40;
    write_file(t / "sum.zst", bad_sum);
    // The frame header: magic, descriptor, window byte unless one segment,
    // dictionary id, then the content size (2 bytes hold it less 256).
    std::string bad_size = good;
    const auto fhd = static_cast<std::uint8_t>(good[4]);
    ASSERT_EQ(fhd >> 6, 1) << "a 2-byte content size";
    const std::size_t at =
        5 + (((fhd >> 5) & 1) ? 0 : 1) + std::array<std::size_t, 4>{0, 1, 2, 4}[fhd & 3];
    ASSERT_NE(bad_size[at], '\0');
    --bad_size[at];
    write_file(t / "size.zst", bad_size);
    const struct Case {
        const char* file;
        std::uint64_t threads;
        const char* detail;
    } cases[] = {
        {"sum.zst", 1, "zstd: suma kontrolna się nie zgadza"},
        {"sum.zst", 4, "zstd: suma kontrolna się nie zgadza"},
        {"size.zst", 1, "zstd: rozmiar ramki nie zgadza się z nagłówkiem"},
        {"size.zst", 4, "zstd: rozmiar ramki nie zgadza się z nagłówkiem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.threads));
        auto got = decoded(t / c.file, ArchiveFormat::zst, c.threads);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(got.error().detail_text(), c.detail);
    }
}

TEST(TarStream, DetectionTellsCompressedTarFromSingleStreamsAndReadsParts) {
    TempDir t;
    write_file(t / "src/d/a.txt", "abc");
    ASSERT_EQ(sh(t.path(),
                 "tar -C src -cf plain.tar d && tar -C src --format=v7 -cf v7.dat d && "
                 "gzip -c plain.tar > t.gz && bzip2 -c plain.tar > t.bz2 && "
                 "xz -c plain.tar > t.xz && zstd -qc plain.tar > t.zst && "
                 "gzip -c src/d/a.txt > s.gz && zstd -qc src/d/a.txt > s.zst && "
                 "pzstd -q plain.tar -o p.zst && pzstd -q src/d/a.txt -o ps.zst"),
              0);
    // pzstd opens with a skippable frame that tells the next frame's size.
    const std::map<std::string, ArchiveFormat> expected = {
        {"plain.tar", ArchiveFormat::tar}, {"t.gz", ArchiveFormat::tar_gz},
        {"t.bz2", ArchiveFormat::tar_bz2}, {"t.xz", ArchiveFormat::tar_xz},
        {"t.zst", ArchiveFormat::tar_zst}, {"s.gz", ArchiveFormat::gz},
        {"s.zst", ArchiveFormat::zst},     {"p.zst", ArchiveFormat::tar_zst},
        {"ps.zst", ArchiveFormat::zst},
    };
    for (const auto& [name, format] : expected) {
        auto got = detect_format(t / name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, format) << name;
    }
    auto pz = decoded(t / "p.zst", ArchiveFormat::tar_zst, 1);
    ASSERT_TRUE(pz) << pz.error().message();
    EXPECT_EQ(*pz, test::read_file(t / "plain.tar"));
    // A skippable frame followed by no zstd frame is no zstd stream.
    write_file(t / "skip.dat", std::string("\x50\x2A\x4D\x18\x02\0\0\0abPK", 12));
    auto skip = detect_format(t / "skip.dat");
    EXPECT_TRUE(!skip || *skip != ArchiveFormat::zst);
    // Split into parts, a tar.gz is detected and read by its first part.
    const std::string whole = test::read_file(t / "t.gz");
    write_file(t / "p.tgz.001", whole.substr(0, 40));
    write_file(t / "p.tgz.002", whole.substr(40));
    auto detected = detect_format(t / "p.tgz.002");
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, ArchiveFormat::tar_gz);
    auto opened = open_any(t / "p.tgz.001", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->entries().size(), 2u);
    EXPECT_EQ(opened->entries()[1].path, "d/a.txt");
    EXPECT_EQ(opened->entries()[1].size, 3u);
}

// A tar made by Python's tarfile with the members the rules single out.
TEST(TarReader, ListingRowsAndExtractionFollowTheTypeFlags) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import io, tarfile
t = tarfile.open("m.tar.gz", "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": "global"})
def add(name, kind=tarfile.REGTYPE, data=b"", mtime=0, link=""):
    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data); i.mtime = mtime; i.linkname = link
    t.addfile(i, io.BytesIO(data))
add("dir", tarfile.DIRTYPE, mtime=86400)
add("dir/epoch.txt", data=b"zero time")
add("old.txt", data=b"1500", mtime=-11644473600)
add("fifo", tarfile.FIFOTYPE)
add("hard", tarfile.LNKTYPE, link="dir/epoch.txt")
add("blk", tarfile.BLKTYPE)
add("x" * 150 + "/long.txt", data=b"long")
t.close()
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    auto opened = open_any(t / "m.tar.gz", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> paths;
    for (const ListingRow& r : opened->entries()) paths.push_back(r.path);
    const std::string long_name = std::string(150, 'x') + "/long.txt";
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "dir", "dir/epoch.txt", "old.txt", "fifo (plik specjalny - pomijany)",
                  "hard (dowiązanie - pomijane)", "blk (plik specjalny - pomijany)", long_name}));
    const auto rows = opened->entries();
    EXPECT_TRUE(rows[0].is_dir());
    EXPECT_EQ(rows[0].modified, (86400 + 11644473600ull) * 10000000);
    EXPECT_EQ(rows[1].modified, 11644473600ull * 10000000);  // 1970, not "no time"
    EXPECT_EQ(rows[2].modified, 0u);                        // before 1601
    EXPECT_TRUE(rows[3].link);
    EXPECT_EQ(rows[3].size, 0u);

    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 3u);
    EXPECT_EQ(report->verified, 3u);  // the gzip check covered them
    // A pipe and a device are skipped as the link is, and named as special files.
    EXPECT_EQ(report->links_skipped, (std::vector<std::string>{"fifo", "hard", "blk"}));
    EXPECT_EQ(report->specials_skipped, (std::vector<std::string>{"fifo", "blk"}));
    EXPECT_EQ(test::read_file(t / "out" / long_name), "long");
    EXPECT_FALSE(fs::exists(t / "out/fifo"));
    EXPECT_FALSE(fs::exists(t / "out/hard"));
}

// A folder the archive names only on the way to links (no entry of its
// own) is made, as GNU tar and bsdtar make it, though the links are not; a
// test makes nothing, and a link whose name climbs out makes no folder.
TEST(TarReader, TheFoldersAboveASkippedLinkAreMadeAsThePeersMakeThem) {
    TempDir t;
    ASSERT_EQ(sh(t.path(),
                 "mkdir -p src/GNU2/GNU2 && cd src && printf hi > GNU2/file && "
                 "ln -s ../file GNU2/GNU2/sym && ln GNU2/file GNU2/GNU2/hard && "
                 "mkfifo GNU2/GNU2/fifo && "
                 "tar cf ../links.tar --no-recursion GNU2/file GNU2/GNU2/sym "
                 "GNU2/GNU2/hard GNU2/GNU2/fifo"),
              0);
    ASSERT_EQ(
        sh(t.path(), "mkdir gnu bsd && tar xf links.tar -C gnu && bsdtar xf links.tar -C bsd"), 0);
    // The folders below a destination, as relative names.
    const auto folders = [](const fs::path& root) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_directory()) out.insert(fs::relative(e.path(), root).generic_string());
        return out;
    };
    const std::set<std::string> made = {"GNU2", "GNU2/GNU2"};
    ASSERT_EQ(folders(t / "gnu"), made);
    ASSERT_EQ(folders(t / "bsd"), made);

    auto opened = open_any(t / "links.tar", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(folders(t / "out"), made);
    EXPECT_EQ(report->links_skipped,
              (std::vector<std::string>{"GNU2/GNU2/sym", "GNU2/GNU2/hard", "GNU2/GNU2/fifo"}));
    EXPECT_EQ(report->dirs, 0u);  // made on the way, never counted as entries
    EXPECT_EQ(test::read_file(t / "out/GNU2/file"), "hi");
    EXPECT_TRUE(fs::is_empty(t / "out/GNU2/GNU2"));

    auto tested = test_archive(*opened, 1, quiet, cancel);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->links_skipped, report->links_skipped);

    // A link whose name climbs out, or is absolute, makes no folder anywhere.
    write_file(t / "climb.py", R"PY(
import tarfile
t = tarfile.open("climb.tar", "w")
for name in ("../up/link", "/abs/link", "in/../../up2/link"):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = "x"; t.addfile(i)
t.close()
)PY");
    ASSERT_EQ(sh(t.path(), "python3 climb.py"), 0);
    auto climbing = open_any(t / "climb.tar", Credentials{});
    ASSERT_TRUE(climbing) << climbing.error().message();
    auto climbed = extract_any(*climbing, t / "deep/out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(climbed) << climbed.error().message();
    EXPECT_EQ(climbed->links_skipped.size(), 3u);
    EXPECT_FALSE(fs::exists(t / "deep/up"));
    EXPECT_FALSE(fs::exists(t / "deep/out/up"));
    EXPECT_FALSE(fs::exists(t / "up2"));
    EXPECT_FALSE(fs::exists(t / "deep/up2"));
    EXPECT_FALSE(fs::exists("/abs"));
}

// Only "/" parts the names of a tar on this system: a backslash is a
// character of the name, as GNU tar and bsdtar write it (Debian's systemd
// package holds "system-systemd\x2dcryptsetup.slice"). A name that would
// climb out on Windows ("..\x") is a plain file in the destination here.
TEST(TarReader, ABackslashIsPartOfTheName) {
    TempDir t;
    const std::string slice = "lib/systemd/system/system-systemd\\x2dcryptsetup.slice";
    write_file(t / "src" / slice, "[Unit]\n");
    write_file(t / "src/..\\x", "zostaje w celu");
    write_file(t / "src/a\\b\\c.txt", "jeden plik");
    ASSERT_EQ(sh(t / "src",
                 "tar --no-unquote -cf ../names.tar lib '..\\x' 'a\\b\\c.txt' && "
                 "tar --no-unquote -czf ../names.tar.gz lib '..\\x' 'a\\b\\c.txt'"),
              0);
    const std::map<std::string, std::string> expected = {
        {"lib", "<dir>"},    {"lib/systemd", "<dir>"},    {"lib/systemd/system", "<dir>"},
        {slice, "[Unit]\n"}, {"..\\x", "zostaje w celu"}, {"a\\b\\c.txt", "jeden plik"},
    };
    // The peer writes the same tree.
    ASSERT_EQ(sh(t.path(), "mkdir peer && tar -xf names.tar -C peer"), 0);
    ASSERT_EQ(tree(t / "peer"), expected);
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const char* name : {"names.tar", "names.tar.gz"}) {
        SCOPED_TRACE(name);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> paths;
        for (const ListingRow& r : opened->entries()) paths.push_back(r.path);
        EXPECT_NE(std::find(paths.begin(), paths.end(), slice), paths.end());
        EXPECT_NE(std::find(paths.begin(), paths.end(), "..\\x"), paths.end());
        const fs::path out = t / "box" / name;
        auto report = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->unsafe_paths.empty());
        EXPECT_EQ(tree(out), expected);
    }
    // Nothing was written beside the destinations.
    EXPECT_EQ(tree(t / "box").size(), 2 * expected.size() + 2);
}

// The disk blocks a file takes (st_blocks, in 512-byte units).
std::uint64_t blocks_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_blocks);
}

// A sparse member of each of GNU tar's forms (sparse 0.0, 0.1 and 1.0 in a
// pax tar, the gnu and old GNU forms) is listed and written with its real
// size, and written with holes where the archive has them, as GNU tar and
// bsdtar write it: 16 MiB of holes take no more disk than in the file it came
// from, on one thread and on several (written on lanes), compressed too. It
// keeps its time, as the file after it does (its length is set before).
TEST(TarReader, SparseMembersExtractWithTheirRealSizeAndHoles) {
    TempDir t;
    ASSERT_EQ(sh(t.path(),
                 "truncate -s 16M holes && printf 'mid' | dd of=holes bs=1 seek=1048576 "
                 "conv=notrunc 2>/dev/null && printf 'end' >> holes && printf 'po' > after && "
                 "touch -d '2015-05-05 05:05:05 UTC' holes && "
                 "touch -d '2016-06-06 06:06:06 UTC' after && "
                 "tar --sparse --format=posix --sparse-version=0.0 -cf s00.tar holes after && "
                 "tar --sparse --format=posix --sparse-version=0.1 -cf s01.tar holes after && "
                 "tar --sparse --format=posix --sparse-version=1.0 -cf s10.tar holes after && "
                 "tar --sparse --format=gnu -cf gnu.tar holes after && "
                 "tar --sparse --format=oldgnu -cf old.tar holes after && "
                 "gzip -c s10.tar > s10.tar.gz && xz -c gnu.tar > gnu.tar.xz"),
              0);
    const std::string whole = test::read_file(t / "holes");
    const std::uint64_t source_blocks = blocks_of(t / "holes");
    // 2015-05-05 05:05:05 UTC.
    constexpr std::uint64_t SPARSE_TIME = (1430802305 + 11644473600ull) * 10000000;
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const char* name :
         {"s00.tar", "s01.tar", "s10.tar", "gnu.tar", "old.tar", "s10.tar.gz", "gnu.tar.xz"}) {
        SCOPED_TRACE(name);
        const fs::path peer = t / "peer" / name;
        fs::create_directories(peer);
        ASSERT_EQ(sh(t.path(), fmt::format("tar -xf {} -C {}", name, peer.native())), 0);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->entries().size(), 2u);
        EXPECT_EQ(opened->entries()[0].size, 16 * 1048576u + 3);
        EXPECT_EQ(opened->entries()[0].modified, SPARSE_TIME);
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const fs::path out = t / "out" / name / std::to_string(threads);
            ExtractLimits limits;
            limits.threads = threads;
            auto report = extract_any(*opened, out, limits, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            // A plain tar keeps no check.
            EXPECT_EQ(report->verified, std::string(name).ends_with(".tar") ? 0u : 2u);
            EXPECT_EQ(test::read_file(out / "holes"), whole);
            EXPECT_LE(blocks_of(out / "holes"), source_blocks + 64);
            for (const char* file : {"holes", "after"}) {
                EXPECT_EQ(fs::last_write_time(out / file), fs::last_write_time(peer / file))
                    << file;
            }
        }
    }
}

// Headers with GNU's mark that hold other data where a sparse member keeps
// its old sparse fields (bytes 386 to 494): star's access and change times
// at 476 and 488, as cameras write them, whose digits read as a "real size"
// of a kilobyte or of gigabytes; a star prefix over the sparse map; behind a
// long name, also one whose size is written in base-256; behind a volume
// label (no data of its own, as GNU tar writes it with -V), also an old GNU
// 'N' member, which GNU tar and libarchive take as a file; compressed. Each
// file reads whole, as GNU tar reads it, on one thread and on several; a tar
// stored as a file's data keeps its own headers byte for byte.
TEST(TarReader, OldSparseFieldsCountOnlyForSparseMembers) {
    TempDir t;
    write_file(t / "make.py", R"PY(
def header(name, size, kind=b"0", fields={}):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"12521722201\0"
    h[156:157] = kind
    h[257:265] = b"ustar  \0"
    for at, value in fields.items():
        h[at:at + len(value)] = value
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
def member(name, data, kind=b"0", fields={}):
    return header(name, len(data), kind, fields) + data + bytes(-len(data) % 512)
log = b"camera log line\n" * 20
star = {476: b"12521722201\0", 488: b"12521722202\0"}
digits = {476: b"012521722201", 488: b"012521722202"}
prefix = {345: b"photos/from/the/camera/of/someone/with/a/long/folder/name", **star}
long = b"d" * 120 + b"/P1050238.JPG.log"
rest = member(b"after.txt", b"after\n") + bytes(1024)
label = header(b"CAMERA VOL", 0, b"V", {100: bytes(8), 124: bytes(12), 257: bytes(8)})
for name, first in (("star", member(b"P1050238.JPG.log", log, fields=star)),
                    ("digits", member(b"P1050238.JPG.log", log, fields=digits)),
                    ("prefix", member(b"P1050238.JPG.log", log, fields=prefix)),
                    ("long", member(b"././@LongLink", long + b"\0", b"L") +
                             member(long[:100], log, fields=digits)),
                    ("long256", header(b"././@LongLink", 0, b"L",
                                       {124: b"\x80" + (len(long) + 1).to_bytes(11, "big")}) +
                                long + bytes(512 - len(long)) +
                                member(long[:100], log, fields=digits)),
                    ("label", label + member(b"P1050238.JPG.log", log, fields=star)),
                    ("label-prefix", label + member(b"P1050238.JPG.log", log, fields=prefix)),
                    ("label-names", label + member(b"names", b"Rename a to b\n", b"N", star) +
                                    member(b"P1050238.JPG.log", log, fields=star))):
    open(name + ".tar", "wb").write(first + rest)
open("inner.tar", "wb").write(member(b"digits.tar", open("digits.tar", "rb").read()) + rest)
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py && gzip -k digits.tar label.tar && xz -k prefix.tar"),
              0);
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const char* name : {"star.tar", "digits.tar", "prefix.tar", "long.tar", "long256.tar",
                             "label.tar", "label-prefix.tar", "label-names.tar", "inner.tar",
                             "digits.tar.gz", "label.tar.gz", "prefix.tar.xz"}) {
        SCOPED_TRACE(name);
        const fs::path peer = t / "peer" / name;
        fs::create_directories(peer);
        ASSERT_EQ(sh(t.path(), fmt::format("tar -xf {} -C {}", name, peer.native())), 0);
        const std::map<std::string, std::string> expected = tree(peer);
        ASSERT_GE(expected.size(), 2u);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        for (const ListingRow& row : opened->entries()) {
            if (!row.is_dir()) {
                EXPECT_EQ(row.size, expected.at(row.path).size()) << row.path;
            }
        }
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const fs::path out = t / "out" / name / std::to_string(threads);
            ExtractLimits limits;
            limits.threads = threads;
            auto report = extract_any(*opened, out, limits, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(tree(out), expected);
        }
    }
    EXPECT_EQ(test::read_file(t / "out/inner.tar/1/digits.tar"), test::read_file(t / "digits.tar"));
}

// The note of a failed unpack that kept `files` files, `unconfirmed` of
// them never reached by a check of the archive, and removed `removed`
// files a failed check covered.
std::string kept_note(std::uint64_t files, std::uint64_t unconfirmed, std::uint64_t removed = 0) {
    std::string note;
    if (files > 0) {
        note = fmt::format("Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: {}",
                           files);
        if (unconfirmed > 0)
            note += fmt::format(
                ", w tym niepotwierdzone: {} (nie obejmuje ich żadna sprawdzona suma kontrolna)",
                unconfirmed);
        note += ".";
    }
    if (removed > 0)
        note += fmt::format("{}Usunięto pliki objęte sprawdzeniem, które się nie powiodło: {}.",
                            note.empty() ? "" : " ", removed);
    return note;
}

// What a failed unpack keeps: the files whose data came whole before the
// failure (paths below the destination), how many of them no check had
// confirmed, and how many files a failed check removed, the same on one
// thread and on several.
struct Kept {
    std::set<std::string> files;
    std::uint64_t unconfirmed = 0;
    std::uint64_t removed = 0;
};

// Listing, testing and unpacking `archive` on each thread count all fail
// as corrupted with `detail`; the unpacking keeps in `out` the files of
// `kept` and no other, and its error says how many, how many of them
// stand unconfirmed and how many were removed.
void expect_every_run_fails(const fs::path& archive, const fs::path& out,
                            std::initializer_list<std::uint64_t> thread_counts,
                            const std::string& detail, const Kept& kept = {}) {
    const auto expect_named = [&](const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::corrupted) << e.message();
        EXPECT_EQ(e.detail_text(), detail);
    };
    auto listed = open_any(archive, Credentials{});
    ASSERT_FALSE(listed);
    expect_named(listed.error());
    auto once = open_to_read_through(archive, Credentials{});
    ASSERT_TRUE(once) << once.error().message();
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const std::uint64_t threads : thread_counts) {
        SCOPED_TRACE(threads);
        auto tested = test_archive(*once, threads, quiet, cancel);
        ASSERT_FALSE(tested);
        expect_named(tested.error());
        ExtractLimits limits;
        limits.threads = threads;
        auto unpacked = extract_any(*once, out, limits, quiet, cancel);
        ASSERT_FALSE(unpacked);
        expect_named(unpacked.error());
        std::set<std::string> files;
        for (const auto& [name, content] : tree(out))
            if (content != "<dir>") files.insert(name);
        EXPECT_EQ(files, kept.files);
        EXPECT_EQ(unpacked.error().note(),
                  kept_note(kept.files.size(), kept.unconfirmed, kept.removed));
        fs::remove_all(out);
    }
}

// A stream cut inside the data of sub/big.bin, of every compression and
// none: listing, testing and unpacking, on one thread or several, all fail
// naming the entry, in the words each decoder uses for a cut stream; the
// unpacking keeps sub/a.txt, which came whole before it (unconfirmed where
// the check that covers it comes after the cut: one gzip member, one xz
// block, one zstd frame; a bzip2 block's check, met before the cut, is
// told on one thread as on several), and never sub/big.bin.
TEST(TarReader, AStreamCutInsideAnEntryNamesIt) {
    TempDir t;
    write_file(t / "src/sub/a.txt", "pierwszy");
    write_file(t / "src/sub/big.bin", test::random_bytes(3 << 20, 5));
    const struct Case {
        const char* archive;
        const char* command;  // run in src
        const char* detail;
        Kept kept;
    } cases[] = {
        {"a.tar",
         "tar --sort=name -cf ../a.tar sub",
         "sub/big.bin: TAR: dane się urywają",
         {{"sub/a.txt"}, 0}},
        {"a.tar.gz",
         "tar --sort=name -czf ../a.tar.gz sub",
         "sub/big.bin: gzip: dane się urywają",
         {{"sub/a.txt"}, 1}},
        {"a.tar.bz2",
         "tar --sort=name -cjf ../a.tar.bz2 sub",
         "sub/big.bin: BZip2: dane się urywają",
         {{"sub/a.txt"}, 0}},
        {"a.tar.xz",
         "tar --sort=name -cJf ../a.tar.xz sub",
         "sub/big.bin: strumień skompresowany się urywa",
         {{"sub/a.txt"}, 1}},
        {"a.tar.zst",
         "tar --sort=name --zstd -cf ../a.tar.zst sub",
         "sub/big.bin: zstd: dane się urywają",
         {{"sub/a.txt"}, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(sh(t / "src", c.command), 0);
        const std::string whole = read_file(t / c.archive);
        const fs::path cut = t / "cut" / c.archive;
        write_file(cut, whole.substr(0, whole.size() / 2));
        expect_every_run_fails(cut, t / "out" / c.archive, {1, 4}, c.detail, c.kept);
    }
}

// A zstd frame made by the zstd tool (a window of 64 KiB) whose header is
// then made to declare 4,096 bytes of content while it holds a tar of
// 300 KB: its first block already decodes past that. Listing it fails as
// testing and unpacking it do, on one thread and on several: never a file
// listed with a size its data denies.
TEST(TarReader, AFrameThatDeclaresLessThanItHoldsFailsEveryRun) {
    TempDir t;
    write_file(t / "src/a.txt", test::polish_text(200000));
    write_file(t / "src/b.bin", test::random_bytes(100000, 7));
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar -cf u.tar -C src a.txt b.bin && "
                 "zstd -q --zstd=wlog=16 -c u.tar > u.tar.zst"),
              0);
    std::string frame = read_file(t / "u.tar.zst");
    // The frame header: magic, descriptor, window byte, then the content
    // size in four bytes (no dictionary id).
    const auto fhd = static_cast<std::uint8_t>(frame[4]);
    ASSERT_EQ(fhd >> 6, 2) << "a 4-byte content size";
    ASSERT_EQ(fhd & 0x23, 0) << "a window byte and no dictionary id";
    const struct Case {
        const char* archive;
        std::uint32_t declared;
        std::string detail;
    } cases[] = {
        {"under.tar.zst", 4096, "under.tar: zstd: rozmiar ramki nie zgadza się z nagłówkiem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        for (std::size_t i = 0; i < 4; ++i)
            frame[6 + i] = static_cast<char>((c.declared >> (8 * i)) & 0xFF);
        write_file(t / c.archive, frame);
        expect_every_run_fails(t / c.archive, t / "out" / c.archive, {1, 4}, c.detail);
    }
}

// tar.xz and tar.zst of three files of random data (stored as they are by
// both compressors), one byte of the middle file changed: the check that
// fails covers a whole block or frame, so the run names every file of it
// (one file: that file), on one thread or several, in the listing, the
// test and the unpacking alike. The unpacking removes every file the
// failed check covered: under one check all three (the damaged b.bin
// too), which came whole before it; with checks of their own it keeps
// a.bin, confirmed.
TEST(TarReader, AFailedBlockCheckNamesTheFilesItCovers) {
    TempDir t;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        write_file(t / "src" / name, test::random_bytes(150000, name[0]));
    ASSERT_EQ(sh(t.path(), "tar --format=ustar -cf a.tar src/a.bin src/b.bin src/c.bin"), 0);
    const std::string range =
        "suma kontrolna sie nie zgadza w bloku z pozycjami od src/a.bin do src/c.bin";
    const std::string only_b = "src/b.bin: suma kontrolna sie nie zgadza";
    const Kept under_one = {{}, 0, 3};
    const Kept checked_before = {{"src/a.bin"}, 0, 0};
    const struct Case {
        const char* archive;
        const char* command;
        std::string detail;
        Kept kept;
    } cases[] = {
        // One block, one frame (its size stated, or written from a pipe).
        {"one.tar.xz", "xz -c a.tar > one.tar.xz", range, under_one},
        {"one.tar.zst", "zstd -qc a.tar > one.tar.zst", range, under_one},
        {"piped.tar.zst", "cat a.tar | zstd -qc > piped.tar.zst", range, under_one},
        // Blocks and frames of 50,000 bytes: the damaged one lies in b.bin.
        {"many.tar.xz", "xz -T2 --block-size=50000 -c a.tar > many.tar.xz", only_b, checked_before},
        {"many.tar.zst",
         "split -b 50000 a.tar part && for p in part*; do zstd -qc $p >> many.tar.zst; done",
         only_b, checked_before},
    };
    const std::string b = read_file(t / "src/b.bin");
    const std::string sample = b.substr(b.size() / 2, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(sh(t.path(), std::string("rm -f part* && ") + c.command), 0);
        std::string bytes = read_file(t / c.archive);
        const std::size_t at = bytes.find(sample);
        ASSERT_NE(at, std::string::npos) << "b.bin is not stored as it is";
        bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x20);
        const fs::path bad = t / "bad" / c.archive;
        write_file(bad, bytes);
        expect_every_run_fails(bad, t / "out" / c.archive, {1, 4, 0}, c.detail, c.kept);
    }
}

// A tar.gz or tar.bz2 followed by bytes that are no member (tape padding,
// a mail footer) reads as bsdtar and GNU tar read it, once the tar's end
// mark came: listing, testing and unpacking, on one thread and several,
// with a note of the bytes passed over; gzip's own members still all read.
// Where no end mark came before them (a damaged member, not a footer),
// the run fails as before. A single .gz stays refused, xz keeps taking
// only zero padding in whole groups of four (as xz -t does) and zstd only
// skippable frames (as zstd -t does).
TEST(TarReader, BytesAfterAWholeCompressedTarArePassedOver) {
    const platform::ProcessorCount processors(4);
    TempDir t;
    write_file(t / "src/a.txt", "pierwszy\n");
    write_file(t / "src/b.txt", "drugi\n");
    // Members with the tar writer's own header (no time, no name, system
    // unknown), which several threads decode side by side.
    write_file(t / "ours.py",
               "import struct, zlib\n"
               "def member(d):\n"
               "    c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
               "    body = c.compress(d) + c.flush()\n"
               "    return (bytes([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]) + body +\n"
               "            struct.pack('<II', zlib.crc32(d), len(d)))\n"
               "d = open('a.tar', 'rb').read()\n"
               "open('ours.tar.gz', 'wb').write(member(d[:1024]) + member(d[1024:]))\n");
    ASSERT_EQ(
        sh(t.path(),
           "tar --format=ustar -cf a.tar -C src a.txt b.txt && "
           "head -c 2048 a.tar > nomark.tar && printf 'Wyslano z mojego telefonu\n' > foot && "
           "head -c 1000 /dev/zero > zeros && "
           "gzip -c a.tar > gz && bzip2 -c a.tar > bz && "
           "head -c 1024 a.tar | gzip -c > members.tar.gz && "
           "tail -c +1025 a.tar | gzip -c >> members.tar.gz && python3 ours.py"),
        0);
    const std::string gz = read_file(t / "gz");
    const std::string bz = read_file(t / "bz");
    const std::string foot = read_file(t / "foot");
    const std::string zeros = read_file(t / "zeros");
    const std::map<std::string, std::string> both = {{"a.txt", "pierwszy\n"}, {"b.txt", "drugi\n"}};
    const struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t passed;  // 0: none
    } good[] = {
        {"zeros.tar.gz", gz + zeros, zeros.size()},
        {"foot.tar.gz", gz + foot, foot.size()},
        {"byte.tar.gz", gz + "\n", 1},
        {"zeros.tar.bz2", bz + zeros, zeros.size()},
        {"foot.tar.bz2", bz + foot, foot.size()},
        {"members.tar.gz", read_file(t / "members.tar.gz"), 0},
        {"members-foot.tar.gz", read_file(t / "members.tar.gz") + foot, foot.size()},
        {"ours-foot.tar.gz", read_file(t / "ours.tar.gz") + foot, foot.size()},
        {"ours-zeros.tar.gz", read_file(t / "ours.tar.gz") + zeros, zeros.size()},
    };
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    const auto note = [](std::uint64_t n) {
        return fmt::format(
            "za znacznikiem końca archiwum tar pominięto bajty, które nie są częścią archiwum: {}",
            n);
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.name);
        write_file(t / c.name, c.bytes);
        const std::vector<std::string> notes =
            c.passed ? std::vector<std::string>{note(c.passed)} : std::vector<std::string>{};
        auto listed = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->entries().size(), 2u);
        EXPECT_EQ(listed->notes(), notes);
        auto once = open_to_read_through(t / c.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            auto tested = test_archive(*once, threads, quiet, cancel);
            ASSERT_TRUE(tested) << tested.error().message();
            EXPECT_EQ(tested->verified, 2u);
            EXPECT_EQ(tested->warnings, notes);
            ExtractLimits limits;
            limits.threads = threads;
            const fs::path out = t / "out" / c.name / std::to_string(threads);
            auto unpacked = extract_any(*once, out, limits, quiet, cancel);
            ASSERT_TRUE(unpacked) << unpacked.error().message();
            EXPECT_EQ(tree(out), both);
        }
    }
    // No end mark before the foreign bytes: a member that lost its magic,
    // or a tar cut at a header before a footer.
    std::string lost = read_file(t / "members.tar.gz");
    const std::size_t second = lost.find(std::string("\x1f\x8b", 2), 10);
    ASSERT_NE(second, std::string::npos);
    lost[second] = 'X';
    ASSERT_EQ(sh(t.path(), "gzip -c nomark.tar > nomark.gz && bzip2 -c nomark.tar > nomark.bz"), 0);
    const struct Bad {
        const char* name;
        std::string bytes;
        const char* detail;
    } bad[] = {
        {"lost.tar.gz", lost, "gzip: dane są uszkodzone"},
        {"nomark.tar.gz", read_file(t / "nomark.gz") + foot, "gzip: dane są uszkodzone"},
        {"nomark.tar.bz2", read_file(t / "nomark.bz") + foot, "BZip2: dane są uszkodzone"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        write_file(t / b.name, b.bytes);
        auto listed = open_any(t / b.name, Credentials{});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().detail_text(), b.detail);
        auto once = open_to_read_through(t / b.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            auto tested = test_archive(*once, threads, quiet, cancel);
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().detail_text(), b.detail);
        }
    }
    // The single streams and the other compressions keep what their tools keep.
    ASSERT_EQ(sh(t.path(),
                 "xz -c a.tar > xz && zstd -qc a.tar > zst && gzip -c foot > text.gz && "
                 "bzip2 -c foot > text.bz2"),
              0);
    const std::string xz = read_file(t / "xz");
    const std::string zst = read_file(t / "zst");
    const std::string text_gz = read_file(t / "text.gz");
    const std::string text_bz = read_file(t / "text.bz2");
    // A skippable frame: its magic, its length (4 bytes), that many bytes.
    const std::string skippable = std::string(
        "\x50\x2a\x4d\x18\x03\x00\x00\x00"
        "abc",
        11);
    const struct Other {
        const char* name;
        std::string bytes;
        bool reads;
    } others[] = {
        {"foot.gz", text_gz + foot, false},
        {"zeros.gz", text_gz + zeros, false},
        {"foot.bz2", text_bz + foot, false},
        {"pad.tar.xz", xz + std::string(8, '\0'), true},
        {"odd.tar.xz", xz + std::string(5, '\0'), false},
        {"foot.tar.xz", xz + foot, false},
        {"skip.tar.zst", zst + skippable, true},
        {"foot.tar.zst", zst + foot, false},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.name);
        write_file(t / o.name, o.bytes);
        auto once = open_to_read_through(t / o.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            auto tested = test_archive(*once, threads, quiet, cancel);
            EXPECT_EQ(static_cast<bool>(tested), o.reads)
                << (tested ? std::string() : tested.error().message());
            if (tested) {
                EXPECT_EQ(tested->warnings, std::vector<std::string>{});
            } else {
                EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
            }
        }
    }
}

// What follows a tar's end is passed over as GNU tar and bsdtar pass it
// over, and said: a second gzip member after a whole tar.gz (counted from
// its first byte that is not zero), the junk after a tar that ends with a
// single zero block, plain or compressed. A tar whose only entry claims
// 16 GB with no data after its header (plain, or in an xz stream whose
// index tells its length) is cut short, not a bomb, in the listing, the
// test and the unpacking alike.
TEST(TarReader, WhatFollowsTheEndIsPassedOverAndSaid) {
    const platform::ProcessorCount processors(4);
    TempDir t;
    write_file(t / "src/a.txt", "pierwszy\n");
    write_file(t / "make.py", R"PY(
import tarfile
a = open("a.tar", "rb").read()
open("lone.tar", "wb").write(a[:1024] + bytes(512) + b"JUNK" * 200)
i = tarfile.TarInfo("big.bin"); i.size = 16 * 1024**3
open("claim.tar", "wb").write(i.tobuf(format=tarfile.GNU_FORMAT) + bytes(1024))
)PY");
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar -cf a.tar -C src a.txt && python3 make.py && "
                 "gzip -c a.tar > two.tar.gz && printf 'dopisek\n' | gzip -c >> two.tar.gz && "
                 "gzip -c lone.tar > lone.tar.gz && xz -c claim.tar > claim.tar.xz"),
              0);
    // GNU tar reads the two members and the lone zero block as well.
    ASSERT_EQ(sh(t.path(), "tar -tzf two.tar.gz && tar -tf lone.tar 2>/dev/null"), 0);
    const auto note = [](std::uint64_t n) {
        return fmt::format(
            "za znacznikiem końca archiwum tar pominięto bajty, które nie są częścią archiwum: {}",
            n);
    };
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    const struct Case {
        const char* name;
        std::uint64_t passed;
    } passed[] = {{"two.tar.gz", 8}, {"lone.tar", 800}, {"lone.tar.gz", 800}};
    for (const Case& c : passed) {
        SCOPED_TRACE(c.name);
        auto listed = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->entries().size(), 1u);
        EXPECT_EQ(listed->notes(), std::vector<std::string>{note(c.passed)});
        auto once = open_to_read_through(t / c.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            ExtractLimits limits;
            limits.threads = threads;
            const fs::path out = t / "out" / c.name / std::to_string(threads);
            auto unpacked = extract_any(*once, out, limits, quiet, cancel);
            ASSERT_TRUE(unpacked) << unpacked.error().message();
            EXPECT_EQ(unpacked->warnings, std::vector<std::string>{note(c.passed)});
            EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"a.txt", "pierwszy\n"}}));
        }
    }
    for (const char* name : {"claim.tar", "claim.tar.xz"}) {
        SCOPED_TRACE(name);
        const fs::path out = t / "out" / name;
        expect_every_run_fails(t / name, out, {1, 4}, "big.bin: TAR: dane się urywają");
        EXPECT_TRUE(tree(out).empty());
    }
}

// Reading a compressed tar or a single compressed file through, without a
// listing, shows progress against a total the file tells before a byte is
// decoded: what the xz index or the zstd frames say they decode to, what
// the plain tar holds, else (gzip, bzip2, a zstd frame from a pipe) the
// archive's own bytes, marked as such. `done` never falls nor passes the
// total, which never changes, and the last snapshot reaches it; the
// snapshots and the report show the threads that decode: several where
// blocks, frames or members are decoded side by side.
TEST(TarReader, ProgressMovesAgainstWhatTheFileTells) {
    const platform::ProcessorCount processors(4);
    TempDir t;
    for (int i = 0; i < 6; ++i)
        write_file(t / "src" / fmt::format("f{}.bin", i), test::random_bytes(300000, 40 + i));
    // Small xz blocks are decoded together, several megabytes a job: the
    // tar of blocks that several threads decode is larger.
    for (int i = 0; i < 3; ++i)
        write_file(t / "big" / fmt::format("f{}.bin", i), test::random_bytes(3000000, 50 + i));
    ASSERT_EQ(sh(t.path(),
                 "tar --sort=name --format=ustar -cf a.tar -C src . && "
                 "tar --sort=name --format=ustar -cf big.tar -C big . && "
                 "cp src/f0.bin one"),
              0);
    const std::uint64_t tar_size = fs::file_size(t / "a.tar");
    const std::uint64_t big_size = fs::file_size(t / "big.tar");
    const std::uint64_t one_size = fs::file_size(t / "one");
    const struct Case {
        const char* name;
        const char* command;
        std::uint64_t total;  // 0: the archive's length
        bool counts_archive;
        std::uint64_t threads;  // with four asked for
    } cases[] = {
        {"a.tar", "true", tar_size, false, 1},
        {"blocks.tar.xz", "xz -0 -T4 --block-size=2200000 -c big.tar > blocks.tar.xz", big_size,
         false, 4},
        {"one.tar.xz", "xz -c a.tar > one.tar.xz", tar_size, false, 1},
        {"frames.tar.zst",
         "split -b 300000 a.tar part && for p in part*; do zstd -qc $p >> frames.tar.zst; done",
         tar_size, false, 4},
        {"piped.tar.zst", "cat a.tar | zstd -qc > piped.tar.zst", 0, true, 1},
        {"a.tar.gz", "gzip -c a.tar > a.tar.gz", 0, true, 1},
        {"a.tar.bz2", "bzip2 -1 -c a.tar > a.tar.bz2", 0, true, 4},
        {"one.xz", "xz -c one > one.xz", one_size, false, 1},
        {"one.zst", "zstd -qc one > one.zst", one_size, false, 1},
        {"one.gz", "gzip -c one > one.gz", 0, true, 1},
        {"one.bz2", "bzip2 -c one > one.bz2", 0, true, 1},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t.path(), std::string("rm -f part* && ") + c.command), 0);
        const std::uint64_t total = c.total ? c.total : fs::file_size(t / c.name);
        auto once = open_to_read_through(t / c.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const bool unpack : {false, true}) {
            SCOPED_TRACE(unpack);
            std::vector<Progress> seen;
            const ProgressFn progress = [&](const Progress& p) { seen.push_back(p); };
            ExtractLimits limits;
            limits.threads = 4;
            const fs::path out = t / "out" / c.name;
            auto report = unpack ? extract_any(*once, out, limits, progress, cancel)
                                 : test_archive(*once, 4, progress, cancel);
            ASSERT_TRUE(report) << report.error().message();
            ASSERT_GE(seen.size(), 2u);
            std::uint64_t done = 0;
            for (const Progress& p : seen) {
                EXPECT_EQ(p.total, total);
                EXPECT_EQ(p.counts_archive, c.counts_archive);
                EXPECT_GE(p.done, done);
                EXPECT_LE(p.done, p.total);
                done = p.done;
            }
            EXPECT_EQ(seen.back().done, total);
            EXPECT_EQ(seen.back().threads, c.threads);
            EXPECT_EQ(report->threads, c.threads);
        }
    }
}

// Decoding is held to the processors: asked for more threads than there
// are, a test or an unpacking decodes on as many as there are, shows that
// many in its progress and report, and says so once, after what the
// archive's reading noted; asked for no more, or for none (all of them),
// it says nothing. Two processors are given, so a machine of many shows
// the clamp as one of two does.
TEST(TarReader, ThreadsBeyondTheProcessorsDecodeOnTheProcessors) {
    const platform::ProcessorCount processors(2);
    TempDir t;
    for (int i = 0; i < 4; ++i)
        write_file(t / "src" / fmt::format("f{}.bin", i), test::random_bytes(300000, 60 + i));
    ASSERT_EQ(sh(t.path(),
                 "tar --sort=name --format=ustar -cf a.tar -C src . && "
                 "split -b 300000 a.tar part && for p in part*; do zstd -qc $p >> frames.tar.zst; "
                 "done && bzip2 -1 -c a.tar > foot.tar.bz2 && printf 'stopka\\n' >> foot.tar.bz2"),
              0);
    const std::string passed_over =
        "za znacznikiem końca archiwum tar pominięto bajty, które nie są częścią archiwum: 7";
    const struct Archive {
        const char* name;
        std::vector<std::string> notes;
    } archives[] = {{"frames.tar.zst", {}}, {"foot.tar.bz2", {passed_over}}};
    const struct Case {
        std::uint64_t asked;
        std::uint64_t used;
        const char* said;  // "": nothing
    } cases[] = {
        {1, 1, ""},
        {2, 2, ""},
        {0, 2, ""},
        {4, 2, "liczba wątków 4 przekracza liczbę procesorów (2): dekodowano najwyżej na 2"},
        {16, 2, "liczba wątków 16 przekracza liczbę procesorów (2): dekodowano najwyżej na 2"},
    };
    const std::map<std::string, std::string> source = tree(t / "src");
    CancelFlag cancel{false};
    for (const Archive& a : archives) {
        SCOPED_TRACE(a.name);
        auto once = open_to_read_through(t / a.name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.asked);
            std::vector<std::string> warnings = a.notes;
            if (*c.said) warnings.emplace_back(c.said);
            for (const bool unpack : {false, true}) {
                SCOPED_TRACE(unpack);
                std::vector<Progress> seen;
                const ProgressFn progress = [&](const Progress& p) { seen.push_back(p); };
                ExtractLimits limits;
                limits.threads = c.asked;
                const fs::path out = t / "out" / a.name / std::to_string(c.asked);
                auto report = unpack ? extract_any(*once, out, limits, progress, cancel)
                                     : test_archive(*once, c.asked, progress, cancel);
                ASSERT_TRUE(report) << report.error().message();
                EXPECT_EQ(report->threads, c.used);
                ASSERT_FALSE(seen.empty());
                EXPECT_EQ(seen.back().threads, c.used);
                EXPECT_EQ(report->warnings, warnings);
                if (unpack) {
                    EXPECT_EQ(tree(out), source);
                }
            }
        }
    }
}

// A tar header without the "ustar" mark, as old tars and GNU cpio's
// "-H tar" write it: the entry's name and size, its checksum made to fit
// (or off by one).
std::vector<std::uint8_t> unmarked_header(std::string_view name, bool sum_fits = true) {
    std::vector<std::uint8_t> h(512, 0);
    std::copy(name.begin(), name.end(), h.begin());
    // The mode, owner, group, size and time.
    constexpr char fields[] =
        "0000644\0"
        "0001750\0"
        "0001750\0"
        "00000000012\0"
        "14500000000";
    std::copy(std::begin(fields), std::end(fields), h.begin() + 100);
    h[156] = '0';
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (const std::uint8_t b : h) sum += b;
    const std::string sum_field =
        fmt::format("{:06o}", sum + (sum_fits ? 0 : 1)) + std::string(1, '\0');
    std::copy(sum_field.begin(), sum_field.end(), h.begin() + 148);
    return h;
}

// A file whose first bytes make no other format's signature and whose first
// header is an old-style tar's, naming its entry, is a tar whatever detection
// took it for by its name.
TEST(TarReader, AnUnmarkedTarIsToldByItsFirstHeader) {
    std::vector<std::uint8_t> cut = unmarked_header("doc.txt");
    cut.resize(511);
    const struct Case {
        const char* what;
        std::vector<std::uint8_t> head;
        bool tar;
    } cases[] = {
        {"a named entry", unmarked_header("doc.txt"), true},
        {"a nameless entry", unmarked_header(""), false},
        {"a checksum that fails", unmarked_header("doc.txt", false), false},
        {"a name that is a cpio's magic", unmarked_header("070701.txt"), false},
        {"less than a header", cut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unmarked_tar_start(c.head), c.tar);
    }
}

// A header that fails its checksum after a good entry is a damaged header,
// in our words, whether listed or read through.
TEST(TarReader, ADamagedHeaderIsToldInOurWords) {
    TempDir t;
    write_file(t / "src/a.txt", "pierwszy");
    write_file(t / "src/b.txt", "drugi");
    ASSERT_EQ(sh(t / "src", "tar --format=ustar -cf ../a.tar a.txt b.txt"), 0);
    std::string bytes = read_file(t / "a.tar");
    bytes[1024 + 100] ^= 0x01;  // the second header's mode field
    write_file(t / "bad.tar", bytes);
    auto listed = open_any(t / "bad.tar", Credentials{});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::corrupted);
    EXPECT_EQ(listed.error().detail_text(), "TAR: nagłówek pozycji jest uszkodzony");
    auto once = open_to_read_through(t / "bad.tar", Credentials{});
    ASSERT_TRUE(once) << once.error().message();
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto tested = test_archive(*once, 1, quiet, cancel);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().detail_text(), "TAR: nagłówek pozycji jest uszkodzony");
}

// A regular file named "./" has no name: the run fails saying so (in the
// listing, the test and the unpacking alike), not as a damaged header,
// which is what its data looks like to a reader that took it for a folder.
// GNU tar's incremental folders, "./" with a listing as their data, read.
TEST(TarReader, AFileNamedDotSlashHasNoName) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import io, tarfile
for fmt, name in ((tarfile.PAX_FORMAT, "pax"), (tarfile.GNU_FORMAT, "gnu"),
                  (tarfile.USTAR_FORMAT, "ustar")):
    for last in (False, True):
        t = tarfile.open("dot-%s%s.tar" % (name, "-last" if last else ""), "w", format=fmt)
        def add(n, data):
            i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))
        add("ok.txt", b"ok")
        add("./", b"abc")
        if not last:
            add("after.txt", b"po")
        t.close()
)PY");
    write_file(t / "src/a.txt", "a");
    write_file(t / "src/sub/b.txt", "b");
    ASSERT_EQ(sh(t.path(),
                 "python3 make.py && (cd src && tar -g ../snap -cf ../inc.tar .) && "
                 "gzip -k dot-pax.tar"),
              0);
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const char* name : {"dot-pax.tar", "dot-gnu.tar", "dot-ustar.tar", "dot-pax-last.tar",
                             "dot-gnu-last.tar", "dot-ustar-last.tar", "dot-pax.tar.gz"}) {
        SCOPED_TRACE(name);
        auto listed = open_any(t / name, Credentials{});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(listed.error().detail_text(), "plik bez nazwy w archiwum");
        auto once = open_to_read_through(t / name, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        auto tested = test_archive(*once, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().detail_text(), "plik bez nazwy w archiwum");
        auto unpacked = extract_any(*once, t / "out" / name, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().detail_text(), "plik bez nazwy w archiwum");
    }
    auto incremental = open_any(t / "inc.tar", Credentials{});
    ASSERT_TRUE(incremental) << incremental.error().message();
    auto report = extract_any(*incremental, t / "inc", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree(t / "inc"), (std::map<std::string, std::string>{
                                   {"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}}));
}

// A tar.gz of 20,000 entries that all name f (55 KB): each copy tries one
// numbered name, as an archive of distinct names would try none, and all
// 20,000 files come out numbered in their order.
TEST(TarReader, RepeatedNamesCostOneTryEach) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import tarfile
with tarfile.open("same.tar.gz", "w:gz") as t:
    for _ in range(20000):
        t.addfile(tarfile.TarInfo("f"))
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    auto opened = open_to_read_through(t / "same.tar.gz", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::uint64_t tried = 0;
    set_numbered_name_trace_for_tests([&](const fs::path&) { ++tried; });
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    set_numbered_name_trace_for_tests({});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 20000u);
    EXPECT_EQ(report->renamed.size(), 19999u);
    EXPECT_EQ(tried, 19999u);
    EXPECT_TRUE(fs::exists(t / "out/f (20000)"));
    EXPECT_FALSE(fs::exists(t / "out/f (20001)"));
}

TEST(TarReader, BombsAndCancelStopListingAndExtraction) {
    TempDir t;
    ASSERT_EQ(sh(t.path(), "mkdir -p many && cd many && seq 1 300 | xargs touch && cd .. && "
                           "tar -cf - many | gzip > many.tar.gz && "
                           "head -c 20971520 /dev/zero > zeros && tar -cf - zeros | gzip > bomb.tar.gz"),
              0);
    // Entry-count bomb: the listing stops at the limit.
    ListLimits few;
    few.max_entries = 100;
    auto many = open_any(t / "many.tar.gz", Credentials{}, few);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind(), ErrorKind::limit);
    // A raised flag stops the listing before it reads the stream through.
    CancelFlag raised{true};
    ListLimits cancelled;
    cancelled.cancel = &raised;
    auto stopped = open_any(t / "bomb.tar.gz", Credentials{}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::cancelled);
    // Ratio bomb: 20 MiB out of 20 KiB stops with the limit, nothing left.
    auto bomb = open_any(t / "bomb.tar.gz", Credentials{});
    ASSERT_TRUE(bomb) << bomb.error().message();
    ExtractLimits tight;
    tight.ratio_floor = 1048576;
    tight.max_ratio = 100;
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*bomb, t / "out", tight, quiet, cancel);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ErrorKind::limit);
    EXPECT_FALSE(fs::exists(t / "out"));
    // Read through once, the entry limit meets the walk after files were
    // written: they stay (the folder and 99 files, confirmed: the one
    // member's check passed when the small stream was decoded ahead whole),
    // the error says so, and a file that was there keeps its content.
    auto once = open_to_read_through(t / "many.tar.gz", Credentials{});
    ASSERT_TRUE(once) << once.error().message();
    ExtractLimits hundred;
    hundred.max_entries = 100;
    for (const bool existed : {false, true}) {
        const fs::path into = t / (existed ? "existed" : "new");
        if (existed) write_file(into / "many/1", "mój");
        auto stopped_walk = extract_any(*once, into, hundred, quiet, cancel);
        ASSERT_FALSE(stopped_walk);
        EXPECT_EQ(stopped_walk.error().kind(), ErrorKind::limit);
        EXPECT_EQ(stopped_walk.error().note(), kept_note(99, 0));
        const auto left = test::tree_below(into);
        EXPECT_EQ(left.size(), 1u + 99u + (existed ? 1u : 0u));
        if (existed) {
            EXPECT_EQ(left.at("many/1"), "mój");
        }
    }
}

// Five small files of Polish text in `dir`/src, as they are named there,
// and z.tar in `dir`: their tar followed by `zeros` (as head -c counts them)
// of zeros.
std::map<std::string, std::string> five_files_before_zeros(const fs::path& dir,
                                                           const std::string& zeros) {
    std::map<std::string, std::string> files;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = fmt::format("f{}.txt", i);
        files[name] = test::polish_text(900 + 100 * i);
        write_file(dir / "src" / name, files[name]);
    }
    EXPECT_EQ(sh(dir, "tar --format=ustar -cf t.tar -C src . && { cat t.tar; head -c " + zeros +
                          " /dev/zero; } > z.tar"),
              0);
    return files;
}

// A test or an unpacking of five files that stopped reading after a tar's
// end mark at its limit: it came through with one warning that says after
// how many decoded bytes it stopped (returned; 0 where it says otherwise).
// `verified`: the files whose checks closed before that place, exactly so
// on one thread; on several the decoding may run ahead of the walk and meet
// a later check before the reading stops, never fewer. The others are
// unconfirmed.
std::uint64_t read_to_cut(const Result<ExtractReport>& report, std::uint64_t threads,
                          std::uint64_t verified) {
    const std::string cut =
        "za znacznikiem końca archiwum tar są dalsze dane; odczyt przerwano na limicie "
        "rozpakowanych danych po ";
    EXPECT_TRUE(report) << report.error().message();
    if (!report) return 0;
    EXPECT_EQ(report->files, 5u);
    if (threads == 1) {
        EXPECT_EQ(report->verified, verified);
    } else {
        EXPECT_GE(report->verified, verified);
        EXPECT_LE(report->verified, 5u);
    }
    // The rest are counted as unconfirmed, never as checked.
    EXPECT_EQ(report->unconfirmed, 5u - report->verified);
    EXPECT_EQ(report->warnings.size(), 1u);
    if (report->warnings.empty()) return 0;
    EXPECT_TRUE(report->warnings.front().starts_with(cut)) << report->warnings.front();
    if (!report->warnings.front().starts_with(cut)) return 0;
    return std::stoull(report->warnings.front().substr(cut.size()));
}

// A tar of five small files followed by 16 MiB of zeros, compressed whole
// by the peer tools: xz on four threads (an index that declares every
// block), a zstd frame that states its size, zstd frames of which the last
// comes from a pipe (each size stated met one by one), and gzip (nothing
// declared). What the stream declares counts the zeros after the tar's end
// and is far past the ratio limit (above a floor of 1 MiB); what the files
// hold is not: the listing, the test and the unpacking read every file, on
// one thread and on several, without a bomb's error. The listing stops at
// the end mark and says that more follows; the test and the unpacking read
// the zeros only to the ratio limit, where they stop and say so, the files
// confirmed where a check that closed before it covers them (the first xz
// block). The same zeros as a file of the tar are a bomb: refused at its
// header, nothing written.
TEST(TarReader, ZerosAfterTheEndAreNoBombWhateverTheStreamDeclares) {
    TempDir t;
    const std::map<std::string, std::string> files = five_files_before_zeros(t.path(), "16M");
    ASSERT_EQ(
        sh(t.path(),
           "head -c 16M /dev/zero > zeros.bin && tar --format=ustar -cf bomb.tar zeros.bin && "
           "split -b 4M z.tar part && rm zeros.bin"),
        0);
    const struct Case {
        const char* archive;
        const char* command;
        bool bomb;
        std::uint64_t verified = 0;  // files whose checks closed before the limit
    } cases[] = {
        {"blocks.tar.xz", "xz -T4 -1 -c z.tar > blocks.tar.xz", false, 5},
        {"frame.tar.zst", "zstd -q -1 -c z.tar > frame.tar.zst", false},
        {"frames.tar.zst",
         "for p in part*; do zstd -q -1 -c $p; done > frames.tar.zst && "
         "head -c 1024 /dev/zero | zstd -q -c >> frames.tar.zst",
         false},
        {"zeros.tar.gz", "gzip -c z.tar > zeros.tar.gz", false},
        {"bomb.tar.xz", "xz -T4 -1 -c bomb.tar > bomb.tar.xz", true},
        {"bomb.tar.zst", "zstd -q -1 -c bomb.tar > bomb.tar.zst", true},
    };
    const std::string unread =
        "za znacznikiem końca archiwum tar są dalsze dane, których nie odczytano";
    ListLimits listing;
    listing.data_ratio_floor = 1 << 20;
    ExtractLimits limits;
    limits.ratio_floor = 1 << 20;
    const std::string ratio = "stopien kompresji ponad 1000:1 - wyglada na bombe zip";
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    // Four threads decode on four processors, whatever the machine has.
    const platform::ProcessorCount processors(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        const fs::path archive = t / c.archive;
        // Every stream but gzip's declares more than the limits allow.
        if (!std::string_view(c.archive).ends_with(".gz")) {
            ASSERT_GT((16u << 20) / fs::file_size(archive), 1000u);
        }
        auto listed = open_any(archive, Credentials{}, listing);
        if (c.bomb) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().detail_text(), ratio);
        } else {
            ASSERT_TRUE(listed) << listed.error().message();
            ASSERT_EQ(listed->entries().size(), 5u);
            EXPECT_EQ(listed->notes(), std::vector<std::string>{unread});
            for (const ListingRow& row : listed->entries())
                EXPECT_EQ(row.size, files.at(row.path).size()) << row.path;
        }
        auto once = open_to_read_through(archive, Credentials{}, listing);
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            limits.threads = threads;
            const fs::path out = t / "out" / c.archive / std::to_string(threads);
            auto tested = extract_any(*once, std::nullopt, limits, quiet, cancel);
            auto unpacked = extract_any(*once, out, limits, quiet, cancel);
            if (c.bomb) {
                ASSERT_FALSE(tested);
                EXPECT_EQ(tested.error().detail_text(), ratio);
                ASSERT_FALSE(unpacked);
                EXPECT_EQ(unpacked.error().detail_text(), ratio);
                EXPECT_TRUE(tree(out).empty());
                continue;
            }
            for (auto* report : {&tested, &unpacked})
                EXPECT_GT(read_to_cut(*report, threads, c.verified), 0u);
            EXPECT_EQ(tree(out), files);
        }
    }
}

// A tar of five small files followed by 32 MiB of zeros, compressed whole.
// What follows the end mark is no part of the archive: the listing stops a
// glance past the mark and says that more follows, unread (damage far in
// the tail goes unseen, as GNU tar and bsdtar leave it). A test and an
// unpacking read on to reach the stream's checks only within the limit on
// decoded bytes (here 8 MiB, the ratio of 10:1 being below it), say how far
// they read, and confirm only the files whose checks came before: those of
// an xz block or bzip2 block that closes before the tail is cut, none under
// one gzip member or zstd frame that runs on into it.
TEST(TarReader, WhatFollowsTheEndMarkIsReadOnlyWithinTheLimits) {
    TempDir t;
    const std::map<std::string, std::string> files = five_files_before_zeros(t.path(), "32M");
    const struct Case {
        const char* archive;
        const char* command;
        std::uint64_t verified;
        // Whether the listing leaves damage in the tail unseen: the bzip2
        // reader finds its blocks by scanning the compressed file ahead, and
        // meets damage there without decoding it.
        bool damage_unseen;
    } cases[] = {
        {"one.tar.gz", "gzip -c z.tar > one.tar.gz", 0, true},
        {"one.tar.zst", "zstd -q -1 -c z.tar > one.tar.zst", 0, true},
        {"blocks.tar.xz", "xz -T4 -1 --block-size=1MiB -c z.tar > blocks.tar.xz", 5, true},
        {"blocks.tar.bz2", "bzip2 -1 -c z.tar > blocks.tar.bz2", 5, false},
    };
    const std::string unread =
        "za znacznikiem końca archiwum tar są dalsze dane, których nie odczytano";
    ExtractLimits limits;
    limits.ratio_floor = 8 << 20;
    limits.max_ratio = 10;
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    const platform::ProcessorCount processors(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        const fs::path archive = t / c.archive;
        auto listed = open_any(archive, Credentials{});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->entries().size(), 5u);
        EXPECT_EQ(listed->notes(), std::vector<std::string>{unread});
        // Damage in the middle of the tail lies in what the listing leaves unread.
        if (c.damage_unseen) {
            std::string damaged = read_file(archive);
            damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
            write_file(t / "damaged" / c.archive, damaged);
            auto damaged_listing = open_any(t / "damaged" / c.archive, Credentials{});
            ASSERT_TRUE(damaged_listing) << damaged_listing.error().message();
            EXPECT_EQ(damaged_listing->notes(), std::vector<std::string>{unread});
        }
        auto once = open_to_read_through(archive, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            limits.threads = threads;
            const fs::path out = t / "out" / c.archive / std::to_string(threads);
            auto tested = extract_any(*once, std::nullopt, limits, quiet, cancel);
            auto unpacked = extract_any(*once, out, limits, quiet, cancel);
            for (auto* report : {&tested, &unpacked}) {
                // How far it read: past the limit by a piece at most.
                const std::uint64_t read = read_to_cut(*report, threads, c.verified);
                EXPECT_GT(read, 8u << 20);
                EXPECT_LE(read, 9u << 20);
            }
            EXPECT_EQ(tree(out), files);
        }
    }
}

// Both bombs through varlo-cli with its own limits: a sparse member that
// claims 1.2 GiB in a few hundred bytes, and 2,097,152 copies of one folder
// header (1 GiB of tar in 6 MB of gzip members). Unpacking stops with
// exit code 7 and the hint that lifts the limits, and writes no file (the
// folder it made stays, as folders made before any failure do);
// a test, which reads them through once without a listing first, stops at
// the same limits as the data comes, and so does a listing, which decodes
// them through as a test does (the claim stops it at its header).
TEST(TarReader, BombsStopVarloCliUnpackWithExitSeven) {
    TempDir t;
    ASSERT_EQ(sh(t.path(), "truncate -s 1200M holes && tar --sparse -cf - holes | gzip > ratio.tar.gz && "
                           "rm holes && mkdir d && tar --format=ustar -cf d.tar d && head -c 512 d.tar > b && "
                           "for i in $(seq 12); do cat b b > c && mv c b; done && gzip -c b > many.tar.gz && "
                           "for i in $(seq 9); do cat many.tar.gz many.tar.gz > c && mv c many.tar.gz; done && "
                           "head -c 1024 /dev/zero | gzip >> many.tar.gz && rm b d.tar && rmdir d"),
              0);
    const char* ratio =
        "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi --no-bomb-check)\n";
    const char* many = "archiwum ma ponad 2000000 pozycji (limity znosi --no-bomb-check)\n";
    const struct Case {
        const char* command;
        const char* archive;
        const char* message;
    } cases[] = {
        {"unpack", "ratio.tar.gz", ratio},
        {"unpack", "many.tar.gz", many},
        {"verify", "ratio.tar.gz", ratio},
        {"verify", "many.tar.gz", many},
        // A listing decodes the archive through as a test does.
        {"list", "ratio.tar.gz", ratio},
        {"list", "many.tar.gz", many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.archive);
        const fs::path out = t / (std::string(c.archive) + ".out");
        std::vector<std::string> args = {c.command, (t / c.archive).native()};
        if (std::string(c.command) == "unpack") args.insert(args.end(), {"-d", out.native()});
        const auto r = test::run_cli(args);
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (const auto& [name, content] : tree(out)) {
            EXPECT_EQ(content, "<dir>") << name;
        }
    }
    // Lifted, the listing shows what the sparse member claims.
    const auto lifted = test::run_cli({"list", (t / "ratio.tar.gz").native(), "--no-bomb-check"});
    EXPECT_EQ(lifted.exit_code, 0) << lifted.err;
    EXPECT_NE(lifted.out.find("holes"), std::string::npos) << lifted.out;
}

}  // namespace
}  // namespace varlo
