#include "core/archive.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace varlo::archive {

Result<Manifest> parse_manifest(std::string_view json) {
    return json::read<Manifest>(json);
}

std::string manifest_to_json(const Manifest& manifest) {
    return json::write(manifest);
}

CoreError manifest_json_error(const CoreError& reader_error) {
    return CoreError::corrupted("spis plikow: " + reader_error.detail_text());
}

CoreError manifest_inflate_error() {
    return CoreError::corrupted("nie mozna rozpakowac spisu plikow");
}

Status check_manifest(const Manifest& manifest, std::uint64_t list_frame_index,
                      std::uint32_t block_size) {
    if (manifest.format != "varlo" || manifest.data_frames != list_frame_index)
        return CoreError::tampered("spis plikow nie pasuje do archiwum");
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t next = 0;
    for (const Entry& e : manifest.entries) {
        if (e.is_dir()) continue;
        const std::uint64_t capacity =
            block_size != 0 && e.frames > kMax / block_size ? kMax : e.frames * block_size;
        const bool consistent = e.first_frame == next && e.size <= capacity &&
                                (e.size == 0 || e.frames > 0) && e.sha256.has_value() &&
                                e.frames <= kMax - next;
        if (!consistent) return CoreError::tampered("niespojny wpis w spisie: " + e.path);
        next += e.frames;
    }
    if (next != list_frame_index)
        return CoreError::tampered("liczba ramek nie zgadza sie ze spisem");
    return {};
}

}  // namespace varlo::archive

namespace varlo {

namespace {

// Room for at least one frame header and the trailer after the header.
constexpr std::uint64_t kMinTail = FrameHeader::SIZE + Trailer::SIZE;

CoreError cut_short() {
    return CoreError::corrupted("archiwum jest uciete");
}

CoreError list_damaged() {
    return CoreError::corrupted("spis plikow jest uszkodzony");
}

// The file list's JSON from the decrypted payload of its frame: the payload
// itself when stored, else zstd into at most min(raw_len, 512 MiB) bytes.
Result<std::vector<std::uint8_t>> inflate_list(const FrameHeader& h,
                                               std::vector<std::uint8_t> payload) {
    if (h.flags & FRAME_STORED) return payload;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!ctx) return CoreError::io_condition("nie mozna przygotowac dekompresji zstd");
    std::vector<std::uint8_t> json(
        static_cast<std::size_t>(std::min<std::uint64_t>(h.raw_len, archive::MAX_MANIFEST_SIZE)));
    const std::size_t n =
        ZSTD_decompressDCtx(ctx.get(), json.data(), json.size(), payload.data(), payload.size());
    if (ZSTD_isError(n)) return archive::manifest_inflate_error();
    json.resize(n);
    return json;
}

}  // namespace

Result<Archive> Archive::open_reader(VolumeReader& reader, const std::filesystem::path& path,
                                     const SecretBuffer* password, const Credentials& credentials) {
    const std::uint64_t len = reader.length();
    VARLO_TRY(Header header, Header::read(reader));
    // Unlocking comes before every length check: a wrong password is told as
    // such even for a damaged container.
    VARLO_TRY(CipherSet ciphers, header.unlock(password, credentials));
    const std::uint64_t header_len = header.length();
    if (len < header_len + kMinTail) return cut_short();

    std::array<std::uint8_t, Trailer::SIZE> tail{};
    reader.seek(len - Trailer::SIZE);
    VARLO_TRY(std::size_t got, read_full(reader, tail));
    if (got != tail.size()) return cut_short();
    VARLO_TRY(const Trailer trailer, Trailer::parse(tail));
    if (trailer.archive_len != len)
        return CoreError::corrupted(fmt::format(
            "rozmiar pliku ({} B) nie zgadza sie z zapisanym ({} B) - plik uciety albo dopisany",
            len, trailer.archive_len));
    const std::uint64_t offset = trailer.manifest_offset;
    if (offset < header_len || offset > len - kMinTail)
        return CoreError::corrupted("niedozwolone polozenie spisu plikow");

    // The frame header is looked at before its payload is read, so a forged
    // length never costs an allocation beyond the real data.
    std::array<std::uint8_t, FrameHeader::SIZE> fh_bytes{};
    reader.seek(offset);
    VARLO_TRY(got, read_full(reader, fh_bytes));
    if (got != fh_bytes.size()) return cut_short();
    const FrameHeader fh = FrameHeader::parse(fh_bytes);
    if (fh.kind != static_cast<std::uint8_t>(FrameKind::file_list) ||
        offset + FrameHeader::SIZE + fh.payload_len + Trailer::SIZE != len)
        return list_damaged();
    reader.seek(offset);
    VARLO_TRY(Frame frame, read_frame(reader, MANIFEST_FRAME_CAP));
    if (frame.header.checksum(frame.payload) != frame.header.crc)
        return CoreError::corrupted("suma kontrolna spisu plikow sie nie zgadza");

    Archive out;
    out.archive_id = varlo::archive_id(header);
    VARLO_CHECK(ciphers.decrypt(frame_nonce(frame.header.index, frame.header.kind),
                                frame_ad(out.archive_id, frame.header), frame.payload));
    VARLO_TRY(std::vector<std::uint8_t> json, inflate_list(frame.header, std::move(frame.payload)));
    if (json.size() != frame.header.raw_len)
        return CoreError::corrupted("spis plikow ma zla dlugosc");
    auto manifest = archive::parse_manifest(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!manifest) return archive::manifest_json_error(manifest.error());
    VARLO_CHECK(archive::check_manifest(*manifest, frame.header.index, header.block_size));

    out.path = path;
    out.header = std::move(header);
    out.ciphers = std::move(ciphers);
    out.manifest = std::move(*manifest);
    out.manifest_offset = offset;
    return out;
}

Result<Archive> Archive::open(const std::filesystem::path& path, const SecretBuffer* password,
                              const Credentials& credentials) {
    VARLO_TRY(VolumeReader reader, open_archive_reader(path));
    // The reader closes its parts when it goes out of scope, on every path.
    return open_reader(reader, path, password, credentials);
}

}  // namespace varlo
