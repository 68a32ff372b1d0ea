// The report's font reader on any bytes: a font it accepts must answer every
// lookup, measure and draw text and embed into a document that serialises,
// all without reading outside the data.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/services/pdf_report.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_report_font(std::vector<std::uint8_t>(data, data + size));
    if (!parsed) {
        const std::string& text = parsed.error().detail_text();
        if (parsed.error().kind() != ErrorKind::invalid_input || !text.starts_with("PDF font: "))
            std::abort();
        return 0;
    }
    ReportFont font = std::move(parsed).value();
    // Characters of every lookup path: ASCII, Polish letters, the last BMP
    // values, beyond the BMP and past the last scalar value.
    constexpr std::string_view TEXT =
        "Az 09\t\u0142\u017b\u0451\u20ac\uFFFD\uFFFF\U0001F600\U0010FFFF";
    for (char32_t c : {U'\0', U'A', U'\uFFFF', U'\U0001F600', U'\U0010FFFF', char32_t{0x110000},
                       char32_t{0xFFFFFFFF}})
        (void)font.advance_of(font.glyph_of(c));
    for (std::uint32_t g : {0u, 1u, 0xFFFEu, 0xFFFFu}) (void)font.advance_of(static_cast<std::uint16_t>(g));
    const float width = text_width(font, TEXT, 20);
    if (!(width >= 0)) std::abort();
    if (encode_text(font, TEXT).size() != 2 * 14) std::abort();
    pdf::Document doc("1.7");
    const std::uint32_t type0 = embed_report_font(font, doc);
    auto bytes = doc.serialize(pdf::Ref{type0}, pdf::Ref{type0});
    if (!bytes) std::abort();
    return 0;
}
