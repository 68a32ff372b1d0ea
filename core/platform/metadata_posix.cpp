/*
 * Reads file metadata through statx and turns it into FileMeta, for a path, an open file or the
 * entries of a folder. A listing opens a descriptor, gives it to a DirStream that closes it at the
 * end, and looks up each name relative to that same descriptor. Both full listings share
 * entries_of and differ only in how they open the folder.
 */
#include "core/platform/metadata.h"

#include "core/platform/native_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varlo::platform {

namespace {

FileMeta meta_from(const struct statx& st) {
    FileMeta m;
    switch (st.stx_mode & S_IFMT) {
        case S_IFREG:
            m.type = NodeType::file;
            m.size = st.stx_size;
            // Read-only means that no write bit is set for anyone: 0444 counts, 0644 does not.
            if ((st.stx_mode & 0222) == 0) m.attributes |= FILE_ATTRIBUTE_READONLY;
            // The mask drops the set-id and sticky bits: 04755 becomes 0755.
            m.permissions = st.stx_mode & 0777u;
            break;
        case S_IFDIR:
            m.type = NodeType::dir;
            m.attributes |= FILE_ATTRIBUTE_DIRECTORY;
            m.permissions = st.stx_mode & 0777u;
            break;
        case S_IFLNK:
            // The size stays 0, although the system reports the length of the target's path for a
            // link.
            m.type = NodeType::link;
            break;
        default:
            m.type = NodeType::special;
            break;
    }
    // The major number fills the high 32 bits and the minor the low, so different pairs never
    // collide: 8 and 1 give 0x800000001.
    m.device = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    m.inode = st.stx_ino;
    // The mask says which times the file system supplied; one that is missing stays 0.
    if (st.stx_mask & STATX_BTIME)
        m.created = filetime_from_unix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    if (st.stx_mask & STATX_MTIME)
        m.modified = filetime_from_unix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    return m;
}

int stat_at(int dirfd, const char* name, struct statx& st) {
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                   STATX_BASIC_STATS | STATX_BTIME, &st);
}

// Owns an open folder stream.
struct DirStream {
    DIR* d = nullptr;
    ~DirStream() {
        if (d) ::closedir(d);
    }
};

// Lists the folder open as `fd`, which the stream takes over.
Result<int> stream_folder(int fd, DirStream& stream) {
    // On success the stream owns the descriptor; on failure it is still ours, hence the close
    // below.
    stream.d = ::fdopendir(fd);
    if (!stream.d) {
        const int e = errno;
        ::close(fd);
        return CoreError::io_errno(e);
    }
    // Borrowed by the caller for lookups: it is valid only while the stream lives and must not be
    // closed separately.
    return fd;
}

// Opens a folder for listing; a link in its place is refused, not followed.
Result<int> open_folder(const fs::path& dir, DirStream& stream) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return CoreError::io_errno(errno);
    return stream_folder(fd, stream);
}

bool is_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

Result<FileMeta> query_metadata(const fs::path& path) {
    struct statx st {};
    if (stat_at(AT_FDCWD, path.c_str(), st) != 0) return CoreError::io_errno(errno);
    return meta_from(st);
}

Result<FileMeta> query_metadata(const FileHandle& file) {
    struct statx st {};
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself.
    if (::statx(fd_of(file), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return CoreError::io_errno(errno);
    return meta_from(st);
}

Result<NodeType> followed_type(const fs::path& path) {
    struct stat st {};
    // stat follows links, so the result is never NodeType::link, and a dangling link is an error.
    if (::stat(path.c_str(), &st) != 0) return CoreError::io_errno(errno);
    if (S_ISDIR(st.st_mode)) return NodeType::dir;
    if (S_ISREG(st.st_mode)) return NodeType::file;
    return NodeType::special;
}

namespace {

std::vector<DirEntry> entries_of(DirStream& stream, int fd) {
    std::vector<DirEntry> out;
    // readdir reports errors through errno; an entry it cannot give is simply missing.
    while (const dirent* e = ::readdir(stream.d)) {
        if (is_dot(e->d_name)) continue;
        struct statx st {};
        // An entry may vanish between readdir and this lookup; it is skipped and the listing goes
        // on.
        if (stat_at(fd, e->d_name, st) != 0) continue;
        out.push_back(DirEntry{e->d_name, meta_from(st)});
    }
    return out;
}

}  // namespace

Result<std::vector<DirEntry>> list_directory(const fs::path& dir) {
    DirStream stream;
    VARLO_TRY(const int fd, open_folder(dir, stream));
    return entries_of(stream, fd);
}

Result<std::vector<DirEntry>> list_directory(const FileHandle& dir) {
    // A descriptor of its own reopened from the folder: the stream closes
    // it, and its position is not the caller's.
    int fd;
    do {
        // A dup would share the read position with the caller's descriptor; opening "." gives an
        // independent one.
        fd = ::openat(fd_of(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CoreError::io_errno(errno);
    DirStream stream;
    VARLO_TRY(fd, stream_folder(fd, stream));
    return entries_of(stream, fd);
}

Result<std::vector<std::string>> list_directory_names(const fs::path& dir) {
    DirStream stream;
    VARLO_TRY([[maybe_unused]] const int fd, open_folder(dir, stream));
    std::vector<std::string> out;
    // Nothing is looked up per name, so entries whose metadata cannot be read appear here too.
    while (const dirent* e = ::readdir(stream.d)) {
        if (!is_dot(e->d_name)) out.emplace_back(e->d_name);
    }
    return out;
}

}  // namespace varlo::platform
