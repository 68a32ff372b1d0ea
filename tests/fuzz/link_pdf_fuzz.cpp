// Fuzzes the link worker's PDF analysis over the bytes as a document: the
// object walk, the stream counts that keep both readers from decoding past
// the cap, and the text pass. The cap and the page count are far below the
// worker's own, so that poppler's text of a page, slow on garbage by design
// and bounded in the worker by its time limit, stays short here. It can still
// take seconds: where qpdf and poppler read a damaged page dictionary apart,
// poppler's page may name a stream the cap check was never asked about (the
// fuzz script counts an input as a hang only after 120 s).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "core/services/links.h"
#include "gui/linkscan.h"
#include "gui/linkscan_pdf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // What both readers set up once per process, as the worker does first.
    varlo::linkscan_pdf::warm_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const varlo::linkscan_pdf::Limits limits{varlo::gui::LINK_PDF_MAX_OBJECTS, 4, 65536};
    varlo::ReportBuilder builder;
    std::string error;
    const varlo::linkscan_pdf::Outcome outcome =
        varlo::linkscan_pdf::analyse(builder, data, size, limits, varlo::gui::LINK_NOTE_PAGE_TEXT.data(),
                                     varlo::gui::LINK_NOTE_PAGES.data(), error);
    // A reader's failure always says what it was.
    if (outcome == varlo::linkscan_pdf::Outcome::reader_error && error.empty()) std::abort();
    const varlo::Report report = builder.finish();
    if (report.links.size() > varlo::REPORT_MAX_LINKS) std::abort();
    std::unordered_set<std::string> targets;
    for (const varlo::Link& l : report.links)
        if (l.target.empty() || !targets.insert(l.target).second) std::abort();
    std::unordered_set<std::string> notes(report.notes.begin(), report.notes.end());
    if (notes.size() != report.notes.size()) std::abort();
    return 0;
}
