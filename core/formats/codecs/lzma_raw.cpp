#include "core/formats/codecs/lzma_raw.h"

#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "core/container/container.h"

namespace varlo {

struct LzmaStream::Impl {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Impl() { lzma_end(&s); }
};

LzmaStream::LzmaStream() : impl_(std::make_unique<Impl>()) {}
LzmaStream::~LzmaStream() = default;
LzmaStream::LzmaStream(LzmaStream&& o) noexcept = default;
LzmaStream& LzmaStream::operator=(LzmaStream&& o) noexcept = default;

namespace {

constexpr std::uint32_t MIN_DICT = LZMA_DICT_SIZE_MIN;

CoreError init_error(lzma_ret ret, const char* what) {
    if (ret == LZMA_MEM_ERROR) return CoreError::limit(std::string(what) + ": brak pamięci");
    if (ret == LZMA_MEMLIMIT_ERROR)
        return CoreError::limit(std::string(what) + ": limit pamięci przekroczony");
    return CoreError::unsupported(std::string(what) + ": nieobsługiwane parametry");
}

// Dictionary no larger than the output can reach, never below the minimum.
std::uint32_t capped_dict(std::uint32_t dict, std::uint64_t unpacked_size) {
    const std::uint64_t need = std::max<std::uint64_t>(MIN_DICT, unpacked_size);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(MIN_DICT, std::min<std::uint64_t>(dict, need)));
}

// The least dictionary a run is compressed with.
constexpr std::uint64_t RUN_DICT_MIN = 65536;

// The dictionary for a run of `run` bytes: `dict`, halved while the half
// still holds the run and RUN_DICT_MIN.
std::uint32_t run_dict_size(std::uint32_t dict, std::uint64_t run) {
    while (dict / 2 >= std::max<std::uint64_t>(run, RUN_DICT_MIN)) dict /= 2;
    return dict;
}

Status check_memory(const lzma_filter* filters, std::uint64_t memory_limit, const char* what) {
    const std::uint64_t need = lzma_raw_decoder_memusage(filters);
    if (need == UINT64_MAX) return init_error(LZMA_OPTIONS_ERROR, what);
    if (need > memory_limit) return init_error(LZMA_MEMLIMIT_ERROR, what);
    return {};
}

// One call of lzma_code over the spans; returns the library's answer.
lzma_ret run(lzma_stream& s, std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
             lzma_action action) {
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret ret = lzma_code(&s, action);
    in = in.subspan(in.size() - s.avail_in);
    out = out.subspan(out.size() - s.avail_out);
    return ret;
}

Result<bool> decode_answer(lzma_ret ret, bool progressed, bool in_finished, const char* what) {
    switch (ret) {
        case LZMA_STREAM_END:
            return true;
        case LZMA_OK:
            return false;
        case LZMA_BUF_ERROR:
            // No progress was possible: with all input given, the data ends early.
            if (in_finished && !progressed)
                return CoreError::corrupted(std::string(what) + ": dane się urywają");
            return false;
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            return init_error(ret, what);
        case LZMA_OPTIONS_ERROR:
            return init_error(ret, what);
        default:
            return CoreError::corrupted(std::string(what) + ": dane są uszkodzone");
    }
}

std::uint32_t lzma2_dict_of_byte(std::uint8_t b) {
    if (b == 40) return UINT32_MAX;
    return (2u | (b & 1u)) << (b / 2 + 11);
}

}  // namespace

Result<LzmaRawDecoder> LzmaRawDecoder::lzma(std::span<const std::uint8_t> props,
                                            std::uint64_t unpacked_size,
                                            std::uint64_t memory_limit) {
    if (props.size() != 5 || props[0] >= 9 * 5 * 5)
        return CoreError::unsupported("LZMA: nieobsługiwane parametry");
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return init_error(LZMA_OPTIONS_ERROR, "LZMA");
    std::uint32_t d = props[0];
    opt.lc = d % 9;
    d /= 9;
    opt.lp = d % 5;
    opt.pb = d / 5;
    opt.dict_size = capped_dict(get_u32(&props[1]), unpacked_size);
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(opt, unpacked_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    VARLO_CHECK(check_memory(filters, memory_limit, "LZMA"));
    LzmaRawDecoder d2;
    const lzma_ret ret = lzma_raw_decoder(&d2.strm_.impl().s, filters);
    if (ret != LZMA_OK) return init_error(ret, "LZMA");
    return d2;
}

Result<LzmaRawDecoder> LzmaRawDecoder::lzma2(std::span<const std::uint8_t> props,
                                             std::uint64_t unpacked_size,
                                             std::uint64_t memory_limit) {
    if (props.size() != 1 || props[0] > 40)
        return CoreError::unsupported("LZMA2: nieobsługiwane parametry");
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return init_error(LZMA_OPTIONS_ERROR, "LZMA2");
    opt.dict_size = capped_dict(lzma2_dict_of_byte(props[0]), unpacked_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    VARLO_CHECK(check_memory(filters, memory_limit, "LZMA2"));
    LzmaRawDecoder d;
    const lzma_ret ret = lzma_raw_decoder(&d.strm_.impl().s, filters);
    if (ret != LZMA_OK) return init_error(ret, "LZMA2");
    return d;
}

Result<bool> LzmaRawDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                  bool in_finished) {
    const std::size_t before = in.size() + out.size();
    const lzma_ret ret = run(strm_.impl().s, in, out, in_finished ? LZMA_FINISH : LZMA_RUN);
    return decode_answer(ret, in.size() + out.size() != before, in_finished, "LZMA");
}

Result<LzmaFilterDecoder> LzmaFilterDecoder::create(LzmaFilter filter, std::uint32_t option) {
    struct Known {
        LzmaFilter filter;
        lzma_vli id;
        const char* name;
    };
    static constexpr Known KNOWN[] = {
        {LzmaFilter::x86, LZMA_FILTER_X86, "BCJ"},
        {LzmaFilter::powerpc, LZMA_FILTER_POWERPC, "PPC"},
        {LzmaFilter::ia64, LZMA_FILTER_IA64, "IA64"},
        {LzmaFilter::arm, LZMA_FILTER_ARM, "ARM"},
        {LzmaFilter::arm_thumb, LZMA_FILTER_ARMTHUMB, "ARMT"},
        {LzmaFilter::sparc, LZMA_FILTER_SPARC, "SPARC"},
        {LzmaFilter::arm64, LZMA_FILTER_ARM64, "ARM64"},
        {LzmaFilter::delta, LZMA_FILTER_DELTA, "Delta"},
    };
    const Known* known = std::find_if(std::begin(KNOWN), std::end(KNOWN),
                                      [filter](const Known& k) { return k.filter == filter; });
    if (known == std::end(KNOWN)) return init_error(LZMA_OPTIONS_ERROR, "filtr");
    lzma_options_bcj bcj{};
    lzma_options_delta delta{};
    void* options = &bcj;
    if (filter == LzmaFilter::delta) {
        if (option < LZMA_DELTA_DIST_MIN || option > LZMA_DELTA_DIST_MAX)
            return init_error(LZMA_OPTIONS_ERROR, known->name);
        delta.type = LZMA_DELTA_TYPE_BYTE;
        delta.dist = option;
        options = &delta;
    } else {
        bcj.start_offset = option;
    }
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return init_error(LZMA_OPTIONS_ERROR, known->name);
    opt.dict_size = MIN_DICT;  // stored chunks only pass through it
    const lzma_filter filters[] = {
        {known->id, options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    LzmaFilterDecoder d;
    d.name_ = known->name;
    const lzma_ret ret = lzma_raw_decoder(&d.strm_.impl().s, filters);
    if (ret != LZMA_OK) return init_error(ret, known->name);
    return d;
}

Result<bool> LzmaFilterDecoder::code(std::span<const std::uint8_t>& in,
                                     std::span<std::uint8_t>& out, bool in_finished) {
    static constexpr std::uint8_t END_MARK[1] = {LZMA2_END};
    static constexpr std::size_t MAX_CHUNK = 65536;  // largest stored LZMA2 chunk
    lzma_stream& s = strm_.impl().s;
    for (;;) {
        std::span<const std::uint8_t> feed;
        enum { HEAD, DATA, END, NONE } which = NONE;
        if (head_pos_ < head_len_) {
            feed = std::span<const std::uint8_t>(head_).subspan(head_pos_, head_len_ - head_pos_);
            which = HEAD;
        } else if (chunk_left_ > 0 && !in.empty()) {
            feed = in.first(std::min(chunk_left_, in.size()));
            which = DATA;
        } else if (chunk_left_ == 0 && !in.empty()) {
            const std::size_t n = std::min(MAX_CHUNK, in.size());
            head_[0] = first_chunk_ ? 0x01 : 0x02;  // stored; the first resets the dictionary
            head_[1] = static_cast<std::uint8_t>((n - 1) >> 8);
            head_[2] = static_cast<std::uint8_t>(n - 1);
            head_len_ = 3;
            head_pos_ = 0;
            chunk_left_ = n;
            first_chunk_ = false;
            continue;
        } else if (chunk_left_ == 0 && in_finished && !end_fed_) {
            feed = END_MARK;
            which = END;
        }
        const std::size_t fed = feed.size();
        const std::size_t room = out.size();
        const lzma_ret ret = run(s, feed, out, LZMA_RUN);
        const std::size_t used = fed - feed.size();
        switch (which) {
            case HEAD: head_pos_ += used; break;
            case DATA:
                in = in.subspan(used);
                chunk_left_ -= used;
                break;
            case END: end_fed_ = end_fed_ || used == 1; break;
            case NONE: break;
        }
        if (ret == LZMA_STREAM_END) return true;
        if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
            auto r = decode_answer(ret, true, in_finished, name_);
            if (!r) return std::move(r).error();
        }
        const bool progressed = used != 0 || out.size() != room;
        if (!progressed || out.empty()) {
            if (!progressed && which == NONE && in_finished && end_fed_)
                return CoreError::corrupted(std::string(name_) + ": dane się urywają");
            return false;
        }
    }
}

std::uint32_t lzma_preset_dict_size(std::uint32_t preset) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) return 0;
    return opt.dict_size;
}

Lzma2RunEncoder::Lzma2RunEncoder(std::uint32_t preset, std::uint64_t max_input)
    : preset_(preset), dict_size_(lzma_preset_dict_size(preset)) {
    if (max_input > 0) dict_size_ = capped_dict(dict_size_, max_input);
}

std::uint8_t Lzma2RunEncoder::props_byte() const {
    for (std::uint8_t b = 0; b < 40; ++b)
        if (lzma2_dict_of_byte(b) >= dict_size_) return b;
    return 40;
}

namespace {

std::uint64_t encoder_memusage(std::uint32_t preset, std::uint32_t dict) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) return 0;
    opt.dict_size = dict;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t m = lzma_raw_encoder_memusage(filters);
    return m == UINT64_MAX ? 0 : m;
}

}  // namespace

std::uint64_t Lzma2RunEncoder::memory_usage(std::uint64_t longest_run) const {
    return encoder_memusage(preset_, run_dict_size(dict_size_, longest_run));
}

std::uint64_t Lzma2RunEncoder::run_memory(std::uint64_t run) const {
    // The library sizes the tree and the window by the dictionary, and its
    // hash table by the dictionary rounded up to a power of two: asked for
    // a dictionary just the run's length, it counts the hash table the run
    // really has and the rest as far as the run goes.
    const std::uint32_t dict = run_dict_size(dict_size_, run);
    const std::uint64_t reach = std::max<std::uint64_t>(run, RUN_DICT_MIN);
    return encoder_memusage(preset_,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(dict, reach)));
}

namespace {

// Most bytes one uncompressed LZMA2 chunk holds.
constexpr std::size_t LZMA2_STORED_CHUNK = 65536;
// Inputs shorter than this are always compressed: the probe below cannot
// tell them apart well, and they cost the encoder little either way.
constexpr std::size_t PROBE_MIN = 16384;
// The literal coder's context is the top 3 bits of the byte before (lc = 3
// in every preset).
constexpr unsigned LITERAL_CONTEXT_BITS = 3;
// Bits per byte from which data counts as random to the literal coder.
constexpr double RANDOM_ENTROPY = 7.98;

// Whether LZMA could make `data` any smaller. It says no only for data that
// looks random to it: no byte more likely than another after the byte
// before (in the literal coder's context), and hardly a 4-byte sequence, nor
// a longer one, seen before within `dict` bytes. The encoder stores such
// data as it is in the end, but only after its match finder has run through
// chains of chance hash hits at every byte, which costs it several times
// what compressing text does.
bool might_compress(std::span<const std::uint8_t> data, std::uint32_t dict) {
    if (data.size() < PROBE_MIN) return true;

    // Entropy of a byte given the context, with the Miller-Madow correction
    // for the counts a sample of this size leaves out.
    constexpr std::size_t CONTEXTS = std::size_t{1} << LITERAL_CONTEXT_BITS;
    std::vector<std::uint32_t> counts(CONTEXTS * 256, 0);
    std::uint8_t prev = 0;
    for (const std::uint8_t b : data) {
        ++counts[(static_cast<std::size_t>(prev) >> (8 - LITERAL_CONTEXT_BITS)) * 256 + b];
        prev = b;
    }
    double bits = 0;
    std::size_t cells = 0;
    std::size_t contexts = 0;
    for (std::size_t c = 0; c < CONTEXTS; ++c) {
        std::uint64_t in_context = 0;
        for (std::size_t b = 0; b < 256; ++b) in_context += counts[c * 256 + b];
        if (in_context == 0) continue;
        ++contexts;
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t n = counts[c * 256 + b];
            if (n == 0) continue;
            ++cells;
            bits -= n * std::log2(static_cast<double>(n) / static_cast<double>(in_context));
        }
    }
    const double n = static_cast<double>(data.size());
    const double entropy = bits / n + static_cast<double>(cells - contexts) / (2 * n * std::log(2.0));
    if (entropy < RANDOM_ENTROPY) return true;

    // Repeats: every position against the last one with the same 4 bytes
    // (near repeats, short ones included), and every 16th position kept
    // longer in a table of its own against which 16 equal bytes count as a
    // repeat of some length (far repeats; each hit stands for the 16
    // positions it samples). Random data has next to none of either.
    constexpr unsigned NEAR_BITS = 16;
    constexpr unsigned FAR_BITS = 20;
    constexpr std::size_t FAR_STEP = 16;
    constexpr std::uint32_t EMPTY = UINT32_MAX;
    std::vector<std::uint32_t> near(std::size_t{1} << NEAR_BITS, EMPTY);
    std::vector<std::uint32_t> far(std::size_t{1} << FAR_BITS, EMPTY);
    const std::uint8_t* p = data.data();
    const auto load32 = [p](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    const auto load64 = [p](std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    const std::size_t end = data.size() - FAR_STEP;
    std::uint64_t repeated = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint32_t v = load32(i);
        const std::uint32_t h = v * 2654435761u;
        std::uint32_t& last = near[h >> (32 - NEAR_BITS)];
        if (last != EMPTY && i - last <= dict && load32(last) == v) ++repeated;
        last = static_cast<std::uint32_t>(i);
        std::uint32_t& kept = far[h >> (32 - FAR_BITS)];
        if (kept != EMPTY && i - kept <= dict && load64(kept) == load64(i) &&
            load64(kept + 8) == load64(i + 8))
            repeated += FAR_STEP;
        if (i % FAR_STEP == 0) kept = static_cast<std::uint32_t>(i);
    }
    // More than one position in 256 repeating something: LZMA may gain.
    return repeated * 256 > data.size();
}

// `data` as LZMA2's uncompressed chunks, the first resetting the dictionary
// (the next compressed chunk then sets new properties, as a run's first does).
template <class Bytes>
void append_stored(std::span<const std::uint8_t> data, Bytes& out) {
    std::size_t at = out.size();
    out.resize(at + data.size() +
               3 * ((data.size() + LZMA2_STORED_CHUNK - 1) / LZMA2_STORED_CHUNK));
    bool first = true;
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), LZMA2_STORED_CHUNK);
        out[at++] = first ? 0x01 : 0x02;
        out[at++] = static_cast<std::uint8_t>((n - 1) >> 8);
        out[at++] = static_cast<std::uint8_t>(n - 1);
        std::memcpy(out.data() + at, data.data(), n);
        at += n;
        data = data.subspan(n);
        first = false;
    }
}

}  // namespace

Status Lzma2RunEncoder::encode_run(std::span<const std::uint8_t> data,
                                   std::vector<std::uint8_t>& out) {
    return encode_into(data, out);
}

Status Lzma2RunEncoder::encode_run(std::span<const std::uint8_t> data, BlockBuffer& out) {
    return encode_into(data, out);
}

void Lzma2RunEncoder::release_memory() {
    strm_ = LzmaStream();
}

template <class Bytes>
Status Lzma2RunEncoder::encode_into(std::span<const std::uint8_t> data, Bytes& out) {
    if (!data.empty() && !might_compress(data, dict_size_)) {
        append_stored(data, out);
        return {};
    }
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset_)) return init_error(LZMA_OPTIONS_ERROR, "LZMA2");
    // A run shorter than the dictionary is compressed with the smallest
    // power of two that holds it (at least RUN_DICT_MIN): no match reaches
    // past the run's start, and the match finder's tables, which the library
    // clears whole for every run, follow the dictionary's size (at preset 9,
    // 64 MiB cleared for a file of a few kilobytes). The stream still
    // declares the preset's dictionary, which is never smaller.
    opt.dict_size = run_dict_size(dict_size_, data.size());
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream& s = strm_.impl().s;
    // Initialising an initialised stream again keeps its allocations: a new
    // run starts from a fresh dictionary without paying for new memory.
    const lzma_ret init = lzma_raw_encoder(&s, filters);
    if (init != LZMA_OK) return init_error(init, "LZMA2");

    const std::size_t start = out.size();
    // Room for what a run usually compresses to; it grows by half while the
    // encoder needs more (at most the input and its stored chunks' headers).
    std::size_t used = start;
    out.resize(start + data.size() / 4 + 65536);
    std::span<const std::uint8_t> in = data;
    for (;;) {
        std::span<std::uint8_t> room =
            std::span<std::uint8_t>(out.data(), out.size()).subspan(used);
        const lzma_ret ret = run(s, in, room, LZMA_FINISH);
        used = out.size() - room.size();
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) return init_error(ret, "LZMA2");
        if (room.empty()) out.resize(out.size() + out.size() / 2 + 4096);
    }
    // Every run ends with the stream's end marker; the concatenation keeps one.
    if (used == start || out[used - 1] != LZMA2_END)
        return CoreError::corrupted("LZMA2: koder nie zakończył strumienia");
    out.resize(used - 1);
    return {};
}

Result<std::vector<std::uint8_t>> lzma_encode(std::span<const std::uint8_t> data,
                                             std::array<std::uint8_t, 5>& props) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return init_error(LZMA_OPTIONS_ERROR, "LZMA");
    opt.dict_size = capped_dict(opt.dict_size, data.size());
    opt.ext_flags = 0;  // no end marker: the size is stored beside the stream
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 1024);
    std::size_t pos = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(),
                                                out.data(), &pos, out.size());
    if (ret != LZMA_OK) return init_error(ret, "LZMA");
    out.resize(pos);
    props[0] = static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    put_u32(&props[1], opt.dict_size);
    return out;
}

}  // namespace varlo
