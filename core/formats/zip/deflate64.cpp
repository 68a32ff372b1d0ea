/*
 * Decodes a Deflate64 stream on demand, as a state machine that can stop after any output byte and
 * resume in the next read(). Each turn of read() serves the first pending work: the rest of a
 * match, the rest of a stored block, a new block header, or the next symbol. start_block()
 * prepares the Huffman tables or the stored length, and start_match() only records length and
 * distance, leaving the copying to read(). All input passes through bits(), and every output byte
 * also goes through put(), since later matches may refer back to it.
 */
#include "core/formats/zip/deflate64.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <vector>

namespace varlo::zipf {

namespace {

// Has to stay a power of two, because positions are reduced with WINDOW - 1 as a mask.
constexpr std::size_t WINDOW = 65536;
constexpr int MAX_BITS = 15;

// Base value and extra bits of the length codes 257..285 (285: Deflate64's 16-bit form).
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31 (30 and 31 exist only in Deflate64).
constexpr std::array<std::uint32_t, 32> DIST_BASE = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DIST_EXTRA = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                            11, 4, 12, 3, 13, 2, 14, 1, 15};

CoreError damaged(std::string_view what) {
    return CoreError::corrupted(fmt::format("Deflate64: {}", what));
}

// A canonical Huffman code: how many codes each length has and the symbols
// in code order.
struct Huffman {
    std::array<std::uint16_t, MAX_BITS + 1> count{};
    std::vector<std::uint16_t> symbol;

    // False when the lengths over-subscribe the code space. An incomplete
    // code is accepted; a bit pattern it leaves unused fails when decoded.
    bool build(const std::uint8_t* lengths, std::size_t n) {
        count.fill(0);
        for (std::size_t i = 0; i < n; ++i) ++count[lengths[i]];
        // Counts the codes still free at each length: it doubles with every added bit and drops by
        // the codes used. Three codes of length 1 give 2 - 3 = -1, which is refused.
        int left = 1;
        for (int len = 1; len <= MAX_BITS; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return false;
        }
        std::array<std::uint16_t, MAX_BITS + 2> offs{};
        // Each length's symbols start where those of the shorter lengths end. Lengths {2, 1, 2}
        // put symbol 1 first, then 0 and 2, giving them the codes 0, 10 and 11.
        for (int len = 1; len <= MAX_BITS; ++len) offs[len + 1] = offs[len] + count[len];
        symbol.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (lengths[i] != 0) symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
        return true;
    }
};

class Inflate64Reader final : public ByteReader {
public:
    explicit Inflate64Reader(std::unique_ptr<ByteReader> input)
        : input_(std::move(input)), in_(65536), window_(WINDOW) {}

    // Returns fewer bytes than asked for only at the end of the stream, and 0 from then on. An
    // empty `out` gives 0 without touching the input.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = 0;
        while (n < out.size()) {
            if (copy_len_ > 0) {
                // A match: bytes from `copy_dist_` back, possibly overlapping
                // what it writes itself.
                while (copy_len_ > 0 && n < out.size()) {
                    // The byte is read before put() writes: at distance 65536 both use the same
                    // slot. Going byte by byte lets a match repeat its own output, so distance 1
                    // and length 5 write the last byte five times.
                    const std::uint8_t b = window_[(wpos_ - copy_dist_) & (WINDOW - 1)];
                    put(b);
                    out[n++] = b;
                    --copy_len_;
                }
                continue;
            }
            if (stored_left_ > 0) {
                VARLO_TRY(std::uint32_t b, bits(8));
                const auto byte = static_cast<std::uint8_t>(b);
                put(byte);
                out[n++] = byte;
                --stored_left_;
                continue;
            }
            if (!in_block_) {
                // The flag is set when the last block begins, so it counts only once that block is
                // closed.
                if (final_seen_) break;
                VARLO_CHECK(start_block());
                continue;
            }
            if (stored_block_) {  // a stored block whose bytes are all out
                in_block_ = false;
                continue;
            }
            VARLO_TRY(int sym, decode(lit_));
            if (sym < 256) {
                const auto byte = static_cast<std::uint8_t>(sym);
                put(byte);
                out[n++] = byte;
            } else if (sym == 256) {
                in_block_ = false;
            } else {
                VARLO_CHECK(start_match(sym));
            }
        }
        return n;
    }

private:
    void put(std::uint8_t b) {
        window_[wpos_ & (WINDOW - 1)] = b;
        ++wpos_;
    }

    // Takes `need` bits, lowest first, and refills by whole bytes only as required, so fewer than
    // 8 bits remain after a call. A `need` of 0 gives 0 and reads nothing. The largest request
    // here is 16 bits, which leaves ample room in the 64-bit buffer.
    Result<std::uint32_t> bits(int need) {
        while (bitcnt_ < need) {
            if (in_pos_ == in_len_) {
                VARLO_TRY(std::size_t got, input_->read(in_));
                // More bits are needed here, so an input that ends now was cut short. The end of a
                // complete stream is noticed in read() instead.
                if (got == 0) return damaged("strumień urwany");
                in_pos_ = 0;
                in_len_ = got;
            }
            bitbuf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << bitcnt_;
            bitcnt_ += 8;
        }
        const auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << need) - 1));
        bitbuf_ >>= need;
        bitcnt_ -= need;
        return v;
    }

    // Huffman codes arrive highest bit first, unlike the numbers bits() returns, so they are built
    // up one bit at a time. `first` is the lowest code of the current length and `index` the place
    // of its symbol. For the codes 0, 10 and 11, the bits 1, 1 miss at length 1, then give code 3,
    // first 2, index 1, and so symbol[2].
    Result<int> decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= MAX_BITS; ++len) {
            VARLO_TRY(std::uint32_t b, bits(1));
            code |= static_cast<int>(b);
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return damaged("nieprawidłowy kod Huffmana");
    }

    Status start_block() {
        VARLO_TRY(std::uint32_t head, bits(3));
        final_seen_ = (head & 1) != 0;
        const std::uint32_t type = head >> 1;
        in_block_ = true;
        stored_block_ = false;
        if (type == 0) {
            // The shift has to precede the subtraction, as both depend on the old count. A header
            // that starts on a byte boundary leaves 5 bits, which are dropped here.
            bitbuf_ >>= bitcnt_ % 8;  // to the next byte boundary
            bitcnt_ -= bitcnt_ % 8;
            VARLO_TRY(std::uint32_t len, bits(16));
            VARLO_TRY(std::uint32_t nlen, bits(16));
            if ((len ^ 0xFFFF) != nlen) return damaged("długość bloku bez kompresji");
            stored_block_ = true;
            // A length of 0 is valid; read() then closes the block without output.
            stored_left_ = len;
            return {};
        }
        if (type == 1) return fixed_tables();
        if (type == 2) return dynamic_tables();
        return damaged("nieznany typ bloku");
    }

    Status fixed_tables() {
        std::array<std::uint8_t, 288> l{};
        for (int i = 0; i < 144; ++i) l[i] = 8;
        for (int i = 144; i < 256; ++i) l[i] = 9;
        for (int i = 256; i < 280; ++i) l[i] = 7;
        for (int i = 280; i < 288; ++i) l[i] = 8;
        // These lengths fill the code space exactly, so build() cannot fail. Symbols 286 and 287
        // take part only to complete the code; start_match() refuses them.
        lit_.build(l.data(), l.size());
        std::array<std::uint8_t, 32> d{};
        d.fill(5);
        dist_.build(d.data(), d.size());
        return {};
    }

    Status dynamic_tables() {
        VARLO_TRY(std::uint32_t hlit, bits(5));
        VARLO_TRY(std::uint32_t hdist, bits(5));
        VARLO_TRY(std::uint32_t hclen, bits(4));
        const std::size_t nlen = hlit + 257, ndist = hdist + 1, ncode = hclen + 4;
        // Five bits allow up to 288 codes, but `lengths` has room for 286. The distance count
        // cannot exceed the 32 reserved for it.
        if (nlen > 286) return damaged("za dużo kodów długości");
        std::array<std::uint8_t, 19> cl{};
        for (std::size_t i = 0; i < ncode; ++i) {
            VARLO_TRY(std::uint32_t v, bits(3));
            cl[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(v);
        }
        Huffman clh;
        if (!clh.build(cl.data(), cl.size())) return damaged("kody długości kodów");
        // Both sets of lengths are sent as one list, so a repeat may run from the literal codes
        // into the distance codes.
        std::array<std::uint8_t, 286 + 32> lengths{};
        std::size_t i = 0;
        while (i < nlen + ndist) {
            VARLO_TRY(int sym, decode(clh));
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            std::uint32_t repeat = 0;
            if (sym == 16) {
                if (i == 0) return damaged("powtórzenie bez poprzedniej długości");
                value = lengths[i - 1];
                VARLO_TRY(std::uint32_t r, bits(2));
                repeat = 3 + r;
            } else if (sym == 17) {
                VARLO_TRY(std::uint32_t r, bits(3));
                repeat = 3 + r;
            } else {
                VARLO_TRY(std::uint32_t r, bits(7));
                repeat = 11 + r;
            }
            // Checked before writing, since symbol 18 alone can add up to 138 zeros.
            if (i + repeat > nlen + ndist) return damaged("za dużo długości kodów");
            while (repeat-- > 0) lengths[i++] = value;
        }
        // Without a code for symbol 256 the block could never end.
        if (lengths[256] == 0) return damaged("brak kodu końca bloku");
        if (!lit_.build(lengths.data(), nlen)) return damaged("kody literałów");
        // All distance lengths may be 0, as in a block of literals only; a match in such a block
        // fails in decode().
        if (!dist_.build(lengths.data() + nlen, ndist)) return damaged("kody odległości");
        return {};
    }

    Status start_match(int sym) {
        const int li = sym - 257;
        if (li >= static_cast<int>(LENGTH_BASE.size())) return damaged("nieprawidłowy kod długości");
        // The order is fixed by the format: length extra bits, distance code, distance extra bits.
        // Symbol 266 has index 9, base 13 and one extra bit, so it means 13 or 14.
        VARLO_TRY(std::uint32_t lx, bits(LENGTH_EXTRA[li]));
        VARLO_TRY(int ds, decode(dist_));
        if (ds >= static_cast<int>(DIST_BASE.size())) return damaged("nieprawidłowy kod odległości");
        VARLO_TRY(std::uint32_t dx, bits(DIST_EXTRA[ds]));
        const std::uint64_t dist = DIST_BASE[ds] + dx;
        // Keeps the subtraction in read() from going below zero and the copy from using window
        // bytes not yet written. Code 31 reaches at most 49153 + 16383 = 65536, the whole window.
        if (dist > wpos_ || dist > WINDOW) return damaged("odległość sięga przed początek danych");
        // Symbol 285 can reach 3 + 65535 = 65538 bytes, more than 16 bits hold and more than the
        // window itself.
        copy_len_ = LENGTH_BASE[li] + lx;
        copy_dist_ = dist;
        return {};
    }

    std::unique_ptr<ByteReader> input_;
    // Filled in blocks of up to 64 KiB, so `input_` may already be read beyond the end of the last
    // block.
    std::vector<std::uint8_t> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    std::uint64_t bitbuf_ = 0;
    int bitcnt_ = 0;

    std::vector<std::uint8_t> window_;
    // Counts on without wrapping at the window size, which lets start_match() tell how much output
    // exists to refer to.
    std::uint64_t wpos_ = 0;  // bytes produced so far
    Huffman lit_, dist_;
    bool in_block_ = false;
    bool stored_block_ = false;
    bool final_seen_ = false;
    std::uint32_t stored_left_ = 0;
    std::uint32_t copy_len_ = 0;
    std::uint64_t copy_dist_ = 0;
};

}  // namespace

std::unique_ptr<ByteReader> make_inflate64_reader(std::unique_ptr<ByteReader> input) {
    return std::make_unique<Inflate64Reader>(std::move(input));
}

}  // namespace varlo::zipf
