// Link analysis: up to 20 possibly hostile documents, each read by a
// confined copy of this program in worker mode; the window itself never
// parses a document. The runner (task thread), the answer reader, the
// report lines and the worker's own side.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/process.h"
#include "core/services/links.h"
#include "gui/tasks.h"

namespace varlo::gui {

struct AppState;

inline constexpr std::size_t LINK_MAX_DOCUMENTS = 20;
inline constexpr std::uint64_t LINK_WORKER_MEMORY = 536870912;
inline constexpr std::uint8_t LINK_START_BYTE = 0x01;
inline constexpr std::size_t LINK_ANSWER_MAX = 8388608;
inline constexpr std::uint64_t LINK_REPORT_WEIGHT_MAX = 4194304;
inline constexpr std::size_t LINK_DOCUMENT_MAX = 33554432;
inline constexpr std::size_t LINK_PDF_MAX_OBJECTS = 100000;
inline constexpr std::size_t LINK_PDF_MAX_PAGES = 200;
inline constexpr std::size_t LINK_PDF_STREAM_MAX = 4194304;

inline constexpr std::string_view LINK_TEXT_TIME = "Analiza przekroczyła limit 30 sekund.";
inline constexpr std::string_view LINK_TEXT_UNFINISHED =
    "Nie ukończono analizy: limit zasobów lub błąd parsera.";
inline constexpr std::string_view LINK_TEXT_NOT_STARTED = "Nie uruchomiono analizy.";
inline constexpr std::string_view LINK_TEXT_TOTAL =
    "Osiągnięto limit łącznego raportu; sprawdź pozostałe pliki osobno.";
inline constexpr std::string_view LINK_TEXT_FILE_LIMIT = "Limit analizy: plik do 32 MB.";
inline constexpr std::string_view LINK_TEXT_KINDS = "Analiza linków: PDF, TXT, HTML i URL.";
inline constexpr std::string_view LINK_TEXT_PASSWORD = "PDF wymaga hasła; nie odczytano linków.";
inline constexpr std::string_view LINK_TEXT_OBJECTS = "PDF: zbyt wiele obiektów.";
inline constexpr std::string_view LINK_NOTE_PAGE_TEXT =
    "Nie odczytano całego tekstu PDF; analiza jest niepełna.";
inline constexpr std::string_view LINK_NOTE_PAGES = "Osiągnięto limit 200 stron tekstu PDF.";
inline constexpr std::string_view LINK_NOTE_IMAGES =
    "Obrazy, kody QR i adresy tworzone przez skrypty nie są analizowane.";

// How the runner starts and watches its workers. The defaults are the
// window's; tests put a stand-in program and short limits in.
struct LinkRunnerConfig {
    std::filesystem::path program = "/proc/self/exe";
    std::chrono::milliseconds time_limit{30000};
    std::chrono::milliseconds poll{40};
    // A sanitizer's runtime cannot start under the limit (its shadow memory).
    std::uint64_t address_space = platform::SANITIZED_BUILD ? 0 : LINK_WORKER_MEMORY;
};

// The worker's answer read strictly: exactly one JSON value, an object with
// the one key "Ok" (a report) or "Err" (its text, as invalid_input).
Result<Report> parse_link_answer(std::string_view bytes);

// The weight a kept report adds to the running total.
std::uint64_t link_report_weight(const Report& report);

// The `links` task: each document in turn by its own worker, at most 20.
// Cancelling while an earlier document is analysed gives failed/cancelled;
// while the last one is, that document's entry says so.
TaskOutcome run_link_analysis(const std::vector<std::filesystem::path>& files, const CancelFlag& cancel,
                              const LinkRunnerConfig& config = {});

// The lines of the link report, in the window's language.
std::vector<std::string> link_report_lines(const LinksOutcome& outcome);

// Starts the analysis of 1 to 20 documents; more are refused with a box.
void start_link_analysis(AppState& app, std::vector<std::filesystem::path> paths);
// Shows the report on the result page.
void show_link_report(AppState& app, const LinksOutcome& outcome);

// ---- The worker's side ----

// What one document holds, by its kind: the report or the error that the
// worker sends. The bytes were read from `path` (at most 32 MiB).
Result<Report> analyse_link_document(const std::filesystem::path& path, std::string_view bytes);

// The worker mode: start byte, the document, the filter, the answer; ends
// the process with 0 (answered), 2 (no start byte) or 3 (answer not written).
[[noreturn]] void run_links_worker(const std::filesystem::path& path);

// The PDF analysis (qpdf for objects, poppler for page text).
Result<Report> analyse_pdf_links(std::string_view bytes);

}  // namespace varlo::gui
