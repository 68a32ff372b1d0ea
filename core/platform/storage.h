// What kind of storage a file lies on: whether overwriting it in place
// reaches the medium where its old bytes were (a rotating disk), which
// wiping needs to know to warn honestly.
#pragma once

#include <cstdint>
#include <filesystem>

namespace varlo::platform {

// Whether the block device `device` (FileMeta::device: major << 32 | minor)
// is a rotating disk, as the kernel's device tree under `sys_root` says; a
// partition answers for its disk. False when it is none (no block device:
// tmpfs, a network or overlay file system) or when the tree cannot tell.
bool is_rotating_device(std::uint64_t device, const std::filesystem::path& sys_root = "/sys");

// Whether `path` (a link not followed) lies on a rotating disk; false on any doubt.
bool lies_on_rotating_disk(const std::filesystem::path& path);

}  // namespace varlo::platform
