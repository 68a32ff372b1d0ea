// Permission bits of files: what a replaced program file keeps, and what
// makes a new one executable.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/platform/files.h"

namespace varlo::platform {

// The permission bits (mask 07777) of the path itself; a link is not followed.
Result<unsigned> permission_bits(const std::filesystem::path& path);

// Who owns a path and what its mode allows, the path itself (a link is not
// followed): what decides whether others could change it.
struct Ownership {
    std::uint32_t uid = 0;
    unsigned mode = 0;  // permission bits, mask 07777
    bool link = false;
};
Result<Ownership> ownership(const std::filesystem::path& path);

// Sets the permission bits of an open file exactly (no umask applies).
Status set_permission_bits(const FileHandle& file, unsigned mode);

}  // namespace varlo::platform
