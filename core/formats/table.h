// The one table of formats: for every format its words, the bytes and
// extensions that identify it, what the programs call and offer it as (label,
// aliases, associated extensions and their types, abilities), its reader and
// its writer. Detection, the entry points of core/formats/mod.h, the pack
// driver, the `formats` command, the command line's format names and the
// window's lists all read this table, so a format is claimed readable exactly
// when a reader for it exists and writable exactly when a writer does.
//
// A format plugs in by filling its row: a FormatReader (detect by the row's
// magic, describe, open and list, extract into the one target, read one
// entry) and/or a FormatWriter (core/formats/write.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/formats/mod.h"

namespace varlo {

class FormatWriter;
class ExtractTarget;
struct RepairReport;
struct SalvageJob;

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

// A word of the `formats` command and its place in the command's lists:
// both lists run in this order, whatever order detection tries the rows in.
struct FormatWord {
    std::string_view text;
    // Lower first; a word without a place comes after every placed one.
    unsigned place = std::numeric_limits<unsigned>::max();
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

// A file-name extension desktop integration associates with the program,
// with its content type (none: the row's), in the place of the
// associations' list.
struct Association {
    std::string_view extension;
    unsigned place = std::numeric_limits<unsigned>::max();
    std::string_view mime;
};

struct FormatRow {
    ArchiveFormat format = ArchiveFormat::other;
    // What messages and the window call it ("TAR.GZ", "archiwum").
    std::string_view label;
    // The extension a new archive of it takes ("tar.gz"; none for `other`).
    std::string_view extension;
    // Further names the command line and stored settings understand for a
    // writable format ("tgz", "targz"), beside its label and extension.
    std::vector<std::string_view> aliases;
    // Its content type ("application/zip"; none for `other`, whose kinds
    // have each their own).
    std::string_view mime;
    // The extensions desktop integration associates with it.
    std::vector<Association> associations;
    // Its place among the formats the window offers to write; none: not
    // offered there.
    std::optional<unsigned> offered;
    // What the window's note says of it when it is chosen for writing.
    std::string_view note;
    // The window itself refuses a password for it, before anything starts
    // (the pack driver refuses one for every format that takes none).
    bool window_refuses_password = false;
    FormatAbilities abilities;
    // How the `formats` command names what this row reads ("7z", "tar.gz",
    // "lzh", ...); what it writes is named by the first.
    std::vector<FormatWord> words;
    // Any of these at the start identifies the format.
    std::vector<Magic> magic;
    // A second look once the magic matched: the format really there (a
    // compressed stream holding a tar), or nothing to let later rows try.
    std::optional<ArchiveFormat> (*refine)(const fs::path& path) = nullptr;
    // Looks for this format appended to a program (the file starts with a
    // program's header): true when found.
    Result<bool> (*in_program)(const fs::path& path) = nullptr;
    // Looks for this format at the file's end (a trailer that locates the
    // rest, behind bytes of any kind), once no test of its start matched and
    // before its extension is asked: true when found. Reads a bounded part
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
    // through the system's libarchive, in that line's places.
    std::vector<FormatWord> system_words;
};

// The rows in the order detection tries them.
std::vector<FormatRow> format_rows();
// The row of a format (a default row when the table has none).
FormatRow format_row(ArchiveFormat format);

// Puts `row` into the table in place of the row of its format (or at its
// end), until dropped: how a format that exists only in a test is plugged in.
// The table is locked while it changes and every look takes a copy of the
// rows, so other threads see the table before or after; an operation
// already running may still use the rows it took before.
class FormatRegistration {
public:
    explicit FormatRegistration(FormatRow row);
    ~FormatRegistration();
    FormatRegistration(const FormatRegistration&) = delete;
    FormatRegistration& operator=(const FormatRegistration&) = delete;

private:
    ArchiveFormat format_;
    std::optional<FormatRow> replaced_;
    std::size_t position_ = 0;
};

// The formats the table reads and writes, as the `formats` command names
// them, each list in the places of the rows' words.
std::vector<std::string_view> readable_format_words();
std::vector<std::string_view> writable_format_words();
// What is read through the system's libarchive, as the `formats` command's
// last line names it.
std::vector<std::string_view> system_tar_format_words();

// The extensions desktop integration associates, in their places.
std::vector<Association> format_associations();
// Every extension any row is known by (its own, the identifying ones, the
// associated ones), lower case.
std::vector<std::string_view> known_format_extensions();
// The extensions the writable formats give new archives.
std::vector<std::string_view> written_format_extensions();
// The formats the window offers to write, in their places.
std::vector<ArchiveFormat> offered_formats();

// What the table says of a format: its display name ("TAR.GZ", "archiwum")
// and default extension ("tar.gz", "").
std::string_view display_name(ArchiveFormat v);
// What messages call the archive at `path`, of `format`: its display name,
// or for the row that reads several kinds, the kind its first bytes show
// ("CPIO", "LZH"), else its extension in capitals when the row knows it.
std::string archive_label(const fs::path& path, ArchiveFormat format);
std::string_view extension(ArchiveFormat v);
// The extension a new archive's proposed name takes: the format's own, or
// "exe" for a self-extracting program on every system. Programs carry no
// extension here, but without one a folder, or a file with no extension,
// would give the program its own name.
std::string_view default_extension(ArchiveFormat v, bool sfx);
// Whether the table has a writer for it.
bool is_writable(ArchiveFormat v);
// A writable format by its label, extension or an alias in the table,
// after any leading dots; no trimming, ASCII capitals folded.
std::optional<ArchiveFormat> parse_format_name(std::string_view text);

}  // namespace varlo
