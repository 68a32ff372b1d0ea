#include "core/platform/modes.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

fs::perms perms_of(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

// What each portable word gives a file exactly, and what the narrowing and
// the plain form keep of rights that are already there.
TEST(FileRightsTest, WordsNarrowingAndPlainRights) {
    TempDir t;
    const fs::path f = t / "f";
    write_file(f, "x");
    auto file = open_read(f);
    ASSERT_TRUE(file);
    using P = fs::perms;
    const struct {
        FileAccess access;
        P exact;
    } words[] = {
        {FileAccess::owner_only, P::owner_read | P::owner_write},
        {FileAccess::owner_program, P::owner_all},
        {FileAccess::shared, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {FileAccess::program, P::owner_all | P::group_read | P::group_exec | P::others_read |
                                  P::others_exec},
    };
    for (const auto& w : words) {
        ASSERT_TRUE(set_rights(*file, FileRights::of(w.access)));
        EXPECT_EQ(perms_of(f), w.exact) << static_cast<int>(w.access);
    }

    // A file others may write, with the set-user-id flag: the narrowed
    // rights never let others write, the plain ones drop only the flag.
    fs::permissions(f, P::owner_all | P::group_all | P::others_all | P::set_uid);
    auto taken = file_rights(f);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, *file_rights(*file));
    ASSERT_TRUE(set_rights(*file, taken->at_most(FileAccess::shared)));
    EXPECT_EQ(perms_of(f), P::owner_read | P::owner_write | P::group_read | P::others_read);
    ASSERT_TRUE(set_rights(*file, taken->plain()));
    EXPECT_EQ(perms_of(f), P::owner_all | P::group_all | P::others_all);
    ASSERT_TRUE(set_rights(*file, *taken));
    EXPECT_EQ(perms_of(f), P::owner_all | P::group_all | P::others_all | P::set_uid);

    // A link's own rights are read, not its target's.
    fs::create_symlink(f, t / "link");
    auto of_link = file_rights(t / "link");
    ASSERT_TRUE(of_link);
    EXPECT_NE(*of_link, *taken);
}

// Created files never get more than their word allows, whatever the mask.
TEST(FileRightsTest, CreatedFilesStayWithinTheirWord) {
    TempDir t;
    using P = fs::perms;
    const struct {
        FileAccess access;
        P most;
    } cases[] = {
        {FileAccess::owner_only, P::owner_read | P::owner_write},
        {FileAccess::shared, P::owner_read | P::owner_write | P::group_read | P::others_read},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path p = t / ("c" + std::to_string(n++));
        ASSERT_TRUE(create_exclusive(p, c.access));
        EXPECT_EQ(perms_of(p) & ~c.most, P::none) << p;
        ASSERT_TRUE(create_truncate(p, c.access));
        EXPECT_EQ(perms_of(p) & ~c.most, P::none) << p;
    }
}

TEST(FileRightsTest, OnlyTheAdministratorCanChange) {
    TempDir t;
    const fs::path shared = t / "shared";
    write_file(shared, "x");
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
    fs::create_symlink("/", t / "link");
    const struct {
        fs::path path;
        bool expected;
    } cases[] = {
        {"/", true},               // the root folder: the administrator's, nobody else writes it
        {shared, false},           // others of the group may write it
        {t / "link", false},       // a link is never trusted, whatever it leads to
    };
    for (const auto& c : cases) {
        auto r = only_admin_can_change(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(*r, c.expected) << c.path;
    }
    EXPECT_FALSE(only_admin_can_change(t / "missing"));
}

}  // namespace
}  // namespace varlo::platform
