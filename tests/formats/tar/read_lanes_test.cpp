// The tar family's files made and written on lanes beside the walk of the
// decoded stream: the names are still placed in the archive's order (the
// conflict rule, unsafe names, a file that a later entry takes for a folder)
// with the outcome of one thread, a write that fails on a lane names its
// entry, and whatever stops the run leaves no file cut short.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;

// A tar.gz made by Python's tarfile: a name three times (the last after
// hundreds of files), a file whose name a later entry takes for a folder,
// names that may not be used, one with a hidden direction mark, a large
// file of several pieces and 300 small ones, made in `dir`.
fs::path lanes_archive(const fs::path& dir) {
    write_file(dir / "make.py", R"PY(
import io, random, tarfile
r = random.Random(7)
t = tarfile.open("lanes.tar.gz", "w:gz", format=tarfile.PAX_FORMAT)
def add(name, data=b"", kind=tarfile.REGTYPE):
    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data); i.mtime = 1700000000; i.mode = 0o644
    t.addfile(i, io.BytesIO(data))
add("d", kind=tarfile.DIRTYPE)
add("d/a.txt", b"pierwsze a")
add("big.bin", r.randbytes(3 << 20))
add("d/a.txt", b"drugie a")
add("x", b"plik x")
add("x/y.txt", b"pod plikiem")
add("../poza.txt", b"poza")
add("/abs.txt", b"od korzenia")
add("e\u202etxt.exe", b"znaki")
for k in range(300):
    add(f"many/f{k:03}", r.randbytes(r.randrange(0, 20000)))
add("d/a.txt", b"trzecie a")
add("keep.txt", b"z archiwum")
t.close()
)PY");
    EXPECT_EQ(sh(dir, "python3 make.py"), 0);
    return dir / "lanes.tar.gz";
}

const ProgressFn quiet = [](const Progress&) {};

Result<ExtractReport> unpack(const fs::path& archive, const fs::path& out,
                             const ExtractLimits& limits, const ProgressFn& progress,
                             const CancelFlag& cancel) {
    VARLO_TRY(OpenedArchive opened, open_to_read_through(archive, Credentials{}));
    return extract_any(opened, out, limits, progress, cancel);
}

// What a report says of the names (paths below `out`), for comparing runs.
std::map<std::string, std::string> names_of(const ExtractReport& r, const fs::path& out) {
    std::map<std::string, std::string> names;
    names["files"] = std::to_string(r.files);
    names["dirs"] = std::to_string(r.dirs);
    names["bytes"] = std::to_string(r.bytes);
    for (const auto& s : r.skipped) names["skipped"] += s + "|";
    for (const auto& [from, to] : r.renamed)
        names["renamed"] += from + ">" + fs::path(to).lexically_relative(out).native() + "|";
    for (const auto& s : r.unsafe_paths) names["unsafe"] += s + "|";
    for (const auto& s : r.suspicious) names["suspicious"] += s + "|";
    return names;
}

TEST(TarLanes, NamesArePlacedInTheArchivesOrderWhateverTheLanes) {
    TempDir t;
    const fs::path archive = lanes_archive(t.path());
    const struct {
        ConflictPolicy policy;
        std::map<std::string, std::string> expected;  // some of what the tree holds
    } cases[] = {
        {ConflictPolicy::rename,
         {{"d/a.txt", "przed"},
          {"d/a (2).txt", "pierwsze a"},
          {"d/a (3).txt", "drugie a"},
          {"d/a (4).txt", "trzecie a"},
          {"x", "plik x"},
          {"x (2)/y.txt", "pod plikiem"},
          {"keep (2).txt", "z archiwum"}}},
        {ConflictPolicy::skip, {{"d/a.txt", "przed"}, {"keep.txt", "przed"}, {"x", "plik x"}}},
        {ConflictPolicy::overwrite,
         {{"d/a.txt", "pierwsze a"},
          {"d/a (2).txt", "drugie a"},
          {"d/a (3).txt", "trzecie a"},
          {"keep.txt", "z archiwum"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        std::map<std::string, std::string> first_tree;
        std::map<std::string, std::string> first_names;
        // One thread writes on the walk's own thread; more write on lanes.
        for (const std::uint64_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            const fs::path out = t / ("out-" + std::to_string(static_cast<int>(c.policy)) + "-" +
                                      std::to_string(threads));
            write_file(out / "d/a.txt", "przed");
            write_file(out / "keep.txt", "przed");
            ExtractLimits limits;
            limits.threads = threads;
            limits.conflict = c.policy;
            CancelFlag cancel{false};
            auto report = unpack(archive, out, limits, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->files, 308u);
            EXPECT_EQ(report->unsafe_paths, (std::vector<std::string>{"../poza.txt", "/abs.txt"}));
            EXPECT_EQ(report->suspicious, (std::vector<std::string>{"e\u202etxt.exe"}));
            const auto got = tree(out);
            for (const auto& [name, content] : c.expected) {
                ASSERT_TRUE(got.count(name)) << name;
                EXPECT_EQ(got.at(name), content) << name;
            }
            for (const auto& [name, content] : got)
                EXPECT_EQ(name.find(".varlo-"), std::string::npos);
            if (threads == 1) {
                first_tree = got;
                first_names = names_of(*report, out);
            } else {
                EXPECT_EQ(got, first_tree);
                EXPECT_EQ(names_of(*report, out), first_names);
            }
        }
    }
}

// A file larger than the process may write fails on its lane (EFBIG, as a
// full disk does) while the walk has gone on to the files after it: the
// error names that file and its entry, as on one thread, and no part of
// it stays.
TEST(TarLanes, AWriteThatFailsOnALaneNamesItsEntry) {
    TempDir t;
    const fs::path archive = lanes_archive(t.path());
    for (const std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const fs::path out = t / ("out-" + std::to_string(threads));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit small { 1 << 20, 1 << 20 };
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(10);
            ExtractLimits limits;
            limits.threads = threads;
            CancelFlag cancel{false};
            auto r = unpack(archive, out, limits, quiet, cancel);
            if (r) ::_exit(11);
            const IoError* io = r.error().io_error();
            if (!io || io->code != EFBIG) ::_exit(12);
            if (r.error().message().find((out / "big.bin").native() + ", pozycja big.bin: ") ==
                std::string::npos)
                ::_exit(13);
            // The part written is removed with its temporary name.
            if (fs::exists(out / "big.bin")) ::_exit(14);
            if (fs::exists(out))
                for (const auto& e : fs::recursive_directory_iterator(out))
                    if (e.path().filename().native().starts_with(".varlo-")) ::_exit(15);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A cancellation seen as the walk reaches an entry (before, inside and
// after the large file's data) and a byte limit met at the large file, while
// the lanes write the files before it: the run ends with that error, every
// file it leaves is whole and where a whole run puts it, no temporary file
// stays, and nothing after the stop is written.
TEST(TarLanes, WhateverStopsTheWalkLeavesNoFileCutShort) {
    TempDir t;
    const fs::path archive = lanes_archive(t.path());
    CancelFlag never{false};
    auto whole = unpack(archive, t / "whole", ExtractLimits{}, quiet, never);
    ASSERT_TRUE(whole) << whole.error().message();
    const auto complete = tree(t / "whole");
    const struct {
        const char* cancel_at;  // the entry whose progress raises the flag
        std::uint64_t max_total;
        ErrorKind kind;
    } cases[] = {
        {"many/f150", 0, ErrorKind::cancelled},
        {"big.bin", 0, ErrorKind::cancelled},  // seen again as its data is read
        {"x", 0, ErrorKind::cancelled},
        {nullptr, 2 << 20, ErrorKind::limit},
    };
    for (const auto& c : cases) {
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(testing::Message()
                         << (c.cancel_at ? c.cancel_at : "limit") << ", threads " << threads);
            const fs::path out = t / "out";
            fs::remove_all(out);
            ExtractLimits limits;
            limits.threads = threads;
            limits.max_total = c.max_total;
            CancelFlag cancel{false};
            const ProgressFn progress = [&](const Progress& p) {
                if (c.cancel_at && p.current == c.cancel_at) cancel.store(true);
            };
            auto report = unpack(archive, out, limits, progress, cancel);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), c.kind) << report.error().message();
            for (const auto& [name, content] : tree(out)) {
                ASSERT_TRUE(complete.count(name)) << name;
                EXPECT_EQ(content, complete.at(name)) << name;
            }
            EXPECT_FALSE(fs::exists(out / "keep.txt"));
            EXPECT_FALSE(fs::exists(out / "many/f299"));
        }
    }
}

}  // namespace
}  // namespace varlo
