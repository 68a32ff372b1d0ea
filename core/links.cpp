#include "core/links.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/util.h"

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

struct LinkAnswer {
    std::optional<Report> Ok;
    std::optional<std::string> Err;

    static constexpr std::string_view json_name = "LinkAnswer";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("Ok", s.Ok, json::Presence::optional);
        v.field("Err", s.Err, json::Presence::optional);
    }
};

bool is_active_action(const std::string& name) {
    return name == "/GoToR" || name == "/Launch" || name == "/JavaScript";
}

void walk(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object, unsigned depth);

// A value inside a container: a reference to another object is not followed.
void walk_member(ReportBuilder& builder, QPDF& document, QPDFObjectHandle value,
                 unsigned depth) {
    if (value.isIndirect()) return;
    walk(builder, document, value, depth);
}

void walk_dictionary(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& dict,
                     unsigned depth) {
    QPDFObjectHandle action = dict.getKey("/S");
    if (!action.isIndirect() && action.isName() && is_active_action(action.getName()))
        add_note(builder, NOTE_PDF_ACTIVE);
    for (auto& [key, value] : dict.ditems()) {
        if (key == "/URI") {
            // The one reference followed, one hop, through the document's
            // object table; one that does not resolve is null, not a string.
            QPDFObjectHandle uri = value;
            std::string text;
            if (uri.isString() && uri.getValueAsUTF8(text)) add_link(builder, text, SOURCE_PDF_URI);
        }
        walk_member(builder, document, value, depth + 1);
    }
}

void walk(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object, unsigned depth) {
    if (depth > PDF_MAX_DEPTH) {
        add_note(builder, NOTE_PDF_DEPTH);
        return;
    }
    if (object.isString()) {
        std::string text;
        if (object.getValueAsUTF8(text)) find_urls(builder, text, SOURCE_PDF_OBJECT);
    } else if (object.isArray()) {
        for (QPDFObjectHandle& item : object.aitems()) walk_member(builder, document, item, depth + 1);
    } else if (object.isStream()) {
        // Only the stream's dictionary; its content is not read here.
        QPDFObjectHandle dict = object.getDict();
        walk(builder, document, dict, depth + 1);
    } else if (object.isDictionary()) {
        walk_dictionary(builder, document, object, depth);
    }
}

// Runs a step that uses the PDF reader; its exceptions end at this boundary.
template <class F>
Status guarded(F&& step) {
    try {
        step();
        return {};
    } catch (const std::exception& e) {
        return pdf_error(e.what());
    } catch (...) {
        return pdf_error("nieznany błąd czytnika PDF");
    }
}

}  // namespace

Report ReportBuilder::finish() {
    Report out = std::move(report_);
    report_ = Report{};
    taken_.clear();
    total_ = 0;
    return out;
}

void add_link(ReportBuilder& builder, std::string_view target, std::string_view source) {
    if (target.empty()) return;
    std::string mended;
    if (!is_valid_utf8(target)) {
        mended = utf8_lossy(target);
        target = mended;
    }
    if (builder.taken_.contains(target)) return;
    if (builder.report_.links.size() < REPORT_MAX_LINKS && target.size() <= REPORT_MAX_TARGET &&
        builder.total_ + target.size() <= REPORT_MAX_TOTAL) {
        builder.total_ += target.size();
        builder.taken_.emplace(target);
        builder.report_.links.push_back(Link{std::string(target), std::string(source)});
        return;
    }
    // Not taken: a later, shorter target may still fit.
    add_note(builder, NOTE_REPORT_LIMIT);
}

void add_note(ReportBuilder& builder, std::string_view text) {
    auto& notes = builder.report_.notes;
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.emplace_back(text);
}

void find_urls(ReportBuilder& builder, std::string_view text, std::string_view source) {
    if (text.empty()) return;
    // Every address found must be valid UTF-8 for the report to be written.
    std::string mended;
    if (!is_valid_utf8(text)) {
        mended = utf8_lossy(text);
        text = mended;
    }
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
            if (next[k] != std::string::npos && next[k] < p) next[k] = lower.find(URL_PREFIXES[k], p);
            start = std::min(start, next[k]);
        }
        if (start == std::string::npos) break;
        std::size_t end = start;
        for (std::size_t i = start; i < text.size() && !ends_address(text, i);) end = i;
        add_link(builder, text.substr(start, end - start), source);
        p = std::max(end, start + 1);
    }
}

Status walk_pdf_object(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object,
                       unsigned depth) {
    return guarded([&] { walk(builder, document, object, depth); });
}

Status walk_pdf_document(ReportBuilder& builder, std::span<const std::uint8_t> pdf) {
    return guarded([&] {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("dokument", reinterpret_cast<const char*>(pdf.data()),
                                   pdf.size());
        for (QPDFObjectHandle& object : document.getAllObjects())
            walk(builder, document, object, 0);
    });
}

std::vector<std::uint16_t> utf16_units_by_stride(std::span<const std::uint8_t> bytes,
                                                 std::size_t stride) {
    std::vector<std::uint16_t> units;
    if (stride < 2) return units;
    units.reserve(bytes.size() / stride);
    for (std::size_t i = 0; bytes.size() - i >= stride; i += stride)
        units.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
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
