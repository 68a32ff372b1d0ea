#include "core/services/links_pdf.h"

#include <exception>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace varlo::pdf_walk {

namespace {

bool is_active_action(const std::string& name) {
    return name == "/GoToR" || name == "/Launch" || name == "/JavaScript";
}

void walk(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object, unsigned depth);

// A value inside a container: a reference to another object is not followed
// (every object is walked on its own; following references could loop).
void walk_member(ReportBuilder& builder, QPDF& document, QPDFObjectHandle value, unsigned depth) {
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
        for (QPDFObjectHandle& item : object.aitems())
            walk_member(builder, document, item, depth + 1);
    } else if (object.isStream()) {
        // Only the stream's dictionary; its content is not read here.
        QPDFObjectHandle dict = object.getDict();
        walk(builder, document, dict, depth + 1);
    } else if (object.isDictionary()) {
        walk_dictionary(builder, document, object, depth);
    }
}

// Runs a step that uses the PDF reader; its exceptions end here.
template <class F>
bool guarded(std::string& error, F&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "nieznany błąd czytnika PDF";
    }
    return false;
}

}  // namespace

bool object(ReportBuilder& builder, QPDF& document, QPDFObjectHandle& object, unsigned depth,
            std::string& error) {
    return guarded(error, [&] { walk(builder, document, object, depth); });
}

bool document(ReportBuilder& builder, const std::uint8_t* pdf, std::size_t size,
              std::string& error) {
    return guarded(error, [&] {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("dokument", reinterpret_cast<const char*>(pdf), size);
        std::vector<QPDFObjectHandle> objects = document.getAllObjects();
        for (QPDFObjectHandle& object : objects) walk(builder, document, object, 0);
    });
}

}  // namespace varlo::pdf_walk
