// The shipment report: a one-page PDF that the sender keeps as proof of what
// was sent. Holds the small PDF object model and writer it is built with, the
// TrueType/OpenType reader of the embedded font, the conversion of the PNG
// logos into image objects, and the drawing of the page itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace varlo {

namespace fs = std::filesystem;

// The font that draws the report (a build setting: any TrueType or OpenType
// file whose licence allows embedding) and the PostScript name it is given
// in the document.
inline constexpr std::string_view REPORT_FONT_PATH = VARLO_REPORT_FONT;
inline constexpr std::string_view REPORT_FONT_NAME = VARLO_REPORT_FONT_NAME;

namespace pdf {

// A reference to an indirect object (generation 0).
struct Ref {
    std::uint32_t number = 0;
    bool operator==(const Ref&) const = default;
};
struct Name {
    std::string text;
    bool operator==(const Name&) const = default;
};
// A string written in the literal form "( ... )".
struct LiteralString {
    std::string bytes;
    bool operator==(const LiteralString&) const = default;
};

class Object;

// A dictionary that keeps its keys in the order they were first set.
class Dict {
public:
    Dict() = default;
    Dict(std::initializer_list<std::pair<std::string, Object>> entries);
    // Replaces the value of an existing key in place, else appends the key.
    void set(std::string key, Object value);
    const Object* get(std::string_view key) const;
    std::size_t size() const { return keys_.size(); }
    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<Object>& values() const { return values_; }

private:
    std::vector<std::string> keys_;
    std::vector<Object> values_;
};

using Array = std::vector<Object>;

// A direct PDF value. Reals are 32-bit floats, written in their shortest
// round-trip decimal form.
class Object {
public:
    using Value = std::variant<std::monostate, bool, std::int64_t, float, Name, LiteralString,
                               Array, Dict, Ref>;
    Object() = default;
    Object(bool v) : v_(v) {}
    Object(int v) : v_(std::int64_t{v}) {}
    Object(std::int64_t v) : v_(v) {}
    Object(std::uint32_t v) : v_(std::int64_t{v}) {}
    Object(float v) : v_(v) {}
    Object(Name v) : v_(std::move(v)) {}
    Object(LiteralString v) : v_(std::move(v)) {}
    Object(Array v) : v_(std::move(v)) {}
    Object(Dict v) : v_(std::move(v)) {}
    Object(Ref v) : v_(v) {}
    const Value& value() const { return v_; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&v_);
    }

private:
    Value v_;
};

inline Name name(std::string text) {
    return Name{std::move(text)};
}

struct Stream {
    Dict dict;
    std::vector<std::uint8_t> data;
};

// A document under construction: numbered objects handed out from 1.
class Document {
public:
    explicit Document(std::string version) : version_(std::move(version)) {}

    // Takes the next number without an object yet (set() fills it later).
    std::uint32_t reserve();
    void set(std::uint32_t number, Object object);
    std::uint32_t add(Object object);
    // A stream under the next number; /Length follows the creator's keys.
    std::uint32_t add_stream(Dict dict, std::vector<std::uint8_t> data);

    // Deflates (zlib, level 9) every stream without a /Filter; the result
    // replaces the content only when it is more than 19 bytes shorter, and
    // then /Length changes and /Filter /FlateDecode follows it.
    void compress_streams();
    // The whole file: header, objects in number order, cross-reference
    // table and a trailer naming the catalog and the information dictionary.
    Result<std::vector<std::uint8_t>> serialize(Ref root, Ref info) const;

    std::size_t size() const { return objects_.size(); }
    // The object or stream under a number, or null.
    const std::variant<Object, Stream>* find(std::uint32_t number) const;

private:
    std::string version_;
    std::vector<std::optional<std::variant<Object, Stream>>> objects_;
};

// The shortest decimal that reads back as the same 32-bit value, without an
// exponent and without a fraction when whole; nothing for NaN or infinity.
std::optional<std::string> format_real(float value);

// One operation of a content stream: operands, then the operator.
struct ByteString {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ByteString&) const = default;
};
using Operand = std::variant<std::int64_t, float, Name, ByteString>;
struct Operation {
    std::string op;
    std::vector<Operand> operands;
};

// The content stream text: operations separated by a line feed, each
// operand followed by one space; byte strings in upper-case hexadecimal.
// invalid_input for a real that has no decimal form.
Result<std::string> encode_content(std::span<const Operation> operations);

}  // namespace pdf

// ---------------------------------------------------------------------------
// The embedded font.

// One Unicode character-to-glyph subtable of the font (format 4 or 12).
struct CmapSubtable {
    std::uint16_t format = 0;
    std::size_t offset = 0;  // in the font data
    std::size_t length = 0;  // never past the end of the character map table
};

struct ReportFont {
    std::vector<std::uint8_t> data;  // the font file exactly as read
    std::uint16_t units_per_em = 0;
    std::int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    std::int16_t ascender = 0, descender = 0;
    std::vector<CmapSubtable> cmap;
    // The horizontal metrics table (length 0 when the font has none usable).
    std::size_t hmtx_offset = 0;
    std::size_t hmtx_length = 0;
    std::uint16_t h_metrics = 0;  // long metrics records
    std::uint16_t glyph_count = 0;
    // Glyphs drawn so far and the character each stands for; filled by encode_text.
    std::map<std::uint16_t, char32_t> glyph_map;

    // The glyph of a character; 0 when no Unicode subtable covers it.
    std::uint16_t glyph_of(char32_t c) const;
    // The advance width in design units; 0 when the font gives none.
    std::uint16_t advance_of(std::uint16_t glyph) const;
};

// Parses a TrueType or OpenType font, or the first face of a collection.
// Every offset and length is checked against the data; a bad file gives
// invalid_input "PDF font: {fault}".
Result<ReportFont> parse_report_font(std::vector<std::uint8_t> data);
// Reads and parses the font file (io when it cannot be read).
Result<ReportFont> load_report_font(const fs::path& path = fs::path(REPORT_FONT_PATH));

// The width of the text at `size` points, every character measured as it is.
float text_width(const ReportFont& font, std::string_view text, float size);
// The text as big-endian 16-bit glyph numbers (control characters drawn as
// spaces); every glyph used is recorded with its character.
std::vector<std::uint8_t> encode_text(ReportFont& font, std::string_view text);
// The CMap text of the ToUnicode stream over the recorded glyphs.
std::string to_unicode_cmap(const std::map<std::uint16_t, char32_t>& glyph_map);
// Adds the font file, descriptor, ToUnicode map, descendant font and Type0
// font; returns the number of the Type0 font.
std::uint32_t embed_report_font(const ReportFont& font, pdf::Document& document,
                                std::string_view font_name = REPORT_FONT_NAME);

// ---------------------------------------------------------------------------
// Logos.

struct LogoImage {
    std::uint32_t object_number = 0;
    float aspect = 0;  // width / height in pixels
};

// Decodes a PNG (8-bit samples; palette and transparency expanded) and adds
// the image, after its soft mask when it has alpha. Greyscale is refused.
Result<LogoImage> pdf_logo_image(pdf::Document& document, std::span<const std::uint8_t> png);

// The two built-in pictures.
std::span<const std::uint8_t> product_logo_png();
std::span<const std::uint8_t> brand_logo_png();

// ---------------------------------------------------------------------------
// The page.

struct ShipmentReportData {
    std::string archive_name;
    std::string created_text;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    // Chosen files and folders that could not be packed; shown beside the
    // file count when there are any.
    std::uint64_t skipped_count = 0;
    bool has_password = false;
    std::string encryption;
    std::string computer;
    std::string user;
    std::string local_ip;
    std::string package_sha256;
};

struct Rgb {
    float r, g, b;
};

// The page being drawn: its font and its operations in drawing order.
struct ReportCanvas {
    ReportFont font;
    std::vector<pdf::Operation> operations;
};

void pdf_fill_rect(ReportCanvas& canvas, float x, float y, float width, float height, Rgb colour);
void pdf_text(ReportCanvas& canvas, float x, float y, float size, std::string_view text,
              Rgb colour);
void pdf_image(ReportCanvas& canvas, std::string_view resource, float x, float y, float width,
               float height);

// The whole report file in memory, built with the font at `font_path`.
Result<std::vector<std::uint8_t>> render_shipment_report(
    const ShipmentReportData& data, const fs::path& font_path = fs::path(REPORT_FONT_PATH));

// Builds the report and creates it at `path` as a new file (io when anything
// exists there), written whole and flushed. A font that cannot be loaded
// fails before anything is created.
Status write_shipment_report(const fs::path& path, const ShipmentReportData& data,
                             const fs::path& font_path = fs::path(REPORT_FONT_PATH));

}  // namespace varlo
