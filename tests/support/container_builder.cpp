/*
 * Assembles a container in memory and writes it out whole, in parts or behind a program head.
 * build_container fills the header, makes the keys and the header check from it, then appends data
 * frames, the file-list frame and the trailer, each step using offsets and counts left by the one
 * before. Ordinary frames go through encode_frame, while seal_frame takes header fields as given,
 * so a frame can claim something false about itself. Whether a field is spoiled before or after
 * its checksum is made decides which check a reader trips on.
 */
#include "tests/support/container_builder.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/base/digests.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/crypto.h"

namespace varlo::test {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class T>
T must(Result<T> r) {
    if (!r) std::abort();  // the builder's own inputs are always valid
    return std::move(r).value();
}

// One frame from a plaintext payload as given: header fields as asked, the
// layers applied, the CRC made over what is stored.
std::vector<std::uint8_t> seal_frame(const CipherSet& ciphers,
                                     const std::array<std::uint8_t, 32>& id, std::uint8_t kind,
                                     std::uint8_t flags, std::uint64_t index, std::uint32_t raw_len,
                                     std::vector<std::uint8_t> payload) {
    FrameHeader h;
    h.kind = kind;
    h.flags = flags;
    h.index = index;
    h.raw_len = raw_len;
    // The header is handed to frame_ad before encryption, so payload_len has to count the cipher's
    // overhead already; only the CRC has to wait until the stored bytes exist.
    h.payload_len = static_cast<std::uint32_t>(payload.size() + ciphers.overhead());
    ciphers.encrypt(frame_nonce(index, kind), frame_ad(id, h), payload);
    h.crc = h.checksum(payload);
    std::vector<std::uint8_t> frame;
    append(frame, h.to_bytes());
    append(frame, payload);
    return frame;
}

// Rewrites a frame's CRC after its payload was changed.
void fix_crc(std::vector<std::uint8_t>& frame) {
    const auto payload = std::span(frame).subspan(FrameHeader::SIZE);
    FrameHeader h = FrameHeader::parse(std::span(frame).first<FrameHeader::SIZE>());
    h.crc = h.checksum(payload);
    const auto b = h.to_bytes();
    std::copy(b.begin(), b.end(), frame.begin());
}

}  // namespace

BuilderFido fake_fido_factor(const FakeFidoBackend& key, const FidoSalt& salt) {
    BuilderFido f;
    f.descriptor = FidoDescriptor{std::string(FIDO_RP_ID), key.credential_id(), salt};
    const SecretBuffer out = key.output_for(salt);
    std::copy(out.span().begin(), out.span().end(), f.output.begin());
    return f;
}

BuiltContainer build_container(const ContainerSpec& spec) {
    const bool encrypted = spec.suite != Suite::none;
    BuiltContainer built;
    Header& h = built.header;

    std::vector<ExtensionEntry> extensions;
    // The key file's entry is empty: the header tells that one is needed, while its hash goes only
    // into the factor blob below.
    if (spec.key_file_content)
        extensions.push_back({static_cast<std::uint16_t>(ExtensionKind::key_file), {}});
    if (spec.fido)
        extensions.push_back({static_cast<std::uint16_t>(ExtensionKind::fido2),
                              must(spec.fido->descriptor.to_bytes())});
    h.version = (spec.version2 || !extensions.empty()) ? 2 : 1;
    h.extensions = must(encode_extensions(extensions));
    h.flags = encrypted ? HEADER_ENCRYPTED : 0;
    h.suite = static_cast<std::uint8_t>(spec.suite);
    h.compression = spec.compress ? 1 : 0;
    h.zstd_level = spec.compress ? 1 : 0;
    h.block_size = spec.block_size;
    if (encrypted) h.kdf = spec.kdf;
    for (std::size_t i = 0; i < h.argon2_salt.size(); ++i)
        h.argon2_salt[i] = static_cast<std::uint8_t>(0x40 + i);
    for (std::size_t i = 0; i < h.hkdf_salt.size(); ++i)
        h.hkdf_salt[i] = static_cast<std::uint8_t>(0x90 + i);

    CipherSet ciphers;
    if (encrypted) {
        // The factor blob as the format defines it, built here on its own so
        // that a fault in the reader's blob shows.
        std::vector<std::uint8_t> blob;
        // Each factor is a tag byte followed by its value, key file first; without factors the
        // blob stays empty. A key file alone gives 1 + 64 = 65 bytes, and a FIDO2 key adds 1 + 32
        // = 33.
        if (spec.key_file_content) {
            blob.push_back(0x01);
            append(blob, sha512(bytes_of(*spec.key_file_content)));
        }
        if (spec.fido) {
            blob.push_back(0x02);
            append(blob, spec.fido->output);
        }
        KeySet keys =
            must(derive_keys(bytes_of(spec.password), h.argon2_salt, h.hkdf_salt, *h.kdf, blob));
        // The MAC covers the serialized header, so every field must be set by now; the check
        // itself is stored after those bytes and is not part of them.
        hmac_sha512(keys.header_mac_key.span(), {h.to_bytes()}, h.check);
        ciphers = CipherSet(spec.suite, keys);
    } else {
        h.check = plain_header_check(h);
    }
    if (spec.broken == Break::header_check) h.check[5] ^= 0x10;
    built.archive_id = archive_id(h);

    std::vector<std::uint8_t>& out = built.bytes;
    append(out, h.to_bytes());
    append(out, h.check);
    // Changed in the output only: the archive id, like the check, was made from the header before
    // this byte was set.
    if (spec.broken == Break::header_reserved) out[15] = 0x01;

    // Data frames, file by file, each file owning whole frames.
    std::optional<ZstdCompressor> compressor;
    if (spec.compress) compressor.emplace(1);
    archive::Manifest& m = built.manifest;
    std::uint64_t index = 0;
    for (const BuilderItem& item : spec.items) {
        archive::Entry e;
        e.path = item.path;
        if (item.is_dir) {
            e.kind = archive::EntryKind::dir;
            e.attributes = 0x10;
            m.entries.push_back(std::move(e));
            continue;
        }
        e.size = item.content.size();
        e.attributes = 0x20;
        e.sha256 = hex_lower(sha256(bytes_of(item.content)));
        e.first_frame = index;
        // out.size() is where the file's first frame is about to be appended, so it must be read
        // before the loop; an empty file writes no frame and gets 0.
        e.offset = item.content.empty() ? 0 : out.size();
        // With 65536-byte blocks a file of 150000 bytes gives frames of 65536, 65536 and 18928 raw
        // bytes. The step is block_size, so it must not be zero when an item has content.
        for (std::size_t pos = 0; pos < item.content.size(); pos += spec.block_size) {
            const auto block = bytes_of(item.content)
                                   .subspan(pos, std::min<std::size_t>(spec.block_size,
                                                                       item.content.size() - pos));
            append(out,
                   must(encode_frame(ciphers, built.archive_id, compressor ? &*compressor : nullptr,
                                     index++, FrameKind::data, {block.begin(), block.end()})));
            ++e.frames;
        }
        m.total_size += e.size;
        m.entries.push_back(std::move(e));
    }
    m.format = spec.broken == Break::list_format ? "zip" : "varlo";
    m.version = 1;
    m.created_unix = 1700000000;
    m.tool = "Varlo 0.4.0";
    m.data_frames = index + (spec.broken == Break::list_data_frames ? 1 : 0);
    // Runs after the format and data_frames breaks, so an edit can override them; only the list
    // changes, since the data frames are already written.
    if (spec.edit_manifest) spec.edit_manifest(m);

    // The file-list frame's index: the count of data frames the list must account for.
    const std::uint64_t list_index = spec.list_index.value_or(index);
    std::string json = spec.list_json ? *spec.list_json : archive::manifest_to_json(m);
    if (spec.broken == Break::list_json) json = R"({"format":"varlo","version":)";
    std::vector<std::uint8_t> list(json.begin(), json.end());
    const auto raw_len = static_cast<std::uint32_t>(list.size());
    constexpr auto LIST = static_cast<std::uint8_t>(FrameKind::file_list);
    std::vector<std::uint8_t> frame;
    switch (spec.broken) {
        case Break::list_kind:
            frame = seal_frame(ciphers, built.archive_id, 1, FRAME_STORED, list_index, raw_len, list);
            break;
        case Break::list_not_zstd:
            frame = seal_frame(ciphers, built.archive_id, LIST, 0, list_index, raw_len, list);
            break;
        case Break::list_raw_len:
            frame = seal_frame(ciphers, built.archive_id, LIST, FRAME_STORED, list_index,
                               raw_len + 1, list);
            break;
        default:
            // Compressed here even when spec.compress is off, as flags 0 mark the payload as zstd;
            // the claimed raw length stands in for the JSON's real size.
            if (spec.list_raw_len) {
                std::vector<std::uint8_t> packed(ZSTD_compressBound(list.size()));
                const std::size_t n =
                    ZSTD_compress(packed.data(), packed.size(), list.data(), list.size(), 1);
                if (ZSTD_isError(n)) std::abort();
                packed.resize(n);
                frame = seal_frame(ciphers, built.archive_id, LIST, 0, list_index,
                                   *spec.list_raw_len, std::move(packed));
                break;
            }
            frame =
                must(encode_frame(ciphers, built.archive_id, compressor ? &*compressor : nullptr,
                                  list_index, FrameKind::file_list, list));
    }
    // With the CRC made anew, the flipped byte gets past the CRC and, when the suite encrypts, is
    // left for the cipher's own check to find.
    if (spec.broken == Break::list_ciphertext) {
        frame[FrameHeader::SIZE + 3] ^= 0x01;
        fix_crc(frame);
    }
    if (spec.broken == Break::list_crc) frame[20] ^= 0x01;

    built.manifest_offset = out.size();
    append(out, frame);
    // manifest_offset was taken before the frame was appended, so it stays right; the zero bytes
    // only part the frame's end from the trailer.
    if (spec.broken == Break::list_not_at_trailer) out.resize(out.size() + 8, 0);

    Trailer t;
    t.manifest_offset = spec.broken == Break::list_offset ? 10 : built.manifest_offset;
    // The length counts the trailer, which out does not hold yet: 1000 bytes so far give 1000 +
    // Trailer::SIZE.
    t.archive_len = out.size() + Trailer::SIZE + (spec.broken == Break::trailer_length ? 1 : 0);
    auto tb = t.to_bytes();
    // Set after to_bytes, so the CRC is not made again, unlike for the two fields above.
    if (spec.broken == Break::trailer_magic) tb[0] = 'X';
    append(out, tb);

    // One byte less than a header, a frame without payload and a trailer take together.
    if (spec.broken == Break::too_short)
        out.resize(h.length() + FrameHeader::SIZE + Trailer::SIZE - 1);
    return built;
}

std::string folder_list_json(std::uint64_t folders, std::size_t padding, std::string_view name) {
    // The shortest form of an entry: its values in field order.
    const std::string entry = R"([")" + std::string(name) + R"(","dir"])";
    std::string json =
        R"({"format":"varlo","version":1,"created_unix":0,"tool":"test","data_frames":0,)"
        R"("total_size":0,"entries":[)";
    // One byte per entry for its comma and two for the closing brackets. With the name "a" an
    // entry is 11 characters, so 1000 folders take 11000 plus 999 commas. The name is put in
    // unescaped, so it must hold nothing that JSON would escape.
    json.reserve(json.size() + folders * (entry.size() + 1) + padding + 2);
    for (std::uint64_t i = 0; i < folders; ++i) {
        if (i > 0) json += ',';
        json += entry;
    }
    json += ']';
    json.append(padding, ' ');
    json += '}';
    return json;
}

std::filesystem::path write_single(const std::filesystem::path& path,
                                   const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::filesystem::path> write_split(const std::filesystem::path& base,
                                               const std::vector<std::uint8_t>& bytes,
                                               std::size_t part_size) {
    std::vector<std::filesystem::path> parts;
    // Part numbers start at 1. 250 bytes in parts of 100 give 100, 100 and 50; no bytes give no
    // parts, and part_size must be above zero or pos never moves.
    for (std::size_t pos = 0, n = 1; pos < bytes.size(); pos += part_size, ++n) {
        const std::size_t len = std::min(part_size, bytes.size() - pos);
        std::vector<std::uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + len));
        parts.push_back(write_single(part_name(base, static_cast<std::uint32_t>(n)), part));
    }
    return parts;
}

std::filesystem::path write_embedded(const std::filesystem::path& path,
                                     const std::vector<std::uint8_t>& bytes) {
    // An ELF magic and filler stand for the program the container follows.
    std::vector<std::uint8_t> file = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    // The container starts at byte 4096, while the offsets in its trailer and list still count
    // from its own start.
    file.resize(4096, 0xCC);
    append(file, bytes);
    return write_single(path, file);
}

}  // namespace varlo::test
