/*
 * Maps a regular file read-only and hands the pages to one owning object. The descriptor lives
 * only inside map, and each return after a successful open closes it. Moves leave the source
 * empty, so a mapping is released once, by its last owner.
 */
#include "core/platform/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace varlo::platform {

Result<MappedFile> MappedFile::map(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CoreError::io_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause is saved first.
        const int e = errno;
        ::close(fd);
        return CoreError::io_errno(e);
    }
    // A pipe or device has no length to map; reading one would never end.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return CoreError::io_errno(EINVAL);
    }
    MappedFile out;
    // mmap refuses a length of zero, so an empty file keeps the null pointer and size 0.
    if (st.st_size > 0) {
        // Matters where size_t has 32 bits: the cast would turn 5 GiB into 1 GiB.
        if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
            ::close(fd);
            return CoreError::io_errno(EFBIG);
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int e = errno;
            ::close(fd);
            return CoreError::io_errno(e);
        }
        // Only a hint: the scan reads from the start to the end once.
        (void)::madvise(p, size, MADV_SEQUENTIAL);
        out.data_ = static_cast<const std::uint8_t*>(p);
        out.size_ = size;
    }
    ::close(fd);  // the mapping keeps the file's pages
    return out;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    // Without this test a self-move would unmap the bytes and leave the object empty.
    if (this != &o) {
        unmap();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

void MappedFile::unmap() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace varlo::platform
