/*
 * Turns POSIX file calls into an owning FileHandle and Result or Status values, with the opening,
 * renaming and folder helpers built on top. A descriptor from open(2) goes through adopt_fd into a
 * handle, and the methods reach it again through fd_of. Failures of the system calls mostly come
 * back as a CoreError made from errno, which is_condition later compares with a portable
 * condition. The transfer loops absorb short counts and interruptions, so callers see either the
 * full amount, the end of the file or an error.
 */
#include "core/platform/files.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace varlo::platform {

// The descriptor held so far is closed and its result dropped, so call close() first where that
// result matters. The source ends as NONE and its destructor closes nothing. Without the
// self-check, a handle assigned to itself would close its own descriptor and end up empty.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        if (valid()) ::close(fd_of(*this));
        native_ = o.native_;
        o.native_ = NONE;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (valid()) ::close(fd_of(*this));
}

Status FileHandle::close() {
    if (!valid()) return {};
    // The handle gives up the descriptor before close(2) runs, so a failed close is not repeated
    // by the destructor, when the number may already belong to another file. EINTR counts as
    // closed, because Linux frees the descriptor even then.
    const int f = NativeFile::release(*this);
    if (::close(f) != 0 && errno != EINTR) return CoreError::io_errno(errno);
    return {};
}

Status FileHandle::write_all(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_of(*this), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CoreError::io_errno(errno);
        }
        // write(2) may take less than asked: with 10 bytes left and 4 taken, the next round starts
        // 4 bytes on with 6 left. An error in a later round leaves the earlier bytes in the file.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Works like write_all, but at an explicit offset that advances with the data, so the handle's
// file position is neither used nor moved.
Status FileHandle::pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd_of(*this), p, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return CoreError::io_errno(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

namespace {
// Reads until len bytes or the end of the file, retrying interruptions; `step`
// does one read(2)/pread(2) at the given count of bytes already read.
template <class Step>
Result<std::size_t> read_until_full(void* buf, std::size_t len, Step step) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        // The step also gets the count so far, since a positioned read must work out its own
        // offset while a plain one continues where the last stopped.
        ssize_t n = step(p + got, len - got, got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CoreError::io_errno(errno);
        }
        // Zero bytes means the end of the file, which is no error: the result is then smaller than
        // len, and the caller has to compare the two.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}
}  // namespace

Result<std::size_t> FileHandle::pread_some(void* buf, std::size_t len, std::uint64_t offset) {
    return read_until_full(buf, len, [&](std::uint8_t* p, std::size_t n, std::size_t done) {
        // A request at offset 100 with 30 bytes already read continues at 130.
        return ::pread(fd_of(*this), p, n, static_cast<off_t>(offset + done));
    });
}

Result<std::size_t> FileHandle::read_some(void* buf, std::size_t len) {
    return read_until_full(
        buf, len, [&](std::uint8_t* p, std::size_t n, std::size_t) { return ::read(fd_of(*this), p, n); });
}

Result<std::uint64_t> FileHandle::size() const {
    struct stat st {};
    if (::fstat(fd_of(*this), &st) != 0) return CoreError::io_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Cuts the file or extends it; an extended part reads as zeros. The file position stays where it
// was.
Status FileHandle::set_size(std::uint64_t length) {
    int r;
    do {
        r = ::ftruncate(fd_of(*this), static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return CoreError::io_errno(errno);
    return {};
}

Status FileHandle::sync() {
    if (::fsync(fd_of(*this)) != 0) return CoreError::io_errno(errno);
    return {};
}

namespace {
// open(2) retried on interruption, as an owning handle.
Result<FileHandle> open_fd(const fs::path& path, int flags, unsigned mode = 0) {
    int fd;
    do {
        // O_CLOEXEC is set by the open itself, so a program started from another thread at that
        // moment cannot inherit the descriptor.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CoreError::io_errno(errno);
    return adopt_fd(fd);
}
}  // namespace

// Starts writing dirty pages out, without promising that they reach the disk: the result is
// dropped and file metadata is not covered. Durability still takes sync(). A len of 0 means up to
// the end of the file.
void FileHandle::start_writeback(std::uint64_t offset, std::uint64_t len) {
    (void)::sync_file_range(fd_of(*this), static_cast<off64_t>(offset), static_cast<off64_t>(len),
                            SYNC_FILE_RANGE_WRITE);
}

// Tells whether the offset lies in a hole (true) or in data (false), and where that stretch ends.
// With data in 0..4096, a hole to 8192 and data after it, offset 0 gives {false, 4096} and offset
// 4096 gives {true, 8192}. When the system cannot tell, the answer is data without end, so no
// content is taken for a hole. The lseek calls move the file position, which read_some and
// write_all depend on.
FileHandle::Extent FileHandle::extent_at(std::uint64_t offset) {
    const Extent to_the_end{false, std::numeric_limits<std::uint64_t>::max()};
    // A larger offset would turn negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return to_the_end;
    const off_t data = ::lseek(fd_of(*this), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // No data after the offset: a hole up to the end, or the end itself.
        struct stat st {};
        if (errno == ENXIO && ::fstat(fd_of(*this), &st) == 0 &&
            offset < static_cast<std::uint64_t>(st.st_size))
            return Extent{true, static_cast<std::uint64_t>(st.st_size)};
        return to_the_end;
    }
    if (static_cast<std::uint64_t>(data) > offset)
        return Extent{true, static_cast<std::uint64_t>(data)};
    // Here data equals offset. The end of the file counts as a hole, so the last data stretch ends
    // at the file's size.
    const off_t hole = ::lseek(fd_of(*this), data, SEEK_HOLE);
    if (hole <= data) return to_the_end;
    return Extent{false, static_cast<std::uint64_t>(hole)};
}

Result<FileHandle> open_read(const fs::path& path) {
    return open_fd(path, O_RDONLY);
}

// A symbolic link as the last part of the path fails with ELOOP. The type of the file is not
// checked here, unlike in open_regular_sequential.
Result<FileHandle> open_read_sequential(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CoreError::io_errno(errno);
    // Only a hint: a refusal changes nothing about the reads.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return adopt_fd(fd);
}

// With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer.
Result<FileHandle> open_read_nowait(const fs::path& path) {
    return open_fd(path, O_RDONLY | O_NONBLOCK);
}

// Passes the handle through when it is a regular file; otherwise the handle closes as the function
// returns. An earlier open error is passed on too, except ELOOP, which gets a text of its own.
Result<FileHandle> regular_for_reading(Result<FileHandle> opened) {
    if (!opened) {
        const IoError* io = opened.error().io_error();
        if (io && io->code == ELOOP)
            return CoreError::io_condition("dowiązanie symboliczne (nie jest czytane)");
        return opened;
    }
    struct stat st {};
    // The check asks the descriptor, not the path, so it holds for the very file that will be read
    // even if the name is replaced meanwhile.
    if (::fstat(fd_of(*opened), &st) != 0) return CoreError::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return CoreError::io_condition("to nie jest zwykły plik");
    // O_NONBLOCK changes nothing for a regular file's reads. The advice is
    // only a hint: a refusal changes nothing either.
    (void)::posix_fadvise(fd_of(*opened), 0, 0, POSIX_FADV_SEQUENTIAL);
    return opened;
}

Result<FileHandle> open_regular_sequential(const fs::path& path) {
    // Not waiting: a FIFO or device put in a file's place must not hang the reader.
    return regular_for_reading(open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
}

// Any existing entry of that name, a symbolic link included, fails with EEXIST. The access bits
// are further reduced by the process's umask.
Result<FileHandle> create_exclusive(const fs::path& path, FileAccess access) {
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, access_bits(access));
}

// The access bits count only when the file is created; an existing one is emptied and keeps its
// mode. A link in the last place is refused rather than its target emptied.
Result<FileHandle> create_truncate(const fs::path& path, FileAccess access) {
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, access_bits(access));
}

Status sync_dir(const fs::path& dir) {
    // The parent of a bare file name is an empty path, which stands for the current folder.
    const fs::path d = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return CoreError::io_errno(errno);
    // The handle is there to close the descriptor on both returns below.
    FileHandle h = adopt_fd(fd);
    // Some file systems refuse fsync on folders; their entries are durable anyway.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return CoreError::io_errno(errno);
    return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return CoreError::io_errno(errno);
    return {};
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only a refusal of the flag itself leads on to the two-step form; a taken name has already
    // returned EEXIST here.
    if (errno != EINVAL && errno != ENOSYS) return CoreError::io_errno(errno);
    // A file system without the one-step form: check, then rename.
    if (path_exists(to)) return CoreError::io_errno(EEXIST);
    return rename_replace(from, to);
}

// lstat does not follow links, so a dangling link still counts as existing. Every failure reads as
// absent, a folder that may not be searched included.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool names_are_case_sensitive() {
    return true;
}

bool backslash_separates_names() {
    return false;
}

// Only the last extension changes: "a.tar.gz" with "zip" becomes "a.tar.zip". The dot is added
// when missing, and an empty ext removes the extension.
fs::path with_extension(const fs::path& path, const std::string& ext) {
    fs::path p = path;
    p.replace_extension(ext);
    return p;
}

// A folder that already exists is a success, and so is an empty path.
Status create_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec);
    return {};
}

CoreError io_error(const std::error_code& ec) {
    // In both these categories the value is an errno on POSIX. Another category's numbers mean
    // something else, so only its text is kept.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return CoreError::io_errno(ec.value());
    return CoreError::io_condition(ec.message());
}

namespace {
int condition_code(IoCondition condition) {
    switch (condition) {
        case IoCondition::exists: return EEXIST;
        case IoCondition::not_found: return ENOENT;
        case IoCondition::is_link: return ELOOP;
        case IoCondition::not_folder: return ENOTDIR;
        case IoCondition::pipe_closed: return EPIPE;
    }
    return 0;
}
}  // namespace

// An error that carries no IoError matches no condition.
bool is_condition(const CoreError& error, IoCondition condition) {
    const IoError* io = error.io_error();
    if (!io) return false;
    // A FIFO or device opened without waiting reports "no such device" where
    // nothing is there to read: as good as absent.
    if (condition == IoCondition::not_found && io->code == ENXIO) return true;
    return io->code == condition_code(condition);
}

CoreError condition_error(IoCondition condition) {
    return CoreError::io_errno(condition_code(condition));
}

}  // namespace varlo::platform
