#include "core/platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PrivateDirTest, FoldersOfTheUsersOwn) {
    TempDir t;
    // A missing cache root is made, and the folder in it is the owner's alone.
    ScopedEnv cache("XDG_CACHE_HOME", (t / "a/cache").string());
    auto dir = private_cache_folder("Varlo-x", false);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, t / "a/cache/Varlo-x");
    EXPECT_EQ(mode_of(t / "a/cache"), 0700u);
    EXPECT_EQ(mode_of(*dir), 0700u);

    // An existing folder keeps what it holds and loses the others' permissions.
    write_file(*dir / "plik", "x");
    fs::permissions(*dir, fs::perms(0750));
    ASSERT_TRUE(private_cache_folder("Varlo-x", false));
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_TRUE(fs::exists(*dir / "plik"));
    // A fresh one starts empty.
    ASSERT_TRUE(private_cache_folder("Varlo-x", true));
    EXPECT_TRUE(fs::is_empty(*dir));

    // The cache root may be a link the user made.
    fs::create_directories(t / "real-cache");
    fs::create_directory_symlink(t / "real-cache", t / "linked-cache");
    ScopedEnv linked("XDG_CACHE_HOME", (t / "linked-cache").string());
    EXPECT_TRUE(private_cache_folder("Varlo-x", false));
    EXPECT_TRUE(fs::is_directory(t / "real-cache/Varlo-x"));
}

TEST(PrivateDirTest, FoldersThatAreNotPrivateAreRefused) {
    TempDir t;
    ScopedEnv cache("XDG_CACHE_HOME", (t / "cache").string());
    fs::create_directories(t / "cache");
    fs::create_directories(t / "elsewhere");
    fs::create_directory_symlink(t / "elsewhere", t / "cache/link");
    fs::create_directories(t / "cache/open");
    fs::permissions(t / "cache/open", fs::perms(0777));
    write_file(t / "cache/file", "x");
    for (const char* name : {"link", "open", "file"}) {
        auto dir = private_cache_folder(name, false);
        ASSERT_FALSE(dir) << name;
        EXPECT_EQ(dir.error().kind(), ErrorKind::io);
    }
    EXPECT_EQ(mode_of(t / "elsewhere"), mode_of(t / "cache"));  // untouched through the link

    // A folder of another user (the test can make one only as root).
    if (::geteuid() == 0) {
        fs::create_directories(t / "cache/foreign");
        ASSERT_EQ(::chown((t / "cache/foreign").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(private_cache_folder("foreign", false));
        // Nor is a cache root of another user used.
        ASSERT_EQ(::chown((t / "cache").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(private_cache_folder("Varlo-x", false));
        EXPECT_FALSE(fs::exists(t / "cache/Varlo-x"));
    }
    // A cache root everybody may write.
    ScopedEnv open_root("XDG_CACHE_HOME", (t / "cache/open").string());
    EXPECT_FALSE(private_cache_folder("Varlo-x", false));
}

}  // namespace
}  // namespace varlo::platform
