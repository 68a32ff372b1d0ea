// The parts of the reader seam that need no table of formats: opened
// archives, listing rows, and extraction with a given reader (what the
// self-extracting stub uses with the own format's reader alone).
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

EncryptionInfo unencrypted_info(ArchiveFormat format) {
    EncryptionInfo info;
    info.text = "bez szyfrowania";
    info.format = format;
    return info;
}

ForeignArchive new_foreign_archive(const fs::path& path, ArchiveFormat format,
                                   const SecretBuffer* password) {
    ForeignArchive a;
    a.path = path;
    a.format = format;
    if (password) a.password = SecretBuffer::from_slice(password->span());
    return a;
}

ListingRow listing_row(const archive::Entry& e) {
    return ListingRow{e.path, e.kind, e.size, e.attributes, e.created, e.modified, e.sha256, false};
}

namespace {

ListingRow skipped_row(std::string_view name, std::string_view what, std::uint64_t modified) {
    ListingRow row;
    row.path = fmt::format("{} ({})", normalize_entry_name(name), what);
    row.kind = archive::EntryKind::file;
    row.attributes = platform::FILE_ATTRIBUTE_REPARSE_POINT;
    row.modified = modified;
    row.link = true;
    return row;
}

}  // namespace

ListingRow link_listing_row(std::string_view name, std::uint64_t modified) {
    return skipped_row(name, "dowiązanie - pomijane", modified);
}

ListingRow special_listing_row(std::string_view name, std::uint64_t modified) {
    return skipped_row(name, "plik specjalny - pomijany", modified);
}

std::uint64_t listed_files_size(const Listing& rows) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ListingRow r = rows[i];
        if (!r.is_dir() && !r.link) total = r.size > MAX - total ? MAX : total + r.size;
    }
    return total;
}

OpenedArchive::OpenedArchive(Archive own, std::uint64_t length) {
    record_.path = own.path;
    record_.length = length;
    record_.format = ArchiveFormat::varlo;
    const auto suite = suite_from_code(own.header.suite);
    record_.encryption = std::string(description(suite.value_or(Suite::none)));
    record_.encrypted = own.header.encrypted();
    record_.created_unix = own.manifest.created_unix;
    state_ = std::make_shared<const OwnArchiveState>(std::move(own));
}

Listing OpenedArchive::entries() const {
    if (const Archive* a = own()) return Listing(a->manifest.entries);
    return Listing(record_.entries);
}

const Archive* OpenedArchive::own() const {
    const auto* s = state<OwnArchiveState>();
    return s ? &s->archive : nullptr;
}

// Told without the format's label: every reader, the self-extracting
// stub's included, carries this, and the label would bring the whole table.
Status FormatReader::read_entry(const OpenedArchive&, const ListingRow&, const EntryBytesFn&,
                                const EntryProgressFn&, const CancelFlag&) const {
    return CoreError::unsupported("odczyt pojedynczego pliku w tym formacie");
}

CoreError entry_missing(std::string_view name) {
    return CoreError::invalid_input(fmt::format("Brak pliku {} w archiwum.", name));
}

Status hand_over(ByteReader& data, const EntryBytesFn& take, const CancelFlag& cancel,
                 const std::function<void(std::size_t)>& counted) {
    std::array<std::uint8_t, 65536> piece{};
    for (;;) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        VARLO_TRY(const std::size_t got, data.read(piece));
        if (got == 0) return {};
        if (counted) counted(got);
        VARLO_CHECK(take(std::span<const std::uint8_t>(piece).first(got)));
    }
}

Result<ExtractReport> extract_with(const FormatReader& reader, const OpenedArchive& opened,
                                   const std::optional<fs::path>& destination,
                                   const ExtractLimits& limits, const ProgressFn& progress,
                                   const CancelFlag& cancel) {
    const auto started = std::chrono::steady_clock::now();
    ExtractLimits used = limits;
    if (!destination) used.conflict = ConflictPolicy::rename;
    ExtractTarget::Options options;
    options.archive = opened.path();
    options.destination = destination;
    options.limits = used;
    options.archive_length =
        opened.record().length != 0 ? opened.record().length : archive_parts_length(opened.path());
    options.declared_total = listed_files_size(opened.entries());
    options.declared_entries = opened.entries().size();
    // What the listing claims is held to the limits before a byte is
    // decoded: entries that share one stream, or sizes far beyond the
    // archive's, are refused before anything is written or read through.
    VARLO_CHECK(check_unpacked_bytes(used, options.declared_total, options.archive_length));
    options.progress = &progress;
    options.cancel = &cancel;
    VARLO_TRY(ExtractTarget target, ExtractTarget::create(std::move(options)));
    VARLO_CHECK(reader.extract(opened, target, used, progress, cancel));
    VARLO_TRY(ExtractReport report, target.finish());
    for (const std::string& note : opened.notes()) report.warnings.push_back(note);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

}  // namespace varlo
