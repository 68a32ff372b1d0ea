/*
 * Parses the bytes of a 7z header into folders, file sizes and entries, and builds such headers
 * for writing. parse_header runs one Cursor through the records in stored order: the streams
 * records fill StreamsInfo, then the file properties fill the entries, and assign_streams joins
 * the two at the end. The records follow one another without an index, so a reader must leave the
 * cursor exactly on the next id, even past values it drops. Stored counts are held against the
 * bytes left or a fixed limit before they size a container. The writing half appends to a byte
 * vector through the put_ helpers and uses a narrower layout than the parser accepts: one packed
 * stream and one file per folder.
 */
#include "core/formats/sevenz/header.h"

#include <algorithm>
#include <limits>

#include "core/base/util.h"
#include "core/container/container.h"
#include "core/engine/sink.h"

namespace varlo::sevenz::detail {

namespace {

// For bytes that break the format; `what` names the record being read, so that the message tells
// where parsing stopped.
CoreError bad(std::string what) {
    return map_7z_error({SevenZipError::Code::other, "uszkodzony nagłówek (" + what + ")"});
}
CoreError unsupported(std::string what) {
    // For headers that may be well formed but use something this parser does not handle, kept
    // apart from damage by the error code.
    return map_7z_error({SevenZipError::Code::unsupported_feature, std::move(what)});
}

// Reads the header bytes. A read past the end sets a sticky failure and
// yields zeros; every value is checked with ok() before it sizes anything.
class Cursor {
public:
    // Keeps a view, not a copy: the bytes must outlive the cursor and the spans that take()
    // returns.
    explicit Cursor(std::span<const std::uint8_t> d) : d_(d) {}
    bool ok() const { return ok_; }
    std::size_t left() const { return d_.size() - pos_; }
    std::size_t pos() const { return pos_; }

    // A zero is returned both for a stored zero and for a read past the end; ok() alone tells them
    // apart.
    std::uint8_t byte() {
        if (pos_ >= d_.size()) return fail();
        return d_[pos_++];
    }
    // Reads 7z's variable-length number. Leading one bits of the first byte count the bytes that
    // follow, lowest first, and the bits after the first zero are the top of the value. For 0x81
    // 0x02 one byte follows, giving 0x02, and the remaining low bits of 0x81 give 1, so the result
    // is 0x102, or 258.
    std::uint64_t number() {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                // mask - 1 keeps the bits below the zero bit that ended the count; for 0xFE that
                // leaves none, and the value is the seven bytes alone.
                const std::uint64_t high = first & (mask - 1u);
                return v | (high << (8 * i));
            }
            v |= std::uint64_t{byte()} << (8 * i);
            mask >>= 1;
        }
        // Reached when the first byte is 0xFF: eight bytes follow and fill all 64 bits.
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::uint64_t n) {
        // Compared as 64-bit numbers before the casts below, so a huge stored size is refused
        // instead of being cut down to size_t.
        if (n > left()) {
            fail();
            return {};
        }
        auto s = d_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }

private:
    // Jumping to the end makes left() zero, so later checks of a nonzero count against it fail
    // too, and loops that read on get zeros without touching the data.
    std::uint8_t fail() {
        ok_ = false;
        pos_ = d_.size();
        return 0;
    }
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Returns from the calling function, so it fits functions returning Status or any Result. The
// do/while makes it one statement, usable under an if without braces.
#define SZ_CHECK(cur, what) \
    do {                    \
        if (!(cur).ok()) return bad(what); \
    } while (0)

// A bit vector of `n` items (most significant bit first), n already bounded.
Result<std::vector<bool>> read_bits(Cursor& c, std::uint64_t n) {
    // Rounds up to whole bytes, so 10 items need 2. Checking first keeps the vector below from
    // being allocated for bits that are not there.
    if ((n + 7) / 8 > c.left()) return bad("wektor bitów");
    std::vector<bool> v(static_cast<std::size_t>(n));
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 8 == 0) b = c.byte();
        // Item 0 is the top bit: a byte 0xA0 sets items 0 and 2.
        v[i] = (b & (0x80 >> (i % 8))) != 0;
    }
    return v;
}

// "All defined" byte, else a bit vector.
Result<std::vector<bool>> read_defined(Cursor& c, std::uint64_t n) {
    const std::uint8_t all = c.byte();
    SZ_CHECK(c, "wektor bitów");
    // The short form takes no further bytes however large n is, so the caller's own bound on n is
    // what limits this allocation.
    if (all != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return read_bits(c, n);
}

// One optional CRC for each of the n items; those marked undefined take no bytes and stay nullopt.
Result<std::vector<std::optional<std::uint32_t>>> read_digests(Cursor& c, std::uint64_t n) {
    VARLO_TRY(std::vector<bool> defined, read_defined(c, n));
    const auto count = static_cast<std::uint64_t>(std::count(defined.begin(), defined.end(), true));
    // Dividing the bytes left, rather than multiplying the count by 4, avoids an overflow.
    if (count > c.left() / 4) return bad("sumy CRC");
    std::vector<std::optional<std::uint32_t>> out(defined.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (defined[i]) out[i] = c.u32();
    return out;
}

// Reads where the packed streams start and how long each one is. The sizes and CRC records are
// told apart by id until the end mark.
Status read_pack_info(Cursor& c, StreamsInfo& si) {
    si.pack_pos = c.number();
    const std::uint64_t n = c.number();
    SZ_CHECK(c, "strumienie");
    // Every packed stream's size takes at least one byte.
    if (n > c.left()) return bad("liczba strumieni");
    for (;;) {
        const std::uint8_t id = c.byte();
        SZ_CHECK(c, "strumienie");
        if (id == kEnd) break;
        if (id == SIZE) {
            si.pack_sizes.resize(static_cast<std::size_t>(n));
            // Reads past the end give zeros here, and the single check after the loop catches
            // them, as ok() stays false once it fails.
            for (auto& s : si.pack_sizes) s = c.number();
            SZ_CHECK(c, "rozmiary strumieni");
        } else if (id == kCRC) {
            // The digests must still be read through, or the next id would be taken from the
            // middle of them.
            VARLO_TRY(auto digests, read_digests(c, n));
            (void)digests;  // the folders' and files' CRCs are what is checked
        } else {
            return bad("strumienie");
        }
    }
    // Refuses a header that counts streams but has no size record for them; with a count of zero
    // the record may be missing.
    if (si.pack_sizes.size() != n) return bad("rozmiary strumieni");
    return {};
}

// Reads the coders of one folder, then the pairs that tie a coder's input to another's output,
// then which inputs come from the archive. Streams are numbered across all coders in order, so the
// totals gathered in the first loop are the range of valid indexes for the rest.
Result<Folder> read_folder(Cursor& c) {
    Folder f;
    const std::uint64_t num_coders = c.number();
    SZ_CHECK(c, "blok");
    if (num_coders == 0 || num_coders > MAX_CODERS) return bad("liczba koderów");
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    for (std::uint64_t i = 0; i < num_coders; ++i) {
        // The low four bits give the length of the method id, 0x10 says that stream counts follow
        // and 0x20 that properties follow.
        const std::uint8_t flags = c.byte();
        SZ_CHECK(c, "koder");
        if (flags & 0x80) return unsupported("metody alternatywne");
        const std::size_t id_size = flags & 0x0F;
        if (id_size > 8) return bad("identyfikator metody");
        Coder coder;
        // Big-endian: the bytes 03 01 01 give 0x030101, the form of the ids in namespace method. A
        // short read yields an empty span here and is caught by the check after the properties.
        for (auto b : c.take(id_size)) coder.method = (coder.method << 8) | b;
        if (flags & 0x10) {
            const std::uint64_t in = c.number();
            const std::uint64_t out = c.number();
            SZ_CHECK(c, "koder");
            // Bounding each count before it is added keeps the totals below from wrapping.
            if (in == 0 || in > MAX_CODER_STREAMS || out == 0 || out > MAX_CODER_STREAMS)
                return bad("strumienie kodera");
            coder.in_streams = static_cast<std::uint32_t>(in);
            coder.out_streams = static_cast<std::uint32_t>(out);
        }
        if (flags & 0x20) {
            const std::uint64_t size = c.number();
            SZ_CHECK(c, "koder");
            if (size > c.left()) return bad("parametry kodera");
            auto props = c.take(size);
            coder.props.assign(props.begin(), props.end());
        }
        SZ_CHECK(c, "koder");
        total_in += coder.in_streams;
        total_out += coder.out_streams;
        if (total_in > MAX_CODER_STREAMS || total_out > MAX_CODER_STREAMS)
            return bad("strumienie kodera");
        f.coders.push_back(std::move(coder));
    }
    // All outputs but one feed another coder, and the one left over is the folder's result, so the
    // number of pairs is implied and not stored.
    const std::uint64_t num_bind = total_out - 1;
    // Ensures at least one input is left for packed data. With 7 inputs and 4 outputs there are 3
    // pairs and 4 packed streams.
    if (total_in < num_bind + 1) return bad("powiązania koderów");
    std::vector<bool> in_bound(static_cast<std::size_t>(total_in), false);
    std::vector<bool> out_bound(static_cast<std::size_t>(total_out), false);
    for (std::uint64_t i = 0; i < num_bind; ++i) {
        const std::uint64_t in = c.number();
        const std::uint64_t out = c.number();
        SZ_CHECK(c, "powiązania koderów");
        // No stream may be bound twice: the search for main_out and the count of packed streams
        // below both rest on it.
        if (in >= total_in || out >= total_out || in_bound[static_cast<std::size_t>(in)] ||
            out_bound[static_cast<std::size_t>(out)])
            return bad("powiązania koderów");
        in_bound[static_cast<std::size_t>(in)] = true;
        out_bound[static_cast<std::size_t>(out)] = true;
        f.bind_pairs.push_back({static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out)});
    }
    const std::uint64_t num_packed = total_in - num_bind;
    // A single packed stream has no stored index, since it is the one input that no pair has
    // bound.
    if (num_packed == 1) {
        for (std::uint32_t i = 0; i < total_in; ++i)
            if (!in_bound[i]) {
                f.packed_streams.push_back(i);
                break;
            }
    } else {
        for (std::uint64_t i = 0; i < num_packed; ++i) {
            const std::uint64_t in = c.number();
            SZ_CHECK(c, "strumienie bloku");
            if (in >= total_in || in_bound[static_cast<std::size_t>(in)]) return bad("strumienie bloku");
            // The same marks now also cover packed inputs, so an index listed twice is refused.
            in_bound[static_cast<std::size_t>(in)] = true;
            f.packed_streams.push_back(static_cast<std::uint32_t>(in));
        }
    }
    if (f.packed_streams.size() != num_packed) return bad("strumienie bloku");
    for (std::uint32_t o = 0; o < total_out; ++o)
        if (!out_bound[o]) f.main_out = o;  // exactly one: num_bind = total_out - 1, each bound once
    return f;
}

// Reads all folder descriptions first, then all their unpacked sizes, then optional CRCs. The
// sizes can be read only once the folders are known, because each folder has as many as its coders
// have outputs.
Status read_unpack_info(Cursor& c, StreamsInfo& si) {
    if (c.byte() != kFolder) return bad("bloki");
    const std::uint64_t n = c.number();
    SZ_CHECK(c, "bloki");
    // A folder takes at least two bytes (coder count, flags), its size one more.
    if (n > c.left() / 3) return bad("liczba bloków");
    // A nonzero byte says that the folder descriptions are stored in another stream instead of
    // here.
    if (c.byte() != 0) return unsupported("zewnętrzne dane nagłówka");
    si.folders.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        VARLO_TRY(Folder f, read_folder(c));
        si.folders.push_back(std::move(f));
    }
    if (c.byte() != kCodersUnPackSize) return bad("rozmiary bloków");
    for (auto& f : si.folders) {
        std::uint64_t outs = 0;
        for (const auto& coder : f.coders) outs += coder.out_streams;
        // One size for each output stream in the folder's numbering, so main_out can index this
        // list.
        f.unpack_sizes.resize(static_cast<std::size_t>(outs));
        for (auto& s : f.unpack_sizes) s = c.number();
    }
    SZ_CHECK(c, "rozmiary bloków");
    for (;;) {
        const std::uint8_t id = c.byte();
        SZ_CHECK(c, "bloki");
        if (id == kEnd) break;
        if (id != kCRC) return bad("bloki");
        VARLO_TRY(auto digests, read_digests(c, n));
        // digests has n items, as many as there are folders, so the index stays in range; an
        // undefined digest leaves the folder without a CRC.
        for (std::size_t i = 0; i < digests.size(); ++i) si.folders[i].crc = digests[i];
    }
    return {};
}

// Splits each folder's unpacked bytes into files with sizes and CRCs. `id` is handed back holding
// the end mark that closed this record, and the caller then reads the next id itself.
Status read_substreams(Cursor& c, StreamsInfo& si, std::uint8_t& id) {
    // Without a count record each folder holds one file.
    std::vector<std::uint64_t> counts(si.folders.size(), 1);
    id = c.byte();
    if (id == kNumUnPackStream) {
        for (auto& n : counts) n = c.number();
        id = c.byte();
    }
    SZ_CHECK(c, "podstrumienie");
    std::uint64_t total = 0;
    std::uint64_t sizes_stored = 0;
    for (auto n : counts) {
        // n is checked on its own first, so the sum in the second test cannot wrap.
        if (n > MAX_FILES || total + n > MAX_FILES) return bad("liczba plików");
        total += n;
        // The last file of a folder has no stored size, so a folder of n files stores n - 1 and
        // one with no files stores none.
        sizes_stored += n > 0 ? n - 1 : 0;
    }
    if (id == SIZE) {
        if (sizes_stored > c.left()) return bad("rozmiary plików");
    } else {
        // Without a size record there is no way to divide a folder, so more than one file in it is
        // an error.
        for (auto n : counts)
            if (n > 1) return bad("rozmiary plików");
    }
    si.file_sizes.reserve(static_cast<std::size_t>(total));
    for (std::size_t f = 0; f < counts.size(); ++f) {
        const std::uint64_t n = counts[f];
        si.folders[f].num_files = n;
        if (n == 0) continue;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 0; k + 1 < n; ++k) {
            const std::uint64_t s = c.number();
            // Tests the room left before adding, as the sum of 64-bit sizes could wrap and then
            // pass the comparison with the folder size.
            if (s > std::numeric_limits<std::uint64_t>::max() - sum) return bad("rozmiary plików");
            sum += s;
            si.file_sizes.push_back(s);
        }
        if (sum > si.folders[f].size()) return bad("rozmiary plików");
        // The last file gets what the others leave: in a folder of 100 bytes with stored sizes 30
        // and 50 it is 20 bytes long.
        si.file_sizes.push_back(si.folders[f].size() - sum);
    }
    if (id == SIZE) id = c.byte();
    SZ_CHECK(c, "rozmiary plików");
    // A folder holding one file gives its CRC to that file; the rest are stored here.
    si.file_crcs.assign(si.file_sizes.size(), std::nullopt);
    // Counts the files whose CRC the folder cannot supply, which is the length of the digest list
    // that may follow. One file in a folder with a CRC plus three in another make it 3.
    std::uint64_t unknown = 0;
    {
        std::size_t k = 0;
        for (std::size_t f = 0; f < counts.size(); ++f) {
            if (counts[f] == 1 && si.folders[f].crc) {
                si.file_crcs[k] = si.folders[f].crc;
            } else {
                unknown += counts[f];
            }
            k += static_cast<std::size_t>(counts[f]);
        }
    }
    while (id != kEnd) {
        if (id == kCRC) {
            VARLO_TRY(auto digests, read_digests(c, unknown));
            std::size_t k = 0;
            std::size_t d = 0;
            for (std::size_t f = 0; f < counts.size(); ++f) {
                // The condition must stay the same as in the counting loop above: `d` runs through
                // exactly `unknown` digests, and a difference would shift CRCs onto the wrong
                // files or index past the end.
                if (counts[f] == 1 && si.folders[f].crc) {
                    ++k;
                    continue;
                }
                for (std::uint64_t j = 0; j < counts[f]; ++j) si.file_crcs[k++] = digests[d++];
            }
        } else {
            return bad("podstrumienie");
        }
        id = c.byte();
        SZ_CHECK(c, "podstrumienie");
    }
    return {};
}

// Reads the packed, unpacked and substreams records, each optional but in this order, up to the
// end mark. It serves the main streams and the encoded header alike.
Status read_streams_info(Cursor& c, StreamsInfo& si) {
    std::uint8_t id = c.byte();
    bool have_unpack = false;
    bool have_sub = false;
    if (id == kPackInfo) {
        VARLO_CHECK(read_pack_info(c, si));
        id = c.byte();
    }
    if (id == kUnPackInfo) {
        VARLO_CHECK(read_unpack_info(c, si));
        have_unpack = true;
        id = c.byte();
    }
    if (id == kSubStreamsInfo) {
        // File counts and sizes divide folders, so the record has no meaning before the folders
        // have been read.
        if (!have_unpack) return bad("podstrumienie");
        VARLO_CHECK(read_substreams(c, si, id));
        have_sub = true;
        id = c.byte();
    }
    SZ_CHECK(c, "strumienie");
    if (id != kEnd) return bad("strumienie");
    if (!have_sub) {
        // Without the record every folder holds one file with the folder's CRC.
        for (auto& f : si.folders) {
            f.num_files = 1;
            si.file_sizes.push_back(f.size());
            si.file_crcs.push_back(f.crc);
        }
    }
    // The folders' packed streams are the archive's, in order.
    std::size_t next = 0;
    // Hands out the packed streams in a running count: folders with 1, 4 and 1 of them start at 0,
    // 1 and 5.
    for (auto& f : si.folders) {
        f.first_pack = next;
        // `next` never passes the number of packed sizes, because this check ran before each
        // addition, so the subtraction cannot wrap.
        if (f.packed_streams.size() > si.pack_sizes.size() - next) return bad("strumienie bloków");
        next += f.packed_streams.size();
    }
    return {};
}

// UTF-16LE to UTF-8; a lone surrogate becomes U+FFFD.
Status read_names(std::span<const std::uint8_t> d, std::vector<Entry>& entries) {
    // The first byte says where the names are: zero means that they follow here.
    if (d.empty() || d[0] != 0) return d.empty() ? bad("nazwy") : unsupported("zewnętrzne dane nagłówka");
    d = d.subspan(1);
    if (d.size() % 2 != 0) return bad("nazwy");
    std::size_t pos = 0;
    const auto unit = [&](std::size_t i) { return std::uint32_t{get_u16(&d[2 * i])}; };
    const std::size_t units = d.size() / 2;
    for (auto& e : entries) {
        std::string name;
        for (;;) {
            if (pos >= units) return bad("nazwy");
            std::uint32_t u = unit(pos++);
            if (u == 0) break;
            // A high surrogate is joined with the next unit only if that is a low one: D83D DE00
            // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Otherwise the next unit is not consumed,
            // so a terminator or an ordinary character after a lone surrogate still counts.
            if (u >= 0xD800 && u < 0xDC00 && pos < units) {
                const std::uint32_t lo = unit(pos);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    ++pos;
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                }
            }
            if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
            append_utf8(name, u);
        }
        e.name = std::move(name);
    }
    // All units must be used up by exactly one name per entry; leftovers mean that the names and
    // the file count disagree.
    if (pos != units) return bad("nazwy");
    return {};
}

// Reads one record of times or attributes: which entries have a value, the external flag, then the
// values of those entries packed without gaps. `field` picks the member to fill, and `width` must
// equal the bytes that `read` takes, as the length check relies on it.
template <class T, class Read>
Status read_optional_values(std::span<const std::uint8_t> d, std::vector<Entry>& entries,
                            std::optional<T> Entry::*field, std::size_t width, Read read) {
    Cursor c(d);
    VARLO_TRY(std::vector<bool> defined, read_defined(c, entries.size()));
    if (c.byte() != 0) return unsupported("zewnętrzne dane nagłówka");
    const auto count = static_cast<std::size_t>(std::count(defined.begin(), defined.end(), true));
    // Also catches a failed read of the flag byte, which returns zero and so passes the external
    // test above.
    if (!c.ok() || count > c.left() / width) return bad("atrybuty plików");
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (defined[i]) entries[i].*field = read(c);
    return {};
}

// Which files have no data: folders, empty files and anti-items (deletions
// in an update), the last two counted among the files without data only.
struct EmptyStreams {
    // One flag per entry, in archive order.
    std::vector<bool> empty_stream;
    // One flag per entry without data, not per entry: its index counts the set flags of
    // empty_stream. `anti` is indexed the same way.
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    std::size_t num_empty = 0;
};

// One property of the files (`type`, its bytes `data`) read into the
// entries, or into `empty` for the ones that say which files have no data.
Status read_file_property(std::uint8_t type, std::span<const std::uint8_t> data,
                          std::vector<Entry>& entries, EmptyStreams& empty) {
    // A cursor over this property's bytes alone, so a wrong count inside it cannot read into the
    // next property.
    Cursor p(data);
    switch (type) {
        case kEmptyStream: {
            VARLO_TRY(empty.empty_stream, read_bits(p, entries.size()));
            // This count gives the length of the two vectors below, so the record must come before
            // kEmptyFile and kAnti for their bits to be read. Filling both with false covers
            // headers that leave those records out.
            empty.num_empty = static_cast<std::size_t>(
                std::count(empty.empty_stream.begin(), empty.empty_stream.end(), true));
            empty.empty_file.assign(empty.num_empty, false);
            empty.anti.assign(empty.num_empty, false);
            break;
        }
        case kEmptyFile: {
            VARLO_TRY(empty.empty_file, read_bits(p, empty.num_empty));
            break;
        }
        case kAnti: {
            VARLO_TRY(empty.anti, read_bits(p, empty.num_empty));
            break;
        }
        case kName: VARLO_CHECK(read_names(data, entries)); break;
        case kCTime:
        case kATime:
        case kMTime: {
            // The three times share one layout and differ only in the member they fill.
            auto field = type == kCTime   ? &Entry::ctime
                         : type == kATime ? &Entry::atime
                                          : &Entry::mtime;
            VARLO_CHECK(read_optional_values<std::uint64_t>(data, entries, field, 8,
                                                            [](Cursor& q) { return q.u64(); }));
            break;
        }
        case kWinAttributes:
            VARLO_CHECK(read_optional_values<std::uint32_t>(data, entries, &Entry::attributes, 4,
                                                            [](Cursor& q) { return q.u32(); }));
            break;
        default: break;  // comments, start positions, padding: not needed
    }
    return {};
}

// Files with data take the streams' files in order, each in the folder
// whose files it falls among; the others are folders, empty files or
// anti-items. The counts on both sides must agree.
Status assign_streams(const StreamsInfo& si, const EmptyStreams& empty,
                      std::vector<Entry>& entries) {
    std::size_t next_file = 0;
    std::size_t folder = 0;
    std::uint64_t in_folder = 0;
    std::size_t empty_index = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (empty.empty_stream[i]) {
            // An entry without data is a folder unless its empty-file flag says otherwise.
            e.is_dir = !empty.empty_file[empty_index];
            e.is_anti = empty.anti[empty_index];
            ++empty_index;
            continue;
        }
        if (next_file >= si.file_sizes.size()) return bad("pliki bez danych");
        // A loop, not a single step, because folders may hold no files: with counts 2, 0 and 1 the
        // third file lands in folder 2.
        while (folder < si.folders.size() && in_folder >= si.folders[folder].num_files) {
            ++folder;
            in_folder = 0;
        }
        if (folder >= si.folders.size()) return bad("pliki bez danych");
        e.has_stream = true;
        e.size = si.file_sizes[next_file];
        e.crc = si.file_crcs[next_file];
        e.folder = static_cast<std::uint32_t>(folder);
        ++next_file;
        ++in_folder;
    }
    // Streams that no entry claimed mean the two records disagree, just as running out of them
    // does above.
    if (next_file != si.file_sizes.size()) return bad("dane bez plików");
    return {};
}

Status read_files_info(Cursor& c, const StreamsInfo& si, std::vector<Entry>& entries) {
    const std::uint64_t n = c.number();
    SZ_CHECK(c, "pliki");
    // A file with data is one of the files the streams record counted; every
    // other one takes at least two bytes of the header (its name's end).
    if (n > MAX_FILES || n > si.file_sizes.size() + c.left()) return bad("liczba plików");
    // The entries must exist before any property is read, since each property takes its item count
    // from entries.size().
    entries.resize(static_cast<std::size_t>(n));
    EmptyStreams empty;
    // If no kEmptyStream record comes, every entry is taken to have data.
    empty.empty_stream.assign(entries.size(), false);
    for (;;) {
        const std::uint8_t type = c.byte();
        SZ_CHECK(c, "pliki");
        if (type == kEnd) break;
        const std::uint64_t size = c.number();
        SZ_CHECK(c, "pliki");
        if (size > c.left()) return bad("właściwość plików");
        // take() moves past the whole property whatever its parser does with it, which is how
        // unknown types are skipped.
        VARLO_CHECK(read_file_property(type, c.take(size), entries, empty));
    }
    // "/" parts folders. A name made on Unix (its attributes carry the Unix
    // extension) keeps a backslash as one of its characters, as 7-Zip there
    // keeps it; a name made on Windows can hold none, so there a backslash
    // parts folders too.
    for (Entry& e : entries)
        if (!e.attributes || !(*e.attributes & UNIX_EXTENSION))
            e.name = backslashes_to_slashes(e.name);
    // Must wait until all properties are in, because the flags for missing data decide which entry
    // takes which stream.
    return assign_streams(si, empty, entries);
}

}  // namespace

// Returns either the real header or, with `encoded` set, just the streams that hold it in packed
// form; the entries are then empty, and the unpacked bytes have to be parsed in turn.
Result<ParsedHeader> parse_header(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    ParsedHeader out;
    const std::uint8_t first = c.byte();
    SZ_CHECK(c, "pusty");
    if (first == kEncodedHeader) {
        out.encoded = true;
        VARLO_CHECK(read_streams_info(c, out.header.streams));
        return out;
    }
    if (first != kHeader) return bad("początek");
    std::uint8_t id = c.byte();
    if (id == kArchiveProperties) {
        // Each property is a type, a size and that many bytes. A failed read gives type 0 with
        // ok() false, so the loop ends with an error rather than running on.
        for (;;) {
            const std::uint8_t type = c.byte();
            SZ_CHECK(c, "właściwości archiwum");
            if (type == 0) break;
            (void)c.take(c.number());
        }
        id = c.byte();
    }
    if (id == kAdditionalStreamsInfo) return unsupported("dodatkowe strumienie nagłówka");
    if (id == kMainStreamsInfo) {
        VARLO_CHECK(read_streams_info(c, out.header.streams));
        id = c.byte();
    }
    if (id == kFilesInfo) {
        VARLO_CHECK(read_files_info(c, out.header.streams, out.header.entries));
        // Streams that hold files need a file list to name them; a header with neither is accepted
        // as an empty archive.
        id = c.byte();
    } else if (!out.header.streams.file_sizes.empty()) {
        return bad("brak listy plików");
    }
    SZ_CHECK(c, "koniec");
    if (id != kEnd) return bad("koniec");
    return out;
}

// ---------------------------------------------------------------------------
// Writing.

void put_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // The first byte's leading ones count the bytes that follow.
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // Values from 2^56 up do not fit the shorter forms and take 0xFF with all eight bytes.
    if (extra == 8) {
        out.push_back(0xFF);
        append_u64(out, v);
        return;
    }
    // Shifting 0xFF00 right brings `extra` ones into the low byte. For 258 one byte follows: the
    // prefix is 0x80, the high part 1, and the output 0x81 0x02, which Cursor::number reads back
    // as 258.
    const std::uint8_t prefix = static_cast<std::uint8_t>(0xFF00 >> extra);
    const std::uint8_t high = static_cast<std::uint8_t>(extra == 7 ? 0 : v >> (8 * extra));
    out.push_back(static_cast<std::uint8_t>(prefix | high));
    for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

namespace {

// The layout read_bits expects: first item in the top bit, the last byte filled up with zeros, so
// 10 items take 2 bytes.
void put_bits(std::vector<std::uint8_t>& out, const std::vector<bool>& bits) {
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) b |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        if (i % 8 == 7) {
            out.push_back(b);
            b = 0;
        }
    }
    if (bits.size() % 8 != 0) out.push_back(b);
}

// Writes a folder in the order read_folder reads it. The number of pairs is not written, so
// bind_pairs must hold exactly one fewer than the coders' outputs.
void put_folder(std::vector<std::uint8_t>& out, const WriteFolder& f) {
    put_number(out, f.coders.size());
    for (const auto& coder : f.coders) {
        std::uint8_t id[8];
        std::size_t id_size = 0;
        // Collects the id bytes lowest first, to be written in reverse below. The id_size test
        // makes the loop run once for method 0, so copy still gets a one-byte id.
        for (std::uint64_t m = coder.method; m != 0 || id_size == 0; m >>= 8) id[id_size++] = static_cast<std::uint8_t>(m);
        // Coders with one input and one output leave the stream counts out, and the flag bit tells
        // the reader so.
        const bool complex = coder.in_streams != 1 || coder.out_streams != 1;
        out.push_back(static_cast<std::uint8_t>(id_size | (complex ? 0x10 : 0) |
                                                (coder.props.empty() ? 0 : 0x20)));
        for (std::size_t i = id_size; i-- > 0;) out.push_back(id[i]);
        if (complex) {
            put_number(out, coder.in_streams);
            put_number(out, coder.out_streams);
        }
        if (!coder.props.empty()) {
            put_number(out, coder.props.size());
            out.insert(out.end(), coder.props.begin(), coder.props.end());
        }
    }
    for (const auto& bp : f.bind_pairs) {
        put_number(out, bp.in_index);
        put_number(out, bp.out_index);
    }
    // A single packed stream is left out because the reader finds it as the one unbound input.
    if (f.packed_streams.size() > 1)
        for (auto s : f.packed_streams) put_number(out, s);
}

// Pack and unpack records of `folders`, whose packed streams start at pack_pos.
void put_streams(std::vector<std::uint8_t>& out, std::uint64_t pack_pos,
                 const std::vector<const WriteFolder*>& folders) {
    out.push_back(kPackInfo);
    put_number(out, pack_pos);
    // The folder count stands in for the stream count, so each folder must have exactly one packed
    // stream, pack_size bytes long, lying in the order of this list.
    put_number(out, folders.size());
    out.push_back(SIZE);
    for (const auto* f : folders) put_number(out, f->pack_size);
    out.push_back(kEnd);

    out.push_back(kUnPackInfo);
    out.push_back(kFolder);
    put_number(out, folders.size());
    out.push_back(0);  // not external
    for (const auto* f : folders) put_folder(out, *f);
    out.push_back(kCodersUnPackSize);
    for (const auto* f : folders)
        for (auto s : f->unpack_sizes) put_number(out, s);
    // The CRC record is written for all folders or for none, which spares a bit vector; if one
    // lacks a CRC, those of the others are dropped.
    if (std::all_of(folders.begin(), folders.end(), [](const WriteFolder* f) { return f->crc.has_value(); })) {
        out.push_back(kCRC);
        out.push_back(1);  // all defined
        for (const auto* f : folders) append_u32(out, *f->crc);
    }
    out.push_back(kEnd);
}

// A record of values some entries have (times, attributes): "all defined"
// or a bit vector, then the values, little-endian.
template <class T>
void put_defined_values(std::vector<std::uint8_t>& out, std::uint8_t id,
                        const std::vector<WriteEntry>& entries, std::optional<T> WriteEntry::*field) {
    std::vector<bool> defined;
    for (const auto& e : entries) defined.push_back((e.*field).has_value());
    const auto count = std::count(defined.begin(), defined.end(), true);
    // With no value to store the record is left out, and the reader leaves the field empty in
    // every entry.
    if (count == 0) return;
    // Built apart because the record's size is written in front of it.
    std::vector<std::uint8_t> body;
    if (static_cast<std::size_t>(count) == entries.size()) {
        body.push_back(1);
    } else {
        body.push_back(0);
        put_bits(body, defined);
    }
    body.push_back(0);  // not external
    for (const auto& e : entries) {
        if (!(e.*field).has_value()) continue;
        // sizeof(T) gives 8 bytes for times and 4 for attributes, the widths that
        // read_file_property passes for the same records.
        for (std::size_t i = 0; i < sizeof(T); ++i) body.push_back(static_cast<std::uint8_t>(*(e.*field) >> (8 * i)));
    }
    out.push_back(id);
    put_number(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

// Builds the complete plain header. Entries with data must come in the order of `folders`, one for
// each, since a reader pairs them by position alone.
std::vector<std::uint8_t> write_header(const std::vector<WriteFolder>& folders,
                                       const std::vector<WriteEntry>& entries) {
    std::vector<std::uint8_t> out;
    out.push_back(kHeader);
    if (!folders.empty()) {
        out.push_back(kMainStreamsInfo);
        std::vector<const WriteFolder*> list;
        for (const auto& f : folders) list.push_back(&f);
        // Position 0 is the first byte after the signature header, so the data must start right
        // there.
        put_streams(out, 0, list);
        // One file a folder: the sizes are the folders'; only the CRCs are stored.
        out.push_back(kSubStreamsInfo);
        // A reader expects digests here just for folders that carry no CRC of their own, so the
        // folders passed in must leave `crc` empty for this list to line up.
        out.push_back(kCRC);
        out.push_back(1);
        for (const auto& e : entries)
            if (e.has_stream) append_u32(out, e.crc);
        // The first end mark closes the substreams record, the second the streams record around
        // it.
        out.push_back(kEnd);
        out.push_back(kEnd);
    }
    if (!entries.empty()) {
        out.push_back(kFilesInfo);
        put_number(out, entries.size());
        std::vector<bool> empty_stream;
        std::vector<bool> empty_file;
        for (const auto& e : entries) {
            empty_stream.push_back(!e.has_stream);
            // Gets an item only for entries without data, which makes it the shorter list that the
            // reader indexes by empty entries.
            if (!e.has_stream) empty_file.push_back(!e.is_dir);
        }
        if (!empty_file.empty()) {
            std::vector<std::uint8_t> body;
            put_bits(body, empty_stream);
            // Goes before kEmptyFile, whose length the reader works out from these bits.
            out.push_back(kEmptyStream);
            put_number(out, body.size());
            out.insert(out.end(), body.begin(), body.end());
            // With nothing but folders among the entries without data the record can be left out,
            // as a reader takes them for folders by default.
            if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
                body.clear();
                put_bits(body, empty_file);
                out.push_back(kEmptyFile);
                put_number(out, body.size());
                out.insert(out.end(), body.begin(), body.end());
            }
        }
        std::vector<std::uint8_t> names{0};  // not external
        for (const auto& e : entries) {
            // UTF-8 (well formed, as the caller gives it) to UTF-16LE.
            const std::string& s = e.name;
            for (std::size_t i = 0; i < s.size();) {
                const auto b = static_cast<std::uint8_t>(s[i]);
                std::uint32_t cp = b;
                std::size_t len = 1;
                if (b >= 0xF0) {
                    cp = b & 0x07u;
                    len = 4;
                } else if (b >= 0xE0) {
                    cp = b & 0x0Fu;
                    len = 3;
                } else if (b >= 0xC0) {
                    cp = b & 0x1Fu;
                    len = 2;
                }
                // The test against s.size() keeps a sequence cut off at the end of the name from
                // reading past it.
                for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
                    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
                i += len;
                const auto unit = [&](std::uint32_t u) {
                    names.push_back(static_cast<std::uint8_t>(u));
                    names.push_back(static_cast<std::uint8_t>(u >> 8));
                };
                if (cp >= 0x10000) {
                    // Above 0xFFFF the code point becomes two units: 0x10437 less 0x10000 is
                    // 0x437, whose upper part 1 gives D801 and lower ten bits 0x37 give DC37.
                    unit(0xD800 | ((cp - 0x10000) >> 10));
                    unit(0xDC00 | ((cp - 0x10000) & 0x3FF));
                } else {
                    unit(cp);
                }
            }
            // A zero unit ends each name and is the sole separator between them, so an empty name
            // still takes two bytes.
            names.push_back(0);
            names.push_back(0);
        }
        out.push_back(kName);
        put_number(out, names.size());
        out.insert(out.end(), names.begin(), names.end());
        put_defined_values(out, kCTime, entries, &WriteEntry::ctime);
        put_defined_values(out, kATime, entries, &WriteEntry::atime);
        put_defined_values(out, kMTime, entries, &WriteEntry::mtime);
        put_defined_values(out, kWinAttributes, entries, &WriteEntry::attributes);
        out.push_back(kEnd);
    }
    out.push_back(kEnd);
    return out;
}

// Describes the one folder that holds the packed header, starting at pack_pos. No substreams
// record is written, so a reader takes the folder as a single file with the folder's own size and
// CRC.
std::vector<std::uint8_t> write_encoded_header(std::uint64_t pack_pos, const WriteFolder& folder) {
    std::vector<std::uint8_t> out;
    out.push_back(kEncodedHeader);
    put_streams(out, pack_pos, {&folder});
    // Closes the streams record; for an encoded header nothing comes after it.
    out.push_back(kEnd);
    return out;
}

}  // namespace varlo::sevenz::detail
