#include "core/archive.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "core/frames.h"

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

ListLimits ListLimits::unlimited() {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    ListLimits limits;
    limits.max_entries = kMax;
    limits.max_ratio = kMax;
    limits.ratio_floor = kMax;
    return limits;
}

std::uint64_t ListLimits::max_list_bytes(std::uint64_t archive_len) const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t by_ratio =
        max_ratio != 0 && archive_len > kMax / max_ratio ? kMax : archive_len * max_ratio;
    return std::max(by_ratio, ratio_floor);
}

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

}  // namespace varlo
