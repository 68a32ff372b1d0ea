// The command dispatch of the main window: every menu item, accelerator,
// button, Enter and Escape reaches its handler here, or nothing.
#include <algorithm>

#include "core/base/util.h"
#include "core/platform/system.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/ui_integration_xdg.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }

struct LanguageRow {
    std::string_view code;
    Language language;
};
constexpr LanguageRow LANGUAGES[] = {{"pl", Language::pl},
                                     {"en", Language::en},
                                     {"de", Language::de},
                                     {"fr", Language::fr},
                                     {"cs", Language::cs}};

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
                app.flow.write()->inputs.clear();
                set_list_rows(app, 702, {});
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
                set_text(app, 906, "");
                show_page(app, Page::home);
            }
            return;
    }
}

void toggle_close_protection(AppState& app) {
    Settings settings;
    {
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
    check_menu_item(app, 1105, app.flow.read()->settings.protect_close);
}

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
    if (app.page != Page::home) {
        if (app.dialogs)
            app.dialogs->message_box(
                BoxIcon::information, translate(translate_to("Język", row.language)),
                translate_to("Język zapisany. Uruchom ponownie Varlo, aby zastosować zmianę.", row.language), true);
        return;
    }
    set_language(row.code);
    if (app.dialogs) app.dialogs->use_language(row.language);
    {
        std::vector<std::pair<ControlId, ControlHandle>> old;
        {
            auto controls = app.controls.write();
            old = std::move(controls->pairs);
            controls->pairs.clear();
        }
        if (app.host)
            for (const auto& [id, handle] : old) app.host->destroy(handle);
    }
    app.list_rows.write()->clear();
    set_menu_bar(app, build_menu());
    create_controls(app);
    if (app.flows) app.flows->fill_profile_list(app);
    set_theme_choice(app, app.theme_choice);
    check_menu_item(app, 1500, app.mouse_entropy);
    (void)h;
    show_page(app, Page::home);
}

void processor_box(AppState& app) {
    const std::string text = processor_box_text(cpu_info(), platform::processor_count(), app.protections);
    if (app.dialogs)
        app.dialogs->message_box(BoxIcon::information, tr("Procesor i zabezpieczenia"), text, true);
}

void about(AppState& app) {
    const std::string text = about_box_text(PRODUCT_VERSION, is_portable(), about_credits());
    if (app.dialogs && app.dialogs->about_box(tr("O programie Varlo"), text, tr("Sprawdź aktualizacje…")) &&
        app.flows)
        app.flows->start_update_check(app, true);
}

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
    info_box(app, "Varlo",
             tr(platform::platform_text(
                 "Dodano Varlo do menu kontekstowego (prawy przycisk myszy).\n\nW "
                 "Windows 11 polecenia są pod „Pokaż więcej opcji” (Shift+F10).")));
}

bool is_pack_page_command(ControlId id) {
    static constexpr ControlId IDS[] = {204, 206, 207, 208, 209, 218, 219, 226, 227,
                                        228, 230, 231, 232, 233, 258, 260, 261, 262,
                                        263, 264, 265, 266, 268, 269, 271, 275};
    return std::find(std::begin(IDS), std::end(IDS), id) != std::end(IDS) || is_format_choice(id);
}

void guarded_command(AppState& app, ControlId id, FlowHandlers& h) {
    if (is_pack_page_command(id)) {
        h.pack_page_command(app, id);
        return;
    }
    switch (id) {
        case 101:
        case 1001:
        case 102: {
            const bool folders = id == 102;
            std::vector<fs::path> paths = open_items_dialog(
                app, folders ? "Wybierz foldery do spakowania" : "Wybierz pliki do spakowania", false, folders);
            if (app.flows) app.flows->open_pack_page(app, std::move(paths), false);
            return;
        }
        case 103:
        case 1002: {
            std::vector<fs::path> paths = open_items_dialog(app, "Otwórz archiwum", true, false);
            if (paths.empty()) return;
            {
                auto flow = app.flow.write();
                flow->batch.reset();
                flow->open_key_file.reset();
            }
            if (app.flows) app.flows->open_archive(app, paths.front(), OpenPurpose::browse);
            return;
        }
        case 105:
        case 1250: {
            std::vector<fs::path> paths = open_items_dialog(app, "Sprawdź linki w pliku…", false, false);
            if (!paths.empty() && app.flows) app.flows->start_link_analysis(app, std::move(paths));
            return;
        }
        case 274: h.save_profile(app); return;
        case 220:
        case 509:
        case 605: h.go_home(app); return;
        case 221: h.validate_and_pack(app); return;
        case 308: h.skip_batch_item(app); return;
        case 309: h.open_with_password(app); return;
        case 310:
            if (auto file = open_file_dialog(app, "Wybierz plik-klucz do tego archiwum")) {
                set_text(app, 311, utf8_lossy(file->native()));
                app.flow.write()->open_key_file = std::move(*file);
            }
            return;
        case 312:
            app.remember_password = !app.remember_password;
            invalidate_control(app, 312);
            return;
        case 506: {
            const fs::path current = get_text(app, 505);
            std::optional<fs::path> start;
            if (current.has_parent_path()) start = current.parent_path();
            if (auto folder = pick_folder(app, "Rozpakuj do folderu", start)) {
                app.flow.write()->extract_folder = *folder;
                set_text(app, 505, utf8_lossy(folder->native()));
            }
            return;
        }
        case 507: {
            std::shared_ptr<const OpenedArchive> opened = h.opened_archive(app);
            if (!opened) return;
            app.flow.write()->result_path.reset();
            start_verify(app, std::move(opened));
            return;
        }
        case 508: h.extract_from_contents(app); return;
        case 511: copy_to_clipboard(app, h.opened_archive_sha256(app)); return;
        case 512:
            if (app.flows) app.flows->preview_entry(app);
            return;
        case 603: copy_to_clipboard(app, get_text(app, 602)); return;
        case 604:
            if (std::optional<fs::path> folder = app.flow.read()->result_path) show_in_explorer(app, *folder);
            return;
        case 804: show_page(app, Page::contents); return;
        case 805: h.open_entry_externally(app); return;
        case 806: h.save_entry_as(app); return;
        case 1201: {
            std::vector<fs::path> paths = open_items_dialog(app, "Sprawdź archiwa", true, false);
            if (!paths.empty()) h.start_verify_batch(app, std::move(paths));
            return;
        }
        case 1202: {
            std::vector<fs::path> paths = open_items_dialog(app, "Oblicz SHA-256 plików", false, false);
            if (!paths.empty()) start_task(app, HashRequest{std::move(paths), {}}, "hash", tr("Obliczanie SHA-256"));
            return;
        }
        case 1204: registration(app, true, h); return;
        case 1205: registration(app, false, h); return;
        default: return;
    }
}

}  // namespace

void FlowHandlers::go_home(AppState& app) { gui::go_home(app); }

std::optional<std::string> FlowHandlers::register_shell(AppState&) { return register_shell_user(); }
std::optional<std::string> FlowHandlers::unregister_shell(AppState&) { return unregister_shell_user(); }

void dispatch_command(AppState& app, ControlId id, FlowHandlers& h) {
    const bool held = app.flow.held_for_writing();
    const bool task = !held && app.flow.read()->task != nullptr;
    // Stage 1: answered on every page, even while a task runs.
    switch (id) {
        case 1:
            if (held || task) return;
            on_enter_or_escape(app, true, h);
            return;
        case 2: on_enter_or_escape(app, false, h); return;
        case 212:
        case 216:
        case 305:
        case 306:
        case 718:
        case 907:
        case 1101: set_password_visible(app, !app.show_password); return;
        case 404: cancel_task(app); return;
        case 1003:
            if (app.poster) app.poster->post(WindowMessage::close);
            return;
        case 1102: set_theme_choice(app, ThemeChoice::system); return;
        case 1103: set_theme_choice(app, ThemeChoice::light); return;
        case 1104: set_theme_choice(app, ThemeChoice::dark); return;
        case 1105: toggle_close_protection(app); return;
        case 1203: processor_box(app); return;
        case 1301: about(app); return;
        case 1500:
            app.mouse_entropy = !app.mouse_entropy;
            check_menu_item(app, 1500, app.mouse_entropy);
            invalidate_all(app);
            return;
        case 1501: h.finish_entropy(app, false); return;
        case 1502: h.finish_entropy(app, true); return;
        case 1503: h.cancel_entropy(app); return;
        default: break;
    }
    // Stage 2: the language, also while a task runs.
    if (id >= 1400 && id <= 1404) {
        change_language(app, id - 1400, h);
        return;
    }
    // Stage 3: nothing else while a handler further up changes the state,
    // while a task runs, or while the randomness page collects.
    if (held || task || app.page == Page::entropy) return;
    // Stage 4.
    if (h.on_send_command(app, id) || h.on_tools_command(app, id)) return;
    guarded_command(app, id, h);
}

std::string processor_box_text(const CpuInfo& cpu, std::uint64_t processors,
                               const std::vector<std::string>& protections) {
    const auto yes_no = [](bool b) { return b ? "tak" : "nie"; };
    std::string t;
    t += std::string(trim_white_space(cpu.brand)) + "\n";
    t += cpu.vendor + "\n";
    t += "\nWątki logiczne: " + std::to_string(std::max<std::uint64_t>(processors, 1)) + "\n";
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

AboutCredits about_credits() { return {VARLO_ABOUT_AUTHOR, VARLO_ABOUT_MAKER, VARLO_ABOUT_HOMEPAGE}; }

std::string about_box_text(std::string_view version, bool portable, const AboutCredits& credits) {
    std::string t = "Varlo\n\nVarlo " + std::string(version) + (portable ? " Portable" : "") + "\n";
    t += tr("Kompresja i szyfrowanie plików") + "\n\n";
    const std::pair<std::string_view, const std::string*> rows[] = {
        {"Autor", &credits.author}, {"Producent", &credits.maker_address}, {"Strona programu", &credits.program_address}};
    bool any = false;
    for (const auto& [label, value] : rows) {
        if (value->empty()) continue;
        t += tr(label) + ": " + *value + "\n";
        any = true;
    }
    if (any) t += "\n";
    t += "Linux · Zstandard · AES-256\n\nVarlo Halvren";
    return t;
}

}  // namespace varlo::gui
