// The window thread's side of a background task: its start, its cancel and
// the progress page that the 100 ms timer refreshes.
#include <cmath>
#include <limits>

#include "core/base/util.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/task_worker.h"

namespace varlo::gui {

namespace {

constexpr std::string_view SEPARATOR = "  \u00b7  ";

std::string_view phase_text(ProgressPhase phase) {
    switch (phase) {
        case ProgressPhase::scanning: return "Przeglądanie plików";
        case ProgressPhase::deriving_key: return "";
        case ProgressPhase::packing: return "Pakowanie";
        case ProgressPhase::unpacking: return "Rozpakowywanie";
        case ProgressPhase::verifying: return "Sprawdzanie integralności";
        case ProgressPhase::finishing: return "Kończenie";
        case ProgressPhase::splitting: return "Dzielenie na części";
        case ProgressPhase::hashing: return "Liczenie sum kontrolnych";
        case ProgressPhase::documents: return "Tworzenie instrukcji";
    }
    return "";
}

std::uint64_t to_count(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

void set_taskbar(AppState& app, TaskbarState state, std::optional<std::pair<std::uint64_t, std::uint64_t>> value) {
    auto taskbar = app.taskbar.read();
    if (!*taskbar) return;
    (*taskbar)->set_state(state);
    if (value) (*taskbar)->set_value(value->first, value->second);
}

// A task that may meet a security key gets one whose PIN question goes to
// the window (the worker waits for the answer); a key given already stays.
void attach_security_key(AppState& app, TaskRequest& request, const std::shared_ptr<TaskState>& state) {
    std::shared_ptr<FidoBackend>* slot = nullptr;
    if (auto* open = std::get_if<OpenRequest>(&request)) slot = &open->credentials.fido_backend;
    if (auto* repair = std::get_if<RepairRequest>(&request)) slot = &repair->credentials.fido_backend;
    if (auto* pack = std::get_if<PackRequest>(&request); pack && pack->options.fido)
        slot = &pack->options.fido_backend;
    if (!slot || *slot) return;
    // The question holds no task alive: the worker owns it while it asks.
    FidoPinPrompt prompt = [task = std::weak_ptr<TaskState>(state),
                            poster = app.poster](const FidoPinRequest& asked) -> Result<SecretBuffer> {
        const std::shared_ptr<TaskState> running = task.lock();
        if (!running) return CoreError::cancelled();
        return running->ask_pin(asked.retry, poster.get());
    };
    *slot = app.fido_backend ? app.fido_backend(std::move(prompt))
                             : std::shared_ptr<FidoBackend>(make_fido_backend(std::move(prompt)));
}

}  // namespace

std::string thread_word(std::uint64_t n) {
    const std::uint64_t last = n % 10;
    const std::uint64_t two = n % 100;
    if (n == 1) return std::string(translate("wątek"));
    if (last >= 2 && last <= 4 && !(two >= 12 && two <= 14)) return std::string(translate("wątki"));
    return std::string(translate("wątków"));
}

double progress_fraction(const Progress& p) {
    if (p.total == 0) return 0.0;
    return std::min(static_cast<double>(p.done) / static_cast<double>(p.total), 1.0);
}

std::string progress_status_line(const Progress& p, double elapsed) {
    const double fraction = progress_fraction(p);
    // Entries counted where no bytes move give no speed (nor a time left).
    const double speed =
        p.counts_entries ? 0.0 : static_cast<double>(p.done) / std::max(elapsed, 0.001);
    std::string line;
    if (p.phase == ProgressPhase::deriving_key) {
        line = translate("Wyprowadzanie klucza z hasła (Argon2id)…");
    } else {
        line = std::string(translate(phase_text(p.phase)));
        line += SEPARATOR;
        line += std::to_string(static_cast<long long>(std::llround(fraction * 100))) + "%";
        line += SEPARATOR;
        line += format_size(to_count(speed)) + "/s";
        line += SEPARATOR;
        line += std::to_string(p.threads) + " " + thread_word(p.threads);
    }
    if (speed > 0 && p.done > 0 && p.done < p.total) {
        const double seconds = static_cast<double>(p.total - p.done) / speed;
        line += translate_fmt("  ·  zostało ~{0}", {format_duration(seconds)});
    }
    return line;
}

void report_progress(TaskState& state, const Progress& snapshot) { state.store_progress(snapshot); }

void start_task(AppState& app, TaskRequest request, std::string name, std::string title) {
    set_text(app, ctl::progress_title, title);
    set_text(app, ctl::progress_status, "Przygotowanie…");
    set_text(app, ctl::progress_current, "");
    set_text(app, ctl::progress_cancel, translate("Anuluj"));
    if (app.host) app.host->enable(find_control(app, ctl::progress_cancel), true);
    app.progress = 0.0;
    // A new task's page: no rows of an earlier open.
    app.walked_rows_shown = 0;
    show_page(app, Page::progress);

    auto state = std::make_shared<TaskState>();
    std::shared_ptr<WindowPoster> poster = app.poster;
    attach_security_key(app, request, state);
    // The thread body must be copyable; the request (with its secrets) is not.
    auto owned = std::make_shared<TaskRequest>(std::move(request));
    auto thread = platform::Thread::try_start("zadanie w tle", [owned, state, poster] {
        TaskRequest taken = std::move(*owned);
        run_task(std::move(taken), state, poster.get());
    });
    if (!thread) {
        // Nothing runs: the page must not wait for an outcome that never comes.
        if (app.host) app.host->stop_progress_timer();
        {
            auto flow = app.flow.write();
            flow->task.reset();
            flow->task_name = name;
        }
        show_task_error(app, thread.error(), name);
        return;
    }
    {
        auto flow = app.flow.write();
        flow->task = std::move(state);
        flow->task_name = std::move(name);
        // A previous worker has ended (its outcome was taken); this joins it.
        flow->worker = std::move(*thread);
    }
    set_taskbar(app, TaskbarState::indeterminate, std::nullopt);
    if (app.host) app.host->start_progress_timer();
}

void cancel_task(AppState& app) {
    if (!app.flow.held_for_writing()) {
        std::shared_ptr<TaskState> task = app.flow.read()->task;
        if (task) task->cancel().store(true, std::memory_order_seq_cst);
    }
    set_text(app, ctl::progress_cancel, "Przerywanie…");
    if (app.host) app.host->enable(find_control(app, ctl::progress_cancel), false);
}

void on_progress_timer(AppState& app, std::chrono::steady_clock::time_point now) {
    if (app.flow.held_for_writing()) return;
    const std::shared_ptr<TaskState> task = app.flow.read()->task;
    if (!task) return;
    // Until the task reports, the page keeps "Przygotowanie…": an open
    // reports its key derivation and a listing that reads the archive
    // through, and one without a password derives none.
    const std::optional<Progress> p = task->progress();
    if (!p) return;
    app.progress = progress_fraction(*p);
    if (app.host) app.host->invalidate_surface(app.progress_rect);
    const double elapsed =
        now < task->started() ? 0.0 : std::chrono::duration<double>(now - task->started()).count();
    set_text(app, ctl::progress_status, progress_status_line(*p, elapsed));
    set_text(app, ctl::progress_current, display_safe(p->current));
    if (p->total != 0)
        set_taskbar(app, TaskbarState::normal, std::pair{p->done, p->total});
    else
        set_taskbar(app, TaskbarState::normal, std::nullopt);
}

}  // namespace varlo::gui
