// Writing a file whole.
#include "core/platform/file_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(WriteAtomicTest, CreatesParentsAndReplaces) {
    TempDir t;
    const fs::path target = t / "a" / "b" / "c.json";
    ASSERT_TRUE(write_atomic(target, "pierwszy"));
    EXPECT_EQ(test::read_file(target), "pierwszy");
    EXPECT_FALSE(fs::exists(t / "a" / "b" / "c.tmp"));
    ASSERT_TRUE(write_atomic(target, "drugi"));
    EXPECT_EQ(test::read_file(target), "drugi");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A name without an extension gets ".tmp" added.
    ASSERT_TRUE(write_atomic(t / "plain", "x"));
    EXPECT_EQ(test::read_file(t / "plain"), "x");
}

TEST(WriteAtomicTest, FailureLeavesTargetIntact) {
    TempDir t;
    const fs::path target = t / "c.json";
    ASSERT_TRUE(write_atomic(target, "stary"));
    // The temporary name is taken by a folder: creating it fails, the target stays.
    fs::create_directory(t / "c.tmp");
    auto r = write_atomic(target, "nowy");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_EQ(test::read_file(target), "stary");
}

}  // namespace
}  // namespace varlo::platform
