// The folders of a fuzz target that writes files: one per fuzzing process,
// the input archive in `in`, the output in `out`, and nothing else in `root`;
// with the checks such targets share.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/container/container.h"
#include "core/container/volumes.h"

namespace varlo::fuzz {

struct ScratchFolder {
    std::filesystem::path root;
    std::filesystem::path in;
    std::filesystem::path out;
    explicit ScratchFolder(const std::string& name) {
        root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        in = root / "in";
        out = root / "out";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(in);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Key derivation the header asks for: the fuzzer may ask for gigabytes and
// minutes, which says nothing about what is being fuzzed.
inline bool cheap_enough(const std::uint8_t* data, std::size_t size) {
    auto reader = VolumeReader::from_memory(std::vector<std::uint8_t>(data, data + size));
    auto header = Header::read(reader);
    return !header || !header->kdf || (header->kdf->m_cost_kib <= 64 && header->kdf->t_cost <= 2);
}

// The extraction target's temporary file.
inline bool is_temporary(const std::filesystem::path& p) {
    const std::string name = p.filename().native();
    return name.starts_with(".varlo-") && name.ends_with(".tmp");
}

}  // namespace varlo::fuzz
