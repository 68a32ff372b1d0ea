// Detection and opening through the table of formats: what the front ends
// call, apart from the registry that gathers the rows (core/formats/table.cpp).
#include "core/formats/mod.h"

#include <algorithm>
#include <array>

#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

// How much of a file's start detection looks at.
constexpr std::size_t HEAD_SIZE = 34816;

// What a program file starts with: a Windows program, an ELF one.
constexpr std::array<std::uint8_t, 2> PE = {'M', 'Z'};
constexpr std::array<std::uint8_t, 4> ELF = {0x7F, 'E', 'L', 'F'};

// Detection also runs on the window thread, before anything is decrypted: a
// FIFO or device named like an archive must neither block it nor be read
// without end. The file is opened without waiting and refused unless it is a
// file (a folder still fails at its first read, as any read fault does).
Result<platform::FileHandle> open_head(const fs::path& path) {
    VARLO_TRY(platform::FileHandle file, in_file(platform::open_read_nowait(path), path));
    VARLO_TRY(const platform::FileMeta meta, in_file(platform::query_metadata(file), path));
    if (meta.type == platform::NodeType::special)
        return in_file(CoreError::io_condition("to nie jest zwykły plik"), path);
    return file;
}

// The file the series begins with: part .001 for a numbered part, else the
// path. A series with a part missing is told as such.
Result<fs::path> first_part(const fs::path& path) {
    if (!parse_part_suffix(path)) return path;
    VARLO_TRY(const std::vector<fs::path> parts, list_parts(path));
    return parts.front();
}

bool has_at(std::span<const std::uint8_t> head, const Magic& m) {
    return head.size() >= std::max(m.offset + m.bytes.size(), m.needs) &&
           std::equal(m.bytes.begin(), m.bytes.end(),
                      head.begin() + static_cast<std::ptrdiff_t>(m.offset)) &&
           (!m.sound || m.sound(head));
}

// The extension detection looks at: after the last '.', none when the name
// has none or only a leading one; ASCII letters lowered.
std::string lowercase_extension(const fs::path& path) {
    const std::string name = utf8_lossy(path.filename().native());
    const std::size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return {};
    return ascii_lower(name.substr(dot + 1));
}

CoreError unrecognised() {
    return CoreError::unsupported("nierozpoznany format pliku");
}

// An empty file named as an archive that is known by its name alone (a
// tar, LZH, cpio, ARJ): an empty archive of the catch-all row, which lists
// and unpacks nothing; `named` when that row has no reader.
ArchiveFormat empty_archive_format(const std::vector<FormatRow>& rows, ArchiveFormat named) {
    const bool readable = std::any_of(rows.begin(), rows.end(), [](const FormatRow& r) {
        return r.format == ArchiveFormat::lzh_cpio && r.reader;
    });
    return readable ? ArchiveFormat::lzh_cpio : named;
}

// The reader of a detected format; every detected format has one.
Result<std::shared_ptr<const FormatReader>> reader_of(ArchiveFormat format) {
    FormatRow row = format_row(format);
    if (!row.reader) return unrecognised();
    return row.reader;
}

}  // namespace

namespace {

// The first bytes of the file, as many as detection looks at.
Result<std::vector<std::uint8_t>> read_head(const fs::path& first) {
    std::vector<std::uint8_t> head(HEAD_SIZE);
    std::size_t got = 0;
    VARLO_TRY(platform::FileHandle file, open_head(first));
    // A failing read is an I/O fault, not a sign of another format.
    while (got < head.size()) {
        VARLO_TRY(const std::size_t n,
                  in_file(file.pread_some(head.data() + got, head.size() - got, got), first));
        if (n == 0) break;
        got += n;
    }
    head.resize(got);
    return head;
}

}  // namespace

std::string archive_label(const fs::path& path, ArchiveFormat format) {
    const FormatRow row = format_row(format);
    const std::string label(display_name(format));
    if (std::none_of(row.magic.begin(), row.magic.end(),
                     [](const Magic& m) { return !m.kind.empty(); }))
        return label;
    auto first = first_part(path);
    if (!first) return label;
    if (auto head = read_head(*first))
        for (const Magic& m : row.magic)
            if (!m.kind.empty() && has_at(*head, m)) return std::string(m.kind);
    std::string ext = lowercase_extension(*first);
    if (ext.empty() ||
        std::find(row.extensions.begin(), row.extensions.end(), ext) == row.extensions.end())
        return label;
    for (char& c : ext)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ext;
}

Result<ArchiveFormat> detect_format(const fs::path& path) {
    VARLO_TRY(const fs::path first, first_part(path));
    VARLO_TRY(const std::vector<std::uint8_t> head, read_head(first));
    const std::vector<FormatRow> rows = format_rows();
    for (const FormatRow& r : rows) {
        if (!r.reader) continue;
        const bool matched =
            std::any_of(r.magic.begin(), r.magic.end(), [&](const Magic& m) { return has_at(head, m); });
        if (!matched) continue;
        if (!r.refine) return r.format;
        if (const auto refined = r.refine(first)) return *refined;
    }
    if (has_at(head, {0, PE}) || has_at(head, {0, ELF})) {
        for (const FormatRow& r : rows) {
            if (!r.reader || !r.in_program) continue;
            VARLO_TRY(const bool found, r.in_program(first));
            if (found) return r.format;
        }
    }
    const std::string ext = lowercase_extension(first);
    if (!ext.empty())
        for (const FormatRow& r : rows)
            if (r.reader &&
                std::find(r.extensions.begin(), r.extensions.end(), ext) != r.extensions.end())
                return head.empty() ? empty_archive_format(rows, r.format) : r.format;
    // What lies at the end is asked last: an archive stored as the last
    // member of another (a tar, a cpio) ends the file with its own trailer,
    // and the file is still the outer archive.
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const FormatRow& r) { return r.start_shows && r.start_shows(head); }))
        return unrecognised();
    for (const FormatRow& r : rows) {
        if (!r.reader || !r.at_end) continue;
        VARLO_TRY(const bool found, r.at_end(first));
        if (found) return r.format;
    }
    return unrecognised();
}

Result<EncryptionInfo> describe_encryption(const fs::path& path) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->describe(path, format);
}

Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->open(path, format, credentials, limits);
}

Result<OpenedArchive> list_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits, RowSink& sink) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->open_listing(path, format, credentials, limits, sink);
}

Result<OpenedArchive> open_to_read_through(const fs::path& path, const Credentials& credentials,
                                           const ListLimits& limits) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->open_to_read_through(path, format, credentials, limits);
}

Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel) {
    VARLO_TRY(const auto reader, reader_of(opened.format()));
    return extract_with(*reader, opened, destination, limits, progress, cancel);
}

Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel) {
    return extract_any(opened, std::nullopt, ExtractLimits::for_verify(threads), progress, cancel);
}

}  // namespace varlo
