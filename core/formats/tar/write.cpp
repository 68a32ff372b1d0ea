#include "core/formats/tar/write.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <lzma.h>
// The size estimate of a compression context is of the advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/base/crc32.h"
#include "core/base/times.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/platform/system.h"

namespace varlo {

namespace {

constexpr std::size_t RECORD = 512;

using TarRecord = std::array<std::uint8_t, RECORD>;

// Field offsets and lengths of a 512-byte header.
enum : std::size_t {
    F_NAME = 0,
    F_MODE = 100,
    F_UID = 108,
    F_GID = 116,
    F_SIZE = 124,
    F_MTIME = 136,
    F_CHKSUM = 148,
    F_TYPE = 156,
    F_MAGIC = 257,
    F_VERSION = 263,
};

void put_bytes(TarRecord& h, std::size_t at, std::string_view bytes) {
    std::memcpy(h.data() + at, bytes.data(), bytes.size());
}

// Octal digits in all but the last byte of the field, then NUL; a value too
// large for them goes into the whole field big-endian with the top bit of the
// first byte set (base-256, as GNU tar and libarchive read it).
void put_number(TarRecord& h, std::size_t at, std::size_t len, std::uint64_t value) {
    const std::size_t digits = len - 1;
    if (digits * 3 >= 64 || value < (std::uint64_t{1} << (3 * digits))) {
        for (std::size_t i = digits; i-- > 0;) {
            h[at + i] = static_cast<std::uint8_t>('0' + (value & 7));
            value >>= 3;
        }
        h[at + digits] = 0;
        return;
    }
    for (std::size_t i = len; i-- > 0;) {
        h[at + i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    h[at] |= 0x80;
}

void put_checksum(TarRecord& h) {
    std::memset(h.data() + F_CHKSUM, ' ', 8);
    std::uint32_t sum = 0;
    for (std::uint8_t b : h) sum += b;
    put_number(h, F_CHKSUM, 8, sum);
}

void put_gnu_magic(TarRecord& h) {
    put_bytes(h, F_MAGIC, std::string_view("ustar ", 6));
    put_bytes(h, F_VERSION, std::string_view(" \0", 2));
}

// Headers hold no time before 1970 (nor "no time", 0): those are written as 1970.
std::uint64_t unix_seconds(std::uint64_t filetime) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(unix_from_filetime(filetime), 0));
}

std::uint64_t decimal_digits(std::uint64_t n) {
    std::uint64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// The first `limit` bytes of a UTF-8 name, without a character cut in two.
std::string_view utf8_prefix(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

bool has_non_ascii(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; });
}

// Accumulates the tar stream and hands it on in blocks of exactly
// `block_size` bytes; only the producer thread touches it.
class BlockWriter {
public:
    BlockWriter(std::uint64_t block_size, BlockSender& sender)
        : block_size_(static_cast<std::size_t>(block_size)), sender_(sender) {
        if (block_size_ == 0) internal_error("blok 0 B");
        buffer_ = fresh_block();
    }

    Status write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), block_size_ - buffer_.size());
            buffer_.append(bytes.first(take));
            bytes = bytes.subspan(take);
            written_ += take;
            VARLO_CHECK(cut());
        }
        return {};
    }

    // Reads at most `n` bytes of `file` straight into the block being filled:
    // a file's data reaches the output without a copy in between (plain tar
    // hands the block on as it is), and the room it is read into is not
    // cleared first. Returns the bytes read, 0 at the file's end.
    Result<std::size_t> read_from(platform::FileHandle& file, std::uint64_t n) {
        const std::size_t at = buffer_.size();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, block_size_ - at));
        buffer_.resize(at + want);
        auto got = file.read_some(buffer_.data() + at, want);
        buffer_.resize(at + (got ? *got : 0));
        if (!got) return std::move(got).error();
        written_ += *got;
        VARLO_CHECK(cut());
        return *got;
    }

    Status zeros(std::uint64_t n) {
        while (n > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, block_size_ - buffer_.size()));
            const std::size_t at = buffer_.size();
            buffer_.resize(at + take);
            std::memset(buffer_.data() + at, 0, take);
            n -= take;
            written_ += take;
            VARLO_CHECK(cut());
        }
        return {};
    }

    // Zero bytes up to the next record boundary.
    Status pad() { return zeros((RECORD - written_ % RECORD) % RECORD); }

    // Hands the last short block on; nothing when the stream ended on a cut.
    Status finish() {
        if (buffer_.empty()) return {};
        return sender_.send_block(std::exchange(buffer_, BlockBuffer()));
    }

    std::uint64_t written() const { return written_; }

private:
    Status cut() {
        if (buffer_.size() < block_size_) return {};
        BlockBuffer block = std::exchange(buffer_, fresh_block());
        return sender_.send_block(std::move(block));
    }

    // An empty block with room for a whole one, from the run's buffers.
    BlockBuffer fresh_block() {
        BlockBuffer b = sender_.buffer(block_size_);
        b.clear();
        return b;
    }

    std::size_t block_size_;
    BlockSender& sender_;
    BlockBuffer buffer_;
    std::uint64_t written_ = 0;
};

Status write_header(BlockWriter& out, const TarRecord& h) {
    return out.write(h);
}

// The PAX extended header that carries a non-ASCII name whole ("path").
Status write_pax_path(BlockWriter& out, std::string_view name) {
    const std::uint64_t body_len = 1 + 5 + name.size() + 1;  // " path=" name "\n"
    const std::uint64_t n = tar_detail::pax_record_length(body_len);
    std::string record = fmt::format("{} path=", n);
    record.append(name);
    record.push_back('\n');

    TarRecord h{};
    put_bytes(h, F_NAME, "PaxHeaders/varlo");
    put_number(h, F_MODE, 8, 0644);
    put_number(h, F_SIZE, 12, record.size());
    put_number(h, F_MTIME, 12, 0);
    h[F_TYPE] = 'x';
    put_bytes(h, F_MAGIC, std::string_view("ustar\0", 6));
    put_bytes(h, F_VERSION, "00");
    put_checksum(h);
    VARLO_CHECK(write_header(out, h));
    VARLO_CHECK(out.write({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()}));
    return out.pad();
}

// The GNU long-name entry that carries a name of more than 100 bytes.
Status write_long_name(BlockWriter& out, std::string_view name) {
    TarRecord h{};
    put_bytes(h, F_NAME, "././@LongLink");
    put_number(h, F_MODE, 8, 0644);
    put_number(h, F_UID, 8, 0);
    put_number(h, F_GID, 8, 0);
    put_number(h, F_SIZE, 12, name.size() + 1);
    put_number(h, F_MTIME, 12, 0);
    h[F_TYPE] = 'L';
    put_gnu_magic(h);
    put_checksum(h);
    VARLO_CHECK(write_header(out, h));
    VARLO_CHECK(out.write({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
    VARLO_CHECK(out.zeros(1));
    return out.pad();
}

CoreError entry_failure(const InputItem& item, const CoreError& error) {
    // The run stopping (a cancellation, a failure elsewhere) is told as
    // itself, not as a file that changed.
    if (error.kind() == ErrorKind::cancelled) return error.clone();
    const IoError* io = error.io_error();
    return CoreError::invalid_input(fmt::format("{}: {} (plik zmienił się w trakcie pakowania?)",
                                                item.name, io ? io->text() : error.message()));
}

// Copies exactly `item.size` bytes of the open file into the stream: a file
// that has fewer is filled with zero bytes, one that has more is cut there;
// either way it is reported as changed. Returns whether it changed;
// `copied` receives the bytes that came from the file.
Result<bool> copy_data(const InputItem& item, platform::FileHandle& file, BlockWriter& out,
                       std::uint64_t& copied) {
    std::uint64_t left = item.size;
    while (left > 0) {
        auto got = out.read_from(file, left);
        if (!got) return entry_failure(item, got.error());
        if (*got == 0) break;  // the file is shorter than when it was listed
        left -= *got;
    }
    copied = item.size - left;
    bool changed = left > 0;
    if (changed) {
        VARLO_CHECK(out.zeros(left));
    } else {
        // One byte more tells a file that grew; it is never written.
        std::uint8_t probe = 0;
        auto more = file.read_some(&probe, 1);
        if (!more) return entry_failure(item, more.error());
        changed = *more > 0;
    }
    VARLO_CHECK(out.pad());
    return changed;
}

// ---------------------------------------------------------------------------
// Encoders, one of each kind per worker.

struct DeflateEncoder {
    explicit DeflateEncoder(int level) : c(libdeflate_alloc_compressor(level)) {}
    ~DeflateEncoder() { libdeflate_free_compressor(c); }
    DeflateEncoder(const DeflateEncoder&) = delete;
    DeflateEncoder& operator=(const DeflateEncoder&) = delete;
    libdeflate_compressor* c;
};

struct XzEncoder {
    XzEncoder() = default;
    ~XzEncoder() { lzma_end(&strm); }
    XzEncoder(const XzEncoder&) = delete;
    XzEncoder& operator=(const XzEncoder&) = delete;
    lzma_stream strm = LZMA_STREAM_INIT;
};

struct ZstdEncoder {
    ZstdEncoder() : c(ZSTD_createCCtx()) {}
    ~ZstdEncoder() { ZSTD_freeCCtx(c); }
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;
    ZSTD_CCtx* c;
};

int deflate_level(Level level) {
    switch (level) {
        case Level::store:
        case Level::fast:
            return 1;
        case Level::normal:
            return 6;
        case Level::max:
            return 9;
    }
    return 6;
}

// The gzip header's XFL byte: 4 for the fastest level, 2 for the strongest.
std::uint8_t gzip_xfl(Level level) {
    switch (deflate_level(level)) {
        case 1:
            return 4;
        case 9:
            return 2;
        default:
            return 0;
    }
}

int bzip2_block_digit(Level level) {
    return level == Level::max ? 9 : level == Level::normal ? 6 : 1;
}

std::uint32_t xz_preset(Level level) {
    return level == Level::max ? 9 : level == Level::normal ? 6 : 1;
}

int zstd_tar_level(Level level) {
    return level == Level::max ? 19 : level == Level::normal ? 6 : 1;
}

// One gzip member: fixed header without name or time, raw deflate, CRC-32
// and length.
Result<BlockOutput> gzip_member(DeflateEncoder& enc, Level level, const BlockJob& job) {
    const std::span<const std::uint8_t> in(job.data);
    const std::size_t bound = libdeflate_deflate_compress_bound(enc.c, in.size());
    BlockBuffer out = job.buffer(10 + bound + 8);
    const std::uint8_t head[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, gzip_xfl(level), 0xFF};
    std::memcpy(out.data(), head, sizeof head);
    const std::size_t n =
        libdeflate_deflate_compress(enc.c, in.data(), in.size(), out.data() + 10, bound);
    if (n == 0) return CoreError::io_condition("deflate: za mały bufor wyjściowy");
    put_u32(out.data() + 10 + n, crc32_update(0, in));
    put_u32(out.data() + 14 + n, static_cast<std::uint32_t>(in.size()));
    out.resize(10 + n + 8);
    return BlockOutput{std::move(out), in.size()};
}

// One complete bzip2 stream. bzip2 has no reset: its state is set up for
// each block, which costs nothing next to the block's compression.
Result<BlockOutput> bzip2_stream(Level level, const BlockJob& job) {
    const std::span<const std::uint8_t> in(job.data);
    BlockBuffer out = job.buffer(in.size() + in.size() / 100 + 600);
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, bzip2_block_digit(level), 0, 0) != BZ_OK) internal_error("bzip2");
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    s.avail_in = static_cast<unsigned>(in.size());
    s.next_out = reinterpret_cast<char*>(out.data());
    s.avail_out = static_cast<unsigned>(out.size());
    int ret;
    do {
        ret = BZ2_bzCompress(&s, BZ_FINISH);
    } while (ret == BZ_FINISH_OK && s.avail_out > 0);
    if (ret != BZ_STREAM_END) internal_error("bzip2");
    out.resize(out.size() - s.avail_out);
    BZ2_bzCompressEnd(&s);
    return BlockOutput{std::move(out), in.size()};
}

std::string lzma_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "brak pamięci";
        case LZMA_MEMLIMIT_ERROR:
            return "przekroczony limit pamięci";
        case LZMA_OPTIONS_ERROR:
            return "nieobsługiwane ustawienia";
        case LZMA_BUF_ERROR:
            return "za mały bufor wyjściowy";
        default:
            return fmt::format("błąd kodera ({})", static_cast<int>(ret));
    }
}

// One complete xz stream (LZMA2, CRC64). Starting the encoder again on the
// same stream keeps its allocation and resets its state.
Result<BlockOutput> xz_stream(XzEncoder& enc, Level level, const BlockJob& job) {
    const std::span<const std::uint8_t> in(job.data);
    lzma_ret ret = lzma_easy_encoder(&enc.strm, xz_preset(level), LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) return CoreError::invalid_input("xz: " + lzma_text(ret));
    BlockBuffer out = job.buffer(lzma_stream_buffer_bound(in.size()));
    enc.strm.next_in = in.data();
    enc.strm.avail_in = in.size();
    enc.strm.next_out = out.data();
    enc.strm.avail_out = out.size();
    do {
        ret = lzma_code(&enc.strm, LZMA_FINISH);
    } while (ret == LZMA_OK && enc.strm.avail_out > 0);
    if (ret != LZMA_STREAM_END) return CoreError::invalid_input("xz: " + lzma_text(ret));
    out.resize(out.size() - enc.strm.avail_out);
    return BlockOutput{std::move(out), in.size()};
}

// One zstd frame with the content size and the content checksum, so that
// testing a tar.zst checks its data.
Result<BlockOutput> zstd_frame(ZstdEncoder& enc, const BlockJob& job) {
    const std::span<const std::uint8_t> in(job.data);
    BlockBuffer out = job.buffer(ZSTD_compressBound(in.size()));
    const std::size_t n = ZSTD_compress2(enc.c, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n))
        return CoreError::io_condition(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return BlockOutput{std::move(out), in.size()};
}

}  // namespace

namespace tar_detail {

std::array<std::uint8_t, 512> entry_header(std::string_view name, bool is_dir, std::uint64_t size,
                                           std::uint64_t modified,
                                           std::optional<std::uint32_t> permissions) {
    TarRecord h{};
    put_bytes(h, F_NAME, name.substr(0, 100));
    put_number(h, F_MODE, 8, permissions ? (*permissions & 0777u) : is_dir ? 0755u : 0644u);
    put_number(h, F_SIZE, 12, is_dir ? 0 : size);
    put_number(h, F_MTIME, 12, unix_seconds(modified));
    h[F_TYPE] = is_dir ? '5' : '0';
    put_gnu_magic(h);
    put_checksum(h);
    return h;
}

std::uint64_t pax_record_length(std::uint64_t body_len) {
    std::uint64_t n = body_len + 1;
    while (body_len + decimal_digits(n) != n) n = body_len + decimal_digits(n);
    return n;
}

}  // namespace tar_detail

std::uint32_t tar_block_size(ArchiveFormat format) {
    return format == ArchiveFormat::tar_bz2 || format == ArchiveFormat::tar_xz ? LARGE_BLOCK_SIZE
                                                                               : DEFAULT_BLOCK_SIZE;
}

std::uint64_t tar_worker_memory(ArchiveFormat format, Level level) {
    const std::uint64_t member = tar_block_size(format) + (tar_block_size(format) >> 6) + 4096;
    switch (format) {
        case ArchiveFormat::tar:
            return 0;
        case ArchiveFormat::tar_gz:
            return member + (1u << 20);  // libdeflate keeps well under 1 MiB of tables
        case ArchiveFormat::tar_bz2:
            return member + 400000 + 8ULL * 100000 * bzip2_block_digit(level);
        case ArchiveFormat::tar_xz:
            return member + lzma_easy_encoder_memusage(xz_preset(level));
        case ArchiveFormat::tar_zst:
            return member + ZSTD_estimateCCtxSize(zstd_tar_level(level));
        default:
            return 0;
    }
}

std::uint64_t tar_workers(ArchiveFormat format, Level level, std::uint64_t threads,
                          std::uint64_t available) {
    // Three blocks in flight and the encoder's state per worker.
    const PipelineCost cost{tar_block_size(format), tar_worker_memory(format, level)};
    return plan_pipeline(threads, cost, available).workers;
}

Result<TarStream> write_tar(const std::vector<InputItem>& items, std::uint64_t block_size,
                            BlockSender& sender, const OpenInputFn& open_input) {
    BlockWriter out(block_size, sender);
    TarStream stream;
    for (const InputItem& item : items) {
        if (sender.cancel_requested()) return CoreError::cancelled();
        // Opened before anything of its entry is written: a file gone since
        // the listing leaves no trace in the stream.
        platform::FileHandle file;
        if (!item.is_dir) {
            auto opened = open_input(item);
            if (!opened) {
                std::optional<std::string> note = vanished_note(item, opened.error());
                if (!note) return open_input_error(item, opened.error());
                stream.skipped.push_back(std::move(*note));
                stream.skipped_bytes += item.size;
                continue;
            }
            file = std::move(*opened);
        }
        const std::string name = item.is_dir ? item.name + "/" : item.name;
        if (has_non_ascii(name)) VARLO_CHECK(write_pax_path(out, name));
        const std::string_view field = utf8_prefix(name, 100);
        if (name.size() > 100) VARLO_CHECK(write_long_name(out, name));
        VARLO_CHECK(write_header(out, tar_detail::entry_header(field, item.is_dir, item.size,
                                                               item.modified, item.permissions)));
        if (!item.is_dir) {
            std::uint64_t copied = 0;
            VARLO_TRY(const bool changed, copy_data(item, file, out, copied));
            if (changed) stream.changed.push_back(item.name);
            stream.packed.push_back(packed_item(item, &file, copied));
            (void)file.close();  // read only: a failed close loses nothing
        } else {
            stream.packed.push_back(packed_item(item, nullptr, 0));
        }
    }
    VARLO_CHECK(out.zeros(2 * RECORD));
    stream.length = out.written();
    VARLO_CHECK(out.finish());
    return stream;
}

BlockWorkerFactory compress_worker(ArchiveFormat format, Level level) {
    return [format, level]() -> Result<BlockWorker> {
        switch (format) {
            case ArchiveFormat::tar:
                return BlockWorker([](BlockJob& job) -> Result<BlockOutput> {
                    const std::uint64_t raw = job.data.size();
                    return BlockOutput{std::move(job.data), raw};
                });
            case ArchiveFormat::tar_gz: {
                auto enc = std::make_shared<DeflateEncoder>(deflate_level(level));
                if (!enc->c) return CoreError::io_condition("deflate: brak pamięci");
                return BlockWorker([enc, level](BlockJob& job) -> Result<BlockOutput> {
                    return gzip_member(*enc, level, job);
                });
            }
            case ArchiveFormat::tar_bz2:
                return BlockWorker([level](BlockJob& job) -> Result<BlockOutput> {
                    return bzip2_stream(level, job);
                });
            case ArchiveFormat::tar_xz: {
                auto enc = std::make_shared<XzEncoder>();
                return BlockWorker([enc, level](BlockJob& job) -> Result<BlockOutput> {
                    return xz_stream(*enc, level, job);
                });
            }
            case ArchiveFormat::tar_zst: {
                auto enc = std::make_shared<ZstdEncoder>();
                if (!enc->c) internal_error("brak pamięci");
                if (ZSTD_isError(ZSTD_CCtx_setParameter(enc->c, ZSTD_c_compressionLevel,
                                                        zstd_tar_level(level))) ||
                    ZSTD_isError(ZSTD_CCtx_setParameter(enc->c, ZSTD_c_checksumFlag, 1)))
                    return CoreError::io_condition("zstd: nieobsługiwane ustawienia");
                return BlockWorker([enc](BlockJob& job) -> Result<BlockOutput> {
                    return zstd_frame(*enc, job);
                });
            }
            default:
                return CoreError::unsupported(fmt::format("kompresja {}", format_label(format)));
        }
    };
}

Result<TarWritten> write_tar_family(const TarJob& job, const OutputFn& out) {
    const std::uint32_t block_size = tar_block_size(job.format);
    TarWritten written;
    written.workers = tar_workers(job.format, job.level, job.threads, platform::available_memory());
    const PipelinePlan plan{written.workers, block_size};
    auto stream = run_pipeline(
        plan, job.cancel,
        [&](BlockSender& sender) {
            return write_tar(job.items, block_size, sender, job.open_input);
        },
        compress_worker(job.format, job.level),
        [&](std::uint64_t, BlockOutput& member) -> Status {
            VARLO_CHECK(out(member.bytes));
            written.raw_bytes += member.raw_len;
            written.bytes_out += member.bytes.size();
            if (job.progress)
                job.progress(Progress{{},
                                      std::min(written.raw_bytes, job.total),
                                      job.total,
                                      written.workers,
                                      ProgressPhase::packing});
            return {};
        });
    if (!stream) return std::move(stream).error();
    written.changed = std::move(stream->changed);
    written.packed = std::move(stream->packed);
    written.skipped = std::move(stream->skipped);
    written.skipped_bytes = stream->skipped_bytes;
    return written;
}

namespace {

// The tar family goes to the disk through one buffer this large.
constexpr std::size_t OUTPUT_BUFFER = 8u << 20;

class TarWriteSession final : public WriteSession {
public:
    explicit TarWriteSession(const WriteJob& job) : job_(job) {}

    Result<WrittenArchive> write(platform::FileHandle file) override {
        const ArchiveFormat format = job_.options.format;
        // Plain tar's blocks are the stream itself, as large as a write
        // should be: with the buffer no larger than a block they go to the
        // file as they are, never copied into it (only the short last one is).
        const std::size_t buffer =
            format == ArchiveFormat::tar ? tar_block_size(format) : OUTPUT_BUFFER;
        BufferedOutput out(file, job_.output, buffer);
        // Only the producer opens files, so one opener serves the whole run.
        InputOpener opener;
        const OpenInputFn open_input = [&](const InputItem& item) { return opener.open(item); };
        const TarJob tar{job_.items, format,        job_.options.level, job_.threads,
                         job_.total, open_input,    job_.progress,      job_.cancel};
        auto written = write_tar_family(
            tar, [&](std::span<const std::uint8_t> bytes) { return out.write(bytes); });
        if (!written) {
            (void)out.flush();  // the driver removes the file; its error is the one that counts
            return std::move(written).error();
        }
        VARLO_CHECK(out.flush());
        VARLO_CHECK(in_file(file.sync(), job_.output));
        VARLO_CHECK(in_file(file.close(), job_.output));

        WrittenArchive result;
        PackReport& report = result.report;
        report.format = format;
        const std::uint64_t files = count_input_files(job_.items);
        report.files = files - written->skipped.size();
        report.dirs = job_.items.size() - files;
        report.bytes_in = job_.total - written->skipped_bytes;
        report.bytes_out = out.position();
        report.encryption = std::string(description(Suite::none));
        report.threads = written->workers;
        report.changed = std::move(written->changed);
        result.packed = std::move(written->packed);
        result.skipped = std::move(written->skipped);
        return result;
    }

private:
    const WriteJob& job_;
};

class TarFamilyWriter final : public FormatWriter {
public:
    Status check(const PackOptions& options) const override {
        if (options.password)
            return CoreError::invalid_input(
                fmt::format("Format {} nie obsługuje hasła. Wybierz .varlo, ZIP albo 7z.",
                            format_label(options.format)));
        return {};
    }

    std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const override {
        return tar_workers(options.format, options.level, threads, platform::available_memory());
    }

    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        return std::unique_ptr<WriteSession>(std::make_unique<TarWriteSession>(job));
    }
};

}  // namespace

std::shared_ptr<const FormatWriter> tar_family_writer() {
    static const auto writer = std::make_shared<const TarFamilyWriter>();
    return writer;
}

}  // namespace varlo
