/*
 * Decompresses raw Deflate and bzip2 data piece by piece between spans the caller owns, keeping
 * the library's state in a heap-allocated Impl. After create() succeeds, code() is called
 * repeatedly; each call runs the library at most once and moves both spans past what was consumed
 * and written. The two differ where a stream ends: the bzip2 decoder can start again on the input
 * that follows.
 */
#include "core/formats/stream_codecs.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace varlo {

namespace {
// zlib and libbz2 count in unsigned int: larger spans go through in slices.
constexpr std::size_t SLICE = UINT_MAX / 2;
}  // namespace

struct InflateDecoder::Impl {
    z_stream z{};
    // Set only after the library's init succeeds, so the destructor never ends a stream that was
    // not set up.
    bool ready = false;
    ~Impl() {
        if (ready) inflateEnd(&z);
    }
};

// zlib's state points back at its z_stream, so the struct must keep its address; on the heap it
// does, even when the decoder is moved.
InflateDecoder::InflateDecoder() : impl_(std::make_unique<Impl>()) {}
InflateDecoder::~InflateDecoder() = default;
InflateDecoder::InflateDecoder(InflateDecoder&&) noexcept = default;
InflateDecoder& InflateDecoder::operator=(InflateDecoder&&) noexcept = default;

Result<InflateDecoder> InflateDecoder::create() {
    InflateDecoder d;
    // Negative window bits select raw Deflate, with no header or checksum, and a 32 KiB window.
    if (inflateInit2(&d.impl_->z, -15) != Z_OK) return CoreError::limit("Deflate: brak pamięci");
    d.impl_->ready = true;
    return d;
}

Result<bool> InflateDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                  bool in_finished) {
    z_stream& z = impl_->z;
    const std::size_t in_n = std::min(in.size(), SLICE);
    const std::size_t out_n = std::min(out.size(), SLICE);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in_n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out_n);
    const int ret = inflate(&z, Z_NO_FLUSH);
    // avail_in counts down: of 100 bytes offered with 30 left, 70 were used.
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    if (ret == Z_STREAM_END) return true;
    if (ret == Z_OK) return false;
    // zlib could make no progress, which is fatal only if no more input will come and there was
    // room for output.
    if (ret == Z_BUF_ERROR) {
        if (in_finished && used == 0 && made == 0 && out_n > 0)
            return CoreError::corrupted("Deflate: dane się urywają");
        return false;
    }
    if (ret == Z_MEM_ERROR) return CoreError::limit("Deflate: brak pamięci");
    return CoreError::corrupted("Deflate: dane są uszkodzone");
}

struct Bzip2Decoder::Impl {
    bz_stream z{};
    bool ready = false;
    ~Impl() {
        if (ready) BZ2_bzDecompressEnd(&z);
    }
};

Bzip2Decoder::Bzip2Decoder() : impl_(std::make_unique<Impl>()) {}
Bzip2Decoder::~Bzip2Decoder() = default;
Bzip2Decoder::Bzip2Decoder(Bzip2Decoder&&) noexcept = default;
Bzip2Decoder& Bzip2Decoder::operator=(Bzip2Decoder&&) noexcept = default;

Result<Bzip2Decoder> Bzip2Decoder::create() {
    Bzip2Decoder d;
    if (BZ2_bzDecompressInit(&d.impl_->z, 0, 0) != BZ_OK) return CoreError::limit("BZip2: brak pamięci");
    d.impl_->ready = true;
    return d;
}

Result<bool> Bzip2Decoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                bool in_finished) {
    bz_stream& z = impl_->z;
    if (!impl_->ready) {
        // The previous stream ended: another one follows only if input does.
        if (in.empty()) return true;
        z = bz_stream{};
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return CoreError::limit("BZip2: brak pamięci");
        impl_->ready = true;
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
        // Ending the stream here and clearing `ready` keeps the destructor from ending it twice.
        BZ2_bzDecompressEnd(&z);
        impl_->ready = false;
        return in.empty() && in_finished;
    }
    if (ret == BZ_OK) {
        // libbz2 returns BZ_OK even without progress, so truncation is inferred: input is used up,
        // yet free output space received nothing.
        if (in_finished && in.empty() && made == 0 && out_n > 0)
            return CoreError::corrupted("BZip2: dane się urywają");
        return false;
    }
    if (ret == BZ_MEM_ERROR) return CoreError::limit("BZip2: brak pamięci");
    return CoreError::corrupted("BZip2: dane są uszkodzone");
}

}  // namespace varlo
