// The link worker's PDF readers: libqpdf for the objects, poppler for the
// text of the pages. Compiled as C++17 like the core's PDF walk (libqpdf
// 11's headers do not build as C++20 with clang 14): nothing newer here, and
// no exception of either reader leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varlo {
class ReportBuilder;
}

namespace varlo::linkscan_pdf {

enum class Outcome { ok, reader_error, needs_password, too_many_objects };

// What one document may cost the readers.
struct Limits {
    std::size_t max_objects;
    std::size_t max_pages;
    // The most any one stream may decode to.
    std::size_t stream_bytes;
};

// Walks every object in object-number order, then searches the text of the
// first `max_pages` pages (each under the source "PDF — strona N"), adding
// the notes of a failed page text and of the page limit. Neither reader
// decodes a stream past `stream_bytes`: an object stream that would is the
// reader's error, a page whose text would read one is a failed page.
// `error` holds the reader's message for reader_error.
Outcome analyse(ReportBuilder& builder, const std::uint8_t* pdf, std::size_t size, const Limits& limits,
                const char* note_failed_page, const char* note_page_limit, std::string& error);

// Runs both readers once on a tiny document made here: each loads what it
// needs on first use (poppler its character conversion modules) while files
// can still be opened.
void warm_up();

}  // namespace varlo::linkscan_pdf
