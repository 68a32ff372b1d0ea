/*
 * Creates the window's controls from one table, decides which of them a page shows, computes where
 * they stand, colours them and paints what lies around them. create_controls() enters the handles
 * in the registry in AppState, and later steps look them up there by id. show_page() sets
 * visibility from page_controls() and calls layout_page(), which runs the toolkit-free
 * compute_layout(), moves the controls and keeps the rectangles that paint_page() draws into.
 * Visibility and layout read the same AppState flags, so a condition changed in one needs its
 * match in the other. ShellEvents brings the host's events in.
 */
#include "gui/ui.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"

namespace varlo::gui {

namespace {

// The Polish text is itself the lookup key for translate(), so rewording a caption in the tables
// below also changes the key it is looked up by.
std::string tr(std::string_view polish) { return std::string(translate(polish)); }

using K = ControlKind;

// Every child control of the main window, in creation order.
constexpr ControlSpec CONTROLS[] = {
    {ctl::mouse_entropy, K::button, "Dodatkowa losowość z ruchu myszy (.varlo)", true},
    {ctl::entropy_skip, K::button, "Pomiń", true},
    {ctl::entropy_continue, K::button, "Kontynuuj szyfrowanie", true},
    {ctl::entropy_cancel, K::button, "Anuluj", true},
    {ctl::result_save_report, K::button, "Zapisz raport PDF…", true},
    // home
    {ctl::home_scan_links, K::button, "Sprawdź linki w pliku…", true},
    {ctl::home_pack, K::button, "Spakuj pliki", true},
    {ctl::home_pack_folder, K::button, "albo wybierz folder…", true},
    {ctl::home_extract, K::button, "Rozpakuj archiwum", true},
    {ctl::home_send, K::button, "Przygotuj do wysyłki…", true},
    // pack
    {ctl::pack_title, K::line, "Pakowanie", true},
    {ctl::pack_sources, K::path, "", true},
    {ctl::pack_save_as_label, K::label, "Zapisz jako", true},
    {ctl::pack_save_as, K::edit, "", true},
    {ctl::pack_browse, K::button, "…", false},
    {ctl::pack_profile_label, K::label, "Profil", true},
    {ctl::pack_profile, K::combo_box, "", true},
    {ctl::pack_level_label, K::label, "Kompresja", true},
    {ctl::pack_level_fast, K::button, "Szybka", true},
    {ctl::pack_level_normal, K::button, "Normalna", true},
    {ctl::pack_level_max, K::button, "Maksymalna", true},
    {ctl::pack_encrypt, K::button, "Zabezpiecz hasłem", true},
    {ctl::pack_password_label, K::label, "Hasło", true},
    {ctl::pack_password, K::password, "", true},
    {ctl::pack_password_eye, K::button, GLYPH_EYE, false},
    {ctl::pack_generate, K::button, "Generuj", true},
    {ctl::pack_from_vault, K::button, "Z sejfu…", true},
    {ctl::pack_repeat_label, K::label, "Powtórz", true},
    {ctl::pack_repeat, K::password, "", true},
    {ctl::pack_strength, K::label, "", true},
    {ctl::pack_show_password, K::button, "Pokaż hasło", true},
    {ctl::pack_save_to_vault, K::button, "Zapisz hasło w sejfie", true},
    {ctl::pack_suite_label, K::label, "Szyfrowanie", true},
    {ctl::pack_suite_aes, K::button, "AES-256", false},
    {ctl::pack_suite_cascade, K::button, "2×256", false},
    {ctl::pack_suite_twofish, K::button, "Twofish", false},
    {ctl::pack_suite_serpent, K::button, "Serpent", false},
    {ctl::pack_suite_cascade3, K::button, "3×256", false},
    {ctl::pack_more_options, K::button, "Więcej opcji: format, części, SFX, 2FA…", true},
    {ctl::pack_summary, K::label, "", true},
    {ctl::pack_message, K::label, "", true},
    {ctl::pack_back, K::button, "Wstecz", true},
    {ctl::pack_start, K::button, "Spakuj", true},
    // pack options
    {ctl::options_title, K::line, "Więcej opcji pakowania", true},
    {ctl::options_format_label, K::label, "Format", false},
    // In its place, a button for each offered format (control_table()).
    {ctl::first_format_choice, K::button, "", false},
    {ctl::options_hide_names, K::button,
     "Ukryj nazwy plików (bez hasła nie widać, co jest w środku)", true},
    {ctl::options_parts_label, K::label, "Części", true},
    {ctl::options_parts_single, K::button, "Jeden plik", true},
    {ctl::options_parts_mail, K::button, "E-mail 19 MB", true},
    {ctl::options_parts_700mb, K::button, "700 MB", false},
    {ctl::options_parts_4gb, K::button, "4 GB", false},
    {ctl::options_sfx, K::button, "Archiwum samorozpakowujące się (.exe)", true},
    {ctl::options_delete_sources, K::button, "Po spakowaniu i sprawdzeniu usuń pliki źródłowe",
     true},
    {ctl::options_wipe, K::button, "Bezpiecznie: nadpisz dane przed usunięciem", true},
    {ctl::options_second_factor_label, K::label, "Drugi składnik", true},
    {ctl::options_keyfile, K::button, "Plik-klucz…", true},
    {ctl::options_create_keyfile, K::button, "Utwórz plik-klucz…", true},
    {ctl::options_fido, K::button, "Klucz sprzętowy FIDO2", true},
    {ctl::options_keyfile_path, K::path, "", true},
    {ctl::options_note, K::label, "", true},
    {ctl::options_profile_name_label, K::label, "Nowy profil", true},
    {ctl::options_profile_name, K::edit, "", true},
    {ctl::options_save_profile, K::button, "Zapisz jako profil", true},
    {ctl::options_done, K::button, "Gotowe", true},
    // password
    {ctl::password_title, K::line, "Archiwum jest zaszyfrowane", true},
    {ctl::password_archive, K::path, "", true},
    {ctl::password_label, K::label, "Hasło", true},
    {ctl::password_field, K::password, "", true},
    {ctl::password_eye, K::button, GLYPH_EYE, false},
    {ctl::password_show, K::button, "Pokaż hasło", true},
    {ctl::password_remember, K::button, "Zapamiętaj w sejfie haseł", true},
    {ctl::password_keyfile, K::button, "Plik-klucz…", true},
    {ctl::password_keyfile_path, K::path, "", true},
    {ctl::password_message, K::label, "", true},
    {ctl::password_back, K::button, "Wstecz", true},
    {ctl::password_open, K::button, "Otwórz", true},
    // progress
    {ctl::progress_title, K::line, "", true},
    {ctl::progress_status, K::line, "", true},
    {ctl::progress_current, K::path, "", true},
    {ctl::progress_cancel, K::button, "Anuluj", true},
    // contents
    {ctl::contents_title, K::line, "", true},
    {ctl::contents_summary, K::line, "", true},
    {ctl::contents_checksum, K::label, "", true},
    {ctl::contents_copy_checksum, K::button, "Kopiuj sumę", true},
    {ctl::contents_notes, K::line, "", true},
    {ctl::contents_list, K::list_view, "", true},
    {ctl::contents_target_label, K::label, "Rozpakuj do", true},
    {ctl::contents_target, K::edit, "", true},
    {ctl::contents_browse, K::button, "…", false},
    {ctl::contents_preview, K::button, "Podgląd", true},
    {ctl::contents_test, K::button, "Sprawdź integralność", true},
    {ctl::contents_extract, K::button, "Rozpakuj", true},
    {ctl::contents_back, K::button, "Wstecz", true},
    // preview
    {ctl::preview_title, K::line, "", true},
    {ctl::preview_info, K::line, "", true},
    {ctl::preview_text, K::text_box, "", true},
    {ctl::preview_back, K::button, "Wstecz", true},
    {ctl::preview_open_with, K::button, "Otwórz w programie…", true},
    {ctl::preview_save_as, K::button, "Zapisz jako…", true},
    // result
    {ctl::result_title, K::line, "", true},
    {ctl::result_text, K::text_box, "", true},
    {ctl::result_copy, K::button, "Kopiuj", true},
    {ctl::result_copy_checksum, K::button, "Kopiuj sumę", true},
    {ctl::result_copy_password, K::button, "Kopiuj hasło", true},
    {ctl::result_show_folder, K::button, "Pokaż w folderze", true},
    {ctl::result_done, K::button, "Gotowe", true},
    // send
    {ctl::send_title, K::line, "Przygotuj do wysyłki", true},
    {ctl::send_list, K::list_view, "", true},
    {ctl::send_add_files, K::button, "Dodaj pliki…", true},
    {ctl::send_add_folder, K::button, "Dodaj folder…", true},
    {ctl::send_remove, K::button, "Usuń z listy", true},
    {ctl::send_counts, K::line, "", true},
    {ctl::send_channel_label, K::label, "Wyślę przez", true},
    {ctl::send_mail, K::button, "E-mail", false},
    {ctl::send_cloud, K::button, "Chmura / link", true},
    {ctl::send_media, K::button, "Pendrive / płyta", true},
    {ctl::send_channel_note, K::line, "", true},
    {ctl::send_name_label, K::label, "Nazwa", true},
    {ctl::send_name, K::edit, "", true},
    {ctl::send_no_password, K::button, "Bez hasła", true},
    {ctl::send_no_password_warning, K::line,
     "Przesyłka nie będzie zaszyfrowana. Każdy, kto przechwyci plik, zobaczy jego zawartość.",
     true},
    {ctl::send_password_label, K::label, "Hasło", true},
    {ctl::send_password, K::password, "", true},
    {ctl::send_password_eye, K::button, GLYPH_EYE, false},
    {ctl::send_generate, K::button, "Generuj hasło", true},
    {ctl::send_repeat_label, K::label, "Powtórz", true},
    {ctl::send_repeat, K::password, "", true},
    {ctl::send_strength, K::label, "", true},
    {ctl::send_confirmation, K::button, "Dane do potwierdzenia (opcjonalne) ▸", true},
    {ctl::send_signature_label, K::label, "Sygnatura", true},
    {ctl::send_signature, K::edit, "", true},
    {ctl::send_sender_label, K::label, "Nadawca", true},
    {ctl::send_sender, K::edit, "", true},
    {ctl::send_recipient_label, K::label, "Odbiorca", true},
    {ctl::send_recipient, K::edit, "", true},
    {ctl::send_message, K::label, "", true},
    {ctl::send_cancel, K::button, "Anuluj", true},
    {ctl::send_next, K::button, "Dalej →", true},
    // send summary
    {ctl::summary_title, K::line, "Podsumowanie przesyłki", true},
    {ctl::summary_text, K::text_box, "", true},
    {ctl::summary_target_label, K::label, "Zapis do", true},
    {ctl::summary_target, K::edit, "", true},
    {ctl::summary_change, K::button, "Zmień…", true},
    {ctl::summary_back, K::button, "← Wstecz", true},
    {ctl::summary_prepare, K::button, "Przygotuj", true},
    // vault
    {ctl::vault_title, K::line, "Sejf haseł", true},
    {ctl::vault_note, K::label, "", true},
    {ctl::vault_list, K::list_view, "", true},
    {ctl::vault_name_label, K::label, "Nazwa", true},
    {ctl::vault_name, K::edit, "", true},
    {ctl::vault_password_label, K::label, "Hasło", true},
    {ctl::vault_password, K::password, "", true},
    {ctl::vault_password_eye, K::button, GLYPH_EYE, false},
    {ctl::vault_save, K::button, "Zapisz hasło", true},
    {ctl::vault_remove, K::button, "Usuń", true},
    {ctl::vault_copy_password, K::button, "Kopiuj hasło", true},
    {ctl::vault_master_password, K::button, "Hasło główne…", true},
    {ctl::vault_message, K::label, "", true},
    {ctl::vault_close, K::button, "Zamknij", true},
};

// Titles stay in Polish in these constant tables; create_controls() passes them through tr() when
// `translated` is set and takes a title such as SHA-256 as it stands.
struct ColumnSpec {
    std::string_view title;
    bool right_aligned;
    bool translated;
};
// The position in the table is the column number. contents_columns() sets the widths of 0 to 3 in
// this order, so a column added or moved here needs the same change there.
constexpr ColumnSpec CONTENTS_COLUMNS[] = {{"Nazwa", false, true},
                                           {"Rozmiar", true, true},
                                           {"Zmodyfikowano", false, true},
                                           {"SHA-256", false, false}};
// layout_send() sets the widths of columns 0 to 2 in this order.
constexpr ColumnSpec SEND_COLUMNS[] = {
    {"Nazwa", false, true}, {"Rozmiar", true, true}, {"Folder", false, true}};
constexpr ColumnSpec VAULT_COLUMNS[] = {{"Zapisane hasła", false, true}};

// Named id arrays such as EYE_BUTTONS come through here, lists written in braces through the
// overload below.
template <std::size_t N>
bool in(ControlId id, const ControlId (&ids)[N]) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}
bool in(ControlId id, std::initializer_list<ControlId> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Appends lo to hi, both included, by number. A page built this way shows whatever ids are
// numbered between the bounds, so a new id placed inside such a range joins that page without
// being named, and one numbered outside it has to be added by hand.
void append_range(std::vector<ControlId>& out, ControlId lo, ControlId hi) {
    for (ControlId id = lo; id <= hi; ++id) out.push_back(id);
}

}  // namespace

// ---- State ----

AppState::AppState(Settings settings, Theme first_theme, ThemeChoice choice)
    : theme("theme", std::move(first_theme)), theme_choice(choice) {
    auto flow_state = flow.write();
    // Must come before the move below, after which the contents of settings.profiles can no longer
    // be relied on.
    flow_state->profiles = profiles_with_builtins(settings.profiles);
    flow_state->settings = std::move(settings);
}

// Gives 0 for an id that was never registered, the same value a control created without a host
// has, so callers test one condition for both. The first pair with the id wins; since creating a
// control only appends, a second pair under the same id would never be found.
ControlHandle ControlRegistry::find(ControlId id) const {
    for (const auto& [cid, handle] : pairs)
        if (cid == id) return handle;
    return 0;
}

// ---- The control set ----

// The button of a format choice, captioned from the format's window entry.
ControlSpec format_choice_spec(ControlId id, ArchiveFormat format) {
    // Marked as not translated, so create_controls() shows the caption exactly as the format's
    // entry has it.
    return {id, K::button, window_format(format).caption, false};
}

// Gives CONTROLS with its placeholder row replaced, at the same place, by the buttons of the
// format choices. With three formats to choose from, the placeholder becomes the ids
// first_format_choice, + 1 and + 2. With none, the row disappears.
std::vector<ControlSpec> control_table() {
    std::vector<ControlSpec> out;
    for (const ControlSpec& c : CONTROLS) {
        if (c.id != ctl::first_format_choice) {
            out.push_back(c);
            continue;
        }
        const std::vector<ArchiveFormat> offered = offered_formats();
        const std::vector<ControlId> ids = format_choices();
        // format_choices() never gives more ids than there are offered formats, so offered[i]
        // exists for each of them. Both lists share one order, which is what ties a button to its
        // format.
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(format_choice_spec(ids[i], offered[i]));
    }
    return out;
}

std::optional<ControlSpec> control_spec(ControlId id) {
    // Asked first because the first choice has the same id as the placeholder row. The dereference
    // is covered by is_format_choice(), which is true exactly when offered_format() has a value.
    if (is_format_choice(id)) return format_choice_spec(id, *offered_format(id));
    // The placeholder is passed over, so when no format is offered its id has no spec at all
    // instead of an empty button.
    for (const ControlSpec& c : CONTROLS)
        if (c.id == id && c.id != ctl::first_format_choice) return c;
    return std::nullopt;
}

// The first list that holds the id decides; an id in none of them, which includes one that is no
// button, is normal. A toggle or check box added here also needs a case in option_checked(), or it
// is drawn as off whatever its state.
OwnerDrawKind owner_draw_kind(ControlId id) {
    if (in(id, {ctl::home_pack, ctl::pack_start, ctl::options_done, ctl::password_open,
                ctl::contents_extract, ctl::result_done, ctl::send_next, ctl::summary_prepare,
                ctl::vault_save, ctl::entropy_continue}))
        return OwnerDrawKind::accent;
    if (in(id, {ctl::pack_level_fast, ctl::pack_level_normal, ctl::pack_level_max,
                ctl::pack_suite_aes, ctl::pack_suite_cascade, ctl::pack_suite_twofish,
                ctl::pack_suite_serpent, ctl::pack_suite_cascade3, ctl::options_parts_single,
                ctl::options_parts_mail, ctl::options_parts_700mb, ctl::options_parts_4gb,
                ctl::send_mail, ctl::send_cloud, ctl::send_media}) ||
        is_format_choice(id))
        return OwnerDrawKind::toggle;
    if (in(id, {ctl::pack_encrypt, ctl::pack_show_password, ctl::pack_save_to_vault,
                ctl::options_hide_names, ctl::options_sfx, ctl::options_delete_sources,
                ctl::options_wipe, ctl::options_fido, ctl::password_show, ctl::password_remember,
                ctl::send_no_password, ctl::mouse_entropy}))
        return OwnerDrawKind::check;
    if (in(id, EYE_BUTTONS)) return OwnerDrawKind::icon;
    if (in(id,
           {ctl::home_pack_folder, ctl::home_send, ctl::pack_more_options, ctl::send_confirmation}))
        return OwnerDrawKind::link;
    return OwnerDrawKind::normal;
}

// An id that is not listed gets body, so a new page title has to be added to the first list. The
// semibold and icons roles are not given out here; the painting code below uses them.
FontRole font_for(ControlId id) {
    if (in(id, {ctl::pack_title, ctl::options_title, ctl::password_title, ctl::progress_title,
                ctl::contents_title, ctl::result_title, ctl::send_title, ctl::summary_title,
                ctl::preview_title, ctl::vault_title}))
        return FontRole::title;
    if (in(id, {ctl::pack_strength, ctl::pack_sources, ctl::pack_summary, ctl::options_keyfile_path,
                ctl::options_note, ctl::password_archive, ctl::password_keyfile_path,
                ctl::progress_current, ctl::contents_summary, ctl::contents_notes, ctl::send_counts,
                ctl::send_channel_note, ctl::send_no_password_warning, ctl::send_strength,
                ctl::preview_info, ctl::vault_note}))
        return FontRole::small;
    if (id == ctl::contents_checksum) return FontRole::digest;
    if (in(id, {ctl::result_text, ctl::summary_text, ctl::preview_text})) return FontRole::mono;
    return FontRole::body;
}

namespace {

// The order of the ids is free, since show_page() sorts them. Without a password the list ends
// early, and layout_pack() leaves out the same block when `encrypt` is off, so the rows below move
// up.
std::vector<ControlId> pack_page_controls(const AppState& app, const FormatAbilities& can) {
    std::vector<ControlId> ids = {
        ctl::pack_title,        ctl::pack_save_as_label, ctl::pack_save_as,
        ctl::pack_browse,       ctl::pack_level_label,   ctl::pack_level_fast,
        ctl::pack_level_normal, ctl::pack_level_max,     ctl::pack_encrypt,
        ctl::pack_back,         ctl::pack_start,         ctl::pack_message,
        ctl::pack_sources,      ctl::pack_profile_label, ctl::pack_profile,
        ctl::pack_more_options, ctl::pack_summary};
    if (!app.encrypt) return ids;
    ids.insert(ids.end(), {ctl::pack_password_label, ctl::pack_password, ctl::pack_password_eye,
                           ctl::pack_repeat_label, ctl::pack_repeat, ctl::pack_strength,
                           ctl::pack_show_password, ctl::pack_suite_label, ctl::pack_suite_aes,
                           ctl::pack_generate, ctl::pack_from_vault, ctl::pack_save_to_vault});
    // Without a choice of suite the AES button stays as the sole one, and layout_pack() places it
    // alone at a fixed width. Both test suite_choice and must keep agreeing: a control that is
    // shown but not placed would stay where it last stood.
    if (can.suite_choice)
        ids.insert(ids.end(), {ctl::pack_suite_cascade, ctl::pack_suite_twofish,
                               ctl::pack_suite_serpent, ctl::pack_suite_cascade3});
    return ids;
}

// Starts from the format buttons, whose number varies, and puts the title and label before them.
// The abilities of the chosen format then add their controls; layout_pack_options() tests the same
// abilities to make room for a row or close it up.
std::vector<ControlId> options_page_controls(const AppState& app, const FormatAbilities& can) {
    std::vector<ControlId> ids = format_choices();
    ids.insert(ids.begin(), {ctl::options_title, ctl::options_format_label});
    ids.insert(ids.end(),
               {ctl::options_parts_label, ctl::options_parts_single, ctl::options_parts_mail,
                ctl::options_parts_700mb, ctl::options_parts_4gb, ctl::options_delete_sources,
                ctl::options_profile_name_label, ctl::options_profile_name,
                ctl::options_save_profile, ctl::options_done, ctl::options_note});
    if (names_by_choice(can)) ids.push_back(ctl::options_hide_names);
    if (can.self_extracting) ids.push_back(ctl::options_sfx);
    if (can.second_factors)
        ids.insert(ids.end(),
                   {ctl::options_second_factor_label, ctl::options_keyfile,
                    ctl::options_create_keyfile, ctl::options_keyfile_path, ctl::options_fido});
    if (can.extra_entropy) ids.push_back(ctl::mouse_entropy);
    // The wipe box refines the deletion of the sources, so it appears once that is ticked.
    if (app.delete_sources) ids.push_back(ctl::options_wipe);
    return ids;
}

// Both ranges go by id number: the first runs from the title to the no-password box, the second
// holds the confirmation's labels and fields. The password controls and the warning replace each
// other, and layout_send() gives them the same place on the page.
std::vector<ControlId> send_page_controls(const AppState& app) {
    std::vector<ControlId> ids;
    append_range(ids, ctl::send_title, ctl::send_no_password);
    ids.insert(ids.end(),
               {ctl::send_confirmation, ctl::send_message, ctl::send_cancel, ctl::send_next});
    if (app.send_without_password)
        ids.push_back(ctl::send_no_password_warning);
    else
        ids.insert(ids.end(), {ctl::send_password_label, ctl::send_password, ctl::send_password_eye,
                               ctl::send_repeat_label, ctl::send_repeat, ctl::send_generate,
                               ctl::send_strength});
    if (app.confirmation_open) append_range(ids, ctl::send_signature_label, ctl::send_recipient);
    return ids;
}

}  // namespace

// The ids a page shows in the present state of the app, in no particular order. show_page() hides
// the registered controls that are missing from it, and paint_frames() draws frames for the fields
// in it. The result depends on flags such as encrypt and delete_sources, so a change to one of
// them reaches the screen after show_page() runs again.
std::vector<ControlId> page_controls(const AppState& app, Page page) {
    std::vector<ControlId> ids;
    const FormatAbilities can = format_row(app.format).abilities;
    switch (page) {
        case Page::home:
            ids = {ctl::home_pack, ctl::home_pack_folder, ctl::home_extract, ctl::home_send,
                   ctl::home_scan_links};
            break;
        case Page::entropy:
            ids = {ctl::entropy_skip, ctl::entropy_continue, ctl::entropy_cancel};
            break;
        case Page::pack: ids = pack_page_controls(app, can); break;
        case Page::pack_options: ids = options_page_controls(app, can); break;
        case Page::password: append_range(ids, ctl::password_title, ctl::password_remember); break;
        case Page::progress:
            append_range(ids, ctl::progress_title, ctl::progress_cancel);
            // The contents list is borrowed from the contents page once at least one walked row is
            // there. layout_page() derives progress_rows from the same test, so the list is placed
            // whenever it belongs to this page.
            if (app.walked_rows_shown != 0) ids.push_back(ctl::contents_list);
            break;
        // The bounds are id numbers, not table rows: the control table has contents_notes ahead of
        // the list and its buttons, yet it closes the range here.
        case Page::contents: append_range(ids, ctl::contents_title, ctl::contents_notes); break;
        case Page::preview:
            ids = {ctl::preview_title, ctl::preview_info, ctl::preview_back, ctl::preview_open_with,
                   ctl::preview_save_as};
            // A picture has no control of its own. paint_preview() draws it on the window's
            // surface, in the area the text box would cover.
            if (!app.preview_is_image) ids.push_back(ctl::preview_text);
            break;
        case Page::result:
            append_range(ids, ctl::result_title, ctl::result_done);
            // A shipment adds a second row of buttons, for which layout_result() takes 42 units
            // off the text's height.
            if (app.result_is_shipment)
                ids.insert(ids.end(), {ctl::result_copy_checksum, ctl::result_copy_password,
                                       ctl::result_save_report});
            break;
        case Page::send: ids = send_page_controls(app); break;
        case Page::send_summary:
            // One control and one flag serve both this page and the options page; each layout
            // gives the box its own place.
            ids = {ctl::mouse_entropy};
            append_range(ids, ctl::summary_title, ctl::summary_prepare);
            break;
        case Page::vault: append_range(ids, ctl::vault_title, ctl::vault_message); break;
    }
    return ids;
}

// The on or off state of a toggle or check box, read from AppState whenever the button is painted.
// After a field changes, the control therefore has to be repainted for the change to be seen, as
// set_password_visible() does.
bool option_checked(const AppState& app, ControlId id) {
    // The format buttons come first because their ids depend on the offered formats and have no
    // case labels below.
    if (const std::optional<ArchiveFormat> format = offered_format(id))
        return *format == app.format;
    switch (id) {
        case ctl::pack_level_fast: return app.level == Level::fast;
        case ctl::pack_level_normal: return app.level == Level::normal;
        case ctl::pack_level_max: return app.level == Level::max;
        case ctl::pack_encrypt: return app.encrypt;
        case ctl::pack_show_password:
        case ctl::password_show: return app.show_password;
        case ctl::pack_suite_aes: return app.suite == Suite::aes256;
        case ctl::pack_suite_cascade: return app.suite == Suite::cascade;
        case ctl::pack_suite_twofish: return app.suite == Suite::twofish;
        case ctl::pack_suite_serpent: return app.suite == Suite::serpent;
        case ctl::pack_suite_cascade3: return app.suite == Suite::cascade3;
        case ctl::pack_save_to_vault: return app.save_to_vault;
        case ctl::options_hide_names: return app.hide_names;
        // Sizes are compared exactly and count in decimal units: 700 MB is 700000000. A size that
        // matches none of the four leaves the whole group off.
        case ctl::options_parts_single: return app.volume_size == 0;
        case ctl::options_parts_mail: return app.volume_size == PACK_PAGE_MAIL_PART_SIZE;
        case ctl::options_parts_700mb: return app.volume_size == 700000000;
        case ctl::options_parts_4gb: return app.volume_size == 4000000000;
        case ctl::options_sfx: return app.sfx;
        case ctl::options_delete_sources: return app.delete_sources;
        case ctl::options_wipe: return app.wipe;
        case ctl::options_fido: return app.fido;
        case ctl::password_remember: return app.remember_password;
        case ctl::send_mail: return app.channel == Channel::mail;
        case ctl::send_cloud: return app.channel == Channel::cloud;
        case ctl::send_media: return app.channel == Channel::media;
        case ctl::send_no_password: return app.send_without_password;
        case ctl::mouse_entropy: return app.mouse_entropy;
        default: return false;
    }
}

namespace {

// The error case leaves the switch instead of returning, so a value outside the enum ends in the
// error colour as well.
Rgb tone_colour(MessageTone tone, const Palette& p) {
    switch (tone) {
        case MessageTone::success: return p.success;
        case MessageTone::neutral: return p.text;
        case MessageTone::error: break;
    }
    return p.error;
}

}  // namespace

// Class 0 shares the error colour with class 1, but nothing of it is seen: strength_word() has no
// word for it and strength_fraction() gives an empty bar.
Rgb strength_colour(PasswordStrength s, const Palette& p) {
    if (s <= 1) return p.error;
    if (s == 2) return p.warning;
    return p.success;
}

// Gives the Polish key, not the translation; show_strength() translates it and takes the empty
// text to mean that there is nothing to show.
std::string_view strength_word(PasswordStrength s) {
    switch (s) {
        case 1: return "Słabe";
        case 2: return "Średnie";
        case 3: return "Silne";
        case 4: return "Bardzo silne";
        default: return "";
    }
}

double strength_fraction(PasswordStrength s) {
    switch (s) {
        case 1: return 0.25;
        case 2: return 0.5;
        case 3: return 0.8;
        case 4: return 1.0;
        default: return 0.0;
    }
}

// Looks at the kind first: fields, lists and buttons have one pair of colours whatever their id.
// For static text the id decides. The message and strength lines also depend on AppState, so their
// tone or class must be stored before the colours are asked for.
Colours control_colours(const AppState& app, ControlId id, ControlKind kind, const Palette& p) {
    switch (kind) {
        case K::edit:
        case K::password:
        case K::combo_box:
        case K::text_box: return {p.text, p.input};
        case K::list_view: return {p.text, p.card};
        case K::button: return {p.text, p.background};
        case K::label:
        case K::line:
        case K::path: break;
    }
    // Secondary text such as field labels, paths and counts. A static control found in none of the
    // tests from here down gets the main text colour.
    if (in(id, {ctl::pack_save_as_label,
                ctl::pack_level_label,
                ctl::pack_password_label,
                ctl::pack_repeat_label,
                ctl::pack_suite_label,
                ctl::pack_sources,
                ctl::pack_profile_label,
                ctl::pack_summary,
                ctl::options_format_label,
                ctl::options_parts_label,
                ctl::options_second_factor_label,
                ctl::options_keyfile_path,
                ctl::options_profile_name_label,
                ctl::password_archive,
                ctl::password_label,
                ctl::password_keyfile_path,
                ctl::progress_status,
                ctl::progress_current,
                ctl::contents_summary,
                ctl::contents_target_label,
                ctl::contents_checksum,
                ctl::send_counts,
                ctl::send_channel_label,
                ctl::send_channel_note,
                ctl::send_name_label,
                ctl::send_password_label,
                ctl::send_repeat_label,
                ctl::send_signature_label,
                ctl::send_sender_label,
                ctl::send_recipient_label,
                ctl::summary_target_label,
                ctl::preview_info,
                ctl::vault_name_label,
                ctl::vault_password_label,
                ctl::vault_note}))
        return {p.secondary, p.background};
    if (id == ctl::vault_message) return {tone_colour(app.vault_message_tone, p), p.background};
    if (id == ctl::pack_message) return {tone_colour(app.pack_message_tone, p), p.background};
    // These lines have the error colour whatever tone set_message_line() receives, since it stores
    // a tone for two other ids only.
    if (in(id, {ctl::password_message, ctl::send_no_password_warning, ctl::send_message}))
        return {p.error, p.background};
    if (in(id, {ctl::options_note, ctl::contents_notes})) return {p.warning, p.background};
    if (id == ctl::pack_strength) return {strength_colour(app.pack_strength, p), p.background};
    if (id == ctl::send_strength) return {strength_colour(app.send_strength, p), p.background};
    return {p.text, p.background};
}

// ---- Control operations ----

ControlHandle find_control(const AppState& app, ControlId id) { return app.controls.read()->find(id); }

// The pair is stored even when there is no host and the handle is 0, so the registry's ids are
// complete either way; the functions below skip a handle of 0.
ControlHandle create_control(AppState& app, ControlId id, ControlKind kind, std::string_view caption) {
    ControlHandle h = app.host ? app.host->create(id, kind, caption) : 0;
    app.controls.write()->pairs.emplace_back(id, h);
    return h;
}

// Besides creating the control it resets the stored rows of this id, so a list created again does
// not show what set_list_rows() gave the earlier one.
void create_list_view(AppState& app, ControlId id, std::span<const ListColumn> columns,
                      bool single_select) {
    ControlHandle h = app.host ? app.host->create(id, K::list_view, "", columns, single_select) : 0;
    app.controls.write()->pairs.emplace_back(id, h);
    (*app.list_rows.write())[id] = {};
}

// Fonts, colours and the password state are applied by going through the registry, so they come
// after the whole table has been created. The pairs are appended and find() takes the first match,
// so the registry has to be empty before this runs a second time.
void create_controls(AppState& app) {
    for (const ControlSpec& c : control_table()) {
        if (c.kind == K::list_view) {
            // The vault's columns are the fallback, so a fourth list view needs a branch of its
            // own here.
            std::span<const ColumnSpec> specs =
                c.id == ctl::contents_list ? std::span<const ColumnSpec>(CONTENTS_COLUMNS)
                : c.id == ctl::send_list   ? std::span<const ColumnSpec>(SEND_COLUMNS)
                                           : std::span<const ColumnSpec>(VAULT_COLUMNS);
            std::vector<ListColumn> columns;
            for (const ColumnSpec& s : specs)
                columns.push_back({s.translated ? tr(s.title) : std::string(s.title), s.right_aligned});
            create_list_view(app, c.id, columns, c.id == ctl::vault_list);
            continue;
        }
        // An empty caption stays empty and is not used as a translation key.
        const std::string caption = c.translated && !c.caption.empty() ? tr(c.caption) : std::string(c.caption);
        ControlHandle h = create_control(app, c.id, c.kind, caption);
        // A handle other than 0 can only have come from a host, so app.host needs no test of its
        // own here.
        if (c.id == ctl::result_text && h) app.host->set_text_limit(h, RESULT_TEXT_LIMIT);
    }
    apply_fonts(app);
    theme_list_views(app);
    // New password fields start masked and the eye buttons with their table
    // glyph: the shown-password state is laid on them again, so that the
    // fields, the buttons and the menu's mark agree after every re-creation.
    set_password_visible(app, app.show_password);
}

// An empty string can mean an empty field, a missing control or no host; a caller that must tell
// these apart has to ask find_control().
std::string get_text(AppState& app, ControlId id) {
    ControlHandle h = find_control(app, id);
    return h && app.host ? app.host->text(h) : std::string();
}

// Does nothing when the control or the host is missing, and the text is not kept for later.
void set_text(AppState& app, ControlId id, std::string_view text) {
    ControlHandle h = find_control(app, id);
    if (h && app.host) app.host->set_text(h, text);
}

void set_text_wiping(AppState& app, ControlId id, std::span<const std::uint8_t> bytes) {
    ControlHandle h = find_control(app, id);
    if (h && app.host) app.host->set_text_wiping(h, bytes);
}

// Takes the field from the host as a SecretBuffer, without the std::string that get_text() would
// make of it. A missing control reads as an empty secret.
SecretBuffer read_secret_field(AppState& app, ControlId id) {
    ControlHandle h = find_control(app, id);
    return h && app.host ? app.host->read_secret(h) : SecretBuffer();
}

void invalidate_all(AppState& app) {
    if (!app.host) return;
    std::vector<ControlId> ids;
    for (const auto& [id, h] : app.controls.read()->pairs) ids.push_back(id);
    // The handle is looked up at the moment of use, so an id that has none by then is skipped.
    for (ControlId id : ids)
        if (ControlHandle h = find_control(app, id)) app.host->invalidate(h);
    // The surface carries the frames, bars and pictures around the controls, which repainting the
    // controls alone would leave stale.
    app.host->invalidate_surface();
}

// When the id has no handle, the whole surface is repainted in its place.
void invalidate_control(AppState& app, ControlId id) {
    if (!app.host) return;
    if (ControlHandle h = find_control(app, id))
        app.host->invalidate(h);
    else
        app.host->invalidate_surface();
}

void apply_fonts(AppState& app) {
    if (!app.host) return;
    // Only reads: the registry may stay taken while the fonts are handed out.
    auto reg = app.controls.read();
    for (const auto& [id, h] : reg->pairs)
        if (h) app.host->set_font(h, font_for(id));
}

namespace {

// Shared by the pass over all controls and the one for a single control. The kind comes from
// control_spec(), so an id that the table does not know is left alone.
void colour_control(AppState& app, ControlId id, ControlHandle h, const Palette& palette) {
    const std::optional<ControlSpec> spec = control_spec(id);
    if (!h || !spec || !app.host) return;
    const Colours c = control_colours(app, id, spec->kind, palette);
    app.host->set_colours(h, c.text, c.background);
}

}  // namespace

void apply_colours(AppState& app) {
    if (!app.host) return;
    // Copied, so the theme is held for this statement alone and not through the host calls in the
    // loop.
    const Palette palette = app.theme.read()->colours;
    auto reg = app.controls.read();
    for (const auto& [id, h] : reg->pairs) colour_control(app, id, h, palette);
}

// For one control whose colour depends on state, such as a message line after its tone changed.
void apply_control_colours(AppState& app, ControlId id) {
    if (!app.host) return;
    colour_control(app, id, find_control(app, id), app.theme.read()->colours);
}

// The tone is stored before the colours are applied because control_colours() reads it from
// AppState; the other way round the line would show the previous message's colour. For ids other
// than these two, `tone` has no effect.
void set_message_line(AppState& app, ControlId id, std::string_view text, MessageTone tone) {
    if (id == ctl::vault_message)
        app.vault_message_tone = tone;
    else if (id == ctl::pack_message)
        app.pack_message_tone = tone;
    apply_control_colours(app, id);
    set_text(app, id, text);
}

// The rows are stored before the host learns their number: cells are fetched through list_cell(),
// which must find the new rows by then.
void set_list_rows(AppState& app, ControlId id, std::vector<ListRow> rows) {
    // Counted before the move below takes the vector's contents.
    const std::size_t count = rows.size();
    (*app.list_rows.write())[id] = std::move(rows);
    ControlHandle h = find_control(app, id);
    if (h && app.host) {
        app.host->set_item_count(h, count);
        app.host->invalidate(h);
    }
}

void focus_pack_password(AppState& app) {
    ControlHandle h = find_control(app, ctl::pack_password);
    if (h && app.host) app.host->focus(h);
}

// The page is recorded even without a host. The repaint comes last, so that it draws with the
// rectangles layout_page() has just stored.
void show_page(AppState& app, Page page) {
    app.page = page;
    if (!app.host) return;
    std::vector<ControlId> ids = page_controls(app, page);
    // page_controls() promises no order, and the binary search below needs one.
    std::sort(ids.begin(), ids.end());
    {
        // The block ends the hold on the registry before layout_page() looks the handles up again.
        auto reg = app.controls.read();
        for (const auto& [id, h] : reg->pairs)
            if (h) app.host->show(h, std::binary_search(ids.begin(), ids.end(), id));
    }
    layout_page(app);
    invalidate_all(app);
}

// ---- Layout ----

const Placement* PageLayout::find(ControlId id) const {
    for (const Placement& p : placements)
        if (p.id == id) return &p;
    return nullptr;
}

// A field is 20 units high, inset by 10 at both sides and centred in its row; the strip left
// around it is where paint_frames() draws the border. At 96 DPI a row at 230, 86 of 606 by 34
// gives a field at 240, 93 of 586 by 20.
Placement place_in_row(ControlId id, int x, int y, int width, int row_height, std::uint32_t dpi) {
    const int h = scale(20, dpi);
    const int inset = scale(10, dpi);
    return {id, x + inset, y + (row_height - h) / 2, std::max(width - 2 * inset, 0), std::max(h, 0)};
}

// Splits the width evenly and leaves the remainder of the division free at the right end. Three
// buttons in 650 with a gap of 6 get (650 - 12) / 3 = 212 each, at offsets 0, 218 and 436, and two
// pixels stay unused.
std::vector<Placement> layout_row(std::span<const ControlId> ids, int x, int y, int width, int height,
                                  int gap) {
    std::vector<Placement> out;
    // Also keeps the division by n below from meeting 0.
    if (ids.empty()) return out;
    const int n = static_cast<int>(ids.size());
    const int each = (width - gap * (n - 1)) / n;
    for (int i = 0; i < n; ++i)
        out.push_back({ids[static_cast<std::size_t>(i)], x + i * (each + gap), y, std::max(each, 0),
                       std::max(height, 0)});
    return out;
}

namespace {

// The grid of one page and the helpers that place controls on it.
class Grid {
public:
    // The page's measures are built on one another, so the order of the assignments matters. In a
    // window of 1000 by 700 at 96 DPI the content is 760 wide, from X0 = 120 to X1 = 880; the
    // field column starts at XF = 230 and is 650 wide; the bottom buttons stand at YB = 614 and
    // the area under the title begins at Y1 = 56.
    Grid(const LayoutInput& in, PageLayout& out) : in_(in), out_(out) {
        M = s(24);
        // At most 760 units, and less where the window without its margins is narrower: 600 pixels
        // at 96 DPI leave 552.
        CW = std::min(s(760), in.width - 2 * M);
        X0 = (in.width - CW) / 2;
        X1 = X0 + CW;
        LW = s(110);
        XF = X0 + LW;
        FW = CW - LW;
        RH = s(34);
        G = s(10);
        // The 28 units, on top of the margin, keep the bottom row clear of the program's name,
        // which paint_page() draws in the last 27.
        YB = in.height - M - RH - s(28);
        Y1 = M + s(32);
    }

    int s(int v) const { return scale(v, in_.dpi); }

    // Sizes that a small window drives below zero become 0; the position is kept as computed.
    void move(ControlId id, int x, int y, int w, int h) {
        out_.placements.push_back({id, x, y, std::max(w, 0), std::max(h, 0)});
    }
    void heading(ControlId id) { move(id, X0, M, CW, s(32)); }
    // A row's label starts level with its field's text and has room below
    // for a second line, where a language's words do not fit the column.
    void label(ControlId id, int y) { move(id, X0, y + s(8), LW, RH); }
    // `w` is the width of the framed row, not of the field, which place_in_row() makes 20 units
    // narrower.
    void field(ControlId id, int y, int w) { out_.placements.push_back(place_in_row(id, XF, y, w, RH, in_.dpi)); }
    void toggle_row(const std::vector<ControlId>& ids, int y) {
        for (const Placement& p : layout_row(ids, XF, y, FW, RH, s(6)))
            out_.placements.push_back(p);
    }
    void column(ControlId id, int column, int width) { out_.columns.push_back({id, column, width}); }
    // The buttons under a page, `left` from its left edge and `right` up to
    // its right one, G apart, each as wide as asked; where the page is too
    // narrow for all of them (the smallest window, in a language of long
    // words) each gives up room in proportion to its width, so that none
    // covers another.
    struct Button {
        ControlId id;
        int width;
    };
    // On a content width of 760 the contents page asks for 110 + 110 + 190 + 170 = 580 and has 730
    // after three gaps, so the widths stand. On 552 there are 522 left, and the widths become 99,
    // 99, 171 and 153.
    void bottom_row(std::initializer_list<Button> left, std::initializer_list<Button> right) {
        const int gaps = static_cast<int>(left.size() + right.size() - 1) * G;
        int wanted = 0;
        for (const Button& b : left) wanted += b.width;
        for (const Button& b : right) wanted += b.width;
        const int room = std::max(CW - gaps, 0);
        // When `wanted` is 0 the first branch is taken, since `room` is never negative, so the
        // division cannot meet 0.
        const auto width = [&](const Button& b) {
            return wanted <= room ? b.width : b.width * room / wanted;
        };
        int x = X0;
        for (const Button& b : left) {
            move(b.id, x, YB, width(b), RH);
            x += width(b) + G;
        }
        // Walks back from the right edge to find where the right group begins, so that its last
        // button ends at X1. For widths of 170 and 190 with X1 = 880 that is 890 - 180 - 200 =
        // 510, and the second button then runs from 690 to 880.
        x = X1 + G;
        for (const Button& b : right) x -= width(b) + G;
        for (const Button& b : right) {
            move(b.id, x, YB, width(b), RH);
            x += width(b) + G;
        }
    }

    // M is the outer margin, CW the content's width from X0 to X1, LW the label column, XF and FW
    // the start and width of the field column, RH a row's height, G the usual gap, YB the top of
    // the bottom buttons and Y1 the lower edge of the title. All are pixels, already scaled.
    int M, CW, X0, X1, LW, XF, FW, RH, G, YB, Y1;

private:
    // The grid keeps references, so it must not outlive the input and the result that
    // compute_layout() works with.
    const LayoutInput& in_;
    PageLayout& out_;
};

// The card takes the height left over: 150 units are kept under it for a gap of 20 and the
// buttons, which reach 118 further down (88 + 30). In a low window the card stops shrinking at 120
// and the buttons move down instead.
void layout_home(Grid& g, PageLayout& out) {
    const int CT = g.M + g.s(82);
    const int CB = CT + std::max(g.YB - CT - g.s(150), g.s(120));
    out.home_card = Rect{g.X0, CT, g.X1, CB};
    const int BY = CB + 2 * g.G;
    const int HW = (g.CW - g.G) / 2;
    g.move(ctl::home_pack, g.X0, BY, HW, g.s(48));
    g.move(ctl::home_extract, g.X0 + HW + g.G, BY, HW, g.s(48));
    g.move(ctl::home_pack_folder, g.X0, BY + g.s(54), HW, g.s(28));
    g.move(ctl::home_send, g.X0 + HW + g.G, BY + g.s(54), HW, g.s(28));
    g.move(ctl::home_scan_links, g.X0, BY + g.s(88), g.CW, g.s(30));
}

// The field starts at 140 units, below the title and hint that paint_entropy() draws, and ends 100
// above the buttons, which leaves room for the progress bar and the percentage; these reach 68
// below the field.
void layout_entropy(Grid& g, PageLayout& out) {
    g.move(ctl::entropy_cancel, g.X0, g.YB, g.LW, g.RH);
    g.move(ctl::entropy_skip, g.X0 + g.s(120), g.YB, g.LW, g.RH);
    g.move(ctl::entropy_continue, g.X1 - g.s(250), g.YB, g.s(250), g.RH);
    out.sampling_field = Rect{g.X0, g.s(140), g.X1, g.YB - g.s(100)};
}

// Rows are stacked from the top: at 96 DPI r1 to r5 are 86, 130, 174, 218 and 254. r6 is the first
// row below the password block. It equals r5 without a password and moves to 460 with one, taking
// the options link, the summary and the message along.
void layout_pack(Grid& g, const LayoutInput& in, PageLayout& out) {
    const int r1 = g.Y1 + g.s(20) + g.G;
    const int r2 = r1 + g.RH + g.G;
    const int r3 = r2 + g.RH + g.G;
    const int r4 = r3 + g.RH + g.G;
    const int r5 = r4 + g.s(26) + g.G;
    int r6 = r5;
    g.heading(ctl::pack_title);
    g.move(ctl::pack_sources, g.X0, g.Y1, g.CW, g.s(20));
    g.label(ctl::pack_save_as_label, r1);
    g.field(ctl::pack_save_as, r1, g.FW - g.s(44));
    g.move(ctl::pack_browse, g.X1 - g.s(40), r1, g.s(40), g.RH);
    g.label(ctl::pack_profile_label, r2);
    g.move(ctl::pack_profile, g.XF, r2 + g.s(3), g.FW, g.s(300));
    g.label(ctl::pack_level_label, r3);
    g.toggle_row({ctl::pack_level_fast, ctl::pack_level_normal, ctl::pack_level_max}, r3);
    g.move(ctl::pack_encrypt, g.X0, r4, g.CW, g.s(26));
    if (in.encrypt) {
        // EW is the room of the eye button and the two buttons after it with their gaps: 40 + 6 +
        // 90 + 6 + 90 = 232. The offsets from X1 below (EW, 186 and 90) follow from this sum, so a
        // width changed here has to be changed there too.
        const int EW = g.s(40) + 2 * g.s(6) + 2 * g.s(90);
        const int PW = g.FW - EW - g.s(6);
        const int p2 = r5 + g.RH + g.s(6);
        // Here s is the y of the strength line, while g.s() still scales a length.
        const int s = p2 + g.RH + g.s(6);
        const int SR = g.XF + g.FW - EW - g.s(116);
        const int p4 = s + g.s(18) + g.s(2);
        // The two boxes under the fields stand one above the other: side by
        // side, a long caption ("Enregistrer le mot de passe dans le
        // coffre") has half the column and loses its end in a small window.
        const int p5 = p4 + 2 * g.s(26) + g.G;
        r6 = p5 + g.RH + g.G;
        g.label(ctl::pack_password_label, r5);
        g.field(ctl::pack_password, r5, PW);
        g.move(ctl::pack_password_eye, g.X1 - EW, r5, g.s(40), g.RH);
        g.move(ctl::pack_generate, g.X1 - g.s(186), r5, g.s(90), g.RH);
        g.move(ctl::pack_from_vault, g.X1 - g.s(90), r5, g.s(90), g.RH);
        g.label(ctl::pack_repeat_label, p2);
        g.field(ctl::pack_repeat, p2, PW);
        g.move(ctl::pack_strength, SR + g.G, s, g.LW, g.s(18));
        g.move(ctl::pack_show_password, g.XF, p4, g.FW, g.s(26));
        g.move(ctl::pack_save_to_vault, g.XF, p4 + g.s(26), g.FW, g.s(26));
        g.label(ctl::pack_suite_label, p5);
        // Must test the same ability as pack_page_controls(), which adds the other four buttons
        // under this condition.
        if (format_row(in.format).abilities.suite_choice)
            g.toggle_row({ctl::pack_suite_aes, ctl::pack_suite_cascade, ctl::pack_suite_twofish,
                          ctl::pack_suite_serpent, ctl::pack_suite_cascade3},
                         p5);
        else
            g.move(ctl::pack_suite_aes, g.XF, p5, g.s(120), g.RH);
        // A bar 4 units thick beside the strength word. It is set when a password is wanted, which
        // is also when paint_page() draws it on this page.
        out.pack_strength = Rect{g.XF, s + g.s(7), SR, s + g.s(11)};
    }
    // The options' summary wraps to more lines when many are chosen (three
    // in a small window), the message to a second one.
    g.move(ctl::pack_more_options, g.X0, r6, g.s(330), g.M);
    g.move(ctl::pack_summary, g.X0 + g.s(336), r6 + g.s(3), g.CW - g.s(336), g.s(48));
    g.move(ctl::pack_message, g.X0, r6 + g.s(54), g.CW, g.s(40));
    g.move(ctl::pack_back, g.X0, g.YB, g.s(120), g.RH);
    g.move(ctl::pack_start, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

// An optional row adds its height to the rows below only when the format or the user's choice
// brings it, so the page closes up without gaps. With all of them at 96 DPI, q1 to q4 are 66, 142,
// 186 and 216, z is 268, v 278, n 372 and p 426.
void layout_pack_options(Grid& g, const LayoutInput& in) {
    const FormatAbilities can = format_row(in.format).abilities;
    const bool hides = names_by_choice(can);
    const int q1 = g.Y1 + g.G;
    const int q2 = q1 + g.RH + g.s(6) + (hides ? g.s(26) : 0) + g.G;
    const int q3 = q2 + g.RH + g.G;
    const int q4 = can.self_extracting ? q3 + g.s(26) + g.s(4) : q3;
    const int z = q4 + g.s(26) + (in.delete_sources ? g.s(26) : 0);
    const int v = z + g.G;
    const int k = v + g.s(4);
    // The security key's box has a row of its own under the key file's
    // path: beside the two buttons its caption has too little room in a
    // small window.
    const int n = can.second_factors ? k + g.RH + g.s(20) + g.s(26) + g.G : v;
    // Two lines of the note, at the line height of any face.
    const int p = n + g.s(44) + g.G;
    g.heading(ctl::options_title);
    g.label(ctl::options_format_label, q1);
    g.toggle_row(format_choices(), q1);
    // The whole page's width: its caption is a sentence, too long for the
    // field column of a small window; below the room the format's label
    // has for a second line.
    if (hides) g.move(ctl::options_hide_names, g.X0, q1 + g.s(8) + g.RH, g.CW, g.s(26));
    g.label(ctl::options_parts_label, q2);
    g.toggle_row({ctl::options_parts_single, ctl::options_parts_mail, ctl::options_parts_700mb,
                  ctl::options_parts_4gb},
                 q2);
    if (can.self_extracting) g.move(ctl::options_sfx, g.XF, q3, g.FW, g.s(26));
    g.move(ctl::options_delete_sources, g.XF, q4, g.FW, g.s(26));
    // Indented by 26 units under the delete box it depends on; z counts this row under the same
    // condition.
    if (in.delete_sources)
        g.move(ctl::options_wipe, g.XF + g.s(26), q4 + g.s(26), g.FW - g.s(26), g.s(26));
    if (can.second_factors) {
        g.label(ctl::options_second_factor_label, v);
        g.move(ctl::options_keyfile, g.XF, v, g.s(130), g.RH);
        g.move(ctl::options_create_keyfile, g.XF + g.s(136), v, g.s(190), g.RH);
        g.move(ctl::options_fido, g.XF, k + g.RH + g.s(20), g.FW, g.s(26));
        g.move(ctl::options_keyfile_path, g.XF, k + g.RH, g.FW, g.s(20));
    }
    g.move(ctl::options_note, g.X0, n, g.CW, g.s(44));
    g.label(ctl::options_profile_name_label, p);
    g.field(ctl::options_profile_name, p, g.FW - g.s(186));
    g.move(ctl::options_save_profile, g.X1 - g.s(180), p, g.s(180), g.RH);
    // Measured from the bottom, unlike the rows above, so it stays just over the button whatever
    // rows the format brings.
    if (can.extra_entropy) g.move(ctl::mouse_entropy, g.X0, g.YB - g.RH, g.CW, g.s(26));
    g.move(ctl::options_done, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

// a is the password row, b the first of the two boxes and k the key file's row: 96, 136 and 198 at
// 96 DPI. The message hangs below k, so a row inserted above moves it along.
void layout_password(Grid& g) {
    const int a = g.Y1 + g.s(20) + 2 * g.G;
    const int b = a + g.RH + g.s(6);
    // The two boxes one above the other, as on the pack page.
    const int k = b + 2 * g.s(26) + g.G;
    g.heading(ctl::password_title);
    g.move(ctl::password_archive, g.X0, g.Y1, g.CW, g.s(20));
    g.label(ctl::password_label, a);
    g.field(ctl::password_field, a, g.FW - g.s(44));
    g.move(ctl::password_eye, g.X1 - g.s(40), a, g.s(40), g.RH);
    g.move(ctl::password_show, g.XF, b, g.FW, g.s(26));
    g.move(ctl::password_remember, g.XF, b + g.s(26), g.FW, g.s(26));
    g.move(ctl::password_keyfile, g.XF, k, g.s(130), g.RH);
    g.move(ctl::password_keyfile_path, g.XF + g.s(140), k + g.s(8), g.FW - g.s(140), g.s(20));
    g.move(ctl::password_message, g.XF, k + g.RH + g.G, g.FW, g.s(40));
    g.move(ctl::password_back, g.X0, g.YB, g.s(120), g.RH);
    g.move(ctl::password_open, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

// The contents list's columns, on the contents page and on the progress
// page of an open that shows its rows.
void contents_columns(Grid& g) {
    // The three right columns are fixed and the name takes the rest, less 4 units: 760 - 4 - 100 -
    // 130 - 140 = 386, or 178 when the content is 552 wide.
    g.column(ctl::contents_list, 0, g.CW - g.s(4) - g.s(100) - g.s(130) - g.s(140));
    g.column(ctl::contents_list, 1, g.s(100));
    g.column(ctl::contents_list, 2, g.s(130));
    g.column(ctl::contents_list, 3, g.s(140));
}

// From the top come the title, the bar at P, the status line and the current path at C. At 96 DPI
// P is 106 and C is 150, and the list, when present, starts at 180. The bar is no control:
// layout_page() keeps its rectangle for paint_page().
void layout_progress(Grid& g, const LayoutInput& in, PageLayout& out) {
    const int P = g.Y1 + g.s(40) + g.G;
    const int C = P + g.s(8) + g.G + g.s(22) + g.s(4);
    out.progress = Rect{g.X0, P, g.X1, P + g.s(8)};
    g.move(ctl::progress_title, g.X0, g.M + g.s(40), g.CW, g.s(32));
    g.move(ctl::progress_status, g.X0, P + g.s(8) + g.G, g.CW, g.s(22));
    g.move(ctl::progress_current, g.X0, C, g.CW, g.s(20));
    g.move(ctl::progress_cancel, g.X1 - g.s(140), g.YB, g.s(140), g.RH);
    // The same condition under which page_controls() adds the list to this page.
    if (!in.progress_rows) return;
    // The rows an open has walked so far, between its lines and Cancel.
    const int LT = C + g.s(20) + g.G;
    g.move(ctl::contents_list, g.X0, LT, g.CW, g.YB - g.G - LT);
    contents_columns(g);
}

// Placed from both ends: title to notes from the top, target row and buttons from the bottom, and
// the list gets what is between. In a window 700 high at 96 DPI the list starts at LT = 138 and is
// 388 high, ending one gap above the target row at d = 536.
void layout_contents(Grid& g) {
    const int c = g.Y1 + g.s(20) + g.s(2);
    // The checksum line puts the whole checksum on a second line.
    const int c2 = c + g.s(36);
    const int LT = c2 + g.s(20) + g.s(4);
    // Two row heights: the target row itself, and below it the room its label has for a second
    // line.
    const int d = g.YB - g.G - g.RH - g.RH;
    g.heading(ctl::contents_title);
    g.move(ctl::contents_summary, g.X0, g.Y1, g.CW, g.s(20));
    g.move(ctl::contents_checksum, g.X0, c + g.s(4), g.CW - g.s(130), g.s(32));
    g.move(ctl::contents_copy_checksum, g.X1 - g.s(124), c, g.s(124), g.s(28));
    g.move(ctl::contents_notes, g.X0, c2, g.CW, g.s(20));
    g.move(ctl::contents_list, g.X0, LT, g.CW, d - g.G - LT);
    contents_columns(g);
    g.label(ctl::contents_target_label, d);
    g.field(ctl::contents_target, d, g.FW - g.s(44));
    g.move(ctl::contents_browse, g.X1 - g.s(40), d, g.s(40), g.RH);
    g.bottom_row({{ctl::contents_back, g.LW}, {ctl::contents_preview, g.LW}},
                 {{ctl::contents_test, g.s(190)}, {ctl::contents_extract, g.s(170)}});
}

// The stored rectangle is the frame that paint_preview() fills for a picture. The text box lies 12
// units inside it at the sides and 10 at top and bottom, the margins by which paint_frames() grows
// a text box again, so both kinds of preview take up the same area.
void layout_preview(Grid& g, PageLayout& out) {
    const int PT = g.Y1 + g.s(20) + g.G;
    const int PB = g.YB - g.G;
    out.preview = Rect{g.X0, PT, g.X1, PB};
    g.heading(ctl::preview_title);
    g.move(ctl::preview_info, g.X0, g.Y1, g.CW, g.s(20));
    g.move(ctl::preview_text, g.X0 + g.s(12), PT + g.G, g.CW - g.M, PB - PT - g.s(20));
    g.bottom_row({{ctl::preview_back, g.s(120)}},
                 {{ctl::preview_save_as, g.s(170)}, {ctl::preview_open_with, g.s(190)}});
}

// E shortens the text box to make room for the extra button row at SY, which a shipment alone has;
// otherwise E is 0 and the text reaches further down. It must go with the buttons that
// page_controls() adds under the same flag.
void layout_result(Grid& g, const LayoutInput& in, PageLayout& out) {
    out.result_badge = Rect{g.X0, g.M, g.X0 + g.s(40), g.M + g.s(40)};
    const int CT = g.M + g.s(40) + 2 * g.G;
    const int E = in.result_is_shipment ? g.s(42) : 0;
    const int SY = g.YB - g.s(42);
    g.move(ctl::result_title, g.X0 + g.s(40) + g.s(14), g.M + g.s(4), g.CW - g.s(40) - g.s(14),
           g.s(32));
    g.move(ctl::result_text, g.X0 + g.s(12), CT + g.G, g.CW - g.M,
           g.YB - 2 * g.G - CT - g.s(20) - E);
    g.move(ctl::result_copy, g.X0, g.YB, g.s(90), g.RH);
    if (in.result_is_shipment) {
        g.move(ctl::result_save_report, g.X0, SY, g.s(230), g.RH);
        g.move(ctl::result_copy_checksum, g.X0 + g.s(230) + g.G, SY, g.s(160), g.RH);
        // 390 is the width of the two buttons before it, 230 + 160, and 2 * G the gaps after them.
        g.move(ctl::result_copy_password, g.X0 + 2 * g.G + g.s(390), SY, g.s(160), g.RH);
    }
    g.move(ctl::result_show_folder, g.X0 + g.s(90) + g.G, g.YB, g.s(160), g.RH);
    g.move(ctl::result_done, g.X1 - g.s(120), g.YB, g.s(120), g.RH);
}

// The rows around the list have fixed heights, so their sum R is worked out first and the list
// receives the rest. In a window 700 high at 96 DPI, with a password and the confirmation closed,
// R is 306 and the list 200 high; the message then ends at 612, just above the buttons at 614. A
// row added or made taller has to be counted in R as well, or the last ones run into the buttons.
void layout_send(Grid& g, const LayoutInput& in, PageLayout& out) {
    const bool with_password = !in.send_without_password;
    const int O = g.RH + g.s(6);
    const int C = in.confirmation_open ? 3 * O + g.s(2) : 0;
    // The two password rows with the strength line, or the single warning line in their place.
    const int Q = with_password ? 2 * O + g.s(20) : g.s(22);
    const int R = g.M + C + g.s(20) + 2 * g.RH + g.s(22) + g.s(26) + 4 * g.s(4) + Q + 3 * g.G;
    const int LT = g.Y1 + g.s(4);
    // At least a header and a row and a half: with the confirmation's rows
    // open the smallest window has no more room for the list.
    const int LH = std::max(g.YB - g.G - R - LT - g.RH - g.s(4), g.s(56));
    const int b = LT + LH + g.s(4);
    const int ch = b + g.RH + g.G;
    // Between the channel buttons and this row lie 8 units for the label's second line, the note
    // of 20 and a gap.
    const int nm = ch + g.RH + g.s(8) + g.G + g.s(20);
    const int np = nm + g.RH + g.G;
    const int w = np + g.s(26) + g.s(4);
    // The counts of the list stand beside the title: beside the list's three
    // buttons a small window leaves them too little room.
    g.move(ctl::send_title, g.X0, g.M, g.CW - g.s(220), g.s(32));
    g.move(ctl::send_counts, g.X1 - g.s(210), g.M + g.s(8), g.s(210), g.s(20));
    g.move(ctl::send_list, g.X0, LT, g.CW, LH);
    g.column(ctl::send_list, 0, g.CW - g.s(4) - g.s(100) - g.s(260));
    g.column(ctl::send_list, 1, g.s(100));
    g.column(ctl::send_list, 2, g.s(260));
    g.move(ctl::send_add_files, g.X0, b, g.s(160), g.RH);
    g.move(ctl::send_add_folder, g.X0 + g.s(166), b, g.s(160), g.RH);
    g.move(ctl::send_remove, g.X0 + g.s(332), b, g.s(160), g.RH);
    g.label(ctl::send_channel_label, ch);
    g.toggle_row({ctl::send_mail, ctl::send_cloud, ctl::send_media}, ch);
    // The notes under the rows take the page's width, below the room the
    // channel's label has for a second line: a sentence in the field
    // column alone is cut in a small window.
    g.move(ctl::send_channel_note, g.X0, ch + g.s(8) + g.RH, g.CW, g.s(20));
    g.label(ctl::send_name_label, nm);
    g.field(ctl::send_name, nm, g.FW);
    g.move(ctl::send_no_password, g.XF, np, g.s(200), g.s(26));
    // The y of the confirmation link: below the warning here, and moved below the strength line
    // when there is a password.
    int e = w + g.s(22) + g.G;
    if (with_password) {
        // PR is the width of the eye and generate buttons with the gap between them, 40 + 6 + 180
        // = 226; the offsets from X1 below rely on it.
        const int PR = g.s(6) + g.s(180) + g.s(40);
        const int PW = g.FW - PR - g.s(6);
        const int w2 = w + g.RH + g.s(6);
        const int s = w2 + g.RH + g.s(6);
        const int SR = g.XF + g.FW - PR - g.s(116);
        e = s + g.s(20) + g.G;
        g.label(ctl::send_password_label, w);
        g.field(ctl::send_password, w, PW);
        g.move(ctl::send_password_eye, g.X1 - PR, w, g.s(40), g.RH);
        g.move(ctl::send_generate, g.X1 - g.s(180), w, g.s(180), g.RH);
        g.label(ctl::send_repeat_label, w2);
        g.field(ctl::send_repeat, w2, PW);
        g.move(ctl::send_strength, SR + g.G, s, g.LW, g.s(18));
        out.send_strength = Rect{g.XF, s + g.s(7), SR, s + g.s(11)};
    } else {
        g.move(ctl::send_no_password_warning, g.X0, w, g.CW, g.s(22));
    }
    g.move(ctl::send_confirmation, g.X0, e, g.s(320), g.M);
    const int f = e + g.M + g.s(4);
    // The message follows the confirmation link directly, or the last confirmation field when
    // those rows are open.
    int m = f;
    if (in.confirmation_open) {
        const int f2 = f + O;
        const int f3 = f2 + O;
        // Below the room the last row's label has for a second line.
        m = f3 + g.s(8) + g.RH;
        g.label(ctl::send_signature_label, f);
        g.field(ctl::send_signature, f, g.FW);
        g.label(ctl::send_sender_label, f2);
        g.field(ctl::send_sender, f2, g.FW);
        g.label(ctl::send_recipient_label, f3);
        g.field(ctl::send_recipient, f3, g.FW);
    }
    g.move(ctl::send_message, g.X0, m, g.CW, g.s(20));
    g.move(ctl::send_cancel, g.X0, g.YB, g.s(120), g.RH);
    g.move(ctl::send_next, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

// The text fills the height between the title and the target row at d, less 10 units at top and
// bottom for its frame. The entropy box stands between the target row and the bottom buttons.
void layout_send_summary(Grid& g) {
    const int d = g.YB - g.G - g.RH - g.RH;
    g.heading(ctl::summary_title);
    g.move(ctl::summary_text, g.X0 + g.s(12), g.Y1 + 2 * g.G, g.CW - g.M,
           d - g.G - g.Y1 - g.G - g.s(20));
    g.label(ctl::summary_target_label, d);
    g.field(ctl::summary_target, d, g.FW - g.s(96));
    g.move(ctl::summary_change, g.X1 - g.s(90), d, g.s(90), g.RH);
    g.move(ctl::mouse_entropy, g.X0, g.YB - g.s(32), g.CW, g.s(26));
    g.move(ctl::summary_back, g.X0, g.YB, g.s(130), g.RH);
    g.move(ctl::summary_prepare, g.X1 - g.s(260), g.YB, g.s(260), g.RH);
}

void layout_vault(Grid& g) {
    // Four lines of protection text (a sentence that wraps into three in a
    // narrow window, as it does in French with a master password, then the
    // file), and two for the message under the buttons.
    const int NOTE = g.s(72);
    const int LT = g.Y1 + NOTE + g.G;
    // Everything below the list: four rows (name, password and two of buttons), their gaps and the
    // message, 208 at 96 DPI. The list takes the rest but keeps at least 80, after which the rows
    // under it move down. With YB = 614 the list is 258 high and the message ends exactly at 614.
    const int R = 4 * g.RH + 2 * g.s(6) + g.s(40) + 2 * g.G;
    const int LH = std::max(g.YB - g.G - R - LT, g.s(80));
    const int n = LT + LH + g.G;
    const int pw = n + g.RH + g.s(6);
    const int bt = pw + g.RH + g.G;
    // The four buttons in two rows: four in one leave a caption such as
    // "Copier le mot de passe" too little room in a small window.
    const int bt2 = bt + g.RH + g.s(6);
    const int msg = bt2 + g.RH + g.G;
    g.heading(ctl::vault_title);
    g.move(ctl::vault_note, g.X0, g.Y1, g.CW, NOTE);
    g.move(ctl::vault_list, g.X0, LT, g.CW, LH);
    g.column(ctl::vault_list, 0, g.CW - g.s(8));
    g.label(ctl::vault_name_label, n);
    g.field(ctl::vault_name, n, g.FW);
    g.label(ctl::vault_password_label, pw);
    g.field(ctl::vault_password, pw, g.FW - g.s(44));
    g.move(ctl::vault_password_eye, g.X1 - g.s(40), pw, g.s(40), g.RH);
    g.toggle_row({ctl::vault_save, ctl::vault_remove}, bt);
    g.toggle_row({ctl::vault_copy_password, ctl::vault_master_password}, bt2);
    g.move(ctl::vault_message, g.XF, msg, g.FW, g.s(40));
    g.move(ctl::vault_close, g.X0, g.YB, g.s(120), g.RH);
}

}  // namespace

// Works on numbers alone and calls no host, so a layout can be computed without a window. It says
// where controls go; whether they are visible is up to show_page().
PageLayout compute_layout(const LayoutInput& in) {
    PageLayout out;
    Grid g(in, out);
    switch (in.page) {
        case Page::entropy: layout_entropy(g, out); break;
        case Page::pack: layout_pack(g, in, out); break;
        case Page::pack_options: layout_pack_options(g, in); break;
        case Page::password: layout_password(g); break;
        case Page::progress: layout_progress(g, in, out); break;
        case Page::contents: layout_contents(g); break;
        case Page::preview: layout_preview(g, out); break;
        case Page::result: layout_result(g, in, out); break;
        case Page::send: layout_send(g, in, out); break;
        case Page::send_summary: layout_send_summary(g); break;
        case Page::vault: layout_vault(g); break;
        case Page::home: layout_home(g, out); break;
    }
    return out;
}

// The same placement applied at once to an existing control. `x`, `y` and the sizes are pixels;
// only the field's own height and inset are scaled here.
void place_in_row(AppState& app, ControlId id, int x, int y, int width, int row_height) {
    const Placement p = place_in_row(id, x, y, width, row_height, app.theme.read()->dpi);
    ControlHandle h = find_control(app, id);
    if (h && app.host) app.host->move(h, p.x, p.y, p.width, p.height);
}

void layout_row(AppState& app, std::span<const ControlId> ids, int x, int y, int width, int height,
                int gap) {
    for (const Placement& p : layout_row(ids, x, y, width, height, gap)) {
        ControlHandle h = find_control(app, p.id);
        if (h && app.host) app.host->move(h, p.x, p.y, p.width, p.height);
    }
}

// Gathers the state that shapes a page into a LayoutInput, then carries out the result. It moves
// controls without showing or hiding any, so after a flag such as encrypt or delete_sources
// changes show_page() is needed, which renews the visibility as well.
void layout_page(AppState& app) {
    if (!app.host) return;
    const Size client = app.host->client_size();
    LayoutInput in;
    in.page = app.page;
    in.encrypt = app.encrypt;
    in.format = app.format;
    in.delete_sources = app.delete_sources;
    in.send_without_password = app.send_without_password;
    in.confirmation_open = app.confirmation_open;
    in.result_is_shipment = app.result_is_shipment;
    in.progress_rows = app.walked_rows_shown != 0;
    in.width = client.width;
    in.height = client.height;
    in.dpi = app.theme.read()->dpi;
    const PageLayout layout = compute_layout(in);
    for (const Placement& p : layout.placements) {
        ControlHandle h = find_control(app, p.id);
        if (h) app.host->move(h, p.x, p.y, p.width, p.height);
    }
    for (const ColumnWidth& c : layout.columns) {
        ControlHandle h = find_control(app, c.id);
        if (h) app.host->set_column_width(h, c.column, c.width);
    }
    // A page without one of these rectangles leaves the stored one as it was, so an old value can
    // remain. The painting code has to use each on the page that sets it, as paint_page() does.
    if (layout.pack_strength) app.pack_strength_rect = *layout.pack_strength;
    if (layout.send_strength) app.send_strength_rect = *layout.send_strength;
    if (layout.progress) app.progress_rect = *layout.progress;
    if (layout.result_badge) app.result_badge_rect = *layout.result_badge;
    if (layout.preview) app.preview_rect = *layout.preview;
    if (layout.home_card) app.home_card_rect = *layout.home_card;
    // The entropy page's rectangle is passed on through the flows; paint_entropy() reads its field
    // from the session.
    if (layout.sampling_field && app.flows) app.flows->set_sampling_field(app, *layout.sampling_field);
}

// ---- Theme application and passwords ----

namespace {

// Stores the choice (also in the settings record, without saving it), marks
// it in the menu with the close protection, and applies it; gives the record.
Settings take_theme_choice(AppState& app, ThemeChoice choice) {
    app.theme_choice = choice;
    Settings settings;
    {
        // The settings are copied out inside this block, so the flow state is released before the
        // menu calls and before the caller saves them.
        auto flow = app.flow.write();
        flow->settings.theme = std::string(theme_setting_name(choice));
        settings = flow->settings;
    }
    // Counts on the three menu ids being consecutive and in the order of ThemeChoice: dark is 2,
    // so menu_theme_system + 2 must be menu_theme_dark.
    check_menu_radio_item(
        app, ctl::menu_theme_system, ctl::menu_theme_dark,
        static_cast<ControlId>(ctl::menu_theme_system + static_cast<int>(choice)));
    check_menu_item(app, ctl::menu_guard_close, settings.protect_close);
    return settings;
}

}  // namespace

void set_theme_choice(AppState& app, ThemeChoice choice) {
    const Settings settings = take_theme_choice(app, choice);
    // A failed save leaves the choice applied for this run.
    (void)save_settings(settings);
    apply_theme(app);
}

// Leaves out the save that set_theme_choice() makes, so the stored settings stay as they are.
void start_theme_choice(AppState& app, ThemeChoice choice) {
    (void)take_theme_choice(app, choice);
    apply_theme(app);
}

// Renews everything that depends on the palette or the DPI. The new theme is stored first because
// the colour and layout steps read it from AppState, and the host receives it before
// apply_fonts(), which hands over roles and no sizes. Without a host the theme is still built, for
// 96 DPI, and kept.
void apply_theme(AppState& app) {
    bool dark = false;
    switch (app.theme_choice) {
        // With no colour scheme to ask, `system` means light.
        case ThemeChoice::system: dark = app.colour_scheme && app.colour_scheme->prefers_dark(); break;
        case ThemeChoice::light: dark = false; break;
        case ThemeChoice::dark: dark = true; break;
    }
    const std::uint32_t dpi = app.host ? std::max<std::uint32_t>(app.host->dpi(), 96) : 96;
    Theme fresh = build_theme(dark, dpi);
    *app.theme.write() = fresh;
    if (!app.host) return;
    app.host->use_theme(fresh);
    apply_fonts(app);
    apply_colours(app);
    theme_list_views(app);
    layout_page(app);
    app.host->set_minimum_size(minimum_window_size(app));
    invalidate_all(app);
}

// Covers the text boxes and the profile combo box as well as the lists. One that has not been
// created is skipped.
void theme_list_views(AppState& app) {
    if (!app.host) return;
    const Palette palette = app.theme.read()->colours;
    for (ControlId id : {ctl::contents_list, ctl::send_list, ctl::vault_list, ctl::result_text,
                         ctl::summary_text, ctl::preview_text, ctl::pack_profile}) {
        const ControlHandle h = find_control(app, id);
        const std::optional<ControlSpec> spec = control_spec(id);
        if (!h || !spec) continue;
        const Colours c = control_colours(app, id, spec->kind, palette);
        app.host->set_colours(h, c.text, c.background);
    }
}

// One flag rules the password fields of all pages. It is stored before anything is repainted
// because option_checked() reads it when the two check boxes are drawn again. The menu's mark is
// set even without a host.
void set_password_visible(AppState& app, bool show) {
    app.show_password = show;
    if (app.host) {
        for (ControlId id : PASSWORD_FIELDS) {
            if (ControlHandle h = find_control(app, id)) {
                app.host->set_echo(h, !show);
                app.host->invalidate(h);
            }
        }
        // The eye buttons show the state through their caption and need a new text; the check
        // boxes below take theirs from option_checked() and need just a repaint.
        for (ControlId id : EYE_BUTTONS) set_text(app, id, show ? GLYPH_EYE_CROSSED : GLYPH_EYE);
        for (ControlId id : {ctl::pack_show_password, ctl::password_show})
            invalidate_control(app, id);
        for (ControlId id : EYE_BUTTONS) invalidate_control(app, id);
    }
    check_menu_item(app, ctl::menu_show_password, show);
}

// ---- Strength labels ----

namespace {

// Shows a strength class: the word in the label, its colour, and the bar.
void show_strength(AppState& app, ControlId label, PasswordStrength s, const Rect& bar) {
    // The class must already be in AppState: the label is coloured here, but the bar is drawn by
    // paint_page() from the stored class, and this function merely asks for its rectangle to be
    // repainted.
    const std::string_view word = strength_word(s);
    // Class 0 clears the label; its empty word is not sent through the translation.
    set_text(app, label, word.empty() ? std::string() : tr(word));
    if (ControlHandle h = find_control(app, label); h && app.host) {
        const Palette palette = app.theme.read()->colours;
        app.host->set_colours(h, strength_colour(s, palette), palette.background);
    }
    invalidate_control(app, label);
    if (app.host) app.host->invalidate_surface(bar);
}

}  // namespace

void update_pack_strength(AppState& app) {
    // The field is read into locked memory, not as a plain copy of the password.
    const SecretBuffer text = read_secret_field(app, ctl::pack_password);
    // Without the flows there is nothing to judge the password with, and class 0 clears both word
    // and bar.
    app.pack_strength = app.flows ? app.flows->password_strength(text.view()) : 0;
    show_strength(app, ctl::pack_strength, app.pack_strength, app.pack_strength_rect);
}

void update_send_strength(AppState& app) {
    const SecretBuffer text = read_secret_field(app, ctl::send_password);
    const bool generated = app.flow.read()->send_password_generated;
    // A generated password counts as class 4 without being judged. An empty field is excluded, so
    // clearing it after generating does not leave a full bar behind.
    if (generated && !text.empty())
        app.send_strength = 4;
    else
        app.send_strength = app.flows ? app.flows->password_strength(text.view()) : 0;
    show_strength(app, ctl::send_strength, app.send_strength, app.send_strength_rect);
}

// ---- Painting ----

int entropy_percent(std::uint32_t samples, double seconds) {
    // Progress is the lesser of the samples out of 200 and the time out of 3 seconds: 150 samples
    // after 1.5 seconds give min(0.75, 0.5), so 50. The result is truncated, so 100 is reached
    // when both are complete and not before; 199 samples give at most 99.
    const double by_samples = std::min<std::uint32_t>(samples, 200) / 200.0;
    const double f = std::min({by_samples, seconds / 3.0, 1.0});
    return static_cast<int>(100.0 * f);
}

namespace {

// Draws the borders around fields, which are smaller than their visible frame. It undoes
// place_in_row(), with 10 units at the sides and (34 - 20) / 2 = 7 above and below: at 96 DPI the
// field at 240, 93 of 586 by 20 gets back its row at 230, 86 of 606 by 34. Text boxes grow by 12
// and 10, the insets their layouts leave.
void paint_frames(AppState& app, Canvas& canvas, const Theme& theme, Page page) {
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    // Fields of other pages are filtered out by this list, so the hidden ones get no frame.
    std::vector<ControlId> ids = page_controls(app, page);
    const ControlHandle focus = app.host->focused();
    const auto frame = [&](ControlId id, bool text_box) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
        const ControlHandle h = find_control(app, id);
        const Rect r = h ? app.host->geometry(h) : Rect{};
        const int dx = text_box ? s(12) : s(10);
        const int dy = text_box ? s(10) : (s(34) - s(20)) / 2;
        const Rect f{r.left - dx, r.top - dy, r.right + dx, r.bottom + dy};
        // Text boxes keep the plain border even when focused. The test of `h` keeps a missing
        // control from matching a focus handle of 0.
        const bool focused = !text_box && h && h == focus;
        canvas.round_rect(f, s(8), c.input, focused ? c.accent : c.border);
        if (focused) canvas.fill_rect({f.left + s(4), f.bottom - 2, f.right - s(4), f.bottom}, c.accent);
    };
    for (ControlId id : INPUT_FRAME_IDS) frame(id, false);
    for (ControlId id : TEXT_BOXES) frame(id, true);
}

void paint_home(AppState& app, Canvas& canvas, const Theme& theme) {
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    // The rectangle is the one layout_home() computed; the icon and the two lower texts follow its
    // centre.
    const Rect card = app.home_card_rect;
    const int cx = (card.left + card.right) / 2;
    const int cy = (card.top + card.bottom) / 2;
    draw_text(canvas, tr("Twoje pliki. Bezpiecznie."), {card.left, s(24), card.right, s(54)},
              FontRole::semibold, c.text, TEXT_SINGLE_LINE | TEXT_VCENTER);
    draw_text(canvas, tr("Spakuj, zaszyfruj lub rozpakuj archiwum."),
              {card.left, s(58), card.right, s(82)}, FontRole::small, c.secondary,
              TEXT_SINGLE_LINE | TEXT_VCENTER);
    // Filled first and then outlined, so the dashed line, which has no fill of its own, lies on
    // top.
    canvas.round_rect(card, s(12), c.card, c.card);
    canvas.round_rect(card, s(12), std::nullopt, c.secondary, PenStyle::dash);
    // A square of 84 units above the card's centre; the icon of 72 leaves 6 on each side.
    const Rect tile{cx - s(42), cy - s(112), cx + s(42), cy - s(28)};
    canvas.round_rect(tile, s(16), ICON_TILE, ICON_TILE);
    canvas.program_icon({tile.left + s(6), tile.top + s(6), tile.left + s(6) + s(72), tile.top + s(6) + s(72)});
    draw_text(canvas, tr("Przeciągnij tutaj pliki, foldery albo archiwum"),
              {card.left, cy - s(6), card.right, cy + s(18)}, FontRole::semibold, c.text,
              TEXT_SINGLE_LINE | TEXT_VCENTER | TEXT_CENTER);
    draw_text(canvas, tr("Kompresja i szyfrowanie plików"),
              {card.left, cy + s(20), card.right, cy + s(42)}, FontRole::small, c.secondary,
              TEXT_SINGLE_LINE | TEXT_VCENTER | TEXT_CENTER);
}

void paint_preview(AppState& app, Canvas& canvas, const Theme& theme) {
    const Palette& c = theme.colours;
    const int s16 = scale(16, theme.dpi);
    const Rect r = app.preview_rect;
    // Drawn before the image is looked at, so a preview without a picture still shows its card.
    canvas.round_rect(r, scale(8, theme.dpi), c.card, c.border);
    // `img` below refers into the guarded value, so the guard has to last until the picture is
    // drawn.
    auto image = app.preview_image.read();
    // The scaled sizes are divisors below, so a picture with a side of 0 ends here.
    if (!*image || image->value().scaled_width == 0 || image->value().scaled_height == 0) return;
    const PreviewImage& img = image->value();
    const int W = r.width();
    const int H = r.height();
    const double aw = std::max(W - s16, 1);
    const double ah = std::max(H - s16, 1);
    // Fits the picture into the card less 8 units a side and never enlarges it. At 96 DPI an 800
    // by 600 picture in a card of 416 by 416 has 400 each way, so f is 0.5, the smaller of 0.5 and
    // 0.67, and it is drawn 400 by 300 at an offset of 8 and 58.
    const double f = std::min({aw / img.scaled_width, ah / img.scaled_height, 1.0});
    const int dw = static_cast<int>(img.scaled_width * f);
    const int dh = static_cast<int>(img.scaled_height * f);
    const int x = r.left + (W - dw) / 2;
    const int y = r.top + (H - dh) / 2;
    canvas.picture({x, y, x + dw, y + dh}, {img.scaled_width, img.scaled_height, img.pixels});
}

// The mark is drawn in the window's background colour on the success or error fill. The check is a
// glyph of the icons role, the exclamation mark ordinary title text.
void paint_badge(AppState& app, Canvas& canvas, const Theme& theme) {
    const Palette& c = theme.colours;
    const Rect r = app.result_badge_rect;
    const Rgb fill = app.result_ok ? c.success : c.error;
    canvas.round_rect(r, r.width(), fill, fill);
    const unsigned centred = TEXT_SINGLE_LINE | TEXT_VCENTER | TEXT_CENTER;
    if (app.result_ok)
        draw_text(canvas, GLYPH_CHECK, r, FontRole::icons, c.background, centred);
    else
        draw_text(canvas, "!", r, FontRole::title, c.background, centred);
}

// The caller passes the time in, so the result follows from the session and that one value. With
// no session nothing is drawn and the page keeps its plain background.
void paint_entropy(AppState& app, Canvas& canvas, const Theme& theme,
                   std::chrono::steady_clock::time_point now) {
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    auto session = app.entropy.read();
    if (!*session) return;
    const EntropySession& e = session->value();
    const Rect f = e.field;
    const int cy = (f.top + f.bottom) / 2;
    canvas.round_rect(f, s(16), c.card, c.border);
    draw_text(canvas, tr("Dodatkowa losowość"), {f.left, s(24), f.right, s(66)}, FontRole::title,
              c.text, TEXT_SINGLE_LINE | TEXT_VCENTER);
    // platform_text() runs first, so the wording it returns is the key that translate() is asked
    // for.
    draw_text(canvas,
              tr(platform::platform_text(
                  "Poruszaj myszą w polu. Zebrane próbki uzupełnią losowość Windows.")),
              {f.left, s(72), f.right, s(128)}, FontRole::body, c.secondary, TEXT_WORD_BREAK);
    const double seconds = std::chrono::duration<double>(now - e.started).count();
    // The same two limits as in entropy_percent(), so this text changes when the figure reaches
    // 100. They have to be changed together.
    const bool enough = e.samples >= 200 && seconds >= 3.0;
    draw_text(canvas,
              enough ? tr("Próbki zebrane — możesz kontynuować")
                     : tr("Poruszaj myszą w różnych kierunkach"),
              {f.left + s(24), cy - s(18), f.right - s(24), cy + s(26)}, FontRole::semibold, c.text,
              TEXT_WORD_BREAK | TEXT_VCENTER | TEXT_CENTER);
    if (e.trail.size() >= 2) canvas.polyline(e.trail, s(2), c.accent);
    // The bar uses the whole percent rather than the exact fraction, so it agrees with the number
    // under it.
    const int p = entropy_percent(e.samples, seconds);
    draw_progress_bar(canvas, {f.left, f.bottom + s(22), f.right, f.bottom + s(28)}, p / 100.0, c.accent,
                      c.border);
    draw_text(canvas, fmt::format("{}: {}%", translate("Zbieranie próbek"), p),
              {f.left, f.bottom + s(38), f.right, f.bottom + s(68)}, FontRole::small, c.secondary,
              TEXT_SINGLE_LINE);
}

}  // namespace

// Paints in layers: the background over the client area, then the frames and the program's name,
// then what belongs to the page itself. The rectangles are those of the last layout_page(), so a
// change of size has to run the layout before the repaint, as resized() does.
void paint_page(AppState& app, Canvas& canvas, std::chrono::steady_clock::time_point now) {
    if (!app.host) return;
    const Size client = app.host->client_size();
    const int w = client.width;
    const int h = client.height;
    // `theme` refers into the guarded value, so the guard is kept for the whole painting.
    auto theme_guard = app.theme.read();
    const Theme& theme = *theme_guard;
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    canvas.fill_rect({0, 0, w, h}, c.background);
    const Page page = app.page;
    // This page has no input fields to frame and is drawn without the name at the bottom.
    if (page == Page::entropy) {
        paint_entropy(app, canvas, theme, now);
        return;
    }
    paint_frames(app, canvas, theme, page);
    draw_text(canvas, "Varlo Halvren", {s(24), h - s(27), w - s(24), h - s(5)}, FontRole::small,
              c.secondary, TEXT_SINGLE_LINE | TEXT_VCENTER | TEXT_RIGHT);
    switch (page) {
        case Page::home: paint_home(app, canvas, theme); break;
        case Page::pack:
            // Without a password layout_pack() sets no bar, and the stored rectangle may be an old
            // one.
            if (app.encrypt)
                draw_progress_bar(canvas, app.pack_strength_rect, strength_fraction(app.pack_strength),
                                  strength_colour(app.pack_strength, c), c.border);
            break;
        case Page::progress: draw_progress_bar(canvas, app.progress_rect, app.progress, c.accent, c.border); break;
        case Page::preview:
            if (app.preview_is_image) paint_preview(app, canvas, theme);
            break;
        case Page::result: paint_badge(app, canvas, theme); break;
        case Page::send:
            if (!app.send_without_password)
                draw_progress_bar(canvas, app.send_strength_rect, strength_fraction(app.send_strength),
                                  strength_colour(app.send_strength, c), c.border);
            break;
        default: break;
    }
}

// Joins the two sources of a button's look: the style follows from its id, the state from
// AppState.
void paint_button(AppState& app, ControlId id, Canvas& canvas, const DrawItem& item, std::string_view caption) {
    auto theme = app.theme.read();
    draw_owner_button(canvas, item, owner_draw_kind(id), option_checked(app, id), caption, *theme);
}

void ShellEvents::paint_surface(Canvas& canvas) { paint_page(app_, canvas, std::chrono::steady_clock::now()); }

void ShellEvents::draw_item(ControlId id, Canvas& canvas, const DrawItem& item, std::string_view caption) {
    paint_button(app_, id, canvas, item, caption);
}

// The contents list is filled from the flow state while an archive is open or walked rows are
// there; the other lists, and this one otherwise, come from the rows that set_list_rows() stored.
// In those a row or column out of range gives an empty text, so a request made by an outdated
// count gets a blank cell.
std::string ShellEvents::list_cell(ControlId id, std::size_t row, std::size_t column) {
    // The write check comes first, so the reads after it do not run while the flow state is held
    // for writing; the cell then comes from the stored rows.
    if (id == ctl::contents_list && !app_.flow.held_for_writing() &&
        (app_.flow.read()->opened_archive || !app_.flow.read()->walked_rows.empty()))
        return contents_cell(app_, row, column);
    auto rows = app_.list_rows.read();
    const auto it = rows->find(id);
    if (it == rows->end() || row >= it->second.size() || column >= it->second[row].size()) return {};
    return it->second[row][column];
}

// The layout comes first because the repaint uses the rectangles it stores.
void ShellEvents::resized() {
    layout_page(app_);
    if (app_.host) app_.host->invalidate_surface();
}

// apply_theme() asks the host for the DPI itself, so fonts, sizes and layout all follow the new
// value.
void ShellEvents::dpi_changed() { apply_theme(app_); }

void ShellEvents::notify(ControlId id, Notification code) { route_command(app_, id, code); }

void ShellEvents::list_double_clicked(ControlId id) { on_list_double_click(app_, id); }

bool ShellEvents::delete_pressed(ControlId id) { return on_delete_key(app_, id); }

void ShellEvents::mouse_moved(int x, int y) { on_mouse_move(app_, x, y); }

void ShellEvents::timer() { on_timer(app_); }

// ---- Text helpers ----

std::vector<ControlId> format_choices() {
    // The ids count up from first_format_choice in the order of the offered formats. The cap keeps
    // them within the FORMAT_CHOICE_ROOM ids that offered_format() accepts; formats beyond it get
    // no button.
    const std::size_t count = std::min(offered_formats().size(), FORMAT_CHOICE_ROOM);
    std::vector<ControlId> ids;
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back(ctl::first_format_choice + static_cast<ControlId>(i));
    return ids;
}

// The reverse of format_choices(): the id first_format_choice + 2 gives the third offered format.
// An id past the room or past the offered formats gives none, which is how is_format_choice()
// tells these buttons from other controls.
std::optional<ArchiveFormat> offered_format(ControlId id) {
    // Tested before the subtraction, whose negative result would turn into a huge index.
    if (id < ctl::first_format_choice) return std::nullopt;
    const auto index = static_cast<std::size_t>(id - ctl::first_format_choice);
    if (index >= FORMAT_CHOICE_ROOM) return std::nullopt;
    const std::vector<ArchiveFormat> offered = offered_formats();
    if (index >= offered.size()) return std::nullopt;
    return offered[index];
}

bool is_format_choice(ControlId id) {
    return offered_format(id).has_value();
}

// The two cases in which hiding names is left to the user. The options page shows its box by this
// test, and layout_pack_options() makes room for it by the same one.
bool names_by_choice(const FormatAbilities& can) {
    return can.names == NameHiding::on_request || can.names == NameHiding::by_default;
}

// Judges by the name alone and opens nothing. The name must be longer than the extension and have
// a dot before it: "backup.001" passes, "x001" and a file called just "001" do not. The name is
// lowered first, so the extensions it is compared with have to be lower-case.
bool is_archive_path(const fs::path& path) {
    // Every extension a format is known by, and a series' first part.
    std::vector<std::string_view> extensions = known_format_extensions();
    extensions.emplace_back("001");
    const fs::path name_path = path.filename();
    const std::string raw = name_path.native();
    // The file name is empty when the path ends in a separator.
    if (raw.empty() || raw == "." || raw == "..") return false;
    const std::string name = ascii_lower(utf8_lossy(raw));
    for (std::string_view ext : extensions) {
        // The length test comes first because the subtractions after it are unsigned and would
        // wrap for a shorter name.
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
            name[name.size() - ext.size() - 1] == '.')
            return true;
    }
    return false;
}

bool is_volume_part_path(const fs::path& path) { return parse_part_suffix(path).has_value(); }

namespace {

// Converting a double outside the target's range is undefined in C++, so NaN and negative values
// become 0 and anything from 2^64 up becomes the largest value.
std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Under a minute it gives one decimal with a comma: 12.34 becomes "12,3 s". From a minute on the
// numbers are whole, cut and not rounded: 125.9 becomes "2 min 5 s". NaN fails the comparison,
// takes the second form and comes out as "0 min 0 s" through saturating_u64().
std::string format_duration(double seconds) {
    if (seconds < 60) {
        std::string text = fmt::format("{:.1f}", seconds);
        // fmt writes a dot here whatever the locale, so replacing that one character is enough.
        std::replace(text.begin(), text.end(), '.', ',');
        return text + " s";
    }
    const std::uint64_t minutes = saturating_u64(std::trunc(seconds / 60));
    const std::uint64_t rest = saturating_u64(std::trunc(std::fmod(seconds, 60)));
    return fmt::format("{} min {} s", minutes, rest);
}

}  // namespace varlo::gui
