// Source removal pieces: wiping one file in its folder, and telling rotating
// disks from the rest through the kernel's device tree.
#include "core/jobs/wipe.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/secret.h"
#include "core/platform/beneath.h"
#include "core/platform/metadata.h"
#include "core/platform/storage.h"
#include "tests/support/random_data.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

platform::FileMeta meta_of(const fs::path& p) {
    auto m = platform::query_metadata(p);
    EXPECT_TRUE(m) << p;
    return m ? *m : platform::FileMeta{};
}

// A second name for the file lets the test see its inode after the wipe:
// the data must be gone from it, and the file's own name from the folder.
TEST(WipeFileTest, OverwritesCutsRenamesAndRemoves) {
    const struct {
        std::string what;
        std::size_t size;
        bool read_only;
    } cases[] = {
        {"empty", 0, false},
        {"over one 1 MiB piece", (1u << 20) + 4097, false},
        {"read-only", 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "f/plik", test::random_bytes(c.size, 5));
        fs::create_directories(tmp / "other");
        fs::create_hard_link(tmp / "f/plik", tmp / "other/widok");
        if (c.read_only) fs::permissions(tmp / "f/plik", fs::perms::owner_read);
        const platform::FileMeta before = meta_of(tmp / "f/plik");
        auto folder = platform::open_base_folder(tmp / "f");
        ASSERT_TRUE(folder);
        ASSERT_TRUE(wipe_file(*folder, "plik", DeleteSources::wipe, before.device, before.inode));
        EXPECT_TRUE(fs::is_empty(tmp / "f"));
        EXPECT_EQ(fs::file_size(tmp / "other/widok"), 0u);
    }
}

TEST(WipeFileTest, RefusesAnotherFileAndNeverRenamesOverOne) {
    TempDir tmp;
    write_file(tmp / "plik", "dane");
    write_file(tmp / "inny", "inny");
    const platform::FileMeta other = meta_of(tmp / "inny");
    auto folder = platform::open_base_folder(tmp.path());
    ASSERT_TRUE(folder);
    // The name now holds another file than the one that was packed.
    EXPECT_FALSE(wipe_file(*folder, "plik", DeleteSources::wipe, other.device, other.inode));
    EXPECT_EQ(test::read_file(tmp / "plik"), "dane");

    // A link in the file's place is never followed.
    fs::create_symlink(tmp / "inny", tmp / "link");
    EXPECT_FALSE(wipe_file(*folder, "link", DeleteSources::wipe, other.device, other.inode));
    EXPECT_EQ(test::read_file(tmp / "inny"), "inny");

    // With the generator failing the random name is all zeros; a file
    // already there keeps its bytes and the wiped file stays under its name.
    write_file(tmp / "pusty", "");
    const std::string zeros(24, '0');
    write_file(tmp / zeros, "zajete");
    const platform::FileMeta empty = meta_of(tmp / "pusty");
    set_random_failure_for_tests(0xC0000001u);
    const Status blocked = wipe_file(*folder, "pusty", DeleteSources::wipe, empty.device, empty.inode);
    set_random_failure_for_tests(std::nullopt);
    EXPECT_FALSE(blocked);
    EXPECT_EQ(test::read_file(tmp / zeros), "zajete");
    EXPECT_TRUE(fs::exists(tmp / "pusty"));
    ASSERT_TRUE(wipe_file(*folder, "pusty", DeleteSources::wipe, empty.device, empty.inode));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{zeros, "inny", "link", "plik"}));
}

// A fake device tree: what /sys/dev/block links to for a disk and its partitions.
TEST(StorageTest, RotatingDisksFromTheDeviceTree) {
    TempDir sys;
    const auto disk = [&](const std::string& name, const std::string& rotational) {
        write_file(sys / "devices/pci/block" / name / "queue/rotational", rotational);
    };
    disk("sda", "1\n");
    disk("nvme0n1", "0\n");
    write_file(sys / "devices/pci/block/sda/sda2/partition", "2\n");
    write_file(sys / "devices/pci/block/nvme0n1/nvme0n1p1/partition", "1\n");
    fs::create_directories(sys / "dev/block");
    const auto link = [&](const std::string& numbers, const std::string& target) {
        fs::create_symlink("../../devices/pci/block/" + target, sys / "dev/block" / numbers);
    };
    link("8:0", "sda");
    link("8:2", "sda/sda2");
    link("259:0", "nvme0n1");
    link("259:1", "nvme0n1/nvme0n1p1");
    link("7:0", "gone");
    const auto dev = [](std::uint64_t major, std::uint64_t minor) { return major << 32 | minor; };
    const struct {
        std::uint64_t device;
        bool rotating;
    } cases[] = {
        {dev(8, 0), true},    // a rotating disk
        {dev(8, 2), true},    // its partition answers for it
        {dev(259, 0), false}, // a solid-state disk
        {dev(259, 1), false}, // and its partition
        {dev(0, 45), false},  // no block device (tmpfs, overlay, network)
        {dev(7, 0), false},   // a link to nothing
        {dev(9, 9), false},   // not in the tree
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::is_rotating_device(c.device, sys.path()), c.rotating)
            << (c.device >> 32) << ":" << (c.device & 0xFFFFFFFF);
}

}  // namespace
}  // namespace varlo
