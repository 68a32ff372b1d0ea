// The command dispatch of the main window: every menu item, accelerator,
// button, Enter and Escape reaches its handler here, or nothing.
#include <algorithm>

#include "core/base/util.h"
#include "core/platform/paths.h"
#include "core/platform/system.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/ui_integration_xdg.h"

namespace varlo::gui {

namespace {

// The Polish text in the code is itself the key that translate looks up, so rewording a literal
// here also calls for a change in the translations. The copy into a std::string lets callers join
// it with +.
std::string tr(std::string_view s) { return std::string(translate(s)); }

// The code is what the settings store and set_language takes; the enum value is what translate_to
// and the dialogs take.
struct LanguageRow {
    std::string_view code;
    Language language;
};
// change_language indexes this table with the distance of a menu id from menu_polish, without a
// range check. The rows must therefore stand in the order of the ids from menu_polish to
// menu_czech, and a language added to the menu needs its row at the same place.
constexpr LanguageRow LANGUAGES[] = {{"pl", Language::pl},
                                     {"en", Language::en},
                                     {"de", Language::de},
                                     {"fr", Language::fr},
                                     {"cs", Language::cs}};

// Enter arrives here only when no task runs and the flow is not held for writing; Escape arrives
// in any state, since it also has to cancel a running task. Pages where a key has no meaning
// simply return.
void on_enter_or_escape(AppState& app, bool enter, FlowHandlers& h) {
    switch (app.page) {
        case Page::home: return;
        case Page::entropy:
            if (!enter) h.cancel_entropy(app);
            return;
        case Page::pack:
            if (enter)
                h.validate_and_pack(app);
            else
                h.go_home(app);
            return;
        // Both keys lead back to the pack page, and nothing is undone here: options already
        // changed stay changed.
        case Page::pack_options: show_page(app, Page::pack); return;
        case Page::password:
            if (enter)
                h.open_with_password(app);
            else
                h.skip_batch_item(app);
            return;
        case Page::progress:
            if (!enter) cancel_task(app);
            return;
        case Page::contents:
            if (enter)
                h.extract_from_contents(app);
            else
                h.go_home(app);
            return;
        case Page::preview:
            if (!enter) show_page(app, Page::contents);
            return;
        case Page::result: h.go_home(app); return;
        case Page::send:
            if (enter) {
                h.review_send(app);
            } else {
                // The write access lasts for this statement only, so the calls below run without
                // it. The inputs and the rows that show them are emptied together, otherwise the
                // page would list files that are no longer chosen.
                app.flow.write()->inputs.clear();
                set_list_rows(app, ctl::send_list, {});
                h.go_home(app);
            }
            return;
        case Page::send_summary:
            if (enter)
                h.start_send(app);
            else
                show_page(app, Page::send);
            return;
        case Page::vault:
            if (enter) {
                h.save_vault_entry(app);
            } else {
                // The field is emptied before the page changes, so a password typed but not saved
                // does not wait there for the next visit.
                set_text(app, ctl::vault_password, "");
                show_page(app, Page::home);
            }
            return;
    }
}

// Flips the flag in memory, saves a copy of the settings and flips the flag back if saving fails.
// The menu mark is set last, from the flag as it then stands.
void toggle_close_protection(AppState& app) {
    Settings settings;
    {
        // The block keeps the write access as short as the change itself: saving and the message
        // box come after it, as dispatch_command turns most commands away while the flow is held.
        auto flow = app.flow.write();
        flow->settings.protect_close = !flow->settings.protect_close;
        settings = flow->settings;
    }
    if (Status saved = save_settings(settings); !saved) {
        // What is not saved must not look as if it were: the flag goes back.
        {
            auto flow = app.flow.write();
            flow->settings.protect_close = !flow->settings.protect_close;
        }
        if (app.dialogs) app.dialogs->message_box(BoxIcon::error, tr("Varlo"), saved.error().message(), true);
    }
    // Read again instead of reusing the copy, which still holds the flipped value after a failed
    // save. Off, switched on, not saved: the copy says on, the flow says off, and the mark must
    // say off.
    check_menu_item(app, ctl::menu_guard_close, app.flow.read()->settings.protect_close);
}

// Stores the choice first, then applies it at once only on the home page. Applying means
// destroying and recreating the controls, which would lose whatever another page holds, and this
// command is let through even while a task runs.
void change_language(AppState& app, std::size_t index, FlowHandlers& h) {
    const LanguageRow& row = LANGUAGES[index];
    Settings settings;
    {
        auto flow = app.flow.write();
        flow->settings.language = std::string(row.code);
        settings = flow->settings;
    }
    if (Status saved = save_settings(settings); !saved) {
        if (app.dialogs) app.dialogs->message_box(BoxIcon::error, tr("Błąd"), saved.error().message(), true);
        return;
    }
    // Away from home the choice is only saved and the user is told to restart. translate_to words
    // the message in the language just picked, as the window itself still speaks the old one.
    if (app.page != Page::home) {
        if (app.dialogs)
            app.dialogs->message_box(
                BoxIcon::information, translate(translate_to("Język", row.language)),
                translate_to("Język zapisany. Uruchom ponownie Varlo, aby zastosować zmianę.", row.language), true);
        return;
    }
    // Has to come before the menu and the controls are built again, so that their texts are looked
    // up in the new language.
    set_language(row.code);
    if (app.dialogs) app.dialogs->use_language(row.language);
    {
        // The handles are taken out under the write access and destroyed after it ends. By then
        // the table is empty, so a lookup made during the destruction finds no handle that is
        // about to go.
        std::vector<std::pair<ControlId, ControlHandle>> old;
        {
            auto controls = app.controls.write();
            old = std::move(controls->pairs);
            // A moved-from container may hold anything, so it is cleared explicitly before
            // create_controls fills it anew.
            controls->pairs.clear();
        }
        if (app.host)
            for (const auto& [id, handle] : old) app.host->destroy(handle);
    }
    // The rows are kept by control id and would otherwise pass to the new lists. The profile list
    // is filled again below, once its control exists.
    app.list_rows.write()->clear();
    set_menu_bar(app, build_menu());
    create_controls(app);
    if (app.flows) app.flows->fill_profile_list(app);
    // The choice stays the same; it is applied again because the menu and controls are new. The
    // same goes for the mouse entropy mark below.
    set_theme_choice(app, app.theme_choice);
    check_menu_item(app, ctl::mouse_entropy, app.mouse_entropy);
    (void)h;
    show_page(app, Page::home);
}

void processor_box(AppState& app) {
    const std::string text = processor_box_text(cpu_info(), platform::processor_count(), app.protections);
    if (app.dialogs)
        app.dialogs->message_box(BoxIcon::information, tr("Procesor i zabezpieczenia"), text, true);
}

void about(AppState& app) {
    const std::string text =
        about_box_text(PRODUCT_VERSION, platform::is_portable(), about_credits());
    // The third text offers the update check, and a true answer from the box starts it. The order
    // of the tests matters: the box is shown even when there are no flows to start the check.
    if (app.dialogs && app.dialogs->about_box(tr("O programie Varlo"), text, tr("Sprawdź aktualizacje…")) &&
        app.flows)
        app.flows->start_update_check(app, true);
}

// The handlers answer with an error text, or with nothing on success, so a filled optional is the
// failure here and its text is shown as it comes.
void registration(AppState& app, bool add, FlowHandlers& h) {
    const std::optional<std::string> failed = add ? h.register_shell(app) : h.unregister_shell(app);
    if (failed) {
        error_box(app, *failed);
        return;
    }
    if (!add) {
        info_box(app, "Varlo", tr("Usunięto Varlo z menu kontekstowego."));
        return;
    }
    // platform_text runs first and tr second, so the translation is looked up for the wording that
    // platform_text returns.
    info_box(app, "Varlo",
             tr(platform::platform_text(
                 "Dodano Varlo do menu kontekstowego (prawy przycisk myszy).\n\nW "
                 "Windows 11 polecenia są pod „Pokaż więcej opcji” (Shift+F10).")));
}

// ---- The commands of the home, password, contents, preview and result pages ----

using GuardedCommand = void (*)(AppState&, ControlId, FlowHandlers&);

// Serves three ids, and only home_pack_folder asks for folders. The paths go on unchecked, so
// open_pack_page also gets the empty list of a dialog closed without a choice.
void choose_items_to_pack(AppState& app, ControlId id, FlowHandlers&) {
    const bool folders = id == ctl::home_pack_folder;
    std::vector<fs::path> paths = open_items_dialog(
        app, folders ? "Wybierz foldery do spakowania" : "Wybierz pliki do spakowania", false,
        folders);
    if (app.flows) app.flows->open_pack_page(app, std::move(paths), false);
}

void choose_archive_to_open(AppState& app, ControlId, FlowHandlers&) {
    std::vector<fs::path> paths = open_items_dialog(app, "Otwórz archiwum", true, false);
    if (paths.empty()) return;
    {
        // Both belong to an earlier opening. A batch left here would take this archive for one of
        // its own, and open_request would send the old key file along, so that open_archive would
        // not ask for the right one. The access ends before open_archive, which takes its own.
        auto flow = app.flow.write();
        flow->batch.reset();
        flow->open_key_file.reset();
    }
    if (app.flows) app.flows->open_archive(app, paths.front(), OpenPurpose::browse);
}

void choose_files_to_scan(AppState& app, ControlId, FlowHandlers&) {
    std::vector<fs::path> paths = open_items_dialog(app, "Sprawdź linki w pliku…", false, false);
    if (!paths.empty() && app.flows) app.flows->start_link_analysis(app, std::move(paths));
}

// The page gets a readable form of the path, while open_request uses the native path kept in the
// flow. The text is set first because the move empties the path. A closed dialog leaves the
// earlier key file in place.
void choose_open_key_file(AppState& app, ControlId, FlowHandlers&) {
    if (auto file = open_file_dialog(app, "Wybierz plik-klucz do tego archiwum")) {
        set_text(app, ctl::password_keyfile_path, utf8_lossy(file->native()));
        app.flow.write()->open_key_file = std::move(*file);
    }
}

// Only notes the wish. show_archive_contents acts on it after an open that brought a password,
// then clears it, so it holds for one archive.
void toggle_remember_password(AppState& app, ControlId, FlowHandlers&) {
    app.remember_password = !app.remember_password;
    invalidate_control(app, ctl::password_remember);
}

void choose_extract_folder(AppState& app, ControlId, FlowHandlers&) {
    const fs::path current = get_text(app, ctl::contents_target);
    std::optional<fs::path> start;
    // The dialog starts one level up, where the target folder would stand: for /home/a/docs it
    // starts in /home/a. A bare name such as docs gives no start.
    if (current.has_parent_path()) start = current.parent_path();
    if (auto folder = pick_folder(app, "Rozpakuj do folderu", start)) {
        // The stored path and the shown text must change together. extract_from_contents compares
        // them and, when they agree, uses the stored path, which keeps file names that the
        // readable text cannot express.
        app.flow.write()->extract_folder = *folder;
        set_text(app, ctl::contents_target, utf8_lossy(folder->native()));
    }
}

void test_opened_archive(AppState& app, ControlId, FlowHandlers& h) {
    std::shared_ptr<const OpenedArchive> opened = h.opened_archive(app);
    if (!opened) return;
    // A test writes no folder. Without this, the path of an earlier extraction would remain and
    // show_result_folder would open it after the test.
    app.flow.write()->result_path.reset();
    start_verify(app, std::move(opened));
}

void show_result_folder(AppState& app, ControlId, FlowHandlers&) {
    // The path is copied out and the read access ends with the initializer, so the file manager is
    // called without it.
    if (std::optional<fs::path> folder = app.flow.read()->result_path)
        show_in_explorer(app, *folder);
}

void choose_archives_to_test(AppState& app, ControlId, FlowHandlers& h) {
    std::vector<fs::path> paths = open_items_dialog(app, "Sprawdź archiwa", true, false);
    if (!paths.empty()) h.start_verify_batch(app, std::move(paths));
}

void choose_files_to_hash(AppState& app, ControlId, FlowHandlers&) {
    std::vector<fs::path> paths = open_items_dialog(app, "Oblicz SHA-256 plików", false, false);
    if (!paths.empty())
        start_task(app, HashRequest{std::move(paths), {}}, "hash", tr("Obliczanie SHA-256"));
}

void go_home_command(AppState& app, ControlId, FlowHandlers& h) {
    h.go_home(app);
}

// Reached only from the last stage of dispatch_command, so each handler starts with no task
// running and the flow not held for writing. The id is passed along so that one handler can serve
// several rows; lambdas fit only while they capture nothing.
constexpr CommandRow<GuardedCommand> GUARDED_COMMANDS[] = {
    {ctl::home_pack, choose_items_to_pack},
    {ctl::menu_new_archive, choose_items_to_pack},
    {ctl::home_pack_folder, choose_items_to_pack},
    {ctl::home_extract, choose_archive_to_open},
    {ctl::menu_open_archive, choose_archive_to_open},
    {ctl::home_scan_links, choose_files_to_scan},
    {ctl::menu_scan_links, choose_files_to_scan},
    {ctl::options_save_profile,
     [](AppState& app, ControlId, FlowHandlers& h) { h.save_profile(app); }},
    {ctl::pack_back, go_home_command},
    {ctl::contents_back, go_home_command},
    {ctl::result_done, go_home_command},
    {ctl::pack_start, [](AppState& app, ControlId, FlowHandlers& h) { h.validate_and_pack(app); }},
    {ctl::password_back, [](AppState& app, ControlId, FlowHandlers& h) { h.skip_batch_item(app); }},
    {ctl::password_open,
     [](AppState& app, ControlId, FlowHandlers& h) { h.open_with_password(app); }},
    {ctl::password_keyfile, choose_open_key_file},
    {ctl::password_remember, toggle_remember_password},
    {ctl::contents_browse, choose_extract_folder},
    {ctl::contents_test, test_opened_archive},
    {ctl::contents_extract,
     [](AppState& app, ControlId, FlowHandlers& h) { h.extract_from_contents(app); }},
    {ctl::contents_copy_checksum,
     [](AppState& app, ControlId, FlowHandlers& h) {
         copy_to_clipboard(app, h.opened_archive_sha256(app));
     }},
    {ctl::contents_preview,
     [](AppState& app, ControlId, FlowHandlers&) {
         if (app.flows) app.flows->preview_entry(app);
     }},
    {ctl::result_copy,
     [](AppState& app, ControlId, FlowHandlers&) {
         copy_to_clipboard(app, get_text(app, ctl::result_text));
     }},
    {ctl::result_show_folder, show_result_folder},
    {ctl::preview_back,
     [](AppState& app, ControlId, FlowHandlers&) { show_page(app, Page::contents); }},
    {ctl::preview_open_with,
     [](AppState& app, ControlId, FlowHandlers& h) { h.open_entry_externally(app); }},
    {ctl::preview_save_as, [](AppState& app, ControlId, FlowHandlers& h) { h.save_entry_as(app); }},
    {ctl::menu_test_archive, choose_archives_to_test},
    {ctl::menu_sha256, choose_files_to_hash},
    {ctl::menu_add_context_menu,
     [](AppState& app, ControlId, FlowHandlers& h) { registration(app, true, h); }},
    {ctl::menu_remove_context_menu,
     [](AppState& app, ControlId, FlowHandlers& h) { registration(app, false, h); }},
};

void guarded_command(AppState& app, ControlId id, FlowHandlers& h) {
    // Asked before the table: an id claimed here never reaches a row in GUARDED_COMMANDS, even if
    // it has one.
    if (is_pack_page_command(id)) {
        h.pack_page_command(app, id);
        return;
    }
    if (const CommandRow<GuardedCommand>* row = find_command(GUARDED_COMMANDS, id))
        row->run(app, id, h);
}

}  // namespace

// The gui:: is needed: the bare name would find this member itself and call it without end.
void FlowHandlers::go_home(AppState& app) { gui::go_home(app); }

std::optional<std::string> FlowHandlers::register_shell(AppState&) { return register_shell_user(); }
std::optional<std::string> FlowHandlers::unregister_shell(AppState&) { return unregister_shell_user(); }

// Each stage lets through less than the one before, so the place of a command decides when it
// works. One that must answer during a task belongs in stage 1, an ordinary one in the table
// behind guarded_command. An id nobody takes is dropped silently.
void dispatch_command(AppState& app, ControlId id, FlowHandlers& h) {
    const bool held = app.flow.held_for_writing();
    // The flow is not read while it is held for writing. The result is then false even if a task
    // runs, so the tests below always ask for held as well.
    const bool task = !held && app.flow.read()->task != nullptr;
    // Stage 1: answered on every page, even while a task runs.
    switch (id) {
        case ctl::enter:
            // Enter starts work on most pages, so it waits for the running task to end. Escape has
            // no such test, because on the progress page it is what cancels the task.
            if (held || task) return;
            on_enter_or_escape(app, true, h);
            return;
        case ctl::escape: on_enter_or_escape(app, false, h); return;
        case ctl::pack_password_eye:
        case ctl::pack_show_password:
        case ctl::password_eye:
        case ctl::password_show:
        case ctl::send_password_eye:
        case ctl::vault_password_eye:
        // All these ids flip one shared flag, so the buttons and the menu item cannot disagree.
        case ctl::menu_show_password: set_password_visible(app, !app.show_password); return;
        case ctl::progress_cancel: cancel_task(app); return;
        case ctl::menu_quit:
            // Posted rather than closed on the spot, so the window does not go away underneath the
            // handler that is still running.
            if (app.poster) app.poster->post(WindowMessage::close);
            return;
        case ctl::menu_theme_system: set_theme_choice(app, ThemeChoice::system); return;
        case ctl::menu_theme_light: set_theme_choice(app, ThemeChoice::light); return;
        case ctl::menu_theme_dark: set_theme_choice(app, ThemeChoice::dark); return;
        case ctl::menu_guard_close: toggle_close_protection(app); return;
        case ctl::menu_processor: processor_box(app); return;
        case ctl::menu_about: about(app); return;
        case ctl::mouse_entropy:
            app.mouse_entropy = !app.mouse_entropy;
            check_menu_item(app, ctl::mouse_entropy, app.mouse_entropy);
            invalidate_all(app);
            return;
        // The three entropy commands have to stand in this stage, because stage 3 turns everything
        // away on the entropy page.
        case ctl::entropy_skip: h.finish_entropy(app, false); return;
        case ctl::entropy_continue: h.finish_entropy(app, true); return;
        case ctl::entropy_cancel: h.cancel_entropy(app); return;
        default: break;
    }
    // Stage 2: the language, also while a task runs.
    if (id >= ctl::menu_polish && id <= ctl::menu_czech) {
        // The distance from menu_polish is the row in LANGUAGES: an id two above it gives index 2,
        // German.
        change_language(app, id - ctl::menu_polish, h);
        return;
    }
    // Stage 3: nothing else while a handler further up changes the state,
    // while a task runs, or while the randomness page collects.
    if (held || task || app.page == Page::entropy) return;
    // Stage 4.
    if (h.on_send_command(app, id) || h.on_tools_command(app, id)) return;
    // The send and tools handlers return true for an id they took, so only what both declined gets
    // here.
    guarded_command(app, id, h);
}

std::string processor_box_text(const CpuInfo& cpu, std::uint64_t processors,
                               const std::vector<std::string>& protections) {
    const auto yes_no = [](bool b) { return b ? "tak" : "nie"; };
    std::string t;
    // Processor brand strings can come padded with blanks, hence the trim.
    t += std::string(trim_white_space(cpu.brand)) + "\n";
    t += cpu.vendor + "\n";
    // An unknown count of 0 is shown as 1. The template argument is spelled out because the
    // literal 1 is an int and the types would not match.
    t += "\nWątki logiczne: " + std::to_string(std::max<std::uint64_t>(processors, 1)) + "\n";
    // The std::string is needed: yes_no gives a plain character pointer, and two of those cannot
    // be joined with +.
    t += std::string("\nAES-NI: ") + yes_no(cpu.aesni) + "\n";
    t += std::string("VAES: ") + yes_no(cpu.vaes) + "\n";
    t += std::string("PCLMULQDQ: ") + yes_no(cpu.pclmulqdq) + "\n";
    t += std::string("SHA-NI: ") + yes_no(cpu.sha_ni) + "\n";
    t += std::string("AVX2: ") + yes_no(cpu.avx2) + "\n";
    t += std::string("RDRAND: ") + yes_no(cpu.rdrand) + "\n";
    t += std::string("RDSEED: ") + yes_no(cpu.rdseed) + "\n";
    t += "\nOdczyt przez instrukcję CPUID (wstawka asemblerowa).\n\nZabezpieczenia procesu Varlo:";
    for (const std::string& p : protections) t += "\n• " + p;
    t += "\n• RAR/ISO/CAB w osobnym procesie z limitem pamięci";
    return t;
}

// A value left empty here drops its row from the box.
AboutCredits about_credits() { return {VARLO_ABOUT_AUTHOR, VARLO_ABOUT_MAKER, VARLO_ABOUT_HOMEPAGE}; }

std::string about_box_text(std::string_view version, bool portable, const AboutCredits& credits) {
    std::string t = "Varlo\n\nVarlo " + std::string(version) + (portable ? " Portable" : "") + "\n";
    t += tr("Kompresja i szyfrowanie plików") + "\n\n";
    // The strings are pointed to, not copied; they belong to credits, which outlives the call.
    const std::pair<std::string_view, const std::string*> rows[] = {
        {"Autor", &credits.author}, {"Producent", &credits.maker_address}, {"Strona programu", &credits.program_address}};
    bool any = false;
    for (const auto& [label, value] : rows) {
        if (value->empty()) continue;
        t += tr(label) + ": " + *value + "\n";
        any = true;
    }
    // The tagline already ends with a blank line. With credits a second one sets them off from the
    // footer; without any, adding it would leave two blank lines in a row.
    if (any) t += "\n";
    t += "Linux · Zstandard · AES-256\n\nVarlo Halvren";
    return t;
}

}  // namespace varlo::gui
