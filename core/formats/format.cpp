// The records of the reader seam and what every reader shares: opened
// archives, listing rows, the default one-entry read. Nothing here needs the
// table of formats, so the self-extracting stub carries it with the own
// format's reader alone.
#include "core/formats/format.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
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
    // A null `password` leaves the optional empty, and OpenedArchive::password() then gives null
    // again.
    if (password) a.password = SecretBuffer::from_slice(password->span());
    return a;
}

ListingRow listing_row(const archive::Entry& e) {
    // The values fill ListingRow by position, so their order must follow its fields: `created` and
    // `modified` share a type, and swapping them would still compile. The last value is `link`, so
    // a file-list record never shows as one.
    return ListingRow{e.path, e.kind, e.size, e.attributes, e.created, e.modified, e.sha256, false};
}

namespace {

// Size and creation time stay 0. The kind is `file`, so it is the `link` flag alone that tells
// such a row from an ordinary file.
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

std::uint64_t add_listed_size(std::uint64_t total, const ListingRow& r) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    if (r.is_dir() || r.link) return total;
    // Comparing with the room left avoids a sum that wraps. With `total` at MAX - 5, a size of 5
    // gives exactly MAX, and a size of 10 exceeds the room and gives MAX too. Once there, the
    // total stays there.
    return r.size > MAX - total ? MAX : total + r.size;
}

std::uint64_t listed_files_size(const Listing& rows) {
    std::uint64_t total = 0;
    rows.each([&](const ListingRow& r, std::size_t) { total = add_listed_size(total, r); });
    return total;
}

OpenedArchive::OpenedArchive(Archive own, std::uint64_t length) {
    // Everything the record needs is read from `own` before the last line moves it into the shared
    // state. The record's own rows stay empty, since entries() shows the manifest's instead.
    record_.path = own.path;
    record_.length = length;
    record_.format = ArchiveFormat::varlo;
    const auto suite = suite_from_code(own.header.suite);
    // A code that matches no suite is described as Suite::none; `encrypted` is taken from the
    // header separately.
    record_.encryption = std::string(description(suite.value_or(Suite::none)));
    record_.encrypted = own.header.encrypted();
    record_.created_unix = own.manifest.created_unix;
    state_ = std::make_shared<const OwnArchiveState>(std::move(own));
}

// The Listing points into this object or its state, so it must not outlive them.
Listing OpenedArchive::entries() const {
    if (const Archive* a = own()) return Listing(a->manifest.entries);
    return Listing(record_.entries);
}

const Archive* OpenedArchive::own() const {
    // The state's real type decides, not the format label; an archive opened without state gives
    // null.
    const auto* s = state<OwnArchiveState>();
    return s ? &s->archive : nullptr;
}

Status listing_whole(const OpenedArchive& opened) {
    if (!opened.cut_short().empty()) return CoreError::corrupted(opened.cut_short());
    return {};
}

std::uint64_t opened_length(const OpenedArchive& opened) {
    // A length of 0 means not measured yet. The result is not stored, so each call on such a
    // record measures the parts again.
    return opened.record().length != 0 ? opened.record().length
                                       : archive_parts_length(opened.path());
}

Result<OpenedArchive> FormatReader::open_listing(const fs::path& path, ArchiveFormat format,
                                                 const Credentials& credentials,
                                                 const ListLimits& limits, RowSink& sink) const {
    VARLO_TRY(OpenedArchive opened, open(path, format, credentials, limits));
    VARLO_CHECK(sink.begin(opened));
    // A sink that declines held rows has still had begin(), and the archive comes back with its
    // rows in place.
    if (!sink.takes_held_rows()) return opened;
    const Listing rows = opened.entries();
    // with_row passes on the sink's Status, which each() would drop, so the first error ends the
    // listing and is returned instead of the archive.
    for (std::size_t i = 0; i < rows.size(); ++i)
        VARLO_CHECK(rows.with_row(i, [&](const ListingRow& r) { return sink.row(r, i); }));
    return opened;
}

// Told without the format's label: every reader, the self-extracting stub's
// included, carries this, and no reader needs more than it says.
Status FormatReader::read_entry(const OpenedArchive&, const ListingRow&, const EntryBytesFn&,
                                const EntryProgressFn&, const CancelFlag&) const {
    return CoreError::unsupported("odczyt pojedynczego pliku w tym formacie");
}

FormatRow basic_row(ArchiveFormat format, std::string_view extension,
                    std::vector<std::string_view> words, std::vector<Magic> magic) {
    FormatRow row;
    row.format = format;
    row.label = format_label(format);
    row.extension = extension;
    row.words = std::move(words);
    row.magic = std::move(magic);
    return row;
}

FormatRow facts_row(const RowFacts& facts) {
    // The row gets exactly one word and one magic. Magic holds only a span, so the bytes it points
    // at must outlive the row.
    FormatRow row = basic_row(facts.format, facts.extension, {facts.word}, {facts.magic});
    row.mime = facts.mime;
    return row;
}

CoreError entry_missing(std::string_view name) {
    return CoreError::invalid_input(fmt::format("Brak pliku {} w archiwum.", name));
}

Status hand_over(ByteReader& data, const EntryBytesFn& take, const CancelFlag& cancel,
                 const std::function<void(std::size_t)>& counted) {
    // One buffer serves every piece, so `take` must use or copy the bytes before it returns. With
    // full reads, 100000 bytes arrive as 65536 and then 34464.
    std::array<std::uint8_t, 65536> piece{};
    for (;;) {
        // Looked at before the end is known, so a cancel set during the last piece still gives
        // cancelled, not success.
        if (is_cancelled(cancel)) return CoreError::cancelled();
        VARLO_TRY(const std::size_t got, data.read(piece));
        // Only an empty read ends the entry; a short one is handed on as it is.
        if (got == 0) return {};
        // Counted before `take` runs, so a piece that it refuses is in the count already.
        if (counted) counted(got);
        VARLO_CHECK(take(std::span<const std::uint8_t>(piece).first(got)));
    }
}

}  // namespace varlo
