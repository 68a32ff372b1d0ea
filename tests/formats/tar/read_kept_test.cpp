// What an unpack of a damaged compressed tar leaves: every file whose data
// a failed check (an xz block's, a zstd frame's, a gzip member's, a bzip2
// block's) covered is removed, also one finished before the check was met;
// a file whose checks passed stays, whatever fails after them (an xz index,
// footer or stream header); a file of the user's is replaced only by data
// whose check passed, and left as it was by a failed or cut run; the same
// on one thread and on several, where files are written on lanes.
#include <bzlib.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;

constexpr const char* OLD = "plik użytkownika";

// The note of a failed unpack: the files it kept (`unconfirmed` of them
// never reached by a check), those a failed check removed, and the user's
// files it did not replace.
std::string note_of(std::size_t kept, std::size_t unconfirmed, std::size_t removed,
                    std::size_t not_replaced) {
    std::vector<std::string> parts;
    if (kept > 0) {
        std::string text = fmt::format(
            "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: {}", kept);
        if (unconfirmed > 0)
            text += fmt::format(
                ", w tym niepotwierdzone: {} (nie obejmuje ich żadna sprawdzona suma kontrolna)",
                unconfirmed);
        parts.push_back(text);
    }
    if (removed > 0)
        parts.push_back(
            fmt::format("Usunięto pliki objęte sprawdzeniem, które się nie powiodło: {}", removed));
    if (not_replaced > 0)
        parts.push_back(fmt::format(
            "Nie zastąpiono plików, których nowych danych nie potwierdziła suma kontrolna "
            "archiwum: {}",
            not_replaced));
    std::string note;
    for (const std::string& p : parts) note += (note.empty() ? "" : " ") + p + ".";
    return note;
}

// Five files of 100,000 random bytes (stored as they are by every
// compressor), one byte of f3.bin's data flipped; in overwrite mode, with
// the user's file at f3.bin (the damaged name) or at f1.bin (a name before
// it), or none. Under one block, frame or member the failed check covers
// all five: none stays and the user's file keeps its content. With blocks,
// frames or members of 100,000 bytes the check that fails covers the end
// of f2.bin and f3.bin: f2.bin, finished before the check, goes; f1.bin,
// whose check passed, stays and replaces the user's. A stream cut in
// f3.bin's data keeps f1.bin and f2.bin unconfirmed, and replaces nothing.
// The same at one thread and at four.
// The fixture of these tests: five files of 100,000 random bytes, f1.bin to
// f5.bin, in `t`/src and as `t`/a.tar, where each takes a header and its
// data padded to 512 bytes (ENTRY bytes); their contents by name.
constexpr std::size_t ENTRY = 100864;

std::map<std::string, std::string> five_files(const TempDir& t) {
    std::map<std::string, std::string> source;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = fmt::format("f{}.bin", i);
        source[name] = test::random_bytes(100000, 60 + i);
        write_file(t / "src" / name, source[name]);
    }
    EXPECT_EQ(
        sh(t.path(), "tar --format=ustar -cf a.tar -C src f1.bin f2.bin f3.bin f4.bin f5.bin"), 0);
    return source;
}

TEST(TarKept, AFailedCheckRemovesWhatItCoveredAndReplacesNothing) {
    TempDir t;
    std::map<std::string, std::string> source = five_files(t);
    // Made from a.tar in `t`.
    const char* pieces =
        "rm -f part* && split -b 100000 a.tar part && for p in part*; do {} -c $p >> {}; done";
    const struct Case {
        const char* name;
        std::string command;
        bool cut;        // cut inside f3.bin's data instead of damaged
        bool one_check;  // one check covers all five
    } cases[] = {
        {"one.tar.xz", "xz -1 -c a.tar > one.tar.xz", false, true},
        {"one.tar.zst", "zstd -q -1 -c a.tar > one.tar.zst", false, true},
        {"one.tar.gz", "gzip -c a.tar > one.tar.gz", false, true},
        {"blocks.tar.xz", "xz -1 -T2 --block-size=100000 -c a.tar > blocks.tar.xz", false, false},
        {"frames.tar.zst", fmt::format(fmt::runtime(pieces), "zstd -q -1", "frames.tar.zst"), false,
         false},
        {"members.tar.gz", fmt::format(fmt::runtime(pieces), "gzip", "members.tar.gz"), false,
         false},
        {"cut.tar.xz", "xz -1 -c a.tar > cut.tar.xz", true, true},
    };
    const std::string sample = source["f3.bin"].substr(50000, 64);
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        std::string bytes = read_file(t / c.name);
        const std::size_t at = bytes.find(sample);
        ASSERT_NE(at, std::string::npos) << "f3.bin is not stored as it is";
        if (c.cut) {
            bytes.resize(at);
        } else {
            bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x20);
        }
        const fs::path bad = t / "bad" / c.name;
        write_file(bad, bytes);
        auto once = open_to_read_through(bad, Credentials{});
        ASSERT_TRUE(once) << once.error().message();
        for (const char* mine : {"f3.bin", "f1.bin", ""}) {
            for (const std::uint64_t threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << "user's " << mine << ", threads " << threads);
                const fs::path out = t / "out";
                fs::remove_all(out);
                fs::create_directories(out);
                if (*mine) write_file(out / mine, OLD);
                ExtractLimits limits;
                limits.threads = threads;
                limits.conflict = ConflictPolicy::overwrite;
                auto unpacked = extract_any(*once, out, limits, quiet, cancel);
                ASSERT_FALSE(unpacked);
                EXPECT_EQ(unpacked.error().kind(), ErrorKind::corrupted)
                    << unpacked.error().message();
                // What stays, byte for byte: the run's files and the user's.
                std::map<std::string, std::string> expected;
                std::size_t kept = 0, unconfirmed = 0, removed = 0, not_replaced = 0;
                const auto user_at = [&](const std::string& name) { return name == mine; };
                if (c.cut) {
                    // f1.bin and f2.bin came whole; no check reached them.
                    for (const std::string name : {"f1.bin", "f2.bin"}) {
                        if (user_at(name)) {
                            ++not_replaced;
                        } else {
                            expected[name] = source[name];
                            ++kept;
                            ++unconfirmed;
                        }
                    }
                } else if (c.one_check) {
                    // All five came whole under the one check that failed.
                    for (const std::string name :
                         {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"})
                        ++(user_at(name) ? not_replaced : removed);
                } else {
                    // f1.bin's check passed: it stays, in the user's file's
                    // place too; f2.bin ends under the check that failed.
                    expected["f1.bin"] = source["f1.bin"];
                    ++kept;
                    ++(user_at("f2.bin") ? not_replaced : removed);
                }
                if (*mine && !expected.count(mine)) expected[mine] = OLD;
                EXPECT_EQ(tree(out), expected);
                EXPECT_EQ(unpacked.error().note(),
                          note_of(kept, unconfirmed, removed, not_replaced));
            }
        }
    }
}

// An unpack that fails on the calling thread and on four (files written on
// lanes) alike: as corrupted with `detail`, keeping exactly `kept` (names
// of `source`, byte for byte), none of them unconfirmed, and removing
// `removed` files a failed check covered.
void expect_unpack_fails(const fs::path& archive, const fs::path& out,
                         const std::map<std::string, std::string>& source,
                         const std::vector<std::string>& kept, std::size_t removed,
                         const std::string& detail) {
    auto once = open_to_read_through(archive, Credentials{});
    ASSERT_TRUE(once) << once.error().message();
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    std::map<std::string, std::string> expected;
    for (const std::string& name : kept) expected[name] = source.at(name);
    for (const std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        fs::remove_all(out);
        ExtractLimits limits;
        limits.threads = threads;
        auto unpacked = extract_any(*once, out, limits, quiet, cancel);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().kind(), ErrorKind::corrupted) << unpacked.error().message();
        EXPECT_EQ(unpacked.error().detail_text(), detail);
        EXPECT_EQ(tree(out), expected);
        EXPECT_EQ(unpacked.error().note(), note_of(kept.size(), 0, removed, 0));
    }
}

// Where xz's block checks passed, what fails after them covers none of
// their data: a later stream's damaged header (streams one after another,
// as appending and parallel writers make them), a damaged index or footer
// of the only stream or of an earlier one. The files whose data lies
// wholly under the blocks before it stay, byte for byte, as GNU tar keeps
// them; the run fails naming what failed, and the file it broke off in.
TEST(TarKept, DamageAfterPassedBlockChecksKeepsWhatTheyConfirmed) {
    TempDir t;
    const std::map<std::string, std::string> source = five_files(t);
    // Streams of 100,000 bytes of the tar, and the tar in two streams cut
    // inside f3.bin's data.
    ASSERT_EQ(sh(t.path(),
                 "split -b 100000 a.tar part && for p in part*; do xz -1 -c $p > $p.xz; done && "
                 "cat part*.xz > streams.tar.xz && "
                 "head -c 250000 a.tar | xz -1 > first.xz && tail -c +250001 a.tar | xz -1 > "
                 "second.xz && cat first.xz second.xz > two.tar.xz && "
                 "xz -1 -T2 --block-size=100000 -c a.tar > blocks.tar.xz"),
              0);
    // Where the index of the stream that ends at `end` starts: its footer
    // gives the index's size in fours, less one.
    const auto index_of = [](const std::string& bytes, std::size_t end) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        const std::size_t words = byte(end - 8) | byte(end - 7) << 8 | byte(end - 6) << 16 |
                                  static_cast<std::size_t>(byte(end - 5)) << 24;
        return end - 12 - (words + 1) * 4;
    };
    const std::size_t first_stream = fs::file_size(t / "first.xz");
    const std::size_t three_streams = fs::file_size(t / "partaa.xz") +
                                      fs::file_size(t / "partab.xz") +
                                      fs::file_size(t / "partac.xz");
    const std::string blocks = read_file(t / "blocks.tar.xz");
    const std::vector<std::string> two = {"f1.bin", "f2.bin"};
    const std::vector<std::string> all = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"};
    const struct Case {
        const char* name;
        const char* made;
        std::size_t at;  // the byte changed
        std::vector<std::string> kept;
        std::string detail;
    } cases[] = {
        // The second stream's header: its flags no longer match its CRC-32.
        {"later header", "two.tar.xz", first_stream + 7, two,
         "f3.bin: xz: nagłówek strumienia jest uszkodzony"},
        // The count of blocks of the only stream's index, then its footer's
        // flags.
        {"index", "blocks.tar.xz", index_of(blocks, blocks.size()) + 1, all,
         "xz: indeks strumienia jest uszkodzony"},
        {"footer", "blocks.tar.xz", blocks.size() - 3, all,
         "xz: stopka strumienia jest uszkodzona"},
        // The third stream's index: f2.bin ends under its block, which
        // passed; f3.bin goes on in the fourth stream.
        {"earlier index", "streams.tar.xz",
         index_of(read_file(t / "streams.tar.xz"), three_streams) + 1, two,
         "f3.bin: xz: indeks strumienia jest uszkodzony"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = read_file(t / c.made);
        ASSERT_LT(c.at, bytes.size());
        bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x04);
        const fs::path bad = t / "bad" / c.made;
        write_file(bad, bytes);
        // GNU tar keeps the same files whole.
        fs::remove_all(t / "gnu");
        fs::create_directories(t / "gnu");
        EXPECT_NE(sh(t.path(), "tar -xf 'bad/" + std::string(c.made) + "' -C gnu"), 0);
        const std::map<std::string, std::string> gnu = tree(t / "gnu");
        for (const std::string& name : c.kept) {
            ASSERT_TRUE(gnu.count(name)) << name;
            EXPECT_TRUE(gnu.at(name) == source.at(name)) << name;
        }
        expect_unpack_fails(bad, t / "out", source, c.kept, 0, c.detail);
    }
}

// The fourth of the members of these tests (gzip members or bzip2 streams
// of 100,000 bytes of a.tar) with the first byte changed that its decoder
// decodes whole, to a wrong header of f4.bin (2,592 bytes in), before the
// member's check fails; none when no byte does.
std::optional<std::string> header_breaking(const std::string& member, const std::string& header,
                                           bool bzip2) {
    for (std::size_t at = 10; at < member.size(); ++at) {
        std::string changed = member;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        std::string out(100001, '\0');
        bool check_failed = false;
        std::size_t made = 0;
        if (bzip2) {
            bz_stream z{};
            if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return std::nullopt;
            z.next_in = changed.data();
            z.avail_in = static_cast<unsigned>(changed.size());
            z.next_out = out.data();
            z.avail_out = static_cast<unsigned>(out.size());
            check_failed = BZ2_bzDecompress(&z) == BZ_DATA_ERROR;
            made = out.size() - z.avail_out;
            BZ2_bzDecompressEnd(&z);
        } else {
            z_stream z{};
            if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
            z.next_in = reinterpret_cast<Bytef*>(changed.data());
            z.avail_in = static_cast<uInt>(changed.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            check_failed = inflate(&z, Z_FINISH) == Z_DATA_ERROR && z.msg &&
                           std::string(z.msg) == "incorrect data check";
            made = out.size() - z.avail_out;
            inflateEnd(&z);
        }
        if (check_failed && made == 100000 && out.substr(3 * ENTRY - 300000, 512) != header)
            return changed;
    }
    return std::nullopt;
}

// A gzip member or bzip2 block whose check fails after it damaged a tar
// header: tar.gz of 100,000-byte members (gzip's own, and the tar writer's,
// which several threads decode side by side), tar.bz2 of one block per
// 100,000 bytes, a byte of the fourth changed so that it decodes to a wrong
// header of f4.bin and fails its check. The failed check is what the run
// tells, naming the file whose data it covered (f3.bin's end), which it
// removes.
TEST(TarKept, AFailedMemberCheckIsToldRatherThanTheHeaderItDamaged) {
    TempDir t;
    const std::map<std::string, std::string> source = five_files(t);
    const std::string header = read_file(t / "a.tar").substr(3 * ENTRY, 512);
    write_file(t / "ours.py",
               "import struct, zlib\n"
               "d = open('a.tar', 'rb').read()\n"
               "for n, i in enumerate(range(0, len(d), 100000)):\n"
               "    c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
               "    body = c.compress(d[i:i + 100000]) + c.flush()\n"
               "    open('part%d.ours' % n, 'wb').write(\n"
               "        bytes([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]) + body +\n"
               "        struct.pack('<II', zlib.crc32(d[i:i + 100000]), len(d[i:i + 100000])))\n");
    ASSERT_EQ(sh(t.path(),
                 "python3 ours.py && split -b 100000 a.tar part && for p in part??; do "
                 "gzip -c $p > $p.gz; bzip2 -9 -c $p > $p.bz2; done"),
              0);
    const struct Case {
        const char* made;
        std::vector<std::string> members;
        bool bzip2;
    } cases[] = {
        {"members.tar.gz",
         {"partaa.gz", "partab.gz", "partac.gz", "partad.gz", "partae.gz", "partaf.gz"},
         false},
        {"ours.tar.gz",
         {"part0.ours", "part1.ours", "part2.ours", "part3.ours", "part4.ours", "part5.ours"},
         false},
        {"blocks.tar.bz2",
         {"partaa.bz2", "partab.bz2", "partac.bz2", "partad.bz2", "partae.bz2", "partaf.bz2"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made);
        std::string bytes;
        for (const std::string& member : c.members) {
            if (member == c.members[3]) {
                const std::optional<std::string> broken =
                    header_breaking(read_file(t / member), header, c.bzip2);
                ASSERT_TRUE(broken) << "no change of " << member << " breaks the header";
                bytes += *broken;
            } else {
                bytes += read_file(t / member);
            }
        }
        write_file(t / "bad" / c.made, bytes);
        expect_unpack_fails(t / "bad" / c.made, t / "out", source, {"f1.bin", "f2.bin"}, 1,
                            "f3.bin: suma kontrolna sie nie zgadza");
    }
}

}  // namespace
}  // namespace varlo
