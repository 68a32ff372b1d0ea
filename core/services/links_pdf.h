// The PDF side of link analysis, compiled apart as C++17: libqpdf 11's
// headers do not build as C++20 with clang 14 (JSON.hh holds a vector of its
// own, still incomplete type). This header and its source therefore use
// nothing newer than C++17, and no exception of the PDF reader leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class QPDF;
class QPDFObjectHandle;

namespace varlo {

class ReportBuilder;

// The PDF walk goes down to this depth and no further.
inline constexpr unsigned PDF_MAX_DEPTH = 48;

inline constexpr std::string_view NOTE_PDF_DEPTH =
    "Osiągnięto limit zagnieżdżenia PDF; analiza jest niepełna.";
inline constexpr std::string_view NOTE_PDF_ACTIVE =
    "PDF zawiera akcje aktywne lub odwołania do plików; nie zostały uruchomione.";
inline constexpr std::string_view SOURCE_PDF_URI = "PDF /URI";
inline constexpr std::string_view SOURCE_PDF_OBJECT = "PDF — obiekt";

// The builder's operations, as core/services/links.h declares them.
void add_link(ReportBuilder& builder, std::string_view target, std::string_view source);
void add_note(ReportBuilder& builder, std::string_view text);
void find_urls(ReportBuilder& builder, std::string_view text, std::string_view source);
// UTF-16 code units as UTF-8, decoded as core/base/util.h's utf8_of_utf16 does.
std::string utf8_of_utf16_units(const std::uint16_t* units, std::size_t count);

namespace pdf_walk {

// Walks one object (see walk_pdf_object); false with the PDF reader's
// message in `error` when the reader failed.
bool object(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object, unsigned depth,
            std::string& error);

// Reads a PDF from memory and walks every object of it at depth 0 (see
// walk_pdf_document); false with the reader's message in `error`.
bool document(ReportBuilder& builder, const std::uint8_t* pdf, std::size_t size,
              std::string& error);

}  // namespace pdf_walk
}  // namespace varlo
