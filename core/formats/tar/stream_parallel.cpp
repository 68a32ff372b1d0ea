#include "core/formats/tar/stream_parallel.h"

#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/tar/decoding_reader.h"

namespace varlo {

namespace {

// What a block on the pipeline holds: bytes already decoded, passed through
// as they are, or one whole xz block or zstd frame for a worker to decode.
constexpr std::uint8_t TAG_BYTES = 0;
constexpr std::uint8_t TAG_XZ_BLOCKS = 1;
constexpr std::uint8_t TAG_ZSTD_FRAME = 2;
constexpr std::uint8_t TAG_FAILURE = 3;
constexpr std::uint8_t TAG_GZIP_SPAN = 4;

// The read-ahead's pieces: large enough that handing them over costs
// nothing, small enough that a few in flight stay in the cache.
constexpr std::size_t PIECE = std::size_t{1} << 20;
// Read-ahead workers only pass pieces on; two give six pieces in flight.
constexpr std::uint64_t READ_AHEAD_WORKERS = 2;

// An xz block or zstd frame larger than this on either side is not handed
// to a worker whole: it is decoded as a stream instead (for xz, liblzma's
// threaded decoder still splits a stream of such blocks).
constexpr std::uint64_t MAX_BLOCK = std::uint64_t{64} << 20;
// Block header records beyond this many bytes, stream padding beyond this
// many, or a dictionary beyond this: not a file to plan from its index.
constexpr std::uint64_t MAX_INDEX = std::uint64_t{16} << 20;
constexpr std::uint64_t MAX_PADDING = std::uint64_t{1} << 16;
constexpr std::uint64_t MAX_BLOCK_MEMORY = std::uint64_t{1} << 30;
// Blocks smaller than this on both sides go to a worker several at a time,
// as many as fit into this much on either side: a job of one block of a few
// kilobytes would cost more in hand-overs than in decoding.
constexpr std::uint64_t XZ_BATCH = std::uint64_t{4} << 20;
// Behind the blocks of a job on the pipeline: for each block its total size,
// its unpadded size, its uncompressed size (8 bytes each, little-endian) and
// its check type (1 byte); then the number of blocks (8 bytes).
constexpr std::size_t BLOCK_RECORD = 25;

// A pipeline read as a stream. A failure of the producer is handed on as a
// block in its place, so the bytes before it still come first; the run is
// stopped by dropping the reader, never by the cancel flag it owns.
class OwnedPipelineReader final : public ByteReader {
public:
    OwnedPipelineReader(const PipelinePlan& plan, const std::function<Status(BlockSender&)>& producer);
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return reader_.read(buf); }

private:
    CancelFlag never_{false};
    // Set by the producer before the block that carries it is sent.
    std::shared_ptr<std::optional<CoreError>> failure_ = std::make_shared<std::optional<CoreError>>();
    PipelineReader reader_;
};

// The pipeline's output until a read of it fails; from there the file is
// decoded again on the calling thread, in order, from the start of the
// block or frame the failure lies in, the bytes already handed on passed
// over. So damage shows where, and as, it shows on one thread: inside the
// entry it lies in, after the entries before it, whatever a worker made of
// its block. `in_order(at)` gives that decoding with decoded byte `at` next.
// Where the bytes a zstd producer decodes itself start (after the frames it
// handed to workers), and how far the frame checks among them passed.
struct DecodedTail {
    std::atomic<std::uint64_t> from{UINT64_MAX};
    std::atomic<std::uint64_t> checked{0};
};

class ResumingReader final : public ByteReader {
public:
    using InOrder = std::function<Result<std::unique_ptr<ByteReader>>(std::uint64_t at)>;
    // `watch`: told how far the checks passed, the workers' blocks being
    // checked whole before their bytes come; `tail`: where the producer's
    // own decoding starts, whose checks it tells itself.
    ResumingReader(std::unique_ptr<ByteReader> pipeline, InOrder in_order,
                   StreamWatch* watch = nullptr, std::shared_ptr<DecodedTail> tail = nullptr)
        : pipeline_(std::move(pipeline)),
          in_order_(std::move(in_order)),
          watch_(watch),
          tail_(std::move(tail)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (pipeline_) {
            auto got = pipeline_->read(buf);
            if (got) {
                handed_ += *got;
                if (watch_) {
                    const std::uint64_t from = tail_ ? tail_->from.load() : UINT64_MAX;
                    watch_->checked_to(handed_ <= from ? handed_
                                                       : std::max(from, tail_->checked.load()));
                }
                return got;
            }
            // A limit on what the stream declares holds whoever decodes it.
            if (is_bomb_limit(got.error())) return got;
            pipeline_.reset();  // stops the run and waits for its threads
        }
        if (!in_order_reader_) {
            VARLO_TRY(in_order_reader_, in_order_(handed_));
        }
        return in_order_reader_->read(buf);
    }

private:
    std::unique_ptr<ByteReader> pipeline_;
    InOrder in_order_;
    StreamWatch* watch_;
    std::shared_ptr<DecodedTail> tail_;
    std::uint64_t handed_ = 0;
    std::unique_ptr<ByteReader> in_order_reader_;
};

// The plan of a decoding run within what its reader holds it to
// (StreamWatch::run_memory).
PipelinePlan held_to(PipelinePlan plan, const StreamWatch* watch) {
    if (watch) plan.memory = watch->held_memory(plan.memory);
    return plan;
}

// Reads and drops `n` bytes of `reader`; the end before them is a cut.
Status pass_over(ByteReader& reader, std::uint64_t n) {
    std::array<std::uint8_t, 65536> sink{};
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
        VARLO_TRY(const std::size_t got, reader.read(std::span<std::uint8_t>(sink.data(), want)));
        if (got == 0) return CoreError::corrupted("strumień skompresowany się urywa");
        n -= got;
    }
    return {};
}

// A block header decoded with its filter chain, freed with it.
class DecodedBlockHeader {
public:
    DecodedBlockHeader() { filters_.fill(lzma_filter{LZMA_VLI_UNKNOWN, nullptr}); }
    ~DecodedBlockHeader() { lzma_filters_free(filters_.data(), nullptr); }
    DecodedBlockHeader(const DecodedBlockHeader&) = delete;
    DecodedBlockHeader& operator=(const DecodedBlockHeader&) = delete;

    // The header at the start of `bytes`, with the sizes it gives, if any.
    Status decode(std::span<const std::uint8_t> bytes, lzma_check check) {
        if (bytes.empty() || bytes[0] == 0) return xz_decoder_error(LZMA_DATA_ERROR);
        block_.version = 1;
        block_.check = check;
        block_.filters = filters_.data();
        block_.header_size = lzma_block_header_size_decode(bytes[0]);
        if (block_.header_size > bytes.size()) return xz_decoder_error(LZMA_DATA_ERROR);
        const lzma_ret ret = lzma_block_header_decode(&block_, nullptr, bytes.data());
        if (ret != LZMA_OK) return xz_decoder_error(ret);
        return {};
    }

    // The header at the start of `bytes` for a block whose index record
    // gives `unpadded` and `uncompressed`; sizes the header itself gives
    // must agree with the record.
    Status decode(std::span<const std::uint8_t> bytes, lzma_check check, std::uint64_t unpadded,
                  std::uint64_t uncompressed) {
        VARLO_CHECK(decode(bytes, check));
        if (lzma_block_compressed_size(&block_, unpadded) != LZMA_OK)
            return xz_decoder_error(LZMA_DATA_ERROR);
        if (block_.uncompressed_size != LZMA_VLI_UNKNOWN && block_.uncompressed_size != uncompressed)
            return xz_decoder_error(LZMA_DATA_ERROR);
        block_.uncompressed_size = uncompressed;
        return {};
    }

    lzma_block& block() { return block_; }
    std::uint64_t memory() const { return lzma_raw_decoder_memusage(filters_.data()); }

private:
    lzma_block block_{};
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters_{};
};

// One xz block as its index and header place it.
struct XzBlock {
    std::uint64_t offset = 0;  // of its header, from the archive's start
    std::uint64_t total_size = 0;
    std::uint64_t unpadded_size = 0;
    std::uint64_t uncompressed_size = 0;
    lzma_check check = LZMA_CHECK_NONE;
    std::uint64_t stream_no = 0;  // of the stream that holds it, counted from the file's first
};

struct XzPlan {
    std::vector<XzBlock> blocks;  // in file order
    std::uint64_t largest_memory = 0;
    std::uint64_t largest_block = 0;  // compressed or not
    std::uint64_t total = 0;          // what the blocks decode to, as the indexes say
};

bool read_at(VolumeReader& parts, std::uint64_t offset, std::span<std::uint8_t> buf) {
    parts.seek(offset);
    auto got = read_full(parts, buf);
    return got && *got == buf.size();
}

struct IndexDeleter {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};

// Every block of the file, walking from its end: stream padding, footer,
// index, header, each checked against the others, down to a stream that
// starts at the beginning of the file. Nothing when anything disagrees.
// Only the streams' edges and indexes are read: the blocks' own headers are
// read by block_headers_agree, or by the decoder as it meets them.
std::optional<XzPlan> locate_blocks(VolumeReader& parts) {
    XzPlan plan;
    std::uint64_t pos = parts.length();
    if (pos == 0 || pos % 4 != 0) return std::nullopt;
    std::uint64_t index_bytes = 0;
    std::vector<std::vector<XzBlock>> streams;  // last stream first
    while (pos > 0) {
        // Stream padding: whole groups of four zero bytes after a stream.
        std::uint64_t padding = 0;
        std::array<std::uint8_t, 4> word{};
        while (pos >= 4) {
            if (!read_at(parts, pos - 4, word)) return std::nullopt;
            if (word != std::array<std::uint8_t, 4>{}) break;
            pos -= 4;
            padding += 4;
            if (padding > MAX_PADDING) return std::nullopt;
        }
        if (pos < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
        std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE> edge{};
        if (!read_at(parts, pos - edge.size(), edge)) return std::nullopt;
        lzma_stream_flags footer{};
        if (lzma_stream_footer_decode(&footer, edge.data()) != LZMA_OK) return std::nullopt;
        const std::uint64_t index_size = footer.backward_size;
        index_bytes += index_size;
        if (index_bytes > MAX_INDEX || index_size + 2 * LZMA_STREAM_HEADER_SIZE > pos)
            return std::nullopt;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(index_size));
        if (!read_at(parts, pos - LZMA_STREAM_HEADER_SIZE - index_size, raw)) return std::nullopt;
        lzma_index* decoded = nullptr;
        // Every record takes at least two bytes of the index: what its
        // count claims beyond that is never reserved.
        std::uint64_t memlimit = lzma_index_memusage(1, raw.size() / 2 + 1);
        std::size_t in_pos = 0;
        if (lzma_index_buffer_decode(&decoded, &memlimit, nullptr, raw.data(), &in_pos, raw.size()) !=
                LZMA_OK ||
            in_pos != raw.size())
            return std::nullopt;
        const std::unique_ptr<lzma_index, IndexDeleter> index(decoded);
        const std::uint64_t stream_size = lzma_index_stream_size(index.get());
        if (stream_size > pos) return std::nullopt;
        const std::uint64_t start = pos - stream_size;
        if (!read_at(parts, start, edge)) return std::nullopt;
        lzma_stream_flags header{};
        if (lzma_stream_header_decode(&header, edge.data()) != LZMA_OK ||
            lzma_stream_flags_compare(&header, &footer) != LZMA_OK)
            return std::nullopt;
        std::vector<XzBlock> blocks;
        blocks.reserve(static_cast<std::size_t>(lzma_index_block_count(index.get())));
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index.get());
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            XzBlock b;
            b.offset = start + iter.block.compressed_file_offset;
            b.total_size = iter.block.total_size;
            b.unpadded_size = iter.block.unpadded_size;
            b.uncompressed_size = iter.block.uncompressed_size;
            b.check = header.check;
            plan.largest_block = std::max({plan.largest_block, b.total_size, b.uncompressed_size});
            plan.total =
                std::min(plan.total, UINT64_MAX - b.uncompressed_size) + b.uncompressed_size;
            blocks.push_back(b);
        }
        streams.push_back(std::move(blocks));
        pos = start;
    }
    std::uint64_t stream_no = 0;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it, ++stream_no) {
        for (XzBlock& b : *it) b.stream_no = stream_no;
        plan.blocks.insert(plan.blocks.end(), it->begin(), it->end());
    }
    return plan;
}

// Reads of the headers span this much at most, so that the headers of many
// small blocks come in a few large reads, while a file of large blocks is
// read only where its headers are.
constexpr std::uint64_t HEADER_READ = std::uint64_t{1} << 20;

// Whether every block's header fits its block and agrees with its index
// record; the largest decoder memory their filters ask for goes into the
// plan (what a worker's decoder costs).
bool block_headers_agree(VolumeReader& parts, XzPlan& plan) {
    std::vector<std::uint8_t> window;
    std::uint64_t window_at = 0;
    const std::vector<XzBlock>& blocks = plan.blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const XzBlock& b = blocks[i];
        const std::uint64_t head_len =
            std::min<std::uint64_t>(LZMA_BLOCK_HEADER_SIZE_MAX, b.total_size);
        if (b.offset < window_at || b.offset + head_len > window_at + window.size()) {
            // One read from this header to the last one that fits beside it.
            std::uint64_t end = b.offset + head_len;
            for (std::size_t k = i + 1; k < blocks.size() && blocks[k].offset > b.offset; ++k) {
                const std::uint64_t k_end =
                    blocks[k].offset +
                    std::min<std::uint64_t>(LZMA_BLOCK_HEADER_SIZE_MAX, blocks[k].total_size);
                if (k_end - b.offset > HEADER_READ) break;
                end = std::max(end, k_end);
            }
            window.resize(static_cast<std::size_t>(end - b.offset));
            window_at = b.offset;
            if (!read_at(parts, window_at, window)) return false;
        }
        DecodedBlockHeader decoded_header;
        if (!decoded_header.decode(
                std::span<const std::uint8_t>(window.data() + (b.offset - window_at),
                                              static_cast<std::size_t>(head_len)),
                b.check, b.unpadded_size, b.uncompressed_size))
            return false;
        const std::uint64_t memory = decoded_header.memory();
        if (memory == UINT64_MAX || memory > MAX_BLOCK_MEMORY) return false;
        plan.largest_memory = std::max(plan.largest_memory, memory);
    }
    return true;
}

// The blocks of one job, each with its sizes and check, in file order.
struct XzJobBlock {
    std::span<const std::uint8_t> bytes;  // header, data, padding and check
    std::uint64_t unpadded = 0;
    std::uint64_t uncompressed = 0;
    lzma_check check = LZMA_CHECK_NONE;
};

std::vector<XzJobBlock> xz_job_blocks(const BlockBuffer& data) {
    if (data.size() < 8) internal_error("bloki xz bez opisu");
    const std::uint64_t count = get_u64(data.data() + data.size() - 8);
    if (count == 0 || count > (data.size() - 8) / BLOCK_RECORD)
        internal_error("bloki xz bez opisu");
    const std::size_t records = data.size() - 8 - static_cast<std::size_t>(count) * BLOCK_RECORD;
    std::vector<XzJobBlock> blocks(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint8_t* r = data.data() + records + i * BLOCK_RECORD;
        const std::uint64_t total = get_u64(r);
        if (total > records - at) internal_error("bloki xz bez opisu");
        blocks[i] = XzJobBlock{std::span<const std::uint8_t>(data.data() + at, total),
                               get_u64(r + 8), get_u64(r + 16), static_cast<lzma_check>(r[24])};
        at += static_cast<std::size_t>(total);
    }
    if (at != records) internal_error("bloki xz bez opisu");
    return blocks;
}

struct LzmaStreamDeleter {
    void operator()(lzma_stream* s) const {
        lzma_end(s);
        delete s;
    }
};

// A worker's share: one block, or a run of small ones, decoded one after
// the other into one output, with the worker's one decoder (its dictionary
// is kept from block to block). A failure anywhere fails the whole job: the
// reader then decodes in order from the job's first block.
Result<BlockOutput> decode_xz_blocks(BlockJob& job, lzma_stream& stream) {
    const std::vector<XzJobBlock> blocks = xz_job_blocks(job.data);
    std::uint64_t total = 0;
    for (const XzJobBlock& b : blocks) total += b.uncompressed;
    BlockBuffer out = job.take_output(static_cast<std::size_t>(total));
    std::size_t out_at = 0;
    for (const XzJobBlock& b : blocks) {
        DecodedBlockHeader header;
        VARLO_CHECK(header.decode(b.bytes, b.check, b.unpadded, b.uncompressed));
        const lzma_ret init = lzma_block_decoder(&stream, &header.block());
        if (init != LZMA_OK) return xz_decoder_error(init);
        const std::size_t body = header.block().header_size;
        stream.next_in = b.bytes.data() + body;
        stream.avail_in = b.bytes.size() - body;
        stream.next_out = out.data() + out_at;
        stream.avail_out = static_cast<std::size_t>(b.uncompressed);
        // Repeated while it goes on: a call may stop with the output full
        // and the block's end still to be read.
        lzma_ret ret = LZMA_OK;
        do ret = lzma_code(&stream, LZMA_FINISH);
        while (ret == LZMA_OK);
        if (ret != LZMA_STREAM_END)
            return xz_decoder_error(ret == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : ret);
        // Every byte of the block, its padding and check included, is used.
        if (stream.avail_in != 0 || stream.avail_out != 0) return xz_decoder_error(LZMA_DATA_ERROR);
        out_at += static_cast<std::size_t>(b.uncompressed);
    }
    return BlockOutput{std::move(out), total};
}

// One step of a block's decoder over `in` into `out`, both advanced past
// what it took and made.
struct BlockStep {
    lzma_ret ret;
    std::size_t used;
    std::size_t made;
};

BlockStep code_block(lzma_stream& stream, std::span<const std::uint8_t>& in,
                     std::span<std::uint8_t>& out) {
    stream.next_in = in.data();
    stream.avail_in = in.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    const BlockStep step{ret, in.size() - stream.avail_in, out.size() - stream.avail_out};
    in = in.subspan(step.used);
    out = out.subspan(step.made);
    return step;
}

// Takes bytes of `in` into `buf` after the `have` it holds, up to `want`:
// whether it holds them all.
bool gather(std::span<const std::uint8_t>& in, std::uint8_t* buf, std::size_t& have,
            std::size_t want) {
    const std::size_t n = std::min(in.size(), want - have);
    std::copy_n(in.data(), n, buf + have);
    in = in.subspan(n);
    have += n;
    return have == want;
}

struct IndexHashDeleter {
    void operator()(lzma_index_hash* h) const { lzma_index_hash_end(h, nullptr); }
};

// An xz file decoded in order on the calling thread, stream after stream,
// block after block: from its first byte, where its blocks could not be
// located from its end (an index, footer or stream header that is damaged,
// padding beyond what a plan takes), or from the header of a block that was
// located, in the middle of a stream too. Each block ends as a run once its
// check passed, so what a block confirmed stays confirmed whatever fails
// after it. Each stream's index is held to the blocks met (those of its
// stream before a located start taken from their records), and its footer to
// its header and index; one that fails is told as what it is, after the
// blocks before it. From a located block on, every block is also held to its
// index record as a worker holds it and is due where its record places it,
// so that a damaged header fails as that block's, on every thread count;
// the file was measured whole then, so one that breaks off is xz's own cut.
class XzInOrderDecoder {
public:
    // From the first byte of the file.
    XzInOrderDecoder() : s_(std::make_unique<State>()) {}

    // From the header of the located block `first` of `blocks` (the file
    // after the last one: its end, where nothing is left to decode).
    XzInOrderDecoder(std::shared_ptr<const std::vector<XzBlock>> blocks, std::size_t first)
        : s_(std::make_unique<State>()) {
        State& s = *s_;
        s.blocks = std::move(blocks);
        s.next = first;
        s.in_stream = true;
        if (first == s.blocks->size()) {
            s.part = Part::padding;
            return;
        }
        const XzBlock& b = (*s.blocks)[first];
        // The stream's header was read when the blocks were located: its
        // flags are those its blocks carry.
        s.flags.version = 0;
        s.flags.check = b.check;
        s.flags.backward_size = LZMA_VLI_UNKNOWN;
        s.stream_no = b.stream_no;
        s.part = Part::block_header;
        s.hash.reset(lzma_index_hash_init(nullptr, nullptr));
        // The index lists the stream's blocks before this one too.
        std::size_t k = first;
        while (k > 0 && (*s.blocks)[k - 1].stream_no == b.stream_no) --k;
        for (; s.hash && k < first; ++k)
            if (lzma_index_hash_append(s.hash.get(), (*s.blocks)[k].unpadded_size,
                                       (*s.blocks)[k].uncompressed_size) != LZMA_OK)
                s.hash.reset();
    }

    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished) {
        State& s = *s_;
        s.run_ended = false;
        // More input is wanted: a located file ends only after its last
        // stream; from the first byte, the reader tells the cut itself.
        const auto more = [&]() -> Result<bool> {
            if (s.blocks && in_finished && in.empty())
                return CoreError::corrupted("xz: dane się urywają");
            return false;
        };
        while (true) {
            switch (s.part) {
                case Part::stream_header: {
                    if (!gather(in, s.edge.data(), s.have, s.edge.size())) return more();
                    const lzma_ret ret = lzma_stream_header_decode(&s.flags, s.edge.data());
                    // What starts the file and is no stream is no xz file.
                    if (ret == LZMA_OPTIONS_ERROR || (ret == LZMA_FORMAT_ERROR && !s.in_stream))
                        return xz_decoder_error(ret);
                    if (ret != LZMA_OK)
                        return CoreError::corrupted("xz: nagłówek strumienia jest uszkodzony");
                    if (s.in_stream) ++s.stream_no;
                    s.in_stream = true;
                    s.hash.reset(lzma_index_hash_init(nullptr, nullptr));
                    s.part = Part::block_header;
                    s.have = 0;
                    break;
                }
                case Part::block_header: {
                    if (!s.hash) return xz_decoder_error(LZMA_MEM_ERROR);
                    if (s.have == 0) {
                        if (in.empty()) return more();
                        // The index begins where no block is due: at a zero
                        // where a block header would start, or where the
                        // records of a located stream ran out.
                        if (s.blocks ? !block_due() : in[0] == 0) {
                            s.part = Part::index;
                            break;
                        }
                        gather(in, s.header_bytes.data(), s.have, 1);
                        if (s.header_bytes[0] == 0) return xz_decoder_error(LZMA_DATA_ERROR);
                    }
                    // Its first byte gives its size.
                    if (!gather(in, s.header_bytes.data(), s.have,
                                lzma_block_header_size_decode(s.header_bytes[0])))
                        return more();
                    auto header = std::make_unique<DecodedBlockHeader>();
                    const std::span<const std::uint8_t> bytes(s.header_bytes.data(), s.have);
                    if (s.blocks) {
                        const XzBlock& b = (*s.blocks)[s.next];
                        VARLO_CHECK(
                            header->decode(bytes, b.check, b.unpadded_size, b.uncompressed_size));
                    } else {
                        VARLO_CHECK(header->decode(bytes, s.flags.check));
                    }
                    const lzma_ret ret = lzma_block_decoder(&s.stream, &header->block());
                    if (ret != LZMA_OK) return xz_decoder_error(ret);
                    s.expected = header->block().uncompressed_size;
                    s.header = std::move(header);
                    s.produced = 0;
                    s.part = Part::block;
                    break;
                }
                case Part::block: {
                    const BlockStep step = code_block(s.stream, in, out);
                    const lzma_ret ret = step.ret;
                    s.produced += step.made;
                    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR)
                        return step.used == 0 && step.made == 0 ? more() : Result<bool>(false);
                    if (ret != LZMA_STREAM_END) {
                        // Where the header does not say what the block holds,
                        // its check is what covers every byte of it.
                        s.check_failed =
                            ret == LZMA_DATA_ERROR &&
                            (s.expected == LZMA_VLI_UNKNOWN || s.produced == s.expected);
                        return xz_decoder_error(ret);
                    }
                    const lzma_block& block = s.header->block();
                    if (lzma_index_hash_append(s.hash.get(), lzma_block_unpadded_size(&block),
                                               block.uncompressed_size) != LZMA_OK)
                        return CoreError::corrupted("xz: indeks strumienia jest uszkodzony");
                    s.header.reset();
                    s.have = 0;
                    ++s.next;
                    s.part = Part::block_header;
                    s.run_ended = true;
                    return false;
                }
                case Part::index: {
                    std::size_t used = 0;
                    const lzma_ret ret =
                        lzma_index_hash_decode(s.hash.get(), in.data(), &used, in.size());
                    in = in.subspan(used);
                    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR) return more();
                    if (ret != LZMA_STREAM_END)
                        return CoreError::corrupted("xz: indeks strumienia jest uszkodzony");
                    s.part = Part::footer;
                    s.have = 0;
                    break;
                }
                case Part::footer: {
                    if (!gather(in, s.edge.data(), s.have, s.edge.size())) return more();
                    lzma_stream_flags footer{};
                    if (lzma_stream_footer_decode(&footer, s.edge.data()) != LZMA_OK ||
                        lzma_stream_flags_compare(&s.flags, &footer) != LZMA_OK ||
                        footer.backward_size != lzma_index_hash_size(s.hash.get()))
                        return CoreError::corrupted("xz: stopka strumienia jest uszkodzona");
                    s.part = Part::padding;
                    s.padding = 0;
                    break;
                }
                case Part::padding: {
                    // Zero bytes in whole groups of four, then another stream
                    // or the end of the file.
                    while (!in.empty() && in[0] == 0) {
                        in = in.subspan(1);
                        ++s.padding;
                    }
                    if (in.empty() && !in_finished) return false;
                    if (s.padding % 4 != 0) return CoreError::corrupted("xz: dane są uszkodzone");
                    if (in.empty()) return true;
                    s.part = Part::stream_header;
                    s.have = 0;
                    break;
                }
            }
        }
    }

    bool run_ended() const { return s_->run_ended; }
    bool check_failed() const { return s_->check_failed; }
    // A call's output comes from one block, of the stream whose flags were
    // read last.
    bool run_unchecked() const { return !xz_check_verified(s_->flags.check); }

private:
    enum class Part { stream_header, block_header, block, index, footer, padding };
    struct State {
        ~State() { lzma_end(&stream); }
        Part part = Part::stream_header;
        std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE> edge{};  // a stream header or footer
        std::array<std::uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header_bytes{};
        std::size_t have = 0;  // of the header or footer being gathered
        lzma_stream_flags flags{};
        bool in_stream = false;       // a stream's header was met, or the start was located
        std::uint64_t stream_no = 0;  // of the stream being read, counted from the file's first
        std::unique_ptr<lzma_index_hash, IndexHashDeleter> hash;  // of the stream's blocks
        std::unique_ptr<DecodedBlockHeader> header;               // while its block is decoded
        lzma_stream stream = LZMA_STREAM_INIT;
        std::uint64_t expected = 0;  // what the header says the block holds
        std::uint64_t produced = 0;  // of the block being decoded
        std::uint64_t padding = 0;   // zero bytes after the stream
        bool run_ended = false;
        bool check_failed = false;
        // Located: every block of the file, and the one due next.
        std::shared_ptr<const std::vector<XzBlock>> blocks;
        std::size_t next = 0;
    };

    // Whether the located block due next lies in the stream being read.
    bool block_due() const {
        const State& s = *s_;
        return s.next < s.blocks->size() && (*s.blocks)[s.next].stream_no == s.stream_no;
    }

    std::unique_ptr<State> s_;
};

// A worker's share: one whole zstd frame, its content size behind it.
Result<BlockOutput> decode_zstd_frame(BlockJob& job, ZSTD_DCtx* ctx) {
    if (job.data.size() < 8) internal_error("ramka zstd bez opisu");
    const std::size_t body = job.data.size() - 8;
    const std::uint64_t size = get_u64(job.data.data() + body);
    BlockBuffer out = job.take_output(static_cast<std::size_t>(size));
    const std::size_t made = ZSTD_decompressDCtx(ctx, out.data(), out.size(), job.data.data(), body);
    if (ZSTD_isError(made)) return zstd_decoder_error(made);
    if (made != size) return CoreError::corrupted("zstd: rozmiar ramki nie zgadza się z nagłówkiem");
    return BlockOutput{std::move(out), size};
}

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// ---------------------------------------------------------------------------
// gzip members side by side. The tar writer starts every member with the
// same ten bytes and no length, so members are found by that header: the
// stretch from one such header to the next is decoded on a worker as one
// member, and taken only when it holds one whole member from its first byte
// (CRC-32 and length right) and starts where the member before it ended:
// decoding is deterministic, so the in-order pass would end that member at
// the same byte with the same output. Everything else is decoded in order,
// so a header-looking run of bytes inside compressed data changes nothing.

// The tar writer's member header, but for the extra-flags byte (8).
constexpr std::array<std::uint8_t, 10> GZIP_HEADER = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
bool gzip_header_at(std::span<const std::uint8_t> b, std::size_t i) {
    return i + GZIP_HEADER.size() <= b.size() && std::equal(b.begin() + static_cast<std::ptrdiff_t>(i),
                                                            b.begin() + static_cast<std::ptrdiff_t>(i + 8),
                                                            GZIP_HEADER.begin()) &&
           b[i + 9] == GZIP_HEADER[9];
}
// Header, the shortest Deflate stream and the trailer: no member is shorter.
constexpr std::size_t GZIP_MIN_MEMBER = 20;
// A stretch longer than this without a header is decoded in order.
constexpr std::size_t GZIP_MAX_SPAN = std::size_t{32} << 20;
// Behind a stretch on its way to a worker: its offset in the file (8 bytes).
constexpr std::size_t SPAN_TRAILER = 8;
// In front of what a worker makes of a stretch: its start and end in the
// file, the decoded length (8 bytes each) and whether it is one whole member
// (1 byte); the decoded bytes follow only then.
constexpr std::size_t SPAN_HEAD = 25;

struct InflateDeleter {
    void operator()(z_stream* z) const {
        inflateEnd(z);
        delete z;
    }
};

// The first member of one stretch decoded with the decoder the in-order pass
// uses (zlib, which checks the member's CRC-32 and length), so a member
// taken here is byte for byte what that pass makes of it: whatever zlib
// refuses is left to the in-order pass. A member that ends before the
// stretch does (one of another writer follows, or bytes that are no member)
// is taken up to its end; the in-order pass goes on from there.
// The room a stretch's first member is decoded into at first: the length
// its last four bytes give when the stretch is one member (at most a
// block's worth), else a piece, grown as needed.
std::uint64_t first_gzip_room(std::span<const std::uint8_t> body) {
    const std::uint64_t claimed = get_u32(body.data() + body.size() - 4);
    return claimed <= MAX_BLOCK ? std::max<std::uint64_t>(claimed, 1) : PIECE;
}

Result<BlockOutput> decode_gzip_span(BlockJob& job, z_stream& z) {
    if (job.data.size() < SPAN_TRAILER) internal_error("odcinek gzip bez opisu");
    const std::size_t body = job.data.size() - SPAN_TRAILER;
    const std::uint64_t start = get_u64(job.data.data() + body);
    const bool tried = body >= GZIP_MIN_MEMBER;
    std::uint64_t room = tried ? first_gzip_room(std::span(job.data.data(), body)) : 0;
    BlockBuffer out = job.take_output(static_cast<std::size_t>(SPAN_HEAD + room));
    put_u64(out.data(), start);
    bool whole = false;
    std::uint64_t made = 0;
    std::uint64_t end = start + body;
    if (tried && inflateReset(&z) == Z_OK) {
        // The length at the stretch's end is right when the stretch is one
        // member; otherwise the room grows, never beyond a block's worth nor
        // the run's memory bound (such a member is left to the in-order pass).
        z.next_in = job.data.data();
        z.avail_in = static_cast<uInt>(body);
        z.next_out = out.data() + SPAN_HEAD;
        z.avail_out = static_cast<uInt>(room);
        while (true) {
            const int ret = inflate(&z, Z_FINISH);
            if (ret == Z_STREAM_END) {
                whole = true;
                break;
            }
            // Anything but a full output is the end of this attempt.
            if ((ret != Z_BUF_ERROR && ret != Z_OK) || z.avail_out != 0 || room >= MAX_BLOCK) break;
            const std::uint64_t grown = std::min<std::uint64_t>(room * 2, MAX_BLOCK);
            if (!out.try_reserve(static_cast<std::size_t>(SPAN_HEAD + grown))) break;
            room = grown;
            out.resize(static_cast<std::size_t>(SPAN_HEAD + room));
            z.next_out = out.data() + SPAN_HEAD + z.total_out;
            z.avail_out = static_cast<uInt>(room - z.total_out);
        }
        if (whole) {
            made = z.total_out;
            end = start + (body - z.avail_in);
        }
    }
    out.resize(SPAN_HEAD + made);
    put_u64(out.data() + 8, end);
    put_u64(out.data() + 16, made);
    out[24] = whole ? 1 : 0;
    return BlockOutput{std::move(out), made};
}

BlockWorkerFactory stream_workers(std::shared_ptr<const std::optional<CoreError>> failure) {
    return [failure]() -> Result<BlockWorker> {
        // A zstd, zlib or xz context is made on the worker's first frame,
        // member or block and kept.
        std::shared_ptr<ZSTD_DCtx> ctx;
        std::shared_ptr<z_stream> inflater;
        std::shared_ptr<lzma_stream> xz;
        return BlockWorker(
            [ctx, inflater, xz, failure](BlockJob& job) mutable -> Result<BlockOutput> {
                if (job.tag == TAG_FAILURE)
                    return *failure ? (*failure)->clone() : CoreError::cancelled();
                if (job.tag == TAG_XZ_BLOCKS) {
                    if (!xz) xz.reset(new lzma_stream(), LzmaStreamDeleter());
                    return decode_xz_blocks(job, *xz);
                }
                if (job.tag == TAG_GZIP_SPAN) {
                    if (!inflater) {
                        auto z = std::make_unique<z_stream>();
                        if (inflateInit2(z.get(), 15 + 16) != Z_OK)
                            return CoreError::limit("gzip: brak pamięci");
                        inflater.reset(z.release(), InflateDeleter());
                    }
                    return decode_gzip_span(job, *inflater);
                }
                if (job.tag == TAG_ZSTD_FRAME) {
                    if (!ctx) ctx.reset(ZSTD_createDCtx(), DCtxDeleter());
                    if (!ctx) return CoreError::limit("zstd: brak pamięci");
                    return decode_zstd_frame(job, ctx.get());
                }
                const std::uint64_t n = job.data.size();
                return BlockOutput{std::move(job.data), n};
            });
    };
}

OwnedPipelineReader::OwnedPipelineReader(const PipelinePlan& plan,
                                         const std::function<Status(BlockSender&)>& producer)
    : reader_(
          plan, never_,
          [producer, failure = failure_](BlockSender& sender) -> Status {
              Status produced = producer(sender);
              if (produced || sender.stop_requested()) return produced;
              *failure = std::move(produced).error();
              return sender.send_block({}, TAG_FAILURE);
          },
          stream_workers(failure_)) {}

// Compressed input gathered ahead of the frame being looked at.
class InputWindow {
public:
    explicit InputWindow(VolumeReader& parts) : parts_(parts) {}

    // At least `want` bytes from the current position, or all that is left.
    Status fill(std::size_t want) {
        while (available() < want && !eof_) {
            if (at_ > 0 && at_ >= buf_.size() / 2) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
                at_ = 0;
            }
            const std::size_t old = buf_.size();
            const std::size_t piece = std::max<std::size_t>(want - available(), 4 * PIECE);
            buf_.resize(old + piece);
            auto got = parts_.read(std::span<std::uint8_t>(buf_.data() + old, piece));
            if (!got) {
                buf_.resize(old);
                return std::move(got).error();
            }
            buf_.resize(old + *got);
            if (*got == 0) eof_ = true;
        }
        return {};
    }
    std::span<const std::uint8_t> bytes() const {
        return std::span<const std::uint8_t>(buf_.data() + at_, available());
    }
    void consume(std::size_t n) { at_ += n; }
    std::size_t available() const { return buf_.size() - at_; }
    bool eof() const { return eof_; }

private:
    VolumeReader& parts_;
    std::vector<std::uint8_t> buf_;
    std::size_t at_ = 0;
    bool eof_ = false;
};

// The frames of a zstd file one by one: a frame that says how much it holds
// (at most a block's worth, with a window zstd's decoder accepts) goes to a
// worker whole; from the first frame that does not, the rest of the file is
// decoded here as one stream, exactly as on one thread, so its damage is
// reported the same way.
struct SizedFrame {
    std::size_t length = 0;     // compressed, in the window
    std::uint64_t content = 0;  // what it decodes to
    bool checksum = false;      // it ends in a checksum of its content
};

// The frame at the window's start when it can be decoded whole: it says how
// much it holds (at most a block's worth, with a window zstd's decoder
// accepts) and all of it was found in the window. None otherwise.
Result<std::optional<SizedFrame>> sized_frame(InputWindow& in) {
    VARLO_CHECK(in.fill(ZSTD_FRAMEHEADERSIZE_MAX));
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, in.bytes().data(), in.available()) != 0)
        return std::optional<SizedFrame>();
    const bool skippable = header.frameType == ZSTD_skippableFrame;
    // An unknown content size is larger than any bound.
    if (header.frameContentSize > MAX_BLOCK) return std::optional<SizedFrame>();
    if (!skippable && header.windowSize > (std::uint64_t{1} << 31))
        return std::optional<SizedFrame>();
    const std::uint64_t content = skippable ? 0 : header.frameContentSize;
    const std::uint64_t bound =
        (skippable ? header.frameContentSize : ZSTD_compressBound(content)) +
        ZSTD_FRAMEHEADERSIZE_MAX + 8;
    std::size_t length = ZSTD_findFrameCompressedSize(in.bytes().data(), in.available());
    while (ZSTD_isError(length) && !in.eof() && in.available() < bound) {
        VARLO_CHECK(in.fill(
            static_cast<std::size_t>(std::min<std::uint64_t>(bound, in.available() + 4 * PIECE))));
        length = ZSTD_findFrameCompressedSize(in.bytes().data(), in.available());
    }
    if (ZSTD_isError(length)) return std::optional<SizedFrame>();
    return std::optional<SizedFrame>(SizedFrame{length, content, header.checksumFlag != 0});
}

Status produce_zstd(VolumeReader& parts, BlockSender& sender, std::uint64_t workers,
                    StreamWatch* watch, DecodedTail& tail) {
    InputWindow in(parts);
    std::uint64_t frames = 0;   // handed to the workers
    std::uint64_t decoded = 0;  // what the frames before decode to
    while (true) {
        if (sender.stop_requested()) return CoreError::cancelled();
        VARLO_CHECK(in.fill(ZSTD_FRAMEHEADERSIZE_MAX));
        if (in.available() == 0 && sender.next_index() > 0) return {};
        VARLO_TRY(const std::optional<SizedFrame> sized, sized_frame(in));
        if (!sized) break;
        const auto [length, content, checksum] = *sized;
        // What the frames declare so far is held to the reader's limits
        // before the frame takes any memory: beyond them the stream fails,
        // or the rest is decoded lean, here in order.
        if (watch) {
            VARLO_TRY(const bool wide, watch->wide_within_limits(decoded + content));
            if (!wide) break;
        }
        BlockBuffer frame = sender.buffer(length + 8);
        std::copy_n(in.bytes().data(), length, frame.data());
        put_u64(frame.data() + length, content);
        in.consume(length);
        // What the frame decodes to is taken here, within the run's bound.
        BlockBuffer out =
            content > 0 ? sender.buffer(static_cast<std::size_t>(content)) : BlockBuffer();
        if (watch && !checksum) watch->unchecked(decoded, decoded + content);
        VARLO_CHECK(sender.send_block(std::move(frame), TAG_ZSTD_FRAME, std::move(out)));
        decoded += content;
        if (watch && content > 0) watch->gauge->decoding_on(std::min(workers, ++frames));
    }
    // From here the frames are decoded here, in order, each checked as it ends.
    tail.from = decoded;
    VARLO_TRY(ZstdDecoder decoder, ZstdDecoder::create());
    BlockBuffer piece = sender.buffer(PIECE);
    std::span<std::uint8_t> room(piece);
    while (true) {
        if (sender.stop_requested()) return CoreError::cancelled();
        if (in.available() == 0) VARLO_CHECK(in.fill(PIECE));
        std::span<const std::uint8_t> input = in.bytes();
        const std::size_t before = input.size();
        const std::size_t room_before = room.size();
        auto ended = decoder.code(input, room, in.eof() && in.available() == before);
        in.consume(before - input.size());
        const std::size_t filled = piece.size() - room.size();
        const std::size_t made = room_before - room.size();
        if (watch && made > 0 && decoder.run_unchecked()) watch->unchecked(decoded, decoded + made);
        decoded += made;
        if (ended && (*ended || decoder.run_ended())) tail.checked = decoded;
        // What came before a failure is handed on first, as on one thread.
        if (!ended || *ended || room.empty()) {
            if (filled > 0) {
                piece.resize(filled);
                VARLO_CHECK(sender.send_block(std::move(piece), TAG_BYTES));
                piece = sender.buffer(PIECE);
            }
            room = std::span<std::uint8_t>(piece);
        }
        if (!ended) return std::move(ended).error();
        if (*ended) return {};
        if (in.eof() && in.available() == 0 && before == 0 && room.size() == room_before)
            return CoreError::corrupted("strumień skompresowany się urywa");
    }
}

// The stretches between the tar writer's member headers, one by one, to
// the workers; one with no header within GZIP_MAX_SPAN goes without its
// bytes, so that the in-order pass decodes it.
Status produce_gzip_spans(VolumeReader& parts, BlockSender& sender) {
    InputWindow in(parts);
    std::uint64_t offset = 0;  // of the window's first byte in the file
    while (true) {
        if (sender.stop_requested()) return CoreError::cancelled();
        VARLO_CHECK(in.fill(GZIP_MIN_MEMBER));
        if (in.available() == 0) return {};
        // The next header that could start a member, searched for from the
        // first byte a member could end at.
        std::size_t searched = GZIP_MIN_MEMBER;
        std::optional<std::size_t> next;
        while (true) {
            const std::span<const std::uint8_t> b = in.bytes();
            for (std::size_t i = searched; i + GZIP_HEADER.size() <= b.size(); ++i) {
                const void* hit = std::memchr(b.data() + i, GZIP_HEADER[0], b.size() - i);
                if (!hit) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
                if (gzip_header_at(b, i)) {
                    next = i;
                    break;
                }
            }
            if (next || in.eof() || b.size() >= GZIP_MAX_SPAN) break;
            if (b.size() >= GZIP_HEADER.size()) searched = std::max(searched, b.size() - GZIP_HEADER.size() + 1);
            VARLO_CHECK(in.fill(b.size() + 4 * PIECE));
        }
        const std::size_t length = next ? *next : std::min(in.available(), GZIP_MAX_SPAN);
        const bool too_long = !next && length == GZIP_MAX_SPAN && in.available() > length;
        BlockBuffer span = sender.buffer(too_long ? SPAN_TRAILER : length + SPAN_TRAILER);
        if (!too_long) std::copy_n(in.bytes().data(), length, span.data());
        put_u64(span.data() + span.size() - SPAN_TRAILER, offset);
        // The room the worker starts with is taken here, within the run's
        // bound; what it grows to beyond that it takes itself if it can.
        const std::size_t body = span.size() - SPAN_TRAILER;
        BlockBuffer out;
        if (body >= GZIP_MIN_MEMBER)
            out = sender.buffer(static_cast<std::size_t>(
                SPAN_HEAD + first_gzip_room(std::span<const std::uint8_t>(span.data(), body))));
        in.consume(length);
        offset += length;
        VARLO_CHECK(sender.send_block(std::move(span), TAG_GZIP_SPAN, std::move(out)));
    }
}

// The members in file order: each stretch the workers verified as one whole
// member is taken when it starts where the member before ended; from any
// other place the file is decoded in order (zlib, as on one thread) up to
// the next member end, where a verified stretch may be taken again.
class GzipMembersReader final : public ByteReader {
public:
    GzipMembersReader(std::unique_ptr<ByteReader> spans,
                      std::function<Result<VolumeReader>()> open_parts, std::uint64_t length,
                      GzipSplitCounts* counts, std::uint64_t workers, StreamWatch* watch,
                      bool ends_at_foreign, FailedCheckStart* failed_check)
        : spans_(std::move(spans)),
          open_parts_(std::move(open_parts)),
          length_(length),
          counts_(counts),
          workers_(workers),
          watch_(watch),
          ends_at_foreign_(ends_at_foreign),
          failed_check_(failed_check) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        while (!done_ && !buf.empty()) {
            if (taking_) {
                if (left_ > 0) {
                    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
                    VARLO_TRY(const std::size_t got, spans_->read(buf.first(want)));
                    if (got == 0) internal_error("odcinek gzip urwany");
                    left_ -= got;
                    handed_ += got;
                    return got;
                }
                taking_ = false;
                expected_ = span_->end;
                span_.reset();
                if (counts_) ++counts_->members_on_workers;
                // A worker's member came whole, its CRC-32 and length checked.
                if (watch_) {
                    watch_->checked_to(handed_);
                    watch_->gauge->decoding_on(std::min(workers_, ++on_workers_));
                }
            } else if (in_order_) {
                VARLO_TRY(const std::size_t made, in_order_reader_->read(buf));
                handed_ += made;
                if (in_order_reader_->done()) {
                    done_ = true;
                } else if (in_order_reader_->at_member_end()) {
                    expected_ = in_order_reader_->next_member();
                    in_order_ = false;
                    if (counts_) ++counts_->members_in_order;
                }
                if (made > 0 || done_) return made;
                continue;
            }
            // At a member boundary: the end of the file, a verified member,
            // or the in-order pass from here.
            if (expected_ == length_) {
                done_ = true;
                break;
            }
            while (true) {
                if (!span_) {
                    VARLO_TRY(span_, next_span());
                    if (!span_) break;
                }
                if (span_->start >= expected_) break;
                VARLO_CHECK(skip(span_->size));  // inside what was decoded in order
                span_.reset();
            }
            if (span_ && span_->start == expected_ && span_->whole) {
                taking_ = true;
                left_ = span_->size;
                continue;
            }
            if (span_ && span_->start == expected_) span_.reset();  // not a whole member
            VARLO_CHECK(start_in_order());
        }
        return std::size_t{0};
    }

private:
    struct Span {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t size = 0;
        bool whole = false;
    };

    Result<std::optional<Span>> next_span() {
        std::array<std::uint8_t, SPAN_HEAD> head{};
        VARLO_TRY(const std::size_t got, read_full(*spans_, head));
        if (got == 0) return std::optional<Span>();
        if (got != head.size()) internal_error("opis odcinka gzip urwany");
        return std::optional<Span>(
            Span{get_u64(head.data()), get_u64(head.data() + 8), get_u64(head.data() + 16), head[24] == 1});
    }

    Status skip(std::uint64_t n) {
        std::array<std::uint8_t, 65536> sink{};
        while (n > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
            VARLO_TRY(const std::size_t got, spans_->read(std::span<std::uint8_t>(sink.data(), want)));
            if (got == 0) internal_error("odcinek gzip urwany");
            n -= got;
        }
        return {};
    }

    // The one-threaded decoder, made when first needed, goes on at the
    // member boundary reached.
    Status start_in_order() {
        if (!in_order_reader_) {
            VARLO_TRY(VolumeReader parts, open_parts_());
            VARLO_TRY(GzipDecoder decoder, GzipDecoder::create(ends_at_foreign_));
            in_order_reader_ =
                std::make_unique<DecodingReader<GzipDecoder>>(std::move(parts), std::move(decoder));
            in_order_reader_->stop_at_member_ends();
            in_order_reader_->watch(watch_);
            in_order_reader_->report_failed_checks(failed_check_);
        }
        in_order_reader_->resume_at(expected_, handed_);
        in_order_ = true;
        return {};
    }

    std::unique_ptr<ByteReader> spans_;
    std::function<Result<VolumeReader>()> open_parts_;
    const std::uint64_t length_;
    GzipSplitCounts* counts_;
    const std::uint64_t workers_;
    StreamWatch* watch_;
    const bool ends_at_foreign_;
    FailedCheckStart* failed_check_;
    std::uint64_t handed_ = 0;      // decoded bytes read so far
    std::uint64_t on_workers_ = 0;  // members taken from the workers

    std::uint64_t expected_ = 0;  // where the next member starts
    bool done_ = false;
    std::optional<Span> span_;  // read from the workers, its bytes next
    bool taking_ = false;
    std::uint64_t left_ = 0;
    bool in_order_ = false;
    std::unique_ptr<DecodingReader<GzipDecoder>> in_order_reader_;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> parallel_zstd_reader(const std::filesystem::path& path,
                                                         std::uint64_t threads,
                                                         FailedCheckStart* failed_check,
                                                         StreamWatch* watch) {
    // The frames in order from the one decoded byte `at` lies in: those
    // before it that say what they hold are passed over undecoded (an
    // empty one is decoded: it cannot be told from the frame at `at`).
    auto in_order = [path, failed_check,
                     watch](std::uint64_t at) -> Result<std::unique_ptr<ByteReader>> {
        VARLO_TRY(VolumeReader parts, open_watched(path, watch));
        std::uint64_t offset = 0;
        std::uint64_t decoded = 0;
        {
            InputWindow in(parts);
            while (decoded < at) {
                auto sized = sized_frame(in);
                if (!sized || !*sized || (*sized)->content == 0 || decoded + (*sized)->content > at)
                    break;
                in.consume((*sized)->length);
                offset += (*sized)->length;
                decoded += (*sized)->content;
            }
        }
        parts.seek(offset);
        VARLO_TRY(ZstdDecoder decoder, ZstdDecoder::create());
        auto reader =
            std::make_unique<DecodingReader<ZstdDecoder>>(std::move(parts), std::move(decoder));
        reader->report_failed_checks(failed_check, decoded);
        reader->watch(watch);
        VARLO_CHECK(pass_over(*reader, at - decoded));
        return std::unique_ptr<ByteReader>(std::move(reader));
    };
    if (threads <= 1) return in_order(0);
    VARLO_TRY(VolumeReader parts, open_watched(path, watch));
    auto shared_parts = std::make_shared<VolumeReader>(std::move(parts));
    // A worker keeps one decoding context; its blocks are frames of at most
    // MAX_BLOCK bytes, held within the decoding bound whatever they claim.
    const PipelinePlan pipeline =
        held_to(plan_pipeline(threads, decoding_cost(MAX_BLOCK, ZSTD_estimateDCtxSize())), watch);
    auto tail = std::make_shared<DecodedTail>();
    auto producer = [shared_parts, workers = pipeline.workers, watch, tail](BlockSender& sender) {
        return produce_zstd(*shared_parts, sender, workers, watch, *tail);
    };
    return std::unique_ptr<ByteReader>(
        std::make_unique<ResumingReader>(std::make_unique<OwnedPipelineReader>(pipeline, producer),
                                         std::move(in_order), watch, std::move(tail)));
}

std::optional<std::uint64_t> zstd_content_size(VolumeReader& parts) {
    const std::uint64_t length = parts.length();
    std::uint64_t at = 0;
    std::uint64_t total = 0;
    std::array<std::uint8_t, ZSTD_FRAMEHEADERSIZE_MAX> head{};
    while (at < length) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length - at));
        if (!read_at(parts, at, std::span<std::uint8_t>(head.data(), n))) return std::nullopt;
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, head.data(), n) != 0) return std::nullopt;
        if (header.frameType == ZSTD_skippableFrame) {
            // Its header, then as many bytes as it says.
            at += ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize;
            continue;
        }
        if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
            header.frameContentSize > UINT64_MAX - total)
            return std::nullopt;
        total += header.frameContentSize;
        at += header.headerSize;
        // The blocks, each behind a three-byte header: its size, its type
        // (raw, one byte repeated, compressed) and whether it is the last.
        for (bool last = false; !last;) {
            std::array<std::uint8_t, 3> block{};
            if (at > length || length - at < block.size() || !read_at(parts, at, block))
                return std::nullopt;
            const std::uint32_t word = block[0] | (block[1] << 8) | (block[2] << 16);
            last = (word & 1) != 0;
            const std::uint32_t type = (word >> 1) & 3;
            if (type == 3) return std::nullopt;
            at += block.size() + (type == 1 ? 1 : (word >> 3));
        }
        if (header.checksumFlag) at += 4;
    }
    if (at != length) return std::nullopt;
    return total;
}

std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner) {
    std::shared_ptr<ByteReader> source(std::move(inner));
    auto producer = [source](BlockSender& sender) -> Status {
        for (;;) {
            if (sender.stop_requested()) return CoreError::cancelled();
            BlockBuffer piece = sender.buffer(PIECE);
            std::size_t filled = 0;
            Status failed;
            while (filled < piece.size()) {
                auto got = source->read(std::span<std::uint8_t>(piece.data() + filled, piece.size() - filled));
                if (!got) {
                    failed = std::move(got).error();
                    break;
                }
                if (*got == 0) break;
                filled += *got;
            }
            // What came before a failure is handed on first.
            piece.resize(filled);
            if (filled > 0) VARLO_CHECK(sender.send_block(std::move(piece), TAG_BYTES));
            if (!failed) return failed;
            if (filled < PIECE) return {};
        }
    };
    return std::make_unique<OwnedPipelineReader>(plan_pipeline(READ_AHEAD_WORKERS, PIECE), producer);
}

// A worker's job: one block, or small ones that lie one after the other.
struct XzBatch {
    std::size_t end = 0;    // past its last block
    std::uint64_t in = 0;   // their bytes in the file
    std::uint64_t out = 0;  // what they decode to
};

XzBatch xz_batch(const std::vector<XzBlock>& blocks, std::size_t first) {
    XzBatch batch{first + 1, blocks[first].total_size, blocks[first].uncompressed_size};
    while (batch.end < blocks.size()) {
        const XzBlock& b = blocks[batch.end];
        const XzBlock& before = blocks[batch.end - 1];
        if (b.offset != before.offset + before.total_size || batch.in + b.total_size > XZ_BATCH ||
            batch.out + b.uncompressed_size > XZ_BATCH)
            break;
        batch.in += b.total_size;
        batch.out += b.uncompressed_size;
        ++batch.end;
    }
    return batch;
}

Result<std::unique_ptr<ByteReader>> parallel_xz_reader(const std::filesystem::path& path,
                                                       std::uint64_t threads,
                                                       FailedCheckStart* failed_check,
                                                       StreamWatch* watch) {
    VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
    std::optional<XzPlan> plan = locate_blocks(parts);
    if (!plan) return std::unique_ptr<ByteReader>();
    // The index says what the blocks decode to, before a byte is decoded:
    // beyond what the reader's limits allow, nothing is taken for it (the
    // stream fails, or is decoded lean).
    bool wide = true;
    if (watch) {
        VARLO_TRY(wide, watch->wide_within_limits(plan->total));
        watch->gauge->total = plan->total;
    }
    // With workers, each block's header is read before it is handed out
    // (what its decoder costs); in order, the decoder reads it as it comes.
    // Where a header does not agree with its record, the blocks are decoded
    // in order as on one thread, so that the block a failure lies in is told
    // alike at every thread count.
    const bool in_order_only = !wide || plan->largest_block > MAX_BLOCK ||
                               (threads > 1 && !block_headers_agree(parts, *plan));
    auto blocks = std::make_shared<const std::vector<XzBlock>>(std::move(plan->blocks));
    // Where each block's decoded bytes start, and the end of the last.
    auto starts = std::make_shared<std::vector<std::uint64_t>>();
    starts->reserve(blocks->size() + 1);
    starts->push_back(0);
    for (const XzBlock& b : *blocks) starts->push_back(starts->back() + b.uncompressed_size);
    // The blocks no verified check covers are known from the streams'
    // flags before a byte is decoded, whoever decodes them.
    if (watch)
        for (std::size_t i = 0; i < blocks->size(); ++i)
            if (!xz_check_verified((*blocks)[i].check))
                watch->unchecked((*starts)[i], (*starts)[i + 1]);
    // The blocks in order from the one decoded byte `at` lies in (an empty
    // block there is decoded too: it cannot be told from the next).
    auto in_order = [path, blocks, starts, failed_check,
                     watch](std::uint64_t at) -> Result<std::unique_ptr<ByteReader>> {
        std::size_t first = 0;
        while (first < blocks->size() && (*starts)[first + 1] <= at && (*starts)[first] < at)
            ++first;
        VARLO_TRY(VolumeReader again, VolumeReader::open(path));
        again.seek(first < blocks->size() ? (*blocks)[first].offset : again.length());
        auto reader = std::make_unique<DecodingReader<XzInOrderDecoder>>(
            std::move(again), XzInOrderDecoder(blocks, first));
        reader->report_failed_checks(failed_check, (*starts)[first]);
        reader->watch(watch);
        VARLO_CHECK(pass_over(*reader, at - (*starts)[first]));
        return std::unique_ptr<ByteReader>(std::move(reader));
    };
    if (threads <= 1) return in_order(0);
    // A block too large to hand to a worker, a header at odds with its
    // record, or a stream to be decoded lean is decoded in order, ahead of
    // the caller on a thread of its own.
    if (in_order_only) {
        VARLO_TRY(auto whole, in_order(0));
        return read_ahead(std::move(whole));
    }
    auto shared_parts = std::make_shared<VolumeReader>(std::move(parts));
    auto producer = [shared_parts, blocks](BlockSender& sender) -> Status {
        for (std::size_t first = 0; first < blocks->size();) {
            if (sender.stop_requested()) return CoreError::cancelled();
            const XzBatch batch = xz_batch(*blocks, first);
            const std::size_t end = batch.end;
            const std::uint64_t in = batch.in;
            const std::uint64_t out_size = batch.out;
            const std::size_t count = end - first;
            BlockBuffer data =
                sender.buffer(static_cast<std::size_t>(in) + count * BLOCK_RECORD + 8);
            // The file was measured when it was planned: one that shrank since
            // ends early. A read that fails is the device's fault, told as such.
            shared_parts->seek((*blocks)[first].offset);
            VARLO_TRY(const std::size_t got,
                      read_full(*shared_parts, std::span<std::uint8_t>(data.data(), in)));
            if (got != in) return CoreError::corrupted("xz: dane się urywają");
            std::uint8_t* record = data.data() + in;
            for (std::size_t i = first; i < end; ++i, record += BLOCK_RECORD) {
                const XzBlock& b = (*blocks)[i];
                put_u64(record, b.total_size);
                put_u64(record + 8, b.unpadded_size);
                put_u64(record + 16, b.uncompressed_size);
                record[24] = static_cast<std::uint8_t>(b.check);
            }
            put_u64(record, count);
            // What the blocks decode to is taken here, within the run's bound.
            BlockBuffer out = sender.buffer(static_cast<std::size_t>(out_size));
            VARLO_CHECK(sender.send_block(std::move(data), TAG_XZ_BLOCKS, std::move(out)));
            first = end;
        }
        return {};
    };
    const PipelinePlan pipeline = held_to(
        plan_pipeline(threads,
                      decoding_cost(std::max<std::uint64_t>({plan->largest_block, XZ_BATCH, 1}),
                                    plan->largest_memory)),
        watch);
    // Each worker takes a job of blocks: no more decode than there are jobs.
    if (watch) {
        std::uint64_t jobs = 0;
        for (std::size_t first = 0; first < blocks->size() && jobs < pipeline.workers; ++jobs)
            first = xz_batch(*blocks, first).end;
        watch->gauge->decoding_on(
            std::min<std::uint64_t>(pipeline.workers, std::max<std::uint64_t>(jobs, 1)));
    }
    return std::unique_ptr<ByteReader>(std::make_unique<ResumingReader>(
        std::make_unique<OwnedPipelineReader>(pipeline, producer), std::move(in_order), watch));
}

std::unique_ptr<ByteReader> xz_streams_reader(VolumeReader parts, FailedCheckStart* failed_check,
                                              StreamWatch* watch) {
    auto reader =
        std::make_unique<DecodingReader<XzInOrderDecoder>>(std::move(parts), XzInOrderDecoder());
    reader->report_failed_checks(failed_check);
    reader->watch(watch);
    return reader;
}

Result<std::unique_ptr<ByteReader>> parallel_gzip_reader(
    std::function<Result<VolumeReader>()> open_parts, std::uint64_t threads,
    GzipSplitCounts* counts, StreamWatch* watch, bool ends_at_foreign_bytes,
    FailedCheckStart* failed_check) {
    VARLO_TRY(VolumeReader parts, open_parts());
    std::array<std::uint8_t, GZIP_HEADER.size()> first{};
    if (!read_at(parts, 0, first) || !gzip_header_at(first, 0)) return std::unique_ptr<ByteReader>();
    const std::uint64_t length = parts.length();
    parts.seek(0);
    auto shared_parts = std::make_shared<VolumeReader>(std::move(parts));
    auto producer = [shared_parts](BlockSender& sender) { return produce_gzip_spans(*shared_parts, sender); };
    // A worker keeps one inflate state (its window is never allocated: each
    // member is decoded in one call).
    const PipelinePlan pipeline =
        held_to(plan_pipeline(threads, decoding_cost(MAX_BLOCK, 64 << 10)), watch);
    auto spans = std::make_unique<OwnedPipelineReader>(pipeline, producer);
    return std::unique_ptr<ByteReader>(std::make_unique<GzipMembersReader>(
        std::move(spans), std::move(open_parts), length, counts, pipeline.workers, watch,
        ends_at_foreign_bytes, failed_check));
}

}  // namespace varlo
