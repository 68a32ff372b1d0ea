/*
 * Converts between FileRights and the system's mode bits, and reads or sets them on files. Reading
 * keeps the set-id and sticky bits, so a caller that must not pass them on goes through plain or
 * at_most first.
 */
#include "core/platform/modes.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/platform/native_posix.h"

namespace varlo::platform {

FileRights FileRights::of(FileAccess access) {
    return NativeFile::rights(access_bits(access));
}

FileRights FileRights::at_most(FileAccess access) const {
    // The AND can only take bits away: under a limit of 0644, 0664 becomes 0644 and 0600 stays.
    return NativeFile::rights(NativeFile::bits(*this) & access_bits(access));
}

FileRights FileRights::plain() const {
    return NativeFile::rights(NativeFile::bits(*this) & 0777);
}

Result<FileRights> file_rights(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return CoreError::io_errno(errno);
    // The mask removes the file type, which shares st_mode with the rights.
    return NativeFile::rights(static_cast<unsigned>(st.st_mode & 07777));
}

Result<FileRights> file_rights(const FileHandle& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return CoreError::io_errno(errno);
    return NativeFile::rights(static_cast<unsigned>(st.st_mode & 07777));
}

Status set_rights(const FileHandle& file, FileRights rights) {
    if (::fchmod(fd_of(file), static_cast<mode_t>(NativeFile::bits(rights))) != 0)
        return CoreError::io_errno(errno);
    return {};
}

Result<bool> only_admin_can_change(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return CoreError::io_errno(errno);
    // Write bits of group and others both disqualify: with owner 0, 0644 passes and 0664 fails.
    return !S_ISLNK(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

}  // namespace varlo::platform
