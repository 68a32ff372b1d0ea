/*
 * Renders a shipment report as a one-page PDF in memory and can then write it to a new file.
 * Drawing comes first: draw_page and the pdf_ helpers append operators to a ReportCanvas, and each
 * text drawn records its glyphs in the canvas font's glyph_map. The font objects are built only
 * after that, because their widths and their ToUnicode map come from glyph_map. Objects gather in
 * a pdf::Document, which numbers them from 1 in the order they are reserved, compresses its
 * streams near the end, and serializes only when each reserved number has been filled. Failures
 * travel up as Result or Status values, libpng's among them once decode_png has caught its jump.
 */
#include "core/services/pdf_report.h"

#include <png.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/files.h"
#include "core/services/i18n.h"

namespace varlo::resources {
// The arrays are declared without a bound, so sizeof cannot measure them; each comes with its own
// size constant.
extern const unsigned char product_logo[];
extern const std::size_t product_logo_size;
extern const unsigned char brand_logo[];
extern const std::size_t brand_logo_size;
}  // namespace varlo::resources

namespace varlo {

namespace pdf {

// ---------------------------------------------------------------------------
// Object model.

Dict::Dict(std::initializer_list<std::pair<std::string, Object>> entries) {
    // Going through set means that a key listed twice keeps its first place and takes its last
    // value.
    for (const auto& [k, v] : entries) set(k, v);
}

// Keys and values live in two vectors matched by index, so both must grow together. A known key
// keeps its position and only its value changes; write_dict writes entries in this same order.
void Dict::set(std::string key, Object value) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            values_[i] = std::move(value);
            return;
        }
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
}

// The pointer leads into values_, so adding another key may invalidate it. Null means that the key
// is absent, which differs from a key holding the PDF null.
const Object* Dict::get(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &values_[i];
    return nullptr;
}

// Gives out a number whose slot stays empty until it is filled, so a Ref can name an object that
// does not exist yet. That is how a page and its page tree can point at each other. The number is
// the count after the push: the first is 1, and 0 stays invalid.
std::uint32_t Document::reserve() {
    objects_.emplace_back();
    return static_cast<std::uint32_t>(objects_.size());
}

// Slot number - 1 holds the object, and a number that reserve did not hand out goes to
// internal_error instead of coming back as an error value. Setting the same number again replaces
// what was there.
void Document::set(std::uint32_t number, Object object) {
    if (number == 0 || number > objects_.size()) internal_error("PDF object number not reserved");
    objects_[number - 1] = std::variant<Object, Stream>(std::move(object));
}

std::uint32_t Document::add(Object object) {
    const std::uint32_t n = reserve();
    set(n, std::move(object));
    return n;
}

std::uint32_t Document::add_stream(Dict dict, std::vector<std::uint8_t> data) {
    // Readers use Length to find the end of the data, so it is taken from the data itself and
    // replaces any value the caller put in.
    dict.set("Length", static_cast<std::int64_t>(data.size()));
    const std::uint32_t n = reserve();
    objects_[n - 1] = std::variant<Object, Stream>(Stream{std::move(dict), std::move(data)});
    return n;
}

// Null covers three cases: number 0, a number not handed out, and one reserved but not yet filled.
// Reserving more objects may invalidate the pointer.
const std::variant<Object, Stream>* Document::find(std::uint32_t number) const {
    if (number == 0 || number > objects_.size() || !objects_[number - 1]) return nullptr;
    return &*objects_[number - 1];
}

// Works on the streams present at the time of the call, so it belongs after the last add_stream
// and before serialize. A stream that already names a Filter is passed over, so a second call does
// not pack the same data twice.
void Document::compress_streams() {
    for (auto& slot : objects_) {
        if (!slot) continue;
        Stream* s = std::get_if<Stream>(&*slot);
        if (!s || s->dict.get("Filter")) continue;
        // compress2 uses this variable both ways: going in it is the room available, coming out it
        // is the number of bytes written. That is why packed is cut to it below.
        uLongf bound = compressBound(static_cast<uLong>(s->data.size()));
        std::vector<std::uint8_t> packed(bound);
        if (compress2(packed.data(), &bound, s->data.data(), static_cast<uLong>(s->data.size()),
                      9) != Z_OK)
            continue;  // kept as it is: an uncompressed stream is still valid
        // Packing must save more than 19 bytes to be used. For a stream of 100 bytes, 80 packed
        // bytes give 99 and are taken, while 81 give 100 and are dropped. An empty stream stays as
        // it is for the same reason.
        if (static_cast<std::uint64_t>(bound) + 19 >= s->data.size()) continue;
        packed.resize(bound);
        s->data = std::move(packed);
        // Data, Length and Filter have to change together: Length now counts the packed bytes, and
        // Filter tells the reader to inflate them.
        s->dict.set("Length", static_cast<std::int64_t>(s->data.size()));
        s->dict.set("Filter", name("FlateDecode"));
    }
}

std::optional<std::string> format_real(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    if (value == 0) return std::string("0");  // never "-0"
    // Fixed notation of a float needs at most 39 integer digits and 45 decimals.
    std::array<char, 128> buf{};
    // PDF numbers have no exponent, so fixed notation is asked for; the general form could produce
    // "1e+20".
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed);
    if (r.ec != std::errc()) return std::nullopt;
    return std::string(buf.data(), r.ptr);
}

namespace {

// White space and delimiters would end a name early, and '#' starts an escape, so these must be
// escaped, as are bytes from 0x7F up.
bool is_regular_name_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("()<>[]{}/%#").find(static_cast<char>(c)) == std::string_view::npos;
}

// Takes the name without its slash. A byte that cannot stand as it is becomes '#' and two hex
// digits, so "A B" is written as /A#20B.
void write_name(std::string& out, std::string_view text) {
    out += '/';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_regular_name_char(c))
            out += ch;
        else
            out += fmt::format("#{:02X}", c);
    }
}

// Parentheses and the backslash are escaped, so the text need not have balanced parentheses.
// Control bytes and those from 0x7F up become octal: 0xC4 is written as \304. Using three digits
// even for small values keeps a digit that follows in the text from being read as part of the
// escape.
void write_literal(std::string& out, std::string_view bytes) {
    out += '(';
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '(' || ch == ')' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += ch;
        }
    }
    out += ')';
}

// Two digits for each byte, high half first: the bytes 0x00 0x25 become <0025>.
void write_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    out += '<';
    for (std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    out += '>';
}

// Declared ahead because write_dict and write_object call each other for nested values. A Ref
// writes just its number, so objects that refer to one another cannot cause endless recursion.
Status write_object(std::string& out, const Object& o);

// On an error `out` is left with half a dictionary in it, so the caller has to drop the text, as
// serialize does by returning the error.
Status write_dict(std::string& out, const Dict& d) {
    out += "<<";
    for (std::size_t i = 0; i < d.size(); ++i) {
        out += ' ';
        write_name(out, d.keys()[i]);
        out += ' ';
        VARLO_CHECK(write_object(out, d.values()[i]));
    }
    out += " >>";
    return {};
}

Status write_object(std::string& out, const Object& o) {
    struct Writer {
        std::string& out;
        Status operator()(std::monostate) { out += "null"; return {}; }
        Status operator()(bool b) { out += b ? "true" : "false"; return {}; }
        Status operator()(std::int64_t i) { out += std::to_string(i); return {}; }
        Status operator()(float f) {
            auto text = format_real(f);
            // A NaN or an infinity anywhere in an object makes the whole serialization fail;
            // nothing is written in its place.
            if (!text) return CoreError::io_condition("PDF: a real number has no decimal form");
            out += *text;
            return {};
        }
        Status operator()(const Name& n) { write_name(out, n.text); return {}; }
        Status operator()(const LiteralString& s) { write_literal(out, s.bytes); return {}; }
        Status operator()(const Array& a) {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ' ';
                VARLO_CHECK(write_object(out, a[i]));
            }
            out += ']';
            return {};
        }
        Status operator()(const Dict& d) { return write_dict(out, d); }
        // Generation 0 matches the "0 obj" headers and the 00000 fields of the cross-reference
        // table that serialize writes.
        Status operator()(Ref r) { out += fmt::format("{} 0 R", r.number); return {}; }
    };
    return std::visit(Writer{out}, o.value());
}

}  // namespace

// Writes header, objects in number order, cross-reference table and trailer into one string.
// `root` and `info` must be numbers from this document; they are not checked here. A reserved
// number left unfilled is an error, since its table entry would have no object to point at.
Result<std::vector<std::uint8_t>> Document::serialize(Ref root, Ref info) const {
    std::string out = "%PDF-" + version_ + "\n";
    // Bytes above 127 in the second line mark the file as binary for transfer tools.
    out += "%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    offsets.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (!objects_[i])
            return CoreError::io_condition(fmt::format("PDF: object {} was never filled", i + 1));
        // Noted before the object's header goes out, because the table must lead to the "n 0 obj"
        // line. With version 1.7 the two opening lines take 9 and 6 bytes, so object 1 starts at
        // offset 15.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", i + 1);
        if (const Stream* s = std::get_if<Stream>(&*objects_[i])) {
            VARLO_CHECK(write_dict(out, s->dict));
            out += "\nstream\n";
            // Stream bytes go out unescaped, whatever they contain; Length in the dictionary tells
            // the reader where they end.
            out.append(reinterpret_cast<const char*>(s->data.data()), s->data.size());
            out += "\nendstream";
        } else {
            VARLO_CHECK(write_object(out, std::get<Object>(*objects_[i])));
        }
        out += "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Entry 0 heads the list of free objects and has no object behind it, which is why the count
    // is one more than the number of objects.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    // An entry has to be exactly 20 bytes, because readers find entry n by multiplication: 10
    // digits, a space, 5 digits, a space, the letter, a space and the newline. Dropping the space
    // before the newline would shift the entries that follow. Offset 15 is padded to 0000000015.
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects_.size() + 1, root.number, info.number, xref);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Content streams are postfix: the operands go first, each followed by a space, and the operator
// ends the line. An operation "re" with 44, 692, 48 and 3 becomes "44 692 48 3 re". The operator
// text is written as given, and no operations give an empty string.
Result<std::string> encode_content(std::span<const Operation> operations) {
    std::string out;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (i) out += '\n';
        for (const Operand& operand : operations[i].operands) {
            if (const auto* n = std::get_if<std::int64_t>(&operand)) {
                out += std::to_string(*n);
            } else if (const auto* f = std::get_if<float>(&operand)) {
                auto text = format_real(*f);
                if (!text)
                    return CoreError::invalid_input(fmt::format(
                        "PDF: operand of {} is not a finite number", operations[i].op));
                out += *text;
            } else if (const auto* name_operand = std::get_if<Name>(&operand)) {
                write_name(out, name_operand->text);
            } else {
                // Encoded text consists of two-byte glyph numbers that may hold any byte value,
                // zero included, so it is written in hex and needs no escaping.
                write_hex(out, std::get<ByteString>(operand).bytes);
            }
            out += ' ';
        }
        out += operations[i].op;
    }
    return out;
}

}  // namespace pdf

// ---------------------------------------------------------------------------
// Font file.

namespace {

CoreError font_fault(std::string_view fault) {
    return CoreError::invalid_input(fmt::format("PDF font: {}", fault));
}

// Big-endian reads that never leave the data: nothing past its end.
struct Bytes {
    std::span<const std::uint8_t> d;
    // Compares by subtraction because off + len could wrap round for a huge value and pass. The
    // first test ensures that the subtraction itself does not go below zero.
    bool has(std::size_t off, std::size_t len) const {
        return off <= d.size() && len <= d.size() - off;
    }
    std::optional<std::uint16_t> u16(std::size_t off) const {
        if (!has(off, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(d[off] << 8 | d[off + 1]);
    }
    // Takes the same two bytes as a signed value: 0xFF38 reads as -200.
    std::optional<std::int16_t> i16(std::size_t off) const {
        auto v = u16(off);
        if (!v) return std::nullopt;
        return static_cast<std::int16_t>(*v);
    }
    std::optional<std::uint32_t> u32(std::size_t off) const {
        if (!has(off, 4)) return std::nullopt;
        return static_cast<std::uint32_t>(d[off]) << 24 | static_cast<std::uint32_t>(d[off + 1]) << 16 |
               static_cast<std::uint32_t>(d[off + 2]) << 8 | d[off + 3];
    }
};

// Packs four characters in the order u32 reads them from the file, so tag("head") is 0x68656164
// and compares directly with a directory entry. The array type accepts only literals of four
// characters.
constexpr std::uint32_t tag(const char (&t)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8 |
           static_cast<unsigned char>(t[3]);
}

bool is_face_magic(std::uint32_t m) {
    return m == 0x00010000 || m == tag("true") || m == tag("OTTO");
}

struct TableSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Which Unicode subtables serve character lookups: Unicode platform (any
// encoding) and Windows Unicode BMP or full repertoire; formats 4 and 12.
bool is_unicode_record(std::uint16_t platform, std::uint16_t encoding) {
    return platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
}

// Lists the usable subtables without decoding them. Records of other platforms or formats are
// skipped without an error, so the list may be empty, and each character then maps to glyph 0.
std::vector<CmapSubtable> read_cmap(const Bytes& b, TableSpan table) {
    std::vector<CmapSubtable> out;
    const Bytes t{b.d.subspan(table.offset, table.length)};
    const auto count = t.u16(2);
    if (!count) return out;
    for (std::size_t i = 0; i < *count; ++i) {
        // Records of 8 bytes follow a 4-byte header, so record 2 starts at 4 + 16 = 20.
        const std::size_t rec = 4 + 8 * i;
        const auto platform = t.u16(rec), encoding = t.u16(rec + 2);
        const auto offset = t.u32(rec + 4);
        if (!platform || !encoding || !offset) break;  // the record list is cut short
        if (!is_unicode_record(*platform, *encoding)) continue;
        // A successful read here also proves that the offset lies at least 2 bytes before the
        // table's end, so the subtraction for `available` cannot wrap.
        const auto format = t.u16(*offset);
        if (!format) continue;
        std::optional<std::uint32_t> length;
        if (*format == 4)
            length = t.u16(*offset + 2);
        else if (*format == 12)
            length = t.u32(*offset + 4);
        else
            continue;
        if (!length) continue;
        // A length that runs past the table is cut at its end: every lookup
        // checks its reads against that.
        const std::size_t available = table.length - *offset;
        // The offset is stored relative to the whole font file, so that glyph_of can work from
        // font.data without knowing where the cmap table began.
        out.push_back(CmapSubtable{*format, table.offset + *offset,
                                   std::min<std::size_t>(*length, available)});
    }
    return out;
}

// Finds the character in sorted segments by binary search, then takes the glyph from a delta or
// from an array. No value means that this subtable does not know the character, and glyph_of goes
// on to the next. The 16-bit segment bounds cannot hold characters above 0xFFFF.
std::optional<std::uint16_t> lookup_format4(const Bytes& font, const CmapSubtable& s, char32_t c) {
    if (c > 0xFFFF) return std::nullopt;
    const Bytes t{font.d.subspan(s.offset, s.length)};
    // The field holds twice the segment count, so zero or an odd value describes no usable table.
    const auto seg_x2 = t.u16(6);
    if (!seg_x2 || *seg_x2 == 0 || *seg_x2 % 2 != 0) return std::nullopt;
    const std::size_t n = *seg_x2 / 2u;
    // Four parallel arrays of n two-byte entries, with two bytes of padding after the first. For n
    // = 2 they start at 14, 20, 24 and 28.
    const std::size_t ends = 14, starts = ends + 2 * n + 2, deltas = starts + 2 * n,
                      ranges = deltas + 2 * n;
    // The range array is the last of the four, so this one check covers reads from the other three
    // as well. The unchecked dereferences below depend on it.
    if (!t.has(ranges, 2 * n)) return std::nullopt;
    // The first segment whose end is at or above the character.
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (*t.u16(ends + 2 * mid) < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n) return std::nullopt;
    const std::uint16_t start = *t.u16(starts + 2 * lo);
    // The segment found only ends at or above the character; one that starts later means the
    // character falls in a gap between segments.
    if (c < start) return std::nullopt;
    const std::uint16_t delta = *t.u16(deltas + 2 * lo);
    const std::uint16_t range = *t.u16(ranges + 2 * lo);
    // The sum is meant to wrap at 16 bits, which is how the format expresses negative deltas: 0x41
    // + 0xFFE4 = 0x10025, cut to glyph 0x25.
    if (range == 0) return static_cast<std::uint16_t>(c + delta);
    // The range value counts from the position of its own entry, not from the start of a glyph
    // array. With range 4 and a character 3 past the segment's start, the glyph stands 4 + 6 = 10
    // bytes after that entry.
    const std::size_t at = ranges + 2 * lo + range + 2 * (c - start);
    const auto glyph = t.u16(at);
    // Zero marks a missing glyph and has to be caught before the delta is added, which would turn
    // it into some other glyph.
    if (!glyph || *glyph == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*glyph + delta);
}

// Searches sorted groups of first character, last character and first glyph, 12 bytes each after a
// 16-byte header. Unlike format 4 it also reaches characters above 0xFFFF.
std::optional<std::uint16_t> lookup_format12(const Bytes& font, const CmapSubtable& s, char32_t c) {
    const Bytes t{font.d.subspan(s.offset, s.length)};
    const auto groups = t.u32(12);
    // Divides the space available instead of multiplying the group count, which could be huge.
    // Once this passes, the group reads in the loop stay within the subtable.
    if (!groups || (t.d.size() - 16) / 12 < *groups || t.d.size() < 16) return std::nullopt;
    std::size_t lo = 0, hi = *groups;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t g = 16 + 12 * mid;
        const std::uint32_t first = *t.u32(g), last = *t.u32(g + 4);
        if (c < first)
            hi = mid;
        else if (c > last)
            lo = mid + 1;
        else {
            // Glyphs run in step with the characters: in a group starting at 0x1F600 with glyph
            // 900, character 0x1F603 gets 903. The 64-bit sum cannot wrap round, so a glyph number
            // too large for 16 bits is refused.
            const std::uint64_t glyph = std::uint64_t{*t.u32(g + 8)} + (c - first);
            if (glyph > 0xFFFF) return std::nullopt;
            return static_cast<std::uint16_t>(glyph);
        }
    }
    return std::nullopt;
}

}  // namespace

// Tries the subtables in file order and takes the first glyph other than 0. Glyph 0 stands for a
// missing character, so unknown text is still measured and encoded and does not fail.
std::uint16_t ReportFont::glyph_of(char32_t c) const {
    const Bytes b{data};
    for (const CmapSubtable& s : cmap) {
        const auto g = s.format == 4 ? lookup_format4(b, s, c) : lookup_format12(b, s, c);
        if (g && *g != 0) return *g;
    }
    return 0;
}

std::uint16_t ReportFont::advance_of(std::uint16_t glyph) const {
    // Without long records there is no last record to fall back on, and h_metrics - 1 below would
    // not be a valid index.
    if (h_metrics == 0 || hmtx_length < 4u * h_metrics) return 0;
    // Glyphs past the long records share the last record's advance.
    if (glyph >= h_metrics && glyph >= glyph_count) return 0;
    // A long record takes 4 bytes and begins with the advance. With 3 such records, glyph 10 uses
    // record 2, at byte 8 of the table.
    const std::uint16_t record = std::min<std::uint16_t>(glyph, h_metrics - 1);
    return Bytes{data}.u16(hmtx_offset + 4u * record).value_or(0);
}

// Takes over the file's bytes and checks what the other font functions need. The head, hhea and
// maxp tables are required; cmap, hmtx and OS/2 may be absent. hhea has to be read before hmtx,
// because its record count decides how long hmtx must be. The font keeps offsets into its data,
// not pointers.
Result<ReportFont> parse_report_font(std::vector<std::uint8_t> data) {
    ReportFont font;
    font.data = std::move(data);
    // This view looks into font.data, so it can only be made after the bytes have been moved
    // there.
    const Bytes b{font.data};

    const auto magic = b.u32(0);
    if (!magic) return font_fault("UnknownMagic");
    std::size_t face = 0;
    // In a font collection the first face is used; its offset stands at byte 12, after the face
    // count.
    if (*magic == tag("ttcf")) {
        const auto faces = b.u32(8);
        if (!faces) return font_fault("MalformedFont");
        if (*faces == 0) return font_fault("FaceIndexOutOfBounds");
        const auto first = b.u32(12);
        if (!first) return font_fault("MalformedFont");
        face = *first;
        const auto face_magic = b.u32(face);
        if (!face_magic) return font_fault("MalformedFont");
        if (!is_face_magic(*face_magic)) return font_fault("UnknownMagic");
    } else if (!is_face_magic(*magic)) {
        return font_fault("UnknownMagic");
    }

    const auto table_count = b.u16(face + 4);
    // Checks the whole table directory at once, 16 bytes an entry, so the dereferenced reads in
    // find_table cannot come up empty.
    if (!table_count || !b.has(face + 12, 16u * *table_count)) return font_fault("MalformedFont");
    // Has three outcomes: an error when the entry points outside the file, no value when the table
    // is absent, and otherwise its span. The first matching entry counts. Table offsets are
    // measured from the start of the file, even for a face inside a collection.
    auto find_table = [&](std::uint32_t wanted) -> Result<std::optional<TableSpan>> {
        for (std::size_t i = 0; i < *table_count; ++i) {
            const std::size_t rec = face + 12 + 16 * i;
            if (*b.u32(rec) != wanted) continue;
            const std::uint32_t off = *b.u32(rec + 8), len = *b.u32(rec + 12);
            if (!b.has(off, len)) return font_fault("MalformedFont");
            return std::optional<TableSpan>(TableSpan{off, len});
        }
        return std::optional<TableSpan>();
    };

    VARLO_TRY(const auto head, find_table(tag("head")));
    {
        // An absent table is treated as empty data, so the reads give no value. The test for 54
        // bytes then makes the four bounding box values certain to exist before they are
        // dereferenced.
        const Bytes t = head ? Bytes{b.d.subspan(head->offset, head->length)} : Bytes{};
        const auto upem = t.u16(18);
        const auto x_min = t.i16(36), y_min = t.i16(38), x_max = t.i16(40), y_max = t.i16(42);
        // The em size the format allows; anything else makes every measure meaningless.
        if (!head || t.d.size() < 54 || !upem || *upem < 16 || *upem > 16384)
            return font_fault("NoHeadTable");
        font.units_per_em = *upem;
        font.x_min = *x_min;
        font.y_min = *y_min;
        font.x_max = *x_max;
        font.y_max = *y_max;
    }

    VARLO_TRY(const auto hhea, find_table(tag("hhea")));
    if (!hhea || hhea->length < 36) return font_fault("NoHheaTable");
    const Bytes hh{b.d.subspan(hhea->offset, hhea->length)};
    // The length check above covers this field, which ends at byte 36, and also the ascender and
    // descender read from the same table further down.
    font.h_metrics = *hh.u16(34);

    VARLO_TRY(const auto maxp, find_table(tag("maxp")));
    {
        const Bytes t = maxp ? Bytes{b.d.subspan(maxp->offset, maxp->length)} : Bytes{};
        const auto version = t.u32(0);
        const auto glyphs = t.u16(4);
        if (!version || !glyphs || (*version != 0x00005000 && *version != 0x00010000) ||
            *glyphs == 0)
            return font_fault("NoMaxpTable");
        font.glyph_count = *glyphs;
    }

    VARLO_TRY(const auto cmap, find_table(tag("cmap")));
    if (cmap) font.cmap = read_cmap(b, *cmap);

    VARLO_TRY(const auto hmtx, find_table(tag("hmtx")));
    if (hmtx && hmtx->length >= 4u * font.h_metrics) {
        font.hmtx_offset = hmtx->offset;
        font.hmtx_length = hmtx->length;
    } else {
        font.h_metrics = 0;  // no usable advances: every glyph measures 0
    }

    // Ascender and descender: the typographic values when the font asks for
    // them, else the horizontal header's, with the OS/2 values standing in
    // for zeros. A field past the end of a short OS/2 table reads as 0.
    VARLO_TRY(const auto os2, find_table(tag("OS/2")));
    const Bytes o = os2 ? Bytes{b.d.subspan(os2->offset, os2->length)} : Bytes{};
    const std::int16_t typo_asc = o.i16(68).value_or(0), typo_desc = o.i16(70).value_or(0);
    const std::uint16_t win_asc = o.u16(74).value_or(0), win_desc = o.u16(76).value_or(0);
    // The Windows values are unsigned and may not fit 16 signed bits: a descent of 40000 becomes
    // -40000 and is held at -32768.
    auto clamp16 = [](std::int32_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
    };
    // Bit 7 of the selection flags asks for the typographic values and has a meaning from table
    // version 4 on. The length test makes the read at byte 62 valid.
    if (os2 && o.u16(0).value_or(0) >= 4 && os2->length >= 64 && (*o.u16(62) & 0x80) != 0) {
        font.ascender = typo_asc;
        font.descender = typo_desc;
    } else {
        font.ascender = *hh.i16(4);
        font.descender = *hh.i16(6);
        if (font.ascender == 0 && os2)
            font.ascender = typo_asc != 0 ? typo_asc : clamp16(win_asc);
        if (font.descender == 0 && os2)
            font.descender = typo_desc != 0 ? typo_desc : clamp16(-std::int32_t{win_desc});
    }
    return font;
}

Result<ReportFont> load_report_font(const fs::path& path) {
    VARLO_TRY(platform::FileHandle file, platform::open_read(path));
    VARLO_TRY(const std::uint64_t size, file.size());
    // No font comes near this; it bounds what a wrong setting can make us read.
    if (size > (std::uint64_t{256} << 20)) return font_fault("MalformedFont");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < data.size()) {
        // One read may return fewer bytes than asked for, so the loop goes on until the buffer is
        // full or the file ends.
        VARLO_TRY(const std::size_t n, file.read_some(data.data() + done, data.size() - done));
        if (n == 0) break;
        done += n;
    }
    // If the file turned out shorter than its reported size, the unread zeros are cut off so that
    // they are not parsed as font data.
    data.resize(done);
    return parse_report_font(std::move(data));
}

namespace {

// The code points of a UTF-8 text; a byte that begins no valid sequence is U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& f) {
    // U8_NEXT moves `i` by at least one byte even on malformed input, so the loop ends; it reports
    // such input as a negative value.
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 c;
        U8_NEXT(text.data(), i, text.size(), c);
        f(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
}

}  // namespace

// Adds the advances in font units and scales once at the end, with no kerning. Advances of 1024
// and 512 with 2048 units per em measure 1536 / 2048 * 10 = 7.5 at size 10.
float text_width(const ReportFont& font, std::string_view text, float size) {
    float units = 0;
    for_each_char(text, [&](char32_t c) { units += font.advance_of(font.glyph_of(c)); });
    return units / static_cast<float>(font.units_per_em) * size;
}

// Turns each character into its glyph number, high byte first, so glyph 37 gives 00 25. It also
// notes each glyph used in font.glyph_map, which embed_report_font needs; text encoded after the
// embedding would have neither width nor Unicode value there.
std::vector<std::uint8_t> encode_text(ReportFont& font, std::string_view text) {
    std::vector<std::uint8_t> out;
    for_each_char(text, [&](char32_t c) {
        // Control characters, line breaks and tabs among them, are drawn as spaces so that they do
        // not show up as missing glyphs.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
        const std::uint16_t glyph = font.glyph_of(c);
        // The map holds one character for each glyph; when two characters share a glyph, the later
        // one is kept.
        font.glyph_map[glyph] = c;
        out.push_back(static_cast<std::uint8_t>(glyph >> 8));
        out.push_back(static_cast<std::uint8_t>(glyph & 0xFF));
    });
    return out;
}

// Builds the map that lets a viewer turn glyph numbers back into text for copying and searching.
// An empty glyph_map gives a map without any bfchar block.
std::string to_unicode_cmap(const std::map<std::uint16_t, char32_t>& glyph_map) {
    std::string out =
        "/CIDInit /ProcSet findresource begin\n"
        "12 dict begin\n"
        "begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /VarloUnicode def\n"
        "/CMapType 2 def\n"
        "1 begincodespacerange\n"
        "<0000> <FFFF>\n"
        "endcodespacerange\n";
    // A bfchar block may hold at most 100 entries, so longer maps are split: 200 glyphs give
    // blocks of 80, 80 and 40.
    constexpr std::size_t BLOCK = 80;
    auto it = glyph_map.begin();
    std::size_t left = glyph_map.size();
    while (left > 0) {
        const std::size_t n = std::min(left, BLOCK);
        out += fmt::format("{} beginbfchar\n", n);
        for (std::size_t i = 0; i < n; ++i, ++it) {
            const char32_t c = it->second;
            std::string units;
            // Values are UTF-16, so characters from 0x10000 up need a surrogate pair: 0x1F600
            // leaves v = 0xF600, which gives D83D and DE00.
            if (c >= 0x10000) {
                const char32_t v = c - 0x10000;
                units = fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            } else {
                units = fmt::format("{:04X}", static_cast<std::uint32_t>(c));
            }
            out += fmt::format("<{:04X}> <{}>\n", it->first, units);
        }
        out += "endbfchar\n";
        left -= n;
    }
    out +=
        "endcmap\n"
        "CMapName currentdict /CMap defineresource pop\n"
        "end\n"
        "end\n";
    return out;
}

// Adds the font's objects from the inside out, file, descriptor, descendant and outer font,
// because each refers to the number of an earlier one. Call it once the page's text is encoded,
// since widths and ToUnicode cover just the glyphs in glyph_map. The result is the outer font's
// number, for the page's resources.
std::uint32_t embed_report_font(const ReportFont& font, pdf::Document& doc,
                                std::string_view font_name) {
    using pdf::Array;
    using pdf::Dict;
    using pdf::name;
    // PDF measures glyphs in thousandths of an em: with 2048 units per em, 1024 units become 500.
    const float s = 1000.0f / static_cast<float>(font.units_per_em);
    auto scaled = [s](std::int32_t v) { return static_cast<float>(v) * s; };

    // Length1 is the unpacked size of the font file and stays right when compress_streams changes
    // Length. The stream gets its own copy of the bytes, because advance_of still reads font.data
    // below.
    const std::uint32_t file = doc.add_stream(
        Dict{{"Length1", static_cast<std::int64_t>(font.data.size())}}, font.data);
    const std::uint32_t descriptor = doc.add(Dict{
        {"Type", name("FontDescriptor")},
        {"FontName", name(std::string(font_name))},
        {"Flags", 32},
        {"FontBBox",
         Array{scaled(font.x_min), scaled(font.y_min), scaled(font.x_max), scaled(font.y_max)}},
        {"ItalicAngle", 0},
        {"Ascent", scaled(font.ascender)},
        {"Descent", scaled(font.descender)},
        {"CapHeight", 700},
        {"StemV", 80},
        {"FontFile2", pdf::Ref{file}},
    });
    const std::string cmap = to_unicode_cmap(font.glyph_map);
    const std::uint32_t to_unicode =
        doc.add_stream(Dict{}, std::vector<std::uint8_t>(cmap.begin(), cmap.end()));

    // A flat list of glyph numbers, each followed by an array with its one width, such as 37
    // [500]. The map is sorted, so glyph numbers ascend.
    Array widths;
    for (const auto& [glyph, c] : font.glyph_map) {
        widths.emplace_back(static_cast<std::int64_t>(glyph));
        widths.emplace_back(Array{static_cast<float>(font.advance_of(glyph)) * s});
    }
    const std::uint32_t descendant = doc.add(Dict{
        {"Type", name("Font")},
        {"Subtype", name("CIDFontType2")},
        {"BaseFont", name(std::string(font_name))},
        {"CIDSystemInfo", Dict{{"Registry", pdf::LiteralString{"Adobe"}},
                               {"Ordering", pdf::LiteralString{"Identity"}},
                               {"Supplement", 0}}},
        {"FontDescriptor", pdf::Ref{descriptor}},
        {"CIDToGIDMap", name("Identity")},
        {"W", std::move(widths)},
    });
    // Identity-H reads the text as two-byte codes and passes them on unchanged, and the
    // descendant's identity map takes them as glyph numbers. This is what makes the output of
    // encode_text valid for this font.
    return doc.add(Dict{
        {"Type", name("Font")},
        {"Subtype", name("Type0")},
        {"BaseFont", name(std::string(font_name))},
        {"Encoding", name("Identity-H")},
        {"DescendantFonts", Array{pdf::Ref{descendant}}},
        {"ToUnicode", pdf::Ref{to_unicode}},
    });
}

// ---------------------------------------------------------------------------
// Logos.

namespace {

// Large enough for any logo, small enough that a broken file cannot ask for
// gigabytes of memory.
constexpr png_uint_32 MAX_LOGO_SIDE = 16384;
// Bounds the memory libpng may take for a single chunk to 8 MiB; the limit on the sides does not
// cover that.
constexpr png_alloc_size_t MAX_CHUNK_BYTES = 8u << 20;

// `pos` must not pass the end of `data`: read_png_bytes subtracts it from the size without a
// further check.
struct PngInput {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

// Frees libpng's structures on each way out of pdf_logo_image. It is also the error pointer given
// to libpng, so on_png_error can leave its message here, where it outlives the jump.
struct PngDecoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
    // `info` is still null when its creation failed, and is then left out of the call.
    ~PngDecoder() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// libpng requires that an error handler does not return, so this one jumps to the setjmp in
// decode_png. Longer messages are cut to fit the buffer.
extern "C" void on_png_error(png_structp png, png_const_charp text) {
    auto* d = static_cast<PngDecoder*>(png_get_error_ptr(png));
    std::snprintf(d->message, sizeof d->message, "%s", text ? text : "?");
    png_longjmp(png, 1);
}

// Warnings do not stop the decoding, so they are dropped.
extern "C" void on_png_warning(png_structp, png_const_charp) {}

extern "C" void read_png_bytes(png_structp png, png_bytep out, png_size_t len) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs only when enough bytes are left.
    if (len > in->data.size() - in->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, in->data.data() + in->pos, len);
    in->pos += len;
}

enum class PngOutcome { ok, failed, too_large };

// `rows` holds pointers into `pixels`, so `pixels` must not be resized once the rows are set.
struct DecodedPng {
    png_uint_32 width = 0, height = 0;
    int colour_type = 0;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
};

// Everything that may jump back out of libpng stays in this function, whose
// own locals have no destructors; the buffers belong to the caller.
PngOutcome decode_png(PngDecoder& d, PngInput& input, DecodedPng& out) {
    // Returns zero when first called and non-zero when on_png_error jumps back here. It has to
    // come before the libpng calls below, since an error in one of them needs this point to return
    // to.
    if (setjmp(png_jmpbuf(d.png))) return PngOutcome::failed;
    png_set_read_fn(d.png, &input, read_png_bytes);
    png_set_user_limits(d.png, MAX_LOGO_SIDE, MAX_LOGO_SIDE);
    png_set_chunk_malloc_max(d.png, MAX_CHUNK_BYTES);
    png_read_info(d.png, d.info);
    // 8-bit samples: palettes to RGB, transparency chunks to alpha, small
    // grey samples widened, 16-bit samples reduced.
    png_set_expand(d.png);
    png_set_strip_16(d.png);
    (void)png_set_interlace_handling(d.png);
    // Applies the conversions requested above, so width, colour type and row size read after this
    // call describe the converted pixels and not the file's own layout. The buffer size depends on
    // that.
    png_read_update_info(d.png, d.info);
    out.width = png_get_image_width(d.png, d.info);
    out.height = png_get_image_height(d.png, d.info);
    out.colour_type = png_get_color_type(d.png, d.info);
    out.row_bytes = png_get_rowbytes(d.png, d.info);
    if (out.colour_type != PNG_COLOR_TYPE_RGB && out.colour_type != PNG_COLOR_TYPE_RGB_ALPHA)
        return PngOutcome::ok;  // refused by the caller, before any pixel is read
    if (out.height != 0 && out.row_bytes > static_cast<std::size_t>(INT64_MAX) / out.height)
        return PngOutcome::too_large;
    out.pixels.resize(out.row_bytes * out.height);
    out.rows.resize(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y) out.rows[y] = out.pixels.data() + y * out.row_bytes;
    png_read_image(d.png, out.rows.data());
    // Reads the rest of the file after the pixels, so a PNG cut off behind its image data fails as
    // well.
    png_read_end(d.png, nullptr);
    return PngOutcome::ok;
}

}  // namespace

// Decodes a PNG and adds it to the document as an image object. PDF keeps transparency apart from
// colour, so the alpha channel becomes a grey image of its own, named by SMask. Grey images are
// refused, because the conversion in decode_png does not turn them into RGB.
Result<LogoImage> pdf_logo_image(pdf::Document& doc, std::span<const std::uint8_t> png) {
    PngDecoder d;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_png_error, on_png_warning);
    if (!d.png) return CoreError::invalid_input("PDF logo: out of memory");
    d.info = png_create_info_struct(d.png);
    if (!d.info) return CoreError::invalid_input("PDF logo: out of memory");
    // The size is tested first, since png_sig_cmp reads 8 bytes.
    if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0)
        return CoreError::invalid_input("PDF logo: not a PNG signature");

    PngInput input{png};
    DecodedPng img;
    switch (decode_png(d, input, img)) {
        case PngOutcome::failed:
            return CoreError::invalid_input(fmt::format("PDF logo: {}", d.message));
        case PngOutcome::too_large:
            return CoreError::invalid_input("PDF logo too large");
        case PngOutcome::ok:
            break;
    }
    const bool alpha = img.colour_type == PNG_COLOR_TYPE_RGB_ALPHA;
    if (img.colour_type != PNG_COLOR_TYPE_RGB && !alpha)
        return CoreError::invalid_input("PDF logo must be RGB or RGBA");

    const std::size_t pixel_count = std::size_t{img.width} * img.height;
    std::vector<std::uint8_t> colour;
    std::vector<std::uint8_t> mask;
    if (!alpha) {
        colour = std::move(img.pixels);
    } else {
        colour.resize(pixel_count * 3);
        mask.resize(pixel_count);
        // Splits four bytes into three of colour and one of alpha. Pixel 2 sits at bytes 8 to 11:
        // the first three go to colour 6 to 8, and the last to mask 2.
        for (std::size_t i = 0; i < pixel_count; ++i) {
            std::memcpy(&colour[3 * i], &img.pixels[4 * i], 3);
            mask[i] = img.pixels[4 * i + 3];
        }
    }
    using pdf::name;
    auto image_dict = [&](std::string_view space) {
        return pdf::Dict{{"Type", name("XObject")},
                         {"Subtype", name("Image")},
                         {"Width", static_cast<std::int64_t>(img.width)},
                         {"Height", static_cast<std::int64_t>(img.height)},
                         {"ColorSpace", name(std::string(space))},
                         {"BitsPerComponent", 8}};
    };
    pdf::Dict dict = image_dict("DeviceRGB");
    if (alpha) {
        // The mask is added before the colour image, whose dictionary needs the mask's number.
        const std::uint32_t smask = doc.add_stream(image_dict("DeviceGray"), std::move(mask));
        dict.set("SMask", pdf::Ref{smask});
    }
    const std::uint32_t number = doc.add_stream(std::move(dict), std::move(colour));
    // The second member is width over height: a logo of 240 by 60 gives 4.
    return LogoImage{number, static_cast<float>(img.width) / static_cast<float>(img.height)};
}

std::span<const std::uint8_t> product_logo_png() {
    return {resources::product_logo, resources::product_logo_size};
}

std::span<const std::uint8_t> brand_logo_png() {
    return {resources::brand_logo, resources::brand_logo_size};
}

// ---------------------------------------------------------------------------
// The page.

void pdf_fill_rect(ReportCanvas& canvas, float x, float y, float width, float height, Rgb colour) {
    // The fill colour stays in force for later operations, which is why each helper that fills or
    // writes sets its own. x and y name the lower left corner, with y growing upwards.
    canvas.operations.push_back({"rg", {colour.r, colour.g, colour.b}});
    canvas.operations.push_back({"re", {x, y, width, height}});
    canvas.operations.push_back({"f", {}});
}

void pdf_text(ReportCanvas& canvas, float x, float y, float size, std::string_view text,
              Rgb colour) {
    using I = std::int64_t;
    // Tm sets the position outright, so a text does not depend on where the one before it ended; y
    // is the baseline. The name F1 must match the font entry in the page's resources.
    canvas.operations.push_back({"BT", {}});
    canvas.operations.push_back({"rg", {colour.r, colour.g, colour.b}});
    canvas.operations.push_back({"Tf", {pdf::name("F1"), size}});
    canvas.operations.push_back({"Tm", {I{1}, I{0}, I{0}, I{1}, x, y}});
    canvas.operations.push_back({"Tj", {pdf::ByteString{encode_text(canvas.font, text)}}});
    canvas.operations.push_back({"ET", {}});
}

void pdf_image(ReportCanvas& canvas, std::string_view resource, float x, float y, float width,
               float height) {
    using I = std::int64_t;
    // cm alters the coordinate system for everything after it, so q saves the state and Q brings
    // it back. Without the pair, later drawing would be scaled and moved too.
    canvas.operations.push_back({"q", {}});
    // An image fills a square of side 1, so the matrix carries the wanted width and height as its
    // scale.
    canvas.operations.push_back({"cm", {width, I{0}, I{0}, height, x, y}});
    canvas.operations.push_back({"Do", {pdf::name(std::string(resource))}});
    canvas.operations.push_back({"Q", {}});
}

namespace {

constexpr Rgb INK{0.07f, 0.11f, 0.17f};
constexpr Rgb WHITE{1, 1, 1};
constexpr Rgb MUTED{0.36f, 0.41f, 0.47f};
constexpr Rgb ACCENT{0.2f, 0.49f, 0.78f};
constexpr Rgb ROW_RULE{0.86f, 0.88f, 0.91f};
constexpr Rgb BOX{0.94f, 0.96f, 0.98f};
constexpr Rgb FOOTER_RULE{0.82f, 0.85f, 0.89f};

constexpr float LEFT = 44;
// In points: a page 595 wide less a margin of 44 on both sides leaves 507.
constexpr float CONTENT_WIDTH = 507;

// A text fitted to the content width: as wide as it must be, never wider.
void fitted_text(ReportCanvas& canvas, float y, float base, std::string_view text, Rgb colour) {
    // Width grows in proportion to size, so one division is enough: a text 1014 wide at size 20 is
    // drawn at size 10. An empty text measures 0 and keeps the base size.
    const float width = text_width(canvas.font, text, base);
    const float size = width <= CONTENT_WIDTH ? base : base * CONTENT_WIDTH / width;
    pdf_text(canvas, LEFT, y, size, text, colour);
}

// The page's labels follow the interface language (the command line's is Polish).
std::string_view label(std::string_view polish) {
    return translate(polish);
}

// Places everything by fixed coordinates on a page of 595 by 842 points, measured from the lower
// left corner. Later operations cover earlier ones, so backgrounds have to be drawn before what
// lies on them.
void draw_page(ReportCanvas& c, const ShipmentReportData& data) {
    // The band reaches from 714 to 714 + 128 = 842, the top edge of the page.
    pdf_fill_rect(c, 0, 714, 595, 128, INK);
    pdf_text(c, LEFT, 789, 17, "Varlo", WHITE);
    pdf_text(c, LEFT, 753, 26, label("Raport przesyłki"), WHITE);
    pdf_fill_rect(c, LEFT, 692, 48, 3, ACCENT);
    // The white plate ends at 449 + 102 = 551, the right edge of the content; the logo on it, from
    // 455 to 545, has 6 points free on both sides.
    pdf_fill_rect(c, 449, 734, 102, 90, WHITE);
    pdf_image(c, "VarloLogo", 455, 734, 90, 90);
    fitted_text(c, 652, 20, data.archive_name, INK);

    std::string files = fmt::format("{} / {}", data.file_count, format_size(data.total_bytes));
    if (data.skipped_count > 0) {
        const std::string count[] = {std::to_string(data.skipped_count)};
        files += " (" + translate_fmt("pominięto {0}", count) + ")";
    }
    // The first column holds Polish texts that label translates while drawing. Values are drawn as
    // they stand, so the yes or no of the password row is translated here.
    const std::string rows[7][2] = {
        {"Data utworzenia", data.created_text},
        {"Pliki / rozmiar", files},
        {"Hasło", std::string(label(data.has_password ? "Tak" : "Nie"))},
        {"Szyfrowanie", data.encryption},
        {"Nazwa komputera", data.computer},
        {"Użytkownik systemu", data.user},
        {"Lokalny adres IP", data.local_ip},
    };
    // Rows are 56 points apart. The seventh ends with its rule at 558 - 336 = 222, just above the
    // box whose top is at 124 + 84 = 208; an eighth would run into the box.
    for (int i = 0; i < 7; ++i) {
        const auto step = static_cast<float>(56 * i);
        pdf_text(c, LEFT, 594 - step, 10, label(rows[i][0]), MUTED);
        fitted_text(c, 570 - step, 14, rows[i][1], INK);
        pdf_fill_rect(c, LEFT, 558 - step, CONTENT_WIDTH, 0.5f, ROW_RULE);
    }

    pdf_fill_rect(c, LEFT, 124, CONTENT_WIDTH, 84, BOX);
    pdf_text(c, 60, 184, 10, label("Suma przesyłki · SHA-256"), MUTED);
    const std::string_view sum = data.package_sha256;
    // The 64 hex digits of a SHA-256 are shown as two lines of 32. The cut counts bytes, which
    // suits digits.
    pdf_text(c, 60, 161, 11, sum.substr(0, std::min<std::size_t>(sum.size(), 32)), INK);
    // substr throws when its start lies past the end, so a shorter sum gets an empty second line.
    pdf_text(c, 60, 144, 11, sum.size() > 32 ? sum.substr(32) : std::string_view(), INK);
    pdf_fill_rect(c, LEFT, 68, CONTENT_WIDTH, 0.5f, FOOTER_RULE);
    pdf_text(c, LEFT, 47, 10, "Varlo Halvren", MUTED);
    pdf_text(c, 288, 35, 10, "1 / 1", MUTED);
}

}  // namespace

// The order matters here: the page is drawn first, which fills the font's glyph map, then the
// logos and the font become objects, and only then are the operations encoded. A failure at any
// step returns its error, and no partial PDF comes back.
Result<std::vector<std::uint8_t>> render_shipment_report(const ShipmentReportData& data,
                                                         const fs::path& font_path) {
    VARLO_TRY(ReportFont font, load_report_font(font_path));
    ReportCanvas canvas{std::move(font), {}};
    draw_page(canvas, data);

    pdf::Document doc("1.7");
    VARLO_TRY(const LogoImage product, pdf_logo_image(doc, product_logo_png()));
    VARLO_TRY(const LogoImage brand, pdf_logo_image(doc, brand_logo_png()));
    // The brand logo comes last: its height follows from the image's proportions.
    pdf_image(canvas, "HalvrenLogo", 431, 10, 120, 120 / brand.aspect);

    // Comes after the last text, because glyphs used later would be missing from the embedded
    // widths and the ToUnicode map.
    const std::uint32_t font_object = embed_report_font(canvas.font, doc);
    VARLO_TRY(const std::string content, pdf::encode_content(canvas.operations));
    const std::uint32_t contents =
        doc.add_stream(pdf::Dict{}, std::vector<std::uint8_t>(content.begin(), content.end()));
    // The page refers to its tree, so the tree's number is taken first.
    const std::uint32_t pages = doc.reserve();
    using pdf::name;
    using pdf::Ref;
    // The resource names must be the ones the drawing used: F1 in pdf_text, VarloLogo in draw_page
    // and HalvrenLogo above.
    const std::uint32_t page = doc.add(pdf::Dict{
        {"Type", name("Page")},
        {"Parent", Ref{pages}},
        {"MediaBox", pdf::Array{0, 0, 595, 842}},
        {"Contents", Ref{contents}},
        {"Resources",
         pdf::Dict{{"Font", pdf::Dict{{"F1", Ref{font_object}}}},
                   {"XObject", pdf::Dict{{"VarloLogo", Ref{product.object_number}},
                                         {"HalvrenLogo", Ref{brand.object_number}}}}}},
    });
    // Fills the number reserved before the page was added; left empty, it would make serialize
    // fail.
    doc.set(pages, pdf::Dict{{"Type", name("Pages")}, {"Kids", pdf::Array{Ref{page}}}, {"Count", 1}});
    const std::uint32_t catalog = doc.add(pdf::Dict{{"Type", name("Catalog")}, {"Pages", Ref{pages}}});
    const std::uint32_t info = doc.add(pdf::Dict{
        {"Producer", pdf::LiteralString{fmt::format("Varlo {}", PRODUCT_VERSION)}},
        {"Title", pdf::LiteralString{"Varlo - raport przesylki"}},
    });
    // Runs after the last stream is added and before serialize, whose offsets depend on the final
    // stream sizes.
    doc.compress_streams();
    return doc.serialize(Ref{catalog}, Ref{info});
}

Status write_shipment_report(const fs::path& path, const ShipmentReportData& data,
                             const fs::path& font_path) {
    // The report is rendered completely before the file is created, so a font or logo that cannot
    // be used leaves no file behind.
    VARLO_TRY(const std::vector<std::uint8_t> bytes, render_shipment_report(data, font_path));
    // Created under its final name and never over anything: an existing
    // report stays as it is.
    VARLO_TRY(platform::FileHandle file, platform::create_exclusive(path, platform::FileAccess::shared));
    VARLO_CHECK(file.write_all(bytes));
    // Syncs before closing, so that an error in getting the data to disk is reported; the result
    // of close is passed on too.
    VARLO_CHECK(file.sync());
    return file.close();
}

}  // namespace varlo
