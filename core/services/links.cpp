#include "core/services/links.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/util.h"
#include "core/container/container.h"

namespace varlo {

namespace {

constexpr std::array<std::string_view, 5> URL_PREFIXES = {"https://", "http://", "ftp://",
                                                          "mailto:", "www."};

// Whether an address ends at text[i] (valid UTF-8): Unicode white space,
// NUL, a quotation mark, an apostrophe or an angle bracket. `i` moves past
// the character looked at.
bool ends_address(std::string_view text, std::size_t& i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        switch (c) {
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case ' ':
            case '\0':
            case '"':
            case '\'':
            case '<':
            case '>':
                return true;
            default:
                return false;
        }
    }
    UChar32 cp = 0;
    std::int32_t at = static_cast<std::int32_t>(i);
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), cp);
    i = static_cast<std::size_t>(at);
    return cp >= 0 && u_isUWhiteSpace(cp);
}

// The text itself when it is valid UTF-8, else its copy in `storage` with
// U+FFFD for each byte that begins no well-formed sequence: white space is
// then found reliably and every report can be written.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
    if (is_valid_utf8(text)) return text;
    storage = utf8_lossy(text);
    return storage;
}

struct LinkAnswer {
    std::optional<Report> Ok;
    std::optional<std::string> Err;

    static constexpr std::string_view json_name = "LinkAnswer";
    // The answer holds exactly one of its two keys and nothing else.
    static constexpr bool json_closed = true;
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("Ok", s.Ok, json::Presence::optional);
        v.field("Err", s.Err, json::Presence::optional);
    }
};

}  // namespace

Report ReportBuilder::finish() {
    Report out = std::move(report_);
    report_ = Report{};
    taken_.clear();
    total_ = 0;
    return out;
}

void ReportBuilder::offer(std::string_view target, std::string_view source) {
    if (target.empty() || taken_.contains(target)) return;
    if (report_.links.size() < REPORT_MAX_LINKS && target.size() <= REPORT_MAX_TARGET &&
        total_ + target.size() <= REPORT_MAX_TOTAL) {
        total_ += target.size();
        taken_.emplace(target);
        report_.links.push_back(Link{std::string(target), std::string(source)});
        return;
    }
    // Not taken: a later, shorter target may still fit.
    add_note(*this, NOTE_REPORT_LIMIT);
}

void add_link(ReportBuilder& builder, std::string_view target, std::string_view source) {
    std::string mended;
    builder.offer(valid_utf8(target, mended), source);
}

void add_note(ReportBuilder& builder, std::string_view text) {
    auto& notes = builder.report_.notes;
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.emplace_back(text);
}

void find_urls(ReportBuilder& builder, std::string_view text, std::string_view source) {
    if (text.empty()) return;
    std::string mended;
    text = valid_utf8(text, mended);
    // Lower-casing ASCII letters keeps every byte position.
    const std::string lower = ascii_lower(text);
    // The next position of each prefix, searched again only once passed: a
    // fresh search from every position would be quadratic on a text with many
    // matches of one prefix and a far match of another.
    std::array<std::size_t, URL_PREFIXES.size()> next{};
    for (std::size_t k = 0; k < URL_PREFIXES.size(); ++k) next[k] = lower.find(URL_PREFIXES[k]);
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t start = std::string::npos;
        for (std::size_t k = 0; k < URL_PREFIXES.size(); ++k) {
            if (next[k] != std::string::npos && next[k] < p)
                next[k] = lower.find(URL_PREFIXES[k], p);
            start = std::min(start, next[k]);
        }
        if (start == std::string::npos) break;
        std::size_t end = start;
        for (std::size_t i = start; i < text.size() && !ends_address(text, i);) end = i;
        builder.offer(text.substr(start, end - start), source);
        p = std::max(end, start + 1);
    }
}

Status walk_pdf_object(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object,
                       unsigned depth) {
    std::string error;
    if (!pdf_walk::object(builder, document, object, depth, error)) return pdf_error(error);
    return {};
}

Status walk_pdf_document(ReportBuilder& builder, std::span<const std::uint8_t> pdf) {
    std::string error;
    if (!pdf_walk::document(builder, pdf.data(), pdf.size(), error)) return pdf_error(error);
    return {};
}

std::string utf8_of_utf16_units(const std::uint16_t* units, std::size_t count) {
    return utf8_of_utf16({units, count});
}

std::vector<std::uint16_t> utf16_units_by_stride(std::span<const std::uint8_t> bytes,
                                                 std::size_t stride) {
    std::vector<std::uint16_t> units;
    if (stride < 2) return units;
    units.reserve(bytes.size() / stride);
    for (std::size_t i = 0; bytes.size() - i >= stride; i += stride)
        units.push_back(get_u16(&bytes[i]));
    return units;
}

CoreError pdf_error(std::string_view what) {
    return CoreError::invalid_input("PDF: " + utf8_lossy(what));
}

std::string write_link_answer(const Result<Report>& answer) {
    LinkAnswer out;
    if (answer)
        out.Ok = *answer;
    else
        out.Err = answer.error().message();
    return json::write(out);
}

Result<Report> read_link_answer(std::string_view text) {
    VARLO_TRY(LinkAnswer answer, json::read<LinkAnswer>(text));
    if (answer.Ok && !answer.Err) return std::move(*answer.Ok);
    if (answer.Err && !answer.Ok) return CoreError::invalid_input(std::move(*answer.Err));
    return CoreError::invalid_input("odpowiedź analizy linków ma mieć jedno pole: Ok albo Err");
}

}  // namespace varlo
