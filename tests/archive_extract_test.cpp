// Own-format extraction and verification: names, conflicts, damage and
// tampering found on the way, cancellation, the limits against
// decompression bombs, links planted in the destination, and what stays on
// disk after each failure.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "core/formats/own/reader.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "tests/support/container_builder.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zero_bomb.h"

namespace varlo {
namespace {

using test::BuilderItem;
using test::ContainerSpec;
using test::TempDir;
using test::write_file;

// Every file and folder below `root` by its relative path; folders end in
// "/" and map to "". Temporary files show up like any other.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).native();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).native();
        else if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = test::read_file(e.path());
    }
    return out;
}

ContainerSpec plain(std::vector<BuilderItem> items) {
    ContainerSpec spec;
    spec.suite = Suite::none;
    spec.items = std::move(items);
    return spec;
}

std::string bytes_text(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

class ExtractTest : public ::testing::Test {
protected:
    fs::path build(const ContainerSpec& spec, const std::string& name = "a.varlo") {
        return test::write_single(t / name, test::build_container(spec).bytes);
    }

    // Through the own format's reader, whatever the file's name says.
    Result<OpenedArchive> open(const fs::path& path, bool encrypted = false) {
        Credentials c;
        if (encrypted) c.password = SecretBuffer::from_slice(std::string_view("haslo-testowe"));
        return own_format_reader()->open(path, ArchiveFormat::varlo, c, ListLimits{});
    }

    Result<ExtractReport> extract(const fs::path& path, std::optional<fs::path> dest,
                                  ExtractLimits limits = {}, const ProgressFn& progress = {},
                                  const CancelFlag* cancel = nullptr, bool encrypted = false) {
        auto a = open(path, encrypted);
        if (!a) return std::move(a).error();
        return extract_any(*a, dest, limits, progress, cancel ? *cancel : never);
    }

    static ExtractLimits policy(ConflictPolicy conflict) {
        ExtractLimits l;
        l.conflict = conflict;
        return l;
    }

    TempDir t;
    const fs::path out = t / "out";
    CancelFlag never{false};
};

// One run of a conflict table: a file of the archive was in the destination
// before the run (or not); the files the run leaves and what its report says.
struct ConflictCase {
    ConflictPolicy policy;
    bool existed;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> renamed;
    std::vector<std::string> skipped;
};

void expect_outcome(const Result<ExtractReport>& r, const fs::path& out, const ConflictCase& c) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(tree(out), c.files);
    EXPECT_EQ(r->renamed, c.renamed);
    EXPECT_EQ(r->skipped, c.skipped);
}

TEST_F(ExtractTest, ConflictPolicies) {
    // A.txt differs from a.txt only in letter case: on this file system that
    // is another name, never a clash; the second a.txt is one.
    ASSERT_TRUE(platform::names_are_case_sensitive());
    const fs::path a =
        build(plain({{"a.txt", "lower"}, {"A.txt", "upper"}, {"a.txt", "again"}, {"b.txt", "b"}}));
    const std::string a2 = (out / "a (2).txt").native();
    const std::string a3 = (out / "a (3).txt").native();
    // The file that may be there before the run is a.txt.
    const ConflictCase cases[] = {
        // A clash within the run is renamed under rename and overwrite alike.
        {ConflictPolicy::rename,
         false,
         {{"a.txt", "lower"}, {"A.txt", "upper"}, {"a (2).txt", "again"}, {"b.txt", "b"}},
         {{"a.txt", a2}},
         {}},
        {ConflictPolicy::overwrite,
         false,
         {{"a.txt", "lower"}, {"A.txt", "upper"}, {"a (2).txt", "again"}, {"b.txt", "b"}},
         {{"a.txt", a2}},
         {}},
        // A file from before the run is replaced only under overwrite.
        {ConflictPolicy::overwrite,
         true,
         {{"a.txt", "lower"}, {"A.txt", "upper"}, {"a (2).txt", "again"}, {"b.txt", "b"}},
         {{"a.txt", a2}},
         {}},
        {ConflictPolicy::rename,
         true,
         {{"a.txt", "old"},
          {"a (2).txt", "lower"},
          {"A.txt", "upper"},
          {"a (3).txt", "again"},
          {"b.txt", "b"}},
         {{"a.txt", a2}, {"a.txt", a3}},
         {}},
        {ConflictPolicy::skip,
         true,
         {{"a.txt", "old"}, {"A.txt", "upper"}, {"b.txt", "b"}},
         {},
         {"a.txt", "a.txt"}},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(std::string(to_name(c.policy)) + (c.existed ? " existing" : " empty"));
        fs::remove_all(out);
        if (c.existed) write_file(out / "a.txt", "old");
        auto r = extract(a, out, policy(c.policy));
        expect_outcome(r, out, c);
        if (!r) continue;
        // Skipped data is still checked.
        EXPECT_EQ(r->files, 4u);
        EXPECT_EQ(r->verified, 4u);
        EXPECT_EQ(r->destination, out);
    }
}

TEST_F(ExtractTest, VerifyingWritesNothing) {
    const std::string big = bytes_text(3 * 65536 + 5, 'x');
    const fs::path a = build(plain({{"d", "", true},
                                    {"d/big.bin", big},
                                    {"d/empty", ""},
                                    {"\u202Eevil.txt", "x"},
                                    {"e", "", true}}));
    std::vector<Progress> seen;
    auto r = extract(a, std::nullopt, {}, [&](const Progress& p) { seen.push_back(p); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(tree(t.path()),
              (std::map<std::string, std::string>{{"a.varlo", test::read_file(a)}}));
    EXPECT_FALSE(r->destination);
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->dirs, 2u);
    EXPECT_EQ(r->verified, 3u);
    EXPECT_EQ(r->bytes, big.size() + 1);
    EXPECT_TRUE(r->suspicious.empty());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().phase, ProgressPhase::verifying);
    EXPECT_EQ(seen.back().done, big.size() + 1);
    EXPECT_EQ(seen.back().threads, r->threads);
}

TEST_F(ExtractTest, WritesTreeTimesAndReadOnly) {
    const std::string big = bytes_text(2 * 65536 + 3, 'b');
    ContainerSpec spec = plain({{"d", "", true},
                                {"d/ro.txt", "read only"},
                                {"d/big.bin", big},
                                {"d/e/empty", ""},
                                {"pusty folder", "", true},
                                {"\u202Eevil.txt", "x"}});
    // 2024-03-07 09:05:00 UTC, with 100 ns ticks beyond the second.
    const std::uint64_t when = filetime_from_unix(1709802300, 0) + 1234567;
    spec.edit_manifest = [&](archive::Manifest& m) {
        for (auto& e : m.entries) {
            e.modified = when;
            if (e.path == "d/ro.txt")
                e.attributes = platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_ARCHIVE;
        }
    };
    const fs::path a = build(spec);
    std::vector<Progress> seen;
    auto r = extract(a, out, {}, [&](const Progress& p) { seen.push_back(p); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"d/", ""},
                                                             {"d/ro.txt", "read only"},
                                                             {"d/big.bin", big},
                                                             {"d/e/", ""},
                                                             {"d/e/empty", ""},
                                                             {"pusty folder/", ""},
                                                             {"\u202Eevil.txt", "x"}}));
    EXPECT_EQ(r->files, 4u);
    EXPECT_EQ(r->dirs, 2u);
    EXPECT_EQ(r->verified, 4u);
    EXPECT_EQ(r->suspicious, std::vector<std::string>{"\u202Eevil.txt"});
    EXPECT_EQ(seen.back().phase, ProgressPhase::unpacking);
    for (const char* p : {"d", "d/ro.txt", "d/big.bin", "pusty folder"}) {
        auto meta = platform::query_metadata(out / p);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->modified, when) << p;
    }
    auto ro = platform::query_metadata(out / "d/ro.txt");
    auto rw = platform::query_metadata(out / "d/big.bin");
    EXPECT_EQ(ro->attributes & platform::FILE_ATTRIBUTE_READONLY,
              platform::FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(rw->attributes & platform::FILE_ATTRIBUTE_READONLY, 0u);
}

// With no bytes to count, progress counts the entries, and reaches its end.
TEST_F(ExtractTest, OnlyEmptyFilesAndFolders) {
    const fs::path a = build(plain({{"e1", ""}, {"d", "", true}, {"d/e2", ""}}));
    for (const bool testing : {false, true}) {
        SCOPED_TRACE(testing);
        std::vector<Progress> seen;
        auto r = extract(a, testing ? std::nullopt : std::optional<fs::path>(out), {},
                         [&](const Progress& p) { seen.push_back(p); });
        ASSERT_TRUE(r) << r.error().message();
        if (!testing) {
            EXPECT_EQ(tree(out),
                      (std::map<std::string, std::string>{{"e1", ""}, {"d/", ""}, {"d/e2", ""}}));
        }
        EXPECT_EQ(r->files, 2u);
        EXPECT_EQ(r->verified, 2u);
        EXPECT_EQ(r->bytes, 0u);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().total, 3u);
        EXPECT_EQ(seen.back().done, 3u);
        for (const Progress& p : seen) EXPECT_LE(p.done, p.total);
    }
}

// A 586-byte list naming f 10,000 times: each copy tries one numbered
// name, and all come out numbered in the list's order.
TEST_F(ExtractTest, AListThatRepeatsANameCostsOneTryACopy) {
    const fs::path a = build(plain(std::vector<BuilderItem>(10000, BuilderItem{"f", ""})));
    std::uint64_t tried = 0;
    set_numbered_name_trace_for_tests([&](const fs::path&) { ++tried; });
    auto r = extract(a, out);
    set_numbered_name_trace_for_tests({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->files, 10000u);
    EXPECT_EQ(r->renamed.size(), 9999u);
    EXPECT_EQ(tried, 9999u);
    EXPECT_TRUE(fs::exists(out / "f (10000)"));
    EXPECT_FALSE(fs::exists(out / "f (10001)"));
}

TEST_F(ExtractTest, MarkOfTheWebGoesToEveryWrittenFile) {
    ContainerSpec spec = plain({{"x.txt", "x"}, {"ro.txt", "r"}, {"empty", ""}});
    spec.edit_manifest = [](archive::Manifest& m) {
        m.entries[1].attributes =
            platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_ARCHIVE;
    };
    const fs::path a = build(spec);
    constexpr const char* ORIGIN = "user.xdg.origin.url";
    const std::string url = "https://example.org/a.varlo";
    if (::setxattr(a.c_str(), ORIGIN, url.data(), url.size(), 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system refuses user extended attributes";
    auto r = extract(a, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->motw_applied, 3u);
    EXPECT_EQ(r->motw_failed, 0u);
    for (const char* f : {"x.txt", "ro.txt", "empty"}) {
        char buf[128] = {};
        const ssize_t n = ::getxattr((out / f).c_str(), ORIGIN, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), url) << f;
    }
    // The read-only file took the mark before it lost its write permission.
    auto ro = platform::query_metadata(out / "ro.txt");
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->attributes & platform::FILE_ATTRIBUTE_READONLY,
              platform::FILE_ATTRIBUTE_READONLY);
    // Without a mark on the archive, nothing is counted.
    fs::remove_all(out);
    ASSERT_EQ(::removexattr(a.c_str(), ORIGIN), 0);
    auto plain_run = extract(a, out);
    ASSERT_TRUE(plain_run);
    EXPECT_EQ(plain_run->motw_applied, 0u);
    EXPECT_EQ(plain_run->motw_failed, 0u);
}

TEST_F(ExtractTest, UnsafeNameEndsTheRunBeforeAnythingIsWritten) {
    for (const char* name : {"CON.txt", "d/../x", "d/lpt1.log", "a:b"}) {
        SCOPED_TRACE(name);
        fs::remove_all(out);
        const fs::path a = build(plain({{"first.txt", "1"}, {"d", "", true}, {name, "bad"}}));
        auto r = extract(a, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::unsafe_path);
        EXPECT_EQ(r.error().detail_text(), name);
        EXPECT_TRUE(fs::is_directory(out));
        EXPECT_TRUE(tree(out).empty());
    }
}

TEST_F(ExtractTest, ANameThatIsBothAFileAndAFolderIsRefusedBeforeAnythingIsWritten) {
    const std::string detail = "spis plików ma plik i folder o tej samej nazwie: a";
    const struct Case {
        std::vector<BuilderItem> items;
        bool refused;
    } cases[] = {
        {{{"a", "file"}, {"a/b", "below"}}, true},
        {{{"a/b/c", "deep"}, {"a", "file"}}, true},  // no entry for a/b itself
        {{{"a", "file"}, {"a", "", true}}, true},
        {{{"a", "", true}, {"x", "1"}, {"a", "file"}}, true},
        // Names that only look alike are fine.
        {{{"a", "file"}, {"a-b/c", "1"}, {"a.d/e", "2"}, {"ab/f", "3"}}, false},
        {{{"A", "file"}, {"a/b", "1"}}, false},
        {{{"a", "", true}, {"a/b", "1"}, {"a", "", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items.front().path + " .. " + c.items.back().path);
        const fs::path a = build(plain(c.items));
        for (const std::optional<fs::path>& dest :
             {std::optional<fs::path>(), std::optional(out)}) {
            fs::remove_all(out);
            auto r = extract(a, dest);
            if (!c.refused) {
                EXPECT_TRUE(r) << r.error().message();
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(r.error().detail_text(), detail);
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(ExtractTest, ANameTakenAfterPlanningIsNeverReplaced) {
    // b.txt is free when the run plans its targets and taken by someone else
    // before b.txt is written: at the first progress report, which comes
    // after a.txt's first block and so before the run reaches b.txt (a.txt
    // spans two blocks; with one, b.txt could already be on its way to the
    // disk when the intruder writes it).
    const std::string first = bytes_text(ContainerSpec{}.block_size + 100, 'a');
    const fs::path a = build(plain({{"a.txt", first}, {"b.txt", "from the archive"}}));
    const std::string b2 = (out / "b (2).txt").native();
    // The file that may be there before the run is b.txt.
    const ConflictCase cases[] = {
        {ConflictPolicy::rename,
         false,
         {{"a.txt", first}, {"b.txt", "intruder"}, {"b (2).txt", "from the archive"}},
         {{"b.txt", b2}},
         {}},
        {ConflictPolicy::overwrite,
         false,
         {{"a.txt", first}, {"b.txt", "intruder"}, {"b (2).txt", "from the archive"}},
         {{"b.txt", b2}},
         {}},
        {ConflictPolicy::skip, false, {{"a.txt", first}, {"b.txt", "intruder"}}, {}, {"b.txt"}},
        // Planned to replace: it replaces whatever is there by then.
        {ConflictPolicy::overwrite,
         true,
         {{"a.txt", first}, {"b.txt", "from the archive"}},
         {},
         {}},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(std::string(to_name(c.policy)) + (c.existed ? " existed" : ""));
        // The destination is there before the run: in a folder the run makes,
        // a file is created under its own name at once, and a name taken
        // after that is the intruder's doing, not a replacement by the run.
        fs::remove_all(out);
        fs::create_directories(out);
        if (c.existed) write_file(out / "b.txt", "old");
        bool planted = false;
        auto r = extract(a, out, policy(c.policy), [&](const Progress&) {
            if (planted) return;
            planted = true;
            write_file(out / "b.txt", "intruder");
        });
        expect_outcome(r, out, c);
        if (r) {
            EXPECT_EQ(r->verified, 2u);
        }
    }
}

TEST_F(ExtractTest, AWriteThatFailsNamesTheFile) {
    // A file larger than the process may write: the write fails (EFBIG) as
    // a full disk does, and the error says which file.
    const fs::path a = build(plain({{"d", "", true}, {"d/big.bin", bytes_text(300000, 'w')}}));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small { 100000, 100000 };
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(10);
        auto r = extract(a, out);
        if (r) ::_exit(11);
        const IoError* io = r.error().io_error();
        if (!io || io->code != EFBIG) ::_exit(12);
        const std::string message = r.error().message();
        if (message.find((out / "d/big.bin").native() + ": ") == std::string::npos) ::_exit(13);
        // The part written is removed with its temporary name.
        for (const auto& e : fs::directory_iterator(out / "d"))
            if (e.path().filename().native().starts_with(".varlo-")) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ExtractTest, FilesReachTheirFoldersWhateverTheWritersAndTheOrder) {
    // Files are made on the run's lanes, each keeping the folder of its last
    // file open for the next: a list that goes back and forth between
    // folders, files of many frames beside empty ones, and a file replacing
    // one that was there before come out the same for any number of writers.
    const std::string many = bytes_text(5 * 4096 + 17, 'm');
    const std::string two = bytes_text(2 * 4096, 't');
    ContainerSpec spec = plain({{"a", "", true},
                                {"b", "", true},
                                {"a/c", "", true},
                                {"a/1.bin", many},
                                {"b/1.txt", "b one"},
                                {"a/2.txt", ""},
                                {"a/c/1.bin", two},
                                {"b/2.bin", many + "2"},
                                {"a/3.txt", "a three"},
                                {"top.txt", "top"}});
    spec.block_size = 4096;
    const fs::path a = build(spec);
    const std::map<std::string, std::string> expected = {
        {"a/", ""},           {"b/", ""},         {"a/c/", ""},       {"a/1.bin", many},
        {"b/1.txt", "b one"}, {"a/2.txt", ""},    {"a/c/1.bin", two}, {"b/2.bin", many + "2"},
        {"a/3.txt", "a three"}, {"top.txt", "top"}};
    for (std::uint64_t threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(fmt::format("threads {}", threads));
        fs::remove_all(out);
        write_file(out / "b/1.txt", "old");
        ExtractLimits limits = policy(ConflictPolicy::overwrite);
        limits.threads = threads;
        auto r = extract(a, out, limits);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(tree(out), expected);
        EXPECT_EQ(r->files, 7u);
        EXPECT_EQ(r->verified, 7u);
        EXPECT_EQ(r->bytes, 2 * many.size() + 1 + two.size() + 5 + 7 + 3);
    }
}

// Byte surgery on a built container: the offsets of each data frame.
struct Surgery {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> frames;
    std::uint64_t manifest_offset = 0;

    explicit Surgery(const test::BuiltContainer& built)
        : bytes(built.bytes), manifest_offset(built.manifest_offset) {
        std::uint64_t at = built.header.length();
        while (at < manifest_offset) {
            frames.push_back(at);
            at += FrameHeader::SIZE + header(frames.size() - 1).payload_len;
        }
    }
    FrameHeader header(std::size_t i) const {
        return FrameHeader::parse(std::span(bytes).subspan(frames[i]).first<FrameHeader::SIZE>());
    }
    void set_header(std::size_t i, const FrameHeader& h) {
        const auto b = h.to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(frames[i]));
    }
    // The data frames in the order given (a frame may come twice or not at
    // all), the file list after them and the trailer set to match.
    void reorder(const std::vector<std::size_t>& order) {
        std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frames[0]));
        for (const std::size_t i : order) {
            const std::uint64_t end = i + 1 < frames.size() ? frames[i + 1] : manifest_offset;
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(frames[i]),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        const std::uint64_t list_at = out.size();
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(manifest_offset), bytes.end());
        const auto tb = Trailer{list_at, out.size()}.to_bytes();
        std::copy(tb.begin(), tb.end(), out.end() - Trailer::SIZE);
        bytes = std::move(out);
    }
    // Flips one payload byte and writes a CRC that matches again.
    void flip_payload(std::size_t i) {
        FrameHeader h = header(i);
        const auto payload = std::span(bytes).subspan(frames[i] + FrameHeader::SIZE, h.payload_len);
        payload[h.payload_len / 2] ^= 0x01;
        h.crc = h.checksum(payload);
        set_header(i, h);
    }
};

TEST_F(ExtractTest, ChangedDataIsListedAsMismatchedAndNeverReplacesAFile) {
    ContainerSpec spec = plain({{"x.txt", "original content"}, {"y.txt", "y"}});
    spec.compress = false;
    Surgery s(test::build_container(spec));
    s.flip_payload(0);
    const fs::path a = test::write_single(t / "a.varlo", s.bytes);

    auto r = extract(a, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mismatched, std::vector<std::string>{"x.txt"});
    EXPECT_EQ(r->verified, 1u);
    EXPECT_EQ(r->files, 2u);
    // Written as it came, next to the sound file.
    EXPECT_EQ(tree(out).size(), 2u);
    EXPECT_NE(test::read_file(out / "x.txt"), "original content");

    // Over an existing file the changed data gives way: the old file stays.
    fs::remove_all(out);
    write_file(out / "x.txt", "kept");
    auto over = extract(a, out, policy(ConflictPolicy::overwrite));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->mismatched, std::vector<std::string>{"x.txt"});
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"x.txt", "kept"}, {"y.txt", "y"}}));

    auto verified = extract(a, std::nullopt);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->mismatched, std::vector<std::string>{"x.txt"});
}

TEST_F(ExtractTest, FilesOfManyFramesAreHashedInOrderWhateverTheWorkers) {
    // Files are hashed on the decode workers, each file's frames in order
    // while other files go on beside it. Changed data in the first, a
    // middle or the last frame of a file is caught at every worker count,
    // the file never replaces the one there before, and the files around
    // it still verify. A frame that fails its CRC ends the run as damage,
    // never as a cancellation, even when later frames were waiting for it.
    const std::string a = bytes_text(4 * 65536 - 3, 'a');
    const std::string b = bytes_text(4 * 65536, 'b');
    ContainerSpec spec = plain({{"a.bin", a}, {"b.bin", b}, {"c.txt", "c"}});
    spec.compress = false;
    const test::BuiltContainer built = test::build_container(spec);
    // Frames: a.bin 0-3, b.bin 4-7, c.txt 8.
    const struct {
        std::optional<std::size_t> changed;  // frame given other data with a good CRC
        std::optional<std::size_t> damaged;  // frame whose CRC fails
        std::vector<std::string> mismatched;
    } cases[] = {
        {std::nullopt, std::nullopt, {}},
        {0, std::nullopt, {"a.bin"}},
        {5, std::nullopt, {"b.bin"}},
        {7, std::nullopt, {"b.bin"}},
        {std::nullopt, 5, {}},
    };
    for (const auto& c : cases) {
        Surgery s(built);
        if (c.changed) s.flip_payload(*c.changed);
        if (c.damaged) s.bytes[s.frames[*c.damaged] + FrameHeader::SIZE + 10] ^= 0x40;
        const fs::path path = test::write_single(t / "m.varlo", s.bytes);
        for (std::uint64_t threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(fmt::format("changed {} damaged {} threads {}", c.changed.value_or(99),
                                     c.damaged.value_or(99), threads));
            fs::remove_all(out);
            write_file(out / "a.bin", "old a");
            write_file(out / "b.bin", "old b");
            ExtractLimits limits = policy(ConflictPolicy::overwrite);
            limits.threads = threads;
            auto r = extract(path, out, limits);
            if (c.damaged) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), ErrorKind::corrupted) << r.error().message();
                EXPECT_EQ(test::read_file(out / "b.bin"), "old b");
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->mismatched, c.mismatched);
            EXPECT_EQ(r->verified, 3u - c.mismatched.size());
            const std::map<std::string, std::string> expected = {
                {"a.bin", c.mismatched == std::vector<std::string>{"a.bin"} ? "old a" : a},
                {"b.bin", c.mismatched == std::vector<std::string>{"b.bin"} ? "old b" : b},
                {"c.txt", "c"}};
            EXPECT_EQ(tree(out), expected);

            auto tested = extract(path, std::nullopt, ExtractLimits::for_verify(threads));
            ASSERT_TRUE(tested) << tested.error().message();
            EXPECT_EQ(tested->mismatched, c.mismatched);
        }
    }
}

TEST_F(ExtractTest, FramesOutOfPlaceAndStrayBytes) {
    ContainerSpec spec = plain({{"x.bin", bytes_text(3 * 65536, 'x')}});
    const test::BuiltContainer built = test::build_container(spec);
    const struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> make;
        ErrorKind kind;
        std::string detail;
    } cases[] = {
        {"index",
         [&] {
             Surgery s(built);
             FrameHeader h = s.header(1);
             h.index = 2;
             s.set_header(1, h);
             return s.bytes;
         },
         ErrorKind::tampered, "ramka 1 jest nie na swoim miejscu"},
        {"kind",
         [&] {
             Surgery s(built);
             FrameHeader h = s.header(0);
             h.kind = static_cast<std::uint8_t>(FrameKind::file_list);
             s.set_header(0, h);
             return s.bytes;
         },
         ErrorKind::tampered, "ramka 0 jest nie na swoim miejscu"},
        {"size",
         [&] {
             Surgery s(built);
             FrameHeader h = s.header(2);
             h.raw_len = spec.block_size + 1;
             s.set_header(2, h);
             return s.bytes;
         },
         ErrorKind::corrupted, "ramka 2 ma niedozwolony rozmiar"},
        {"stray bytes before the file list",
         [&] {
             Surgery s(built);
             const std::vector<std::uint8_t> stray = {1, 2, 3, 4, 5};
             s.bytes.insert(s.bytes.begin() + static_cast<std::ptrdiff_t>(s.manifest_offset),
                            stray.begin(), stray.end());
             const Trailer tr{s.manifest_offset + stray.size(), s.bytes.size()};
             const auto tb = tr.to_bytes();
             std::copy(tb.begin(), tb.end(), s.bytes.end() - Trailer::SIZE);
             return s.bytes;
         },
         ErrorKind::tampered, "miedzy danymi a spisem plikow sa obce bajty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a = test::write_single(t / "a.varlo", c.make());
        for (const std::optional<fs::path>& dest :
             {std::optional<fs::path>(), std::optional(out)}) {
            fs::remove_all(out);
            auto r = extract(a, dest);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().detail_text(), c.detail);
            EXPECT_TRUE(tree(out).empty());  // no partial file, no temporary file
        }
    }
}

TEST_F(ExtractTest, TamperedFrameLeavesTheOverwrittenFileIntact) {
    ContainerSpec spec;
    spec.items = {{"first.txt", "first"}, {"big.bin", bytes_text(4 * 65536, 'q')}};
    Surgery s(test::build_container(spec));
    s.flip_payload(2);
    const fs::path a = test::write_single(t / "a.varlo", s.bytes);
    write_file(out / "big.bin", "original");
    for (std::uint64_t threads : {1u, 4u}) {
        ExtractLimits l = policy(ConflictPolicy::overwrite);
        l.threads = threads;
        auto r = extract(a, out, l, {}, nullptr, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::tampered);
        // The file finished before the damage stays; the original is untouched.
        EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"first.txt", "first"},
                                                                 {"big.bin", "original"}}));
    }
}

TEST_F(ExtractTest, DamageAmongSmallFramesIsFoundAtItsFrame) {
    // Runs of small frames travel through the workers in batches. Whatever
    // befalls one frame in the middle of a batch is found at that frame, as
    // when frames went one by one: changed data fails only its own file's
    // digest; a broken frame ends the run with its own error once every
    // file before it is written; a frame moved, repeated or missing is
    // refused at its place; a cancel stops the run. No file is ever
    // replaced by anything but its own content, at any worker count.
    std::vector<BuilderItem> items;
    std::vector<std::pair<std::string, std::size_t>> last_frames;  // name, its last frame
    for (std::size_t i = 0; i < 40; ++i) {
        if (i == 20) {
            // Three full frames and a small tail (frame 23), batched with
            // the small files after it.
            items.push_back({"s20-big.bin", bytes_text(3 * 4096 + 100, 'B')});
            last_frames.emplace_back("s20-big.bin", 23);
        }
        items.push_back({fmt::format("s{:02}.txt", i), bytes_text(60 + 9 * i, static_cast<char>('a' + i % 20))});
        last_frames.emplace_back(items.back().path, i < 20 ? i : i + 4);
    }
    std::map<std::string, std::string> content;
    for (const BuilderItem& item : items) content[item.path] = item.content;
    ContainerSpec spec = plain(items);
    spec.block_size = 4096;
    spec.compress = false;
    const test::BuiltContainer built = test::build_container(spec);
    ContainerSpec sealed_spec = spec;
    sealed_spec.suite = Suite::aes256;
    const test::BuiltContainer sealed = test::build_container(sealed_spec);

    std::vector<std::size_t> in_order(44);
    std::iota(in_order.begin(), in_order.end(), std::size_t{0});
    std::vector<std::size_t> moved = in_order, repeated = in_order, missing = in_order;
    std::swap(moved[30], moved[31]);
    repeated.insert(repeated.begin() + 31, 30);
    missing.erase(missing.begin() + 30);

    const struct Case {
        const char* what;
        const test::BuiltContainer& from;
        std::function<void(Surgery&)> spoil;
        std::vector<std::string> mismatched;
        std::optional<ErrorKind> kind;
        std::string detail;  // empty: not compared
        // The frame the run ends at when every file before it is written for sure.
        std::optional<std::size_t> ends_at;
        bool cancel = false;
    } cases[] = {
        {"sound", built, [](Surgery&) {}, {}, {}, "", {}},
        {"changed small file", built, [](Surgery& s) { s.flip_payload(10); }, {"s10.txt"}, {}, "", {}},
        {"changed tail of a large file", built, [](Surgery& s) { s.flip_payload(23); },
         {"s20-big.bin"}, {}, "", {}},
        {"broken frame", built,
         [](Surgery& s) { s.bytes[s.frames[30] + FrameHeader::SIZE + 5] ^= 0x40; }, {},
         ErrorKind::corrupted, "suma CRC32C ramki 30 sie nie zgadza (uszkodzony nosnik?)", 30},
        {"tampered frame", sealed, [](Surgery& s) { s.flip_payload(30); }, {},
         ErrorKind::tampered, "", 30},
        {"frame moved", built, [&](Surgery& s) { s.reorder(moved); }, {}, ErrorKind::tampered,
         "ramka 30 jest nie na swoim miejscu", {}},
        {"frame repeated", built, [&](Surgery& s) { s.reorder(repeated); }, {},
         ErrorKind::tampered, "ramka 31 jest nie na swoim miejscu", {}},
        {"frame missing", built, [&](Surgery& s) { s.reorder(missing); }, {},
         ErrorKind::tampered, "ramka 30 jest nie na swoim miejscu", {}},
        {"cancelled", built, [](Surgery&) {}, {}, ErrorKind::cancelled, "", {}, true},
    };
    for (const Case& c : cases) {
        Surgery s(c.from);
        c.spoil(s);
        const fs::path path = test::write_single(t / "s.varlo", s.bytes);
        const bool sealed_case = &c.from == &sealed;
        for (std::uint64_t threads : {1u, 8u}) {
            for (const bool testing : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, threads {}, {}", c.what, threads,
                                         testing ? "verify" : "unpack"));
                fs::remove_all(out);
                for (const auto& [name, data] : content) write_file(out / name, "old");
                ExtractLimits limits = testing ? ExtractLimits::for_verify(threads)
                                               : policy(ConflictPolicy::overwrite);
                limits.threads = threads;
                CancelFlag cancel{false};
                auto r = extract(
                    path, testing ? std::nullopt : std::optional(out), limits,
                    [&](const Progress&) {
                        if (c.cancel) cancel.store(true);
                    },
                    &cancel, sealed_case);
                if (!c.kind) {
                    ASSERT_TRUE(r) << r.error().message();
                    EXPECT_EQ(r->mismatched, c.mismatched);
                    EXPECT_EQ(r->verified, content.size() - c.mismatched.size());
                } else {
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error().kind(), *c.kind) << r.error().message();
                    if (!c.detail.empty()) {
                        EXPECT_EQ(r.error().detail_text(), c.detail);
                    }
                }
                // Every name holds its own content or the old one, and
                // nothing else is left (no temporary file).
                std::map<std::string, std::string> expected = content;
                const auto left = tree(out);
                for (const auto& [name, last] : last_frames) {
                    const bool mismatched = std::ranges::count(c.mismatched, name) > 0;
                    const bool may_be_written =
                        left.count(name) && left.at(name) == content.at(name);
                    if (testing || mismatched)
                        expected[name] = "old";
                    else if (c.kind && c.ends_at)
                        expected[name] = last < *c.ends_at ? content.at(name) : "old";
                    else if (c.kind)  // where the run stopped depends on the threads
                        expected[name] = may_be_written ? content.at(name) : "old";
                }
                EXPECT_EQ(left, expected);
            }
        }
    }
}

TEST_F(ExtractTest, CancelPartWay) {
    const std::string big = bytes_text(40 * 4096, 'c');
    ContainerSpec spec = plain({{"a-small.txt", "small"}, {"big.bin", big}});
    spec.block_size = 4096;
    const fs::path a = build(spec);
    write_file(out / "big.bin", "original");
    for (std::uint64_t threads : {1u, 3u}) {
        CancelFlag cancel{false};
        std::uint64_t calls = 0;
        ExtractLimits l = policy(ConflictPolicy::overwrite);
        l.threads = threads;
        auto r = extract(
            a, out, l,
            [&](const Progress& p) {
                ++calls;
                if (p.done > 4096) cancel.store(true);
            },
            &cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
        EXPECT_LT(calls, 40u);
        EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"a-small.txt", "small"},
                                                                 {"big.bin", "original"}}));
    }
}

TEST_F(ExtractTest, BombLimitsBeforeAndDuringTheRun) {
    constexpr std::uint32_t BLOCK = 65536;
    const fs::path honest = t / "honest.varlo";
    const fs::path lying = t / "lying.varlo";
    test::write_zero_bomb(honest, {8, 4, BLOCK, true});
    test::write_zero_bomb(lying, {8, 4, BLOCK, false});
    const std::uint64_t total = 8 * 4 * BLOCK;

    ExtractLimits ratio;  // the standard ratio above a floor of 256 KiB
    ratio.ratio_floor = 262144;
    ratio.max_ratio = 10;
    ExtractLimits entries;
    entries.max_entries = 7;
    ExtractLimits cap;
    cap.max_total = total - 1;
    const std::string ratio_text = "stopien kompresji ponad 10:1 - wyglada na bombe zip";
    for (const auto& [limits, detail] : std::vector<std::pair<ExtractLimits, std::string>>{
             {ratio, ratio_text},
             {entries, "archiwum ma ponad 7 pozycji"},
             {cap, "rozpakowane dane przekroczyly limit " + std::to_string(total - 1) + " B"}}) {
        SCOPED_TRACE(detail);
        fs::remove_all(out);
        auto r = extract(honest, out, limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::limit);
        EXPECT_EQ(r.error().detail_text(), detail);
        EXPECT_FALSE(fs::exists(out));  // stopped before anything was written
        auto tested = extract(honest, std::nullopt, limits);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().detail_text(), detail);
    }

    // Sizes listed as 0 pass the first test; the data itself is stopped,
    // and no file of the run is left under the name it was being written to.
    auto r = extract(lying, out, ratio);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(), ratio_text);
    for (const auto& [name, content] : tree(out)) {
        EXPECT_EQ(name.rfind("zera-", 0), 0u) << name;
        EXPECT_EQ(content.size(), 4u * BLOCK) << name;
    }

    fs::remove_all(out);
    const ExtractLimits none = ExtractLimits::unlimited(2, ConflictPolicy::rename);
    for (const fs::path& a : {honest, lying}) {
        auto ok = extract(a, out / a.stem(), none);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(ok->files, 8u);
        EXPECT_EQ(ok->verified, 8u);
        EXPECT_EQ(ok->bytes, total);
    }
}

TEST_F(ExtractTest, LinksInTheDestinationAreNotFollowed) {
    const fs::path a =
        build(plain({{"d", "", true}, {"d/x.txt", "x"}, {"y.txt", "new"}, {"z.txt", "z"}}));
    const fs::path elsewhere = t / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(t / "secret.txt", "secret");

    // A folder that is a link: the entry is unsafe and nothing is written.
    fs::create_directories(out);
    fs::create_directory_symlink(elsewhere, out / "d");
    auto r = extract(a, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unsafe_path);
    EXPECT_EQ(r.error().detail_text(), "d");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(tree(out).size(), 1u);

    // A file that is a link is replaced (overwrite) or kept (rename); its
    // target is never written.
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_symlink(t / "secret.txt", out / "y.txt");
    auto renamed = extract(a, out, policy(ConflictPolicy::rename));
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(test::read_file(out / "y (2).txt"), "new");
    EXPECT_TRUE(fs::is_symlink(out / "y.txt"));
    auto replaced = extract(a, out, policy(ConflictPolicy::overwrite));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(fs::is_symlink(out / "y.txt"));
    EXPECT_EQ(test::read_file(out / "y.txt"), "new");
    EXPECT_EQ(test::read_file(t / "secret.txt"), "secret");
}

// One file read alone through the reader: its frames in order, one piece
// each, the whole held against its digest; the taker's error and a cancel
// end the read where they come.
TEST_F(ExtractTest, OneEntryReadAloneFrameByFrame) {
    const std::string content = bytes_text(2500, 'a');
    ContainerSpec spec = plain({{"d", "", true}, {"d/a.txt", content}, {"b.txt", "drugi"}});
    spec.block_size = 1024;
    const fs::path good = build(spec);
    ContainerSpec spoilt = spec;
    spoilt.edit_manifest = [](archive::Manifest& m) { m.entries[1].sha256 = std::string(64, '0'); };
    const fs::path forged = build(spoilt, "forged.varlo");

    struct Read {
        Status status;
        std::vector<std::string> pieces;
    };
    const auto read = [](const fs::path& path, std::string_view name, std::size_t fail_at,
                         bool cancelled) {
        Read out;
        auto opened = own_format_reader()->open(path, ArchiveFormat::varlo, {}, ListLimits{});
        if (!opened) ADD_FAILURE() << opened.error().message();
        ListingRow row;
        row.path = std::string(name);
        CancelFlag cancel{cancelled};
        out.status = own_format_reader()->read_entry(
            *opened, row,
            [&](std::span<const std::uint8_t> piece) -> Status {
                if (out.pieces.size() == fail_at) return CoreError::limit("dosyć");
                out.pieces.emplace_back(piece.begin(), piece.end());
                return {};
            },
            cancel);
        return out;
    };
    constexpr std::size_t never_fails = 99;

    const Read whole = read(good, "d/a.txt", never_fails, false);
    ASSERT_TRUE(whole.status) << whole.status.error().message();
    EXPECT_EQ(whole.pieces.size(), 3u);
    std::string joined;
    for (const std::string& p : whole.pieces) joined += p;
    EXPECT_EQ(joined, content);

    const struct {
        std::string_view label;
        fs::path path;
        std::string_view name;
        std::size_t fail_at;
        bool cancelled;
        ErrorKind kind;
        std::string message;
        std::size_t pieces;
    } cases[] = {
        {"missing", good, "brak.txt", never_fails, false, ErrorKind::invalid_input,
         "Brak pliku brak.txt w archiwum.", 0},
        {"a folder is no file", good, "d", never_fails, false, ErrorKind::invalid_input,
         "Brak pliku d w archiwum.", 0},
        {"wrong digest", forged, "d/a.txt", never_fails, false, ErrorKind::tampered,
         "Naruszona integralność archiwum: SHA-256 pliku d/a.txt się nie zgadza", 3},
        {"the taker stops it", good, "d/a.txt", 1, false, ErrorKind::limit,
         "Przerwano ze względów bezpieczeństwa: dosyć", 1},
        {"cancelled", good, "d/a.txt", never_fails, true, ErrorKind::cancelled, "", 0},
    };
    for (const auto& c : cases) {
        const Read r = read(c.path, c.name, c.fail_at, c.cancelled);
        ASSERT_FALSE(r.status) << c.label;
        EXPECT_EQ(r.status.error().kind(), c.kind) << c.label;
        if (!c.message.empty()) {
            EXPECT_EQ(r.status.error().message(), c.message) << c.label;
        }
        EXPECT_EQ(r.pieces.size(), c.pieces) << c.label;
    }
}

}  // namespace
}  // namespace varlo

namespace varlo {
namespace {

TEST(ListedFilesSizeTest, FoldersAreNotCountedAndTheSumSaturates) {
    using archive::Entry;
    const auto row = [](std::uint64_t size, bool dir = false) {
        Entry e;
        e.size = size;
        e.kind = dir ? archive::EntryKind::dir : archive::EntryKind::file;
        return e;
    };
    const std::vector<Entry> entries = {row(99, true), row(5)};
    EXPECT_EQ(listed_files_size(entries), 5u);
    std::vector<Entry> forged = entries;
    forged.push_back(row(UINT64_MAX - 1));
    forged.push_back(row(7));
    EXPECT_EQ(listed_files_size(forged), UINT64_MAX);
}

}  // namespace
}  // namespace varlo
