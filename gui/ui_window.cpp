// The main window's messages: which handler each one reaches, under which
// condition. The host delivers them on the window thread; other threads only
// post (WindowPoster), and what they announce waits in their own slots.
#include <algorithm>
#include <unordered_set>
#include <type_traits>

#include "core/base/util.h"
#include "core/services/i18n.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view polish) { return std::string(translate(polish)); }

bool is_text_field(ControlId id) {
    const std::optional<ControlSpec> spec = control_spec(id);
    return spec && (spec->kind == ControlKind::edit || spec->kind == ControlKind::password ||
                    spec->kind == ControlKind::text_box);
}

// Documents whose links the home page offers to check instead of packing them.
bool is_link_document(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::optional<std::string> ext = name_extension(name);
    if (!ext || !is_valid_utf8(*ext)) return false;
    const std::string lower = ascii_lower(*ext);
    return lower == "pdf" || lower == "txt" || lower == "htm" || lower == "html" || lower == "url";
}

// The components of a path, without the empty one a trailing separator adds.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

bool window_busy(const AppState& app) {
    return app.flow.held_for_writing() || app.flow.read()->task != nullptr;
}

namespace {

// One text per path as same_path sees it: its root and its components.
std::string path_key(const fs::path& p) {
    std::string key = p.has_root_directory() ? "/" : "";
    for (const fs::path& part : components(p)) {
        key += part.native();
        key += '\0';  // no name holds it
    }
    return key;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return a.has_root_directory() == b.has_root_directory() && components(a) == components(b);
}

Size minimum_window_size(const AppState& app) {
    // While apply_theme swaps the theme, its DPI cannot be read.
    if (app.theme.held_for_writing()) return {640, 700};
    const std::uint32_t dpi = app.theme.read()->dpi;
    return {scale(640, dpi), scale(700, dpi)};
}

void route_command(AppState& app, ControlId id, Notification code) {
    if (id == ctl::pack_profile) {
        // The profile box acts on a user's choice alone: filling it selects too.
        if (code == Notification::chosen && app.flows) app.flows->apply_selected_profile(app);
        return;
    }
    if (code != Notification::clicked) {
        switch (code) {
            case Notification::set_focus:
            case Notification::kill_focus:
                // The input frames follow the focus.
                if (is_text_field(id) && app.host) app.host->invalidate_surface();
                break;
            case Notification::changed:
                if (id == ctl::pack_password) {
                    update_pack_strength(app);
                } else if (id == ctl::send_password) {
                    if (app.flows) app.flows->on_send_password_edited(app);
                } else if (id == ctl::summary_target) {
                    if (app.flows) app.flows->on_send_folder_edited(app);
                } else if (id == ctl::pack_repeat || id == ctl::password_field ||
                           id == ctl::send_name || id == ctl::send_repeat) {
                    for (ControlId label :
                         {ctl::pack_message, ctl::password_message, ctl::send_message})
                        set_text(app, label, "");
                }
                break;
            case Notification::clicked:
            case Notification::chosen: break;
        }
        return;
    }
    if (app.flows) app.flows->on_command(app, id);
}

void on_list_double_click(AppState& app, ControlId id) {
    if (id == ctl::contents_list && !window_busy(app) && app.flows) app.flows->preview_entry(app);
}

bool on_delete_key(AppState& app, ControlId id) {
    if (id != ctl::send_list) return false;
    if (app.flows) app.flows->on_command(app, ctl::send_remove);
    return true;
}

void on_mouse_move(AppState& app, int x, int y) {
    if (app.page == Page::entropy && app.flows) app.flows->on_entropy_mouse_move(app, x, y);
}

void on_timer(AppState& app) {
    if (app.flows) app.flows->on_progress_timer(app);
}

void on_colour_scheme_changed(AppState& app) {
    if (app.theme_choice == ThemeChoice::system) apply_theme(app);
}

Delivery on_close(AppState& app) {
    // A handler further up holds the state with a modal box open: the close
    // waits until it is free rather than asking the task question wrongly.
    if (app.flow.held_for_writing()) return Delivery::deferred;
    bool task = false;
    bool close_requested = false;
    bool protect = false;
    {
        auto flow = app.flow.read();
        task = flow->task != nullptr;
        close_requested = flow->close_requested;
        protect = flow->settings.protect_close;
    }
    const auto close_now = [&] {
        if (app.flows) app.flows->discard_pending_secrets(app);
        if (app.host) app.host->destroy_window();
    };
    if (!task) {
        if (protect && !close_requested &&
            !ask_yes_no(app, "Varlo", tr("Ochrona przed zamknięciem jest włączona. Zamknąć Varlo?")))
            return Delivery::handled;
        close_now();
        return Delivery::handled;
    }
    if (close_requested) return Delivery::handled;  // already on its way
    if (!ask_yes_no(app, "Varlo", tr("Trwa operacja. Przerwać ją i zamknąć Varlo?"))) return Delivery::handled;
    // The box runs its own loop: the task may have reported meanwhile, and
    // then no later report would close the window.
    if (app.flow.read()->task == nullptr) {
        close_now();
        return Delivery::handled;
    }
    app.flow.write()->close_requested = true;
    if (app.flows) app.flows->cancel_task(app);
    return Delivery::handled;
}

Delivery on_task_done(AppState& app) {
    if (app.flow.held_for_writing()) return Delivery::deferred;
    if (app.host) app.host->stop_progress_timer();
    std::shared_ptr<TaskState> task;
    std::string task_name;
    bool close_requested = false;
    // The worker posted as its last act: joining it returns at once, and no
    // thread outlives the window.
    platform::Thread worker;
    {
        auto flow = app.flow.write();
        worker = std::move(flow->worker);
        task = std::move(flow->task);
        flow->task.reset();
        task_name = flow->task_name;
        close_requested = flow->close_requested;
    }
    {
        auto taskbar = app.taskbar.read();
        if (*taskbar) (*taskbar)->set_state(TaskbarState::none);
    }
    if (!task) return Delivery::handled;
    if (close_requested) {
        // The outcome of a task cancelled for closing is not shown.
        if (app.poster) app.poster->post(WindowMessage::close);
        return Delivery::handled;
    }
    std::optional<TaskOutcome> outcome = task->take_outcome();
    worker.join();
    finish_walked_rows(app, *task, outcome ? &*outcome : nullptr);
    task.reset();
    if (!outcome || !app.flows) return Delivery::handled;
    Flows& f = *app.flows;
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, LinksOutcome>)
                f.show_link_report(app, std::move(o));
            else if constexpr (std::is_same_v<T, PackedOutcome>)
                f.show_pack_result(app, std::move(o));
            else if constexpr (std::is_same_v<T, OpenedOutcome>)
                f.show_archive_contents(app, std::move(o));
            else if constexpr (std::is_same_v<T, ExtractedOutcome>)
                f.show_extract_result(app, std::move(o.report), false);
            else if constexpr (std::is_same_v<T, VerifiedOutcome>)
                f.show_extract_result(app, std::move(o.report), true);
            else if constexpr (std::is_same_v<T, HashedOutcome>)
                f.show_hash_result(app, std::move(o));
            else if constexpr (std::is_same_v<T, CheckedOutcome>)
                f.show_check_result(app, std::move(o));
            else if constexpr (std::is_same_v<T, RepairedOutcome>)
                f.show_repair_result(app, std::move(o));
            else if constexpr (std::is_same_v<T, SentOutcome>)
                f.show_send_result(app, std::move(o));
            else if constexpr (std::is_same_v<T, PreviewedOutcome>)
                f.show_preview(app, std::move(o));
            else
                f.show_task_error(app, o.error, task_name);
        },
        *outcome);
    // An update that finished downloading during the task waited for its end.
    if (app.poster) app.poster->post(WindowMessage::update_result);
    return Delivery::handled;
}

Delivery on_rows_arrived(AppState& app) {
    if (app.flow.held_for_writing()) return Delivery::deferred;
    show_walked_rows(app);
    return Delivery::handled;
}

Delivery on_batch_next(AppState& app) {
    // The next archive starts a task of its own: it waits for a handler
    // further up that holds the state, and for a task that still runs.
    if (window_busy(app)) return Delivery::deferred;
    if (app.flows) app.flows->run_next_batch_item(app);
    return Delivery::handled;
}

Delivery on_fido_pin(AppState& app) {
    if (app.flow.held_for_writing()) return Delivery::deferred;
    const std::shared_ptr<TaskState> task = app.flow.read()->task;
    if (!task) return Delivery::handled;
    const std::optional<bool> retry = task->pin_question();
    if (!retry) return Delivery::handled;
    // A task already asked to stop (or a window closing) asks nobody.
    if (task->cancel().load(std::memory_order_seq_cst) || !app.dialogs) {
        task->answer_pin(CoreError::cancelled());
        return Delivery::handled;
    }
    task->answer_pin(app.dialogs->ask_secret(
        "Varlo", tr(*retry ? "Nieprawidłowy PIN. Podaj PIN klucza FIDO2:" : "Podaj PIN klucza FIDO2:")));
    return Delivery::handled;
}

void on_drop(AppState& app, std::vector<fs::path> paths) {
    if (paths.empty() || window_busy(app) || app.page == Page::entropy || !app.flows) return;
    Flows& f = *app.flows;
    switch (app.page) {
        case Page::pack:
        case Page::pack_options: {
            std::vector<fs::path> inputs = app.flow.read()->inputs;
            // Thousands of dropped files stay one pass: presence through a
            // set of keys that are equal exactly when the paths are the same.
            std::unordered_set<std::string> listed;
            for (const fs::path& q : inputs) listed.insert(path_key(q));
            for (fs::path& p : paths)
                if (listed.insert(path_key(p)).second) inputs.push_back(std::move(p));
            f.open_pack_page(app, std::move(inputs), app.encrypt);
            return;
        }
        case Page::send: f.add_send_inputs(app, std::move(paths)); return;
        case Page::home:
            if (std::all_of(paths.begin(), paths.end(), is_link_document) &&
                ask_yes_no(app, "Analiza linków",
                           tr("Sprawdzić linki bez otwierania pliku? Wybierz Nie, aby przejść do pakowania."))) {
                f.start_link_analysis(app, std::move(paths));
                return;
            }
            break;
        default: break;
    }
    if (paths.size() == 1 && (is_archive_path(paths[0]) || is_volume_part_path(paths[0])))
        f.open_archive(app, paths[0], OpenPurpose::browse);
    else
        f.open_pack_page(app, std::move(paths), false);
}

}  // namespace varlo::gui
