// Fuzzes link analysis: the address finder over the bytes as text, the PDF
// reader and object walk over the same bytes as a document, the UTF-16 unit
// split, and the worker's answer written and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/services/links.h"

namespace {

// What every report must keep to, whatever the input.
void check_limits(const varlo::Report& r) {
    if (r.links.size() > varlo::REPORT_MAX_LINKS) std::abort();
    std::unordered_set<std::string> seen;
    std::uint64_t total = 0;
    for (const varlo::Link& l : r.links) {
        if (l.target.empty() || l.target.size() > varlo::REPORT_MAX_TARGET) std::abort();
        if (!seen.insert(l.target).second) std::abort();
        total += l.target.size();
    }
    if (total > varlo::REPORT_MAX_TOTAL) std::abort();
    std::unordered_set<std::string> notes(r.notes.begin(), r.notes.end());
    if (notes.size() != r.notes.size()) std::abort();
}

// The answer reads back as what was written.
void check_answer(const varlo::Result<varlo::Report>& answer) {
    auto back = varlo::read_link_answer(varlo::write_link_answer(answer));
    if (answer.ok() != back.ok()) std::abort();
    if (answer.ok() && !(*back == *answer)) std::abort();
    if (!answer.ok() && back.error().message() != answer.error().message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    varlo::ReportBuilder from_text;
    varlo::find_urls(from_text, text, "Tekst");
    const auto units = varlo::utf16_units_by_stride(bytes, 2);
    if (units.size() != size / 2) std::abort();
    varlo::Report report = from_text.finish();
    check_limits(report);
    check_answer(report);

    varlo::ReportBuilder from_pdf;
    const varlo::Status walked = varlo::walk_pdf_document(from_pdf, bytes);
    if (!walked) {
        if (!walked.error().message().starts_with("PDF: ")) std::abort();
        check_answer(walked.error().clone());
        return 0;
    }
    report = from_pdf.finish();
    check_limits(report);
    check_answer(report);
    return 0;
}
