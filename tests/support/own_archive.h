// Archives for tests that need one to open, packed in this process: an
// own-format one with Argon2 parameters small enough for the suite, a ZIP.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/jobs/pack.h"

namespace varlo::test {

// Packs `inputs` into `output`: AES-256 under `password`, level fast,
// Argon2id with 8 KiB, one pass, one lane.
inline Result<PackReport> pack_own_archive(const std::vector<std::filesystem::path>& inputs,
                                           const std::filesystem::path& output, std::string_view password) {
    PackOptions o;
    o.password = SecretBuffer::from_slice(password);
    o.kdf = KdfParams{8, 1, 1};
    o.suite = Suite::aes256;
    o.level = Level::fast;
    const CancelFlag cancel{false};
    return pack_archive(inputs, output, o, {}, cancel);
}

// Packs `inputs` into a ZIP at `output` with visible names, AES-256 under
// `password` when one is given.
inline Result<PackReport> pack_zip_archive(const std::vector<std::filesystem::path>& inputs,
                                           const std::filesystem::path& output,
                                           const char* password) {
    PackOptions o;
    o.format = ArchiveFormat::zip;
    o.threads = 1;
    o.hide_names = false;
    if (password) o.password = SecretBuffer::from_slice(std::string_view(password));
    const CancelFlag cancel{false};
    return pack_archive(inputs, output, o, {}, cancel);
}

}  // namespace varlo::test
