// Files and folders below an open folder, reached one name at a time and
// never through a symbolic link: what extraction uses so that a link planted
// in the destination cannot send a write somewhere else, and what packing
// uses so that a link swapped into a chosen folder cannot send a read there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo::platform {

namespace fs = std::filesystem;

// Opens a folder to work below it. The folder itself may be reached through
// links: it is the one the user chose.
Result<FileHandle> open_base_folder(const fs::path& dir);
// The same, but a link in the folder's own place is refused (io ELOOP); the
// folders above it may still be reached through links.
Result<FileHandle> open_base_folder_no_link(const fs::path& dir);

// The folder `rel` (relative, '/'-separated components) below `base`, each
// component opened without following a link and, when `create`, made when
// missing. A component that is a symbolic link fails with io ELOOP; one that
// is something else than a folder with io ENOTDIR. An empty `rel` opens
// `base` again.
Result<FileHandle> open_folder_beneath(const FileHandle& base, const fs::path& rel, bool create);

// open_folder_beneath with `create`, telling how many of the last components
// of `rel` this call made (0 when the folder was there already). A folder
// made here holds only what its maker puts in it.
struct MadeFolder {
    FileHandle folder;
    std::size_t made = 0;
};
Result<MadeFolder> make_folder_beneath(const FileHandle& base, const fs::path& rel);

// Opens the file `name` in the folder for one read from start to end (never
// through a link; a link fails with io ELOOP) and tells the system so, for a
// longer read-ahead.
Result<FileHandle> open_read_in(const FileHandle& dir, const std::string& name);

// Opens the regular file `rel` (relative, '/'-separated components) below
// `base` for one read from start to end, as open_regular_sequential does:
// no component is reached through a link (a link on the way fails with io
// ELOOP, one at the last component with a text saying so), and a FIFO,
// device or folder is refused without waiting.
Result<FileHandle> open_regular_beneath(const FileHandle& base, const fs::path& rel);

// Creates the new file `name` in the folder for writing (it must not exist;
// never through a link), with the read, write and run bits of the Unix
// `mode` less the mask for new files (the usual 0666 when not given). The
// handle writes whatever bits the file was given.
Result<FileHandle> create_new_in(const FileHandle& dir, const std::string& name,
                                 std::uint32_t mode = 0666);

// Renames `from` onto `to`, both in the folder, replacing a file `to`.
Status rename_in(const FileHandle& dir, const std::string& from, const std::string& to);
// The same only while nothing is at `to` (io EEXIST otherwise), in one step
// where the file system allows it.
Status rename_in_no_replace(const FileHandle& dir, const std::string& from, const std::string& to);

// Removes the file `name` from the folder.
Status remove_in(const FileHandle& dir, const std::string& name);
// Removes the folder `name` from the folder while it is empty.
Status remove_folder_in(const FileHandle& dir, const std::string& name);

// Metadata of `name` in the folder itself (a link is not followed).
Result<FileMeta> metadata_in(const FileHandle& dir, const std::string& name);

// Opens the existing regular file `name` in the folder for writing over its
// bytes: never through a link (io ELOOP), never created, truncated or waited
// for (a FIFO or device is refused). A file nobody may write is given its
// owner's write permission first, as overwriting a read-only file asks.
Result<FileHandle> open_overwrite_in(const FileHandle& dir, const std::string& name);

// Sets the last-write time of an open file or folder from FILETIME ticks; the
// access time is left alone. This platform keeps no creation time to set.
Status set_modified_time(const FileHandle& file, std::uint64_t filetime);

// Takes every write permission away from an open file.
Status remove_write_permission(const FileHandle& file);

// The read, write and run bits that the process's mask for new files takes
// away from every file it makes (what the system keeps as the umask).
std::uint32_t new_file_mask();

// Gives an open file exactly the read, write and run bits of owner, group
// and others of a Unix mode (never a set-id or sticky bit); no mask for new
// files narrows them.
Status set_unix_permissions(const FileHandle& file, std::uint32_t mode);

}  // namespace varlo::platform
