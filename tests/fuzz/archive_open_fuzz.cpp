// Archive::open_reader on any bytes, without a password: the length, offset
// and file-list checks of an unencrypted container (an encrypted one stops at
// its password). What it accepts must satisfy the checks it promises.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/own/archive.h"

using namespace varlo;

namespace {

bool open_error_kind(ErrorKind k) {
    return k == ErrorKind::not_varlo || k == ErrorKind::unsupported_version ||
           k == ErrorKind::corrupted || k == ErrorKind::tampered ||
           k == ErrorKind::password_required;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = VolumeReader::from_memory(std::vector<std::uint8_t>(data, data + size));
    auto a = Archive::open_reader(reader, "fuzz.varlo", nullptr, Credentials{});
    if (!a) {
        if (!open_error_kind(a.error().kind())) std::abort();
        return 0;
    }
    const std::uint64_t len = size;
    if (a->manifest_offset < a->header.length() || a->manifest_offset + 56 > len) std::abort();
    if (a->header.encrypted() || !a->ciphers.layers().empty()) std::abort();
    if (!archive::check_manifest(a->manifest, a->manifest.data_frames, a->header.block_size))
        std::abort();
    return 0;
}
