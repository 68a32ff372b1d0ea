#include "gui/linkscan_pdf.h"

#include <cstdint>
#include <exception>
#include <string>
#include <memory>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "core/links_pdf.h"

namespace varlo::linkscan_pdf {

namespace {

void silent(const std::string&, void*) {}

std::string utf8_of(const poppler::ustring& text) {
    return utf8_of_utf16_units(reinterpret_cast<const std::uint16_t*>(text.data()), text.size());
}


// A one-page PDF with a line of text, its cross-reference table exact.
std::string tiny_pdf() {
    const std::string content = "BT /F1 12 Tf 10 20 Td (www.a.pl) Tj ET";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 5; ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        std::string n = std::to_string(off);
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

Outcome analyse(ReportBuilder& builder, const std::uint8_t* pdf, std::size_t size,
                std::size_t max_objects, std::size_t max_pages, const char* note_failed_page,
                const char* note_page_limit, std::string& error) {
    std::size_t page_count = 0;
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("dokument", reinterpret_cast<const char*>(pdf), size);
        std::vector<QPDFObjectHandle> objects = document.getAllObjects();
        if (objects.size() > max_objects) return Outcome::too_many_objects;
        for (QPDFObjectHandle& object : objects)
            if (!pdf_walk::object(builder, document, object, 0, error)) return Outcome::reader_error;
        page_count = document.getAllPages().size();
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) return Outcome::needs_password;
        error = e.what();
        return Outcome::reader_error;
    } catch (const std::exception& e) {
        error = e.what();
        return Outcome::reader_error;
    } catch (...) {
        error = "nieznany błąd czytnika PDF";
        return Outcome::reader_error;
    }

    poppler::set_debug_error_function(silent, nullptr);
    // Poppler reads from the caller's bytes, which outlive it here.
    std::unique_ptr<poppler::document> text_reader(
        size <= static_cast<std::size_t>(INT32_MAX)
            ? poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf),
                                                    static_cast<int>(size))
            : nullptr);
    if (text_reader && text_reader->is_locked()) text_reader.reset();
    const std::size_t searched = page_count < max_pages ? page_count : max_pages;
    for (std::size_t i = 0; i < searched; ++i) {
        std::unique_ptr<poppler::page> page(
            text_reader && static_cast<int>(i) < text_reader->pages()
                ? text_reader->create_page(static_cast<int>(i))
                : nullptr);
        if (!page) {
            add_note(builder, note_failed_page);
            continue;
        }
        find_urls(builder, utf8_of(page->text()), "PDF — strona " + std::to_string(i + 1));
    }
    if (page_count > max_pages) add_note(builder, note_page_limit);
    return Outcome::ok;
}

void warm_up() {
    const std::string pdf = tiny_pdf();
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("start", pdf.data(), pdf.size());
        (void)document.getAllObjects();
        (void)document.getAllPages();
    } catch (...) {
    }
    poppler::set_debug_error_function(silent, nullptr);
    std::unique_ptr<poppler::document> d(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!d) return;
    std::unique_ptr<poppler::page> page(d->create_page(0));
    if (page) (void)utf8_of(page->text());
}

}  // namespace varlo::linkscan_pdf
