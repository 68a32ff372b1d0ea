/*
 * Decodes the compressed bytes of ZIP entries and compresses blocks into raw Deflate. make_decoder
 * picks a Codec by method number and wraps it in a DecoderReader, which owns the input, feeds the
 * codec from a 64 KiB buffer and holds the output to the declared size. Codecs keep no input of
 * the reader's: they advance the two spans, and the reader works out from those what was used and
 * made. In the other direction, BlockDeflater resets one zlib stream per block and appends the
 * result to the caller's buffer.
 */
#include "core/formats/zip/codecs.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <fmt/format.h>

#include "core/container/container.h"
#include "core/formats/codecs/lzma_raw.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/zip/deflate64.h"
#include "core/formats/zip/ppmd.h"

namespace varlo::zipf {

// Names more methods than make_decoder can decode, so that its refusal can say "Implode" for 6. A
// number not listed, such as 13, comes back as its decimal digits.
std::string method_name(std::uint16_t method) {
    switch (method) {
        case 0: return "Stored";
        case 1: return "Shrink";
        case 2: case 3: case 4: case 5: return "Reduce";
        case 6: return "Implode";
        case 8: return "Deflate";
        case 9: return "Deflate64";
        case 10: return "PKWARE DCL Implode";
        case 12: return "BZip2";
        case 14: return "LZMA";
        case 18: return "IBM TERSE";
        case 19: return "IBM LZ77";
        case 93: return "Zstandard";
        case 94: return "MP3";
        case 95: return "XZ";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case 98: return "PPMd";
        case 99: return "AES";
        default: return fmt::format("{}", method);
    }
}

namespace {

// The input span a codec consumes and the output span it fills; both are
// advanced past what was used. Returns true once the stream has ended.
using CodeResult = Result<bool>;

// A result of false asks for another call, with more input or more room. `in_finished` promises
// that nothing follows the bytes in `in`, which lets a codec tell a cut stream from one that is
// merely waiting.
class Codec {
public:
    virtual ~Codec() = default;
    virtual CodeResult code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                            bool in_finished) = 0;
};

CoreError codec_error(std::uint16_t method, std::string_view what) {
    return CoreError::corrupted(fmt::format("ZIP: dane {} uszkodzone ({})", method_name(method), what));
}

// Stored data has no end mark, so the end is known only when the input is finished and fully
// copied. With the output full and input left over it reports false, and the reader's next call
// finds the surplus.
class StoredCodec final : public Codec {
public:
    CodeResult code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                    bool in_finished) override {
        const std::size_t n = std::min(in.size(), out.size());
        std::memcpy(out.data(), in.data(), n);
        in = in.subspan(n);
        out = out.subspan(n);
        return in_finished && in.empty();
    }
};

// Every compressed method decodes through the one decoder the tree has for
// it (core/formats/codecs/stream_codecs.h, core/formats/codecs/lzma_raw.h); its failures are told
// as this entry's method's.
template <class Decoder>
class SharedCodec final : public Codec {
public:
    SharedCodec(Decoder d, std::uint16_t method) : d_(std::move(d)), method_(method) {}
    CodeResult code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                    bool in_finished) override {
        auto r = d_.code(in, out, in_finished);
        // Only damage is retold under the ZIP method's name. Other kinds of error pass through
        // unchanged, so callers can still tell them from corrupted data.
        if (!r && r.error().kind() == ErrorKind::corrupted)
            return codec_error(method_, r.error().detail_text());
        return r;
    }

private:
    Decoder d_;
    std::uint16_t method_;
};

template <class Decoder>
Result<std::unique_ptr<Codec>> shared_codec(Result<Decoder> d, std::uint16_t method) {
    // A decoder that could not be created is reported with its own error, before a codec exists.
    if (!d) return std::move(d).error();
    return std::unique_ptr<Codec>(std::make_unique<SharedCodec<Decoder>>(std::move(*d), method));
}

// Memory an xz entry may make the decoder reserve: enough for every preset's
// dictionary, beyond that only as much as the entry's output could use, so a
// header cannot claim gigabytes.
std::uint64_t xz_memory_limit(std::uint64_t unpacked_size) {
    // The fixed part is 96 MiB and the part that follows the entry's size stops at 1536 MiB: an
    // entry of 10 MiB gets 106 MiB, and no declared size raises the limit above 1632 MiB.
    return (std::uint64_t{96} << 20) + std::min<std::uint64_t>(unpacked_size, std::uint64_t{1536} << 20);
}

// LZMA as ZIP stores it: a 2-byte encoder version, a 2-byte property length
// (5), the 5 property bytes, then raw LZMA data, with an end marker when
// flag bit 1 says so (accepted either way once the known size is reached).
class ZipLzmaCodec final : public Codec {
public:
    explicit ZipLzmaCodec(std::uint64_t unpacked_size) : unpacked_(unpacked_size) {}
    CodeResult code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                    bool in_finished) override {
        if (!decoder_) {
            // The 9 header bytes may arrive split over several calls, say 4 and then 5; head_len_
            // remembers how many are in. Bytes past the header stay in `in` for the decoder.
            const std::size_t n = std::min(in.size(), head_.size() - head_len_);
            std::memcpy(head_.data() + head_len_, in.data(), n);
            head_len_ += n;
            in = in.subspan(n);
            if (head_len_ < head_.size()) {
                if (in_finished) return codec_error(14, "brak nagłówka LZMA");
                // The piece was consumed without making output. The reader sees progress in the
                // input and comes back with more.
                return false;
            }
            // In head_, the encoder version sits at 0 and 1 and is not looked at, the property
            // length at 2 and 3, and the properties from 4 to 8. Checking for 5 makes sure that
            // the span passed on below is exactly the properties.
            if (get_u16(&head_[2]) != 5) return codec_error(14, "długość właściwości LZMA inna niż 5");
            auto d = LzmaRawDecoder::lzma(std::span(head_).subspan(4), unpacked_, UINT64_MAX);
            if (!d) {
                if (d.error().kind() == ErrorKind::corrupted)
                    return codec_error(14, d.error().detail_text());
                return std::move(d).error();
            }
            // From here on decoder_ is set and the header step is skipped. The same call goes on
            // to decode whatever input came after the header.
            decoder_.emplace(std::move(*d));
        }
        auto r = decoder_->code(in, out, in_finished);
        if (!r && r.error().kind() == ErrorKind::corrupted) return codec_error(14, r.error().detail_text());
        return r;
    }

private:
    std::uint64_t unpacked_;
    std::array<std::uint8_t, 9> head_{};
    std::size_t head_len_ = 0;
    std::optional<LzmaRawDecoder> decoder_;
};

// Pulls compressed bytes from the input through a codec and checks that the
// output is exactly the declared size.
class DecoderReader final : public ByteReader {
public:
    DecoderReader(std::unique_ptr<Codec> codec, std::unique_ptr<ByteReader> input,
                  std::uint16_t method, std::uint64_t expected)
        : codec_(std::move(codec)), input_(std::move(input)), method_(method), expected_(expected),
          buf_(65536) {}

    // Returns as soon as some bytes are made, so a short count is normal and 0 for a non-empty
    // `out` means the end. An entry declared empty takes the probe path on its first read.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (ended_ || out.empty()) return std::size_t{0};
        // Never more than the declared size; once it is reached, one byte of
        // room shows whether the stream really ends there.
        std::array<std::uint8_t, 1> probe{};
        // For 100 declared bytes with 60 produced, left is 40, so a caller's 64-byte span is cut
        // to 40. The read after that has left at 0 and uses the probe.
        const std::uint64_t left = expected_ - produced_;
        std::span<std::uint8_t> target =
            left == 0 ? std::span<std::uint8_t>(probe)
                      : out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
        for (;;) {
            // Refills only after the codec has used up the buffer, as reading overwrites it from
            // the start. Once the input has returned 0 it is not read again.
            if (pos_ == len_ && !input_end_) {
                VARLO_TRY(std::size_t got, input_->read(buf_));
                pos_ = 0;
                len_ = got;
                if (got == 0) input_end_ = true;
            }
            std::span<const std::uint8_t> in(buf_.data() + pos_, len_ - pos_);
            // The codec advances this copy; `target` keeps the full length, and the difference
            // gives the bytes made.
            std::span<std::uint8_t> o = target;
            VARLO_TRY(bool ended, codec_->code(in, o, input_end_));
            const std::size_t used = (len_ - pos_) - in.size();
            pos_ += used;
            const std::size_t made = target.size() - o.size();
            // The extra byte landed in the probe and not in the caller's span, so content beyond
            // the declared size is not handed out.
            if (left == 0 && made > 0) return longer_error();
            produced_ += made;
            if (ended) {
                ended_ = true;
                // An early end is an error even if this last call made bytes: 90 produced of 100
                // declared fails here instead of returning a short final piece.
                if (produced_ != expected_) return shorter_error();
                return made;
            }
            if (made > 0) return made;
            // No input used, none left and nothing made: the codec wants bytes that will not come.
            // This also catches a stream that gave its full size but was cut before its end mark.
            if (used == 0 && input_end_ && pos_ == len_) return shorter_error();
        }
    }

private:
    CoreError shorter_error() const {
        return CoreError::corrupted(fmt::format("ZIP: dane {} krótsze niż deklaruje archiwum", method_name(method_)));
    }
    CoreError longer_error() const {
        return CoreError::corrupted(fmt::format("ZIP: dane {} dłuższe niż deklaruje archiwum", method_name(method_)));
    }

    std::unique_ptr<Codec> codec_;
    std::unique_ptr<ByteReader> input_;
    std::uint16_t method_;
    std::uint64_t expected_;
    std::uint64_t produced_ = 0;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool input_end_ = false;
    bool ended_ = false;
};

}  // namespace

// Takes over `input` and reads nothing itself through the codec; damage in the data shows up in
// the returned reader's reads. The method has to be the real one: 99 (AES) has no case and is
// refused, so such an entry must arrive already decrypted and with its inner method.
Result<std::unique_ptr<ByteReader>> make_decoder(const DecodeSpec& spec,
                                                 std::unique_ptr<ByteReader> input) {
    std::unique_ptr<Codec> codec;
    switch (spec.method) {
        case 0: codec = std::make_unique<StoredCodec>(); break;
        case 8: {
            VARLO_TRY(codec, shared_codec(InflateDecoder::create(), 8));
            break;
        }
        case 9:
            // The Deflate64 reader pulls its own input; the stored codec
            // over it keeps the size checks.
            input = make_inflate64_reader(std::move(input));
            codec = std::make_unique<StoredCodec>();
            break;
        case 98:
            // As Deflate64: libarchive's PPMd decoder pulls the input itself.
            input = make_ppmd_reader(std::move(input), spec.packed_size, spec.unpacked_size);
            codec = std::make_unique<StoredCodec>();
            break;
        case 12: {
            VARLO_TRY(codec, shared_codec(Bzip2Decoder::create(), 12));
            break;
        }
        // The declared size goes to the codec as well as to the reader, because raw LZMA data may
        // come without an end marker and then ends by its size.
        case 14: codec = std::make_unique<ZipLzmaCodec>(spec.unpacked_size); break;
        case 93: {
            VARLO_TRY(codec, shared_codec(ZstdDecoder::create(ZSTD_LEVEL_WINDOW_LOG), 93));
            break;
        }
        case 95: {
            VARLO_TRY(codec,
                      shared_codec(XzDecoder::create(xz_memory_limit(spec.unpacked_size)), 95));
            break;
        }
        default:
            return CoreError::unsupported(
                fmt::format("ZIP: metoda kompresji {} nie jest obsługiwana", method_name(spec.method)));
    }
    // The reader gets the entry's method and not the codec's kind, so a wrong size in a Deflate64
    // or PPMd entry is reported under that name although a StoredCodec sits on top.
    return std::unique_ptr<ByteReader>(
        std::make_unique<DecoderReader>(std::move(codec), std::move(input), spec.method, spec.unpacked_size));
}

// zlib's state keeps a pointer back to its z_stream, so the stream must stay at one address after
// deflateInit2. Living in a heap-allocated Impl ensures that. Zero initialisation selects zlib's
// default allocators.
struct BlockDeflater::Impl {
    z_stream z{};
    int level;
};

BlockDeflater::BlockDeflater(int level) : impl_(std::make_unique<Impl>()) {
    impl_->level = level;
    // Raw Deflate, 32 KiB window, zlib's default memory level and strategy.
    if (deflateInit2(&impl_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        internal_error("deflateInit2");
}

BlockDeflater::~BlockDeflater() { deflateEnd(&impl_->z); }

namespace {
// Shared by both output types, which need just size, resize and data. Content already in `out` is
// kept and the new bytes follow it.
template <class Buffer>
Status deflate_appending(z_stream& z, std::span<const std::uint8_t> dictionary,
                         std::span<const std::uint8_t> block, bool last, Buffer& out) {
    // The reset drops the previous block's history but keeps the level and the allocated memory.
    // It has to come before the dictionary is set, since it would discard that too; this is what
    // makes a block's bytes independent of what the worker compressed earlier.
    if (deflateReset(&z) != Z_OK) return CoreError::invalid_input("ZIP: deflateReset");
    if (dictionary.size() > DEFLATE_DICTIONARY) dictionary = dictionary.last(DEFLATE_DICTIONARY);
    if (!dictionary.empty() &&
        deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
        return CoreError::invalid_input("ZIP: deflateSetDictionary");
    const std::size_t start = out.size();
    // One deflate call has to take the whole block, so the room is made beforehand. deflateBound
    // is meant for a single finishing call, and a sync flush adds an empty stored block at the
    // end, hence some bytes on top.
    out.resize(start + deflateBound(&z, block.size()) + 16);
    z.next_in = const_cast<std::uint8_t*>(block.data());
    // zlib counts in uInt, so block and output room must fit in it; blocks of DEFLATE_BLOCK, 1
    // MiB, are far below that.
    z.avail_in = static_cast<uInt>(block.size());
    z.next_out = out.data() + start;
    z.avail_out = static_cast<uInt>(out.size() - start);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Finishing succeeds with Z_STREAM_END and a sync flush with Z_OK. Input left over would mean
    // a gap in the joined stream, so it counts as failure too.
    if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z.avail_in != 0)
        return CoreError::invalid_input("ZIP: deflate");
    // Cuts off the unused room: 100 bytes before, grown to 1000, with avail_out at 300 leaves 700,
    // of which 600 are new. After an error this is not reached, and `out` may still have its
    // enlarged size.
    out.resize(out.size() - z.avail_out);
    return {};
}
}  // namespace

// Works on the object's single z_stream, so two threads must not call it on the same BlockDeflater
// at once.
Status BlockDeflater::deflate_block(std::span<const std::uint8_t> dictionary,
                                    std::span<const std::uint8_t> block, bool last,
                                    std::vector<std::uint8_t>& out) {
    return deflate_appending(impl_->z, dictionary, block, last, out);
}

Status BlockDeflater::deflate_block(std::span<const std::uint8_t> dictionary,
                                    std::span<const std::uint8_t> block, bool last,
                                    BlockBuffer& out) {
    return deflate_appending(impl_->z, dictionary, block, last, out);
}

}  // namespace varlo::zipf
