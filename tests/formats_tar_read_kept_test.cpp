// What an unpack of a damaged compressed tar leaves: every file whose data
// a failed check (an xz block's, a zstd frame's, a gzip member's) covered
// is removed, also one finished before the check was met; a file whose
// check passed stays; a file of the user's is replaced only by data whose
// check passed, and left as it was by a failed or cut run; the same on one
// thread and on several, where files are written on lanes.
#include <map>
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
                ", w tym niepotwierdzone: {} (suma kontrolna archiwum, która je obejmuje, nie "
                "została sprawdzona)",
                unconfirmed);
        parts.push_back(text);
    }
    if (removed > 0)
        parts.push_back(
            fmt::format("Usunięto pliki, których dane obejmuje suma kontrolna archiwum, która się "
                        "nie zgadza: {}",
                        removed));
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
TEST(TarKept, AFailedCheckRemovesWhatItCoveredAndReplacesNothing) {
    TempDir t;
    for (int i = 1; i <= 5; ++i)
        write_file(t / "src" / fmt::format("f{}.bin", i), test::random_bytes(100000, 60 + i));
    ASSERT_EQ(
        sh(t.path(), "tar --format=ustar -cf a.tar -C src f1.bin f2.bin f3.bin f4.bin f5.bin"), 0);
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
    std::map<std::string, std::string> source;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = fmt::format("f{}.bin", i);
        source[name] = read_file(t / "src" / name);
    }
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

}  // namespace
}  // namespace varlo
