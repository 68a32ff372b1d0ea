#include "core/formats/tar/single_stream.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"
#include "core/formats/tar/read.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;

// A tar header at the start of `block`: the ustar magic, or a checksum that
// matches (old tar without magic).
bool looks_like_tar(std::span<const std::uint8_t> block) {
    if (block.size() < 512 || block[0] == 0) return false;
    if (std::equal(block.begin() + 257, block.begin() + 262, "ustar")) return true;
    std::uint64_t stored = 0;
    bool digits = false;
    for (std::size_t i = 148; i < 156; ++i) {
        const std::uint8_t c = block[i];
        if (c >= '0' && c <= '7') {
            stored = stored * 8 + (c - '0');
            digits = true;
        } else if (c == ' ' || c == 0) {
            if (digits) break;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum == stored;
}

// The first bytes the compressed stream at `path` decodes to, a tar
// header's worth at most (fewer where it ends sooner), decoded on the
// calling thread. Errors: those of opening and decoding it.
Result<std::vector<std::uint8_t>> decoded_start(const fs::path& path, ArchiveFormat single) {
    VARLO_TRY(auto stream, open_tar_stream(path, single, 1));
    std::vector<std::uint8_t> start(512);
    VARLO_TRY(const std::size_t got, read_full(*stream, start));
    start.resize(got);
    return start;
}

// ---------------------------------------------------------------------------
// The single stream's one row.

constexpr std::array<std::uint8_t, 2> GZIP_MAGIC = {0x1F, 0x8B};
constexpr std::array<std::uint8_t, 3> BZIP2_MAGIC = {0x42, 0x5A, 0x68};
constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::array<std::uint8_t, 4> ZSTD_MAGIC = {0x28, 0xB5, 0x2F, 0xFD};
// The last three bytes of a skippable frame's magic (0x184D2A50 to
// 0x184D2A5F, little-endian), whose first byte varies.
constexpr std::array<std::uint8_t, 3> SKIPPABLE_TAIL = {0x2A, 0x4D, 0x18};

// Where the first frame of a zstd stream that opens with skippable frames
// starts (pzstd puts one before each frame to tell its size), when `head`
// holds it and it is a zstd frame; none for any other start.
std::optional<std::size_t> frame_after_skippable(std::span<const std::uint8_t> head) {
    std::size_t at = 0;
    while (head.size() - at >= 8 && (head[at] & 0xF0) == 0x50 &&
           std::equal(SKIPPABLE_TAIL.begin(), SKIPPABLE_TAIL.end(), head.begin() + at + 1)) {
        const std::uint64_t size = get_u32(head, at + 4);
        if (size > head.size() - at - 8) return std::nullopt;
        at += 8 + size;
    }
    if (at == 0 || head.size() - at < ZSTD_MAGIC.size() ||
        !std::equal(ZSTD_MAGIC.begin(), ZSTD_MAGIC.end(), head.begin() + at))
        return std::nullopt;
    return at;
}

bool zstd_after_skippable(std::span<const std::uint8_t> head) {
    return frame_after_skippable(head).has_value();
}

// The rows of the single compressed files. Constant, so that a table built
// while other files are still being initialised finds them whole.
constexpr RowFacts SINGLE_STREAMS[] = {
    {ArchiveFormat::gz, "gz", "gz", {0, GZIP_MAGIC}, "application/gzip"},
    {ArchiveFormat::bz2, "bz2", "bz2", {0, BZIP2_MAGIC}, "application/x-bzip"},
    {ArchiveFormat::xz, "xz", "xz", {0, XZ_MAGIC}, "application/x-xz"},
    {ArchiveFormat::zst, "zst", "zst", {0, ZSTD_MAGIC}, "application/zstd"},
};

const RowFacts* single_stream(ArchiveFormat format) {
    for (const RowFacts& one : SINGLE_STREAMS)
        if (one.format == format) return &one;
    return nullptr;
}

std::string single_stream_name(const fs::path& path, ArchiveFormat format) {
    const std::string name = utf8_lossy(path.filename().native());
    const RowFacts* one = single_stream(format);
    const std::string suffix = "." + std::string(one ? one->extension : std::string_view());
    const std::string lower = ascii_lower(name);
    if (lower.size() > suffix.size() && lower.ends_with(suffix))
        return name.substr(0, name.size() - suffix.size());
    return name + ".rozpakowany";
}

class SingleStreamReader final : public FormatReader {
    // The archive with the one row of its file, named after the archive.
    static OpenedArchive one_row(const fs::path& path, ArchiveFormat format) {
        ForeignArchive record = new_foreign_archive(path, format, nullptr);
        ListingRow row;
        row.path = single_stream_name(path, format);
        row.attributes = FILE_ATTRIBUTE_ARCHIVE;
        if (auto meta = platform::query_metadata(path)) row.modified = meta->modified;
        record.entries.push_back(std::move(row));
        return OpenedArchive(std::move(record));
    }

public:
    Result<EncryptionInfo> describe(const fs::path&, ArchiveFormat format) const override {
        return unencrypted_info(format);
    }

    // The listing decodes the stream's start as detection decoded it: a
    // stream that no decoder takes from its first bytes (a zstd frame that
    // declares less than it holds) is no file to list, but fails as reading
    // it through fails.
    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials&,
                               const ListLimits&) const override {
        OpenedArchive opened = one_row(path, format);
        if (auto start = decoded_start(path, format); !start)
            return classify_read_error(std::move(start).error(), opened.entries()[0].path);
        return opened;
    }

    // Read through, the stream is decoded whole by extract() right after.
    Result<OpenedArchive> open_to_read_through(const fs::path& path, ArchiveFormat format,
                                               const Credentials&,
                                               const ListLimits&) const override {
        return one_row(path, format);
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn&, const CancelFlag&) const override {
        const auto rows = opened.entries();
        if (rows.empty()) internal_error("strumień bez wiersza listy");
        const ListingRow row = rows[0];
        // Progress is the stream's: the file tells no size of its content
        // but through an xz index or zstd frame headers.
        StreamWatch watch;
        watch.declared_limit = declared_limit(limits, opened_length(opened));
        VARLO_TRY(auto stream, open_tar_stream(opened.path(), opened.format(), thread_count(limits),
                                               nullptr, &watch));
        target.measure_by(watch.gauge);
        TargetEntry entry;
        entry.name = row.path;
        entry.modified = row.modified;
        entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
        VARLO_CHECK(target.write_file(entry, *stream));
        // Confirmed only where every xz stream or zstd frame of the file
        // carried a check its decoder verified.
        if (watch.covered(0, std::numeric_limits<std::uint64_t>::max()))
            target.report().verified = target.report().files;
        else if (target.report().files > 0)
            target.report().warnings.push_back(
                unchecked_note(format_label(opened.format()), entry.name));
        return {};
    }
};

}  // namespace

std::optional<ArchiveFormat> refine_compressed(const fs::path& path) {
    std::optional<ArchiveFormat> single;
    {
        // The row's format comes from the magic the caller matched.
        std::array<std::uint8_t, 64> head{};
        auto file = platform::open_read(path);
        if (!file) return std::nullopt;
        auto got = file->pread_some(head.data(), head.size(), 0);
        if (!got) return std::nullopt;
        if (*got >= 2 && head[0] == 0x1F && head[1] == 0x8B)
            single = ArchiveFormat::gz;
        else if (*got >= 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h')
            single = ArchiveFormat::bz2;
        else if (*got >= 6 && head[0] == 0xFD && head[1] == '7')
            single = ArchiveFormat::xz;
        else if ((*got >= 4 && head[0] == 0x28 && head[1] == 0xB5) ||
                 frame_after_skippable(std::span(head.data(), *got)))
            single = ArchiveFormat::zst;
        else
            return std::nullopt;
    }
    const ArchiveFormat tar = *single == ArchiveFormat::gz    ? ArchiveFormat::tar_gz
                              : *single == ArchiveFormat::bz2 ? ArchiveFormat::tar_bz2
                              : *single == ArchiveFormat::xz  ? ArchiveFormat::tar_xz
                                                              : ArchiveFormat::tar_zst;
    // A start that cannot be decoded leaves the stream to its reader, which
    // tells why.
    const auto start = decoded_start(path, *single);
    if (start && looks_like_tar(*start)) return tar;
    return single;
}

std::shared_ptr<const FormatReader> single_stream_reader() {
    static const auto reader = std::make_shared<const SingleStreamReader>();
    return reader;
}

FormatRow single_stream_row(ArchiveFormat format) {
    const RowFacts* one = single_stream(format);
    if (!one) return basic_row(format);
    FormatRow row = facts_row(*one);
    if (format == ArchiveFormat::zst)
        row.magic.push_back({1, SKIPPABLE_TAIL, 0, zstd_after_skippable});
    // A compressed file is a compressed tar when its content starts with a
    // tar header, else a single compressed file.
    row.refine = refine_compressed;
    row.reader = single_stream_reader();
    return row;
}

}  // namespace varlo
