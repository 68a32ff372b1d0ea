// An unencrypted container of many files of zeros, streamed to disk frame by
// frame: gigabytes of content in an archive of a few kilobytes, without ever
// holding the content in memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"

namespace varlo::test {

struct ZeroBomb {
    std::uint64_t files = 1;
    std::uint64_t frames_per_file = 1;
    std::uint32_t block_size = 65536;
    // false: every file is listed with size 0, a lie the frames are not bound by.
    bool declare_sizes = true;
};

inline void write_zero_bomb(const std::filesystem::path& path, const ZeroBomb& bomb) {
    Header h;
    h.version = 1;
    h.compression = 1;
    h.zstd_level = 1;
    h.block_size = bomb.block_size;
    h.check = plain_header_check(h);
    const auto id = archive_id(h);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t position = 0;
    const auto put = [&](std::span<const std::uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        position += bytes.size();
    };
    put(h.to_bytes());
    put(h.check);

    const std::vector<std::uint8_t> zeros(bomb.block_size, 0);
    StreamDigest digest(StreamDigest::Algo::sha256);
    for (std::uint64_t i = 0; i < bomb.frames_per_file; ++i) digest.update(zeros);
    Sha256Digest sum{};
    digest.finish(sum);

    archive::Manifest m;
    m.format = "varlo";
    m.version = 1;
    m.tool = "test";
    m.data_frames = bomb.files * bomb.frames_per_file;
    const CipherSet none;
    ZstdCompressor compressor(1);
    // One block of zeros is compressed once; each frame is that payload under
    // its own header (index and CRC).
    auto first = encode_frame(none, id, &compressor, 0, FrameKind::data, zeros);
    if (!first) std::abort();
    std::vector<std::uint8_t> frame = std::move(*first);
    const auto payload = std::span(frame).subspan(FrameHeader::SIZE);
    for (std::uint64_t f = 0; f < bomb.files; ++f) {
        archive::Entry e;
        e.path = fmt::format("zera-{:04}.bin", f);
        e.size = bomb.declare_sizes ? bomb.frames_per_file * bomb.block_size : 0;
        e.sha256 = hex_lower(sum);
        e.first_frame = f * bomb.frames_per_file;
        e.frames = bomb.frames_per_file;
        e.offset = position;
        m.total_size += e.size;
        m.entries.push_back(e);
        for (std::uint64_t i = 0; i < bomb.frames_per_file; ++i) {
            FrameHeader h = FrameHeader::parse(std::span(frame).first<FrameHeader::SIZE>());
            h.index = e.first_frame + i;
            h.crc = h.checksum(payload);
            put(h.to_bytes());
            put(payload);
        }
    }
    const std::uint64_t manifest_offset = position;
    const std::string json = archive::manifest_to_json(m);
    auto list = encode_frame(none, id, &compressor, m.data_frames, FrameKind::file_list,
                             std::vector<std::uint8_t>(json.begin(), json.end()));
    if (!list) std::abort();
    put(*list);
    put(Trailer{manifest_offset, position + Trailer::SIZE}.to_bytes());
}

}  // namespace varlo::test
