/*
 * Answers from sysfs: the device number becomes a major:minor name under dev/block, that link is
 * resolved to the device's real directory, and the first character of queue/rotational decides. A
 * failed lookup, open or read gives false.
 */
#include "core/platform/storage.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo::platform {

bool is_rotating_device(std::uint64_t device, const std::filesystem::path& sys_root) {
    namespace fs = std::filesystem;
    const auto major = static_cast<std::uint32_t>(device >> 32);
    const auto minor = static_cast<std::uint32_t>(device & 0xFFFFFFFFu);
    // Major 0 is the kernel's number for file systems without a block device.
    if (major == 0) return false;
    std::error_code ec;
    fs::path node =
        fs::canonical(sys_root / "dev" / "block" / fmt::format("{}:{}", major, minor), ec);
    if (ec) return false;
    // The queue folder belongs to the whole disk, whose directory encloses its partitions'; the
    // parent is right only because canonical() resolved the link.
    if (fs::exists(node / "partition", ec)) node = node.parent_path();
    auto file = open_read_nowait(node / "queue" / "rotational");
    if (!file) return false;
    char text[8] = {};
    auto got = file->read_some(text, sizeof text - 1);
    return got && *got > 0 && text[0] == '1';
}

bool lies_on_rotating_disk(const std::filesystem::path& path) {
    auto meta = query_metadata(path);
    return meta && is_rotating_device(meta->device);
}

}  // namespace varlo::platform
