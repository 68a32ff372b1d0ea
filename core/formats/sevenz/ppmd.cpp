#include "core/formats/sevenz/ppmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "core/container/container.h"

namespace varlo::sevenz {

namespace {

// ---------------------------------------------------------------------------
// Constants of the algorithm.

constexpr std::uint32_t UNIT = 12;     // the allocator's unit: one context, or two states
constexpr std::uint32_t STATE = 6;     // symbol, frequency, successor
constexpr unsigned INDEXES = 38;       // block sizes the allocator keeps lists of
constexpr unsigned MAX_FREQ = 124;     // a frequency past this rescales its context
constexpr unsigned INTERVAL = 1u << 7;
constexpr unsigned PERIOD_BITS = 7;
constexpr unsigned BIN_SCALE = 1u << 14;  // total of a binary context's probability
constexpr std::uint32_t TOP = 1u << 24;   // the range decoder keeps its range above this

constexpr std::array<std::uint16_t, 8> INIT_BIN_ESC = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                      0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::array<std::uint8_t, 16> EXP_ESCAPE = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
    std::array<std::uint8_t, INDEXES> units{};       // units of a block of each size index
    std::array<std::uint8_t, 256> index{};           // the smallest size index holding n + 1 units
    std::array<std::uint8_t, 256> see_row{};         // SEE row for n + 1 symbols left unmasked
    std::array<std::uint8_t, 256> bin_column{};      // binary-context column for n + 1 symbols of the suffix
    std::array<std::uint8_t, 256> high_flag{};       // 8 for symbols of 0x40 and above
};

constexpr Tables make_tables() {
    Tables t;
    // Block sizes: 1..4 units, then steps of 2, 3 and 4 up to 128.
    unsigned k = 0;
    for (unsigned i = 0; i < INDEXES; ++i) {
        unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
        for (; step > 0; --step) t.index[k++] = static_cast<std::uint8_t>(i);
        t.units[i] = static_cast<std::uint8_t>(k);
    }
    // Past 128 units (never asked for by a sound model) the largest list.
    for (; k < 256; ++k) t.index[k] = INDEXES - 1;
    t.bin_column[0] = 0;
    t.bin_column[1] = 2;
    for (unsigned i = 2; i < 11; ++i) t.bin_column[i] = 4;
    for (unsigned i = 11; i < 256; ++i) t.bin_column[i] = 6;
    unsigned i = 0;
    for (; i < 3; ++i) t.see_row[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, left = 1; i < 256; ++i) {
        t.see_row[i] = static_cast<std::uint8_t>(m);
        if (--left == 0) left = ++m - 2;
    }
    for (unsigned s = 0x40; s < 256; ++s) t.high_flag[s] = 8;
    return t;
}

constexpr Tables TABLES = make_tables();

// ---------------------------------------------------------------------------
// The model lives in one block of memory, referred to by 32-bit offsets
// (0: none), as the algorithm sizes it. Records are read and written
// through these accessors.

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store16(std::uint8_t* p, std::uint32_t v) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}
inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A state (6 bytes): symbol, frequency, successor (a context, or a place in
// the text area while the context is yet to be made).
inline std::uint8_t& symbol(std::uint8_t* s) { return s[0]; }
inline std::uint8_t& freq(std::uint8_t* s) { return s[1]; }
inline std::uint32_t successor(const std::uint8_t* s) { return load32(s + 2); }
inline void set_successor(std::uint8_t* s, std::uint32_t r) { store32(s + 2, r); }
inline void swap_states(std::uint8_t* a, std::uint8_t* b) {
    std::array<std::uint8_t, STATE> t;
    std::memcpy(t.data(), a, STATE);
    std::memcpy(a, b, STATE);
    std::memcpy(b, t.data(), STATE);
}

// A context (one unit): its symbol count, the sum of its frequencies with
// the escape's, its states and its suffix (the context one order lower). A
// context of one symbol keeps that state in place of the sum and the states.
inline unsigned num_stats(const std::uint8_t* c) { return load16(c); }
inline void set_num_stats(std::uint8_t* c, unsigned n) { store16(c, n); }
inline unsigned summ_freq(const std::uint8_t* c) { return load16(c + 2); }
inline void set_summ_freq(std::uint8_t* c, unsigned n) { store16(c + 2, n); }
inline std::uint32_t stats_of(const std::uint8_t* c) { return load32(c + 4); }
inline void set_stats(std::uint8_t* c, std::uint32_t r) { store32(c + 4, r); }
inline std::uint32_t suffix_of(const std::uint8_t* c) { return load32(c + 8); }
inline void set_suffix(std::uint8_t* c, std::uint32_t r) { store32(c + 8, r); }
inline std::uint8_t* one_state(std::uint8_t* c) { return c + 2; }

// A free block while free blocks are glued together: a stamp (0: free), its
// size in units, and its neighbours in the list of free blocks. A used block
// never starts with two zero bytes (a context's count, or a state's symbol
// and nonzero frequency).
inline unsigned stamp_of(const std::uint8_t* n) { return load16(n); }
inline void set_stamp(std::uint8_t* n, unsigned v) { store16(n, v); }
inline unsigned units_of(const std::uint8_t* n) { return load16(n + 2); }
inline void set_units(std::uint8_t* n, unsigned v) { store16(n + 2, v); }
inline std::uint32_t next_of(const std::uint8_t* n) { return load32(n + 4); }
inline void set_next(std::uint8_t* n, std::uint32_t r) { store32(n + 4, r); }
inline std::uint32_t prev_of(const std::uint8_t* n) { return load32(n + 8); }
inline void set_prev(std::uint8_t* n, std::uint32_t r) { store32(n + 8, r); }

// Secondary escape estimation: an adaptive mean of the escape frequency.
struct See {
    std::uint16_t summ = 0;
    std::uint8_t shift = 0;
    std::uint8_t count = 0;

    unsigned mean() {
        const unsigned r = summ >> shift;
        summ = static_cast<std::uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        if (shift < PERIOD_BITS && --count == 0) {
            summ = static_cast<std::uint16_t>(summ << 1);
            count = static_cast<std::uint8_t>(3u << shift++);
        }
    }
};

CoreError damaged(const char* what) { return CoreError::corrupted(fmt::format("PPMd: {}", what)); }

// What a symbol's decoding may end in besides a byte.
constexpr int END_MARK = -1;  // an escape out of the order-0 context
constexpr int BAD_DATA = -2;  // a count past its total: not what an encoder writes
constexpr int ESCAPED = -3;   // none of a context's symbols: the next context down is tried

// The model and the range decoder together: one symbol at a time, pulling
// the bytes it needs from the caller's buffer.
class Decoder {
public:
    // `memory` bytes of model (plus the unit past its end that the allocator
    // uses as a guard); false when they cannot be had.
    bool allocate(std::uint32_t memory) {
        align_ = 4 - (memory & 3);
        const std::size_t bytes = std::size_t{align_} + memory + UNIT;
        // Left uninitialised: the model writes before it reads, and pages it
        // never reaches are never touched.
        base_.reset(new (std::nothrow) std::uint8_t[bytes]);
        size_ = memory;
        if (!base_) return false;
        // Offset 0 means "none"; what lies there reads as an empty record.
        std::memset(base_.get(), 0, align_);
        return true;
    }

    void start(unsigned order) {
        max_order_ = order;
        dummy_see_.shift = PERIOD_BITS;
        dummy_see_.summ = 0;
        dummy_see_.count = 64;
        restart();
    }

    // Input: the decoder reads `in_pos_`..`in_end_` and calls refill() for more.
    const std::uint8_t* in_pos_ = nullptr;
    const std::uint8_t* in_end_ = nullptr;
    std::uint8_t (*refill_)(void* owner) = nullptr;
    void* owner_ = nullptr;

    // The range decoder's first five bytes: a zero, then the code.
    bool start_range() {
        range_ = 0xFFFFFFFF;
        code_ = 0;
        if (next_byte() != 0) return false;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
        return code_ < 0xFFFFFFFF;
    }
    // A stream that ends where its encoder ended it leaves nothing of the code.
    bool finished_cleanly() const { return code_ == 0; }

    // The next byte (0..255), END_MARK or BAD_DATA.
    int decode_symbol();

private:
    std::uint8_t* at(std::uint32_t r) const { return base_.get() + r; }
    std::uint32_t ref(const std::uint8_t* p) const { return static_cast<std::uint32_t>(p - base_.get()); }

    std::uint8_t next_byte() {
        if (in_pos_ != in_end_) return *in_pos_++;
        return refill_(owner_);
    }
    void normalize() {
        while (range_ < TOP) {
            code_ = (code_ << 8) | next_byte();
            range_ <<= 8;
        }
    }
    // Totals stay far below TOP, so the range never divides to zero.
    std::uint32_t threshold(std::uint32_t total) {
        range_ /= total;
        return code_ / range_;
    }
    void consume(std::uint32_t start, std::uint32_t size) {
        code_ -= start * range_;
        range_ *= size;
        normalize();
    }
    unsigned decode_bit(unsigned size0) {
        const std::uint32_t bound = (range_ >> 14) * size0;
        unsigned bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        normalize();
        return bit;
    }

    // --- the allocator -----------------------------------------------------
    static unsigned units(unsigned index) { return TABLES.units[index]; }
    static unsigned index_of(unsigned nu) { return TABLES.index[nu - 1]; }

    void insert_node(std::uint8_t* p, unsigned index) {
        store32(p, free_[index]);
        free_[index] = ref(p);
    }
    std::uint8_t* remove_node(unsigned index) {
        std::uint8_t* p = at(free_[index]);
        free_[index] = load32(p);
        return p;
    }
    // The part of a block of size `old_index` past its first `new_index`
    // units goes back to the free lists.
    void split_block(std::uint8_t* p, unsigned old_index, unsigned new_index) {
        const unsigned nu = units(old_index) - units(new_index);
        p += units(new_index) * UNIT;
        unsigned i = index_of(nu);
        if (units(i) != nu) {
            const unsigned k = units(--i);
            insert_node(p + k * UNIT, nu - k - 1);
        }
        insert_node(p, i);
    }
    void glue_free_blocks();
    std::uint8_t* alloc_units_rare(unsigned index);
    std::uint8_t* alloc_units(unsigned index) {
        if (free_[index] != 0) return remove_node(index);
        const std::uint32_t bytes = units(index) * UNIT;
        if (static_cast<std::uint32_t>(hi_unit_ - lo_unit_) >= bytes) {
            std::uint8_t* p = lo_unit_;
            lo_unit_ += bytes;
            return p;
        }
        return alloc_units_rare(index);
    }
    std::uint8_t* alloc_context() {
        if (hi_unit_ != lo_unit_) return hi_unit_ -= UNIT;
        if (free_[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }
    std::uint8_t* shrink_units(std::uint8_t* old, unsigned old_nu, unsigned new_nu);

    // --- the model ---------------------------------------------------------
    void restart();
    std::uint8_t* create_successors(bool skip);
    // What every context above the found one is given for the found symbol.
    struct NewState {
        std::uint8_t symbol = 0;
        unsigned found_freq = 0;          // its frequency where it was found
        unsigned context_states = 0;      // the state count of that context
        std::uint32_t rest_of_total = 0;  // that context's total without the symbol's share
        std::uint32_t successor = 0;
    };
    bool raise_in_suffix(std::uint8_t sym, unsigned found_freq);
    bool make_room(std::uint8_t* c, unsigned ns);
    bool add_symbol(std::uint8_t* c, const NewState& added);
    void update_model();
    void rescale();
    int decode_in_context(unsigned& num_masked);
    int decode_binary(unsigned& num_masked);
    See* escape_estimate(unsigned ns, unsigned diff, unsigned num_masked);
    int decode_after_escapes(unsigned num_masked);
    void next_context() {
        const std::uint32_t c = successor(found_);
        if (order_fall_ == 0 && c > ref(text_)) {
            min_ = max_ = at(c);
        } else {
            update_model();
        }
    }
    // After the most probable symbol of a context.
    void update_first() {
        prev_success_ = 2u * freq(found_) > summ_freq(min_);
        run_length_ += static_cast<std::int32_t>(prev_success_);
        set_summ_freq(min_, summ_freq(min_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        next_context();
    }
    // After another symbol of the first context tried.
    void update_other() {
        std::uint8_t* s = found_;
        freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
        set_summ_freq(min_, summ_freq(min_) + 4);
        if (freq(s) > freq(s - STATE)) {
            swap_states(s, s - STATE);
            found_ = s -= STATE;
            if (freq(s) > MAX_FREQ) rescale();
        }
        next_context();
    }
    // After a symbol found past one escape or more.
    void update_after_escape() {
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        set_summ_freq(min_, summ_freq(min_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        run_length_ = init_rl_;
        update_model();
    }
    // Masks symbols already tried for this byte: those whose mark is the
    // current generation.
    void new_mask() {
        if (++mask_gen_ == 0) {
            mask_.fill(0);
            mask_gen_ = 1;
        }
    }

    std::unique_ptr<std::uint8_t[]> base_;
    std::uint32_t size_ = 0;
    std::uint32_t align_ = 0;

    std::uint8_t* text_ = nullptr;  // next byte of the text area
    std::uint8_t* units_start_ = nullptr;
    std::uint8_t* lo_unit_ = nullptr;
    std::uint8_t* hi_unit_ = nullptr;
    unsigned glue_count_ = 0;
    std::array<std::uint32_t, INDEXES> free_{};

    std::uint8_t* min_ = nullptr;  // the context coding the next symbol
    std::uint8_t* max_ = nullptr;  // the highest-order context of the text so far
    std::uint8_t* found_ = nullptr;
    unsigned max_order_ = 0;
    unsigned order_fall_ = 0;
    unsigned init_esc_ = 0;
    unsigned prev_success_ = 0;
    unsigned hi_bits_flag_ = 0;
    std::int32_t run_length_ = 0;
    std::int32_t init_rl_ = 0;

    std::array<std::array<std::uint16_t, 64>, 128> bin_summ_{};
    std::array<std::array<See, 16>, 25> see_{};
    See dummy_see_;

    std::array<std::uint8_t, 256> mask_{};
    std::uint8_t mask_gen_ = 0;

    std::uint32_t range_ = 0;
    std::uint32_t code_ = 0;
};

void Decoder::restart() {
    free_.fill(0);
    text_ = base_.get() + align_;
    hi_unit_ = text_ + size_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / UNIT * 7 * UNIT;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<std::int32_t>(std::min(max_order_, 12u)) - 1;
    prev_success_ = 0;

    // The order-0 context with every byte once.
    hi_unit_ -= UNIT;
    min_ = max_ = hi_unit_;
    set_suffix(min_, 0);
    set_num_stats(min_, 256);
    set_summ_freq(min_, 256 + 1);
    found_ = lo_unit_;
    set_stats(min_, ref(lo_unit_));
    lo_unit_ += (256 / 2) * UNIT;
    for (unsigned i = 0; i < 256; ++i) {
        std::uint8_t* s = found_ + i * STATE;
        symbol(s) = static_cast<std::uint8_t>(i);
        freq(s) = 1;
        set_successor(s, 0);
    }
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k) {
            const auto v = static_cast<std::uint16_t>(BIN_SCALE - INIT_BIN_ESC[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
        }
    for (unsigned i = 0; i < 25; ++i)
        for (See& s : see_[i]) {
            s.shift = PERIOD_BITS - 4;
            s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
            s.count = 4;
        }
}

// Adjacent free blocks are joined (up to 0xFFFF units) and handed back to
// the free lists in pieces of the listed sizes. The order of the walk and of
// the lists decides which blocks later requests get, and with that when the
// model runs out of memory: it is the encoder's order.
void Decoder::glue_free_blocks() {
    const std::uint32_t head = align_ + size_;  // the guard unit past the model
    std::uint32_t n = head;
    glue_count_ = 255;

    // Every free block into one list, each new one in front.
    for (unsigned i = 0; i < INDEXES; ++i) {
        const unsigned nu = units(i);
        std::uint32_t next = free_[i];
        free_[i] = 0;
        while (next != 0) {
            std::uint8_t* node = at(next);
            const std::uint32_t after = load32(node);
            set_next(node, n);
            set_prev(at(n), next);
            n = next;
            set_stamp(node, 0);
            set_units(node, nu);
            next = after;
        }
    }
    std::uint8_t* h = at(head);
    set_stamp(h, 1);
    set_units(h, 0);
    set_next(h, n);
    set_prev(at(n), head);
    // The unallocated gap is no free block to join.
    if (lo_unit_ != hi_unit_) {
        set_stamp(lo_unit_, 1);
        set_units(lo_unit_, 0);
    }

    while (n != head) {
        std::uint8_t* node = at(n);
        std::uint32_t nu = units_of(node);
        for (;;) {
            std::uint8_t* right = node + nu * UNIT;
            nu += units_of(right);
            if (stamp_of(right) != 0 || nu >= 0x10000) break;
            set_next(at(prev_of(right)), next_of(right));
            set_prev(at(next_of(right)), prev_of(right));
            set_units(node, nu);
        }
        n = next_of(node);
    }

    for (n = next_of(h); n != head;) {
        std::uint8_t* node = at(n);
        const std::uint32_t next = next_of(node);
        unsigned nu = units_of(node);
        for (; nu > 128; nu -= 128, node += 128 * UNIT) insert_node(node, INDEXES - 1);
        unsigned i = index_of(nu);
        if (units(i) != nu) {
            const unsigned k = units(--i);
            insert_node(node + k * UNIT, nu - k - 1);
        }
        insert_node(node, i);
        n = next;
    }
}

// A block when its own list and the gap are empty: after gluing (now and
// then), from a larger list, or from the top of the text area; null when
// none is left (the model then starts over).
std::uint8_t* Decoder::alloc_units_rare(unsigned index) {
    if (glue_count_ == 0) {
        glue_free_blocks();
        if (free_[index] != 0) return remove_node(index);
    }
    unsigned i = index;
    do {
        if (++i == INDEXES) {
            const std::uint32_t bytes = units(index) * UNIT;
            --glue_count_;
            if (static_cast<std::uint32_t>(units_start_ - text_) > bytes) return units_start_ -= bytes;
            return nullptr;
        }
    } while (free_[i] == 0);
    std::uint8_t* p = remove_node(i);
    split_block(p, i, index);
    return p;
}

std::uint8_t* Decoder::shrink_units(std::uint8_t* old, unsigned old_nu, unsigned new_nu) {
    const unsigned i0 = index_of(old_nu);
    const unsigned i1 = index_of(new_nu);
    if (i0 == i1) return old;
    if (free_[i1] != 0) {
        std::uint8_t* p = remove_node(i1);
        std::memcpy(p, old, new_nu * UNIT);
        insert_node(old, i0);
        return p;
    }
    split_block(old, i0, i1);
    return old;
}

// The contexts one order above each context on the way down from the
// current one whose state for the found symbol still points into the text:
// made, linked, and the highest of them returned (null when memory ran out).
std::uint8_t* Decoder::create_successors(bool skip) {
    std::uint8_t* c = min_;
    const std::uint32_t up_branch = successor(found_);
    const std::uint8_t sym = symbol(found_);
    std::array<std::uint8_t*, PPMD_MAX_ORDER + 1> ps;
    unsigned num = 0;
    if (!skip) ps[num++] = found_;
    while (suffix_of(c) != 0) {
        c = at(suffix_of(c));
        std::uint8_t* s;
        if (num_stats(c) != 1) {
            s = at(stats_of(c));
            for (unsigned left = num_stats(c); symbol(s) != sym; s += STATE)
                if (--left == 0) return nullptr;  // no sound model lacks it
        } else {
            s = one_state(c);
        }
        const std::uint32_t succ = successor(s);
        if (succ != up_branch) {
            c = at(succ);
            if (num == 0) return c;
            break;
        }
        if (num == ps.size()) return nullptr;
        ps[num++] = s;
    }
    if (num == 0) return c;

    // The state the new contexts start with: the symbol that followed in the text.
    const std::uint8_t up_symbol = *at(up_branch);
    const std::uint32_t up_successor = up_branch + 1;
    std::uint8_t up_freq;
    if (num_stats(c) == 1) {
        up_freq = freq(one_state(c));
    } else {
        std::uint8_t* s = at(stats_of(c));
        for (unsigned left = num_stats(c); symbol(s) != up_symbol; s += STATE)
            if (--left == 0) return nullptr;
        const std::uint32_t cf = freq(s) - 1u;
        const std::uint32_t s0 = summ_freq(c) - num_stats(c) - cf;
        std::uint32_t f = 1;
        if (2 * cf <= s0) {
            f += 5 * cf > s0;
        } else if (s0 != 0) {
            f += (2 * cf + 3 * s0 - 1) / (2 * s0);
        }
        up_freq = static_cast<std::uint8_t>(f);
    }
    do {
        std::uint8_t* c1 = alloc_context();
        if (!c1) return nullptr;
        set_num_stats(c1, 1);
        std::uint8_t* one = one_state(c1);
        symbol(one) = up_symbol;
        freq(one) = up_freq;
        set_successor(one, up_successor);
        set_suffix(c1, ref(c));
        set_successor(ps[--num], ref(c1));
        c = c1;
    } while (num != 0);
    return c;
}

// The found symbol counted once more in the context below the one it was
// found in (its suffix, which must hold it too); false when it is not there,
// which no sound model allows.
bool Decoder::raise_in_suffix(std::uint8_t sym, unsigned found_freq) {
    if (found_freq >= MAX_FREQ / 4 || suffix_of(min_) == 0) return true;
    std::uint8_t* c = at(suffix_of(min_));
    if (num_stats(c) == 1) {
        std::uint8_t* s = one_state(c);
        if (freq(s) < 32) ++freq(s);
        return true;
    }
    std::uint8_t* s = at(stats_of(c));
    if (symbol(s) != sym) {
        unsigned left = num_stats(c);
        do {
            s += STATE;
            if (--left == 0) return false;
        } while (symbol(s) != sym);
        if (freq(s) >= freq(s - STATE)) {
            swap_states(s, s - STATE);
            s -= STATE;
        }
    }
    if (freq(s) < MAX_FREQ - 9) {
        freq(s) = static_cast<std::uint8_t>(freq(s) + 2);
        set_summ_freq(c, summ_freq(c) + 2);
    }
    return true;
}

// Room in context `c` for one more state: a binary context gets a block of
// its own for its states, a full block is moved one size up; the context's
// total is raised for the escape that the new state makes likelier. `ns` is
// the state count of the context the symbol was found in. False when memory
// runs out.
bool Decoder::make_room(std::uint8_t* c, unsigned ns) {
    const unsigned ns1 = num_stats(c);
    if (ns1 != 1) {
        if ((ns1 & 1) == 0) {
            // Room for one more state: a block one size up when needed.
            const unsigned old_nu = ns1 >> 1;
            const unsigned i = index_of(old_nu);
            if (i != index_of(old_nu + 1)) {
                std::uint8_t* p = alloc_units(i + 1);
                if (!p) return false;
                std::uint8_t* old = at(stats_of(c));
                std::memcpy(p, old, old_nu * UNIT);
                insert_node(old, i);
                set_stats(c, ref(p));
            }
        }
        const unsigned sf = summ_freq(c);
        set_summ_freq(c, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
        return true;
    }
    std::uint8_t* s = alloc_units(0);
    if (!s) return false;
    std::memcpy(s, one_state(c), STATE);
    set_stats(c, ref(s));
    if (freq(s) < MAX_FREQ / 4 - 1) {
        freq(s) = static_cast<std::uint8_t>(freq(s) << 1);
    } else {
        freq(s) = MAX_FREQ - 4;
    }
    set_summ_freq(c, freq(s) + init_esc_ + (ns > 3));
    return true;
}

// The found symbol added as a new state of context `c`, its frequency
// estimated from its frequency where it was found against the totals.
// False when memory runs out.
bool Decoder::add_symbol(std::uint8_t* c, const NewState& added) {
    const unsigned ns1 = num_stats(c);
    if (!make_room(c, added.context_states)) return false;
    std::uint32_t cf = 2 * added.found_freq * (summ_freq(c) + 6);
    const std::uint32_t sf = added.rest_of_total + summ_freq(c);
    if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        set_summ_freq(c, summ_freq(c) + 3);
    } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        set_summ_freq(c, summ_freq(c) + cf);
    }
    std::uint8_t* s = at(stats_of(c)) + ns1 * STATE;
    set_successor(s, added.successor);
    symbol(s) = added.symbol;
    freq(s) = static_cast<std::uint8_t>(cf);
    set_num_stats(c, ns1 + 1);
    return true;
}

// The found symbol added to every context above the one it was found in,
// the text extended, and the next context chosen.
void Decoder::update_model() {
    const std::uint8_t sym = symbol(found_);
    const unsigned found_freq = freq(found_);
    std::uint32_t f_successor = successor(found_);

    if (!raise_in_suffix(sym, found_freq)) {
        restart();
        return;
    }

    if (order_fall_ == 0) {
        min_ = max_ = create_successors(true);
        if (!min_) {
            restart();
            return;
        }
        set_successor(found_, ref(min_));
        return;
    }

    *text_++ = sym;
    std::uint32_t succ = ref(text_);
    if (text_ >= units_start_) {
        restart();
        return;
    }
    if (f_successor != 0) {
        // A successor that points into the text is a context yet to be made.
        if (f_successor <= succ) {
            std::uint8_t* cs = create_successors(false);
            if (!cs) {
                restart();
                return;
            }
            f_successor = ref(cs);
        }
        if (--order_fall_ == 0) {
            succ = f_successor;
            text_ -= (max_ != min_);
        }
    } else {
        set_successor(found_, succ);
        f_successor = ref(min_);
    }

    const unsigned ns = num_stats(min_);
    const NewState added{sym, found_freq, ns, summ_freq(min_) - ns - (found_freq - 1), succ};
    for (std::uint8_t* c = max_; c != min_; c = at(suffix_of(c))) {
        if (!add_symbol(c, added)) {
            restart();
            return;
        }
    }
    max_ = min_ = at(f_successor);
}

// Halves the frequencies of the current context (the found state first),
// keeps them in falling order, and drops the states that fall to zero.
void Decoder::rescale() {
    std::uint8_t* stats = at(stats_of(min_));
    std::uint8_t* s = found_;
    {
        std::array<std::uint8_t, STATE> t;
        std::memcpy(t.data(), s, STATE);
        for (; s != stats; s -= STATE) std::memcpy(s, s - STATE, STATE);
        std::memcpy(s, t.data(), STATE);
    }
    std::uint32_t esc = summ_freq(min_) - freq(s);
    freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
    const unsigned adder = order_fall_ != 0;
    freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
    std::uint32_t sum = freq(s);

    const unsigned old_ns = num_stats(min_);
    for (unsigned i = old_ns - 1; i > 0; --i) {
        s += STATE;
        esc -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
        sum += freq(s);
        if (freq(s) > freq(s - STATE)) {
            std::array<std::uint8_t, STATE> t;
            std::memcpy(t.data(), s, STATE);
            std::uint8_t* s1 = s;
            do {
                std::memcpy(s1, s1 - STATE, STATE);
                s1 -= STATE;
            } while (s1 != stats && t[1] > freq(s1 - STATE));
            std::memcpy(s1, t.data(), STATE);
        }
    }

    if (freq(s) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            s -= STATE;
        } while (freq(s) == 0);
        esc += zeros;
        const unsigned ns = old_ns - zeros;
        set_num_stats(min_, ns);
        if (ns == 1) {
            std::array<std::uint8_t, STATE> t;
            std::memcpy(t.data(), stats, STATE);
            do {
                t[1] = static_cast<std::uint8_t>(t[1] - (t[1] >> 1));
                esc >>= 1;
            } while (esc > 1);
            insert_node(stats, index_of((old_ns + 1) >> 1));
            found_ = one_state(min_);
            std::memcpy(found_, t.data(), STATE);
            return;
        }
        const unsigned n0 = (old_ns + 1) >> 1;
        const unsigned n1 = (ns + 1) >> 1;
        if (n0 != n1) set_stats(min_, ref(shrink_units(stats, n0, n1)));
    }
    set_summ_freq(min_, sum + esc - (esc >> 1));
    found_ = at(stats_of(min_));
}

// A symbol of a context with several states; ESCAPED (with the states
// tried masked, `num_masked` of them) when it is none of them.
int Decoder::decode_in_context(unsigned& num_masked) {
    std::uint8_t* s = at(stats_of(min_));
    const unsigned total = summ_freq(min_);
    if (total == 0) return BAD_DATA;
    const std::uint32_t count = threshold(total);
    if (count >= total) return BAD_DATA;
    std::uint32_t hi = freq(s);
    if (count < hi) {
        consume(0, hi);
        found_ = s;
        const std::uint8_t sym = symbol(s);
        update_first();
        return sym;
    }
    prev_success_ = 0;
    for (unsigned i = num_stats(min_) - 1; i > 0; --i) {
        s += STATE;
        hi += freq(s);
        if (hi > count) {
            consume(hi - freq(s), freq(s));
            found_ = s;
            const std::uint8_t sym = symbol(s);
            update_other();
            return sym;
        }
    }
    hi_bits_flag_ = TABLES.high_flag[symbol(found_)];
    consume(hi, total - hi);
    new_mask();
    num_masked = num_stats(min_);
    std::uint8_t* first = at(stats_of(min_));
    for (std::uint8_t* p = first; p <= s; p += STATE) mask_[symbol(p)] = mask_gen_;
    return ESCAPED;
}

// The symbol of a context with one state, coded as one adaptive bit;
// ESCAPED (with that state masked) when it is not that one.
int Decoder::decode_binary(unsigned& num_masked) {
    std::uint8_t* one = one_state(min_);
    hi_bits_flag_ = TABLES.high_flag[symbol(found_)];
    std::uint16_t& prob =
        bin_summ_[(freq(one) - 1u) & 127]
                 [prev_success_ + TABLES.bin_column[(num_stats(at(suffix_of(min_))) - 1u) & 255] +
                  hi_bits_flag_ + 2 * TABLES.high_flag[symbol(one)] +
                  ((static_cast<std::uint32_t>(run_length_) >> 26) & 0x20)];
    if (decode_bit(prob) == 0) {
        prob = static_cast<std::uint16_t>(prob + INTERVAL - ((prob + 32u) >> PERIOD_BITS));
        found_ = one;
        const std::uint8_t sym = symbol(one);
        freq(one) = static_cast<std::uint8_t>(freq(one) + (freq(one) < 128));
        prev_success_ = 1;
        ++run_length_;
        next_context();
        return sym;
    }
    prob = static_cast<std::uint16_t>(prob - ((prob + 32u) >> PERIOD_BITS));
    init_esc_ = EXP_ESCAPE[prob >> 10];
    new_mask();
    mask_[symbol(one)] = mask_gen_;
    prev_success_ = 0;
    num_masked = 1;
    return ESCAPED;
}

// The escape's estimate for the current context, whose states not yet
// tried are `diff` of `ns`: a secondary estimate by the context's shape, or
// a fixed one for the order-0 context, which holds every symbol.
See* Decoder::escape_estimate(unsigned ns, unsigned diff, unsigned num_masked) {
    if (ns == 256) return &dummy_see_;
    const unsigned suffix_ns = num_stats(at(suffix_of(min_)));
    return &see_[TABLES.see_row[(diff - 1) & 255]]
                [(static_cast<int>(diff) < static_cast<int>(suffix_ns) - static_cast<int>(ns)) +
                 2 * (summ_freq(min_) < 11 * ns) + 4 * (num_masked > diff) + hi_bits_flag_];
}

// After an escape: down the suffixes to each context with a symbol not yet
// tried, until one of those is the symbol or the order-0 context escapes too.
int Decoder::decode_after_escapes(unsigned num_masked) {
    for (;;) {
        // Down to the first context with a symbol not yet tried.
        do {
            ++order_fall_;
            if (suffix_of(min_) == 0) return END_MARK;
            min_ = at(suffix_of(min_));
        } while (num_stats(min_) == num_masked);

        const unsigned ns = num_stats(min_);
        const unsigned diff = ns - num_masked;
        See* see = escape_estimate(ns, diff, num_masked);
        const std::uint32_t esc_freq = ns == 256 ? 1 : see->mean();

        std::array<std::uint8_t*, 256> ps;
        unsigned k = 0;
        std::uint32_t hi = 0;
        std::uint8_t* s = at(stats_of(min_));
        for (unsigned left = ns; left > 0 && k < diff; --left, s += STATE) {
            if (mask_[symbol(s)] == mask_gen_) continue;
            hi += freq(s);
            ps[k++] = s;
        }

        const std::uint32_t total = esc_freq + hi;
        const std::uint32_t count = threshold(total);
        if (count < hi) {
            std::uint32_t acc = 0;
            unsigned j = 0;
            while ((acc += freq(ps[j])) <= count) ++j;
            s = ps[j];
            consume(acc - freq(s), freq(s));
            see->update();
            found_ = s;
            const std::uint8_t sym = symbol(s);
            update_after_escape();
            return sym;
        }
        if (count >= total) return BAD_DATA;
        consume(hi, total - hi);
        see->summ = static_cast<std::uint16_t>(see->summ + total);
        for (unsigned j = 0; j < k; ++j) mask_[symbol(ps[j])] = mask_gen_;
        num_masked = ns;
    }
}

int Decoder::decode_symbol() {
    unsigned num_masked = 0;
    const int first =
        num_stats(min_) != 1 ? decode_in_context(num_masked) : decode_binary(num_masked);
    if (first != ESCAPED) return first;
    return decode_after_escapes(num_masked);
}

// ---------------------------------------------------------------------------

constexpr std::size_t INPUT_BUFFER = 64 * 1024;

class PpmdReader final : public ByteReader {
public:
    PpmdReader(std::unique_ptr<ByteReader> input, PpmdProps props, std::uint64_t size)
        : input_(std::move(input)), props_(props), left_(size) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (failure_) return failure_->clone();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        if (n == 0) return std::size_t{0};
        if (!dec_) {
            if (Status st = begin(); !st) return fail(std::move(st).error());
        }
        Decoder& d = *dec_;
        for (std::size_t i = 0; i < n; ++i) {
            const int sym = d.decode_symbol();
            if (sym < 0) {
                if (input_error_) return fail(input_error_->clone());
                if (overrun_) return fail(damaged("dane się urywają"));
                return fail(damaged(sym == END_MARK ? "strumień kończy się przed swoim rozmiarem"
                                                    : "dane uszkodzone"));
            }
            buf[i] = static_cast<std::uint8_t>(sym);
            if (overrun_) break;
        }
        if (input_error_) return fail(input_error_->clone());
        if (overrun_) return fail(damaged("dane się urywają"));
        left_ -= n;
        if (left_ == 0 && !d.finished_cleanly()) return fail(damaged("dane uszkodzone"));
        return n;
    }

private:
    Status begin() {
        auto dec = std::make_unique<Decoder>();
        if (!dec->allocate(props_.memory))
            return CoreError::limit(fmt::format("PPMd: brak pamięci na model ({} B)", props_.memory));
        dec->owner_ = this;
        dec->refill_ = [](void* owner) { return static_cast<PpmdReader*>(owner)->refill(); };
        dec_ = std::move(dec);
        in_.resize(INPUT_BUFFER);
        if (!dec_->start_range()) {
            if (input_error_) return input_error_->clone();
            if (overrun_) return damaged("dane się urywają");
            return damaged("dane uszkodzone");
        }
        dec_->start(props_.order);
        return {};
    }

    // The decoder's next byte once its buffer is used up. Past the end of
    // the input (or after a failure of it) zeros stand in, counted, and the
    // read that asked for them fails.
    std::uint8_t refill() {
        if (!input_error_ && !input_ended_) {
            auto got = input_->read(in_);
            if (!got) {
                input_error_ = std::move(got).error();
            } else if (*got == 0) {
                input_ended_ = true;
            } else {
                dec_->in_pos_ = in_.data() + 1;
                dec_->in_end_ = in_.data() + *got;
                return in_[0];
            }
        }
        ++overrun_;
        return 0;
    }

    CoreError fail(CoreError e) {
        failure_ = e.clone();
        dec_.reset();  // the model's memory goes at once
        return e;
    }

    std::unique_ptr<ByteReader> input_;
    PpmdProps props_;
    std::uint64_t left_;
    std::unique_ptr<Decoder> dec_;
    std::vector<std::uint8_t> in_;
    std::optional<CoreError> input_error_;
    bool input_ended_ = false;
    std::uint64_t overrun_ = 0;
    std::optional<CoreError> failure_;
};

}  // namespace

Result<PpmdProps> parse_ppmd_props(std::span<const std::uint8_t> props) {
    if (props.size() != 5) return CoreError::unsupported(fmt::format("parametry PPMd ({} B)", props.size()));
    PpmdProps p;
    p.order = props[0];
    p.memory = get_u32(props.data() + 1);
    if (p.order < PPMD_MIN_ORDER || p.order > PPMD_MAX_ORDER)
        return CoreError::unsupported(fmt::format("parametry PPMd (rząd {})", p.order));
    if (p.memory < PPMD_MIN_MEMORY || p.memory > PPMD_MAX_MEMORY)
        return CoreError::unsupported(fmt::format("parametry PPMd (pamięć modelu {} B)", p.memory));
    return p;
}

std::unique_ptr<ByteReader> make_ppmd_reader(std::unique_ptr<ByteReader> input, PpmdProps props,
                                             std::uint64_t size) {
    return std::make_unique<PpmdReader>(std::move(input), props, size);
}

}  // namespace varlo::sevenz
