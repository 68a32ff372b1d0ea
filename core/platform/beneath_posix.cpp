#include "core/platform/beneath.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/times.h"
#include "core/platform/metadata.h"

namespace varlo::platform {

namespace {

// openat(2) retried on interruption; -1 with errno on failure.
int open_at(int dirfd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_dir_at(int dirfd, const char* name) {
    return open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Why a component could not be opened as a folder: a link is told apart from
// anything else that is not a folder.
int refusal_of(int dirfd, const char* name, int err) {
    if (err != ENOTDIR && err != ELOOP) return err;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return ENOTDIR;
}

}  // namespace

Result<FileHandle> open_base_folder(const fs::path& dir) {
    const int fd = open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return CoreError::io_errno(errno);
    return adopt_fd(fd);
}

Result<FileHandle> open_base_folder_no_link(const fs::path& dir) {
    const int fd = open_dir_at(AT_FDCWD, dir.c_str());
    if (fd < 0) return CoreError::io_errno(refusal_of(AT_FDCWD, dir.c_str(), errno));
    return adopt_fd(fd);
}

namespace {

// The folder `rel` below `base`, one component at a time; `made` counts the
// last components this call made (a component found there resets it).
Result<FileHandle> walk_beneath(const FileHandle& base, const fs::path& rel, bool create,
                                std::size_t& made) {
    FileHandle current;
    int at = fd_of(base);
    made = 0;
    const auto step = [&](const char* name) -> Status {
        int fd = open_dir_at(at, name);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name, 0777) == 0)
                ++made;
            else if (errno != EEXIST)
                return CoreError::io_errno(errno);
            else
                made = 0;
            fd = open_dir_at(at, name);
        } else {
            made = 0;
        }
        if (fd < 0) return CoreError::io_errno(refusal_of(at, name, errno));
        current = adopt_fd(fd);
        at = fd;
        return {};
    };
    // A folder with nothing to walk below it is opened again; one with
    // components starts at the base's own descriptor.
    bool any = false;
    for (const fs::path& part : rel) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        // Callers pass names that safe_join accepted; ".." never reaches here.
        if (name == "..") return CoreError::io_errno(EINVAL);
        any = true;
    }
    if (!any) {
        VARLO_CHECK(step("."));
        return current;
    }
    for (const fs::path& part : rel) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        VARLO_CHECK(step(name.c_str()));
    }
    return current;
}

}  // namespace

Result<FileHandle> open_folder_beneath(const FileHandle& base, const fs::path& rel, bool create) {
    std::size_t made = 0;
    return walk_beneath(base, rel, create, made);
}

Result<MadeFolder> make_folder_beneath(const FileHandle& base, const fs::path& rel) {
    MadeFolder out;
    VARLO_TRY(out.folder, walk_beneath(base, rel, true, out.made));
    return out;
}

Result<FileHandle> open_read_in(const FileHandle& dir, const std::string& name) {
    const int fd = open_at(fd_of(dir), name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return CoreError::io_errno(errno);
    // Only a hint: a refusal changes nothing about the reads.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return adopt_fd(fd);
}

Result<FileHandle> open_regular_beneath(const FileHandle& base, const fs::path& rel) {
    VARLO_TRY(const FileHandle folder, open_folder_beneath(base, rel.parent_path(), false));
    const std::string name = rel.filename().native();
    if (name.empty() || name == "." || name == "..") return CoreError::io_errno(EINVAL);
    const int fd = open_at(fd_of(folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return regular_for_reading(CoreError::io_errno(errno));
    return regular_for_reading(adopt_fd(fd));
}

Result<FileHandle> create_new_in(const FileHandle& dir, const std::string& name,
                                 std::uint32_t mode) {
    const int fd = open_at(fd_of(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                           static_cast<mode_t>(mode & 0777u));
    if (fd < 0) return CoreError::io_errno(errno);
    return adopt_fd(fd);
}

Status rename_in(const FileHandle& dir, const std::string& from, const std::string& to) {
    if (::renameat(fd_of(dir), from.c_str(), fd_of(dir), to.c_str()) != 0)
        return CoreError::io_errno(errno);
    return {};
}

Status rename_in_no_replace(const FileHandle& dir, const std::string& from, const std::string& to) {
    if (::renameat2(fd_of(dir), from.c_str(), fd_of(dir), to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return CoreError::io_errno(errno);
    // A file system without the one-step form: check, then rename.
    struct stat st {};
    if (::fstatat(fd_of(dir), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return CoreError::io_errno(EEXIST);
    return rename_in(dir, from, to);
}

Status remove_in(const FileHandle& dir, const std::string& name) {
    if (::unlinkat(fd_of(dir), name.c_str(), 0) != 0) return CoreError::io_errno(errno);
    return {};
}

Status remove_folder_in(const FileHandle& dir, const std::string& name) {
    if (::unlinkat(fd_of(dir), name.c_str(), AT_REMOVEDIR) != 0) return CoreError::io_errno(errno);
    return {};
}

Result<FileMeta> metadata_in(const FileHandle& dir, const std::string& name) {
    // Opened without following, then asked: the answer is about the entry itself.
    const int fd = open_at(fd_of(dir), name.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0) return CoreError::io_errno(errno);
    const FileHandle held = adopt_fd(fd);
    return query_metadata(held);
}

Result<FileHandle> open_overwrite_in(const FileHandle& dir, const std::string& name) {
    constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = open_at(fd_of(dir), name.c_str(), O_WRONLY | FLAGS);
    if (fd < 0 && errno == EACCES) {
        // Read-only: opened for reading to check what it is and to give it
        // the write permission, then opened again for writing; both opens
        // must reach the same file.
        const int rfd = open_at(fd_of(dir), name.c_str(), O_RDONLY | FLAGS);
        if (rfd < 0) return CoreError::io_errno(errno);
        const FileHandle reading = adopt_fd(rfd);
        struct stat first {};
        if (::fstat(rfd, &first) != 0) return CoreError::io_errno(errno);
        if (!S_ISREG(first.st_mode)) return CoreError::io_errno(EINVAL);
        if (::fchmod(rfd, (first.st_mode & 07777) | S_IWUSR) != 0) return CoreError::io_errno(errno);
        fd = open_at(fd_of(dir), name.c_str(), O_WRONLY | FLAGS);
        if (fd < 0) return CoreError::io_errno(errno);
        struct stat second {};
        if (::fstat(fd, &second) != 0 || second.st_dev != first.st_dev ||
            second.st_ino != first.st_ino) {
            ::close(fd);
            return CoreError::io_errno(ESTALE);
        }
    }
    if (fd < 0) return CoreError::io_errno(errno);
    FileHandle file = adopt_fd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CoreError::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return CoreError::io_errno(EINVAL);
    // Writes go to the file's own bytes from its start.
    if (::fcntl(fd, F_SETFL, 0) != 0) return CoreError::io_errno(errno);
    return file;
}

Status set_modified_time(const FileHandle& file, std::uint64_t filetime) {
    timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_from_filetime(filetime));
    times[1].tv_nsec = static_cast<long>(filetime % FILETIME_TICKS_PER_SECOND) * 100;
    if (::futimens(fd_of(file), times) != 0) return CoreError::io_errno(errno);
    return {};
}

namespace {

// The "Umask:" line of /proc/self/status: the mask read without changing it.
std::optional<mode_t> proc_creation_mask() {
    const std::string text = read_kernel_file("/proc/self/status");
    const std::size_t at = text.find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7' && digits < 4; ++i, ++digits)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
    if (digits == 0) return std::nullopt;
    return static_cast<mode_t>(mask & 0777);
}

}  // namespace

std::uint32_t new_file_mask() {
    if (const auto mask = proc_creation_mask()) return *mask;
    // Without /proc the mask can only be read by setting it: the read and
    // the restore are kept as close together as they can be.
    static std::mutex m;
    std::lock_guard lock(m);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777u;
}

Status set_unix_permissions(const FileHandle& file, std::uint32_t mode) {
    if (::fchmod(fd_of(file), static_cast<mode_t>(mode & 0777u)) != 0)
        return CoreError::io_errno(errno);
    return {};
}

Status remove_write_permission(const FileHandle& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return CoreError::io_errno(errno);
    if (::fchmod(fd_of(file), st.st_mode & 07555) != 0) return CoreError::io_errno(errno);
    return {};
}

}  // namespace varlo::platform
