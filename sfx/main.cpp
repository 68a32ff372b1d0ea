#include "sfx/main.h"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "core/base/enums.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/own/reader.h"
#include "core/formats/reading.h"
#include "core/platform/files.h"

namespace varlo::sfx {

namespace {

std::mutex g_outcome_mutex;
std::optional<SfxOutcome> g_outcome;

// Whether something other than a folder has this name (a link counts as taken).
bool taken_by_non_folder(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return false;
    return !fs::is_directory(st);
}

}  // namespace

Result<Probe> probe_archive(const fs::path& own_path) {
    if (own_path.empty()) return CoreError::not_varlo();
    // The trailer gives the container's start; without one the header is
    // looked for at the program's first byte and is not found there.
    VARLO_TRY(VolumeReader reader, open_archive_reader(own_path));
    VARLO_TRY(const Header header, Header::read(reader));
    return Probe{header.encrypted(), header.suite};
}

std::string archive_label(const fs::path& program_name, std::uint8_t suite) {
    const auto s = suite_from_code(suite);
    const std::string_view text = s ? description(*s) : std::string_view();
    return "Archiwum: " + utf8_lossy(program_name.filename().native()) + "  \u00B7  " + std::string(text);
}

std::string default_target(const fs::path& program_path) {
    if (!program_path.has_parent_path()) return {};
    const std::string name = program_path.filename().native();
    std::string stem = name.empty() ? std::string("archiwum") : name;
    // "Umowa.exe" gives "Umowa"; ".cfg" and ".." keep the whole name.
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0 && stem != "..")
        stem.resize(dot);
    fs::path proposed = program_path.parent_path() / stem;
    // Without an extension the name is the program's own: extracting there
    // could only fail, so the first free numbered name is proposed instead.
    for (std::uint32_t n = 2; taken_by_non_folder(proposed) && n != 0; ++n)
        proposed = numbered_name(program_path.parent_path() / stem, n);
    return utf8_lossy(proposed.native());
}

std::vector<Control> control_table(bool encrypted, std::string label, std::string target) {
    const int y = encrypted ? 158 : 102;
    std::vector<Control> t;
    // id, class, text, x, y, w, h, tab stop, password, default button
    t.push_back({0, ControlClass::label, std::move(label), 16, 16, 520, 20, false, false, false});
    t.push_back({0, ControlClass::label, "Rozpakuj do folderu:", 16, 46, 520, 18, false, false, false});
    t.push_back({IDC_SFX_TARGET, ControlClass::edit, std::move(target), 16, 66, 470, 24, true, false, false});
    t.push_back({IDC_SFX_BROWSE, ControlClass::button, "…", 492, 66, 36, 24, true, false, false});
    if (encrypted) {
        t.push_back({0, ControlClass::label, "Hasło (otrzymane od nadawcy innym kanałem):", 16, 102, 520, 18,
                     false, false, false});
        t.push_back({IDC_SFX_PASSWORD, ControlClass::edit, "", 16, 122, 512, 24, true, true, false});
    }
    t.push_back({IDC_SFX_STATUS, ControlClass::label, std::string(STATUS_START), 16, y, 520, 20, false, false, false});
    t.push_back({IDC_SFX_CANCEL, ControlClass::button, "Anuluj", 16, y + 32, 110, 30, true, false, false});
    t.push_back({IDC_SFX_EXTRACT, ControlClass::button, "Rozpakuj", 418, y + 32, 110, 30, true, false, true});
    return t;
}

Size window_size(bool encrypted) { return {560, encrypted ? 300 : 250}; }

int scaled(int v, std::uint32_t dpi) {
    return static_cast<int>(static_cast<std::int32_t>(v) * static_cast<std::int32_t>(dpi) / 96);
}

void create_scaled_control(SfxView& view, std::uint32_t dpi, Control control) {
    control.x = scaled(control.x, dpi);
    control.y = scaled(control.y, dpi);
    control.w = scaled(control.w, dpi);
    control.h = scaled(control.h, dpi);
    view.create(control);
}

std::string failure_text(const CoreError& error) {
    switch (error.kind()) {
        case ErrorKind::wrong_password: return "Nieprawidłowe hasło. Poproś nadawcę o nie ponownie.";
        case ErrorKind::tampered:
            return "Wykryto zmianę treści - nie otwieraj tych plików.\n\n" + error.message();
        case ErrorKind::factor_required:
            return "To archiwum wymaga pliku-klucza albo klucza FIDO2 - otwórz je programem Varlo.";
        default: return error.message();
    }
}

std::string first_line(std::string_view text) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return std::string(text);
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::string summary_text(const SummaryInput& report, const fs::path& target) {
    // The noun stays "plików" whatever the number: the texts are fixed.
    std::string s = fmt::format("Rozpakowano {} plików do:\n{}\n\n", report.files, utf8_lossy(target.native()));
    if (report.clean)
        s += fmt::format("Integralność potwierdzona: SHA-256 zgodne dla {} plików.", report.verified);
    else
        s += "UWAGA: sumy kontrolne części plików się nie zgadzają - nie ufaj tym plikom.";
    if (report.marked > 0) s += "\nPliki oznaczono jako pochodzące z internetu (Mark-of-the-Web).";
    // A second run into the same folder keeps the files already there and
    // writes the new ones beside them: the recipient must learn which is which.
    if (report.renamed > 0)
        s += fmt::format("\nNazwy były już zajęte - zapisano pod nową nazwą, z numerem: {} plików.",
                         report.renamed);
    return s;
}

void put_outcome(SfxOutcome outcome) {
    std::lock_guard lock(g_outcome_mutex);
    g_outcome = std::move(outcome);
}

std::optional<SfxOutcome> take_outcome() {
    std::lock_guard lock(g_outcome_mutex);
    return std::exchange(g_outcome, std::nullopt);
}

namespace {

Result<ExtractReport> open_and_extract(const StartRecord& record) {
    Credentials credentials;
    credentials.fido_backend = record.fido;
    if (record.password) credentials.password = SecretBuffer::from_slice(record.password->span());
    // The own format's reader alone, not the table: the stub carries no other format.
    const std::shared_ptr<const FormatReader> reader = own_format_reader();
    VARLO_TRY(const OpenedArchive opened,
              reader->open(record.own_path, ArchiveFormat::varlo, credentials, ListLimits{}));
    // The command line's default limits: a bomb ends as a limit, whatever the target holds.
    ExtractLimits limits;
    limits.threads = 0;
    limits.conflict = ConflictPolicy::rename;
    // Nothing ever sets the flag: the extraction runs to its end unless the process ends.
    const CancelFlag never{false};
    return extract_with(*reader, opened, record.target_folder, limits, ProgressFn(), never);
}

}  // namespace

void extract_worker(StartRecord record) {
    auto report = open_and_extract(record);
    SfxOutcome outcome;
    if (report) {
        SummaryInput in;
        in.files = report->files;
        in.verified = report->verified;
        in.clean = report->mismatched.empty() && report->unsafe_paths.empty();
        in.marked = report->motw_applied;
        in.renamed = report->renamed.size();
        outcome.success = SfxOutcome::Success{record.target_folder, summary_text(in, record.target_folder)};
    } else {
        outcome.failure = std::move(report).error();
    }
    put_outcome(std::move(outcome));
    if (record.notify) record.notify();
    // The record goes now: the password is zeroed, unlocked and freed.
    record.password.reset();
}

SfxWindow::SfxWindow(SfxView& view, const fs::path& read_path, const fs::path& program_path,
                     const Probe& probe)
    : view_(view), read_path_(read_path), needs_password_(probe.needs_password) {
    runner_ = [this](StartRecord record) {
        auto shared = std::make_shared<StartRecord>(std::move(record));
        auto started = platform::Thread::try_start("varlo-sfx", [shared] { extract_worker(std::move(*shared)); });
        if (started) {
            worker_ = std::move(*started);
            return;
        }
        // No thread: the attempt ends as a failure the window shows, and may be made again.
        put_outcome(SfxOutcome{std::nullopt, std::move(started).error()});
        shared->notify();
    };
    // Windows scales no program that never asks the DPI; here nothing does,
    // so the stub scales its own figures by the screen's DPI.
    const std::uint32_t dpi = std::max<std::uint32_t>(view.dpi(), 96);
    const Size size = window_size(needs_password_);
    view.create_window(WINDOW_TITLE, scaled(size.width, dpi), scaled(size.height, dpi));
    for (Control& c : control_table(needs_password_, archive_label(program_path.filename(), probe.suite),
                                    default_target(program_path)))
        create_scaled_control(view, dpi, std::move(c));
    view.show();
    view.focus(needs_password_ ? IDC_SFX_PASSWORD : IDC_SFX_EXTRACT);
}

SfxWindow::~SfxWindow() = default;

void SfxWindow::command(int id) {
    switch (id) {
        case IDC_SFX_BROWSE: browse(); break;
        case IDC_SFX_EXTRACT:
            if (!busy_) extract();
            break;
        case IDC_SFX_CANCEL:
            // Ends the program at once, also in the middle of an extraction;
            // files already written stay as they are.
            if (busy_) view_.quit_now();
            else view_.close();
            break;
        default: break;
    }
}

void SfxWindow::browse() {
    if (auto folder = view_.pick_folder()) view_.set_text(IDC_SFX_TARGET, utf8_lossy(folder->native()));
}

void SfxWindow::extract() {
    const std::string field = view_.text(IDC_SFX_TARGET);
    const std::string_view target = trim_white_space(field);
    if (target.empty()) {
        view_.box(BoxIcon::warning, NEED_TARGET);
        return;
    }
    std::optional<SecretBuffer> password;
    if (needs_password_) {
        // Not trimmed: the password is exactly what was typed. The field is
        // empty afterwards, so a second try needs it typed again.
        password = view_.take_secret(IDC_SFX_PASSWORD);
        if (password->empty()) {
            view_.box(BoxIcon::warning, NEED_PASSWORD);
            return;
        }
    }
    busy_ = true;
    view_.set_text(IDC_SFX_STATUS, STATUS_BUSY);
    view_.enable(IDC_SFX_EXTRACT, false);
    StartRecord record{read_path_, fs::path(std::string(target)), std::move(password), fido_, {}};
    SfxView& view = view_;
    record.notify = [&view, this] { view.post([this] { extraction_done(); }); };
    runner_(std::move(record));
}

void SfxWindow::extraction_done() {
    auto outcome = take_outcome();
    worker_.join();
    busy_ = false;
    view_.enable(IDC_SFX_EXTRACT, true);
    if (!outcome) return;
    if (outcome->success) {
        view_.set_text(IDC_SFX_STATUS, STATUS_DONE);
        view_.box(BoxIcon::information, outcome->success->summary);
        view_.open_folder(outcome->success->target_folder);
        view_.close();
        return;
    }
    const std::string text = failure_text(*outcome->failure);
    view_.set_text(IDC_SFX_STATUS, first_line(text));
    view_.box(BoxIcon::error, text);
}

FidoPinPrompt pin_prompt_through(SfxView& view) {
    return [&view](const FidoPinRequest& request) -> Result<SecretBuffer> {
        std::promise<Result<SecretBuffer>> answer;
        auto result = answer.get_future();
        view.post([&view, &answer, retry = request.retry] { answer.set_value(view.ask_pin(retry)); });
        return result.get();
    };
}

}  // namespace varlo::sfx
