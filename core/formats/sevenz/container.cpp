#include "core/formats/sevenz/container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>

#include "core/base/crc32.h"
#include "core/formats/codecs/lzma_raw.h"
#include "core/formats/codecs/riscv_filter.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/sevenz/aes.h"
#include "core/formats/sevenz/header.h"
#include "core/formats/sevenz/ppmd.h"
#include "core/platform/metadata.h"

namespace varlo::sevenz {

namespace {

// The name of a method this layer knows by name; null for any other.
const char* known_method_name(std::uint64_t id) {
    struct Name {
        std::uint64_t id;
        const char* name;
    };
    static constexpr Name NAMES[] = {
        {0x00, "Copy"},         {0x03, "Delta"},        {0x04, "BCJ"},
        {0x05, "PPC"},          {0x06, "IA64"},         {0x07, "ARM"},
        {0x08, "ARMT"},         {0x09, "SPARC"},        {0x0A, "ARM64"},
        {0x0B, "RISCV"},        {0x21, "LZMA2"},        {0x020302, "Swap2"},
        {0x020304, "Swap4"},    {0x030101, "LZMA"},     {0x03030103, "BCJ"},
        {0x0303011B, "BCJ2"},   {0x03030205, "PPC"},    {0x03030401, "IA64"},
        {0x03030501, "ARM"},    {0x03030701, "ARMT"},   {0x03030805, "SPARC"},
        {0x030401, "PPMD"},     {0x040108, "Deflate"},  {0x040109, "Deflate64"},
        {0x040202, "BZip2"},    {0x04F71101, "ZSTD"},   {0x04F71102, "BROTLI"},
        {0x04F71104, "LZ4"},    {0x04F71105, "LZ5"},    {0x04F71106, "LIZARD"},
        {0x06F10101, "ZipCrypto"}, {0x06F10303, "Rar29AES"}, {0x06F10701, "7zAES"},
    };
    for (const auto& n : NAMES)
        if (n.id == id) return n.name;
    return nullptr;
}

}  // namespace

std::string method_name(std::uint64_t id) {
    if (const char* known = known_method_name(id)) return known;
    return fmt::format("{:X}", id);
}

bool is_link(std::uint32_t attributes) {
    if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) return true;
    return (attributes & UNIX_EXTENSION) != 0 && (attributes >> 28) == 0xA;
}

std::optional<std::uint32_t> unix_permissions(std::uint32_t attributes) {
    if ((attributes & UNIX_EXTENSION) == 0) return std::nullopt;
    return (attributes >> 16) & 0777u;
}

std::uint32_t entry_attributes(bool is_dir, std::optional<std::uint32_t> permissions) {
    std::uint32_t a =
        is_dir ? platform::FILE_ATTRIBUTE_DIRECTORY : platform::FILE_ATTRIBUTE_ARCHIVE;
    if (permissions)
        a |= UNIX_EXTENSION | ((is_dir ? 040000u : 0100000u) | (*permissions & 0777u)) << 16;
    return a;
}

namespace {

using Code = SevenZipError::Code;
constexpr std::size_t BUF = 64 * 1024;

CoreError fail(Code code, std::string text = {}) {
    return map_7z_error({code, std::move(text)});
}

// An error of a coder or of reading the archive, as this layer reports it.
// Bad data in an encrypted folder most likely means a wrong password: the
// method has no password check of its own. A fault of the device stays one,
// with its file, as every other format tells it.
CoreError translate(CoreError e, bool encrypted) {
    switch (e.kind()) {
        case ErrorKind::corrupted:
            if (encrypted) return fail(Code::wrong_password);
            if (e.detail_text().rfind("7z: ", 0) == 0) return e;  // told here already
            return fail(Code::other, e.detail_text());
        case ErrorKind::limit:
            return fail(Code::memory_limit);
        default:
            return e;
    }
}

// A coder's input with a buffer of its own.
class Input {
public:
    explicit Input(std::unique_ptr<ByteReader> src) : src_(std::move(src)), buf_(BUF) {}
    // The unread bytes, refilled when used up; empty only at the end.
    Result<std::span<const std::uint8_t>> data() {
        if (pos_ == end_ && !eof_) {
            VARLO_TRY(std::size_t got, src_->read(buf_));
            pos_ = 0;
            end_ = got;
            eof_ = got == 0;
        }
        return std::span<const std::uint8_t>(buf_).subspan(pos_, end_ - pos_);
    }
    void consume(std::size_t n) { pos_ += n; }
    // One byte, or nothing at the end.
    Result<std::optional<std::uint8_t>> byte() {
        VARLO_TRY(auto d, data());
        if (d.empty()) return std::optional<std::uint8_t>();
        ++pos_;
        return std::optional<std::uint8_t>(d[0]);
    }

private:
    std::unique_ptr<ByteReader> src_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

CoreError cut_short(const char* what) {
    return CoreError::corrupted(std::string(what) + ": dane się urywają");
}

// A coder output of known size, decoded by a streaming decoder from one input.
// A failure met after some bytes came out is told at the next read, those
// bytes first: all that decodes before a damaged place is handed on, however
// the reads fall.
template <class Decoder>
class CodecStage final : public ByteReader {
public:
    CodecStage(Decoder dec, std::unique_ptr<ByteReader> in, std::uint64_t size, const char* name)
        : dec_(std::move(dec)), in_(std::move(in)), left_(size), name_(name) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (failed_) return failed_->clone();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        std::span<std::uint8_t> out = buf.first(want);
        if (out.empty()) return std::size_t{0};
        int idle = 0;
        while (out.size() == want && !ended_ && !failed_) {
            auto in = in_.data();
            if (!in) {
                failed_ = std::move(in).error();
                break;
            }
            const bool finished = in->empty();
            auto rest = *in;
            const std::size_t room = out.size();
            auto end = dec_.code(rest, out, finished);
            in_.consume(in->size() - rest.size());
            if (!end) {
                failed_ = std::move(end).error();
                break;
            }
            if (*end) ended_ = true;
            if (rest.size() == in->size() && out.size() == room && !*end) {
                if (finished || ++idle > 2) failed_ = cut_short(name_);
            }
        }
        const std::size_t made = want - out.size();
        if (made == 0)
            return failed_ ? failed_->clone() : cut_short(name_);  // ended before its size
        left_ -= made;
        return made;
    }

private:
    Decoder dec_;
    Input in_;
    std::uint64_t left_;
    const char* name_;
    bool ended_ = false;
    std::optional<CoreError> failed_;
};

class CopyStage final : public ByteReader {
public:
    CopyStage(std::unique_ptr<ByteReader> in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        if (n == 0) return std::size_t{0};
        VARLO_TRY(std::size_t got, in_->read(buf.first(n)));
        if (got == 0) return cut_short("Copy");
        left_ -= got;
        return got;
    }

private:
    std::unique_ptr<ByteReader> in_;
    std::uint64_t left_;
};

// AES-256-CBC: the packed stream is whole blocks; the output is the plain
// stream without the padding of its last block.
class AesStage final : public ByteReader {
public:
    AesStage(AesCbc cipher, std::unique_ptr<ByteReader> in, std::uint64_t size)
        : cipher_(std::move(cipher)), in_(std::move(in)), left_(size), buf_(BUF) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (left_ == 0 || out.empty()) return std::size_t{0};
        if (pos_ == end_) {
            VARLO_TRY(std::size_t got, read_full(*in_, buf_));
            if (got % AES_BLOCK != 0) return CoreError::corrupted("AES: niepełny blok");
            if (got == 0) return cut_short("AES");
            cipher_.update(std::span(buf_).first(got));
            pos_ = 0;
            end_ = got;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({out.size(), end_ - pos_, left_}));
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        left_ -= n;
        return n;
    }

private:
    AesCbc cipher_;
    std::unique_ptr<ByteReader> in_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// BCJ2: x86 code whose call (E8) and jump (E9, Jcc) targets were moved out
// into two streams of absolute big-endian addresses; a range-coded stream
// of bits says which of those opcodes were converted.
class Bcj2Stage final : public ByteReader {
public:
    Bcj2Stage(std::array<std::unique_ptr<ByteReader>, 4> in, std::uint64_t size)
        : main_(std::move(in[0])), call_(std::move(in[1])), jump_(std::move(in[2])),
          rc_(std::move(in[3])), left_(size) {
        probs_.fill(1024);
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t made = 0;
        while (made < out.size() && left_ > 0) {
            if (pend_pos_ < pend_len_) {
                out[made++] = pend_[pend_pos_++];
                ++out_pos_;
                --left_;
                continue;
            }
            if (need_bit_) {
                need_bit_ = false;
                std::uint16_t& p = probs_[opcode_ == 0xE8 ? prev_ : opcode_ == 0xE9 ? 256 : 257];
                VARLO_TRY(bool converted, decode_bit(p));
                if (!converted) {
                    prev_ = opcode_;
                    continue;
                }
                Input& addr = opcode_ == 0xE8 ? call_ : jump_;
                std::uint32_t src = 0;
                for (int i = 0; i < 4; ++i) {
                    VARLO_TRY(auto b, addr.byte());
                    if (!b) return cut_short("BCJ2");
                    src = (src << 8) | *b;
                }
                const std::uint32_t dest = src - static_cast<std::uint32_t>(out_pos_ + 4);
                for (int i = 0; i < 4; ++i) pend_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dest >> (8 * i));
                pend_pos_ = 0;
                pend_len_ = 4;
                prev_ = static_cast<std::uint8_t>(dest >> 24);
                continue;
            }
            VARLO_TRY(auto b, main_.byte());
            if (!b) return cut_short("BCJ2");
            out[made++] = *b;
            ++out_pos_;
            --left_;
            const bool jcc = prev_ == 0x0F && (*b & 0xF0) == 0x80;
            if ((*b & 0xFE) == 0xE8 || jcc) {
                need_bit_ = true;
                opcode_ = *b;
            } else {
                prev_ = *b;
            }
        }
        return made;
    }

private:
    Result<std::uint8_t> rc_byte() {
        VARLO_TRY(auto b, rc_.byte());
        if (!b) return cut_short("BCJ2");
        return *b;
    }
    Result<bool> decode_bit(std::uint16_t& p) {
        if (!rc_ready_) {
            for (int i = 0; i < 5; ++i) {
                VARLO_TRY(std::uint8_t b, rc_byte());
                code_ = (code_ << 8) | b;
            }
            rc_ready_ = true;
        }
        const std::uint32_t bound = (range_ >> 11) * p;
        bool bit = false;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<std::uint16_t>(p + ((2048 - p) >> 5));
        } else {
            range_ -= bound;
            code_ -= bound;
            p = static_cast<std::uint16_t>(p - (p >> 5));
            bit = true;
        }
        if (range_ < (1u << 24)) {
            VARLO_TRY(std::uint8_t b, rc_byte());
            range_ <<= 8;
            code_ = (code_ << 8) | b;
        }
        return bit;
    }

    Input main_, call_, jump_, rc_;
    std::uint64_t left_;
    std::array<std::uint16_t, 258> probs_{};
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
    bool rc_ready_ = false;
    std::uint64_t out_pos_ = 0;
    std::uint8_t prev_ = 0;
    std::uint8_t opcode_ = 0;
    bool need_bit_ = false;
    std::array<std::uint8_t, 4> pend_{};
    std::size_t pend_len_ = 0;
    std::size_t pend_pos_ = 0;
};

// The branch filters liblzma undoes, by their 7z method ids.
std::optional<LzmaFilter> branch_filter(std::uint64_t id) {
    struct Branch {
        std::uint64_t id;
        LzmaFilter filter;
    };
    static constexpr Branch BRANCHES[] = {
        {method::bcj_x86, LzmaFilter::x86},    {method::bcj_x86_short, LzmaFilter::x86},
        {method::ppc, LzmaFilter::powerpc},    {method::ppc_short, LzmaFilter::powerpc},
        {method::ia64, LzmaFilter::ia64},      {method::ia64_short, LzmaFilter::ia64},
        {method::arm, LzmaFilter::arm},        {method::arm_short, LzmaFilter::arm},
        {method::armt, LzmaFilter::arm_thumb}, {method::armt_short, LzmaFilter::arm_thumb},
        {method::sparc, LzmaFilter::sparc},    {method::sparc_short, LzmaFilter::sparc},
        {method::arm64, LzmaFilter::arm64},
    };
    for (const Branch& b : BRANCHES)
        if (b.id == id) return b.filter;
    return std::nullopt;
}

// The position a branch filter's code was taken at: its properties are
// none (0) or that position in 4 bytes.
Result<std::uint32_t> branch_start(const Coder& coder) {
    if (coder.props.empty()) return std::uint32_t{0};
    if (coder.props.size() == 4) return get_u32(coder.props.data());
    return fail(Code::unsupported_feature, "parametry " + method_name(coder.method));
}

class EmptyReader final : public ByteReader {
public:
    Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

}  // namespace

// ---------------------------------------------------------------------------

struct Reader::State {
    VolumeReader src;
    std::vector<Entry> entries;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<std::uint64_t> pack_offsets;  // from the archive start
    std::vector<std::vector<std::size_t>> folder_entries;
    bool header_encrypted = false;
    bool content_encrypted = false;
    std::uint64_t threads = 1;
    std::uint64_t memory_limit = DEFAULT_MEMORY_LIMIT;
    std::uint32_t max_kdf_power = AES_MAX_POWER;
    std::optional<SecretBuffer> password;  // UTF-16LE

    struct CachedKey {
        std::uint32_t power = 0;
        std::vector<std::uint8_t> salt;
        SecretBuffer key;
    };
    // A list, so a key handed out stays where it is while others are added.
    std::list<CachedKey> keys;
    // Folders are set up on several threads when they are decoded in parallel.
    std::mutex keys_mutex;

    // The key for a folder's AES coder; derived once per salt and power.
    Result<const SecretBuffer*> key_for(const AesProps& p) {
        if (!password) return fail(Code::password_required);
        if (p.power > max_kdf_power && p.power != AES_POWER_NO_HASH)
            return fail(Code::unsupported_feature,
                        fmt::format("klucz AES z 2^{} rundami przekracza limit", p.power));
        std::lock_guard lock(keys_mutex);
        for (const auto& k : keys)
            if (k.power == p.power && k.salt == p.salt) return &k.key;
        keys.push_back({p.power, p.salt, derive_aes_key(password->span(), p.power, p.salt)});
        return &keys.back().key;
    }

    // Sets the absolute offset of every packed stream, refusing any that
    // reaches past the end of the archive.
    Status place_packs(const detail::StreamsInfo& si, std::vector<std::uint64_t>& offsets) const {
        const std::uint64_t len = src.length();
        if (si.pack_pos > len - SIGNATURE_HEADER_SIZE) return fail(Code::other, "archiwum jest ucięte");
        std::uint64_t pos = SIGNATURE_HEADER_SIZE + si.pack_pos;
        offsets.clear();
        for (auto size : si.pack_sizes) {
            if (size > len - pos) return fail(Code::other, "archiwum jest ucięte");
            offsets.push_back(pos);
            pos += size;
        }
        return {};
    }

    // The coder that gives output `out_index` of a folder, and the index of
    // its first input among the folder's coder inputs.
    static std::pair<std::size_t, std::uint32_t> coder_of(const Folder& f, std::uint32_t out_index) {
        std::size_t ci = 0;
        std::uint32_t in_base = 0;
        std::uint32_t out_base = 0;
        for (; ci < f.coders.size(); ++ci) {
            if (out_index < out_base + f.coders[ci].out_streams) break;
            in_base += f.coders[ci].in_streams;
            out_base += f.coders[ci].out_streams;
        }
        return {ci, in_base};
    }

    // The inputs of coder `ci` (its first input `in_base`): packed streams,
    // or the outputs of the coders bound to them. The packed streams are read
    // from the archive, or from `in_memory` when given: the folder's packed
    // streams one after another, as they lie in the archive. Reads nothing
    // but `in_memory` then, so it may run on any thread.
    Result<std::vector<std::unique_ptr<ByteReader>>> make_inputs(
        const Folder& f, const std::vector<std::uint64_t>& offsets,
        const std::vector<std::uint64_t>& sizes, std::size_t ci, std::uint32_t in_base,
        std::size_t depth, std::optional<std::span<const std::uint8_t>> in_memory) {
        const Coder& coder = f.coders[ci];
        std::vector<std::unique_ptr<ByteReader>> inputs;
        for (std::uint32_t k = 0; k < coder.in_streams; ++k) {
            const std::uint32_t in = in_base + k;
            auto bp = std::find_if(f.bind_pairs.begin(), f.bind_pairs.end(),
                                   [in](const BindPair& b) { return b.in_index == in; });
            if (bp != f.bind_pairs.end()) {
                VARLO_TRY(auto r, make_output(f, offsets, sizes, bp->out_index, depth + 1, in_memory));
                inputs.push_back(std::move(r));
                continue;
            }
            auto ps = std::find(f.packed_streams.begin(), f.packed_streams.end(), in);
            const std::size_t pack = f.first_pack + static_cast<std::size_t>(ps - f.packed_streams.begin());
            if (in_memory) {
                const std::uint64_t from = offsets[pack] - offsets[f.first_pack];
                if (from > in_memory->size() || sizes[pack] > in_memory->size() - from)
                    return fail(Code::other, "uszkodzony nagłówek (strumienie spakowane)");
                inputs.push_back(std::make_unique<SpanReader>(in_memory->subspan(
                    static_cast<std::size_t>(from), static_cast<std::size_t>(sizes[pack]))));
                continue;
            }
            inputs.push_back(std::make_unique<RangeReader>(
                src, offsets[pack], sizes[pack], CoreError::corrupted("archiwum jest ucięte")));
        }
        return inputs;
    }

    // The output `out_index` of a folder, with every coder it depends on
    // (packed streams as make_inputs reads them).
    Result<std::unique_ptr<ByteReader>> make_output(
        const Folder& f, const std::vector<std::uint64_t>& offsets,
        const std::vector<std::uint64_t>& sizes, std::uint32_t out_index, std::size_t depth,
        std::optional<std::span<const std::uint8_t>> in_memory = std::nullopt) {
        if (depth > f.coders.size()) return fail(Code::other, "uszkodzony nagłówek (powiązania koderów)");
        const auto [ci, in_base] = coder_of(f, out_index);
        const Coder& coder = f.coders[ci];
        const std::uint64_t size = f.unpack_sizes[out_index];
        VARLO_TRY(std::vector<std::unique_ptr<ByteReader>> inputs,
                  make_inputs(f, offsets, sizes, ci, in_base, depth, in_memory));
        // A stage of a streaming decoder, or the reason it cannot be made.
        const auto stage = [&](auto dec, const char* name) -> Result<std::unique_ptr<ByteReader>> {
            if (!dec) {
                if (dec.error().kind() == ErrorKind::limit) return fail(Code::memory_limit);
                return fail(Code::unsupported_feature, dec.error().detail_text());
            }
            using Decoder = std::decay_t<decltype(*dec)>;
            return std::unique_ptr<ByteReader>(std::make_unique<CodecStage<Decoder>>(
                std::move(*dec), std::move(inputs[0]), size, name));
        };
        // Every method here but BCJ2 turns one stream into one.
        if (coder.method != method::bcj2 && (coder.in_streams != 1 || coder.out_streams != 1))
            return fail(Code::unsupported_method, method_name(coder.method));
        switch (coder.method) {
            case method::copy:
                return std::unique_ptr<ByteReader>(std::make_unique<CopyStage>(std::move(inputs[0]), size));
            case method::lzma:
                return stage(LzmaRawDecoder::lzma(coder.props, size, memory_limit), "LZMA");
            case method::lzma2:
                return stage(LzmaRawDecoder::lzma2(coder.props, size, memory_limit), "LZMA2");
            case method::delta: {
                // One byte: the distance less one.
                if (coder.props.size() != 1)
                    return fail(Code::unsupported_feature, "parametry Delta");
                return stage(LzmaFilterDecoder::create(LzmaFilter::delta, coder.props[0] + 1u),
                             "Delta");
            }
            case method::riscv: {
                VARLO_TRY(std::uint32_t start, branch_start(coder));
                return stage(Result<RiscvBranchDecoder>(RiscvBranchDecoder(start)),
                             known_method_name(coder.method));
            }
            case method::bcj2: {
                if (coder.in_streams != 4 || coder.out_streams != 1)
                    return fail(Code::unsupported_method, method_name(coder.method));
                std::array<std::unique_ptr<ByteReader>, 4> in{std::move(inputs[0]), std::move(inputs[1]),
                                                              std::move(inputs[2]), std::move(inputs[3])};
                return std::unique_ptr<ByteReader>(std::make_unique<Bcj2Stage>(std::move(in), size));
            }
            case method::deflate:
                return stage(InflateDecoder::create(), "Deflate");
            case method::bzip2:
                return stage(Bzip2Decoder::create(), "BZip2");
            case method::ppmd: {
                auto props = parse_ppmd_props(coder.props);
                if (!props) return fail(Code::unsupported_feature, props.error().detail_text());
                if (props->memory > memory_limit) return fail(Code::memory_limit);
                return make_ppmd_reader(std::move(inputs[0]), *props, size);
            }
            case method::aes: {
                auto props = parse_aes_props(coder.props);
                if (!props) return fail(Code::other, props.error().detail_text());
                VARLO_TRY(const SecretBuffer* key, key_for(*props));
                return std::unique_ptr<ByteReader>(std::make_unique<AesStage>(
                    AesCbc::decryptor(key->span(), props->iv), std::move(inputs[0]), size));
            }
            default: break;
        }
        if (const std::optional<LzmaFilter> branch = branch_filter(coder.method)) {
            VARLO_TRY(std::uint32_t start, branch_start(coder));
            return stage(LzmaFilterDecoder::create(*branch, start),
                         known_method_name(coder.method));
        }
        return fail(Code::unsupported_method, method_name(coder.method));
    }
};

namespace {

// A folder's output: errors told as this layer tells them, and the
// folder's own CRC checked when it has one and the output is read through.
// With `checked_before`, a worker may have checked every CRC of the folder
// already; whether it did is known once the folder's first bytes have come
// (the worker sets it before it hands the folder on), and then neither this
// stream nor its entries compute a CRC again.
class FolderStream final : public ByteReader {
public:
    FolderStream(std::unique_ptr<ByteReader> top, const Folder& f,
                 const std::atomic<bool>* checked_before = nullptr)
        : top_(std::move(top)),
          left_(f.size()),
          crc_(f.crc),
          encrypted_(f.uses(method::aes)),
          checked_before_(checked_before) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto got = top_->read(buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_))));
        if (!got) return translate(std::move(got).error(), encrypted_);
        if (checked_before_ && *got > 0) {
            trusted_ = checked_before_->load(std::memory_order_acquire);
            checked_before_ = nullptr;
        }
        if (crc_ && !trusted_) running_ = crc32_update(running_, buf.first(*got));
        left_ -= *got;
        if (left_ == 0 && crc_ && !checked_ && !trusted_) {
            checked_ = true;
            if (running_ != *crc_) return translate(fail(Code::crc_mismatch), encrypted_);
        }
        return *got;
    }
    bool encrypted() const { return encrypted_; }
    // Every CRC of the folder was checked by the worker that decoded it.
    const bool& trusted() const { return trusted_; }

private:
    std::unique_ptr<ByteReader> top_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    bool encrypted_;
    const std::atomic<bool>* checked_before_;
    bool trusted_ = false;
    std::uint32_t running_ = 0;
    bool checked_ = false;
};

// One entry's bytes inside its folder's output (read from `folder` where the
// entry starts), its CRC checked at its end.
class EntryStream final : public ByteReader {
public:
    // `trusted`: the folder's word that its CRCs were checked already
    // (FolderStream::trusted), read after each read of the folder.
    EntryStream(ByteReader& folder, bool encrypted, const Entry& e, const bool* trusted = nullptr)
        : folder_(folder), encrypted_(encrypted), trusted_(trusted), left_(e.size), crc_(e.crc) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (error_) return error_->clone();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        if (n == 0) return std::size_t{0};
        auto got = folder_.read(buf.first(n));
        if (!got) return set(std::move(got).error());
        if (*got == 0) return set(translate(cut_short("7z"), encrypted_));
        left_ -= *got;
        if (!crc_ || (trusted_ && *trusted_)) return *got;
        running_ = crc32_update(running_, buf.first(*got));
        if (left_ == 0 && running_ != *crc_)
            return set(translate(fail(Code::crc_mismatch), encrypted_));
        return *got;
    }
    // Reads what is left and drops it (the CRC is still checked).
    Status drain() {
        std::array<std::uint8_t, 16384> scratch;
        for (;;) {
            VARLO_TRY(std::size_t got, read(scratch));
            if (got == 0) return {};
        }
    }
    const std::optional<CoreError>& error() const { return error_; }

private:
    CoreError set(CoreError e) {
        error_ = e.clone();
        return e;
    }
    ByteReader& folder_;
    bool encrypted_;
    const bool* trusted_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    std::uint32_t running_ = 0;
    std::optional<CoreError> error_;
};

// An entry opened on its own: the folder stream it reads from travels with it.
class OwnedEntryStream final : public ByteReader {
public:
    OwnedEntryStream(std::unique_ptr<FolderStream> folder, const Entry& e)
        : folder_(std::move(folder)), entry_(*folder_, folder_->encrypted(), e) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return entry_.read(buf); }

private:
    std::unique_ptr<FolderStream> folder_;
    EntryStream entry_;
};

Result<std::unique_ptr<FolderStream>> open_folder(Reader::State& s, std::size_t index) {
    const Folder& f = s.folders[index];
    VARLO_TRY(auto top, s.make_output(f, s.pack_offsets, s.pack_sizes, f.main_out, 0));
    return std::make_unique<FolderStream>(std::move(top), f);
}

// The folders' entries handed to the visitor one by one, in order; `stopped`
// tells that the visitor asked to stop.
Status visit_folder_entries(Reader::State& s, std::size_t fi, ByteReader& folder, bool encrypted,
                            const EntryVisitor& visit, bool& stopped,
                            const bool* trusted = nullptr) {
    for (std::size_t index : s.folder_entries[fi]) {
        const Entry& e = s.entries[index];
        EntryStream data(folder, encrypted, e, trusted);
        const bool go_on = visit(index, e, data);
        if (data.error()) return data.error()->clone();
        if (!go_on) {
            stopped = true;
            return {};
        }
        VARLO_CHECK(data.drain());
    }
    return {};
}

// Every folder decoded on the calling thread, one after another.
Status walk_folders(Reader::State& s, const EntryVisitor& visit, bool& stopped) {
    for (std::size_t fi = 0; fi < s.folders.size() && !stopped; ++fi) {
        if (s.folder_entries[fi].empty()) continue;
        VARLO_TRY(auto folder, open_folder(s, fi));
        VARLO_CHECK(visit_folder_entries(s, fi, *folder, folder->encrypted(), visit, stopped));
    }
    return {};
}

// Folders are independent: on several threads, each folder whose packed and
// unpacked bytes both fit in this goes to a worker whole, which decodes it
// from memory. Many files packed one a folder (what this layer writes) then
// decode side by side.
constexpr std::uint64_t PARALLEL_FOLDER_MAX = std::uint64_t{8} << 20;
// A larger folder is decoded by the producer itself, in order, and handed on
// in pieces of this size, so memory stays bounded whatever the archive says.
constexpr std::uint64_t DECODED_PIECE = std::uint64_t{1} << 20;

// A larger folder of one LZMA2 coder (behind 7zAES or not) is cut where its
// stream resets the dictionary (and with it state and properties, at once or
// at the next compressed chunk): each such run decodes on its own. Runs are joined up to at least the first size and used only when
// none passes the second.
constexpr std::uint64_t LZMA2_RUN_MIN = std::uint64_t{1} << 20;
constexpr std::uint64_t LZMA2_RUN_MAX = std::uint64_t{32} << 20;
constexpr std::size_t LZMA2_RUNS_MAX = std::size_t{1} << 20;

// A PPMd model is as large as its stream declares, whatever the size of the
// folder: a worker takes such a folder whole only when the model fits in
// the state the pipeline plans for each worker; one with a larger model is
// decoded in order, so only one such model is held at a time.
constexpr std::uint64_t PARALLEL_MODEL_MAX = 2 * LZMA2_RUN_MAX;

// The largest PPMd model the folder's coders declare; 0: none.
std::uint64_t largest_model(const Folder& f) {
    std::uint64_t largest = 0;
    for (const Coder& c : f.coders) {
        if (c.method != method::ppmd) continue;
        auto props = parse_ppmd_props(c.props);
        if (props) largest = std::max<std::uint64_t>(largest, props->memory);
    }
    return largest;
}

bool model_fits_a_worker(const Folder& f) {
    return largest_model(f) <= PARALLEL_MODEL_MAX;
}

// What a block of the parallel walk holds (its pipeline tag).
enum FolderJob : std::uint8_t {
    whole_folder = 0,   // the folder's index (8 bytes), then its packed streams
    decoded_piece = 1,  // output of a large folder, as it is
    failed_here = 2,    // the first failure, in the place it happened
    lzma2_run = 3,      // the folder's index and the run's output size (8 bytes each), then the run
};

// The packed LZMA2 stream of a folder whose output comes from one LZMA2
// coder, read from the archive (decrypted when a 7zAES coder feeds it);
// null for any other folder.
Result<std::unique_ptr<ByteReader>> lzma2_stream_of(Reader::State& s, const Folder& f) {
    const auto [ci, in_base] = Reader::State::coder_of(f, f.main_out);
    if (ci >= f.coders.size()) return std::unique_ptr<ByteReader>();
    const Coder& c = f.coders[ci];
    if (c.method != method::lzma2 || c.in_streams != 1 || c.out_streams != 1)
        return std::unique_ptr<ByteReader>();
    VARLO_TRY(auto inputs, s.make_inputs(f, s.pack_offsets, s.pack_sizes, ci, in_base, 0, std::nullopt));
    return std::move(inputs[0]);
}

struct Lzma2Run {
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
};

// The runs of an LZMA2 stream from its chunk headers (the chunks' data is
// passed over), up to the end marker or `size` bytes of output. Empty when
// the stream gives no usable plan: fewer than two runs, a run too large, a
// header that does not read, output other than `size`. The in-order decoder
// then tells what is wrong, if anything.
std::vector<Lzma2Run> plan_lzma2_runs(std::unique_ptr<ByteReader> stream, std::uint64_t size) {
    Input in(std::move(stream));
    std::vector<Lzma2Run> runs;
    Lzma2Run run;
    std::uint64_t total = 0;
    const auto header_byte = [&in]() -> std::optional<std::uint8_t> {
        auto b = in.byte();
        return b ? *b : std::optional<std::uint8_t>();
    };
    while (total < size) {
        const auto control = header_byte();
        if (!control || *control == 0x00) break;
        const std::uint8_t c = *control;
        std::array<std::uint8_t, 5> h{};
        const std::size_t more = c == 0x01 || c == 0x02 ? 2 : c >= 0xC0 ? 5 : c >= 0x80 ? 4 : 0;
        if (more == 0) return {};
        for (std::size_t i = 0; i < more; ++i) {
            const auto b = header_byte();
            if (!b) return {};
            h[i] = *b;
        }
        std::uint64_t unpacked = 0;
        std::uint64_t data = 0;
        if (c < 0x80) {
            unpacked = data = ((std::uint64_t{h[0]} << 8) | h[1]) + 1;
        } else {
            unpacked = ((std::uint64_t{c & 0x1Fu} << 16) | (std::uint64_t{h[0]} << 8) | h[1]) + 1;
            data = ((std::uint64_t{h[2]} << 8) | h[3]) + 1;
        }
        // A chunk that resets dictionary, state and properties starts a run;
        // so does an uncompressed chunk that resets the dictionary, after
        // which the next compressed chunk must set state and properties anew.
        if ((c >= 0xE0 || c == 0x01) && run.unpacked >= LZMA2_RUN_MIN) {
            runs.push_back(run);
            run = {};
            if (runs.size() > LZMA2_RUNS_MAX) return {};
        }
        for (std::uint64_t left = data; left > 0;) {
            auto d = in.data();
            if (!d || d->empty()) return {};
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, d->size()));
            in.consume(take);
            left -= take;
        }
        run.packed += 1 + more + data;
        run.unpacked += unpacked;
        total += unpacked;
        if (run.packed > LZMA2_RUN_MAX || run.unpacked > LZMA2_RUN_MAX || total > size) return {};
    }
    if (run.unpacked > 0) runs.push_back(run);
    if (total != size || runs.size() < 2) return {};
    return runs;
}

// The runs read again, each into a job of its own.
Status send_lzma2_runs(Reader::State& s, std::size_t fi, const std::vector<Lzma2Run>& runs,
                       BlockSender& sender) {
    const Folder& f = s.folders[fi];
    VARLO_TRY(auto stream, lzma2_stream_of(s, f));
    for (const Lzma2Run& run : runs) {
        BlockBuffer job = sender.buffer(16 + static_cast<std::size_t>(run.packed));
        put_u64(job.data(), fi);
        put_u64(job.data() + 8, run.unpacked);
        auto got = read_full(*stream, std::span(job).subspan(16));
        if (!got) return translate(std::move(got).error(), f.uses(method::aes));
        if (*got != run.packed) return translate(cut_short("LZMA2"), f.uses(method::aes));
        // What the run decodes to (and the byte that shows a longer run) is
        // taken here, within the run's memory bound.
        BlockBuffer out = sender.buffer(static_cast<std::size_t>(run.unpacked) + 1);
        VARLO_CHECK(sender.send_block(std::move(job), lzma2_run, std::move(out)));
    }
    return {};
}

// A worker's part: one run decoded by a fresh LZMA2 decoder, exactly its
// output size and all of its bytes used.
Result<BlockOutput> decode_lzma2_run(Reader::State& s, BlockJob& work) {
    const std::span<const std::uint8_t> job(work.data);
    const Folder& f = s.folders[static_cast<std::size_t>(get_u64(job.data()))];
    const std::uint64_t size = get_u64(job.data() + 8);
    const bool encrypted = f.uses(method::aes);
    const Coder& coder = f.coders[Reader::State::coder_of(f, f.main_out).first];
    auto dec = LzmaRawDecoder::lzma2(coder.props, size, s.memory_limit);
    if (!dec) {
        if (dec.error().kind() == ErrorKind::limit) return fail(Code::memory_limit);
        return fail(Code::unsupported_feature, dec.error().detail_text());
    }
    // One byte more than the run gives: a run that would give more is damaged.
    BlockBuffer out = work.take_output(static_cast<std::size_t>(size) + 1);
    std::span<const std::uint8_t> in = job.subspan(16);
    std::span<std::uint8_t> room(out);
    for (;;) {
        const std::size_t before = in.size() + room.size();
        auto ended = dec->code(in, room, false);
        if (!ended) return translate(std::move(ended).error(), encrypted);
        if (*ended || in.size() + room.size() == before) break;
    }
    if (!in.empty() || out.size() - room.size() != size) return translate(cut_short("LZMA2"), encrypted);
    out.resize(out.size() - 1);
    return BlockOutput{std::move(out), size};
}

Status send_folder(Reader::State& s, std::size_t fi, BlockSender& sender) {
    const Folder& f = s.folders[fi];
    const bool encrypted = f.uses(method::aes);
    std::uint64_t packed = 0;
    for (std::size_t k = 0; k < f.packed_streams.size(); ++k) {
        const std::size_t p = f.first_pack + k;
        if (p >= s.pack_sizes.size()) return fail(Code::other, "uszkodzony nagłówek (strumienie spakowane)");
        packed += std::min(s.pack_sizes[p], PARALLEL_FOLDER_MAX + 1);
    }
    if (f.size() <= PARALLEL_FOLDER_MAX && packed <= PARALLEL_FOLDER_MAX && model_fits_a_worker(f)) {
        BlockBuffer job = sender.buffer(8 + static_cast<std::size_t>(packed));
        put_u64(job.data(), fi);
        std::size_t at = 8;
        for (std::size_t k = 0; k < f.packed_streams.size(); ++k) {
            const std::size_t p = f.first_pack + k;
            const auto size = static_cast<std::size_t>(s.pack_sizes[p]);
            RangeReader range(s.src, s.pack_offsets[p], size, CoreError::corrupted("archiwum jest ucięte"));
            auto got = read_full(range, std::span(job).subspan(at, size));
            if (!got) return translate(std::move(got).error(), encrypted);
            if (*got != size) return translate(cut_short("7z"), encrypted);
            at += size;
        }
        // What the folder decodes to is taken here, within the run's bound.
        BlockBuffer out = sender.buffer(static_cast<std::size_t>(f.size()));
        return sender.send_block(std::move(job), whole_folder, std::move(out));
    }
    VARLO_TRY(auto lzma2, lzma2_stream_of(s, f));
    if (lzma2) {
        const std::vector<Lzma2Run> runs = plan_lzma2_runs(std::move(lzma2), f.size());
        if (!runs.empty()) return send_lzma2_runs(s, fi, runs, sender);
    }
    VARLO_TRY(auto stream, open_folder(s, fi));
    for (std::uint64_t left = f.size(); left > 0;) {
        BlockBuffer piece = sender.buffer(static_cast<std::size_t>(std::min(left, DECODED_PIECE)));
        VARLO_TRY(std::size_t got, read_full(*stream, piece));
        if (got != piece.size()) return translate(cut_short("7z"), encrypted);
        left -= got;
        VARLO_CHECK(sender.send_block(std::move(piece), decoded_piece));
    }
    return {};
}

// A worker's part: one whole folder decoded from its packed bytes in
// memory, its CRC checked. The CRCs of its entries are checked here too,
// apart from the thread that hands the entries on: when all of them match,
// `checked` says so and that thread computes none of them again. When one
// does not, it is left to that thread, which fails at the entry the serial
// walk fails at.
Result<BlockOutput> decode_whole_folder(Reader::State& s, BlockJob& work,
                                        std::atomic<bool>* checked) {
    const std::span<const std::uint8_t> job(work.data);
    const auto fi = static_cast<std::size_t>(get_u64(job.data()));
    const Folder& f = s.folders[fi];
    VARLO_TRY(auto top, s.make_output(f, s.pack_offsets, s.pack_sizes, f.main_out, 0, job.subspan(8)));
    FolderStream stream(std::move(top), f);
    BlockBuffer out = work.take_output(static_cast<std::size_t>(f.size()));
    VARLO_TRY(std::size_t got, read_full(stream, out));
    if (got != out.size()) return translate(cut_short("7z"), stream.encrypted());
    bool all_match = true;
    std::size_t at = 0;
    for (std::size_t index : s.folder_entries[fi]) {
        const Entry& e = s.entries[index];
        if (e.size > out.size() - at) {
            all_match = false;
            break;
        }
        const auto data = std::span<const std::uint8_t>(out).subspan(at, static_cast<std::size_t>(e.size));
        if (e.crc && crc32_update(0, data) != *e.crc) {
            all_match = false;
            break;
        }
        at += data.size();
    }
    if (all_match) checked[fi].store(true, std::memory_order_release);
    return BlockOutput{std::move(out), got};
}

// One folder's bytes on the walk with several threads: from the pipeline
// while it runs well. At its first failure the pipeline is stopped and the
// folder is set up again on this thread and decoded from its start as the
// serial walk decodes it, the bytes already handed on passed over; every
// later folder then goes that way too. So a failure shows where, and as, it
// shows on one thread: after the entries before it, whole, whatever a worker
// had decoded of its block before it failed.
class FolderFeed final : public ByteReader {
public:
    FolderFeed(Reader::State& s, std::size_t fi, std::optional<PipelineReader>& pipeline)
        : s_(s), fi_(fi), pipeline_(pipeline) {}

    // Before the folder's entries are handed on: waits for its first byte
    // from the pipeline; without the pipeline, or when it fails there, sets
    // the folder up on this thread, failing as the serial walk fails before
    // any entry of it.
    Status start() {
        if (!pipeline_) return go_serial();
        if (s_.folders[fi_].size() == 0) {
            // The pipeline holds nothing of it: it is only set up, as the
            // serial walk sets it up (which reads nothing of the archive),
            // and nothing is read from it.
            return set_up();
        }
        auto got = pipeline_->read(std::span(&first_, 1));
        if (got && *got == 1) {
            has_first_ = true;
            return {};
        }
        return go_serial();
    }

    // Decoded on this thread from the start.
    bool in_order() const { return serial_ != nullptr; }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (has_first_) {
            has_first_ = false;
            buf[0] = first_;
            ++handed_;
            return std::size_t{1};
        }
        if (!serial_) {
            if (pipeline_) {
                // Reads stay within the folder: an end here is a failure too.
                auto got = pipeline_->read(buf);
                if (got && *got > 0) {
                    handed_ += *got;
                    return got;
                }
            }
            VARLO_CHECK(go_serial());
            // What was handed on decodes again here, and is passed over.
            std::array<std::uint8_t, 16384> scratch;
            for (std::uint64_t left = handed_; left > 0;) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
                VARLO_TRY(std::size_t skipped, serial_->read(std::span(scratch).first(n)));
                if (skipped == 0) return cut_short("7z");
                left -= skipped;
            }
        }
        return serial_->read(buf);
    }

private:
    Status set_up() {
        const Folder& f = s_.folders[fi_];
        VARLO_TRY(serial_, s_.make_output(f, s_.pack_offsets, s_.pack_sizes, f.main_out, 0));
        return {};
    }
    Status go_serial() {
        pipeline_.reset();  // stops the run and waits for its threads: the archive is ours
        return set_up();
    }

    Reader::State& s_;
    std::size_t fi_;
    std::optional<PipelineReader>& pipeline_;
    std::unique_ptr<ByteReader> serial_;
    std::uint64_t handed_ = 0;  // bytes of the folder handed on from the pipeline
    std::uint8_t first_ = 0;
    bool has_first_ = false;
};

// The same walk with the folders decoded on the block pipeline: the
// producer alone reads the archive, workers decode, and the calling thread
// hands the entries to the visitor in the same order with the same bytes.
// A failure is handed on in its place, and the folder it is in is then
// decoded again in order (FolderFeed).
// The shape of the parallel walk's run. A job holds at most a run's bytes
// and its output, within the decoding bound whatever the archive claims; a
// worker, a dictionary no larger than a run, or the PPMd model of a folder
// it takes whole.
PipelinePlan folder_plan(const Reader::State& s) {
    std::uint64_t worker_state = LZMA2_RUN_MAX;
    for (const Folder& f : s.folders)
        if (model_fits_a_worker(f)) worker_state = std::max(worker_state, largest_model(f));
    return plan_pipeline(s.threads, PipelineCost{LZMA2_RUN_MAX, worker_state, DECODING_MEMORY});
}

Status walk_folders_parallel(Reader::State& s, const EntryVisitor& visit, bool& stopped) {
    std::optional<CoreError> failure;  // set by the producer before its block is sent
    const CancelFlag never{false};     // the visitor stops the walk itself
    const PipelinePlan plan = folder_plan(s);
    // Set by the worker that decoded a folder whole and found every CRC of it right.
    std::vector<std::atomic<bool>> checked(s.folders.size());
    std::optional<PipelineReader> decoded;
    decoded.emplace(
        plan, never,
        [&s, &failure](BlockSender& sender) -> Status {
            for (std::size_t fi = 0; fi < s.folders.size(); ++fi) {
                if (s.folder_entries[fi].empty() || s.folders[fi].size() == 0) continue;
                Status sent = send_folder(s, fi, sender);
                if (sent) continue;
                if (sender.stop_requested()) return sent;
                failure = std::move(sent).error();
                return sender.send_block({}, failed_here);
            }
            return {};
        },
        [&s, &failure, &checked]() -> Result<BlockWorker> {
            return BlockWorker([&s, &failure, &checked](BlockJob& job) -> Result<BlockOutput> {
                switch (job.tag) {
                    case whole_folder:
                        return decode_whole_folder(s, job, checked.data());
                    case lzma2_run:
                        return decode_lzma2_run(s, job);
                    case decoded_piece: {
                        const std::uint64_t n = job.data.size();
                        return BlockOutput{std::move(job.data), n};
                    }
                    default:
                        return failure ? failure->clone() : CoreError::cancelled();
                }
            });
        });
    std::array<std::uint8_t, 16384> scratch{};
    for (std::size_t fi = 0; fi < s.folders.size() && !stopped; ++fi) {
        if (s.folder_entries[fi].empty()) continue;
        auto feed = std::make_unique<FolderFeed>(s, fi, decoded);
        VARLO_CHECK(feed->start());
        // Its CRC is checked here too, unless its worker checked all of them
        // (in the bytes it hands on): a folder cut into runs or pieces is
        // whole only here.
        const std::atomic<bool>* worker_checked = feed->in_order() ? nullptr : &checked[fi];
        FolderStream folder(std::move(feed), s.folders[fi], worker_checked);
        VARLO_CHECK(visit_folder_entries(s, fi, folder, folder.encrypted(), visit, stopped,
                                         &folder.trusted()));
        // Bytes no entry covers are passed over, so the next folder starts in place.
        while (!stopped) {
            VARLO_TRY(std::size_t got, folder.read(scratch));
            if (got == 0) break;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Opening: the signature header, the next header it points to (the header
// itself, or an encoded header that decodes to it), the header proper.

// Where the signature header says the next header lies, and its check.
struct NextHeader {
    std::uint64_t offset = 0;  // from the end of the signature header
    std::uint64_t size = 0;    // 0: an archive without entries
    std::uint32_t crc = 0;
};

// The signature header at the archive's start: the signature, the format's
// major version (0), and the next header's place, under a CRC of its own.
Result<NextHeader> read_signature_header(VolumeReader& src) {
    std::array<std::uint8_t, SIGNATURE_HEADER_SIZE> sig{};
    src.seek(0);
    auto got = read_full(src, sig);
    if (!got) return translate(std::move(got).error(), false);
    if (*got < SIGNATURE.size() || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), sig.begin()))
        return fail(Code::bad_signature);
    if (*got < SIGNATURE_HEADER_SIZE) return fail(Code::other, "archiwum jest ucięte");
    if (sig[SIG_VERSION_MAJOR] != 0)
        return fail(Code::other, fmt::format("nieobsługiwana wersja {}.{}", sig[SIG_VERSION_MAJOR],
                                             sig[SIG_VERSION_MINOR]));
    if (crc32_update(0, std::span(sig).subspan(SIG_NEXT_OFFSET)) != get_u32(&sig[SIG_START_CRC]))
        return fail(Code::crc_mismatch);
    return NextHeader{get_u64(&sig[SIG_NEXT_OFFSET]), get_u64(&sig[SIG_NEXT_SIZE]),
                      get_u32(&sig[SIG_NEXT_CRC])};
}

// The next header's bytes, within the archive, bounded and checked.
Result<std::vector<std::uint8_t>> read_next_header(VolumeReader& src, const NextHeader& next) {
    const std::uint64_t room = src.length() - SIGNATURE_HEADER_SIZE;
    if (next.offset > room || next.size > room - next.offset)
        return fail(Code::other, "archiwum jest ucięte");
    if (next.size > MAX_HEADER_SIZE) return fail(Code::other, "nagłówek jest za duży");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(next.size));
    src.seek(SIGNATURE_HEADER_SIZE + next.offset);
    auto got = read_full(src, bytes);
    if (!got) return translate(std::move(got).error(), false);
    if (*got != bytes.size()) return fail(Code::other, "archiwum jest ucięte");
    if (crc32_update(0, bytes) != next.crc) return fail(Code::crc_mismatch);
    return bytes;
}

// What an encoded header's folders decode to (the header, or another
// encoded one), within the bound on headers; an encrypted one marks the
// header as encrypted.
Result<std::vector<std::uint8_t>> decode_header(Reader::State& s, const detail::StreamsInfo& si) {
    if (si.folders.empty()) return fail(Code::other, "uszkodzony nagłówek (brak bloku)");
    std::vector<std::uint64_t> offsets;
    VARLO_CHECK(s.place_packs(si, offsets));
    std::uint64_t total = 0;
    for (const auto& f : si.folders) {
        if (f.size() > MAX_HEADER_SIZE - total) return fail(Code::other, "nagłówek jest za duży");
        total += f.size();
        if (f.uses(method::aes)) s.header_encrypted = true;
    }
    std::vector<std::uint8_t> decoded;
    decoded.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, BUF)));
    for (const auto& f : si.folders) {
        VARLO_TRY(auto top, s.make_output(f, offsets, si.pack_sizes, f.main_out, 0));
        FolderStream stream(std::move(top), f);
        std::uint64_t left = f.size();
        while (left > 0) {
            const std::size_t old = decoded.size();
            decoded.resize(old + static_cast<std::size_t>(std::min<std::uint64_t>(left, BUF)));
            auto n = stream.read(std::span(decoded).subspan(old));
            if (!n) return std::move(n).error();
            if (*n == 0) return translate(cut_short("7z"), f.uses(method::aes));
            decoded.resize(old + *n);
            left -= *n;
        }
    }
    return decoded;
}

// The header proper taken in: the packed streams placed in the archive, the
// folders and entries, and each folder's entries found.
Status take_header(Reader::State& s, detail::Header& header) {
    detail::StreamsInfo& si = header.streams;
    VARLO_CHECK(s.place_packs(si, s.pack_offsets));
    s.pack_sizes = std::move(si.pack_sizes);
    s.folders = std::move(si.folders);
    s.entries = std::move(header.entries);
    s.content_encrypted = std::any_of(s.folders.begin(), s.folders.end(),
                                      [](const Folder& f) { return f.uses(method::aes); });
    s.folder_entries.assign(s.folders.size(), {});
    for (std::size_t i = 0; i < s.entries.size(); ++i)
        if (s.entries[i].folder) s.folder_entries[*s.entries[i].folder].push_back(i);
    return {};
}

}  // namespace

Reader::Reader(std::unique_ptr<State> state) : s_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const std::vector<Entry>& Reader::entries() const { return s_->entries; }
const std::vector<Folder>& Reader::folders() const { return s_->folders; }
bool Reader::header_encrypted() const { return s_->header_encrypted; }
bool Reader::content_encrypted() const { return s_->content_encrypted; }
std::uint64_t Reader::threads() const { return s_->threads; }

std::uint64_t Reader::decoding_threads() const {
    const State& s = *s_;
    return s.threads <= 1 ? 1 : folder_plan(s).workers;
}

Result<Reader> Reader::open(VolumeReader source, const SecretBuffer* password,
                            const ReadOptions& options) {
    auto s = std::make_unique<State>();
    s->src = std::move(source);
    s->threads = std::clamp<std::uint64_t>(options.threads, 1, MAX_PIPELINE_WORKERS);
    s->memory_limit = options.memory_limit;
    s->max_kdf_power = std::min(options.max_kdf_power, AES_MAX_POWER);
    if (password && !password->empty()) {
        auto utf16 = password_utf16le(password->span());
        if (!utf16) return std::move(utf16).error();
        s->password = std::move(*utf16);
    }

    VARLO_TRY(const NextHeader next, read_signature_header(s->src));
    if (next.size == 0) return Reader(std::move(s));  // an archive without entries
    VARLO_TRY(std::vector<std::uint8_t> bytes, read_next_header(s->src, next));
    // An encoded header decodes to the header, or (rarely) to another encoded one.
    constexpr int MAX_NESTING = 4;
    for (int depth = 0;; ++depth) {
        VARLO_TRY(detail::ParsedHeader parsed, detail::parse_header(bytes));
        if (!parsed.encoded) {
            VARLO_CHECK(take_header(*s, parsed.header));
            break;
        }
        if (depth == MAX_NESTING) return fail(Code::other, "uszkodzony nagłówek (zagnieżdżenie)");
        VARLO_TRY(bytes, decode_header(*s, parsed.header.streams));
    }
    return Reader(std::move(s));
}

Status Reader::walk(const EntryVisitor& visit) {
    State& s = *s_;
    bool stopped = false;
    VARLO_CHECK(s.threads > 1 ? walk_folders_parallel(s, visit, stopped)
                              : walk_folders(s, visit, stopped));
    if (stopped) return {};
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].folder) continue;
        EmptyReader none;
        if (!visit(i, s.entries[i], none)) return {};
    }
    return {};
}

Result<std::unique_ptr<ByteReader>> Reader::open_entry(std::size_t index) {
    State& s = *s_;
    if (index >= s.entries.size()) return CoreError::invalid_input("7z: nie ma takiej pozycji");
    const Entry& e = s.entries[index];
    if (!e.folder) return std::unique_ptr<ByteReader>(std::make_unique<EmptyReader>());
    VARLO_TRY(auto folder, open_folder(s, *e.folder));
    // The entries in front of it in the folder are decoded and dropped.
    for (std::size_t before : s.folder_entries[*e.folder]) {
        if (before == index) break;
        EntryStream skip(*folder, folder->encrypted(), s.entries[before]);
        VARLO_CHECK(skip.drain());
    }
    return std::unique_ptr<ByteReader>(std::make_unique<OwnedEntryStream>(std::move(folder), e));
}

Result<Reader> open_7z(const fs::path& path, const SecretBuffer* password, std::uint64_t threads) {
    VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
    ReadOptions options;
    options.threads = std::max<std::uint64_t>(threads, 1);
    return Reader::open(std::move(parts), password, options);
}

}  // namespace varlo::sevenz
