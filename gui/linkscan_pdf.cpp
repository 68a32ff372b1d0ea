#include "gui/linkscan_pdf.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include "core/services/links_pdf.h"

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

// Counts a stream's decoded bytes and ends the decoding once they pass the
// cap, so a small compressed stream is never inflated whole.
class CapSink final : public Pipeline {
public:
    explicit CapSink(std::size_t cap) : Pipeline("limit", nullptr), cap_(cap) {}
    void write(unsigned char const*, size_t len) override {
        count_ += len;
        if (count_ > cap_) {
            over_ = true;
            throw std::length_error("limit");
        }
    }
    void finish() override {}
    bool over() const { return over_; }

private:
    std::size_t cap_;
    std::size_t count_ = 0;
    bool over_ = false;
};

// Whether the stream decodes to more than `cap` bytes. A stream without a
// filter is its own bytes, which the document bounds; one that fails to
// decode for any other reason is left to the reader that reads it.
bool decodes_past(QPDFObjectHandle stream, std::size_t cap) {
    if (!stream.getDict().hasKey("/Filter")) return false;
    CapSink sink(cap);
    try {
        stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (...) {
    }
    return sink.over();
}

std::string object_name(QPDFObjGen id) {
    return std::to_string(id.getObj()) + " " + std::to_string(id.getGen()) + " R";
}

// Every object stream the cross-reference table points into, checked before
// the reader unpacks any of them whole. True with the message when one passes
// the cap.
bool object_stream_past(QPDF& document, std::size_t cap, std::string& error) {
    std::set<int> checked;
    for (const auto& entry : document.getXRefTable()) {
        if (entry.second.getType() != 2) continue;
        const int number = entry.second.getObjStreamNumber();
        if (!checked.insert(number).second) continue;
        QPDFObjectHandle stream = document.getObjectByID(number, 0);
        if (stream.isStream() && decodes_past(stream, cap)) {
            error = "strumień obiektów " + object_name(stream.getObjGen()) + " po rozpakowaniu przekracza " +
                    std::to_string(cap) + " bajtów";
            return true;
        }
    }
    return false;
}

// Whether the text of the page would make poppler decode a stream past the
// cap: its contents, everything its resources name (form XObjects and their
// own resources, fonts, their files and maps, graphics states, patterns) and
// its annotations' appearances. Pictures are never decoded for text, and no
// link back up the page tree (/Parent, an annotation's /P) is followed.
// `verdicts` keeps each stream's answer across pages.
bool page_past(QPDFObjectHandle page, std::size_t cap, std::map<QPDFObjGen, bool>& verdicts) {
    std::vector<QPDFObjectHandle> todo = {page.getKey("/Contents"),
                                          QPDFPageObjectHelper(page).getAttribute("/Resources", false)};
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (annotations.isArray())
        for (QPDFObjectHandle annotation : annotations.aitems())
            if (annotation.isDictionary()) todo.push_back(annotation.getKey("/AP"));
    std::set<QPDFObjGen> seen = {page.getObjGen()};
    while (!todo.empty()) {
        QPDFObjectHandle object = todo.back();
        todo.pop_back();
        if (object.isIndirect() && !seen.insert(object.getObjGen()).second) continue;
        if (object.isArray()) {
            for (QPDFObjectHandle item : object.aitems()) todo.push_back(item);
            continue;
        }
        QPDFObjectHandle dictionary = object;
        if (object.isStream()) {
            dictionary = object.getDict();
            QPDFObjectHandle subtype = dictionary.getKey("/Subtype");
            if (subtype.isName() && subtype.getName() == "/Image") continue;
            const auto known = verdicts.find(object.getObjGen());
            const bool past = known != verdicts.end() ? known->second : decodes_past(object, cap);
            verdicts[object.getObjGen()] = past;
            if (past) return true;
        }
        if (!dictionary.isDictionary()) continue;
        for (auto& item : dictionary.ditems())
            if (item.first != "/Parent" && item.first != "/P") todo.push_back(item.second);
    }
    return false;
}

}  // namespace

Outcome analyse(ReportBuilder& builder, const std::uint8_t* pdf, std::size_t size, const Limits& limits,
                const char* note_failed_page, const char* note_page_limit, std::string& error) {
    std::size_t page_count = 0;
    // The pages among the first searched whose text would pass the cap.
    std::vector<bool> skipped;
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("dokument", reinterpret_cast<const char*>(pdf), size);
        // Too many objects are refused before any object stream is unpacked.
        if (document.getXRefTable().size() > limits.max_objects) return Outcome::too_many_objects;
        if (object_stream_past(document, limits.stream_bytes, error)) return Outcome::reader_error;
        std::vector<QPDFObjectHandle> objects = document.getAllObjects();
        if (objects.size() > limits.max_objects) return Outcome::too_many_objects;
        for (QPDFObjectHandle& object : objects)
            if (!pdf_walk::object(builder, document, object, 0, error)) return Outcome::reader_error;
        std::vector<QPDFObjectHandle> pages = document.getAllPages();
        page_count = pages.size();
        std::map<QPDFObjGen, bool> verdicts;
        for (std::size_t i = 0; i < page_count && i < limits.max_pages; ++i)
            skipped.push_back(page_past(pages[i], limits.stream_bytes, verdicts));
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
    const std::size_t searched = page_count < limits.max_pages ? page_count : limits.max_pages;
    for (std::size_t i = 0; i < searched; ++i) {
        std::unique_ptr<poppler::page> page(
            text_reader && !skipped[i] && static_cast<int>(i) < text_reader->pages()
                ? text_reader->create_page(static_cast<int>(i))
                : nullptr);
        if (!page) {
            add_note(builder, note_failed_page);
            continue;
        }
        find_urls(builder, utf8_of(page->text()), "PDF — strona " + std::to_string(i + 1));
    }
    if (page_count > limits.max_pages) add_note(builder, note_page_limit);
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
