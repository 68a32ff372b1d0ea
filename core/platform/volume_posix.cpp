/*
 * Wraps mkdir and statvfs, turning a failed call into an io error or an empty result.
 */
#include "core/platform/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace varlo::platform {

Status create_dir_exclusive(const fs::path& dir) {
    // mkdir creates no missing parents, and the umask may clear bits of the mode.
    if (::mkdir(dir.c_str(), 0755) != 0) return CoreError::io_errno(errno);
    return {};
}

Status create_private_dir_exclusive(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return CoreError::io_errno(errno);
    return {};
}

std::optional<std::uint64_t> free_space(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // Blocks free to unprivileged callers, in fragment-size units.
    const std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
    // Tested by division, since the product itself could wrap; 1000 blocks of 4096 bytes give
    // 4096000.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

}  // namespace varlo::platform
