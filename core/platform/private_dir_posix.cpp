#include "core/platform/private_dir.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/platform/files.h"
#include "core/platform/paths.h"

namespace varlo::platform {

namespace {

CoreError not_private(const fs::path& dir) {
    return CoreError::io_condition(
        fmt::format("{} nie jest prywatnym folderem użytkownika", dir.string()));
}

// The folder, created with `mode` first when missing, opened (following a
// link at its last component only when `follow`) and kept only when it is a
// folder owned by this user that not everybody may write.
Result<FileHandle> open_own_folder(const fs::path& dir, mode_t mode, bool follow) {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return CoreError::io_errno(errno);
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return not_private(dir);
        return CoreError::io_errno(errno);
    }
    FileHandle h = adopt_fd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CoreError::io_errno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0)
        return not_private(dir);
    return h;
}

}  // namespace

Status make_private_folder(const fs::path& dir) {
    VARLO_TRY(const FileHandle h, open_own_folder(dir, 0700, false));
    // Ours, so the mode is ours to set: nobody else may list or plant anything.
    if (::fchmod(fd_of(h), 0700) != 0) return CoreError::io_errno(errno);
    return {};
}

Result<fs::path> private_cache_folder(std::string_view name, bool fresh) {
    const auto root = user_cache_root();
    if (!root) return CoreError::io_condition("nie można ustalić folderu domowego użytkownika");
    if (!path_exists(*root)) {
        std::error_code ec;
        fs::create_directories(root->parent_path(), ec);
        if (ec) return io_error(ec);
    }
    VARLO_CHECK(open_own_folder(*root, 0700, true));
    const fs::path dir = *root / fs::path(std::string(name));
    if (fresh) {
        // Below a root that only this user may change: nothing foreign is removed.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    VARLO_CHECK(make_private_folder(dir));
    return dir;
}

}  // namespace varlo::platform
