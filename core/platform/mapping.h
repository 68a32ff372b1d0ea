// A file's bytes mapped read-only into memory, so that a large archive can be
// scanned without being read into a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/error.h"

namespace varlo::platform {

class MappedFile {
public:
    // Maps the whole regular file at `path` (an empty file maps to no bytes).
    // The file must not shrink while mapped.
    static Result<MappedFile> map(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    void unmap();
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace varlo::platform
