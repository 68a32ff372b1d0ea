// The tar family (tar, tar.gz, tar.bz2, tar.xz, tar.zst) as a reader: the
// decompressing stream over every part of the archive (which the single
// compressed files read through too, core/formats/tar/single_stream.h), the tar
// walk through libarchive's tar reader (which also reads the streams the
// system tar program converts, core/formats/system/reader.h), and the rows of
// the table of formats that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/engine/pipeline.h"
#include "core/formats/format.h"
#include "core/formats/tar/decoding_reader.h"

namespace varlo {

class FormatReader;
class OpenedArchive;
class ExtractTarget;
struct ForeignArchive;
struct ExtractLimits;
struct ListLimits;

// The decompressed content of a tar-family archive or single compressed
// stream, read over all its parts: every gzip member, bzip2 stream, xz
// stream and zstd frame to the end of the file. `threads` above 1 lets xz
// decode blocks in parallel. Errors: those of opening the parts;
// unsupported "{} nie jest formatem tar" for any other format. Damaged data
// fails the stream's reads; where it failed an xz block's check, a zstd
// frame's checksum, a gzip member's CRC-32 or length or a bzip2 block's CRC,
// `failed_check` (which outlives the stream) tells where the decoded bytes
// that check covered start. `watch` (which outlives the
// stream) is given the total before the first read (what the plain tar
// holds, what an xz index or the zstd frames say they decode to, else the
// archive's length, its bytes counted as they are read) and kept up as the
// stream is read; a tar.gz or tar.bz2 ends there at bytes after its last
// member that are no member, which the walk of the tar holds to the
// archive's end mark.
Result<std::unique_ptr<ByteReader>> open_tar_stream(const std::filesystem::path& path,
                                                    ArchiveFormat format, std::uint64_t threads,
                                                    FailedCheckStart* failed_check = nullptr,
                                                    StreamWatch* watch = nullptr);

// The report's warning on a file of `label` (as format_label calls the
// archive's format) that no check of the archive covers, though its format
// has checks: a stream or frame without one, a block whose checksum the
// archive left out. Its integrity is not confirmed.
std::string unchecked_note(std::string_view label, std::string_view name);

// The byte limits of `limits` (ratio and total) on what the stream of an
// archive of `archive_length` bytes declares it decodes to
// (StreamWatch::declared_limit).
std::function<Status(std::uint64_t)> declared_limit(const ExtractLimits& limits,
                                                    std::uint64_t archive_length);

// The threads a decoding runs on under `limits`: every processor unless
// they name a number, and never more (decoding_threads).
std::uint64_t thread_count(const ExtractLimits& limits);

// An archive stream that another program wrote: a tar (pax) stream, or a
// cpio stream, whose hard links may carry their file's data on the last of
// its names ("newc" keeps it there) rather than on the first.
enum class StreamFormat : std::uint8_t { tar, cpio };

// One entry of an archive stream as its check sees it.
struct StreamEntry {
    enum class Kind : std::uint8_t { file, dir, link, special };
    std::string name;  // normalised (normalize_entry_name)
    Kind kind = Kind::file;
    std::uint64_t size = 0;  // a file's size as the stream declares it
    // A name of a file whose data another name of it brings (a hard link
    // taken for a file): `size` is that of the data it shares where that
    // came already (0 while it has yet to come), not the file's own.
    bool shares_data = false;
};

// What the reader of a stream another program converted holds each entry
// against: the facts it has of the archive the stream was made from.
class StreamEntryCheck {
public:
    virtual ~StreamEntryCheck() = default;
    // An entry the stream brings, before its data (during an extraction no
    // file is open then). An error ends the walk; false ends a listing
    // after this entry's row, its data unread (extraction never gets it).
    virtual Result<bool> entry(const StreamEntry& entry) = 0;
    // The name the archive itself gives the entry last shown to entry(),
    // where the stream names it otherwise (how its converter had to write
    // it): the entry is listed and written under it. None keeps the
    // stream's.
    virtual std::optional<std::string> own_name() const { return std::nullopt; }
    // A piece of the current file's data, in order.
    virtual void data(std::span<const std::uint8_t> bytes) = 0;
    // The current file's data came whole: an error refuses the file (it is
    // never finished); true when its data was confirmed.
    virtual Result<bool> end_file() = 0;
    // Whether the file that ended last still waits for a check of the
    // archive to confirm it (one its own reader makes as it reads on, or
    // none at all in a format whose files carry checks): an extraction
    // replaces a file with it only once the run came through, and one that
    // then fails keeps it unconfirmed.
    virtual bool awaits_check() const { return false; }
    // Where that file's data ends among the data the archive's own reader
    // checks, in the order of its checks: the file is confirmed once the
    // checks up to there passed (ExtractTarget::data_ends_at). The end of
    // everything where that is not known.
    virtual std::uint64_t awaited_end() const { return std::numeric_limits<std::uint64_t>::max(); }
    // Whether the entry just shown is left for the check to bring itself
    // after the stream, from the archive's own record: a name the stream
    // gives as sharing another's data whose own record holds other data.
    // The walk passes over it.
    virtual bool leaves_entry() const { return false; }
};

// What the entries of a stream another program converted are taken for,
// where the archive it came from says more than the stream's own form.
struct StreamRules {
    // A hard link is a file of its own (ISO and cpio keep one copy of a
    // file's data for all its names): it takes the data it carries, else
    // that of the file it names, which the stream brought just before it
    // (or, in a cpio, with a later name of the group). Otherwise, and where
    // that file is not the one before, it is a skipped link.
    bool hard_links_are_files = false;
    // Files take the read, write and run bits of their modes (a cpio, an
    // ISO with Unix modes), except a file whose mode is exactly `no_mode`:
    // what the converter gives every file of an archive that keeps none.
    bool modes = false;
    std::optional<std::uint32_t> no_mode;
};

// The listing rows of an archive stream read to its end, added to the
// record: folders, files with their sizes (a cpio file whose data comes with
// a later link to it with that size), links as the rows of skipped links,
// devices, pipes and sockets as those of skipped special files; hard links
// as files with the size of their data where `rules` say so. The entry
// limit and cancel flag of `limits` hold. On a failure `reading` names the
// entry whose data was being read (empty when the failure came between
// entries). With a `check`, every entry is shown to it first.
Status list_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                           const ListLimits& limits, ForeignArchive& record, std::string& reading,
                           StreamEntryCheck* check = nullptr, const StreamRules& rules = {});

// Hands every entry of an archive stream to the target in its order; links
// are skipped links (hard links files where `rules` say so), devices, pipes
// and sockets skipped special files, and a cpio file whose data comes with
// a later link to it is written with that data under its own name. A file
// is finished only once the stream went on past it, the last one only after
// `at_end` succeeded: a file in which the stream's writer broke off never
// stays, nor does one of a group whose data never came. On a failure
// `reading` names the file whose data was being read (empty when the
// failure came between entries). With a `check`, every entry is shown to it
// first and every file's data passes it; a file it confirmed counts as
// verified, and so does each name that shares its data.
Status extract_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                              ExtractTarget& target, const CancelFlag& cancel,
                              const std::function<Status()>& at_end, std::string& reading,
                              StreamEntryCheck* check = nullptr, const StreamRules& rules = {});

// The reader of the tar-family rows.
std::shared_ptr<const FormatReader> tar_family_reader();

// Whether `head` (the file's first bytes) starts with a tar header whose
// checksum holds: an old-style tar, which carries no "ustar" mark.
bool old_style_tar_start(std::span<const std::uint8_t> head);

// Whether `head` (the file's first bytes) is a tar's that detection takes
// for another format by its name alone: no format's signature, and an
// old-style tar's first header naming its entry. GNU cpio writes such a tar
// with "-H tar"; it is read as every tar is, whatever its name.
bool unmarked_tar_start(std::span<const std::uint8_t> head);

// The row of the table of formats of a tar-family format (tar, tar.gz,
// tar.bz2, tar.xz, tar.zst), read by this reader and written by the tar
// family's writer (core/formats/tar/write.h); a bare row for any other format.
FormatRow tar_family_row(ArchiveFormat format);

}  // namespace varlo
