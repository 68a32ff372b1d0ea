#include "gui/linkscan.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/thread.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/linkscan_pdf.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WORKER_SWITCH = "--inspect-links-worker";

// The extension after the file name's last dot, ASCII letters lowered;
// empty when there is none or it is not UTF-8.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return ascii_lower(ext);
}

// Every `from` replaced by `to`, left to right, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    for (std::size_t at; (at = text.find(from, p)) != std::string_view::npos; p = at + from.size()) {
        out.append(text.substr(p, at - p));
        out.append(to);
    }
    out.append(text.substr(p));
    return out;
}

// A text document as UTF-8: UTF-16LE after its byte-order mark, otherwise
// UTF-8 with U+FFFD for what is not.
std::string decode_text(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return utf8_of_utf16(utf16_units_by_stride(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2}, 2));
    }
    return utf8_lossy(bytes);
}

Report text_report(std::string text, bool html) {
    if (html) {
        text = replace_all(text, "&amp;", "&");
        text = replace_all(text, "&#38;", "&");
        text = replace_all(text, "&quot;", "\"");
    }
    ReportBuilder builder;
    find_urls(builder, text, "Tekst");
    return builder.finish();
}

// One document's turn: its worker started, given the start byte, watched
// and ended, always before this returns.
Result<Report> analyse_with_worker(const fs::path& path, const CancelFlag& cancel,
                                   const LinkRunnerConfig& config) {
    platform::WorkerProgram program;
    program.program = config.program;
    program.args = {std::string(WORKER_SWITCH), path.native()};
    program.limits.address_space = config.address_space;
    VARLO_TRY(platform::Worker worker, platform::Worker::start(program));
    if (!worker.send_byte(LINK_START_BYTE)) {
        worker.kill_and_reap();
        return CoreError::invalid_input(std::string(LINK_TEXT_NOT_STARTED));
    }
    // The reader keeps the pipe drained while the worker is polled, so a
    // large answer never blocks it.
    Result<std::string> answer = std::string();
    platform::WorkerOutput output = worker.take_output();
    VARLO_TRY(platform::Thread reader,
              platform::Thread::try_start("link-reader",
                                          [&] { answer = output.read_at_most(LINK_ANSWER_MAX + 1); }));
    const auto started = std::chrono::steady_clock::now();
    // Ending the worker closes the pipe's one writer, so the reader ends too.
    const auto stop = [&](CoreError e) -> Result<Report> {
        worker.kill_and_reap();
        reader.join();
        return e;
    };
    int exit_code = 0;
    for (;;) {
        auto state = worker.poll();
        if (!state) return stop(std::move(state).error());
        if (*state) {
            exit_code = **state;
            break;
        }
        if (cancel.load()) return stop(CoreError::cancelled());
        if (std::chrono::steady_clock::now() - started > config.time_limit)
            return stop(CoreError::limit(std::string(LINK_TEXT_TIME)));
        cancel.wait_for(config.poll);
    }
    reader.join();
    if (!answer) return std::move(answer).error();
    if (exit_code != 0 || answer->size() > LINK_ANSWER_MAX)
        return CoreError::limit(std::string(LINK_TEXT_UNFINISHED));
    return parse_link_answer(*answer);
}

std::string document_name(const fs::path& path) {
    const fs::path name = path.filename();
    return utf8_lossy(name.empty() ? path.native() : name.native());
}

}  // namespace

Result<Report> parse_link_answer(std::string_view bytes) { return read_link_answer(bytes); }

std::uint64_t link_report_weight(const Report& report) {
    std::uint64_t weight = 0;
    for (const Link& l : report.links) weight += 8 * static_cast<std::uint64_t>(l.target.size()) + 256;
    return weight;
}

TaskOutcome run_link_analysis(const std::vector<fs::path>& files, const CancelFlag& cancel,
                              const LinkRunnerConfig& config) {
    LinksOutcome out;
    std::uint64_t total = 0;
    const std::size_t count = std::min(files.size(), LINK_MAX_DOCUMENTS);
    for (std::size_t i = 0; i < count; ++i) {
        if (cancel.load()) return FailedOutcome{CoreError::cancelled()};
        Result<Report> result = analyse_with_worker(files[i], cancel, config);
        if (!result) {
            out.entries.push_back({files[i], result.error().message()});
            continue;
        }
        total += link_report_weight(*result);
        if (total > LINK_REPORT_WEIGHT_MAX) {
            out.entries.push_back({files[i], std::string(LINK_TEXT_TOTAL)});
            break;
        }
        out.entries.push_back({files[i], std::move(*result)});
    }
    return out;
}

std::vector<std::string> link_report_lines(const LinksOutcome& outcome) {
    std::vector<std::string> lines;
    lines.emplace_back(translate("Analiza lokalna: żaden link nie został otwarty."));
    lines.emplace_back(translate("Brak linków nie oznacza, że plik jest bezpieczny."));
    for (const LinkEntry& entry : outcome.entries) {
        lines.emplace_back();
        lines.push_back(display_safe(document_name(entry.path)));
        if (const std::string* error = std::get_if<std::string>(&entry.result)) {
            lines.push_back(fmt::format("{}: {}", translate("Błąd"), display_safe(*error)));
            continue;
        }
        const Report& report = std::get<Report>(entry.result);
        // What the worker sends is hostile: sources and notes are shown
        // escaped like targets, so no line can be forged.
        for (const Link& link : report.links) {
            lines.push_back("[" + display_safe(link.source) + "]");
            lines.push_back(display_safe(link.target));
            lines.emplace_back();
        }
        if (report.links.empty()) lines.emplace_back(translate("Nie znaleziono linków."));
        for (const std::string& note : report.notes) lines.push_back(display_safe(translate(note)));
    }
    return lines;
}

void start_link_analysis(AppState& app, std::vector<fs::path> paths) {
    if (paths.empty()) return;
    if (paths.size() > LINK_MAX_DOCUMENTS) {
        info_box(app, "Varlo", translate("Wybierz maksymalnie 20 plików."));
        return;
    }
    TaskRequest request = LinksRequest{std::move(paths)};
    const std::string title(translate("Analiza linków"));
    if (app.flows)
        app.flows->start_task(app, std::move(request), "links", title);
    else
        start_task(app, std::move(request), "links", title);
}

void show_link_report(AppState& app, const LinksOutcome& outcome) {
    app.result_is_shipment = false;
    show_result_page(app, true, translate("Raport linków"), link_report_lines(outcome), std::nullopt);
}

// ---- The worker ----

Result<Report> analyse_pdf_links(std::string_view bytes) {
    ReportBuilder builder;
    std::string error;
    const linkscan_pdf::Limits limits{LINK_PDF_MAX_OBJECTS, LINK_PDF_MAX_PAGES, LINK_PDF_STREAM_MAX};
    switch (linkscan_pdf::analyse(builder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  limits, LINK_NOTE_PAGE_TEXT.data(), LINK_NOTE_PAGES.data(), error)) {
        case linkscan_pdf::Outcome::ok: break;
        case linkscan_pdf::Outcome::reader_error: return pdf_error(error);
        case linkscan_pdf::Outcome::needs_password: return CoreError::invalid_input(std::string(LINK_TEXT_PASSWORD));
        case linkscan_pdf::Outcome::too_many_objects: return CoreError::limit(std::string(LINK_TEXT_OBJECTS));
    }
    add_note(builder, LINK_NOTE_IMAGES);
    return builder.finish();
}

Result<Report> analyse_link_document(const fs::path& path, std::string_view bytes) {
    const std::string ext = extension_of(path);
    if (bytes.size() >= 5 && bytes.substr(0, 5) == "%PDF-") return analyse_pdf_links(bytes);
    if (ext == "html") return text_report(decode_text(bytes), true);
    if (ext == "pdf") return analyse_pdf_links(bytes);
    if (ext == "txt" || ext == "url") return text_report(decode_text(bytes), false);
    if (ext == "htm") return text_report(decode_text(bytes), true);
    return CoreError::unsupported(std::string(LINK_TEXT_KINDS));
}

void run_links_worker(const fs::path& path) {
    // A closed answer pipe makes a write fail (exit 3) rather than kill; a
    // failed allocation ends the worker at once without an answer, so the
    // window reports the resource limit and never a reader's message.
    platform::ignore_broken_pipe();
    platform::end_on_out_of_memory(4);
    const std::optional<std::uint8_t> start = platform::read_start_byte();
    if (!start || *start != LINK_START_BYTE) platform::exit_now(2);
    const Result<Report> result = [&]() -> Result<Report> {
        VARLO_TRY(std::optional<std::string> bytes, platform::read_worker_document(path, LINK_DOCUMENT_MAX));
        if (!bytes) return CoreError::limit(std::string(LINK_TEXT_FILE_LIMIT));
        // Both readers load what they need while files can still be opened;
        // after the filter no document byte can open, write or start anything.
        linkscan_pdf::warm_up();
        VARLO_CHECK(platform::confine_worker());
        return analyse_link_document(path, *bytes);
    }();
    if (!platform::write_standard_output(write_link_answer(result))) platform::exit_now(3);
    platform::exit_now(0);
}

}  // namespace varlo::gui
