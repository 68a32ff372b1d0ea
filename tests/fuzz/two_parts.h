// The fuzz input as a volume reader of two parts, so reads also cross a
// part boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/container/volumes.h"

namespace varlo::fuzz {

inline VolumeReader two_parts(const std::uint8_t* data, std::size_t size) {
    const std::size_t half = size / 2;
    std::vector<VolumeReader::Part> parts;
    parts.push_back(
        {std::make_unique<MemorySource>(std::vector<std::uint8_t>(data, data + half)), half});
    parts.push_back(
        {std::make_unique<MemorySource>(std::vector<std::uint8_t>(data + half, data + size)),
         size - half});
    return VolumeReader::from_parts(std::move(parts));
}

}  // namespace varlo::fuzz
