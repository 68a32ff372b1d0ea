#include "core/platform/beneath.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "core/platform/metadata.h"
#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::TempDir;
using test::write_file;

int io_code(const CoreError& e) {
    return e.io_error() ? e.io_error()->code : -1;
}

TEST(BeneathTest, WalksAndCreatesFoldersButNeverThroughALink) {
    TempDir t;
    fs::create_directories(t / "base");
    fs::create_directories(t / "elsewhere");
    auto base = open_base_folder(t / "base");
    ASSERT_TRUE(base);

    ASSERT_TRUE(open_folder_beneath(*base, "a/b/c", true));
    EXPECT_TRUE(fs::is_directory(t / "base/a/b/c"));
    EXPECT_FALSE(open_folder_beneath(*base, "a/x", false));  // missing, not made

    fs::create_directory_symlink(t / "elsewhere", t / "base/a/dirlink");
    write_file(t / "base/a/file", "x");
    fs::create_symlink(t / "base/a/file", t / "base/a/filelink");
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
    ASSERT_TRUE(set_modified_time(*f, when));
    ASSERT_TRUE(remove_write_permission(*f));
    ASSERT_TRUE(f->close());
    ASSERT_TRUE(rename_in(*dir, "tmp", "link"));  // the link itself is replaced
    EXPECT_EQ(test::read_file(t / "target"), "old");
    EXPECT_EQ(test::read_file(t / "link"), "new");
    auto meta = query_metadata(t / "link");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, NodeType::file);
    EXPECT_EQ(meta->modified, when);
    EXPECT_EQ(meta->attributes & FILE_ATTR_READONLY, FILE_ATTR_READONLY);

    ASSERT_TRUE(remove_in(*dir, "link"));
    EXPECT_FALSE(fs::exists(t / "link"));
    EXPECT_FALSE(remove_in(*dir, "link"));
}

}  // namespace
}  // namespace varlo::platform
