// Access rights of files beyond the words of FileAccess: what a replaced
// file keeps, what an open file is given exactly, and whether only the
// system's administrator could change a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/error.h"
#include "core/platform/files.h"

namespace varlo::platform {

// The rights a file has, as the system keeps them: read from one file to be
// given to another, or made from FileAccess.
class FileRights {
public:
    // Exactly what `access` allows.
    static FileRights of(FileAccess access);
    // These rights less any that `access` does not allow (a kept file never
    // becomes writable by others).
    FileRights at_most(FileAccess access) const;
    // Only the rights to read, write and run: no flag that makes a program
    // run as another user or group.
    FileRights plain() const;
    bool operator==(const FileRights&) const = default;

private:
    // Only the platform layer's implementation reaches the system's form.
    friend struct NativeFile;
    std::uint32_t native_ = 0;
};

// The rights of the path itself (a link is not followed: its own are no file's).
Result<FileRights> file_rights(const std::filesystem::path& path);
// The rights of an open file.
Result<FileRights> file_rights(const FileHandle& file);
// Gives an open file exactly these rights (no mask for new files narrows them).
Status set_rights(const FileHandle& file, FileRights rights);

// Whether only the system's administrator could change the path itself: it
// is no link, the administrator owns it and nobody else may write it.
Result<bool> only_admin_can_change(const std::filesystem::path& path);

}  // namespace varlo::platform
