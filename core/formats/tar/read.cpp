#include "core/formats/tar/read.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/times.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/format.h"
#include "core/formats/system/signatures.h"
#include "core/formats/tar/bzip2_parallel.h"
#include "core/formats/tar/decoding_reader.h"
#include "core/formats/tar/stream_parallel.h"
#include "core/formats/tar/write.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"

namespace varlo {

namespace {

constexpr std::size_t READ_BUFFER = 1048576;
using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;

// The parts of the archive behind a read buffer, owned together.
class BufferedParts final : public ByteReader {
public:
    explicit BufferedParts(VolumeReader parts)
        : parts_(std::make_unique<VolumeReader>(std::move(parts))), buffered_(*parts_, READ_BUFFER) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return buffered_.read(buf); }

private:
    std::unique_ptr<VolumeReader> parts_;
    BufferedReader buffered_;
};

// `failed_check`: for a decoder whose checks each cover a run, set where
// the run starts whose check failed.
template <class Decoder>
std::unique_ptr<ByteReader> decoding(VolumeReader parts, Decoder decoder,
                                     StreamWatch* watch = nullptr,
                                     FailedCheckStart* failed_check = nullptr) {
    auto reader = std::make_unique<DecodingReader<Decoder>>(std::move(parts), std::move(decoder));
    reader->watch(watch);
    if constexpr (RunChecking<Decoder>) reader->report_failed_checks(failed_check);
    return reader;
}

}  // namespace

std::function<Status(std::uint64_t)> declared_limit(const ExtractLimits& limits,
                                                    std::uint64_t archive_length) {
    return [limits, archive_length](std::uint64_t declared) {
        return check_unpacked_bytes(limits, declared, archive_length);
    };
}

std::uint64_t thread_count(const ExtractLimits& limits) {
    return decoding_threads(limits.threads);
}

std::string unchecked_note(std::string_view label, std::string_view name) {
    return fmt::format("{}: {}: integralności nie potwierdzono - nic nie sprawdza tych danych",
                       label, name);
}

namespace {

// ---------------------------------------------------------------------------
// The tar walk through libarchive's tar reader.

// A libarchive failure in the words of our other readers: a text about a
// passphrase is a password error, a stream that ends early "TAR: dane się
// urywają", no memory the limit it is, and anything else the reader finds
// wrong is a header it cannot take (a failed header checksum, a size or
// name it cannot read).
CoreError libarchive_error(struct archive* a) {
    const char* text = archive_error_string(a);
    const std::string lower = ascii_lower(text ? text : "");
    const auto says = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (says("passphrase")) return CoreError::wrong_password();
    if (archive_errno(a) == ENOMEM) return CoreError::limit("TAR: brak pamięci");
    if (says("truncated") || says("premature end"))
        return CoreError::corrupted("TAR: dane się urywają");
    return CoreError::corrupted("TAR: nagłówek pozycji jest uszkodzony");
}

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// What libarchive's read callback pulls from: the decompressed stream, with
// the first error it gave kept so that it is reported as itself.
struct TarSource {
    std::unique_ptr<ByteReader> stream;
    const CancelFlag* cancel = nullptr;
    // The piece libarchive reads, and the one before it, kept until the
    // next read (libarchive may still look into it no longer), with where
    // they lie in the stream.
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(262144);
    std::vector<std::uint8_t> before = std::vector<std::uint8_t>(262144);
    std::span<const std::uint8_t> piece, piece_before;
    std::uint64_t piece_at = 0, before_at = 0;
    std::optional<CoreError> error;
    // What was read: its length.
    std::uint64_t consumed = 0;
    // Where, at or after `look_from`, the first byte that is not zero lies
    // (look_for_data), once met.
    std::optional<std::uint64_t> look_from;
    std::optional<std::uint64_t> data_at;
    // Called after every piece read (a listing shows how far it got).
    std::function<void()> on_piece;

    // Where the next header libarchive is to read starts, while it reads
    // the headers of a tar's entry (see mend_headers); none otherwise.
    std::optional<std::uint64_t> header_at;

    // The next piece of the stream into `buf`. A piece ends at a multiple
    // of the tar's 512-byte records, or where the stream does: no header
    // lies across two pieces, so each is mended whole before libarchive
    // sees a byte of it.
    Result<std::size_t> next() {
        std::swap(buf, before);
        piece_before = piece;
        before_at = piece_at;
        if (held_error) {
            CoreError failed = std::move(*held_error);
            held_error.reset();
            return failed;
        }
        std::size_t got = 0;
        do {
            auto more = stream->read(std::span<std::uint8_t>(buf).subspan(got));
            // What came before a failure is read first; the failure after it.
            if (!more && got == 0) return std::move(more).error();
            if (!more) held_error = std::move(more).error();
            if (!more || *more == 0) break;
            got += *more;
        } while ((consumed + got) % RECORD != 0);
        piece = std::span<const std::uint8_t>(buf.data(), got);
        piece_at = consumed;
        consumed += got;
        mend_headers();
        look(piece, piece_at);
        if (on_piece) on_piece();
        return got;
    }

    // Mends the headers libarchive is to read from `header_at` on that lie
    // in the piece held: the entry's first, and each one after a header
    // libarchive reads on past to the entry's own (see passed_over).
    //
    // GNU tar reads the old sparse fields of a header (the map of the
    // file's pieces, whether more of it follows, the file's real size:
    // bytes 386 to 494) only where its type says the member is sparse.
    // libarchive reads them under every header with GNU's mark, so a file
    // whose header holds other data there (star's layout of the access and
    // change times under GNU's mark, as cameras write it) would take a size
    // or pieces it does not have. Those fields of any other type are
    // cleared, and the checksum made to fit, where the checksum held.
    void mend_headers() {
        while (header_at) {
            if (*header_at < piece_at) {
                header_at.reset();  // handed over already: read as it is
                return;
            }
            if (*header_at - piece_at + RECORD > piece.size()) return;  // in a later piece
            const std::span<std::uint8_t> h(buf.data() + (*header_at - piece_at), RECORD);
            // A record that fails its checksum is no header libarchive takes
            // (a zero record ends the archive).
            if (!old_style_tar_start(h)) {
                header_at.reset();
                return;
            }
            constexpr std::size_t TYPE = 156, MAGIC = 257, SIZE = 124, SPARSE = 386, REAL_END = 495;
            constexpr std::string_view GNU_MARK("ustar  \0", 8);
            const char type = static_cast<char>(h[TYPE]);
            if (type != 'S' && std::equal(GNU_MARK.begin(), GNU_MARK.end(), h.begin() + MAGIC) &&
                std::any_of(h.begin() + SPARSE, h.begin() + REAL_END,
                            [](std::uint8_t b) { return b != 0; })) {
                std::fill(h.begin() + SPARSE, h.begin() + REAL_END, std::uint8_t{0});
                put_checksum(h);
            }
            const std::optional<std::uint64_t> next = passed_over(type, h.subspan(SIZE, 12));
            if (!next || *next > UINT64_MAX - *header_at - RECORD) {
                header_at.reset();
                return;
            }
            *header_at += *next;
        }
    }

    // Looks for the first byte that is not zero at or after `from`: in what
    // the last two pieces hold (libarchive never reads a piece ahead of
    // what it takes), then in every piece read from now on.
    void look_for_data(std::uint64_t from) {
        look_from = from;
        data_at.reset();
        look(piece_before, before_at);
        look(piece, piece_at);
    }

private:
    static constexpr std::size_t RECORD = 512;
    // A failure of the stream after bytes of the piece it ended: told at
    // the next read.
    std::optional<CoreError> held_error;

    // Where the next header lies after one of `type` whose size field is
    // `size`, counted from its start, when libarchive reads on past it to
    // the entry's own header; none where this is the entry's own (every
    // other type: 'M' and 'N' too are entries of their own) or libarchive
    // refuses the header. A volume label is passed over without data,
    // whatever its size says; long names, extended attributes and Solaris
    // ACLs are read whole, up to a megabyte.
    static std::optional<std::uint64_t> passed_over(char type, std::span<const std::uint8_t> size) {
        constexpr std::uint64_t LARGEST_SPECIAL = 1048576;
        if (type == 'V') return RECORD;
        if (std::string_view("LKxgXA").find(type) == std::string_view::npos) return std::nullopt;
        const std::optional<std::uint64_t> bytes = size_field(size, LARGEST_SPECIAL);
        if (!bytes) return std::nullopt;
        return RECORD + (*bytes + RECORD - 1) / RECORD * RECORD;
    }

    // A size field as libarchive reads it: with the first byte's high bit
    // set, a big-endian two's complement of the field's other bits (base
    // 256); else the octal digits after spaces or tabs and an optional
    // minus, up to the first byte that is none (no digit at all is zero).
    // None where it is negative or more than `most`.
    static std::optional<std::uint64_t> size_field(std::span<const std::uint8_t> field,
                                                   std::uint64_t most) {
        std::uint64_t value = 0;
        if (!field.empty() && (field[0] & 0x80) != 0) {
            if ((field[0] & 0x40) != 0) return std::nullopt;  // the sign bit
            value = field[0] & 0x3F;
            for (const std::uint8_t b : field.subspan(1)) {
                value = (value << 8) | b;
                if (value > most) return std::nullopt;
            }
            return value;
        }
        std::size_t i = 0;
        while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
        const bool negative = i < field.size() && field[i] == '-';
        if (negative) ++i;
        for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
            value = value * 8 + (field[i] - '0');
            if (value > most) return std::nullopt;
        }
        if (negative && value > 0) return std::nullopt;
        return value;
    }

    // The checksum of a header changed: the unsigned sum of its bytes with
    // the field counted as spaces, in six octal digits, NUL and a space.
    static void put_checksum(std::span<std::uint8_t> h) {
        constexpr std::size_t AT = 148, SIZE = 8;
        std::fill(h.begin() + AT, h.begin() + AT + SIZE, std::uint8_t{' '});
        std::uint32_t sum = 0;
        for (const std::uint8_t b : h) sum += b;
        for (std::size_t i = 6; i-- > 0; sum >>= 3)
            h[AT + i] = static_cast<std::uint8_t>('0' + (sum & 7));
        h[AT + 6] = 0;
    }

    void look(std::span<const std::uint8_t> bytes, std::uint64_t at) {
        if (!look_from || data_at || at + bytes.size() <= *look_from) return;
        const std::size_t skip = at >= *look_from ? 0 : static_cast<std::size_t>(*look_from - at);
        const auto found = std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                                        bytes.end(), [](std::uint8_t b) { return b != 0; });
        if (found != bytes.end()) data_at = at + static_cast<std::uint64_t>(found - bytes.begin());
    }
};

la_ssize_t tar_read(struct archive* a, void* client, const void** out) {
    auto& src = *static_cast<TarSource*>(client);
    // Checked on every piece, so a listing that reads through one huge
    // member still stops when asked to.
    if (src.cancel && is_cancelled(*src.cancel)) {
        src.error = CoreError::cancelled();
        archive_set_error(a, ARCHIVE_FATAL, "cancelled");
        return -1;
    }
    auto got = src.next();
    if (!got) {
        src.error = std::move(got).error();
        archive_set_error(a, ARCHIVE_FATAL, "%s", src.error->message().c_str());
        return -1;
    }
    *out = src.buf.data();
    return static_cast<la_ssize_t>(*got);
}

std::uint64_t size_of(struct archive_entry* e) {
    return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
}

std::string name_of(struct archive_entry* e) {
    // A name of ASCII bytes is the same in every form: taken as it is,
    // without a conversion of its own.
    const char* raw = archive_entry_pathname(e);
    if (raw) {
        const std::string_view bytes(raw);
        if (std::all_of(bytes.begin(), bytes.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return std::string(bytes);
    }
    // The UTF-8 form where libarchive has one (PAX names), else the raw
    // header bytes, read as UTF-8 with bad sequences replaced.
    if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8_lossy(utf8);
    if (raw) return utf8_lossy(raw);
    return {};
}

class TarWalk {
public:
    // The entries of an archive stream in the given format.
    static Result<TarWalk> over(std::unique_ptr<ByteReader> stream, StreamFormat format,
                                const CancelFlag* cancel) {
        TarWalk w;
        w.source_ = std::make_unique<TarSource>();
        w.source_->stream = std::move(stream);
        w.source_->cancel = cancel;
        w.a_.reset(archive_read_new());
        if (!w.a_) return CoreError::limit("TAR: brak pamięci");
        if (format == StreamFormat::cpio)
            archive_read_support_format_cpio(w.a_.get());
        else
            archive_read_support_format_tar(w.a_.get());
        // The first header, which libarchive reads to know the format.
        w.mends_headers_ = format == StreamFormat::tar;
        if (w.mends_headers_) w.source_->header_at = 0;
        if (archive_read_open(w.a_.get(), w.source_.get(), nullptr, tar_read, nullptr) != ARCHIVE_OK)
            return w.error();
        return w;
    }

    // A compressed tar's stream is read to its end after the archive's end
    // mark, so that the check that closes its last block or frame is met
    // whatever libarchive read ahead.
    // `declared_limit`: the limits what the stream declares it decodes to
    // is held to (StreamWatch::declared_limit): beyond them it is decoded
    // lean, its entries' own sizes held to them by the listing or the
    // target as they come; `run_memory`: what its decoding may hold at
    // once (StreamWatch::run_memory).
    static Result<TarWalk> open(const fs::path& path, ArchiveFormat format, std::uint64_t threads,
                                const CancelFlag* cancel,
                                std::function<Status(std::uint64_t)> declared_limit = {},
                                std::uint64_t run_memory = 0) {
        auto failed_check = std::make_unique<FailedCheckStart>();
        auto watch = std::make_unique<StreamWatch>();
        watch->declared_limit = std::move(declared_limit);
        // The walk holds the entries' own sizes to the limits.
        watch->lean_over_limits = true;
        watch->run_memory = run_memory;
        VARLO_TRY(std::unique_ptr<ByteReader> stream,
                  open_tar_stream(path, format, threads, failed_check.get(), watch.get()));
        VARLO_TRY(TarWalk w, over(std::move(stream), StreamFormat::tar, cancel));
        w.failed_check_ = std::move(failed_check);
        w.watch_ = std::move(watch);
        w.checked_stream_ = format != ArchiveFormat::tar;
        w.label_ = format_label(format);
        w.read_to_end_ = true;
        return w;
    }

    // The gauge of the stream's reading (open() only; null otherwise).
    std::shared_ptr<ProgressGauge> gauge() const { return watch_ ? watch_->gauge : nullptr; }
    // Told after every piece of the stream read.
    void on_piece(std::function<void()> f) { source_->on_piece = std::move(f); }

    // Where in the decoded stream the reading stands: after the data of a
    // file read to its end, where that data ends. (What the walk has taken
    // from the stream may lie far beyond it: a read fills a whole buffer.)
    std::uint64_t read_position() const {
        const la_int64_t at = archive_filter_bytes(a_.get(), 0);
        return at < 0 ? source_->consumed
                      : std::min(static_cast<std::uint64_t>(at), source_->consumed);
    }

    // Where the entry just met starts in the stream: its first header.
    std::uint64_t header_position() const {
        return static_cast<std::uint64_t>(
            std::max<la_int64_t>(archive_read_header_position(a_.get()), 0));
    }
    // Whether the stream's own checks cover its bytes (a compressed tar),
    // and the decoded bytes before which they all passed.
    bool checked_stream() const { return checked_stream_; }
    std::uint64_t checked() const { return watch_ ? watch_->checked() : 0; }
    // Whether the stream's own checks cover its decoded bytes from `from`
    // to `to`: none of them lies in an xz stream or zstd frame that carries
    // no check its decoder verifies. Asked once they were read.
    bool checks_cover(std::uint64_t from, std::uint64_t to) const {
        return checked_stream_ && watch_ && watch_->covered(from, to);
    }
    // What messages call the archive (open() only).
    std::string_view label() const { return label_; }
    // Whether the stream failed at damage of its data (a check that failed,
    // data its decoder refused), rather than where it was cut short or the
    // reading stopped: what its checks cover from checked() on is damaged.
    bool damaged() const {
        return checked_stream_ && source_->error && stream_damage(*source_->error);
    }
    // The bytes after the archive's end that were passed over: after the
    // tar's end mark, bytes that are no member of its compression.
    std::optional<std::uint64_t> passed_over() const { return passed_over_; }

    // What follows the end mark is no part of the archive, yet decoding it
    // costs as much as any data: a listing reads only a glance past the
    // mark, as GNU tar and bsdtar stop at it; a run (open() with its
    // limits) reads on to reach the stream's checks only while the decoded
    // bytes stay within `limit` (check_unpacked_bytes).
    void stop_at_end() { stops_at_end_ = true; }
    void read_tail_within(std::function<Status(std::uint64_t)> limit) {
        tail_limit_ = std::move(limit);
    }
    // Where the reading of the stream stopped with data still following
    // the end mark (the decoded bytes read); none where it came to its end.
    std::optional<std::uint64_t> unread_from() const { return unread_from_; }
    // Where the tar's end mark ends in the decoded stream (once met).
    std::uint64_t end_mark() const { return end_mark_; }

    // `files` more files whose data ends at `end` in the stream; the
    // number of those the stream's checks have covered so far.
    void files_end_at(std::uint64_t end, std::uint64_t files) {
        ending_.push_back({end, files});
        covered_files();
    }
    std::uint64_t covered_files() {
        while (!ending_.empty() && ending_.front().first <= checked()) {
            covered_files_ += ending_.front().second;
            ending_.pop_front();
        }
        return covered_files_;
    }

    // Where the stream's length was told before it was read (a plain tar,
    // what an xz index or zstd frames say they decode to), the data `e`
    // claims must fit what is left of it after its header: data claimed
    // beyond the stream's end was cut off, which is told as such rather
    // than held to the limits against bombs. A sparse entry's size counts
    // its holes, which the stream does not hold.
    Status holds_data_of(struct archive_entry* e) const {
        if (!watch_ || watch_->gauge->counts_archive || archive_entry_sparse_count(e) > 0)
            return {};
        const std::uint64_t total = watch_->gauge->total;
        const std::uint64_t data_at = header_position() + 512;
        if (data_at > total || size_of(e) > total - data_at)
            return CoreError::corrupted("TAR: dane się urywają");
        return {};
    }

    // The next entry, or null at the end of the archive.
    Result<struct archive_entry*> next() {
        if (mends_headers_) {
            // Past the data of the entry before, the next header starts
            // where the reading stands.
            VARLO_CHECK(skip_data());
            source_->header_at = read_position();
            source_->mend_headers();
        }
        in_entry_ = false;
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a_.get(), &e);
        source_->header_at.reset();
        if (r == ARCHIVE_EOF) {
            // libarchive took the zero blocks of an end mark (one, or two)
            // up to here; without one, its stream ended where the next
            // header would be.
            const std::uint64_t mark = header_position();
            const std::uint64_t end = std::max(read_position(), mark);
            if (watch_) source_->look_for_data(end);
            end_mark_ = end;
            if (read_to_end_) VARLO_CHECK(drain(end));
            VARLO_CHECK(hold_to_end_mark(mark, end));
            return static_cast<struct archive_entry*>(nullptr);
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // The header after a nameless file's data was not found: that
            // file is what failed.
            if (nameless_data_) return nameless_entry();
            return error();
        }
        // A regular file named "./" (nothing once normalised) is taken for
        // a folder by libarchive, which then reads its data as the next
        // header. A folder with data of its own (GNU tar's incremental
        // listing) is passed over as any folder is.
        nameless_data_ = archive_entry_filetype(e) == AE_IFDIR && archive_entry_size(e) > 0 &&
                         normalize_entry_name(name_of(e)).empty();
        // Where each file lies in the stream, for a check that covers
        // several of them; its extent ends where the next entry starts.
        const auto at = static_cast<std::uint64_t>(
            std::max<la_int64_t>(archive_read_header_position(a_.get()), 0));
        if (!files_.empty() && files_.back().end > at) files_.back().end = at;
        // Files wholly before the bytes every check passed can no longer
        // be named by a failed one: only the rest are kept.
        while (files_.size() > 1 && files_.front().end <= checked()) files_.pop_front();
        if (failed_check_ && archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e))
            files_.push_back(FileExtent{at, UINT64_MAX, normalize_entry_name(name_of(e))});
        in_entry_ = true;
        return e;
    }

    // A failure of the walk, naming what it may lie in: every file of the
    // block or frame whose check failed, else the file whose data was being
    // read (`reading`) when there was one, as a damaged entry of any format
    // is named.
    CoreError naming(CoreError error, const std::string& reading) const {
        if (source_->error && failed_check_ && *failed_check_) {
            const std::uint64_t start = **failed_check_;
            const auto first = std::find_if(files_.begin(), files_.end(),
                                            [&](const FileExtent& f) { return f.end > start; });
            if (first != files_.end() && first != files_.end() - 1)
                return CoreError::corrupted(
                    fmt::format("suma kontrolna sie nie zgadza w bloku z pozycjami od {} do {}",
                                first->name, files_.back().name));
            // A block within one file: that file failed its check.
            if (first != files_.end())
                return CoreError::corrupted(
                    fmt::format("{}: suma kontrolna sie nie zgadza", first->name));
        }
        if (reading.empty()) return error;
        return classify_read_error(std::move(error), reading);
    }

    CoreError error() const {
        if (source_->error) return source_->error->clone();
        // The stream ended at bytes that are no member: where the walk
        // breaks off there, those bytes are the damage.
        if (watch_)
            if (std::optional<CoreError> trailing = watch_->trailing_error())
                return std::move(*trailing);
        return libarchive_error(a_.get());
    }

    // Reads past the current entry's data.
    Status skip_data() {
        if (!in_entry_) return {};  // skipped already: libarchive takes no second skip
        in_entry_ = false;
        if (archive_read_data_skip(a_.get()) != ARCHIVE_OK) return error();
        return {};
    }

    // The next piece of the current entry's data where the reader holds it
    // (no copy): its bytes and where they lie in the file, or none past the
    // end, with `end` set to the file's whole length (a sparse member's holes
    // lie between and after its pieces).
    struct Piece {
        std::span<const std::uint8_t> bytes;
        std::uint64_t offset = 0;
    };
    Result<std::optional<Piece>> next_piece(std::uint64_t& end) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a_.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
            return std::optional<Piece>();
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return error();
        if (offset < 0) return CoreError::corrupted("TAR: ujemne przesuniecie danych");
        return std::optional<Piece>(Piece{{static_cast<const std::uint8_t*>(block), size},
                                          static_cast<std::uint64_t>(offset)});
    }

    // After the walk of a compressed tar broke off at damage of the tar
    // itself (`failure`: a header, data out of order), the stream is read
    // on until its checks cover every byte read, within `limits` for an
    // archive of `archive_length` bytes: where a check then fails, the
    // damage lies in the stream (damaged(), and the error names what it
    // covered), and where they pass, so did what was read.
    void read_to_check(const CoreError& failure, const ExtractLimits& limits,
                       std::uint64_t archive_length) {
        if (!checked_stream_ || source_->error || failure.kind() != ErrorKind::corrupted) return;
        const std::uint64_t read = source_->consumed;
        while (checked() < read &&
               check_unpacked_bytes(limits, source_->consumed, archive_length)) {
            if (source_->cancel && is_cancelled(*source_->cancel)) return;
            auto got = source_->next();
            if (!got) {
                if (stream_damage(got.error())) source_->error = std::move(got).error();
                return;
            }
            if (*got == 0) return;
        }
    }

private:
    // The rest of the stream after the archive's end (at `end`), read and
    // dropped: by a listing only a glance past the end (what a tar's
    // blocking pads it with), by a run within its limit on decoded bytes;
    // where more follows, the reading stops there (unread_from()).
    Status drain(std::uint64_t end) {
        while (true) {
            if (source_->cancel && is_cancelled(*source_->cancel)) return CoreError::cancelled();
            const bool beyond = tail_limit_ ? !tail_limit_(source_->consumed)
                                            : stops_at_end_ && source_->consumed > end + END_GLANCE;
            if (beyond) {
                unread_from_ = source_->consumed;
                return {};
            }
            auto got = source_->next();
            if (!got) {
                source_->error = got.error().clone();
                return std::move(got).error();
            }
            if (*got == 0) return {};
        }
    }

    struct FileExtent {
        std::uint64_t start = 0;  // of its first header in the stream
        std::uint64_t end = 0;    // where the next entry starts
        std::string name;
    };

    // The archive ends at its end mark, which ends at `end` (`mark`, where
    // the next header would be, when the stream simply stopped there): as
    // GNU tar and bsdtar read a tar, a single zero block ends it too, and
    // whatever follows the mark but zeros (another gzip member, the junk
    // after a lone zero block) is passed over, counted from its first byte
    // that is not zero to the stream's end. Bytes after the last whole
    // member of a compressed tar that are no member stand only after an
    // end mark (counted in the file's bytes).
    Status hold_to_end_mark(std::uint64_t mark, std::uint64_t end) {
        if (!watch_ || unread_from_) return {};
        std::uint64_t passed = 0;
        if (source_->data_at) passed += source_->consumed - *source_->data_at;
        if (const std::optional<std::uint64_t> trailing = watch_->trailing_bytes()) {
            if (end == mark) return error();
            passed += *trailing;
        }
        if (passed > 0) passed_over_ = passed;
        return {};
    }

    // Set by the stream where its check covers a block of several entries
    // (possibly on its own thread: it goes after the stream), and what the
    // stream tells besides; both outlive it.
    std::unique_ptr<FailedCheckStart> failed_check_;
    std::unique_ptr<StreamWatch> watch_;
    bool checked_stream_ = false;
    std::string_view label_;
    std::optional<std::uint64_t> passed_over_;
    // How far past the end mark a listing reads to see the stream's end.
    static constexpr std::uint64_t END_GLANCE = std::uint64_t{1} << 20;
    bool stops_at_end_ = false;
    std::function<Status(std::uint64_t)> tail_limit_;
    std::optional<std::uint64_t> unread_from_;
    std::uint64_t end_mark_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ending_;  // files_end_at
    std::uint64_t covered_files_ = 0;
    std::unique_ptr<TarSource> source_;
    std::unique_ptr<struct archive, ArchiveDeleter> a_;
    bool read_to_end_ = false;
    // The headers are mended before libarchive reads them (a tar), and an
    // entry's header was read, whose data comes before the next header.
    bool mends_headers_ = false;
    bool in_entry_ = false;
    // The last entry was a folder without a name that carried data.
    bool nameless_data_ = false;
    std::deque<FileExtent> files_;
};

enum class TarKind { file, dir, link, special };

// Links, devices, pipes, sockets and entries of no kind we know are all
// left out and reported, never passed over in silence: devices, pipes and
// sockets as special files, the rest as links.
// With `hard_links_are_files`, a hard link is a file.
TarKind kind_of(struct archive_entry* e, bool hard_links_are_files = false) {
    if (archive_entry_hardlink(e)) return hard_links_are_files ? TarKind::file : TarKind::link;
    switch (archive_entry_filetype(e)) {
        case AE_IFREG: return TarKind::file;
        case AE_IFDIR: return TarKind::dir;
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFIFO:
        case AE_IFSOCK: return TarKind::special;
        default: return TarKind::link;
    }
}

// What a check is shown of an entry.
StreamEntry stream_entry(const std::string& name, TarKind kind, std::uint64_t size,
                         bool shares_data = false) {
    StreamEntry entry;
    entry.shares_data = shares_data;
    entry.name = normalize_entry_name(name);
    entry.kind = kind == TarKind::file      ? StreamEntry::Kind::file
                 : kind == TarKind::dir     ? StreamEntry::Kind::dir
                 : kind == TarKind::special ? StreamEntry::Kind::special
                                            : StreamEntry::Kind::link;
    entry.size = kind == TarKind::file ? size : 0;
    return entry;
}

// The read, write and run bits a file takes under `rules`; none where the
// archive keeps none.
std::optional<std::uint32_t> permissions_of(struct archive_entry* e, const StreamRules& rules) {
    if (!rules.modes) return std::nullopt;
    const auto mode = static_cast<std::uint32_t>(archive_entry_perm(e)) & 0777u;
    if (rules.no_mode && mode == *rules.no_mode) return std::nullopt;
    return mode;
}

// The names, as the stream gives them, of the file whose data was read
// last and of the latest name that shares it: a hard link without data of
// its own names one of them (a converter brings the names of one file one
// after another), and shares that data.
struct LastData {
    std::string file;
    std::string copy;
    std::uint64_t size = 0;  // of the data
    void data_of(struct archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        file = raw ? raw : "";
        copy.clear();
        size = size_of(e);
    }
    // The data of a group's file came with its later name `e`.
    void group_of(struct archive_entry* e) {
        const char* head = archive_entry_hardlink(e);
        const char* raw = archive_entry_pathname(e);
        file = head ? head : "";
        copy = raw ? raw : "";
        size = size_of(e);
    }
    // Whether the hard link `e` names it; the link is then its latest name.
    bool shared_by(struct archive_entry* e) {
        const char* target = archive_entry_hardlink(e);
        const char* raw = archive_entry_pathname(e);
        if (!target || !raw || file.empty() || (file != target && copy != target)) return false;
        copy = raw;
        return true;
    }
};

std::uint64_t modified_of(struct archive_entry* e) {
    return archive_entry_mtime_is_set(e) ? filetime_from_unix(archive_entry_mtime(e))
                                         : filetime_from_unix(0);
}

// A cpio file that has further names (hard links) and no data of its own:
// "newc" stores the data once, with the last of the names, so the file's
// data may still come with a later link to it. Such files are remembered by
// their name in the stream, with the names that link to them before the
// data comes (`T`: what the caller keeps of the group), up to a bound on the
// names' bytes; one beyond the bound is taken as it stands.
template <class T>
class LinkHeads {
public:
    static bool is_head(struct archive_entry* e) {
        return archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) &&
               archive_entry_size(e) == 0 && archive_entry_nlink(e) > 1;
    }
    // Remembers `value` for the file's name; false beyond the bound.
    bool keep(struct archive_entry* e, T value) {
        const char* raw = archive_entry_pathname(e);
        if (!raw) return false;
        const std::string name(raw);
        if (by_name_.count(name) || !charge(name.size())) return false;
        order_.push_back(name);
        by_name_.emplace(name, std::move(value));
        return true;
    }
    // The group of the file a link names, while its data has yet to come.
    T* waiting(struct archive_entry* e) {
        const char* target = archive_entry_hardlink(e);
        if (!target) return nullptr;
        const auto it = by_name_.find(target);
        return it == by_name_.end() ? nullptr : &it->second;
    }
    // Counts `bytes` more of names remembered; false beyond the bound.
    bool charge(std::size_t bytes) {
        if (bytes_ + bytes > MAX_BYTES) return false;
        bytes_ += bytes;
        return true;
    }
    // The group of the file a link with data names, taken out.
    std::optional<T> take_target(struct archive_entry* e) {
        if (archive_entry_size(e) <= 0 || !waiting(e)) return std::nullopt;
        const auto it = by_name_.find(archive_entry_hardlink(e));
        T value = std::move(it->second);
        by_name_.erase(it);
        return value;
    }
    // What is still remembered, in the stream's order.
    std::vector<T> left() {
        std::vector<T> out;
        for (const std::string& name : order_) {
            const auto it = by_name_.find(name);
            if (it != by_name_.end()) out.push_back(std::move(it->second));
        }
        return out;
    }

private:
    static constexpr std::size_t MAX_BYTES = 16u << 20;
    std::size_t bytes_ = 0;
    std::vector<std::string> order_;
    std::unordered_map<std::string, T> by_name_;
};

// What a hard link is where hard links are files.
enum class HardLink : std::uint8_t {
    waits,       // a cpio name without data whose file's data has yet to come
    completes,   // the cpio name that brings its group's data
    carries,     // a name that carries the data itself (cpio's older forms)
    shares,      // a name without data of the file whose data came last
    stays_link,  // none of these: a skipped link
};

// A name whose file's data another name brings (or has yet to bring).
bool shares(HardLink link) {
    return link == HardLink::shares || link == HardLink::waits;
}

template <class T>
HardLink hard_link_of(struct archive_entry* e, StreamFormat format, LinkHeads<T>& heads,
                      LastData& last) {
    const bool data = archive_entry_size(e) > 0;
    if (format == StreamFormat::cpio && heads.waiting(e)) {
        if (data) return HardLink::completes;
        const char* raw = archive_entry_pathname(e);
        return raw && heads.charge(std::string_view(raw).size()) ? HardLink::waits
                                                                 : HardLink::stays_link;
    }
    if (data) return HardLink::carries;
    return last.shared_by(e) ? HardLink::shares : HardLink::stays_link;
}

// What the report says of bytes passed over after a compressed tar's end.
std::string passed_over_note(std::uint64_t bytes) {
    return fmt::format(
        "za znacznikiem końca archiwum tar pominięto bajty, które nie są częścią archiwum: {}",
        bytes);
}

// What a listing says where it stopped at the tar's end mark with more of
// the stream after it.
std::string unread_tail_note() {
    return "za znacznikiem końca archiwum tar są dalsze dane, których nie odczytano";
}

// What a test or an unpacking says where it stopped reading the data after
// the tar's end mark at its limit, `read` decoded bytes in.
std::string cut_tail_note(std::uint64_t read) {
    return fmt::format(
        "za znacznikiem końca archiwum tar są dalsze dane; odczyt przerwano na limicie "
        "rozpakowanych danych po {} B strumienia, sum kontrolnych za tym miejscem nie sprawdzono",
        read);
}

// The data a listing decodes only to pass over it, held to the limits a
// test holds the same data to, against the archive's length.
struct PassedData {
    ExtractLimits limits;
    std::uint64_t archive_length = 0;
};

// `passed`: the limits of the data gone through (none: no such limits).
// With a `sink` (a tar's walk only: no row changes once met), each row goes
// to it as it is met rather than into the record.
Status list_walk(TarWalk& walk, StreamFormat format, const ListLimits& limits,
                 ForeignArchive& record, std::string& reading,
                 const std::optional<PassedData>& passed = std::nullopt,
                 StreamEntryCheck* check = nullptr, const StreamRules& rules = {},
                 RowSink* sink = nullptr) {
    if (sink && (format != StreamFormat::tar || rules.hard_links_are_files))
        internal_error("lista tar: wiersze zmieniane po drodze");
    std::size_t handed = 0;  // rows given to the sink
    const auto put = [&](ListingRow row) -> Status {
        if (!sink) {
            record.entries.push_back(std::move(row));
            return {};
        }
        return sink->row(row, handed++);
    };
    ExtractLimits entry_limit;
    entry_limit.max_entries = limits.max_entries;
    std::uint64_t seen = 0;
    std::uint64_t data_bytes = 0;
    LinkHeads<std::vector<std::size_t>> heads;  // the rows of each group
    LastData last;
    std::size_t last_row = 0;  // the row of the file whose data came last
    while (true) {
        VARLO_TRY(struct archive_entry* e, walk.next());
        if (!e) break;
        VARLO_CHECK(check_entry_count(entry_limit, ++seen));
        HardLink link = HardLink::stays_link;
        if (rules.hard_links_are_files && archive_entry_hardlink(e))
            link = hard_link_of(e, format, heads, last);
        const TarKind kind = link == HardLink::stays_link ? kind_of(e) : TarKind::file;
        std::string name = name_of(e);
        std::string path = normalize_entry_name(name);
        const std::uint64_t modified = modified_of(e);
        if (passed) {
            if (Status held = walk.holds_data_of(e); !held) {
                reading = path;
                return held;
            }
            // What the header claims is held before a byte of it is decoded,
            // as a test holds a declared size: a bomb stops at its header.
            constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
            const std::uint64_t size = size_of(e);
            data_bytes = size > MAX - data_bytes ? MAX : data_bytes + size;
            VARLO_CHECK(check_unpacked_bytes(passed->limits, data_bytes, passed->archive_length));
        }
        bool go_on = true;
        if (check) {
            const std::uint64_t size = link == HardLink::shares ? last.size : size_of(e);
            VARLO_TRY(go_on, check->entry(stream_entry(name, kind, size, shares(link))));
            // Brought by the check itself after the stream.
            if (check->leaves_entry()) continue;
            if (std::optional<std::string> own = check->own_name()) {
                name = std::move(*own);
                path = normalize_entry_name(name);
            }
        }
        // The data is gone through here rather than by the next header, so
        // that a stream broken off in it is told apart from a bad header.
        reading = path;
        if (go_on) VARLO_CHECK(walk.skip_data());
        reading.clear();
        if (kind == TarKind::link || kind == TarKind::special) {
            if (format == StreamFormat::cpio)
                if (const auto rows = heads.take_target(e))
                    for (const std::size_t row : *rows) record.entries[row].size = size_of(e);
            VARLO_CHECK(put(kind == TarKind::link ? link_listing_row(name, modified)
                                                  : special_listing_row(name, modified)));
            if (!go_on) break;
            continue;
        }
        ListingRow row;
        row.path = path;
        row.modified = modified;
        const std::size_t index = record.entries.size();
        if (kind == TarKind::dir) {
            // The archive's own root ("./") names nothing.
            if (row.path.empty()) continue;
            row.kind = archive::EntryKind::dir;
            row.attributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            row.size = size_of(e);
            row.attributes = FILE_ATTRIBUTE_ARCHIVE;
            if (link == HardLink::waits) {
                heads.waiting(e)->push_back(index);
            } else if (link == HardLink::completes) {
                std::optional<std::vector<std::size_t>> rows = heads.take_target(e);
                for (const std::size_t r : *rows) record.entries[r].size = row.size;
                last.group_of(e);
                last_row = index;
            } else if (link == HardLink::shares) {
                row.size = record.entries[last_row].size;
            } else if (format != StreamFormat::cpio ||
                       !LinkHeads<std::vector<std::size_t>>::is_head(e) ||
                       !heads.keep(e, std::vector<std::size_t>{index})) {
                last.data_of(e);
                last_row = index;
            }
        }
        VARLO_CHECK(put(std::move(row)));
        if (!go_on) break;
    }
    return {};
}

// The data of the walk's current entry into the target's open file, handed
// on from where the reader holds it; the holes of a sparse member as holes
// (a check sees them as the zeros they stand for).
Status copy_data(TarWalk& walk, ExtractTarget& target, std::vector<std::uint8_t>& zeros,
                 StreamEntryCheck* check) {
    std::uint64_t at = 0;
    const auto fill_to = [&](std::uint64_t to) -> Status {
        if (to <= at) return {};
        // The target holds the hole to the entry's size and the limits
        // before the check goes through its zeros.
        VARLO_CHECK(target.write_hole(to - at));
        for (std::uint64_t seen = at; check && seen < to;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - seen, zeros.size()));
            check->data({zeros.data(), n});
            seen += n;
        }
        at = to;
        return {};
    };
    while (true) {
        std::uint64_t end = 0;
        VARLO_TRY(const std::optional<TarWalk::Piece> piece, walk.next_piece(end));
        if (!piece) return fill_to(end);
        if (piece->offset < at) return CoreError::corrupted("TAR: dane pliku nie po kolei");
        VARLO_CHECK(fill_to(piece->offset));
        if (!piece->bytes.empty()) {
            if (check) check->data(piece->bytes);
            VARLO_CHECK(target.write(piece->bytes));
        }
        at += piece->bytes.size();
    }
}

// `reading` names the file whose data is being read (empty between files).
// Each file takes the read, write and run bits of its mode where `rules`
// say so (a tar of ours or a peer's, a cpio, an ISO with Unix modes);
// otherwise what new files get. A file whose data a check of the archive
// covers that comes after it waits in the target for it
// (ExtractTarget::data_ends_at): in a compressed tar, for the checks of the
// stream up to its end; in a stream bsdtar converts, a file its check left
// to the archive's own reader, for the run to come through.
Status extract_walk(TarWalk& walk, StreamFormat format, ExtractTarget& target,
                    const std::function<Status()>& at_end, std::string& reading,
                    const StreamRules& rules, StreamEntryCheck* check = nullptr) {
    // A file whose data came whole is finished: the tar reader has every
    // byte its header declares. In a stream bsdtar converts, which may make
    // up the end of a file it could not read, a file waits until the stream
    // has gone on past it. On a failure a file not finished is removed; the
    // files finished before it stay.
    bool open = false;
    bool confirmed = false;  // the open file's data passed the check
    // In a compressed tar, the open file's first header and the end of its
    // data: the stretch the stream's checks must cover for it to be
    // confirmed; its name, and those of the files no check covered.
    std::uint64_t entry_at = 0;
    std::uint64_t data_to = 0;
    std::string open_name;
    std::vector<std::string> unconfirmed;
    // The other names of the open file's hard-link group: each is made a
    // copy of it once it is finished.
    std::vector<TargetEntry> copies;
    std::vector<std::uint8_t> zeros(READ_BUFFER);
    // The data of the walk's current entry into the target's new file.
    // `end`: where the stream went on after the file's data.
    const auto finish_open = [&](std::uint64_t end) -> Status {
        if (!open) return {};
        open = false;
        // A stretch of an xz stream or zstd frame without a check we verify
        // in its headers or data leaves the file unconfirmed, as a plain
        // tar's are; the stream's checks confirm the others.
        const bool unchecked =
            walk.checked_stream() && !confirmed && !walk.checks_cover(entry_at, data_to);
        if (walk.checked_stream()) {
            target.data_ends_at(end);
            // The checks reaching its end confirm it, unless none covers it.
            walk.files_end_at(end, unchecked ? 0 : 1 + copies.size());
        } else if (check && check->awaits_check())
            target.data_ends_at(check->awaited_end());
        if (unchecked) target.data_unchecked();
        if (walk.checked_stream() && !unchecked) confirmed = true;
        const std::uint64_t counted = target.report().files;
        VARLO_TRY(const std::string digest, target.finish_file());
        (void)digest;
        if (unchecked && target.report().files > counted) unconfirmed.push_back(open_name);
        if (confirmed) target.count_verified();
        confirmed = false;
        // Each copy waits for the checks its file waits for.
        for (const TargetEntry& copy : copies) VARLO_CHECK(target.copy_last_file(copy));
        copies.clear();
        if (walk.checked_stream()) VARLO_CHECK(target.checks_passed(walk.checked()));
        return {};
    };
    const auto write = [&](const TargetEntry& entry) -> Status {
        VARLO_CHECK(target.begin_file(entry));
        reading = normalize_entry_name(entry.name);
        VARLO_CHECK(copy_data(walk, target, zeros, check));
        data_to = walk.read_position();
        if (check) {
            VARLO_TRY(confirmed, check->end_file());
        }
        open_name = std::move(reading);
        reading.clear();
        open = true;
        // Its data ends where the reading stands.
        if (!check) return finish_open(walk.read_position());
        return {};
    };
    LastData last;
    // The check sees each entry with no file open, and may give it the name
    // it is shown by; true when it leaves the entry to bring itself.
    const auto show = [&](struct archive_entry* e, std::string& name, TarKind kind,
                          HardLink link) -> Result<bool> {
        if (!check) return false;
        const std::uint64_t size = link == HardLink::shares ? last.size : size_of(e);
        VARLO_TRY(const bool go_on, check->entry(stream_entry(name, kind, size, shares(link))));
        if (!go_on) internal_error("rozpakowanie: sprawdzenie zatrzymało strumień");
        if (check->leaves_entry()) return true;
        if (std::optional<std::string> own = check->own_name()) name = std::move(*own);
        return false;
    };
    // A cpio file whose data has yet to come, with the names that wait
    // for it with it.
    struct Group {
        TargetEntry file;
        std::vector<TargetEntry> names;
    };
    LinkHeads<Group> heads;
    while (true) {
        VARLO_TRY(struct archive_entry* e, walk.next());
        if (!e) {
            if (at_end) VARLO_CHECK(at_end());
            // The stream came through to its end: every check passed;
            // where its reading stopped after the end mark, the checks up
            // to the mark are those that cover the files.
            const std::uint64_t ends = walk.unread_from() ? walk.end_mark() : 0;
            VARLO_CHECK(finish_open(ends));
            // Groups whose data never came (the stream came through whole)
            // are as empty as they were stored.
            for (Group& group : heads.left()) {
                VARLO_CHECK(target.begin_file(group.file));
                open = true;
                copies = std::move(group.names);
                VARLO_CHECK(finish_open(ends));
            }
            if (const std::optional<std::uint64_t> passed = walk.passed_over())
                target.report().warnings.push_back(passed_over_note(*passed));
            // Where no file was confirmed the summary's own line says so of
            // them all; a warning for each file would only repeat it, thousands of
            // times in a large archive.
            if (target.report().verified > 0)
                for (const std::string& name : unconfirmed)
                    target.report().warnings.push_back(unchecked_note(walk.label(), name));
            return {};
        }
        VARLO_CHECK(finish_open(walk.header_position()));
        entry_at = walk.header_position();
        HardLink link = HardLink::stays_link;
        if (rules.hard_links_are_files && archive_entry_hardlink(e))
            link = hard_link_of(e, format, heads, last);
        const TarKind kind = link == HardLink::stays_link ? kind_of(e) : TarKind::file;
        TargetEntry entry;
        entry.name = name_of(e);
        entry.modified = modified_of(e);
        VARLO_TRY(const bool left, show(e, entry.name, kind, link));
        if (left) continue;
        if (kind == TarKind::dir) {
            entry.kind = TargetEntry::Kind::dir;
            VARLO_CHECK(target.add_dir(entry));
            continue;
        }
        if (kind == TarKind::special) {
            entry.kind = TargetEntry::Kind::special;
            VARLO_CHECK(target.add_link(entry));
            continue;
        }
        if (kind == TarKind::link) {
            std::optional<Group> group;
            if (format == StreamFormat::cpio) group = heads.take_target(e);
            entry.kind = TargetEntry::Kind::link;
            VARLO_CHECK(target.add_link(entry));
            if (group) {
                group->file.size = size_of(e);
                VARLO_CHECK(write(group->file));
            }
            continue;
        }
        // The size the reader reports: for a sparse member the whole file
        // with its holes, not the stored data.
        if (archive_entry_size_is_set(e)) {
            entry.size = size_of(e);
            if (Status held = walk.holds_data_of(e); !held) {
                reading = normalize_entry_name(entry.name);
                return held;
            }
        }
        entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
        entry.permissions = permissions_of(e, rules);
        if (link == HardLink::waits) {
            heads.waiting(e)->names.push_back(std::move(entry));
        } else if (link == HardLink::completes) {
            // The data goes to the group's file, the first of its names.
            std::optional<Group> group = heads.take_target(e);
            group->file.size = entry.size;
            copies = std::move(group->names);
            copies.push_back(std::move(entry));
            last.group_of(e);
            VARLO_CHECK(write(group->file));
        } else if (link == HardLink::shares) {
            VARLO_CHECK(target.copy_last_file(entry));
        } else if (format != StreamFormat::cpio || !LinkHeads<Group>::is_head(e) ||
                   !heads.keep(e, Group{entry, {}})) {
            last.data_of(e);
            VARLO_CHECK(write(entry));
        }
    }
}

// The rows of a listing's walk to `sink`, begun with the first of them (or,
// where the walk came through without one, at its end): a walk refused at
// its first entry, where a bomb's claim is met as its stream is decoded,
// shows nothing of the archive, as an archive refused on opening does.
class RowsFromFirst final : public RowSink {
public:
    RowsFromFirst(RowSink& sink, const OpenedArchive& archive) : sink_(sink), archive_(archive) {}
    Status begin(const OpenedArchive&) override { return started(); }
    Status row(const ListingRow& row, std::size_t index) override {
        VARLO_CHECK(started());
        return sink_.row(row, index);
    }
    bool takes_held_rows() const override { return sink_.takes_held_rows(); }
    // The sink begun with the archive, once.
    Status started() {
        if (begun_) return {};
        begun_ = true;
        return sink_.begin(archive_);
    }

private:
    RowSink& sink_;
    const OpenedArchive& archive_;
    bool begun_ = false;
};

// Lanes that make and write the files of a walk on `threads` threads: a
// few suffice to keep up with one walking thread (each file costs a lane
// some system calls and a copy into the page cache).
std::uint64_t writing_lanes(std::uint64_t threads) {
    return std::clamp<std::uint64_t>(threads / 2, 1, 4);
}
// Bytes of the files' data on their way to the lanes at most.
constexpr std::uint64_t LANE_BUDGET = std::uint64_t{32} << 20;
// What the decoding of a listing holds at once: a few blocks of xz's
// default size ahead of the walk, their compressed form beside them.
constexpr std::uint64_t LISTING_MEMORY = std::uint64_t{64} << 20;

class TarFamilyReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path&, ArchiveFormat format) const override {
        return unencrypted_info(format);
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials&,
                               const ListLimits& limits) const override {
        return walked(path, format, limits, nullptr);
    }

    Result<OpenedArchive> open_listing(const fs::path& path, ArchiveFormat format,
                                       const Credentials&, const ListLimits& limits,
                                       RowSink& sink) const override {
        return walked(path, format, limits, &sink);
    }

private:
    // The archive walked for its rows: into its record, or each to `sink`
    // as it is met (the record then keeps none).
    static Result<OpenedArchive> walked(const fs::path& path, ArchiveFormat format,
                                        const ListLimits& limits, RowSink* sink) {
        ForeignArchive record = new_foreign_archive(path, format, nullptr);
        // Its headers lie between its data: the listing decodes all of it,
        // and holds it to the limits of a test, so that a bomb ends as soon.
        PassedData passed;
        passed.limits.max_ratio = limits.max_ratio;
        passed.limits.ratio_floor = limits.data_ratio_floor;
        passed.limits.max_entries = limits.max_entries;
        passed.archive_length = archive_parts_length(path);
        // Listing reads the whole stream, as a test does: it uses every
        // processor the same way (the rows do not depend on it), but its
        // walk is slower than the decoding of many small entries, so the
        // blocks decoded ahead of it are held to LISTING_MEMORY.
        VARLO_TRY(
            TarWalk walk,
            TarWalk::open(path, format, thread_count(ExtractLimits{}), limits.cancel,
                          declared_limit(passed.limits, passed.archive_length), LISTING_MEMORY));
        walk.stop_at_end();
        std::string reading;
        // It shows how far its reading of the stream got.
        const std::shared_ptr<ProgressGauge> gauge = walk.gauge();
        const auto shown = [&](bool whole) {
            Progress p{reading, whole ? gauge->total : gauge->shown(), gauge->total,
                       gauge->threads.load(), ProgressPhase::scanning};
            p.counts_archive = gauge->counts_archive;
            (*limits.progress)(p);
        };
        const bool told = limits.progress && *limits.progress && gauge;
        if (told) {
            shown(false);
            walk.on_piece([&] { shown(false); });
        }
        // What the rows are shown beside: the archive before its rows.
        const OpenedArchive shown_archive(new_foreign_archive(path, format, nullptr));
        std::optional<RowsFromFirst> rows;
        if (sink) rows.emplace(*sink, shown_archive);
        if (auto listed = list_walk(walk, StreamFormat::tar, limits, record, reading, passed,
                                    nullptr, {}, rows ? &*rows : nullptr);
            !listed) {
            walk.read_to_check(listed.error(), passed.limits, passed.archive_length);
            return walk.naming(std::move(listed).error(), reading);
        }
        if (rows) VARLO_CHECK(rows->started());
        if (told) shown(true);
        if (const std::optional<std::uint64_t> bytes = walk.passed_over())
            record.notes.push_back(passed_over_note(*bytes));
        if (walk.unread_from()) record.notes.push_back(unread_tail_note());
        return OpenedArchive(std::move(record));
    }

public:
    // The rows lie between the data: read through, the archive is walked
    // once, as extraction meets its entries.
    Result<OpenedArchive> open_to_read_through(const fs::path& path, ArchiveFormat format,
                                               const Credentials&,
                                               const ListLimits&) const override {
        return OpenedArchive(new_foreign_archive(path, format, nullptr));
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        // One pass: the stream is decoded (on threads of its own), walked
        // and written together, so damage shows only where the decoding
        // reaches it; what came whole before it stays. Progress is the
        // stream's: no listing told a total.
        const std::uint64_t threads = thread_count(limits);
        const std::uint64_t length = opened_length(opened);
        VARLO_TRY(TarWalk walk, TarWalk::open(opened.path(), opened.format(), threads, &cancel,
                                              declared_limit(limits, length)));
        // A plain tar has no check to reach past its end.
        if (opened.format() == ArchiveFormat::tar)
            walk.stop_at_end();
        else
            walk.read_tail_within(declared_limit(limits, length));
        target.measure_by(walk.gauge());
        // Files are made and written on lanes while this thread walks the
        // stream and places the names in its order: their system calls, not
        // the decoding, held the walk back. On one thread too: its decoding
        // is one thread's, beside which a piped peer's tar writes as well.
        std::optional<LaneRun> lanes;
        if (target.report().destination)
            lanes.emplace(writing_lanes(threads), target.lane_writer(), LANE_BUDGET);
        if (lanes) target.write_on(&lanes->lanes());
        std::string reading;
        StreamRules own_modes;
        own_modes.modes = true;
        Status done = extract_walk(walk, StreamFormat::tar, target, {}, reading, own_modes);
        // Whatever was handed to the lanes is written (or, cut off by a
        // failure, taken back) before the target goes on.
        Status written = lanes ? lanes->close() : Status();
        target.write_on(nullptr);
        if (!done) {
            // The files that wait for checks the run did not come through:
            // where the stream's data failed, every one it covered goes.
            walk.read_to_check(done.error(), limits, length);
            (void)target.checks_stopped(walk.checked(), walk.damaged());
            return walk.naming(std::move(done).error(), reading);
        }
        VARLO_CHECK(std::move(written));
        if (const std::optional<std::uint64_t> read = walk.unread_from()) {
            if (opened.format() == ArchiveFormat::tar) {
                target.report().warnings.push_back(unread_tail_note());
                return {};
            }
            // The checks after the last one passed were never reached: the
            // files they cover stay unconfirmed.
            VARLO_CHECK(target.checks_stopped(walk.checked(), false));
            target.report().verified = std::min(target.report().verified, walk.covered_files());
            target.report().unconfirmed = target.report().files - target.report().verified;
            target.report().warnings.push_back(cut_tail_note(*read));
            return {};
        }
        return {};
    }
};

// The decoder of a compressed format over the parts, on the calling thread
// (bzip2 with its blocks on the block pipeline), telling `watch` and
// `failed_check`; `ends_at_foreign_bytes` as the gzip and bzip2 decoders
// take it.
Result<std::unique_ptr<ByteReader>> open_decoder(const fs::path& path, ArchiveFormat format,
                                                 std::uint64_t threads,
                                                 FailedCheckStart* failed_check, StreamWatch* watch,
                                                 bool ends_at_foreign_bytes);

// A decoded stream that counts what it hands on into a gauge of unpacked
// bytes.
class GaugedStream final : public ByteReader {
public:
    GaugedStream(std::unique_ptr<ByteReader> inner, std::shared_ptr<ProgressGauge> gauge)
        : inner_(std::move(inner)), gauge_(std::move(gauge)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        VARLO_TRY(const std::size_t got, inner_->read(buf));
        handed_ += got;
        gauge_->reach(handed_);
        return got;
    }

private:
    std::unique_ptr<ByteReader> inner_;
    std::shared_ptr<ProgressGauge> gauge_;
    std::uint64_t handed_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> open_tar_stream(const fs::path& path, ArchiveFormat format,
                                                    std::uint64_t threads,
                                                    FailedCheckStart* failed_check,
                                                    StreamWatch* watch) {
    switch (format) {
        case ArchiveFormat::tar:
        case ArchiveFormat::tar_gz:
        case ArchiveFormat::gz:
        case ArchiveFormat::tar_bz2:
        case ArchiveFormat::bz2:
        case ArchiveFormat::tar_xz:
        case ArchiveFormat::xz:
        case ArchiveFormat::tar_zst:
        case ArchiveFormat::zst: break;
        default:
            return CoreError::unsupported(
                fmt::format("{} nie jest formatem tar", format_label(format)));
    }
    // The total the file tells before a byte is decoded: what the plain
    // tar holds, what an xz index or the zstd frames say they decode to;
    // else (gzip, bzip2, a stream that does not say) the archive's own
    // bytes, against which its reading is measured.
    const auto measured = [&](std::unique_ptr<ByteReader> stream) -> std::unique_ptr<ByteReader> {
        if (!watch || watch->gauge->counts_archive) return stream;
        return std::make_unique<GaugedStream>(std::move(stream), watch->gauge);
    };
    const auto by_archive = [&](const VolumeReader& parts) {
        watch->gauge->counts_archive = true;
        watch->gauge->total = parts.length();
    };
    if (format == ArchiveFormat::tar) {
        VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
        if (watch) watch->gauge->total = parts.length();
        return measured(std::make_unique<BufferedParts>(std::move(parts)));
    }
    if (format == ArchiveFormat::tar_xz || format == ArchiveFormat::xz) {
        VARLO_TRY(auto blocks, parallel_xz_reader(path, threads, failed_check, watch));
        if (blocks) return measured(std::move(blocks));
    }
    if (format == ArchiveFormat::tar_zst || format == ArchiveFormat::zst) {
        bool wide = true;
        if (watch) {
            VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
            if (const std::optional<std::uint64_t> size = zstd_content_size(parts)) {
                // What the frames declare is held to the reader's limits
                // before a frame is decoded (the stream fails, or is
                // decoded lean).
                VARLO_TRY(wide, watch->wide_within_limits(*size));
                watch->gauge->total = *size;
            } else {
                by_archive(parts);
            }
        }
        VARLO_TRY(auto frames, parallel_zstd_reader(path, wide ? threads : 1, failed_check, watch));
        if (!wide && threads > 1) frames = read_ahead(std::move(frames));
        return measured(std::move(frames));
    }
    if (watch) {
        VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
        by_archive(parts);
    }
    // A tar's stream may be followed by bytes that are no member (tape
    // padding, a mail footer): its walk decides whether the archive had
    // ended before them. A single compressed file has no such end of its own.
    const bool tar = format == ArchiveFormat::tar_gz || format == ArchiveFormat::tar_bz2;
    if (threads > 1 && (format == ArchiveFormat::tar_gz || format == ArchiveFormat::gz)) {
        VARLO_TRY(auto members,
                  parallel_gzip_reader([path, watch]() { return open_watched(path, watch); },
                                       threads, nullptr, watch, tar, failed_check));
        if (members) return members;
    }
    VARLO_TRY(std::unique_ptr<ByteReader> decoded,
              open_decoder(path, format, threads, failed_check, watch, tar));
    // BZip2 blocks already decode on the pipeline, apart from the tar walk.
    if (threads > 1 && format != ArchiveFormat::tar_bz2 && format != ArchiveFormat::bz2) {
        // The decoding runs ahead of the tar walk and the writing of files,
        // on a thread of its own.
        return read_ahead(std::move(decoded));
    }
    return decoded;
}

namespace {

Result<std::unique_ptr<ByteReader>> open_decoder(const fs::path& path, ArchiveFormat format,
                                                 std::uint64_t threads,
                                                 FailedCheckStart* failed_check, StreamWatch* watch,
                                                 bool ends_at_foreign_bytes) {
    VARLO_TRY(VolumeReader parts, open_watched(path, watch));
    switch (format) {
        case ArchiveFormat::tar_gz:
        case ArchiveFormat::gz: {
            VARLO_TRY(GzipDecoder d, GzipDecoder::create(ends_at_foreign_bytes));
            return decoding(std::move(parts), std::move(d), watch, failed_check);
        }
        case ArchiveFormat::tar_bz2:
        case ArchiveFormat::bz2: {
            auto serial = [path, watch,
                           ends_at_foreign_bytes]() -> Result<std::unique_ptr<ByteReader>> {
                VARLO_TRY(VolumeReader again, open_watched(path, watch));
                VARLO_TRY(Bzip2Decoder d, Bzip2Decoder::create(ends_at_foreign_bytes));
                return decoding(std::move(again), std::move(d), watch);
            };
            // On one thread too the blocks are told apart, so that what
            // their checks confirm does not depend on the threads.
            const auto t = static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, 64));
            const std::uint64_t memory =
                watch ? watch->held_memory(DECODING_MEMORY) : DECODING_MEMORY;
            return bzip2_parallel_reader(std::move(parts), t, std::move(serial), memory, watch,
                                         failed_check);
        }
        case ArchiveFormat::tar_xz:
        case ArchiveFormat::xz:
            // Without an index to plan from, block by block in order, each
            // block's check told as it passes.
            return xz_streams_reader(std::move(parts), failed_check, watch);
        default: {
            VARLO_TRY(ZstdDecoder d, ZstdDecoder::create());
            return decoding(std::move(parts), std::move(d), watch);
        }
    }
}

}  // namespace

Status list_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                           const ListLimits& limits, ForeignArchive& record, std::string& reading,
                           StreamEntryCheck* check, const StreamRules& rules) {
    VARLO_TRY(TarWalk walk, TarWalk::over(std::move(stream), format, limits.cancel));
    return list_walk(walk, format, limits, record, reading, std::nullopt, check, rules);
}

Status extract_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                              ExtractTarget& target, const CancelFlag& cancel,
                              const std::function<Status()>& at_end, std::string& reading,
                              StreamEntryCheck* check, const StreamRules& rules) {
    VARLO_TRY(TarWalk walk, TarWalk::over(std::move(stream), format, &cancel));
    // A hard link may be a copy of the file before it.
    if (rules.hard_links_are_files) target.allow_copies();
    return extract_walk(walk, format, target, at_end, reading, rules, check);
}

std::shared_ptr<const FormatReader> tar_family_reader() {
    static const auto reader = std::make_shared<const TarFamilyReader>();
    return reader;
}

namespace {

constexpr std::array<std::uint8_t, 5> USTAR_MAGIC = {'u', 's', 't', 'a', 'r'};

// A tar-family row: its extension and word, its further names and its
// content type.
struct TarFamilyFacts {
    ArchiveFormat format;
    std::string_view extension;
    std::string_view word;
    std::vector<std::string_view> aliases;
    std::string_view mime;
};

const std::vector<TarFamilyFacts>& tar_family_facts() {
    static const std::vector<TarFamilyFacts> facts = {
        {ArchiveFormat::tar_gz, "tar.gz", "tar.gz", {"tgz", "targz"}, "application/x-compressed-tar"},
        {ArchiveFormat::tar_bz2, "tar.bz2", "tar.bz2", {"tbz2", "tarbz2"}, "application/x-bzip-compressed-tar"},
        {ArchiveFormat::tar_xz, "tar.xz", "tar.xz", {"txz", "tarxz"}, "application/x-xz-compressed-tar"},
        {ArchiveFormat::tar_zst, "tar.zst", "tar.zst", {"tzst", "tarzst"}, "application/x-zstd-compressed-tar"},
        {ArchiveFormat::tar, "tar", "tar", {}, "application/x-tar"},
    };
    return facts;
}

}  // namespace

// Whether the file starts with a tar header that its checksum alone shows
// (an old-style tar carries no "ustar" mark): the octal number in the field
// at 148 (spaces before it, a NUL or space after) equals the sum of the
// header's 512 bytes with that field counted as spaces, taken unsigned or,
// as some old writers summed them, signed.
bool old_style_tar_start(std::span<const std::uint8_t> head) {
    constexpr std::size_t HEADER = 512, SUM_AT = 148, SUM_SIZE = 8;
    if (head.size() < HEADER) return false;
    const auto field = head.subspan(SUM_AT, SUM_SIZE);
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    std::uint32_t stored = 0;
    const std::size_t digits = i;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i)
        stored = stored * 8 + (field[i] - '0');
    if (i == digits) return false;
    for (; i < field.size(); ++i)
        if (field[i] != 0 && field[i] != ' ') return false;
    std::uint32_t sum = 0;
    std::int32_t signed_sum = 0;
    for (std::size_t k = 0; k < HEADER; ++k) {
        const std::uint8_t b = k >= SUM_AT && k < SUM_AT + SUM_SIZE ? ' ' : head[k];
        sum += b;
        signed_sum += static_cast<std::int8_t>(b);
    }
    return stored == sum || static_cast<std::int32_t>(stored) == signed_sum;
}

bool unmarked_tar_start(std::span<const std::uint8_t> head) {
    if (signatures::kind_of(head)) return false;
    return old_style_tar_start(head) && head[0] != 0;
}

FormatRow tar_family_row(ArchiveFormat format) {
    const auto& facts = tar_family_facts();
    const auto one = std::find_if(facts.begin(), facts.end(),
                                  [&](const TarFamilyFacts& f) { return f.format == format; });
    if (one == facts.end()) return basic_row(format);
    FormatRow row = basic_row(format, one->extension, {one->word});
    row.aliases = one->aliases;
    row.mime = one->mime;
    if (format == ArchiveFormat::tar) {
        // Only the plain tar is known by its header; a compressed one is
        // found by its stream's row (core/formats/tar/single_stream.h).
        row.magic = {{257, USTAR_MAGIC}};
        // An old-style tar is a tar only by its name, but never the ZIP
        // that may end it as its last member.
        row.start_shows = old_style_tar_start;
        row.extensions = {"tar"};
    }
    row.reader = tar_family_reader();
    row.writer = tar_family_writer();
    return row;
}

}  // namespace varlo
