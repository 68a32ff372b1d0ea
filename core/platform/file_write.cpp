#include "core/platform/file_write.h"

#include <system_error>

#include "core/base/util.h"

namespace varlo::platform {

Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    std::optional<FileRights> rights) {
    const std::filesystem::path parent = path.parent_path();
    VARLO_CHECK(in_file(create_dirs(parent), parent));
    const std::filesystem::path tmp = with_extension(path, "tmp");
    bool made = false;
    const auto written = [&]() -> Status {
        // The settings and the password vault are the user's alone.
        VARLO_TRY(FileHandle f, create_truncate(tmp, FileAccess::owner_only));
        made = true;
        // Files others must read or run get their rights whatever the mask for new files is.
        if (rights) VARLO_CHECK(set_rights(f, *rights));
        VARLO_CHECK(f.write_all(bytes));
        VARLO_CHECK(f.sync());
        VARLO_CHECK(f.close());
        VARLO_CHECK(rename_replace(tmp, path));
        made = false;
        return sync_dir(parent);
    };
    Status done = written();
    if (made) {
        // Whole or not at all: no half-written sibling stays behind.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
    }
    return in_file(std::move(done), path);
}

Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      FileAccess access) {
    VARLO_TRY(FileHandle file, in_file(create_exclusive(path, access), path));
    Status written = file.write_all(bytes);
    if (written) written = file.sync();
    if (written) written = file.close();
    if (!written) {
        (void)file.close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return in_file(std::move(written), path);
}

}  // namespace varlo::platform
