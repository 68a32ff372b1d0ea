// File metadata as the archive engine needs it: kind, size, times as FILETIME
// ticks and Windows attributes, and folder listings with the same data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/times.h"
#include "core/platform/files.h"

namespace varlo::platform {

namespace fs = std::filesystem;

// Windows file attributes: what this platform reads from a file, what archive
// readers give their entries and what extraction keeps. The one set for all.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

enum class NodeType : std::uint8_t {
    file,
    dir,
    link,     // a symbolic link (never followed)
    special,  // FIFO, socket or device: reading it may block or never end
};

struct FileMeta {
    NodeType type = NodeType::file;
    std::uint64_t size = 0;      // bytes; 0 for anything but a file
    std::uint64_t created = 0;   // FILETIME ticks; 0 when the file system keeps none
    std::uint64_t modified = 0;  // FILETIME ticks
    // FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_READONLY for files nobody may write.
    std::uint32_t attributes = 0;
    // The Unix read, write and run bits of owner, group and others (0777 at
    // most; never the set-id or sticky bits) of a file or folder, where the
    // file system keeps them; none where it keeps no such bits (Windows).
    std::optional<std::uint32_t> permissions;
    // Which file this is: equal pairs on one machine are the same file (what
    // source removal compares with what was packed).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Metadata of the path itself (a link is not followed).
Result<FileMeta> query_metadata(const fs::path& path);
// Metadata of an open file.
Result<FileMeta> query_metadata(const FileHandle& file);
// The kind of what the path names, a link counting as what it points to.
Result<NodeType> followed_type(const fs::path& path);

struct DirEntry {
    std::string name;  // the file-system name's bytes
    FileMeta meta;
};

// The entries of a folder with their metadata, unsorted; an entry that cannot
// be read is left out. Fails only when the listing cannot start.
Result<std::vector<DirEntry>> list_directory(const fs::path& dir);
// The same for an open folder (its own descriptor stays open and unmoved).
Result<std::vector<DirEntry>> list_directory(const FileHandle& dir);
// The same, names only.
Result<std::vector<std::string>> list_directory_names(const fs::path& dir);

}  // namespace varlo::platform
