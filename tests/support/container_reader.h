// Reads a whole own-format container back for the writer's tests, checking
// every structural rule on the way (header check, frame order and kinds,
// offsets, file list, trailer, digests), without the opening code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/digests.h"
#include "core/base/enums.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "tests/support/temp_dir.h"

namespace varlo::test {

// Feeds an in-memory file to the header and frame readers. It keeps a reference, so the string
// must outlive it, and each read takes up where the last one stopped.
class StringByteReader final : public ByteReader {
public:
    explicit StringByteReader(const std::string& bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Gives what is left when buf asks for more: with 10 bytes left a 32-byte buf gets 10, and
        // at the end the count is 0. pos_ never passes the string's size, so the subtraction
        // cannot wrap.
        const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::size_t position() const { return pos_; }

private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

// data_frames and offsets run in parallel, index for index. When reading stops early the later
// fields keep their defaults, and two file entries of one path leave only the last content in
// files.
struct ReadContainer {
    Header header;
    Trailer trailer;
    archive::Manifest manifest;
    std::vector<FrameHeader> data_frames;
    FrameHeader list_frame;
    std::vector<std::uint64_t> offsets;        // of each data frame
    std::map<std::string, std::string> files;  // path -> content
    std::vector<std::string> dirs;
};

// Fails the current test (and returns what it has) at the first broken rule.
inline ReadContainer read_container(const std::filesystem::path& path,
                                    const std::optional<std::string>& password,
                                    const std::vector<std::uint8_t>& factor_blob = {}) {
    ReadContainer out;
    const std::string bytes = read_file(path);
    StringByteReader reader(bytes);
    auto header = Header::read(reader);
    if (!header) {
        ADD_FAILURE() << "header: " << header.error().message();
        return out;
    }
    out.header = *header;
    const Header& h = out.header;
    CipherSet ciphers;
    if (h.encrypted()) {
        if (!password || !h.kdf) {
            ADD_FAILURE() << "encrypted archive without a password or parameters";
            return out;
        }
        const auto pw =
            std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
        auto keys = derive_keys(pw, h.argon2_salt, h.hkdf_salt, *h.kdf, factor_blob);
        if (!keys) {
            ADD_FAILURE() << "keys: " << keys.error().message();
            return out;
        }
        // A wrong password or factor blob can still derive keys; it shows here, where the MAC made
        // with the derived key differs from the stored check, before any frame is decrypted.
        std::array<std::uint8_t, 64> mac{};
        hmac_sha512(keys->header_mac_key.span(), {h.to_bytes()}, mac);
        if (mac != h.check) {
            ADD_FAILURE() << "header check does not match the password";
            return out;
        }
        ciphers = CipherSet(*suite_from_code(h.suite), *keys);
    } else {
        // A failed EXPECT is recorded and reading goes on, unlike the failures that return at
        // once.
        EXPECT_EQ(h.suite, 0);
        EXPECT_FALSE(h.kdf.has_value());
    }
    const auto id = archive_id(h);

    if (bytes.size() < h.length() + Trailer::SIZE) {
        ADD_FAILURE() << "archive too short";
        return out;
    }
    std::array<std::uint8_t, Trailer::SIZE> tail{};
    std::memcpy(tail.data(), bytes.data() + bytes.size() - Trailer::SIZE, Trailer::SIZE);
    auto trailer = Trailer::parse(tail);
    if (!trailer) {
        ADD_FAILURE() << "trailer: " << trailer.error().message();
        return out;
    }
    out.trailer = *trailer;
    EXPECT_EQ(out.trailer.archive_len, bytes.size());

    ZstdDecompressor dctx;
    std::vector<std::string> blocks;
    // pos tracks the reader's place in the file: both stand just past the header here, and each
    // frame moves them by its header and payload.
    std::uint64_t pos = h.length();
    while (pos < out.trailer.manifest_offset) {
        auto frame = read_frame(reader, MANIFEST_FRAME_CAP);
        if (!frame) {
            ADD_FAILURE() << "frame: " << frame.error().message();
            return out;
        }
        EXPECT_EQ(frame->header.kind, static_cast<std::uint8_t>(FrameKind::data));
        EXPECT_EQ(frame->header.index, out.data_frames.size());
        EXPECT_LE(frame->header.raw_len, h.block_size);
        out.offsets.push_back(pos);
        out.data_frames.push_back(frame->header);
        // The size must be taken before the payload is moved into decode_frame below.
        pos += FrameHeader::SIZE + frame->payload.size();
        auto raw = decode_frame(ciphers, id, dctx, frame->header, std::move(frame->payload));
        if (!raw) {
            ADD_FAILURE() << "decode: " << raw.error().message();
            return out;
        }
        blocks.emplace_back(raw->begin(), raw->end());
    }
    // The loop also ends when a frame runs past the offset: with the list at 1000 and a frame
    // ending at 1010, pos is 1010 and this fails.
    EXPECT_EQ(pos, out.trailer.manifest_offset);
    auto list = read_frame(reader, MANIFEST_FRAME_CAP);
    if (!list) {
        ADD_FAILURE() << "list frame: " << list.error().message();
        return out;
    }
    out.list_frame = list->header;
    EXPECT_EQ(list->header.kind, static_cast<std::uint8_t>(FrameKind::file_list));
    // The list carries on the data frames' numbering: after frames 0, 1 and 2 its index is 3.
    EXPECT_EQ(list->header.index, out.data_frames.size());
    // The trailer ends the file, so this sum leaves no room for stray bytes between the list frame
    // and the trailer.
    EXPECT_EQ(pos + FrameHeader::SIZE + list->payload.size() + Trailer::SIZE, bytes.size());
    auto json = decode_frame(ciphers, id, dctx, list->header, std::move(list->payload));
    if (!json) {
        ADD_FAILURE() << "list decode: " << json.error().message();
        return out;
    }
    auto manifest = archive::parse_manifest(std::string(json->begin(), json->end()));
    if (!manifest) {
        ADD_FAILURE() << "list: " << manifest.error().message();
        return out;
    }
    out.manifest = std::move(*manifest);
    EXPECT_TRUE(archive::check_manifest(out.manifest, out.data_frames.size(), h.block_size).ok());
    // The tool text is fixed here, so a change of it in the writer has to be made here too.
    EXPECT_EQ(out.manifest.tool, "Varlo 0.4.0");

    std::uint64_t total = 0;
    for (const archive::Entry& e : out.manifest.entries) {
        if (e.is_dir()) {
            out.dirs.push_back(e.path);
            continue;
        }
        std::string content;
        // Frames the entry claims past the last one read are skipped, so a wrong range shows as a
        // size or digest mismatch instead of a read out of bounds.
        for (std::uint64_t i = e.first_frame; i < e.first_frame + e.frames; ++i)
            if (i < blocks.size()) content += blocks[i];
        EXPECT_EQ(content.size(), e.size) << e.path;
        EXPECT_EQ(e.sha256.value_or(""),
                  hex_lower(sha256(
                      {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})))
            << e.path;
        const std::uint64_t want_offset =
            e.first_frame < out.offsets.size() ? out.offsets[e.first_frame] : 0;
        EXPECT_EQ(e.offset, want_offset) << e.path;
        total += e.size;
        // Moved only now, as the size and digest checks above still need content.
        out.files[e.path] = std::move(content);
    }
    EXPECT_EQ(out.manifest.total_size, total);
    return out;
}

}  // namespace varlo::test
