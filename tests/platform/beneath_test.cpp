/*
 * Exercises folder and file operations done relative to an open folder handle, and checks that a
 * symbolic link on the way is refused rather than followed. Each test builds its own tree in a
 * TempDir, opens a base handle by path, and hands that handle with relative names to the calls
 * under test. Effects are then checked by path, and failures by their errno value through io_code.
 * Steps within a test build on one another, so reordering them can change what later expectations
 * find on disk.
 */
#include "core/platform/beneath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/metadata.h"
#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::TempDir;
using test::write_file;

// Errno values are positive, so the -1 given for an error without an I/O part matches none of the
// codes expected below and fails the comparison.
int io_code(const CoreError& e) {
    return e.io_error() ? e.io_error()->code : -1;
}

TEST(BeneathTest, WalksAndCreatesFoldersButNeverThroughALink) {
    TempDir t;
    fs::create_directories(t / "base");
    fs::create_directories(t / "elsewhere");
    auto base = open_base_folder(t / "base");
    ASSERT_TRUE(base);

    // One call makes all three missing levels; the links and the plain file set up below are
    // placed in the folder "a" it leaves behind.
    ASSERT_TRUE(open_folder_beneath(*base, "a/b/c", true));
    EXPECT_TRUE(fs::is_directory(t / "base/a/b/c"));
    EXPECT_FALSE(open_folder_beneath(*base, "a/x", false));  // missing, not made

    fs::create_directory_symlink(t / "elsewhere", t / "base/a/dirlink");
    write_file(t / "base/a/file", "x");
    fs::create_symlink(t / "base/a/file", t / "base/a/filelink");
    // A link gives ELOOP even as the last component, and whether it leads to a folder or a file; a
    // plain file where a folder is needed gives ENOTDIR. Creation is on for each row, so a
    // followed "a/dirlink" would leave "new" inside "elsewhere", which the emptiness check at the
    // end would catch.
    struct Case {
        const char* rel;
        int code;
    } cases[] = {
        {"a/dirlink", ELOOP},    {"a/dirlink/new", ELOOP}, {"a/filelink/new", ELOOP},
        {"a/file/new", ENOTDIR}, {"a/file", ENOTDIR},
    };
    for (const Case& c : cases) {
        auto r = open_folder_beneath(*base, c.rel, true);
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(io_code(r.error()), c.code) << c.rel;
    }
    EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

// A folder counts as made only by the call that made it: the components
// found there reset the count, so only the last ones made are told.
TEST(BeneathTest, MakingTellsHowManyOfTheLastFoldersItMade) {
    TempDir t;
    fs::create_directories(t / "base/have/inner");
    auto base = open_base_folder(t / "base");
    ASSERT_TRUE(base);
    // The rows share one tree and must run in this order: "new/a/b" first makes three folders,
    // then none when repeated, and "new/a/e" finds "new" and "a" in place and makes just "e". The
    // empty name stands for the base itself, so nothing is made but a valid handle still comes
    // back.
    const struct {
        const char* rel;
        std::size_t made;
    } cases[] = {
        {"", 0},        {"have", 0},           {"have/inner", 0}, {"new/a/b", 3},
        {"new/a/b", 0}, {"have/inner/c/d", 2}, {"new/a/e", 1},    {"have/x", 1},
    };
    for (const auto& c : cases) {
        auto r = make_folder_beneath(*base, c.rel);
        ASSERT_TRUE(r) << c.rel;
        EXPECT_EQ(r->made, c.made) << c.rel;
        EXPECT_TRUE(r->folder.valid()) << c.rel;
        EXPECT_TRUE(fs::is_directory(t / "base" / c.rel)) << c.rel;
    }
    // A link on the way is refused as by open_folder_beneath.
    fs::create_directories(t / "elsewhere");
    fs::create_directory_symlink(t / "elsewhere", t / "base/link");
    auto linked = make_folder_beneath(*base, "link/new");
    ASSERT_FALSE(linked);
    EXPECT_EQ(io_code(linked.error()), ELOOP);
    EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

// A new file takes the bits it is made with, less the mask for new files.
TEST(BeneathTest, NewFilesTakeTheirModeUnderTheMask) {
    TempDir t;
    auto dir = open_base_folder(t.path());
    ASSERT_TRUE(dir);
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early. With 022, 0775 becomes 0755, while 0444 has no write bits to
    // lose.
    const mode_t before = ::umask(022);
    auto plain = create_new_in(*dir, "plain");
    auto run = create_new_in(*dir, "run", 0775);
    auto read_only = create_new_in(*dir, "ro", 0444);
    ::umask(before);
    ASSERT_TRUE(plain && run && read_only);
    // A file made without its owner's write bit is still written through its handle.
    ASSERT_TRUE(read_only->write_all("abc", 3));
    // st_mode also carries the file type, so 07777 keeps just the permission and special bits for
    // the comparisons.
    const auto mode = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat((t / name).c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("plain"), 0644u);
    EXPECT_EQ(mode("run"), 0755u);
    EXPECT_EQ(mode("ro"), 0444u);
    EXPECT_EQ(test::read_file(t / "ro"), "abc");
}

TEST(BeneathTest, NewFilesRenamesAndTimes) {
    TempDir t;
    auto dir = open_base_folder(t.path());
    ASSERT_TRUE(dir);
    write_file(t / "target", "old");
    fs::create_symlink(t / "target", t / "link");

    // A new file never replaces anything, a link least of all.
    for (const char* taken : {"target", "link"}) {
        auto r = create_new_in(*dir, taken);
        ASSERT_FALSE(r) << taken;
        EXPECT_EQ(io_code(r.error()), EEXIST);
    }
    EXPECT_EQ(test::read_file(t / "target"), "old");

    auto f = create_new_in(*dir, "tmp");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("new", 3));
    // 2024-03-07 09:05:00 UTC with 1234567 ticks beyond the second.
    const std::uint64_t when = filetime_from_unix(1709802300, 0) + 1234567;
    // The time is set after the write, since writing would move it again. A tick is 100 ns, so
    // 1234567 ticks are 123456.7 microseconds, and rounding to whole microseconds would break the
    // equality checked below.
    ASSERT_TRUE(set_modified_time(*f, when));
    ASSERT_TRUE(remove_write_permission(*f));
    ASSERT_TRUE(f->close());
    // Renaming acts on the directory entry, so "target" must keep "old" while the name "link"
    // becomes a regular file holding "new".
    ASSERT_TRUE(rename_in(*dir, "tmp", "link"));  // the link itself is replaced
    EXPECT_EQ(test::read_file(t / "target"), "old");
    EXPECT_EQ(test::read_file(t / "link"), "new");
    auto meta = query_metadata(t / "link");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, NodeType::file);
    EXPECT_EQ(meta->modified, when);
    EXPECT_EQ(meta->attributes & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

    ASSERT_TRUE(remove_in(*dir, "link"));
    EXPECT_FALSE(fs::exists(t / "link"));
    // Removing a name that is already gone must be reported as a failure, not passed over as done.
    EXPECT_FALSE(remove_in(*dir, "link"));
}

TEST(BeneathTest, ReadingBelowAChosenFolderNeverFollowsALink) {
    TempDir t;
    write_file(t / "chosen/sub/a.txt", "a");
    write_file(t / "chosen/b.txt", "b");
    fs::create_directory_symlink(t / "chosen", t / "dirlink");
    fs::create_symlink(t / "chosen/b.txt", t / "chosen/filelink");

    EXPECT_TRUE(open_base_folder(t / "dirlink"));  // a destination may be reached through links
    auto refused = open_base_folder_no_link(t / "dirlink");
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_code(refused.error()), ELOOP);
    refused = open_base_folder_no_link(t / "chosen/b.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_code(refused.error()), ENOTDIR);

    auto base = open_base_folder_no_link(t / "chosen");
    ASSERT_TRUE(base);
    // The link is listed under its own name like other entries, and "a.txt" is absent because
    // listing does not descend. Names are sorted first since directory order is unspecified.
    auto listed = list_directory(*base);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const DirEntry& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "filelink", "sub"}));
    EXPECT_TRUE(list_directory(*base)) << "listing twice: the handle itself is not used up";

    auto file = open_read_in(*base, "b.txt");
    ASSERT_TRUE(file);
    char c = 0;
    ASSERT_TRUE(file->read_some(&c, 1));
    EXPECT_EQ(c, 'b');
    // The link leads to "b.txt" in the same folder, which was just read, so it is refused for
    // being a link and not for where it points.
    auto link = open_read_in(*base, "filelink");
    ASSERT_FALSE(link);
    EXPECT_EQ(io_code(link.error()), ELOOP);
}

}  // namespace
}  // namespace varlo::platform
