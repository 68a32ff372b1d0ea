// liblzma's raw coders, without the .xz container, for the archive formats
// that store LZMA, LZMA2 and the filters before them themselves (7z, ZIP):
// streaming decoders, an LZMA2 encoder that compresses independent runs which
// concatenate into one stream, and a one-shot LZMA encoder for small buffers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// Owns one lzma_stream (liblzma's type is anonymous, so it stays in the
// source file); ends it when dropped.
class LzmaStream {
public:
    struct Impl;
    LzmaStream();
    ~LzmaStream();
    LzmaStream(LzmaStream&& o) noexcept;
    LzmaStream& operator=(LzmaStream&& o) noexcept;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A streaming raw decoder. Errors: `corrupted` for bad data, `limit` when the
// stream needs more memory than allowed, `unsupported` for properties the
// library refuses.
class LzmaRawDecoder {
public:
    // LZMA with the 5 property bytes (lc/lp/pb, dictionary size) and the known
    // uncompressed size; an end marker right after that size is accepted. The
    // dictionary is never made larger than the output can use.
    static Result<LzmaRawDecoder> lzma(std::span<const std::uint8_t> props,
                                       std::uint64_t unpacked_size, std::uint64_t memory_limit);
    // LZMA2 with its one property byte; `unpacked_size` only caps the dictionary.
    static Result<LzmaRawDecoder> lzma2(std::span<const std::uint8_t> props,
                                        std::uint64_t unpacked_size, std::uint64_t memory_limit);

    // Decodes from `in` into `out`, advancing both past what was used.
    // `in_finished` says no input follows what `in` holds. Returns true once
    // the stream has ended.
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    LzmaStream strm_;
};

// The filters liblzma undoes that archive formats put in front of a
// compressor: the branch converters of machine code and Delta.
enum class LzmaFilter : std::uint8_t {
    x86,
    powerpc,
    ia64,
    arm,
    arm_thumb,
    sparc,
    arm64,
    delta,
};

// A filter undone over any byte stream; its output is as long as its input.
// liblzma runs filters only in front of an LZMA coder, so the input is handed
// to it wrapped in LZMA2 chunks that are stored, not compressed.
class LzmaFilterDecoder {
public:
    // `option`: for a branch filter the position the filtered code was taken
    // at (usually 0), for Delta the distance of its bytes (1..256).
    static Result<LzmaFilterDecoder> create(LzmaFilter filter, std::uint32_t option);
    // As LzmaRawDecoder::code; the stream ends once `in_finished` and all is out.
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    LzmaStream strm_;
    const char* name_ = "";
    std::array<std::uint8_t, 3> head_{};  // header of the chunk being fed
    std::size_t head_len_ = 0;
    std::size_t head_pos_ = 0;
    std::size_t chunk_left_ = 0;  // data bytes of that chunk still to feed
    bool first_chunk_ = true;
    bool end_fed_ = false;
};

// The end marker of an LZMA2 stream.
inline constexpr std::uint8_t LZMA2_END = 0x00;

// Compresses blocks as independent LZMA2 runs: each run begins with a
// dictionary reset and carries no end marker, so runs made apart (on any
// thread, in any order) concatenate, in block order, into one LZMA2 stream
// that ends with LZMA2_END. One encoder serves many runs: its memory is
// allocated with the first run and reused by every later one.
class Lzma2RunEncoder {
public:
    // `preset`: an xz preset 0..9 (the library's parameters for it). With
    // `max_input` the dictionary is no larger than such an input needs.
    explicit Lzma2RunEncoder(std::uint32_t preset, std::uint64_t max_input = 0);
    // Appends the run for `data` (not empty) to `out`. Data that LZMA
    // cannot make smaller (random to its literal coder, repeating nothing
    // within the dictionary) goes into uncompressed chunks without running
    // the encoder over it, which would come to the same chunks at a high cost.
    Status encode_run(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
    // The same into a block of a pipeline run, which grows with what the
    // run compresses to rather than being sized for the worst case.
    Status encode_run(std::span<const std::uint8_t> data, BlockBuffer& out);
    // Hands the encoder's memory back; the next run allocates it anew.
    // The memory otherwise stays for the next run, as large as the last
    // run's dictionary needed.
    void release_memory();

    std::uint32_t dict_size() const { return dict_size_; }
    // The LZMA2 property byte (dictionary size) of the runs.
    std::uint8_t props_byte() const;
    // Memory one encoder of this preset takes, for planning workers: at
    // most, or when no run is longer than `longest_run` bytes (the match
    // finder follows a shorter run's size).
    std::uint64_t memory_usage(std::uint64_t longest_run = UINT64_MAX) const;
    // Memory the encoder's pages come to over one run of `run` bytes: the
    // tables of the run's dictionary, the match finder's tree and window
    // only as far as the run reaches (pages are taken as they are first
    // written, and a shorter run never reaches the rest), its hash table whole.
    std::uint64_t run_memory(std::uint64_t run) const;

private:
    template <class Bytes>
    Status encode_into(std::span<const std::uint8_t> data, Bytes& out);

    std::uint32_t preset_;
    std::uint32_t dict_size_ = 0;
    LzmaStream strm_;
};

// Dictionary size of an xz preset.
std::uint32_t lzma_preset_dict_size(std::uint32_t preset);

// One-shot LZMA (the library's preset 6 parameters, dictionary no larger than
// the data needs) without an end marker: the reader must know the size.
// Returns the compressed bytes; `props` receives the 5 property bytes.
Result<std::vector<std::uint8_t>> lzma_encode(std::span<const std::uint8_t> data,
                                             std::array<std::uint8_t, 5>& props);

}  // namespace varlo
