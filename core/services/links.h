// Link analysis records: the web, mail and file addresses that a document
// contains, found without opening or following any of them. The worker
// process fills a `Report` through a `ReportBuilder` under fixed limits and
// hands it to the window program as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/links_pdf.h"

namespace varlo {

// Limits of one report.
inline constexpr std::size_t REPORT_MAX_LINKS = 256;
inline constexpr std::size_t REPORT_MAX_TARGET = 65536;     // bytes of UTF-8
inline constexpr std::uint64_t REPORT_MAX_TOTAL = 1048576;  // bytes of all targets
inline constexpr std::string_view NOTE_REPORT_LIMIT =
    "Osiągnięto limit raportu; część adresów pominięto.";

struct Link {
    std::string target;  // the address exactly as found
    std::string source;  // where it was found ("PDF /URI", "Tekst", ...)

    bool operator==(const Link&) const = default;
    static constexpr std::string_view json_name = "Link";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("target", s.target, json::Presence::required);
        v.field("source", s.source, json::Presence::required);
    }
};

struct Report {
    std::vector<Link> links;         // in the order found
    std::vector<std::string> notes;  // each at most once, in the order added

    bool operator==(const Report&) const = default;
    static constexpr std::string_view json_name = "Report";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("links", s.links, json::Presence::required);
        v.field("notes", s.notes, json::Presence::required);
    }
};

// Fills one report; only add_link and add_note change it.
class ReportBuilder {
public:
    const Report& report() const { return report_; }
    // Sum of the byte lengths of the accepted targets.
    std::uint64_t total() const { return total_; }
    // The report; the builder is empty afterwards.
    Report finish();

private:
    friend void add_link(ReportBuilder&, std::string_view, std::string_view);
    friend void add_note(ReportBuilder&, std::string_view);
    friend void find_urls(ReportBuilder&, std::string_view, std::string_view);

    // add_link for a target already known to be valid UTF-8.
    void offer(std::string_view target, std::string_view source);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    Report report_;
    std::unordered_set<std::string, Hash, std::equal_to<>> taken_;
    std::uint64_t total_ = 0;
};

// Offers one address. Empty and already taken targets are ignored; one over
// the limits adds the limit note instead (a later, shorter one may still fit).
// Invalid UTF-8 is stored with U+FFFD in its place.
void add_link(ReportBuilder& builder, std::string_view target, std::string_view source);

// Adds the note unless the same text is already there.
void add_note(ReportBuilder& builder, std::string_view text);

// Offers every address in the text: from each of "https://", "http://",
// "ftp://", "mailto:" and "www." (ASCII letters in any case) up to white
// space, NUL, '"', '\'', '<' or '>'. Linear in the text's length.
void find_urls(ReportBuilder& builder, std::string_view text, std::string_view source);

// Walks one object of a PDF document (the document resolves /URI references):
// strings are searched for addresses, /URI values offered whole, active
// actions noted, containers walked down to PDF_MAX_DEPTH. No reference other
// than a /URI value is followed. The PDF reader's failures become pdf_error.
Status walk_pdf_object(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object,
                       unsigned depth);

// Reads a PDF from memory (its warnings suppressed) and walks every object of
// it at depth 0; a document the reader refuses gives pdf_error.
Status walk_pdf_document(ReportBuilder& builder, std::span<const std::uint8_t> pdf);

// 16-bit units taken little-endian from the first two bytes of each whole
// chunk of `stride` bytes; trailing bytes that fill no chunk are ignored.
// A stride below 2 gives no units.
std::vector<std::uint16_t> utf16_units_by_stride(std::span<const std::uint8_t> bytes,
                                                 std::size_t stride);

// An error of the PDF reader: invalid_input "PDF: {what}".
CoreError pdf_error(std::string_view what);

// The worker's whole answer: {"Ok": report} or {"Err": text}, compact.
std::string write_link_answer(const Result<Report>& answer);
// The answer read back; an "Err" gives invalid_input with its text.
Result<Report> read_link_answer(std::string_view text);

}  // namespace varlo
