#include "core/engine/sink.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/byte_reader.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/motw.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

TEST(SafeJoinTest, JoinsWithThePlatformSeparator) {
    auto r = safe_join("/out", "a/b/c.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->string(), "/out/a/b/c.txt");
    auto trailing = safe_join("/out/", "a");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->string(), "/out/a");
}

TEST(SafeJoinTest, RefusedNames) {
    const std::string too_long(MAX_NAME_BYTES + 1, 'a');
    const char* names[] = {
        "",
        "a//b",
        "a/",
        "/a",
        "./a",
        "a/../b",
        "a/.",
        "..",
        "a.",
        "a ",
        "dir./b",
        "C:/x",
        "x:y",
        "a*b",
        "a?b",
        "a<b",
        "a>b",
        "a|b",
        "a\"b",
        "a\tb",
        "a\nb",
        "\x1f",
        // reserved device names, any ASCII case, any extension
        "nul",
        "NUL.txt",
        "lpt9.log",
        "dir/Con",
        "AUX.tar.gz",
        "con .txt",
        "prn\u00A0.txt",
        "CON\u00A0",
        "CON\u3000.log",
        // superscript-digit forms Windows also reserves
        "COM\u00B9",
        "com\u00B2.txt",
        "Lpt\u00B3",
        "LPT\u00B9.log",
        // bytes that are no UTF-8
        "a\xFF",
        "\xC0\xAF",
        "a/\xED\xA0\x80",
        too_long.c_str(),
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto r = safe_join("/out", name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::unsafe_path);
        EXPECT_EQ(r.error().detail_text(), name);  // the whole name, unchanged
        EXPECT_FALSE(safe_everywhere(name));
    }
}

// A backslash is a separator on Windows and one more character of a name
// here: such names stay in the destination as one file each, with nothing
// above it reached. Written archives still keep to names every system takes.
TEST(SafeJoinTest, ABackslashIsACharacterOfTheNameWhereItPartsNoFolders) {
    ASSERT_FALSE(platform::backslash_separates_names());
    const struct {
        const char* name;
        const char* joined;
    } cases[] = {
        {"a\\b", "/out/a\\b"},
        {"..\\x", "/out/..\\x"},
        {"..\\..\\etc\\passwd", "/out/..\\..\\etc\\passwd"},
        {"\\", "/out/\\"},
        {"d/system-systemd\\x2dcryptsetup.slice", "/out/d/system-systemd\\x2dcryptsetup.slice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = safe_join("/out", c.name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->native(), c.joined);
        // As many parts as the name has slashes, and one more.
        const fs::path rel = r->lexically_relative("/out");
        EXPECT_EQ(
            static_cast<std::size_t>(std::distance(rel.begin(), rel.end())),
            1 + static_cast<std::size_t>(std::count(c.name, c.name + std::strlen(c.name), '/')));
        EXPECT_EQ(normalize_entry_name(c.name), c.name);
        EXPECT_FALSE(safe_everywhere(c.name));
    }
    // The rest of a name is held to the same rules as ever.
    for (const char* name : {"a\\b/..", "C:\\x", "a\\b.", "a\\b ", "\\/.."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(safe_join("/out", name));
    }
    EXPECT_TRUE(safe_everywhere("a/b.txt"));
    EXPECT_EQ(backslashes_to_slashes("a\\b\\c"), "a/b/c");
}

TEST(SafeJoinTest, AcceptedNames) {
    // Parts of ten bytes up to exactly the length limit.
    std::string longest;
    while (longest.size() + 10 < MAX_NAME_BYTES) longest += "abcdefghi/";
    longest += std::string(MAX_NAME_BYTES - longest.size(), 'z');
    ASSERT_EQ(longest.size(), MAX_NAME_BYTES);

    const std::string names[] = {
        "console.txt",     ".con",      "COM0",  "COM10", "LPT0.txt",
        "COM\u00B9\u00B9", "CON\u200B", "a b/c", "a\x7f", "\u017C\u00F3\u0142w.txt",
        "x/.hidden",       "..a",       longest,
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        auto r = safe_join("/out", name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->string(), "/out/" + name);
    }
}

TEST(HiddenControlsTest, Table) {
    const struct {
        const char* name;
        bool hidden;
    } cases[] = {
        {"invoice\u202Efdp.exe", true},  // right-to-left override
        {"\uFEFFname", true},
        {"a\u200Bb", true},
        {"a\u200F", true},
        {"\u202Aa", true},
        {"a\u2066b\u2069", true},
        {"\u061C", true},     // Arabic letter mark
        {"a\u200Ab", false},  // hair space
        {"a\u2060b", false},  // word joiner
        {"a\u061Bb", false},
        {"plain name.txt", false},
        {"", false},
        {"bad \xFF utf-8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_hidden_controls(c.name), c.hidden) << c.name;
}

TEST(NumberedNameTest, Table) {
    const struct {
        const char* path;
        std::uint32_t n;
        const char* want;
    } cases[] = {
        {"report.pdf", 2, "report (2).pdf"},
        {"archive.tar.gz", 3, "archive.tar (3).gz"},
        {"README", 2, "README (2)"},
        {".bashrc", 2, ".bashrc (2)"},
        {"name.", 2, "name (2)."},
        {"/a/b.c/x.txt", 10, "/a/b.c/x (10).txt"},
        {"d.ir/README", 4294967295u, "d.ir/README (4294967295)"},
        {"dir/", 2, "dir/ (2)"},
        {"x\xFF.txt", 2, "x\uFFFD (2).txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered_name(c.path, c.n), fs::path(c.want)) << c.path;
}

const char* ORIGIN = "user.xdg.origin.url";
const char* REFERRER = "user.xdg.referrer.url";

// Sets an attribute; false when the file system refuses it.
bool set_attr(const fs::path& p, const char* name, const std::string& value) {
    return ::setxattr(p.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::optional<std::string> get_attr(const fs::path& p, const char* name) {
    std::string v(70000, '\0');
    const ssize_t n = ::getxattr(p.c_str(), name, v.data(), v.size());
    if (n < 0) return std::nullopt;
    v.resize(static_cast<std::size_t>(n));
    return v;
}

// Runs in the test's folder when its file system keeps user attributes.
class MarkOfTheWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(f, "");
        if (!set_attr(f, ORIGIN, "x"))
            GTEST_SKIP() << "the temporary folder's file system refuses user extended attributes ("
                         << std::strerror(errno) << ")";
        ASSERT_EQ(::removexattr(f.c_str(), ORIGIN), 0);
    }

    TempDir t;
    const fs::path f = t / "f";
    // The serialised mark is the attribute's name, a 0 byte, 4 length bytes and the value.
    const std::size_t overhead = std::strlen(ORIGIN) + 1 + 4;
};

TEST_F(MarkOfTheWebTest, CarriedOverExactly) {
    const fs::path archive = t / "a.varlo";
    const fs::path out = t / "out.txt";
    write_file(archive, "archive");
    write_file(out, "extracted");
    EXPECT_FALSE(read_zone_identifier(archive));  // no mark yet
    EXPECT_FALSE(read_zone_identifier(t / "missing"));

    ASSERT_TRUE(set_attr(archive, ORIGIN, "https://example.org/a.varlo"));
    ASSERT_TRUE(set_attr(archive, REFERRER, "https://example.org/"));
    ASSERT_TRUE(set_attr(out, REFERRER, "stale"));
    auto mark = read_zone_identifier(archive);
    ASSERT_TRUE(mark);
    ASSERT_TRUE(write_zone_identifier(out, *mark));
    EXPECT_EQ(get_attr(out, ORIGIN), "https://example.org/a.varlo");
    EXPECT_EQ(get_attr(out, REFERRER), "https://example.org/");
    EXPECT_EQ(read_zone_identifier(out), mark);

    // The mark replaces the file's own: an attribute the archive lacks goes.
    ASSERT_EQ(::removexattr(archive.c_str(), REFERRER), 0);
    auto origin_only = read_zone_identifier(archive);
    ASSERT_TRUE(origin_only);
    ASSERT_TRUE(write_zone_identifier(out, *origin_only));
    EXPECT_FALSE(get_attr(out, REFERRER));

    // Nothing is ever written beside the file, and a link is not followed.
    fs::create_symlink(out, t / "link");
    EXPECT_FALSE(write_zone_identifier(t / "link", *mark));
    EXPECT_FALSE(get_attr(out, REFERRER));
    for (const auto& e : fs::directory_iterator(t.path()))
        EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos);

    // A value that is no mark is refused, not turned into attributes.
    const std::uint8_t foreign[] = {'u', 's', 'e', 'r', '.', 'x', 0, 1, 0, 0, 0, 'v'};
    EXPECT_FALSE(write_zone_identifier(out, foreign));
    EXPECT_FALSE(get_attr(out, "user.x"));
}

TEST_F(MarkOfTheWebTest, SizeBoundsAtAnyLimit) {
    ASSERT_TRUE(set_attr(f, ORIGIN, std::string(100, 'u')));
    auto at_limit = platform::read_mark(f, overhead + 100);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), overhead + 100);
    EXPECT_FALSE(platform::read_mark(f, overhead + 99));
    ASSERT_TRUE(set_attr(f, ORIGIN, ""));
    EXPECT_FALSE(read_zone_identifier(f));  // an empty value is no mark
}

TEST_F(MarkOfTheWebTest, SizeBoundOf64KiB) {
    // Values of 64 KiB are kept by tmpfs, not by every file system (ext4 stops
    // near 4 KiB): fall back to /dev/shm when the temporary folder refuses.
    std::optional<TempDir> shm;
    fs::path file = f;
    if (!set_attr(file, ORIGIN, std::string(MAX_MARK_BYTES - overhead, 'u'))) {
        if (fs::is_directory("/dev/shm")) {
            shm.emplace("/dev/shm");
            file = shm->path() / "f";
            write_file(file, "");
        }
        if (!shm || !set_attr(file, ORIGIN, std::string(MAX_MARK_BYTES - overhead, 'u')))
            GTEST_SKIP() << "no file system here keeps a 64 KiB attribute ("
                         << std::strerror(errno) << ")";
    }
    auto at_bound = read_zone_identifier(file);
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->size(), MAX_MARK_BYTES);
    ASSERT_TRUE(set_attr(file, ORIGIN, std::string(MAX_MARK_BYTES - overhead + 1, 'u')));
    EXPECT_FALSE(read_zone_identifier(file));
}

}  // namespace
}  // namespace varlo

namespace varlo {
namespace {

TEST(ExtractLimitsTest, EntriesAndBytes) {
    constexpr std::uint64_t MiB = 1048576;
    const ExtractLimits standard;
    EXPECT_TRUE(check_entry_count(standard, 2000000));
    auto over = check_entry_count(standard, 2000001);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::limit);
    EXPECT_EQ(over.error().detail_text(), "archiwum ma ponad 2000000 pozycji");

    ExtractLimits capped;
    capped.max_total = 100;
    struct Case {
        const ExtractLimits& limits;
        std::uint64_t bytes;
        std::uint64_t archive_size;
        const char* detail;  // null: passes
    } cases[] = {
        {standard, 1025 * MiB, MiB, "stopien kompresji ponad 1000:1 - wyglada na bombe zip"},
        {standard, 999 * MiB, MiB, nullptr},
        // Below the 1 GiB floor any ratio passes; an empty archive counts as 1 byte.
        {standard, 1024 * MiB, 0, nullptr},
        {standard, 1024 * MiB + 1, 0, "stopien kompresji ponad 1000:1 - wyglada na bombe zip"},
        {capped, 100, 1, nullptr},
        {capped, 101, 1000, "rozpakowane dane przekroczyly limit 100 B"},
    };
    for (const Case& c : cases) {
        auto r = check_unpacked_bytes(c.limits, c.bytes, c.archive_size);
        if (!c.detail) {
            EXPECT_TRUE(r) << c.bytes;
            continue;
        }
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error().kind(), ErrorKind::limit);
        EXPECT_EQ(r.error().detail_text(), c.detail);
    }

    const ExtractLimits none = ExtractLimits::unlimited(3, ConflictPolicy::skip);
    EXPECT_EQ(none.threads, 3u);
    EXPECT_EQ(none.conflict, ConflictPolicy::skip);
    EXPECT_TRUE(check_entry_count(none, UINT64_MAX));
    EXPECT_TRUE(check_unpacked_bytes(none, UINT64_MAX, 0));
}

// The command line offers to lift exactly the limits that guard the disk; the
// test goes through the functions that make them, so a reworded text that
// no longer reads as a bomb limit shows here.
TEST(ExtractLimitsTest, BombLimitsAreKnownFromTheirErrors) {
    ExtractLimits capped;
    capped.max_total = 100;
    const struct {
        const char* what;
        CoreError error;
        bool bomb;
    } cases[] = {
        {"entries", check_entry_count(ExtractLimits(), 2000001).error(), true},
        {"total", check_unpacked_bytes(capped, 101, 1000).error(), true},
        {"ratio", check_unpacked_bytes(ExtractLimits(), 2048ull << 20, 1).error(), true},
        {"file list ratio", list_ratio_limit(1000), true},
        {"other limit", CoreError::limit("klucz wymaga za dużo pamięci"), false},
        {"bomb text of another kind", CoreError::corrupted(list_ratio_limit(1000).detail_text()),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bomb_limit(c.error), c.bomb) << c.what;
}

}  // namespace
}  // namespace varlo

namespace varlo {
namespace {

TEST(PendingFileTest, TemporaryUntilCommittedAndRemovedOtherwise) {
    test::TempDir t;
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(t.path()))
            out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto make = [&] {
        auto dir = platform::open_base_folder(t.path());
        EXPECT_TRUE(dir);
        auto p = PendingFile::create(std::move(*dir));
        EXPECT_TRUE(p);
        return std::move(*p);
    };
    test::write_file(t / "target", "old");
    {
        PendingFile a = make();
        PendingFile b = make();
        ASSERT_EQ(names().size(), 3u);
        EXPECT_TRUE(names()[0].starts_with(".varlo-"));
        a = std::move(b);  // a's own temporary file goes
        EXPECT_EQ(names().size(), 2u);
        PendingFile c(std::move(a));
        ASSERT_TRUE(c.write(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3)));
        // Without leave to replace, a taken name is refused and the file stays pending.
        auto refused = c.commit("target", false);
        ASSERT_FALSE(refused);
        ASSERT_NE(refused.error().io_error(), nullptr);
        EXPECT_EQ(refused.error().io_error()->code, EEXIST);
        EXPECT_EQ(test::read_file(t / "target"), "old");
        EXPECT_EQ(names().size(), 2u);
        ASSERT_TRUE(c.commit("target", true));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    EXPECT_EQ(test::read_file(t / "target"), "new");
    {
        PendingFile dropped = make();
        ASSERT_TRUE(dropped.write(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("partial"), 7)));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    EXPECT_EQ(test::read_file(t / "target"), "new");
}

}  // namespace
}  // namespace varlo

// ---------------------------------------------------------------------------
// Where the extraction target puts entries

namespace varlo {
namespace {

// One entry handed to the target: a folder, or a file with its data.
struct Given {
    std::string name;
    std::optional<std::string> data;  // none: a folder
    std::optional<std::uint32_t> permissions = std::nullopt;
};

// The entries extracted into `dest` one by one, as a reader of a format
// without a listing hands them over.
Result<ExtractReport> extract_given(const fs::path& dest, const std::vector<Given>& given,
                                    ConflictPolicy policy = ConflictPolicy::rename) {
    ExtractTarget::Options o;
    o.archive = dest.parent_path() / "archiwum.zip";
    o.destination = dest;
    o.limits.conflict = policy;
    VARLO_TRY(ExtractTarget target, ExtractTarget::create(std::move(o)));
    for (const Given& g : given) {
        TargetEntry e;
        e.name = g.name;
        if (!g.data) {
            e.kind = TargetEntry::Kind::dir;
            VARLO_CHECK(target.add_dir(e));
            continue;
        }
        e.size = g.data->size();
        e.permissions = g.permissions;
        SpanReader data({reinterpret_cast<const std::uint8_t*>(g.data->data()), g.data->size()});
        VARLO_TRY(const std::string digest, target.write_file(e, data));
        (void)digest;
    }
    return target.finish();
}

// Every file and folder below `root` by its relative path; folders end in "/".
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).native();
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = test::read_file(e.path());
    }
    return out;
}

// This file system tells letter case apart, so the target does too: names
// that differ only in case are two files and two folders, nothing renamed.
TEST(ExtractTargetPlaces, NamesThatDifferOnlyInCaseStayApart) {
    ASSERT_TRUE(platform::names_are_case_sensitive());
    test::TempDir t;
    const fs::path out = t / "out";
    auto r = extract_given(out, {{"index.html", "mała"},
                                 {"Index.html", "wielka"},
                                 {"Docs/a.txt", "a"},
                                 {"docs/b.txt", "b"},
                                 {"ŁÓDŹ.txt", "1"},
                                 {"łódź.txt", "2"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->renamed.empty());
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"index.html", "mała"},
                                                             {"Index.html", "wielka"},
                                                             {"Docs/", ""},
                                                             {"Docs/a.txt", "a"},
                                                             {"docs/", ""},
                                                             {"docs/b.txt", "b"},
                                                             {"ŁÓDŹ.txt", "1"},
                                                             {"łódź.txt", "2"}}));
    // A name given twice still clashes.
    auto again = extract_given(t / "again", {{"index.html", "1"}, {"index.html", "2"}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->renamed.size(), 1u);
    EXPECT_EQ(tree(t / "again"),
              (std::map<std::string, std::string>{{"index.html", "1"}, {"index (2).html", "2"}}));
}

// Numbered names come in the order they always did, each name counting on
// from the last number it took: what the disk holds and what the run gave
// out is never taken, and no number is tried twice for one name.
TEST(ExtractTargetPlaces, RepeatedNamesTryEachNumberOnce) {
    test::TempDir t;
    const fs::path out = t / "out";
    write_file(out / "f.txt", "był");
    write_file(out / "f (3).txt", "też był");
    std::vector<std::string> tried;
    set_numbered_name_trace_for_tests(
        [&](const fs::path& p) { tried.push_back(p.filename().native()); });
    auto r = extract_given(out, {{"f.txt", "1"},
                                 {"f.txt", "2"},
                                 {"f.txt", "3"},
                                 {"f (5).txt", "4"},
                                 {"f.txt", "5"},
                                 {"g.txt", "6"}});
    set_numbered_name_trace_for_tests({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"f.txt", "był"},
                                                             {"f (2).txt", "1"},
                                                             {"f (3).txt", "też był"},
                                                             {"f (4).txt", "2"},
                                                             {"f (5).txt", "3"},
                                                             {"f (5) (2).txt", "4"},
                                                             {"f (6).txt", "5"},
                                                             {"g.txt", "6"}}));
    EXPECT_EQ(tried, (std::vector<std::string>{"f (2).txt", "f (3).txt", "f (4).txt", "f (5).txt",
                                               "f (5) (2).txt", "f (6).txt"}));
    ASSERT_EQ(r->renamed.size(), 5u);
    EXPECT_EQ(r->renamed[4],
              (std::pair<std::string, std::string>{"f.txt", (out / "f (6).txt").native()}));
}

// A deep tree, each folder listed below the one before it and a file at the
// bottom, pushed one entry at a time or planned: each folder is reached from
// the one held open above it, also when the folders take their times at the
// end, so the names opened grow with the number of entries, not with the
// square of the depth (a walk from the destination down each time opens
// some 45,000 names here).
TEST(ExtractTargetPlaces, ADeepTreeIsReachedFromTheFolderAboveIt) {
    constexpr std::size_t DEPTH = 300;
    constexpr std::uint64_t FILETIME_2020 = 132223104000000000;  // 2020-01-01 00:00 UTC
    constexpr time_t UNIX_2020 = 1577836800;
    const std::string data = "na dnie";
    for (const bool planned : {false, true}) {
        SCOPED_TRACE(planned ? "planned" : "pushed");
        test::TempDir t;
        const fs::path out = t / "out";
        std::vector<TargetEntry> entries;
        std::string name;
        for (std::size_t i = 0; i < DEPTH; ++i) {
            name += name.empty() ? "d" : "/d";
            TargetEntry e;
            e.name = name;
            e.kind = TargetEntry::Kind::dir;
            e.modified = FILETIME_2020 + i * 10000000;
            entries.push_back(e);
        }
        TargetEntry file;
        file.name = name + "/f.txt";
        file.size = data.size();
        entries.push_back(file);
        std::size_t opened = 0;
        set_folder_walk_trace_for_tests([&](std::size_t names) { opened += names; });
        ExtractTarget::Options o;
        o.archive = t / "archiwum.tar";
        o.destination = out;
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        if (planned) {
            ASSERT_TRUE(target->plan(entries));
            ASSERT_TRUE(target->begin_planned(DEPTH));
        } else {
            for (std::size_t i = 0; i < DEPTH; ++i) ASSERT_TRUE(target->add_dir(entries[i]));
            ASSERT_TRUE(target->begin_file(file));
        }
        ASSERT_TRUE(
            target->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
        ASSERT_TRUE(target->finish_file());
        auto report = target->finish();
        set_folder_walk_trace_for_tests({});
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_LE(opened, 3 * DEPTH);
        EXPECT_EQ(report->dirs, DEPTH);
        EXPECT_EQ(report->files, 1u);
        EXPECT_EQ(test::read_file(out / file.name), data);
        for (const std::size_t i : {std::size_t{0}, DEPTH / 2, DEPTH - 1}) {
            struct stat st {};
            ASSERT_EQ(::stat((out / entries[i].name).c_str(), &st), 0) << i;
            EXPECT_EQ(st.st_mtim.tv_sec, UNIX_2020 + static_cast<time_t>(i)) << i;
        }
    }
}

// A name that a file holds, then the same name as a folder with files below
// it (from the archive itself or from a file already in the destination):
// the folder takes a numbered name under rename and overwrite (a file is
// never replaced by a folder), and what lies below it follows it; skip
// leaves those entries out. Nothing fails part-way.
TEST(ExtractTargetPlaces, AFolderWhereAFileIsTakesTheConflictRule) {
    struct Case {
        const char* what;
        ConflictPolicy policy;
        std::optional<std::string> existing;  // a file "a" in the destination before the run
        std::vector<Given> given;
        std::map<std::string, std::string> files;
        std::vector<std::string> renamed;  // archive names, each to its "(2)" form
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {"file, then a file below it",
         ConflictPolicy::rename,
         std::nullopt,
         {{"a", "plik"}, {"a/b.txt", "w"}},
         {{"a", "plik"}, {"a (2)/", ""}, {"a (2)/b.txt", "w"}},
         {"a"},
         {}},
        {"overwrite renames alike",
         ConflictPolicy::overwrite,
         std::nullopt,
         {{"a", "plik"}, {"a/b.txt", "w"}},
         {{"a", "plik"}, {"a (2)/", ""}, {"a (2)/b.txt", "w"}},
         {"a"},
         {}},
        {"skip leaves what is below out",
         ConflictPolicy::skip,
         std::nullopt,
         {{"a", "plik"}, {"a/b.txt", "w"}, {"a/c/d.txt", "x"}, {"e.txt", "e"}},
         {{"a", "plik"}, {"e.txt", "e"}},
         {},
         {"a/b.txt", "a/c/d.txt"}},
        {"file, the folder entry, files below",
         ConflictPolicy::rename,
         std::nullopt,
         {{"a", "plik"}, {"a", std::nullopt}, {"a/b.txt", "w"}, {"a/c", std::nullopt}},
         {{"a", "plik"}, {"a (2)/", ""}, {"a (2)/b.txt", "w"}, {"a (2)/c/", ""}},
         {"a"},
         {}},
        {"deeper down",
         ConflictPolicy::rename,
         std::nullopt,
         {{"x/a", "plik"}, {"x/a/b/c.txt", "w"}, {"x/a/d.txt", "d"}},
         {{"x/", ""},
          {"x/a", "plik"},
          {"x/a (2)/", ""},
          {"x/a (2)/b/", ""},
          {"x/a (2)/b/c.txt", "w"},
          {"x/a (2)/d.txt", "d"}},
         {"x/a"},
         {}},
        {"the reverse order",
         ConflictPolicy::rename,
         std::nullopt,
         {{"a/b.txt", "w"}, {"a", "plik"}},
         {{"a/", ""}, {"a/b.txt", "w"}, {"a (2)", "plik"}},
         {"a"},
         {}},
        {"a file of the destination",
         ConflictPolicy::rename,
         "stary",
         {{"a/b.txt", "w"}},
         {{"a", "stary"}, {"a (2)/", ""}, {"a (2)/b.txt", "w"}},
         {"a"},
         {}},
        {"a file of the destination, overwrite",
         ConflictPolicy::overwrite,
         "stary",
         {{"a", std::nullopt}, {"a/b.txt", "w"}},
         {{"a", "stary"}, {"a (2)/", ""}, {"a (2)/b.txt", "w"}},
         {"a"},
         {}},
        {"a file of the destination, skip",
         ConflictPolicy::skip,
         "stary",
         {{"a/b.txt", "w"}, {"c.txt", "c"}},
         {{"a", "stary"}, {"c.txt", "c"}},
         {},
         {"a/b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir t;
        const fs::path out = t / "out";
        if (c.existing) write_file(out / "a", *c.existing);
        auto r = extract_given(out, c.given, c.policy);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(tree(out), c.files);
        std::vector<std::pair<std::string, std::string>> renamed;
        for (const std::string& name : c.renamed)
            renamed.emplace_back(name, (out / (name + " (2)")).native());
        EXPECT_EQ(r->renamed, renamed);
        EXPECT_EQ(r->skipped, c.skipped);
    }
}

// A file takes the read, write and run bits its archive keeps, under the
// process's mask for new files and never with a set-id or sticky bit; a
// file without them keeps what new files get.
TEST(ExtractTargetPlaces, FilesTakeTheirArchivedPermissionsUnderTheMask) {
    struct Case {
        mode_t mask;
        std::optional<std::uint32_t> permissions;
        mode_t expected;
    };
    const Case cases[] = {
        {022, 0755u, 0755},  {022, 0700u, 0700},        {027, 0777u, 0750},
        {022, 04755u, 0755}, {022, 01777u, 0755},       {077, 0644u, 0600},
        {022, 0444u, 0444},  {022, std::nullopt, 0644}, {027, std::nullopt, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << "mask " << c.mask << " mode " << c.permissions.value_or(0));
        test::TempDir t;
        const mode_t before = ::umask(c.mask);
        auto r = extract_given(t / "out", {{"skrypt.sh", "#!/bin/sh\n", c.permissions}});
        ::umask(before);  // before any assertion can end the test
        ASSERT_TRUE(r) << r.error().message();
        struct stat st {};
        ASSERT_EQ(::stat((t / "out" / "skrypt.sh").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(test::read_file(t / "out" / "skrypt.sh"), "#!/bin/sh\n");
    }
}

// The names in a folder, sorted; a hidden temporary file shows as "<tmp>".
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().native();
        if (name.starts_with(".varlo-") && name.ends_with(".tmp")) name = "<tmp>";
        out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Gives one piece of data, then lets the test look at the disk and ends as
// told: the data's end, a read error, or a cancellation (the flag is set
// and another piece given, as a reader stopped mid-file does).
class WatchedReader final : public ByteReader {
public:
    enum class End { data, read_error, cancelled };
    WatchedReader(End end, std::function<void()> look, CancelFlag& cancel)
        : end_(end), look_(std::move(look)), cancel_(cancel) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::string_view piece = "partial";
        switch (step_++) {
            case 0: break;
            case 1:
                look_();
                if (end_ == End::data) return std::size_t{0};
                if (end_ == End::read_error) return CoreError::corrupted("ZIP: Crc mismatch");
                cancel_ = true;
                break;
            default: return std::size_t{0};
        }
        std::copy(piece.begin(), piece.end(), buf.begin());
        return piece.size();
    }

private:
    End end_;
    std::function<void()> look_;
    CancelFlag& cancel_;
    int step_ = 0;
};

// In a folder this run made, a file is written under its final name from
// its first byte (nothing of anyone else's can be there); anywhere else it
// is written under a temporary name and renamed when complete, so the file
// it replaces stays whole until then, and a link at the name is replaced,
// never followed. A write that fails or is cancelled leaves nothing of the
// file behind in either case, and what was there before stays as it was.
TEST(ExtractTargetPlaces, AFileIsWrittenUnderItsNameOnlyInAFolderTheRunMade) {
    enum class Before { nothing, folder, file, link };
    struct Case {
        const char* what;
        Before before;
        ConflictPolicy policy;
        const char* name;
        const char* folder;  // where the file lands, below the destination
        std::vector<std::string> while_written;
        std::vector<std::string> written;
        const char* written_as;
    };
    const Case cases[] = {
        {"destination made by the run",
         Before::nothing,
         ConflictPolicy::rename,
         "a.txt",
         "",
         {"a.txt"},
         {"a.txt"},
         "a.txt"},
        {"folder made by the run",
         Before::folder,
         ConflictPolicy::rename,
         "sub/a.txt",
         "sub",
         {"a.txt"},
         {"a.txt"},
         "a.txt"},
        {"folder from before the run",
         Before::folder,
         ConflictPolicy::rename,
         "a.txt",
         "",
         {"<tmp>"},
         {"a.txt"},
         "a.txt"},
        {"file from before, overwrite",
         Before::file,
         ConflictPolicy::overwrite,
         "a.txt",
         "",
         {"<tmp>", "a.txt"},
         {"a.txt"},
         "a.txt"},
        {"file from before, rename",
         Before::file,
         ConflictPolicy::rename,
         "a.txt",
         "",
         {"<tmp>", "a.txt"},
         {"a (2).txt", "a.txt"},
         "a (2).txt"},
        {"link from before, overwrite",
         Before::link,
         ConflictPolicy::overwrite,
         "a.txt",
         "",
         {"<tmp>", "a.txt"},
         {"a.txt"},
         "a.txt"},
        {"link from before, rename",
         Before::link,
         ConflictPolicy::rename,
         "a.txt",
         "",
         {"<tmp>", "a.txt"},
         {"a (2).txt", "a.txt"},
         "a (2).txt"},
    };
    using End = WatchedReader::End;
    for (const Case& c : cases) {
        for (const End end : {End::data, End::read_error, End::cancelled}) {
            SCOPED_TRACE(testing::Message() << c.what << ", end " << static_cast<int>(end));
            test::TempDir t;
            const fs::path out = t / "out";
            const fs::path at = out / c.folder;
            write_file(t / "elsewhere.txt", "outside");
            if (c.before != Before::nothing) fs::create_directories(out);
            if (c.before == Before::file) write_file(out / "a.txt", "old");
            if (c.before == Before::link) fs::create_symlink(t / "elsewhere.txt", out / "a.txt");
            const std::vector<std::string> before = listing(at);

            CancelFlag cancel{false};
            ExtractTarget::Options o;
            o.archive = t / "archiwum.tar";
            o.destination = out;
            o.limits.conflict = c.policy;
            o.cancel = &cancel;
            auto target = ExtractTarget::create(std::move(o));
            ASSERT_TRUE(target) << target.error().message();
            std::vector<std::string> seen;
            WatchedReader data(
                end, [&] { seen = listing(at); }, cancel);
            TargetEntry e;
            e.name = c.name;
            auto written = target->write_file(e, data);
            EXPECT_EQ(seen, c.while_written);
            if (end == End::data) {
                ASSERT_TRUE(written) << written.error().message();
                ASSERT_TRUE(target->finish());
                EXPECT_EQ(listing(at), c.written);
                EXPECT_EQ(test::read_file(at / c.written_as), "partial");
                if (std::string_view(c.written_as) != "a.txt" && c.before == Before::file) {
                    EXPECT_EQ(test::read_file(out / "a.txt"), "old");
                }
            } else {
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().kind(),
                          end == End::cancelled ? ErrorKind::cancelled : ErrorKind::corrupted);
                target = CoreError::cancelled();  // the run ends: the target is dropped
                EXPECT_EQ(listing(at), before);
                if (c.before == Before::file) {
                    EXPECT_EQ(test::read_file(out / "a.txt"), "old");
                }
                if (c.before == Before::link) {
                    EXPECT_TRUE(fs::is_symlink(out / "a.txt"));
                }
            }
            // Nothing is ever written through the link.
            EXPECT_EQ(test::read_file(t / "elsewhere.txt"), "outside");
        }
    }
}

// Something that takes a planned name in a folder this run made, after
// planning and before the file is made there, is never replaced: the file
// takes the next numbered name, or is left out under skip.
TEST(ExtractTargetPlaces, ANameTakenAfterPlanningInAFolderTheRunMadeIsKept) {
    struct Case {
        ConflictPolicy policy;
        bool link;  // the name is taken by a link rather than a file
        std::vector<std::string> files;
        bool skipped;
    };
    const Case cases[] = {
        {ConflictPolicy::rename, false, {"a (2).txt", "a.txt"}, false},
        {ConflictPolicy::overwrite, false, {"a (2).txt", "a.txt"}, false},
        {ConflictPolicy::skip, false, {"a.txt"}, true},
        {ConflictPolicy::overwrite, true, {"a (2).txt", "a.txt"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.policy) << " link " << c.link);
        test::TempDir t;
        const fs::path out = t / "out";
        write_file(t / "elsewhere.txt", "outside");
        ExtractTarget::Options o;
        o.archive = t / "archiwum.varlo";
        o.destination = out;
        o.limits.conflict = c.policy;
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        TargetEntry e;
        e.name = "d/a.txt";
        e.size = 4;
        ASSERT_TRUE(target->plan({e}));
        ASSERT_TRUE(fs::is_directory(out / "d"));
        if (c.link)
            fs::create_symlink(t / "elsewhere.txt", out / "d/a.txt");
        else
            write_file(out / "d/a.txt", "intruder");
        ASSERT_TRUE(target->begin_planned(0));
        const std::string data = "ours";
        ASSERT_TRUE(
            target->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
        ASSERT_TRUE(target->finish_file());
        auto report = target->finish();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(listing(out / "d"), c.files);
        if (c.link)
            EXPECT_TRUE(fs::is_symlink(out / "d/a.txt"));
        else
            EXPECT_EQ(test::read_file(out / "d/a.txt"), "intruder");
        EXPECT_EQ(test::read_file(t / "elsewhere.txt"), "outside");
        if (c.skipped) {
            EXPECT_EQ(report->skipped, std::vector<std::string>{"d/a.txt"});
        } else {
            EXPECT_EQ(test::read_file(out / "d/a (2).txt"), "ours");
            ASSERT_EQ(report->renamed.size(), 1u);
            EXPECT_EQ(report->renamed[0].first, "d/a.txt");
        }
    }
}

// The target hashes a file's data only for a reader that reads the digest
// (or holds it against an expected one): for every other reader the data
// is written without it.
TEST(ExtractTargetPlaces, DataIsHashedOnlyWhenTheDigestIsWanted) {
    const std::string abc_sha256 =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty_sha256 =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        bool test_only;
        bool want;
        std::string data;
        std::string digest;
    };
    const Case cases[] = {
        {false, true, "abc", abc_sha256}, {false, false, "abc", ""},
        {true, true, "abc", abc_sha256},  {true, false, "abc", ""},
        {false, false, "", empty_sha256}, {false, true, "", empty_sha256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.test_only << c.want << c.data);
        test::TempDir t;
        ExtractTarget::Options o;
        o.archive = t / "archiwum.tar";
        if (!c.test_only) o.destination = t / "out";
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        for (int round = 0; round < 2; ++round) {  // nothing runs into the next file
            TargetEntry e;
            e.name = "f" + std::to_string(round);
            e.want_sha256 = c.want;
            SpanReader data({reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()});
            auto digest = target->write_file(e, data);
            ASSERT_TRUE(digest) << digest.error().message();
            EXPECT_EQ(*digest, c.digest);
        }
        if (!c.test_only) {
            EXPECT_EQ(test::read_file(t / "out/f1"), c.data);
        }
    }
}

// A target dropped before finish() (a run that failed) keeps every file it
// finished and every folder it made, a file it replaced included (named
// only once its new copy was whole); only the file still being written
// goes, temporary name and all, and what was there before and is not in
// the archive stays. Its note counts the files kept, and those still
// waiting for a check. Finished, everything stands.
TEST(ExtractTargetPlaces, ADroppedTargetKeepsWhatItFinished) {
    const std::vector<Given> given = {{"nowy", std::nullopt},      {"nowy/a/b.txt", "b"},
                                      {"stary.txt", "nowa treść"}, {"zostaje/y.txt", "y"},
                                      {"zostaje/x.txt", "nowe x"}, {"zostaje/pod/z.txt", "z"},
                                      {"stary.txt", "druga"}};
    const std::map<std::string, std::string> written = {{"nowy/", ""},
                                                        {"nowy/a/", ""},
                                                        {"nowy/a/b.txt", "b"},
                                                        {"stary.txt", "nowa treść"},
                                                        {"stary (2).txt", "druga"},
                                                        {"zostaje/", ""},
                                                        {"zostaje/y.txt", "y"},
                                                        {"zostaje/x.txt", "nowe x"},
                                                        {"zostaje/pod/", ""},
                                                        {"zostaje/pod/z.txt", "z"}};
    for (const bool existed : {true, false}) {
        for (const bool finished : {false, true}) {
            SCOPED_TRACE(testing::Message() << "existed " << existed << " finished " << finished);
            TempDir t;
            const fs::path out = t / "out";
            if (existed) {
                write_file(out / "stary.txt", "stary");
                write_file(out / "zostaje/x.txt", "x");
                write_file(out / "zostaje/moje.txt", "moje");
            }
            ExtractTarget::Options o;
            o.archive = t / "archiwum.tar.gz";
            o.destination = out;
            o.limits.conflict = ConflictPolicy::overwrite;
            auto made = ExtractTarget::create(std::move(o));
            ASSERT_TRUE(made) << made.error().message();
            std::optional<ExtractTarget> target(std::move(*made));
            for (std::size_t i = 0; i < given.size(); ++i) {
                const Given& g = given[i];
                TargetEntry e;
                e.name = g.name;
                if (!g.data) {
                    e.kind = TargetEntry::Kind::dir;
                    ASSERT_TRUE(target->add_dir(e));
                    continue;
                }
                if (i >= 5) {
                    // The last two new files wait for a check after their data.
                    ASSERT_TRUE(target->begin_file(e));
                    ASSERT_TRUE(target->write(
                        {reinterpret_cast<const std::uint8_t*>(g.data->data()), g.data->size()}));
                    target->data_ends_at(1);
                    ASSERT_TRUE(target->finish_file());
                    continue;
                }
                SpanReader data(
                    {reinterpret_cast<const std::uint8_t*>(g.data->data()), g.data->size()});
                ASSERT_TRUE(target->write_file(e, data));
            }
            EXPECT_EQ(target->kept_files(), 6u);
            TargetEntry open;
            open.name = "nowy/a/otwarty.bin";
            ASSERT_TRUE(target->begin_file(open));
            const std::string piece = "w trakcie";
            ASSERT_TRUE(
                target->write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
            std::map<std::string, std::string> expected = written;
            if (existed) expected["zostaje/moje.txt"] = "moje";
            if (!finished) {
                EXPECT_EQ(target->with_kept_note(CoreError::cancelled()).message(),
                          "Przerwano. Pliki rozpakowane przed przerwaniem zostały w folderze "
                          "docelowym: 6, w tym niepotwierdzone: 2 (nie obejmuje ich żadna "
                          "sprawdzona suma kontrolna).");
                target.reset();  // as a failed run drops it
                EXPECT_EQ(tree(out), expected);
                continue;
            }
            ASSERT_TRUE(target->finish_file());
            auto report = target->finish();
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->files, 7u);
            expected["nowy/a/otwarty.bin"] = "w trakcie";
            EXPECT_EQ(tree(out), expected);
        }
    }
}

// A failed test (no destination) keeps nothing and says nothing of it; an
// unpack that kept no file, or only confirmed ones, says as much.
TEST(ExtractTargetPlaces, TheKeptNoteCountsOnlyWhatAnUnpackWrote) {
    TempDir t;
    for (const bool testing : {true, false}) {
        SCOPED_TRACE(testing);
        ExtractTarget::Options o;
        o.archive = t / "archiwum.tar.gz";
        if (!testing) o.destination = t / "out";
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        const CoreError damaged = CoreError::corrupted("a.txt: gzip: dane się urywają");
        EXPECT_EQ(target->with_kept_note(damaged.clone()).message(), damaged.message());
        TargetEntry e;
        e.name = "b.txt";
        SpanReader data({reinterpret_cast<const std::uint8_t*>("b"), 1});
        ASSERT_TRUE(target->write_file(e, data));
        const CoreError noted = target->with_kept_note(damaged.clone());
        EXPECT_EQ(noted.kind(), ErrorKind::corrupted);
        EXPECT_EQ(noted.detail_text(), damaged.detail_text());
        EXPECT_EQ(noted.message(),
                  testing ? damaged.message()
                          : "Archiwum jest uszkodzone: a.txt: gzip: dane się urywają. Pliki "
                            "rozpakowane przed przerwaniem zostały w folderze docelowym: 1.");
    }
}

// Files whose data checks still to come cover (data_ends_at): a new one is
// named at once, one that is to replace a user's file waits under a
// temporary name until the checks up to its end passed. When the run stops
// there, a failed check removes every file past what passed, named or
// waiting, and a run cut short keeps the new ones unconfirmed and puts none
// in place of an old file; the note counts each, and no temporary file is
// left. Finished, every file stands.
TEST(ExtractTargetPlaces, FilesWaitForTheChecksOverTheirData) {
    const struct Case {
        const char* name;
        std::optional<bool> failed;  // none: the run finishes
        std::map<std::string, std::string> left;
        std::string note;
    } cases[] = {
        {"finished", std::nullopt, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}, ""},
        {"failed",
         true,
         {{"a.txt", "a"}, {"b.txt", "stare b"}},
         "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: 1. Usunięto pliki "
         "objęte sprawdzeniem, które się nie powiodło: 1. Nie zastąpiono "
         "plików, których nowych danych nie potwierdziła suma kontrolna archiwum: 1."},
        {"cut",
         false,
         {{"a.txt", "a"}, {"b.txt", "stare b"}, {"c.txt", "c"}},
         "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: 2, w tym "
         "niepotwierdzone: 1 (nie obejmuje ich żadna sprawdzona suma kontrolna). Nie zastąpiono "
         "plików, których nowych danych nie potwierdziła suma "
         "kontrolna archiwum: 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir t;
        const fs::path out = t / "out";
        write_file(out / "b.txt", "stare b");
        ExtractTarget::Options o;
        o.archive = t / "archiwum.tar.xz";
        o.destination = out;
        o.limits.conflict = ConflictPolicy::overwrite;
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        // a.txt ends at 10, b.txt (over the user's) at 20, c.txt at 30.
        std::uint64_t end = 0;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            TargetEntry e;
            e.name = name;
            ASSERT_TRUE(target->begin_file(e));
            ASSERT_TRUE(target->write({reinterpret_cast<const std::uint8_t*>(name), 1}));
            target->data_ends_at(end += 10);
            ASSERT_TRUE(target->finish_file());
        }
        // The user's file stands until the checks over the new copy passed.
        EXPECT_EQ(test::read_file(out / "b.txt"), "stare b");
        ASSERT_TRUE(target->checks_passed(10));
        EXPECT_EQ(test::read_file(out / "b.txt"), "stare b");
        EXPECT_EQ(target->kept_files(), 2u);
        if (!c.failed) {
            ASSERT_TRUE(target->finish());
        } else {
            ASSERT_TRUE(target->checks_stopped(10, *c.failed));
            EXPECT_EQ(target->with_kept_note(CoreError::corrupted("x")).note(), c.note);
        }
        EXPECT_EQ(tree(out), c.left);
    }
}

// Progress names a total only where the archive declared one: a run that
// meets its entries as it walks them (no listing first) has none, so no
// snapshot looks like the last.
TEST(ExtractTargetPlaces, ProgressHasATotalOnlyWhereOneWasDeclared) {
    for (const std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{4}}) {
        SCOPED_TRACE(declared);
        TempDir t;
        std::vector<Progress> seen;
        const ProgressFn progress = [&](const Progress& p) { seen.push_back(p); };
        ExtractTarget::Options o;
        o.archive = t / "archiwum.tar";
        o.destination = t / "out";
        o.declared_total = declared;
        o.progress = &progress;
        auto target = ExtractTarget::create(std::move(o));
        ASSERT_TRUE(target) << target.error().message();
        for (const char* name : {"a", "b", "c"}) {
            TargetEntry e;
            e.name = name;
            const std::string data = "xyz";
            SpanReader reader({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
            ASSERT_TRUE(target->write_file(e, reader));
        }
        ASSERT_EQ(seen.size(), 3u);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].done, 3 * i);
            EXPECT_EQ(seen[i].total, declared == 0 ? 0 : std::max<std::uint64_t>(declared, 3 * i));
        }
    }
}

// A listing of entries that hold no bytes (empty files, a folder, a link)
// is counted entry by entry to its end; a file of unknown size (a single
// stream, whose one row says nothing of its size) keeps counting bytes
// with no total.
TEST(ExtractTargetPlaces, ProgressCountsEntriesWhereTheListingHoldsNoBytes) {
    TempDir t;
    const auto run = [&](const std::vector<TargetEntry>& entries, const std::string& data) {
        std::vector<Progress> seen;
        const ProgressFn progress = [&](const Progress& p) { seen.push_back(p); };
        ExtractTarget::Options o;
        o.archive = t / "archiwum.zip";
        o.destination = t / ("out" + std::to_string(entries.size()));
        o.declared_entries = entries.size();
        o.progress = &progress;
        auto target = ExtractTarget::create(std::move(o));
        EXPECT_TRUE(target) << target.error().message();
        for (const TargetEntry& e : entries) {
            SpanReader reader({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
            if (e.kind == TargetEntry::Kind::dir)
                EXPECT_TRUE(target->add_dir(e));
            else if (e.kind == TargetEntry::Kind::link)
                EXPECT_TRUE(target->add_link(e));
            else
                EXPECT_TRUE(target->write_file(e, reader));
        }
        EXPECT_TRUE(target->finish());
        return seen;
    };
    TargetEntry empty;
    empty.name = "a";
    empty.size = 0;
    TargetEntry dir;
    dir.name = "d";
    dir.kind = TargetEntry::Kind::dir;
    TargetEntry link;
    link.name = "l";
    link.kind = TargetEntry::Kind::link;
    TargetEntry second = empty;
    second.name = "d/b";
    const auto counted = run({empty, dir, link, second}, "");
    ASSERT_FALSE(counted.empty());
    for (const Progress& p : counted) {
        EXPECT_EQ(p.total, 4u);
        EXPECT_LE(p.done, 4u);
        EXPECT_TRUE(p.counts_entries);
    }
    EXPECT_EQ(counted.back().done, 4u);
    EXPECT_EQ(counted.back().current, "d/b");

    TargetEntry stream;
    stream.name = "dane.txt";
    const auto streamed = run({stream}, "xyz");
    ASSERT_FALSE(streamed.empty());
    for (const Progress& p : streamed) {
        EXPECT_EQ(p.total, 0u);
        EXPECT_FALSE(p.counts_entries);
    }
}

}  // namespace
}  // namespace varlo
