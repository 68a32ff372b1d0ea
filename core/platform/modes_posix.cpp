#include "core/platform/modes.h"

#include <sys/stat.h>

#include <cerrno>

namespace varlo::platform {

Result<unsigned> permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return CoreError::io_errno(errno);
    return static_cast<unsigned>(st.st_mode & 07777);
}

Result<Ownership> ownership(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return CoreError::io_errno(errno);
    return Ownership{static_cast<std::uint32_t>(st.st_uid),
                     static_cast<unsigned>(st.st_mode & 07777), S_ISLNK(st.st_mode)};
}

Status set_permission_bits(const FileHandle& file, unsigned mode) {
    if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return CoreError::io_errno(errno);
    return {};
}

}  // namespace varlo::platform
