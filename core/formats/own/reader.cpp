#include "core/formats/own/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/formats/format.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/extraction.h"
#include "core/formats/own/frames.h"

namespace varlo {

namespace {

CoreError cut_short() {
    return CoreError::corrupted("archiwum jest uciete");
}

// How many entries a text can hold at most: every entry, in either of its
// forms, begins with a byte of its own that is '{' or '['.
std::uint64_t openings(std::string_view text) {
    std::uint64_t n = 0;
    for (const char c : text) n += static_cast<std::uint64_t>(c == '{' || c == '[');
    return n;
}

// The file list from its frame. Its size, its compressed form and its
// length are checked in a first pass that only counts the bytes that can
// open an entry; a list that could hold more entries than allowed has them
// counted exactly, still building nothing, and is refused before any entry
// takes memory. The second pass builds the list.
Result<archive::Manifest> read_list(const ListFrame& frame, std::uint64_t archive_len,
                                    const ListLimits& limits) {
    const std::uint64_t max_bytes = limits.max_list_bytes(archive_len);
    const auto text = [&] {
        return frame.text(max_bytes, [ratio = limits.max_ratio] { return list_ratio_limit(ratio); });
    };
    std::uint64_t entries = 0;  // at most
    {
        const auto scanned = text();
        for (;;) {
            VARLO_TRY(const std::string_view piece, scanned->next());
            if (piece.empty()) break;
            entries += openings(piece);
        }
    }
    if (entries > limits.max_entries) {
        const auto counted = text();
        VARLO_TRY(entries, json::count_list_elements<archive::Manifest>(*counted, "entries",
                                                                        limits.max_entries + 1));
        ExtractLimits entry_limit;
        entry_limit.max_entries = limits.max_entries;
        VARLO_CHECK(check_entry_count(entry_limit, entries));
    }

    const auto built = text();
    archive::Manifest manifest;
    // The shortest entry, ["","dir"], has 10 bytes: brackets inside names do
    // not make the list reserve more than its text could hold.
    manifest.entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(entries, frame.text_length() / 10)));
    if (auto read = json::read_into(*built, manifest); !read) {
        if (read.error().kind() != ErrorKind::invalid_input) return std::move(read).error();
        return archive::manifest_json_error(read.error());
    }
    return manifest;
}

}  // namespace

Result<Archive> Archive::open_reader(VolumeReader& reader, const std::filesystem::path& path,
                                     const SecretBuffer* password, const Credentials& credentials,
                                     const ListLimits& limits) {
    const std::uint64_t len = reader.length();
    VARLO_TRY(Header header, Header::read(reader));
    // Unlocking comes before every length check: a wrong password is told as
    // such even for a damaged container.
    VARLO_TRY(CipherSet ciphers, header.unlock(password, credentials));
    const std::uint64_t header_len = header.length();
    if (len < header_len + MIN_TAIL_LEN) return cut_short();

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
    if (offset < header_len || offset > len - MIN_TAIL_LEN)
        return CoreError::corrupted("niedozwolone polozenie spisu plikow");

    Archive out;
    out.archive_id = varlo::archive_id(header);
    reader.seek(offset);
    VARLO_TRY(const ListFrame frame,
              ListFrame::read(reader, len - Trailer::SIZE - offset, ciphers, out.archive_id));
    VARLO_TRY(archive::Manifest manifest, read_list(frame, len, limits));
    VARLO_CHECK(archive::check_manifest(manifest, frame.index(), header.block_size));

    out.path = path;
    out.header = std::move(header);
    out.ciphers = std::move(ciphers);
    out.manifest = std::move(manifest);
    out.manifest_offset = offset;
    return out;
}

Result<Archive> Archive::open(const std::filesystem::path& path, const SecretBuffer* password,
                              const Credentials& credentials, const ListLimits& limits) {
    VARLO_TRY(VolumeReader reader, open_archive_reader(path));
    // The reader closes its parts when it goes out of scope, on every path.
    return open_reader(reader, path, password, credentials, limits);
}

// ---------------------------------------------------------------------------
// The reader in the table of formats

namespace {

class OwnFormatReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat) const override {
        Header header;
        {
            VARLO_TRY(VolumeReader reader, open_archive_reader(path));
            VARLO_TRY(header, Header::read(reader));
        }
        EncryptionInfo info;
        const auto suite = suite_from_code(header.suite);
        info.text = std::string(description(suite.value_or(Suite::none)));
        if (auto ext = parse_extensions(header)) {
            if (ext->key_file_required) info.factors.emplace_back("keyfile");
            if (ext->fido) info.factors.emplace_back("fido2");
        }
        info.encrypted = header.encrypted();
        info.names_hidden = header.encrypted();
        info.format = ArchiveFormat::varlo;
        return info;
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat, const Credentials& credentials,
                               const ListLimits& limits) const override {
        const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
        VARLO_TRY(Archive own, Archive::open(path, password, credentials, limits));
        // The ratio limit holds against the container, not a program before it.
        VARLO_TRY(const std::uint64_t length, own_archive_length(path));
        return OpenedArchive(std::move(own), length);
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn& progress, const CancelFlag& cancel) const override {
        return extract_own(own_of(opened), target, limits, progress, cancel);
    }

    // The file's frames read in place, each checked for its kind and its
    // index and decoded, and the whole compared with the stored SHA-256.
    using FormatReader::read_entry;
    Status read_entry(const OpenedArchive& opened, const ListingRow& row, const EntryBytesFn& take,
                      const EntryProgressFn& progress, const CancelFlag& cancel) const override {
        const Archive& archive = own_of(opened);
        const auto& entries = archive.manifest.entries;
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const archive::Entry& e) {
            return !e.is_dir() && e.path == row.path;
        });
        if (it == entries.end()) return entry_missing(row.path);
        const archive::Entry& entry = *it;
        StreamDigest digest(StreamDigest::Algo::sha256);
        std::uint64_t done = 0;
        if (entry.frames > 0) {
            VARLO_TRY(VolumeReader reader, open_archive_reader(archive.path));
            reader.seek(entry.offset);
            VARLO_CHECK(read_file_frames(reader, archive.header, archive.ciphers, archive.archive_id,
                                         entry.first_frame, entry.frames, cancel,
                                         [&](std::span<const std::uint8_t> block) -> Status {
                                             VARLO_CHECK(take(block));
                                             digest.update(block);
                                             done += block.size();
                                             if (progress) progress(done, entry.size);
                                             return {};
                                         }));
        }
        std::array<std::uint8_t, 32> sum{};
        digest.finish(sum);
        if (!entry.sha256 || hex_lower(sum) != *entry.sha256)
            return CoreError::tampered(fmt::format("SHA-256 pliku {} się nie zgadza", row.path));
        return {};
    }

private:
    static const Archive& own_of(const OpenedArchive& opened) {
        const Archive* own = opened.own();
        if (!own) internal_error("archiwum .varlo bez kontenera");
        return *own;
    }
};

}  // namespace

std::shared_ptr<const FormatReader> own_format_reader() {
    static const auto reader = std::make_shared<const OwnFormatReader>();
    return reader;
}

std::optional<FramePlace> frame_place(const OpenedArchive& opened, std::size_t index) {
    const Archive* own = opened.own();
    if (!own || index >= own->manifest.entries.size()) return std::nullopt;
    const archive::Entry& e = own->manifest.entries[index];
    return FramePlace{e.first_frame, e.frames, e.offset};
}

}  // namespace varlo
