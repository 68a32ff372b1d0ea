// What a format is to the rest of the engine: the reader interface it
// implements (detect by its row's magic, describe, open and list, extract
// into the one target, read one entry), the row it fills for the table of
// formats, and the records opening and listing give back. A format includes
// this (and, to be written, core/formats/write.h), never the table that
// gathers the rows (core/formats/table.h) nor the entry points that detect
// and open through it (core/formats/mod.h).
//
// A format plugs in by exporting its row(s) from its own module: a function
// there fills each row (words, magic, extensions, reader, writer, ...) and the
// table gathers those functions' rows in the order detection tries them. What
// messages call each format is listed below every format (format_label,
// core/base/enums.h), so that a format can name another one without the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/own/archive.h"

namespace varlo {

namespace fs = std::filesystem;

class FormatWriter;
class ExtractTarget;
struct RepairReport;
struct SalvageJob;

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
    // Calls `f` with row `i` as it is held (the own format's made from its
    // record): no copy of a row a reader built.
    template <class F>
    decltype(auto) with_row(std::size_t i, F&& f) const {
        if (rows_) return f((*rows_)[i]);
        return f(listing_row((*records_)[i]));
    }
    // Calls `f` with every row in order (and its index), the rows a reader
    // built as they are held: no copy of each.
    template <class F>
    void each(F&& f) const {
        for (std::size_t i = 0; i < size(); ++i) with_row(i, [&](const ListingRow& r) { f(r, i); });
    }

private:
    const std::vector<ListingRow>* rows_ = nullptr;
    const std::vector<archive::Entry>* records_ = nullptr;
};

// The sum of the sizes of the file rows (folders and links not counted),
// saturating at the largest 64-bit value.
std::uint64_t listed_files_size(const Listing& rows);
// One step of that sum: `total` with row `r` counted.
std::uint64_t add_listed_size(std::uint64_t total, const ListingRow& r);

// An archive as opening leaves it, whatever its format: its listing, its
// protection and a locked copy of the password for the later extraction.
struct ForeignArchive {
    fs::path path;
    std::vector<ListingRow> entries;
    std::string encryption = "bez szyfrowania";
    std::vector<std::string> notes;
    // Where the archive breaks off, or its first file cut short (a corrupted error's text); the
    // rows are what came before (and its headers' rest). Empty: whole as far as its reader knows.
    std::string cut_short;
    std::optional<SecretBuffer> password;
    bool encrypted = false;
    ArchiveFormat format = ArchiveFormat::lzh_cpio;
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
    const std::string& cut_short() const { return record_.cut_short; }
    bool encrypted() const { return record_.encrypted; }
    // The password given at opening, or null.
    const SecretBuffer* password() const {
        return record_.password ? &*record_.password : nullptr;
    }
    const ForeignArchive& record() const { return record_; }
    // The rows a caller of open_listing gathered from its sink, in their
    // order, for an archive that came back without them: it is then what
    // open() gives.
    void take_rows(std::vector<ListingRow> rows) { record_.entries = std::move(rows); }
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

// Whether the opened archive's listing is the whole archive: one that breaks
// off (cut_short) fails as corrupted with where it breaks off, as reading it
// through would. Every front end that shows a listing holds it to this, so
// the rows before a cut are never taken for the archive's contents.
Status listing_whole(const OpenedArchive& opened);
// The length the limits of an extraction hold the opened archive to: its
// record's, else that of its parts.
std::uint64_t opened_length(const OpenedArchive& opened);

// A listing handed on row by row as the reader meets them, so that a front
// end shows each as it comes and nothing holds them all (the rows of a
// compressed tar lie between its data, and listing it decodes all of it).
class RowSink {
public:
    virtual ~RowSink() = default;
    // Once, before the first row: the archive as opened so far (its format,
    // protection and the notes known before its rows), which lives until
    // the last row was handed on.
    virtual Status begin(const OpenedArchive& archive) = 0;
    // Each row in the archive's order, with its index in the listing.
    virtual Status row(const ListingRow& row, std::size_t index) = 0;
    // Whether the rows of an archive that holds them once opened are handed
    // on too; a sink that wants only the rows a walk meets says no.
    virtual bool takes_held_rows() const { return true; }
};

// What a reader hands the bytes of one entry to, piece by piece in order;
// an error it returns ends the read with that error.
using EntryBytesFn = std::function<Status(std::span<const std::uint8_t>)>;
// How far a one-entry read got: `done` of `total` bytes decoded, counting
// what the format must decode and drop to reach the entry.
using EntryProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads one format: everything opening, listing, testing and extracting
// needs of it. Errors are CoreErrors of the kinds the format's failures map to.
class FormatReader {
public:
    virtual ~FormatReader() = default;
    // What protects the archive, from its headers alone (no password needed).
    virtual Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat format) const = 0;
    // Opens the archive with the credentials (a password checked where the
    // format allows it cheaply) and builds its listing. Every file the
    // format needs is closed again before this returns.
    virtual Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format,
                                       const Credentials& credentials,
                                       const ListLimits& limits) const = 0;
    // Opens the archive for a caller that reads it through once (a test, or
    // an extraction that holds its limits as the data comes). A format
    // whose rows cost decoding all of it (a compressed tar: its headers lie
    // between the data) comes without them, so that its data is decoded
    // once rather than once for the rows and again for the files; the
    // target then meets the entries as they are walked. Every other format
    // opens as open() does.
    virtual Result<OpenedArchive> open_to_read_through(const fs::path& path, ArchiveFormat format,
                                                       const Credentials& credentials,
                                                       const ListLimits& limits) const {
        return open(path, format, credentials, limits);
    }
    // Opens the archive as open() does, handing its rows to `sink` as they
    // are met. A format whose rows cost walking all of it (a compressed
    // tar) hands each on as it is walked and keeps none: the archive comes
    // back without rows, with the notes the walk added. Every other format
    // opens as open() does and then hands on the rows it holds.
    virtual Result<OpenedArchive> open_listing(const fs::path& path, ArchiveFormat format,
                                               const Credentials& credentials,
                                               const ListLimits& limits, RowSink& sink) const;
    // Hands every entry of an opened archive, in the archive's order, to the
    // target (push or pull form); a target without destination is a test.
    // The target was made with `limits`; its report is finished by the caller.
    virtual Status extract(const OpenedArchive& opened, ExtractTarget& target,
                           const ExtractLimits& limits, const ProgressFn& progress,
                           const CancelFlag& cancel) const = 0;
    // Reads the one file that `row` of the opened archive's listing names
    // and hands its bytes in order to `take`, checked as extraction checks
    // them (a stored digest); "Brak pliku ... w archiwum." when the archive
    // holds no such file. `cancel` is read between pieces and `progress`
    // (when given) told after each. A format that cannot read one file alone
    // refuses it as unsupported.
    virtual Status read_entry(const OpenedArchive& opened, const ListingRow& row,
                              const EntryBytesFn& take, const EntryProgressFn& progress,
                              const CancelFlag& cancel) const;
    // The same without progress.
    Status read_entry(const OpenedArchive& opened, const ListingRow& row, const EntryBytesFn& take,
                      const CancelFlag& cancel) const {
        return read_entry(opened, row, take, {}, cancel);
    }
};

// What a one-entry read says when the archive holds no such file.
CoreError entry_missing(std::string_view name);

// Reads `data` to its end in pieces handed to `take`, `cancel` read before
// each piece and `counted` told the size of each: how a reader hands on one
// entry's decoded bytes.
Status hand_over(ByteReader& data, const EntryBytesFn& take, const CancelFlag& cancel,
                 const std::function<void(std::size_t)>& counted = {});

// Bytes at a fixed offset of the file's start.
struct Magic {
    std::size_t offset = 0;
    std::span<const std::uint8_t> bytes;
    // How much of the file's start must have been read for the test to run
    // at all, when more than the bytes' own end (a signature deep in the
    // file is only believed with the byte after it there too).
    std::size_t needs = 0;
    // A second look at the file's start (all of it that was read) when the
    // bytes alone say too little: true when the header they begin is sound.
    bool (*sound)(std::span<const std::uint8_t> head) = nullptr;
    // What the bytes show the file to be, for a row that reads several
    // kinds under one label ("CPIO", "LZH"); empty for any other row.
    std::string_view kind = {};
};

// How a format treats the names of what it holds when a password protects it.
enum class NameHiding : std::uint8_t {
    never,       // names stay readable
    on_request,  // hidden when asked for
    by_default,  // hidden unless asked to show them
    always,      // a password always hides them
};

// What a format can do when it is written: what the programs offer for it.
struct FormatAbilities {
    bool password = false;  // takes a password
    NameHiding names = NameHiding::never;
    bool second_factors = false;   // takes a key file and FIDO2 beside the password
    bool self_extracting = false;  // can be made a self-extracting program
    bool suite_choice = false;     // offers cipher suites besides `suite`
    bool extra_entropy = false;    // takes extra randomness for its keys
    // The suite a password brings when none was chosen.
    Suite suite = Suite::aes256;
    bool preview = false;  // one entry can be read alone (`read_entry`)
};

struct FormatRow {
    ArchiveFormat format = ArchiveFormat::lzh_cpio;
    // What messages and the window call it ("TAR.GZ", "archiwum").
    std::string_view label;
    // The extension a new archive of it takes ("tar.gz"; none for `lzh_cpio`).
    std::string_view extension;
    // Further names the command line and stored settings understand for a
    // writable format ("tgz", "targz"), beside its label and extension.
    std::vector<std::string_view> aliases;
    // Its content type ("application/zip"; none for `lzh_cpio`, whose kinds
    // have each their own).
    std::string_view mime;
    FormatAbilities abilities;
    // How the `formats` command names what this row reads ("7z", "tar.gz",
    // "lzh", ...); what it writes is named by the first. The command's lists
    // run in the order the table lists these words (core/formats/table.cpp).
    std::vector<std::string_view> words;
    // Any of these at the start identifies the format.
    std::vector<Magic> magic;
    // A look at the file's start (all of it that was read) that shows this
    // format without claiming the file by it (an old-style tar carries no
    // mark and is read as a tar only by its name): a file it shows is never
    // taken for another format by what lies at its end (`at_end`).
    bool (*start_shows)(std::span<const std::uint8_t> head) = nullptr;
    // A second look once the magic matched: the format really there (a
    // compressed stream holding a tar), or nothing to let later rows try.
    std::optional<ArchiveFormat> (*refine)(const fs::path& path) = nullptr;
    // Looks for this format appended to a program (the file starts with a
    // program's header): true when found.
    Result<bool> (*in_program)(const fs::path& path) = nullptr;
    // Looks for this format at the file's end (a trailer that locates the
    // rest, behind bytes of any kind), once nothing else claimed the file:
    // no test of its start and no row's extension matched, and no row's
    // `start_shows` knows its start. True when found. Reads a bounded part
    // of the file.
    Result<bool> (*at_end)(const fs::path& path) = nullptr;
    // Lower-case file-name extensions that identify it when nothing in the
    // content did.
    std::vector<std::string_view> extensions;
    std::shared_ptr<const FormatReader> reader;  // none: not readable
    std::shared_ptr<const FormatWriter> writer;  // none: not writable
    // Salvages what can still be read from a damaged archive of it into a
    // folder (core/formats/salvage.h); none: it is not repaired.
    Result<RepairReport> (*salvage)(const SalvageJob& job) = nullptr;
    // The salvage needs nothing of the file's start: a file whose start shows
    // no format is salvaged as this one when its name ends in the extension.
    bool salvage_by_name = false;
    // How the `formats` command's last line names what this row reads
    // through the system's libarchive ("RAR"), ordered as `words` are.
    std::vector<std::string_view> system_words;
};

// A row with what every row says: its format, its label, extension, words
// and magic; a bare row of the format with nothing else given.
FormatRow basic_row(ArchiveFormat format, std::string_view extension = {},
                    std::vector<std::string_view> words = {}, std::vector<Magic> magic = {});

// A format one reader reads among several alike (the single streams, the
// system tar's formats): its extension and word, its magic, its content type.
struct RowFacts {
    ArchiveFormat format;
    std::string_view extension;
    std::string_view word;
    Magic magic;
    std::string_view mime;
};

// The row of those facts; its reader is the caller's to set.
FormatRow facts_row(const RowFacts& facts);

}  // namespace varlo
