// The entry points through which the front ends reach an archive of any
// format: detection, the encryption description, opening with its listing,
// and extraction or testing. Each dispatches through the table of formats
// (core/formats/table.h) to the format's reader; a format without a reader
// is refused as unsupported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/own/archive.h"

namespace varlo {

namespace fs = std::filesystem;

// The format of the file at `path`. A numbered part is judged by the
// series' first part; a program with a container appended is the own format.
Result<ArchiveFormat> detect_format(const fs::path& path);

// What an archive's protection looks like before it is opened.
struct EncryptionInfo {
    std::string text;
    std::vector<std::string> factors;  // "keyfile", then "fido2"
    bool encrypted = false;
    bool names_hidden = false;
    ArchiveFormat format = ArchiveFormat::varlo;
};

// The description of a format read without passwords (the tar family,
// single streams, the system tar's formats): "bez szyfrowania".
EncryptionInfo unencrypted_info(ArchiveFormat format);

// Reads only headers: no password is needed and nothing is decrypted.
Result<EncryptionInfo> describe_encryption(const fs::path& path);

// One row of an archive's listing, of any format. Apart from the own
// format's file-list record (archive::Entry), so what other formats show
// never becomes part of the stored list.
struct ListingRow {
    std::string path;  // '/'-separated; for the own format as stored
    archive::EntryKind kind = archive::EntryKind::file;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;  // Windows file attributes
    std::uint64_t created = 0;     // FILETIME ticks; 0 = none
    std::uint64_t modified = 0;
    std::optional<std::string> sha256;  // lower-case hex, where the format keeps one
    // A link, device, pipe or socket: listed, never extracted.
    bool link = false;

    bool is_dir() const { return kind == archive::EntryKind::dir; }
    bool operator==(const ListingRow&) const = default;
};

// The listing row of a file-list record.
ListingRow listing_row(const archive::Entry& entry);

// The row of a link, device or pipe of a foreign archive: the normalised name
// with " (dowiązanie - pomijane)" after it, size 0, the reparse-point mark;
// extraction skips it.
ListingRow link_listing_row(std::string_view name, std::uint64_t modified);
// The same for a device, pipe or socket, with " (plik specjalny - pomijany)".
ListingRow special_listing_row(std::string_view name, std::uint64_t modified);

// An archive's listing as its holder shows it: the rows a reader built, or
// the own format's file list seen row by row, so a list of millions of
// entries is never held twice. Borrows what it shows; rows come by value.
class Listing {
public:
    explicit Listing(const std::vector<ListingRow>& rows) : rows_(&rows) {}
    explicit Listing(const std::vector<archive::Entry>& records) : records_(&records) {}

    std::size_t size() const { return rows_ ? rows_->size() : records_->size(); }
    bool empty() const { return size() == 0; }
    ListingRow operator[](std::size_t i) const {
        return rows_ ? (*rows_)[i] : listing_row((*records_)[i]);
    }

    class iterator {
    public:
        using value_type = ListingRow;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Listing* l, std::size_t i) : l_(l), i_(i) {}
        ListingRow operator*() const { return (*l_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const Listing* l_ = nullptr;
        std::size_t i_ = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

private:
    const std::vector<ListingRow>* rows_ = nullptr;
    const std::vector<archive::Entry>* records_ = nullptr;
};

// The sum of the sizes of the file rows (folders and links not counted),
// saturating at the largest 64-bit value.
std::uint64_t listed_files_size(const Listing& rows);

// An archive as opening leaves it, whatever its format: its listing, its
// protection and a locked copy of the password for the later extraction.
struct ForeignArchive {
    fs::path path;
    std::vector<ListingRow> entries;
    std::string encryption = "bez szyfrowania";
    std::vector<std::string> notes;
    std::optional<SecretBuffer> password;
    bool encrypted = false;
    ArchiveFormat format = ArchiveFormat::other;
    // The archive's length over all its parts, from its start: what the
    // ratio limit of extraction is held against. 0: measured at extraction.
    std::uint64_t length = 0;
    // When the archive was made (Unix seconds), where its format records it.
    std::optional<std::int64_t> created_unix;
};

// An empty record with a copy of the password when one is given.
ForeignArchive new_foreign_archive(const fs::path& path, ArchiveFormat format,
                                   const SecretBuffer* password);

// What a reader keeps of an opened archive for its extraction (the own
// format: its opened container); each reader derives its own.
class ReaderState {
public:
    virtual ~ReaderState() = default;
};

// The own format's state: the opened and verified container.
struct OwnArchiveState final : ReaderState {
    explicit OwnArchiveState(Archive a) : archive(std::move(a)) {}
    Archive archive;
};

// An archive of any format, opened for listing and extraction.
class OpenedArchive {
public:
    // The own container; its file list is its listing. `length` as in
    // ForeignArchive.
    explicit OpenedArchive(Archive own, std::uint64_t length = 0);
    // Any format: the record, and what its reader keeps for extraction.
    explicit OpenedArchive(ForeignArchive record, std::shared_ptr<const ReaderState> state = {})
        : record_(std::move(record)), state_(std::move(state)) {}

    ArchiveFormat format() const { return record_.format; }
    const fs::path& path() const { return record_.path; }
    // The listing: one row per item in the archive's own order.
    Listing entries() const;
    const std::string& encryption() const { return record_.encryption; }
    const std::vector<std::string>& notes() const { return record_.notes; }
    bool encrypted() const { return record_.encrypted; }
    // The password given at opening, or null.
    const SecretBuffer* password() const {
        return record_.password ? &*record_.password : nullptr;
    }
    const ForeignArchive& record() const { return record_; }
    // The own container, or null for any other format.
    const Archive* own() const;
    // The reader's state of type T, or null.
    template <class T>
    const T* state() const {
        return dynamic_cast<const T*>(state_.get());
    }

private:
    ForeignArchive record_;
    std::shared_ptr<const ReaderState> state_;
};

// Detects the format and opens the archive with the credentials; the own
// format's file list is held against `limits` as it is read.
Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits = {});

// open_any for a caller that reads the archive through once: a format whose
// rows cost decoding all of it (a compressed tar, or a plain one) comes
// without them; its record names the archive and its format only, the
// extraction target holds the entry and ratio limits as it meets the
// entries, and progress has no total beforehand.
Result<OpenedArchive> open_to_read_through(const fs::path& path, const Credentials& credentials,
                                           const ListLimits& limits = {});

// Extracts below `destination`, or tests without one (nothing is written).
Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel);

class FormatReader;
// extract_any through the reader given: for a program that carries one
// format's reader alone (the self-extracting stub), so that the table, and
// with it every other format's reader, stays out of it.
Result<ExtractReport> extract_with(const FormatReader& reader, const OpenedArchive& opened,
                                   const std::optional<fs::path>& destination,
                                   const ExtractLimits& limits, const ProgressFn& progress,
                                   const CancelFlag& cancel);

// A test of every frame and digest (what the pack driver runs before it
// removes sources): the entry limit holds, the ratio and total limits do not,
// as nothing is written.
Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace varlo
