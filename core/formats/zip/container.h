// The ZIP container: reading the central directory and local headers (zip64,
// WinZip AES, ZipCrypto, exact UTC times from the extended-timestamp and NTFS
// fields, else UTC DOS times, names in UTF-8 or code page 437),
// entry contents as checked streams, and writing archives (zip64 local
// headers, Deflate or stored, WinZip AES-256 in its AE-2 form), with the
// hidden-names container that streams an inner ZIP into one encrypted entry.
// Every length read from an archive is checked against the bytes really
// there before anything is allocated for it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cp437.h"
#include "core/base/crc32.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/base/times.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/format.h"
#include "core/formats/write.h"
#include "core/formats/zip/codecs.h"
#include "core/formats/zip/crypto.h"

namespace varlo {
class FormatReader;
}

namespace varlo::zipf {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Record signatures and fixed sizes.

inline constexpr std::uint32_t SIG_LOCAL = 0x04034B50;
inline constexpr std::uint32_t SIG_CENTRAL = 0x02014B50;
inline constexpr std::uint32_t SIG_END = 0x06054B50;
inline constexpr std::uint32_t SIG_END64 = 0x06064B50;
inline constexpr std::uint32_t SIG_END64_LOCATOR = 0x07064B50;
inline constexpr std::uint32_t SIG_DESCRIPTOR = 0x08074B50;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t END64_SIZE = 56;
inline constexpr std::size_t END64_LOCATOR_SIZE = 20;

inline constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::uint16_t EXTRA_AES = 0x9901;
inline constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;
inline constexpr std::uint16_t EXTRA_EXTENDED_TIME = 0x5455;
inline constexpr std::uint16_t EXTRA_NTFS = 0x000A;
// Info-ZIP's first Unix field: access and modification time (local header:
// then user and group ids), written by older Unix and macOS zip tools.
inline constexpr std::uint16_t EXTRA_INFOZIP_UNIX = 0x5855;

inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_LZMA_EOS = 0x0002;
inline constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
inline constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
inline constexpr std::uint16_t FLAG_UTF8 = 0x0800;

inline constexpr std::uint8_t HOST_MSDOS = 0;
inline constexpr std::uint8_t HOST_UNIX = 3;

// Whether names made on `host` (the high byte of "version made by") part
// folders at a backslash as well as at "/": MS-DOS and OS/2 (FAT, HPFS) and
// Windows (NTFS as PKWARE and as Info-ZIP number it, VFAT), where no name
// can hold one. Elsewhere (Unix, macOS, ...) a backslash is a character of
// the name, as unzip and 7-Zip read it there.
bool backslash_host(std::uint8_t host);

// ---------------------------------------------------------------------------
// Times and names.

// The extended-timestamp field (0x5455) the writer gives every entry: its
// modification time alone, the same in the local and the central header.
// Other tools read the DOS time as local time; this field carries the exact
// moment in UTC: the seconds since 1970 when they fit its 32 bits (read
// without sign), else the moment the entry's DOS field shows.
std::vector<std::uint8_t> extended_time_field(std::uint64_t filetime);

// The exact modification time an extra field gives, in FILETIME ticks: from
// the NTFS field (0x000A, 100 ns steps) when it has one, else from the
// extended-timestamp field (0x5455, whole seconds; a value with its top bit
// set counts as after 2038 when the DOS date says so, else as before 1970,
// as Info-ZIP reads it), else from Info-ZIP's first Unix field (0x5855,
// read alike); none when none of them holds a modification time.
std::optional<std::uint64_t> extra_modified(std::span<const std::uint8_t> extra,
                                            std::uint16_t dos_date);

// The text of a stored name by its bytes and flags alone: UTF-8 when flag
// bit 11 says so, or when the bytes are well-formed UTF-8 (what the tools of
// Unix systems write without the flag); else code page 437. With `cut` the
// bytes are the head of a longer name, and a character cut short at their
// end does not count against UTF-8.
std::string stored_name_text(std::string_view raw, std::uint16_t flags, bool cut = false);

// ---------------------------------------------------------------------------
// Entries.

enum class Encryption : std::uint8_t { none = 0, zip_crypto = 1, aes = 2 };

// One entry as a header describes it: a central-directory record, or a
// local header alone when the archive is read without its directory.
struct Entry {
    // As text: the bytes when flag bit 11 marks them UTF-8, else the Unicode
    // path field made for them, else UTF-8 or code page 437
    // (stored_name_text); a backslash turned into "/" where the writing host
    // parts folders at it (backslash_host).
    std::string name;
    std::string raw_name;  // the bytes as stored
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // as stored: 99 for WinZip AES
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_offset = 0;  // of the local header, from the archive's start
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::vector<std::uint8_t> extra;

    Encryption encryption = Encryption::none;
    // From the 0x9901 field of an AES entry: vendor version (1 = AE-1,
    // 2 = AE-2), key strength (1..3) and the method the data really has.
    std::uint16_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    std::uint16_t real_method = 0;  // `method`, or the one in the 0x9901 field

    std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
    bool encrypted() const { return (flags & FLAG_ENCRYPTED) != 0; }
    // A folder: the raw name ends in '/' or '\', or, for an entry without
    // data, its attributes say so (as old MS-DOS and Windows tools mark
    // folders): the MS-DOS folder bit 0x10, or for an entry made on Unix
    // with a mode, that mode's folder type. An entry with data is a file
    // whatever its attributes say, so that no data is dropped.
    bool is_dir() const;
    // The Unix mode: the upper 16 bits of the external attributes when set;
    // else 0 for an entry made on Unix; else the mode an MS-DOS entry's
    // attributes imply; none for other hosts or no attributes at all.
    std::optional<std::uint32_t> unix_mode() const;
    // Both bits of 0xA000 in the mode's upper 16 attribute bits: a symbolic link.
    bool is_link() const;
    // The read, write and run bits of the mode an entry made on Unix keeps
    // in the upper 16 bits of its external attributes; none for other hosts
    // and when those bits are 0.
    std::optional<std::uint32_t> unix_permissions() const;
    // The modification time in FILETIME ticks (0 = none): the exact one of
    // the extra field (extra_modified), else the DOS date and time read as UTC.
    std::uint64_t modified() const;
};

// What a local header says, as read on its own (repair scans for them).
struct LocalHeader {
    // No attributes or host: the local header has none (its name is read
    // as MS-DOS's, a backslash parting folders).
    Entry entry;
    std::uint64_t header_size = 0;  // 30 + name + extra: the data begins this far on
    bool extra_valid = true;        // false: the extra field's records run past its end
};

// Reads the local header at the start of `bytes` (from its signature on, as
// far as the file goes). Fails when fewer than 30 bytes are there, the
// signature is not a local header's, or the name or extra field runs past
// the end of `bytes`. Sizes marked 0xFFFFFFFF come from the zip64 field.
Result<LocalHeader> parse_local_header(std::span<const std::uint8_t> bytes);

// Bytes in memory as a reader (a mapped archive when repair scans it).
using varlo::SpanReader;

// The entry's content as a stream over its stored bytes (`raw` yields
// exactly the entry's compressed bytes, from right after the local header):
// decrypted when encrypted, decompressed, and checked at its end against the
// CRC-32 (not for AE-2, which stores none) or the AES authentication code.
// Without a password an encrypted entry is `password_required`; a password
// the entry's check value refuses is `wrong_password` here already. The
// stream fails with `corrupted` (damaged data, CRC mismatch, a length other
// than declared) or `tampered` (AES code mismatch, which is checked first
// when the data of an AES entry fails to decode).
Result<std::unique_ptr<ByteReader>> open_entry_stream(const Entry& entry,
                                                      std::unique_ptr<ByteReader> raw,
                                                      const SecretBuffer* password);

// ---------------------------------------------------------------------------
// Reading an archive through its central directory.

struct ReadOptions {
    std::uint64_t max_entries = 0;  // more entries: `limit`; 0 = no cap
    const CancelFlag* cancel = nullptr;  // read between entries
};

// Which kinds of encryption the entries use.
struct EncryptionSummary {
    bool encrypted = false;   // some entry is encrypted
    bool aes = false;         // some encrypted entry uses WinZip AES
    bool zip_crypto = false;  // some encrypted entry uses the traditional cipher
};

class ZipArchive {
public:
    // Finds the end records (zip64 where present) and reads the whole
    // central directory over `source` (all parts of the archive as one
    // stream). An archive appended to other bytes (a self-extracting
    // program) is found at its real start. Errors: `corrupted` "ZIP: ..."
    // for damaged or foreign structures, `unsupported` for archives spread
    // over several disks, `limit` for too many entries, `cancelled`.
    static Result<ZipArchive> open(VolumeReader source, const ReadOptions& options = {});

    const std::vector<Entry>& entries() const { return entries_; }
    // The archive's length (the volume reader's).
    std::uint64_t length() const;
    EncryptionSummary encryption() const;

    // Reads the entry's local header and returns where its data begins.
    // Errors: `corrupted` when the header is missing or the data runs past
    // the end of the archive.
    Result<std::uint64_t> data_offset(std::size_t index);

    // The entry's content as open_entry_stream gives it. The stream reads
    // through this archive: it must not outlive it, and one stream is read
    // at a time.
    Result<std::unique_ptr<ByteReader>> open_entry(std::size_t index, const SecretBuffer* password);

    ZipArchive(ZipArchive&&) noexcept = default;
    ZipArchive& operator=(ZipArchive&&) noexcept = default;
    ~ZipArchive();

private:
    friend Result<ZipArchive> open_hidden_names_inner(const fs::path&, const SecretBuffer&,
                                                      const ReadOptions&);
    ZipArchive() = default;
    std::unique_ptr<VolumeReader> source_;
    std::uint64_t bias_ = 0;  // bytes in front of the archive proper
    std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Writing.

// Where a ZIP goes: a file with a write buffer, or any stream of bytes.
class ZipSink {
public:
    virtual ~ZipSink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    // Bytes written so far.
    virtual std::uint64_t position() const = 0;
    // Whether bytes already written can be rewritten: then the sizes and the
    // CRC go into each local header; otherwise into a data descriptor after
    // the data.
    virtual bool seekable() const = 0;
    virtual Status patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

// A file written through a buffer; a patch of bytes still in the buffer is
// made there, one already written goes to the file at its offset.
class FileSink final : public ZipSink {
public:
    static constexpr std::size_t BUFFER = 4194304;
    explicit FileSink(platform::FileHandle file, std::size_t buffer = BUFFER);
    Status write(std::span<const std::uint8_t> bytes) override;
    std::uint64_t position() const override { return flushed_ + buf_.size(); }
    bool seekable() const override { return true; }
    Status patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    // Writes out the buffer, forces the file to the disk and closes it.
    Status finish();

private:
    Status flush();
    platform::FileHandle file_;
    std::vector<std::uint8_t> buf_;
    std::size_t capacity_;
    std::uint64_t flushed_ = 0;  // bytes already in the file
};

// The compression an entry gets from a level: store keeps the bytes, fast,
// normal and max are Deflate at 1, 6 and 9.
struct Compression {
    std::uint16_t method = 0;
    int level = 0;
};
Compression compression_for(Level level);

// Writes one archive entry by entry. Entries are written in zip64 form (the
// local header carries the zip64 field with both sizes), names with any
// byte of 0x80 or more get flag bit 11, entries are made on Unix: a file
// with the mode 0o100000 and its read, write and run bits (0o644 when none
// are given), a folder with 0o40000 and its bits (0o755 when none) and the
// MS-DOS folder bit. Every entry carries its time twice: as a DOS date and
// time in UTC and in the extended-timestamp field (extended_time_field). A
// file encrypted with AES keys is method 99 with the AE-2 field and CRC 0.
class ZipWriter {
public:
    explicit ZipWriter(ZipSink& sink);
    ~ZipWriter();

    // A folder entry: the name followed by "/", stored, never encrypted.
    Status add_folder(std::string_view name, std::uint64_t modified,
                      std::optional<std::uint32_t> permissions = std::nullopt);
    // Starts a file entry (writes its local header). With `keys` its data
    // is encrypted with them (their salt and verifier lead the data).
    Status begin_file(std::string_view name, std::uint64_t modified, Compression compression,
                      std::optional<AesEntryKeys> keys,
                      std::optional<std::uint32_t> permissions = std::nullopt);
    // Adds data to the open file entry: compressed here block by block.
    Status write(std::span<const std::uint8_t> data);
    // Adds a block compressed elsewhere (BlockDeflater, in block order) of a
    // Deflate entry, with the length and CRC-32 of the bytes it holds.
    Status write_deflated(std::span<const std::uint8_t> compressed, std::uint64_t raw_len,
                          std::uint32_t raw_crc);
    // Closes the open file entry: the last block, the authentication code,
    // and the sizes and CRC (in the local header, or in a data descriptor).
    Status end_file();
    // The central directory and the end records (zip64 ones when the counts
    // or offsets need them). No entry may be open.
    Status finish();

    // File data taken so far, over all entries.
    std::uint64_t bytes_in() const { return bytes_in_; }

private:
    struct Open;
    Status start_entry(Entry record);
    Status emit(std::span<const std::uint8_t> compressed);
    Status flush_block(bool last);

    ZipSink& sink_;
    std::vector<Entry> records_;  // what the central directory will say
    std::unique_ptr<Open> open_;
    std::unique_ptr<BlockDeflater> deflater_;  // kept for the next entry of the same level
    int deflater_level_ = -1;
    std::uint64_t bytes_in_ = 0;
};

// The central-directory record of an entry and the end records, as the
// writer lays them out (exposed for the tests of values past 32 bits).
std::vector<std::uint8_t> central_record(const Entry& entry);
std::vector<std::uint8_t> end_records(std::uint64_t entries, std::uint64_t cd_offset,
                                      std::uint64_t cd_size);

// The pack password as the ZIP and 7z writers take it: nothing without a
// password; otherwise its bytes, which must be UTF-8 (else invalid_input
// "Hasło musi być tekstem UTF-8."). A secret: zeroed when dropped.
Result<std::optional<SecretBuffer>> password_text(const PackOptions& options);

// A writer failure as the engine reports it: invalid_input "ZIP: {}".
CoreError zip_write_error(std::string_view what);

// Opens an item's data for reading. The pack driver hands in the opener that
// reaches each item the way the input walk found it; by default the source
// path is opened.
using OpenInput = std::function<Result<platform::FileHandle>(const InputItem&)>;
Result<platform::FileHandle> open_input_by_path(const InputItem& item);

// What a ZIP driver wrote.
struct ZipWritten {
    std::uint64_t bytes_in = 0;   // file data copied (of the inner ZIP's items for hidden names)
    std::uint64_t bytes_out = 0;  // length of the archive
    std::vector<PackedItem> packed;   // one an item packed, in item order
    std::vector<std::string> changed;  // files whose size differed from the listed one
    std::uint64_t workers = 1;         // threads that deflated
    // Notes on the files gone since the listing, left out of the archive.
    std::vector<std::string> skipped;
};

// The workers a ZIP of `level` runs for `threads`: deflating workers on the
// block pipeline, bounded by memory; 1 when entries are stored.
std::uint64_t zip_workers(Level level, std::uint64_t threads);

// Writes the items in their order into `file` (open for writing at position
// 0): folders stored, files by `level`, every file AES-256 encrypted when a
// password is given. Deflate runs on the block pipeline with up to `threads`
// workers, the archive the same for any count. Progress after every piece
// of data (`total` only passed on), cancellation before every item and
// after every piece. A file gone since the listing is left out with a note;
// a failure to read a file names it. The file is
// forced to the disk and closed at the end; on failure it keeps what was
// written, for the caller to remove.
Result<ZipWritten> write_zip(const std::vector<InputItem>& items, platform::FileHandle file,
                             Level level, const SecretBuffer* password, std::uint64_t total,
                             const ProgressFn& progress, const CancelFlag& cancel,
                             const OpenInput& open = open_input_by_path, std::uint64_t threads = 1);

// The archive name of the hidden-names container's only entry.
inline constexpr std::string_view HIDDEN_NAMES_ENTRY = "zawartosc.zip";

// The hidden-names container: an inner ZIP of the items without password,
// streamed as it is made into the one stored AES-256 entry "zawartosc.zip"
// of the archive written into `file` (as write_zip does). The inner ZIP
// exists nowhere in the clear: its bytes go straight from the writer into
// the cipher. `bytes_in` is the inner writer's file-data count.
Result<ZipWritten> write_hidden_names_zip(const std::vector<InputItem>& items,
                                          platform::FileHandle file, Level level,
                                          const SecretBuffer& password, std::uint64_t total,
                                          const ProgressFn& progress, const CancelFlag& cancel,
                                          const OpenInput& open = open_input_by_path,
                                          std::uint64_t threads = 1);

// The inner ZIP of a hidden-names container at `path`, read in place: its
// bytes come from a source that decrypts the stored outer entry at any
// offset as they are read, so no plaintext copy is ever made. The outer
// entry's authentication code is checked over all of its bytes first.
// Errors: `corrupted` when the archive is no such container, `wrong_password`,
// `tampered` when the code does not match, and those of ZipArchive::open.
Result<ZipArchive> open_hidden_names_inner(const fs::path& path, const SecretBuffer& password,
                                           const ReadOptions& options = {});

// What testing the inner ZIP of a hidden-names container found: every file
// entry read to its end passed its CRC-32.
struct HiddenNamesTest {
    std::uint64_t files = 0;  // entries other than folders
    std::uint64_t dirs = 0;
};
Result<HiddenNamesTest> test_hidden_names_zip(const fs::path& path, const SecretBuffer& password,
                                              const CancelFlag& cancel);

// The writer of the ZIP row in the table of formats.
std::shared_ptr<const FormatWriter> zip_format_writer();

// The reader of the table's ZIP row: listing with the password probe,
// encryption description, extraction and test through the one target.
std::shared_ptr<const FormatReader> zip_format_reader();

// Whether a program file (one that starts with a program's header) holds a
// ZIP after the program: true when the archive's central directory opens,
// with its offsets counted from the file's start (as `zip -A` leaves them)
// or from the archive's own. Any failure only says no.
Result<bool> zip_in_program(const fs::path& path);

// Whether the file ends with a ZIP behind bytes of any kind (zeros, padding,
// another file): true when its last bytes are an end record (with its
// comment) whose directory's first record is found, and the local header
// that record names, with the offsets counted from the file's start or from
// the archive's own. Only the file's tail, that record and that header are
// read; any failure only says no.
Result<bool> zip_by_trailer(const fs::path& path);

// The ZIP row of the table of formats: its local-header, empty-archive and
// spanned-archive signatures, a ZIP after a program or behind other bytes,
// with that writer and reader.
FormatRow zip_format_row();

// ZIP's salvage (core/formats/zip/salvage.cpp): every entry read from its
// local header alone, found by a scan of the whole file for local-header
// signatures, without the central directory.
Result<RepairReport> salvage_zip(const SalvageJob& job);

}  // namespace varlo::zipf
