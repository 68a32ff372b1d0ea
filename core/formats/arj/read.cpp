#include "core/formats/arj/read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/base/cp437.h"
#include "core/base/crc32.h"
#include "core/base/times.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/engine/sink.h"
#include "core/platform/metadata.h"

namespace varlo::arj {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;
using platform::FILE_ATTRIBUTE_READONLY;

// The fixed part of a basic header, from its own length byte to the last
// chapter: what every main and local header holds at least.
constexpr std::size_t FIXED_HEADER = 30;
// Host systems that keep a Unix mode rather than DOS attributes, and a Unix
// time rather than a DOS date and time.
constexpr std::uint8_t HOST_UNIX = 2;
constexpr std::uint8_t HOST_NEXT = 8;

bool unix_host(std::uint8_t host_os) {
    return host_os == HOST_UNIX || host_os == HOST_NEXT;
}

// How much the header walk reads at once.
constexpr std::size_t READ_AHEAD = 65536;

CoreError bad(std::string text) { return CoreError::corrupted("ARJ: " + std::move(text)); }

CoreError truncated() { return bad("archiwum się urywa"); }

// The text of a stored name: DOS and Windows hosts wrote their OEM code
// page, Unix hosts the file system's bytes (UTF-8 here).
std::string name_text(std::string_view raw) {
    if (is_valid_utf8(raw)) return std::string(raw);
    return cp437_to_utf8(raw);
}

// ---------------------------------------------------------------------------
// Bits, most significant first, as both compressed methods store them.

class BitInput {
public:
    BitInput(std::unique_ptr<ByteReader> source, std::uint64_t packed_bytes)
        : source_(std::move(source)), packed_bits_(packed_bytes * 8), buf_(65536) {}

    // Makes at least `n` (at most 57) bits available. Past the packed data
    // the bits read as zeros: a decoder may look ahead of its last code, but
    // taking such bits is found by overrun().
    Status need(unsigned n) {
        if (have_ >= n) return {};
        return refill();
    }
    std::uint32_t peek(unsigned n) const {
        return static_cast<std::uint32_t>((bits_ >> (have_ - n)) & ((std::uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) {
        have_ -= n;
        used_ += n;
    }
    std::uint32_t take(unsigned n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Whether more bits were taken than the packed data holds.
    bool overrun() const { return used_ > packed_bits_; }

private:
    Status refill() {
        while (have_ <= 56) {
            if (at_ == end_ && !eof_) {
                VARLO_TRY(const std::size_t got, source_->read(buf_));
                at_ = 0;
                end_ = got;
                eof_ = got == 0;
            }
            const std::uint8_t byte = at_ < end_ ? buf_[at_++] : 0;
            bits_ = (bits_ << 8) | byte;
            have_ += 8;
        }
        return {};
    }

    std::unique_ptr<ByteReader> source_;
    std::uint64_t packed_bits_;
    std::vector<std::uint8_t> buf_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::uint64_t bits_ = 0;
    unsigned have_ = 0;
    std::uint64_t used_ = 0;
};

// ---------------------------------------------------------------------------
// A canonical prefix code of at most 16-bit codes (shorter codes first,
// symbols in order within a length), decoded through a table of the first
// `table_bits` bits and, for longer codes, length by length. Only complete
// codes are accepted, so every 16-bit pattern decodes to a symbol. A code of
// one symbol is stored as that symbol alone and takes no bits.

class Huffman {
public:
    static constexpr unsigned MAX_LEN = 16;

    void constant(std::uint16_t symbol) {
        single_ = true;
        symbol_ = symbol;
    }

    bool build(std::span<const std::uint8_t> lengths, unsigned table_bits) {
        single_ = false;
        table_bits_ = table_bits;
        count_.fill(0);
        for (const std::uint8_t len : lengths) {
            if (len > MAX_LEN) return false;
            ++count_[len];
        }
        count_[0] = 0;
        std::uint32_t space = 0;
        for (unsigned len = 1; len <= MAX_LEN; ++len) space += count_[len] << (MAX_LEN - len);
        if (space != (1u << MAX_LEN)) return false;
        first_[0] = 0;
        offset_[0] = 0;
        first_[1] = 0;
        offset_[1] = 0;
        for (unsigned len = 2; len <= MAX_LEN; ++len) {
            first_[len] = (first_[len - 1] + count_[len - 1]) << 1;
            offset_[len] = offset_[len - 1] + count_[len - 1];
        }
        symbols_.assign(lengths.size(), 0);
        table_.assign(std::size_t{1} << table_bits, 0);
        std::array<std::uint32_t, MAX_LEN + 1> next_index = offset_;
        std::array<std::uint32_t, MAX_LEN + 1> next_code = first_;
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            symbols_[next_index[len]++] = static_cast<std::uint16_t>(s);
            const std::uint32_t code = next_code[len]++;
            if (len > table_bits) continue;
            const unsigned spread = table_bits - len;
            const auto entry = static_cast<std::uint16_t>((s << 5) | len);
            std::fill_n(table_.begin() + (static_cast<std::ptrdiff_t>(code) << spread),
                        std::size_t{1} << spread, entry);
        }
        return true;
    }

    // The next symbol; at least 16 bits must be available.
    std::uint16_t decode(BitInput& in) const {
        if (single_) return symbol_;
        const std::uint32_t v = in.peek(MAX_LEN);
        const std::uint16_t entry = table_[v >> (MAX_LEN - table_bits_)];
        if ((entry & 31) != 0) {
            in.skip(entry & 31);
            return static_cast<std::uint16_t>(entry >> 5);
        }
        for (unsigned len = table_bits_ + 1; len <= MAX_LEN; ++len) {
            const std::uint32_t code = v >> (MAX_LEN - len);
            if (code - first_[len] < count_[len]) {
                in.skip(len);
                return symbols_[offset_[len] + code - first_[len]];
            }
        }
        return 0;  // not reached: the code is complete
    }

private:
    bool single_ = true;
    std::uint16_t symbol_ = 0;
    unsigned table_bits_ = 0;
    std::array<std::uint32_t, MAX_LEN + 1> count_{};
    std::array<std::uint32_t, MAX_LEN + 1> first_{};
    std::array<std::uint32_t, MAX_LEN + 1> offset_{};
    std::vector<std::uint16_t> symbols_;
    std::vector<std::uint16_t> table_;
};

// ---------------------------------------------------------------------------
// Methods 1-4: LZ77 into a history of the last 26,624 bytes. The output is
// decoded in pieces into a buffer that keeps the window before them, and is
// exactly the declared size: a match reaching past it, a distance reaching
// before the file's start or past the window, or codes read past the packed
// data are damage.

constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 256;
// Methods 1-3.
constexpr unsigned NC = 255 + MAX_MATCH + 2 - MIN_MATCH;  // literals and lengths: 510
constexpr unsigned NT = 16 + 3;                           // code lengths: 19
constexpr unsigned NP = 16 + 1;                           // distance bit counts: 17
constexpr unsigned CBIT = 9;
constexpr unsigned TBIT = 5;
constexpr unsigned PBIT = 5;
constexpr std::size_t PIECE = 65536;

class LzDecoder final : public ByteReader {
public:
    LzDecoder(const Entry& entry, std::unique_ptr<ByteReader> packed)
        : in_(std::move(packed), entry.packed_size),
          size_(entry.original_size),
          fast_(entry.method == 4),
          hist_(WINDOW + PIECE + MAX_MATCH) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return std::size_t{0};
        if (given_ == pos_) {
            if (produced_ == size_) {
                if (in_.overrun()) return damaged("dane skompresowane się urywają");
                return std::size_t{0};
            }
            if (pos_ >= WINDOW + PIECE) {
                std::memmove(hist_.data(), hist_.data() + pos_ - WINDOW, WINDOW);
                pos_ = given_ = WINDOW;
            }
            VARLO_CHECK(fast_ ? decode_fast(WINDOW + PIECE) : decode_huffman(WINDOW + PIECE));
        }
        const std::size_t n = std::min(out.size(), pos_ - given_);
        std::memcpy(out.data(), hist_.data() + given_, n);
        given_ += n;
        return n;
    }

private:
    // The extraction target names the entry whose data failed.
    CoreError damaged(std::string_view what) const { return bad(std::string(what)); }

    void literal(std::uint8_t byte) {
        hist_[pos_++] = byte;
        ++produced_;
    }

    Status match(std::uint32_t length, std::uint32_t distance) {
        if (length > size_ - produced_) return damaged("dane dłuższe niż deklaruje nagłówek");
        if (distance > produced_ || distance > WINDOW) return damaged("odwołanie poza okno historii");
        std::uint8_t* dst = hist_.data() + pos_;
        const std::uint8_t* src = dst - distance;
        if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            // Overlapping copies repeat the last `distance` bytes: each
            // step copies from bytes already written.
            for (std::uint32_t i = 0; i < length; i += distance)
                std::memcpy(dst + i, src + i, std::min(distance, length - i));
        }
        pos_ += length;
        produced_ += length;
        return {};
    }

    // ---- methods 1-3: blocks of codes under their own prefix codes ----

    // The code lengths of the code-length code (nn = NT, after the third
    // length a 2-bit count of zeros) or of the distance code (nn = NP).
    Status read_small_code(Huffman& code, unsigned nn, unsigned nbit, unsigned zeros_after) {
        VARLO_CHECK(in_.need(2 * nbit));
        const unsigned n = in_.take(nbit);
        if (n == 0) {
            const unsigned symbol = in_.take(nbit);
            if (symbol >= nn) return damaged("uszkodzona tablica kodów");
            code.constant(static_cast<std::uint16_t>(symbol));
            return {};
        }
        if (n > nn) return damaged("uszkodzona tablica kodów");
        std::array<std::uint8_t, NT> lengths{};
        unsigned i = 0;
        while (i < n) {
            VARLO_CHECK(in_.need(32));
            unsigned len = in_.peek(3);
            if (len == 7) {
                const std::uint32_t v = in_.peek(16);
                for (std::uint32_t mask = 1u << 12; mask != 0 && (v & mask) != 0; mask >>= 1) ++len;
            }
            in_.skip(len < 7 ? 3 : len - 3);
            if (len > Huffman::MAX_LEN) return damaged("uszkodzona tablica kodów");
            lengths[i++] = static_cast<std::uint8_t>(len);
            if (i == zeros_after) {
                const unsigned z = in_.take(2);
                if (i + z > nn) return damaged("uszkodzona tablica kodów");
                i += z;
            }
        }
        if (in_.overrun()) return damaged("dane skompresowane się urywają");
        if (!code.build(std::span(lengths).first(nn), 8)) return damaged("uszkodzona tablica kodów");
        return {};
    }

    Status read_literal_code() {
        VARLO_CHECK(in_.need(2 * CBIT));
        const unsigned n = in_.take(CBIT);
        if (n == 0) {
            const unsigned symbol = in_.take(CBIT);
            if (symbol >= NC) return damaged("uszkodzona tablica kodów");
            literals_.constant(static_cast<std::uint16_t>(symbol));
            return {};
        }
        if (n > NC) return damaged("uszkodzona tablica kodów");
        std::array<std::uint8_t, NC> lengths{};
        unsigned i = 0;
        while (i < n) {
            VARLO_CHECK(in_.need(32));
            const unsigned c = lengths_code_.decode(in_);
            if (c <= 2) {
                const unsigned zeros = c == 0 ? 1 : c == 1 ? in_.take(4) + 3 : in_.take(CBIT) + 20;
                if (i + zeros > NC) return damaged("uszkodzona tablica kodów");
                i += zeros;
            } else {
                lengths[i++] = static_cast<std::uint8_t>(c - 2);
            }
        }
        if (in_.overrun()) return damaged("dane skompresowane się urywają");
        if (!literals_.build(lengths, 12)) return damaged("uszkodzona tablica kodów");
        return {};
    }

    Status read_block_header() {
        VARLO_CHECK(in_.need(16));
        const std::uint32_t count = in_.take(16);
        // A count of 0 stands for 65,536 codes, as a 16-bit counter wraps.
        block_left_ = count == 0 ? 65536 : count;
        VARLO_CHECK(read_small_code(lengths_code_, NT, TBIT, 3));
        VARLO_CHECK(read_literal_code());
        return read_small_code(distances_, NP, PBIT, 0);
    }

    Status decode_huffman(std::size_t stop) {
        while (pos_ < stop && produced_ < size_) {
            if (block_left_ == 0) VARLO_CHECK(read_block_header());
            --block_left_;
            VARLO_CHECK(in_.need(32));
            const unsigned c = literals_.decode(in_);
            if (c < 256) {
                literal(static_cast<std::uint8_t>(c));
            } else {
                const std::uint32_t length = c - 256 + MIN_MATCH;
                VARLO_CHECK(in_.need(32));
                const unsigned bits = distances_.decode(in_);
                const std::uint32_t offset = bits == 0 ? 0 : (1u << (bits - 1)) + in_.take(bits - 1);
                VARLO_CHECK(match(length, offset + 1));
            }
            if (in_.overrun()) return damaged("dane skompresowane się urywają");
        }
        return {};
    }

    // ---- method 4: lengths and distances in fixed unary-prefixed codes ----

    Status decode_fast(std::size_t stop) {
        while (pos_ < stop && produced_ < size_) {
            VARLO_CHECK(in_.need(32));
            // Up to 7 one bits: a value of (2^width - 1) + `width` more bits.
            unsigned width = 0;
            while (width < 7 && in_.take(1) != 0) ++width;
            const std::uint32_t c = ((1u << width) - 1) + in_.take(width);
            if (c == 0) {
                literal(static_cast<std::uint8_t>(in_.take(8)));
            } else {
                const std::uint32_t length = c - 1 + MIN_MATCH;
                // Distances: 9 to 13 bits after up to 4 one bits.
                unsigned dwidth = 9;
                std::uint32_t plus = 0;
                while (dwidth < 13 && in_.take(1) != 0) {
                    plus += 1u << dwidth;
                    ++dwidth;
                }
                const std::uint32_t offset = plus + in_.take(dwidth);
                VARLO_CHECK(match(length, offset + 1));
            }
            if (in_.overrun()) return damaged("dane skompresowane się urywają");
        }
        return {};
    }

    BitInput in_;
    std::uint64_t size_;
    bool fast_;
    std::vector<std::uint8_t> hist_;
    std::size_t pos_ = 0;     // end of the decoded bytes in hist_
    std::size_t given_ = 0;   // end of the bytes handed out
    std::uint64_t produced_ = 0;
    std::uint32_t block_left_ = 0;
    Huffman lengths_code_;
    Huffman literals_;
    Huffman distances_;
};

// The data with its checks: exactly the declared size, then the CRC-32.
class CheckedData final : public ByteReader {
public:
    CheckedData(std::unique_ptr<ByteReader> inner, const Entry& entry)
        : inner_(std::move(inner)), size_(entry.original_size), crc_(entry.crc) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (done_ || buf.empty()) return std::size_t{0};
        VARLO_TRY(const std::size_t got, inner_->read(buf));
        // The extraction target names the entry whose data failed.
        if (got > size_ - seen_) return bad("dane dłuższe niż deklaruje nagłówek");
        seen_ += got;
        running_ = crc32_update(running_, buf.first(got));
        if (got > 0) return got;
        if (seen_ != size_) return bad("dane krótsze niż deklaruje nagłówek");
        if (running_ != crc_) return bad("suma kontrolna CRC-32 się nie zgadza");
        done_ = true;
        return std::size_t{0};
    }

private:
    std::unique_ptr<ByteReader> inner_;
    std::uint64_t size_;
    std::uint32_t crc_;
    std::uint64_t seen_ = 0;
    std::uint32_t running_ = 0;
    bool done_ = false;
};

// The fields of a basic header shared by the main and local headers.
struct Basic {
    std::uint8_t first_size = 0;
    Entry entry;
};

Result<Basic> parse_basic(std::span<const std::uint8_t> h) {
    if (h.size() < FIXED_HEADER || h[0] < FIXED_HEADER || h[0] > h.size())
        return bad("nagłówek jest za krótki");
    Basic b;
    b.first_size = h[0];
    Entry& e = b.entry;
    e.host_os = h[3];
    e.flags = h[4];
    e.method = h[5];
    e.type = h[6];
    e.stamp = get_u32(&h[8]);
    e.packed_size = get_u32(&h[12]);
    e.original_size = get_u32(&h[16]);
    e.crc = get_u32(&h[20]);
    e.access_mode = get_u16(&h[26]);
    // The name and the comment follow the fixed part, each ending in a zero.
    const std::span<const std::uint8_t> rest = h.subspan(b.first_size);
    const auto name_end = std::find(rest.begin(), rest.end(), 0);
    if (name_end == rest.end() || std::find(name_end + 1, rest.end(), 0) == rest.end())
        return bad("nazwa w nagłówku nie ma zakończenia");
    e.name = name_text(std::string_view(reinterpret_cast<const char*>(rest.data()),
                                        static_cast<std::size_t>(name_end - rest.begin())));
    // A Unix host's name may hold a backslash as a character; on DOS and
    // Windows, which `arj` mostly ran on, it parts folders.
    if (!unix_host(e.host_os)) e.name = backslashes_to_slashes(e.name);
    return b;
}

}  // namespace

std::uint64_t Entry::modified() const {
    if (unix_host(host_os)) return filetime_from_unix(stamp);
    return filetime_from_dos_stamp(stamp);
}

bool Entry::read_only() const {
    if (unix_host(host_os)) return (access_mode & 0200) == 0;
    return (access_mode & FILE_ATTRIBUTE_READONLY) != 0;
}

bool starts_with_main_header(std::span<const std::uint8_t> head) {
    if (head.size() < 4 || head[0] != HEADER_ID_0 || head[1] != HEADER_ID_1) return false;
    const std::size_t size = get_u16(&head[2]);
    if (size < FIXED_HEADER || size > MAX_BASIC_HEADER || head.size() < 4 + size + 4) return false;
    const auto basic = head.subspan(4, size);
    return basic[6] == static_cast<std::uint8_t>(FileType::comment) &&
           crc32_update(0, basic) == get_u32(&head[4 + size]);
}

// ---------------------------------------------------------------------------
// The header walk.

Status HeaderWalk::read_exact(std::uint64_t at, std::span<std::uint8_t> out) {
    const std::uint64_t total = source_->total();
    if (at > total || total - at < out.size()) return truncated();
    // Headers of small files lie close together: one read serves many.
    if (at < cache_at_ || at - cache_at_ + out.size() > cache_.size()) {
        cache_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
            std::max<std::size_t>(out.size(), READ_AHEAD), total - at)));
        cache_at_ = at;
        source_->seek(at);
        VARLO_TRY(const std::size_t got, read_full(*source_, cache_));
        cache_.resize(got);
        if (got < out.size()) return truncated();
    }
    std::memcpy(out.data(), cache_.data() + (at - cache_at_), out.size());
    return {};
}

Result<std::vector<std::uint8_t>> HeaderWalk::read_header() {
    if (cancel_ && is_cancelled(*cancel_)) return CoreError::cancelled();
    std::array<std::uint8_t, 4> lead{};
    VARLO_CHECK(read_exact(pos_, lead));
    if (lead[0] != HEADER_ID_0 || lead[1] != HEADER_ID_1)
        return bad(fmt::format("brak nagłówka w miejscu {}", pos_));
    const std::size_t size = get_u16(&lead[2]);
    if (size == 0) {
        pos_ += 4;
        return std::vector<std::uint8_t>{};
    }
    if (size > MAX_BASIC_HEADER) return bad(fmt::format("nagłówek w miejscu {} jest za długi", pos_));
    std::vector<std::uint8_t> header(size + 4);
    VARLO_CHECK(read_exact(pos_ + 4, header));
    if (crc32_update(0, std::span(header).first(size)) != get_u32(&header[size]))
        return bad(fmt::format("suma kontrolna nagłówka w miejscu {} się nie zgadza", pos_));
    header.resize(size);
    pos_ += 4 + size + 4;
    // Extended headers (each its length, its bytes and their CRC-32) carry
    // nothing extraction uses; they are checked and passed over.
    while (true) {
        std::array<std::uint8_t, 2> length{};
        VARLO_CHECK(read_exact(pos_, length));
        pos_ += 2;
        const std::size_t ext = get_u16(length.data());
        if (ext == 0) break;
        std::vector<std::uint8_t> bytes(ext + 4);
        VARLO_CHECK(read_exact(pos_, bytes));
        if (crc32_update(0, std::span(bytes).first(ext)) != get_u32(&bytes[ext]))
            return bad(fmt::format("suma kontrolna nagłówka rozszerzonego w miejscu {} się nie zgadza", pos_));
        pos_ += ext + 4;
    }
    return header;
}

Result<HeaderWalk> HeaderWalk::open(VolumeReader& source, const CancelFlag* cancel) {
    HeaderWalk walk(source, cancel);
    std::array<std::uint8_t, 2> id{};
    VARLO_CHECK(walk.read_exact(0, id));
    if (id[0] != HEADER_ID_0 || id[1] != HEADER_ID_1) return bad("brak nagłówka głównego");
    VARLO_TRY(const std::vector<std::uint8_t> header, walk.read_header());
    if (header.empty()) return bad("brak nagłówka głównego");
    VARLO_TRY(const Basic archive_header, parse_basic(header));
    if (archive_header.entry.type != static_cast<std::uint8_t>(FileType::comment))
        return bad("pierwszy nagłówek nie jest nagłówkiem archiwum");
    if (archive_header.entry.flags & FLAG_GARBLED)
        return CoreError::unsupported("archiwum ARJ z hasłem - ARJ jest czytany bez haseł");
    if (archive_header.entry.flags & FLAG_VOLUME)
        return CoreError::unsupported("archiwum ARJ w wielu woluminach");
    return walk;
}

Result<std::optional<Entry>> HeaderWalk::next() {
    if (ended_) return std::optional<Entry>{};
    const std::uint64_t at = pos_;
    VARLO_TRY(const std::vector<std::uint8_t> header, read_header());
    if (header.empty()) {
        ended_ = true;
        return std::optional<Entry>{};
    }
    VARLO_TRY(Basic basic, parse_basic(header));
    Entry& e = basic.entry;
    if (e.flags & FLAG_GARBLED)
        return CoreError::unsupported(
            fmt::format("plik ARJ z hasłem ({}) - ARJ jest czytany bez haseł", e.name));
    if (e.flags & (FLAG_VOLUME | FLAG_EXTFILE))
        return CoreError::unsupported(fmt::format("plik ARJ dzielony między woluminy ({})", e.name));
    if (e.type == static_cast<std::uint8_t>(FileType::comment))
        return bad(fmt::format("drugi nagłówek archiwum w miejscu {}", at));
    e.data_offset = pos_;
    if (e.packed_size > source_->total() - pos_)
        return bad(fmt::format("{}: dane sięgają poza koniec archiwum", e.name));
    pos_ += e.packed_size;
    return std::optional<Entry>(std::move(e));
}

// ---------------------------------------------------------------------------
// Decoding one entry.

Result<std::unique_ptr<ByteReader>> open_data(const Entry& entry, std::unique_ptr<ByteReader> packed) {
    std::unique_ptr<ByteReader> decoded;
    switch (entry.method) {
        case 0:
            if (entry.packed_size != entry.original_size)
                return bad(fmt::format("{}: rozmiar zapisanych danych różni się od rozmiaru pliku", entry.name));
            decoded = std::move(packed);
            break;
        case 1:
        case 2:
        case 3:
        case 4: decoded = std::make_unique<LzDecoder>(entry, std::move(packed)); break;
        default:
            return CoreError::unsupported(
                fmt::format("ARJ: metoda kompresji {} ({})", entry.method, entry.name));
    }
    return std::unique_ptr<ByteReader>(std::make_unique<CheckedData>(std::move(decoded), entry));
}

// ---------------------------------------------------------------------------
// The reader of the table's ARJ row.

namespace {

Result<VolumeReader> open_parts(const fs::path& path) { return VolumeReader::open(path); }

class ArjFormatReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat) const override {
        // The main header says whether files are garbled or the archive
        // goes on in volumes: both are refused before anything is asked.
        VARLO_TRY(VolumeReader parts, open_parts(path));
        VARLO_CHECK(HeaderWalk::open(parts));
        return unencrypted_info(ArchiveFormat::arj);
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat, const Credentials&,
                               const ListLimits& limits) const override {
        VARLO_TRY(VolumeReader parts, open_parts(path));
        ForeignArchive record = new_foreign_archive(path, ArchiveFormat::arj, nullptr);
        record.length = parts.length();
        VARLO_TRY(HeaderWalk walk, HeaderWalk::open(parts, limits.cancel));
        ExtractLimits entry_limit;
        entry_limit.max_entries = limits.max_entries;
        std::uint64_t seen = 0;
        while (true) {
            VARLO_TRY(std::optional<Entry> found, walk.next());
            if (!found) break;
            VARLO_CHECK(check_entry_count(entry_limit, ++seen));
            Entry& e = *found;
            if (e.is_label()) continue;
            if (!e.is_file() && !e.is_dir() && !e.is_special())
                return CoreError::unsupported(fmt::format("ARJ: pozycja typu {} ({})", e.type, e.name));
            ListingRow row;
            if (e.is_special()) {
                row = link_listing_row(e.name, e.modified());
            } else {
                row.path = normalize_entry_name(e.name);
                row.modified = e.modified();
                if (e.is_dir()) {
                    row.kind = archive::EntryKind::dir;
                    row.attributes = FILE_ATTRIBUTE_DIRECTORY;
                } else {
                    row.size = e.original_size;
                    row.attributes =
                        FILE_ATTRIBUTE_ARCHIVE | (e.read_only() ? FILE_ATTRIBUTE_READONLY : 0);
                }
            }
            record.entries.push_back(std::move(row));
        }
        return OpenedArchive(std::move(record));
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits&,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        // The headers are walked again, each checked again: nothing of the
        // listing is trusted for where data lies.
        VARLO_TRY(VolumeReader parts, open_parts(opened.path()));
        VARLO_TRY(HeaderWalk walk, HeaderWalk::open(parts, &cancel));
        while (true) {
            VARLO_TRY(const std::optional<Entry> found, walk.next());
            if (!found) break;
            const Entry& e = *found;
            if (e.is_label()) continue;
            if (!e.is_file() && !e.is_dir() && !e.is_special())
                return CoreError::unsupported(fmt::format("ARJ: pozycja typu {} ({})", e.type, e.name));
            const TargetEntry::Kind kind = e.is_dir()       ? TargetEntry::Kind::dir
                                           : e.is_special() ? TargetEntry::Kind::link
                                                            : TargetEntry::Kind::file;
            VARLO_TRY(std::optional<TargetEntry> entry,
                      add_entry(target, e.name, e.modified(), kind));
            if (!entry) continue;
            entry->size = e.original_size;
            entry->attributes =
                FILE_ATTRIBUTE_ARCHIVE | (e.read_only() ? FILE_ATTRIBUTE_READONLY : 0);
            auto packed = std::make_unique<RangeReader>(parts, e.data_offset, e.packed_size, truncated());
            VARLO_TRY(std::unique_ptr<ByteReader> data, open_data(e, std::move(packed)));
            VARLO_CHECK(target.write_file(*entry, *data));
            // Read to its end, the file passed its CRC-32.
            target.count_verified();
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<const FormatReader> arj_format_reader() {
    static const auto reader = std::make_shared<const ArjFormatReader>();
    return reader;
}

std::optional<ArchiveFormat> refine_arj(const fs::path& path) {
    auto parts = open_parts(path);
    if (!parts) return std::nullopt;
    std::vector<std::uint8_t> head(4 + MAX_BASIC_HEADER + 4);
    auto got = read_full(*parts, head);
    if (!got) return std::nullopt;
    head.resize(*got);
    if (!starts_with_main_header(head)) return std::nullopt;
    return ArchiveFormat::arj;
}

namespace {

constexpr std::array<std::uint8_t, 2> HEADER_ID = {HEADER_ID_0, HEADER_ID_1};

}  // namespace

FormatRow arj_format_row() {
    FormatRow row = basic_row(ArchiveFormat::arj, "arj", {"arj"}, {{0, HEADER_ID}});
    row.mime = "application/x-arj";
    // Two bytes say little: the main header's CRC-32 must match too.
    row.refine = refine_arj;
    row.extensions = {"arj"};
    row.reader = arj_format_reader();
    return row;
}

}  // namespace varlo::arj
