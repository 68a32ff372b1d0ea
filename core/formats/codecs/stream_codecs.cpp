/*
 * Wraps zlib, libbz2 and liblzma behind one incremental call. After `create`, the caller repeats
 * `code`, which points the library at the caller's spans, runs it at most once, advances both
 * spans by what was used and made, and maps the library's return code to true (ended), false (call
 * again) or a CoreError. Library state lives between calls in a heap-allocated Impl. Deflate stops
 * at the end of its one stream, while the others carry on into what follows. For BZip2 and gzip
 * that crossing is done here and can stop quietly at trailing bytes that begin nothing; for xz
 * liblzma does it.
 */
#include "core/formats/codecs/stream_codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

namespace varlo {

namespace {
// zlib and libbz2 count in unsigned int: larger spans go through in slices.
constexpr std::size_t SLICE = UINT_MAX / 2;
}  // namespace

// Kept on the heap so that moving the decoder leaves `z` at its address: zlib's state points back
// to its z_stream, and a stream copied elsewhere is refused. A moved-from decoder has no Impl and
// may only be destroyed or assigned to.
struct InflateDecoder::Impl {
    z_stream z{};
    // Set only once the init succeeded, so the destructor never ends a stream that was not begun.
    bool ready = false;
    ~Impl() {
        if (ready) inflateEnd(&z);
    }
};

InflateDecoder::InflateDecoder() : impl_(std::make_unique<Impl>()) {}
InflateDecoder::~InflateDecoder() = default;
InflateDecoder::InflateDecoder(InflateDecoder&&) noexcept = default;
InflateDecoder& InflateDecoder::operator=(InflateDecoder&&) noexcept = default;

Result<InflateDecoder> InflateDecoder::create() {
    InflateDecoder d;
    // Negative window bits mean raw Deflate, without header or checksum; 15 allows the full 32 KiB
    // window.
    if (inflateInit2(&d.impl_->z, -15) != Z_OK) return CoreError::limit("Deflate: brak pamięci");
    d.impl_->ready = true;
    return d;
}

Result<bool> InflateDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                  bool in_finished) {
    z_stream& z = impl_->z;
    // With 5,000,000,000 bytes in `in`, at most 2,147,483,647 are offered; the rest stays in the
    // span for the next call.
    const std::size_t in_n = std::min(in.size(), SLICE);
    const std::size_t out_n = std::min(out.size(), SLICE);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in_n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out_n);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    if (ret == Z_STREAM_END) return true;
    if (ret == Z_OK) return false;
    // Not fatal: inflate could neither read nor write. It proves truncation only when no input
    // will follow and there was room for output, since a full output buffer stalls inflate just
    // the same.
    if (ret == Z_BUF_ERROR) {
        if (in_finished && used == 0 && made == 0 && out_n > 0)
            return CoreError::corrupted("Deflate: dane się urywają");
        return false;
    }
    // zlib allocates its window during decoding, so memory can run out here even though `create`
    // succeeded.
    if (ret == Z_MEM_ERROR) return CoreError::limit("Deflate: brak pamięci");
    return CoreError::corrupted("Deflate: dane są uszkodzone");
}

struct Bzip2Decoder::Impl {
    bz_stream z{};
    // Unlike in InflateDecoder this also goes false between streams, which tells `code` to start a
    // new one and the destructor that nothing is left to free.
    bool ready = false;
    bool ends_at_foreign = false;
    std::uint64_t streams = 0;  // begun
    bool ended = false;         // by the last call
    // Once set, `code` returns true at once and touches neither span.
    std::optional<std::uint64_t> foreign;
    ~Impl() {
        if (ready) BZ2_bzDecompressEnd(&z);
    }
};

Bzip2Decoder::Bzip2Decoder() : impl_(std::make_unique<Impl>()) {}
Bzip2Decoder::~Bzip2Decoder() = default;
Bzip2Decoder::Bzip2Decoder(Bzip2Decoder&&) noexcept = default;
Bzip2Decoder& Bzip2Decoder::operator=(Bzip2Decoder&&) noexcept = default;

Result<Bzip2Decoder> Bzip2Decoder::create(bool ends_at_foreign_bytes) {
    Bzip2Decoder d;
    if (BZ2_bzDecompressInit(&d.impl_->z, 0, 0) != BZ_OK) return CoreError::limit("BZip2: brak pamięci");
    d.impl_->ready = true;
    // Counting the first stream here makes `streams > 1` mean that one has already ended, so data
    // that opens with a wrong magic still fails as corrupted.
    d.impl_->streams = 1;
    d.impl_->ends_at_foreign = ends_at_foreign_bytes;
    return d;
}

bool Bzip2Decoder::run_ended() const {
    return impl_->ended;
}

std::optional<std::uint64_t> Bzip2Decoder::foreign_taken() const {
    return impl_->foreign;
}

CoreError Bzip2Decoder::foreign_error() const {
    return CoreError::corrupted("BZip2: dane są uszkodzone");
}

Result<bool> Bzip2Decoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                bool in_finished) {
    bz_stream& z = impl_->z;
    // Cleared before any return, so `run_ended` speaks of the latest call only.
    impl_->ended = false;
    if (impl_->foreign) return true;
    if (!impl_->ready) {
        // The previous stream ended: another one follows only if input does.
        if (in.empty()) return true;
        // libbz2 has no reset: each stream needs a zeroed bz_stream and a new init, which also
        // restarts its byte totals.
        z = bz_stream{};
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return CoreError::limit("BZip2: brak pamięci");
        impl_->ready = true;
        ++impl_->streams;
    }
    const std::size_t in_n = std::min(in.size(), SLICE);
    const std::size_t out_n = std::min(out.size(), SLICE);
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    z.avail_in = static_cast<unsigned>(in_n);
    z.next_out = reinterpret_cast<char*>(out.data());
    z.avail_out = static_cast<unsigned>(out_n);
    const int ret = BZ2_bzDecompress(&z);
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    if (ret == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&z);
        impl_->ready = false;
        impl_->ended = true;
        // Input left over may be another stream, so the data is finished only when nothing remains
        // and nothing will come.
        return in.empty() && in_finished;
    }
    // After a whole stream, bytes without a stream's magic are no stream.
    if (ret == BZ_DATA_ERROR_MAGIC && impl_->ends_at_foreign && impl_->streams > 1) {
        // Counts from the start of this attempted stream, including bytes taken by earlier calls.
        // libbz2 checks the four header bytes one at a time, so zero padding gives 1 and "BZx"
        // gives 3.
        impl_->foreign = z.total_in_lo32;
        BZ2_bzDecompressEnd(&z);
        impl_->ready = false;
        return true;
    }
    // libbz2 reports BZ_OK even when it made no progress, so truncation has to be recognised from
    // the empty input and the unused output room.
    if (ret == BZ_OK) {
        if (in_finished && in.empty() && made == 0 && out_n > 0)
            return CoreError::corrupted("BZip2: dane się urywają");
        return false;
    }
    if (ret == BZ_MEM_ERROR) return CoreError::limit("BZip2: brak pamięci");
    return CoreError::corrupted("BZip2: dane są uszkodzone");
}

}  // namespace varlo

namespace varlo {

// ---------------------------------------------------------------------------
// gzip

struct GzipDecoder::Impl {
    z_stream z{};
    bool ready = false;
    bool between = false;  // a member ended; another starts with more input
    bool check_failed = false;  // the last call failed at a member's trailer
    bool ends_at_foreign = false;
    std::uint64_t members = 1;  // begun
    std::optional<std::uint64_t> foreign;
    ~Impl() {
        if (ready) inflateEnd(&z);
    }
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {}
GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

Result<GzipDecoder> GzipDecoder::create(bool ends_at_foreign_bytes) {
    GzipDecoder d;
    // 15 + 16: a gzip wrapper only, with its CRC-32 and length checked.
    if (inflateInit2(&d.impl_->z, 15 + 16) != Z_OK) return CoreError::limit("gzip: brak pamięci");
    d.impl_->ready = true;
    d.impl_->ends_at_foreign = ends_at_foreign_bytes;
    return d;
}

std::optional<std::uint64_t> GzipDecoder::foreign_taken() const {
    return impl_->foreign;
}

CoreError GzipDecoder::foreign_error() const {
    return CoreError::corrupted("gzip: dane są uszkodzone");
}

Result<bool> GzipDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                               bool in_finished) {
    Impl& d = *impl_;
    z_stream& z = d.z;
    d.check_failed = false;
    if (d.foreign) return true;
    if (d.between) {
        if (in.empty()) return in_finished;
        // Keeps the allocated state and the gzip-only mode but zeroes total_in and total_out, so
        // the foreign-byte tests below see the current member alone.
        if (inflateReset(&z) != Z_OK) return CoreError::corrupted("gzip: dane są uszkodzone");
        d.between = false;
        ++d.members;
    }
    const std::size_t in_n = std::min(in.size(), SLICE);
    const std::size_t out_n = std::min(out.size(), SLICE);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in_n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out_n);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    if (ret == Z_STREAM_END) {
        d.between = true;
        return in.empty() && in_finished;
    }
    if (ret == Z_OK) return false;
    if (ret == Z_BUF_ERROR) {
        if (in_finished && in.empty() && made == 0 && out_n > 0) {
            // One byte after a whole member cannot start another.
            if (d.ends_at_foreign && d.members > 1 && z.total_out == 0 && z.total_in == 1) {
                // A lone byte is taken with Z_OK first, as zlib needs two for the magic; the stall
                // on the following call leads here.
                d.foreign = z.total_in;
                return true;
            }
            return CoreError::corrupted("gzip: dane się urywają");
        }
        return false;
    }
    if (ret == Z_MEM_ERROR) return CoreError::limit("gzip: brak pamięci");
    // After a whole member, bytes without gzip's magic are no member (zlib
    // reads the magic first and stops at it, before a byte is made).
    if (ret == Z_DATA_ERROR && d.ends_at_foreign && d.members > 1 && z.total_out == 0 && z.msg &&
        std::string_view(z.msg) == "incorrect header check") {
        // Usually 2, the magic's length. A right magic followed by a bad method gives another
        // message and stays an error.
        d.foreign = z.total_in;
        return true;
    }
    // zlib says which check of the member's trailer failed; the data itself
    // may have decoded cleanly.
    d.check_failed = ret == Z_DATA_ERROR && z.msg &&
                     (std::string_view(z.msg) == "incorrect data check" ||
                      std::string_view(z.msg) == "incorrect length check");
    if (d.check_failed && std::string_view(z.msg) == "incorrect data check")
        return CoreError::corrupted("gzip: suma kontrolna CRC-32 się nie zgadza");
    return CoreError::corrupted("gzip: dane są uszkodzone");
}

bool GzipDecoder::check_failed() const {
    return impl_->check_failed;
}

bool GzipDecoder::member_ended() const {
    return impl_->between;
}

void GzipDecoder::resume_after_member() {
    // The next `code` call with input then resets zlib and raises `members` to 2, so foreign bytes
    // are judged as they would be after a member decoded here.
    impl_->between = true;
}

// ---------------------------------------------------------------------------
// xz

struct XzDecoder::Impl {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Impl() { lzma_end(&s); }
};

XzDecoder::XzDecoder() : impl_(std::make_unique<Impl>()) {}
XzDecoder::~XzDecoder() = default;
XzDecoder::XzDecoder(XzDecoder&&) noexcept = default;
XzDecoder& XzDecoder::operator=(XzDecoder&&) noexcept = default;

Result<XzDecoder> XzDecoder::create(std::uint64_t memory_limit) {
    XzDecoder d;
    // LZMA_CONCATENATED makes liblzma go on to the next stream itself; it reports LZMA_STREAM_END
    // only once it is run with LZMA_FINISH.
    const lzma_ret ret = lzma_stream_decoder(&d.impl_->s, memory_limit, LZMA_CONCATENATED);
    if (ret != LZMA_OK) return CoreError::limit("xz: brak pamięci");
    return d;
}

Result<bool> XzDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                             bool in_finished) {
    lzma_stream& s = impl_->s;
    s.next_in = in.data();
    // liblzma counts in size_t, so no slicing is needed.
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // After LZMA_FINISH liblzma expects the same action and exactly the unread input again, so a
    // caller that has passed `in_finished` must keep passing it with the remaining span.
    const lzma_ret ret = lzma_code(&s, in_finished ? LZMA_FINISH : LZMA_RUN);
    const std::size_t used = in.size() - s.avail_in;
    const std::size_t made = out.size() - s.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    switch (ret) {
        case LZMA_STREAM_END: return true;
        case LZMA_OK: return false;
        case LZMA_BUF_ERROR:
            if (in_finished) return CoreError::corrupted("xz: dane się urywają");
            return false;
        default: return xz_decoder_error(ret);
    }
}

bool xz_check_verified(int check) {
    const auto type = static_cast<lzma_check>(check);
    // liblzma counts None as supported, hence the separate test; an id out of its range comes back
    // unsupported.
    return type != LZMA_CHECK_NONE && lzma_check_is_supported(type) != 0;
}

// Takes a plain int so that the header needs no lzma.h.
CoreError xz_decoder_error(int code) {
    switch (static_cast<lzma_ret>(code)) {
        case LZMA_MEM_ERROR: return CoreError::limit("xz: brak pamięci");
        case LZMA_MEMLIMIT_ERROR: return CoreError::limit("xz: strumień wymaga zbyt dużo pamięci do rozpakowania");
        // liblzma has one code for a failed check and for damaged data, so the text names both.
        case LZMA_DATA_ERROR: return CoreError::corrupted("xz: suma kontrolna lub dane są uszkodzone");
        case LZMA_FORMAT_ERROR: return CoreError::corrupted("xz: to nie jest strumień xz");
        case LZMA_OPTIONS_ERROR: return CoreError::unsupported("xz: nieobsługiwane opcje strumienia");
        default: return CoreError::corrupted("xz: dane są uszkodzone");
    }
}

}  // namespace varlo
