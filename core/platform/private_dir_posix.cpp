#include "core/platform/private_dir.h"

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
        fmt::format("{} nie jest prywatnym folderem uzytkownika", dir.string()));
}

// The folder opened without following a link at its last component, created
// with `mode` first when missing.
Result<FileHandle> open_own_folder(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return CoreError::io_errno(errno);
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return not_private(dir);
        return CoreError::io_errno(errno);
    }
    FileHandle h(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CoreError::io_errno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return not_private(dir);
    return h;
}

}  // namespace

Status make_private_folder(const fs::path& dir) {
    VARLO_TRY(const FileHandle h, open_own_folder(dir, 0700));
    // Ours, so the mode is ours to set: nobody else may list or plant anything.
    if (::fchmod(h.fd(), 0700) != 0) return CoreError::io_errno(errno);
    return {};
}

Result<fs::path> private_cache_folder(std::string_view name) {
    const auto root = user_cache_root();
    if (!root) return CoreError::io_condition("nie mozna ustalic folderu domowego uzytkownika");
    // The cache root keeps the mode the user gave it; a missing one is made
    // 0700 (the folders above it as usual).
    if (!path_exists(*root)) {
        std::error_code ec;
        fs::create_directories(root->parent_path(), ec);
        if (ec) return io_error(ec);
    }
    VARLO_CHECK(open_own_folder(*root, 0700));
    const fs::path dir = *root / fs::path(std::string(name));
    VARLO_CHECK(make_private_folder(dir));
    return dir;
}

}  // namespace varlo::platform
