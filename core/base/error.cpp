/*
 * Turns error values into text: a name for each kind, the wording of I/O failures, and the Polish
 * sentence a user reads. An error is built with a kind and a matching detail, may gain a file, an
 * entry or a note on its way up, and is worded only when message() is called. That goes through
 * what(), which picks the sentence by kind and fills in the detail.
 */
#include "core/base/error.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/os_error.h"

namespace varlo {

namespace {
// Indexed by the numeric value of ErrorKind, so the order must follow the enum. A missing name at
// the end would still compile and leave an empty one.
constexpr std::string_view KIND_NAMES[ERROR_KIND_COUNT] = {
    "io",        "not_varlo",   "unsupported_version", "password_required", "wrong_password",
    "corrupted", "tampered",    "unsafe_path",         "cancelled",         "invalid_input",
    "limit",     "unsupported", "factor_required",
};
// detail_text() returns a reference, so its empty answer needs a string that outlives the call.
const std::string EMPTY;
}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < std::size(KIND_NAMES) ? KIND_NAMES[i] : std::string_view("unknown");
}

std::string IoError::text() const {
    std::string base = code == 0
                           ? condition
                           : fmt::format("{} (os error {})", platform::os_error_text(code), code);
    // With file "a.zip", entry "b.txt" and condition "X" this gives "a.zip, pozycja b.txt: X";
    // without the file, "pozycja b.txt: X".
    std::string where = file;
    if (!entry.empty()) where += (where.empty() ? "pozycja " : ", pozycja ") + entry;
    return where.empty() ? base : where + ": " + base;
}

CoreError CoreError::in_file(std::string file) && {
    // The first name given stays, so a caller further up can add its own file without replacing
    // the more exact one.
    if (auto* io = std::get_if<IoError>(&detail_); io && io->file.empty())
        io->file = std::move(file);
    return std::move(*this);
}

CoreError CoreError::in_entry(std::string entry) && {
    if (auto* io = std::get_if<IoError>(&detail_); io && io->entry.empty())
        io->entry = std::move(entry);
    return std::move(*this);
}

CoreError CoreError::with_text(ErrorKind kind, std::string t) {
    switch (kind) {
        case ErrorKind::corrupted:
        case ErrorKind::tampered:
        case ErrorKind::unsafe_path:
        case ErrorKind::invalid_input:
        case ErrorKind::limit:
        case ErrorKind::unsupported:
        case ErrorKind::factor_required:
            return text_kind(kind, std::move(t));
        case ErrorKind::io:
            // The text becomes the condition of an I/O error with code 0.
            return io_condition(std::move(t));
        case ErrorKind::unsupported_version:
            // The text carries no number for the detail, so version() gives 0.
            return unsupported_version(0);
        default:
            return CoreError(kind, {});
    }
}

const std::string& CoreError::detail_text() const {
    if (auto* s = std::get_if<std::string>(&detail_)) return *s;
    return EMPTY;
}

std::uint16_t CoreError::version() const {
    if (auto* v = std::get_if<std::uint16_t>(&detail_)) return *v;
    return 0;
}

CoreError CoreError::with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
}

std::string CoreError::message() const {
    std::string text = what();
    if (note_.empty()) return text;
    // Closes the sentence before the note: "abc" with note "X" gives "abc. X", and "Przerwano."
    // gains no second full stop.
    if (!text.empty() && text.back() != '.') text += '.';
    if (!text.empty()) text += ' ';
    return text + note_;
}

std::string CoreError::what() const {
    switch (kind_) {
        case ErrorKind::io: {
            auto* e = io_error();
            return fmt::format("Błąd odczytu/zapisu: {}", e ? e->text() : std::string());
        }
        case ErrorKind::not_varlo:
            return "To nie jest archiwum Varlo.";
        case ErrorKind::unsupported_version:
            return fmt::format(
                "Archiwum ma wersję formatu {}, nowszą niż obsługiwana. Zaktualizuj Varlo.",
                version());
        case ErrorKind::password_required:
            return "Archiwum jest zaszyfrowane. Podaj hasło.";
        case ErrorKind::wrong_password:
            return "Nieprawidłowe hasło.";
        case ErrorKind::corrupted:
            return "Archiwum jest uszkodzone: " + detail_text();
        case ErrorKind::tampered:
            return "Naruszona integralność archiwum: " + detail_text();
        case ErrorKind::unsafe_path:
            return "Niebezpieczna ścieżka w archiwum: " + detail_text();
        case ErrorKind::cancelled:
            return "Przerwano.";
        case ErrorKind::invalid_input:
            // No prefix here: the detail has to be a whole sentence by itself.
            return detail_text();
        case ErrorKind::limit:
            return "Przerwano ze względów bezpieczeństwa: " + detail_text();
        case ErrorKind::unsupported:
            return "Nieobsługiwane: " + detail_text();
        case ErrorKind::factor_required:
            return "Archiwum wymaga drugiego składnika: " + detail_text();
    }
    // Reached only by a kind outside the enumeration.
    return std::string();
}

void internal_error(std::string_view what) {
    // The view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "varlo: błąd wewnętrzny: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    // abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace varlo
