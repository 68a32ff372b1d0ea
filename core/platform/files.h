// Files: an owning descriptor, exclusive creation, flushing and atomic replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/error.h"

namespace varlo::platform {

namespace fs = std::filesystem;

// Owns one open file of the system and closes it when dropped.
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(FileHandle&& o) noexcept : native_(o.native_) { o.native_ = NONE; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    bool valid() const { return native_ != NONE; }
    // Closes now and reports the error that close gave.
    Status close();

    Status write_all(std::span<const std::uint8_t> data);
    Status write_all(const void* data, std::size_t len) {
        return write_all({static_cast<const std::uint8_t*>(data), len});
    }
    Status pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset);
    // Reads up to len bytes at offset; fewer only at the end of the file.
    Result<std::size_t> pread_some(void* buf, std::size_t len, std::uint64_t offset);
    // Reads up to len bytes from the current position; fewer only at the end.
    Result<std::size_t> read_some(void* buf, std::size_t len);
    Result<std::uint64_t> size() const;
    // Cuts or extends the file to `length` bytes.
    Status set_size(std::uint64_t length);
    Status sync();
    // Starts writing [offset, offset + len) to the disk without waiting, so a
    // later sync() has less left to do. Only a hint: errors show at sync().
    void start_writeback(std::uint64_t offset, std::uint64_t len);

    // The run of bytes that starts at `offset`: a hole (no stored data; it
    // reads as zeros) or data, and where it ends (always past `offset`). Only
    // a hint: it moves the file position, and on any doubt it says data up
    // to the end, so a reader that takes it still reads everything.
    struct Extent {
        bool hole = false;
        std::uint64_t end = 0;
    };
    Extent extent_at(std::uint64_t offset);

private:
    // Only the platform layer's implementation reaches the system's handle.
    friend struct NativeFile;
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t native_ = NONE;
};

// Opens an existing file for reading.
Result<FileHandle> open_read(const fs::path& path);
// Opens a file that is read once from start to end (never through a link at
// its last component) and tells the system so, for a longer read-ahead.
Result<FileHandle> open_read_sequential(const fs::path& path);
// The same without waiting for a FIFO's writer or a device (links are
// followed); regular files read as usual. For paths that may name anything.
Result<FileHandle> open_read_nowait(const fs::path& path);
// Opens a regular file that is read once from start to end, as
// open_read_sequential does, without ever waiting: a link at the last
// component, a FIFO, a device or a folder fails with a text saying so.
Result<FileHandle> open_regular_sequential(const fs::path& path);
// Who may use a file besides its owner, in words every system has; the
// platform layer turns them into the system's own rights.
enum class FileAccess : std::uint8_t {
    owner_only,     // its owner alone reads and writes it
    owner_program,  // its owner alone reads, writes and runs it
    shared,         // others may read it
    program,        // others may read and run it
};

// Creates a new file that must not exist yet (never through a link). The
// system's mask for new files may narrow `access`; a file that must have
// exact rights gets them with set_rights (core/platform/modes.h).
Result<FileHandle> create_exclusive(const fs::path& path,
                                    FileAccess access = FileAccess::owner_only);
// Creates or truncates a file for writing (never through a link).
Result<FileHandle> create_truncate(const fs::path& path, FileAccess access = FileAccess::shared);

// Flushes a folder's entries (after a rename or a creation inside it).
Status sync_dir(const fs::path& dir);

// Renames `from` onto `to`, replacing an existing `to`.
Status rename_replace(const fs::path& from, const fs::path& to);
// Renames `from` onto `to` only while nothing exists at `to` (EEXIST otherwise),
// in one step where the file system allows it.
Status rename_no_replace(const fs::path& from, const fs::path& to);

// Any successful metadata query of the path (links not followed) counts as "exists".
bool path_exists(const fs::path& path);

// Whether the file system tells apart names that differ only in letter case.
// Here it does ("Index.html" and "index.html" are two files); Windows folds
// case, so there two such names meet in one file.
bool names_are_case_sensitive();

// Whether a backslash parts folders in a path, as "/" does. Here it does
// not: it is one more character of a name (GNU tar and bsdtar write the
// member "a\b" as one file of that name). Windows parts folders at both,
// so there an archive's backslash can only be a separator.
bool backslash_separates_names();

// The path with its extension replaced by `ext` (appended when it has none).
fs::path with_extension(const fs::path& path, const std::string& ext);

// Creates the folder and every missing folder above it.
Status create_dirs(const fs::path& dir);

// What an I/O failure means, where the core has to tell: the same
// conditions on every system, whatever code the system gives them.
enum class IoCondition : std::uint8_t {
    exists,      // something is already at the name
    not_found,   // nothing is at the name
    is_link,     // a link stood where a link is not followed
    not_folder,  // a part of the way is not a folder
    pipe_closed, // the other end of a pipe went away
};
// Whether `error` is an io error of that condition.
bool is_condition(const CoreError& error, IoCondition condition);
// An io error of the condition, as the system would give it.
CoreError condition_error(IoCondition condition);

// Turns a std::filesystem error into the io kind.
CoreError io_error(const std::error_code& ec);

}  // namespace varlo::platform
