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

std::string tr(std::string_view polish) { return std::string(translate(polish)); }

using K = ControlKind;

// Every child control of the main window, in creation order.
constexpr ControlSpec CONTROLS[] = {
    {1500, K::button, "Dodatkowa losowość z ruchu myszy (.varlo)", true},
    {1501, K::button, "Pomiń", true},
    {1502, K::button, "Kontynuuj szyfrowanie", true},
    {1503, K::button, "Anuluj", true},
    {1504, K::button, "Zapisz raport PDF…", true},
    // home
    {105, K::button, "Sprawdź linki w pliku…", true},
    {101, K::button, "Spakuj pliki", true},
    {102, K::button, "albo wybierz folder…", true},
    {103, K::button, "Rozpakuj archiwum", true},
    {104, K::button, "Przygotuj do wysyłki…", true},
    // pack
    {201, K::line, "Pakowanie", true},
    {223, K::path, "", true},
    {202, K::label, "Zapisz jako", true},
    {203, K::edit, "", true},
    {204, K::button, "…", false},
    {224, K::label, "Profil", true},
    {225, K::combo_box, "", true},
    {205, K::label, "Kompresja", true},
    {206, K::button, "Szybka", true},
    {207, K::button, "Normalna", true},
    {208, K::button, "Maksymalna", true},
    {209, K::button, "Zabezpiecz hasłem", true},
    {210, K::label, "Hasło", true},
    {211, K::password, "", true},
    {212, K::button, GLYPH_EYE, false},
    {226, K::button, "Generuj", true},
    {227, K::button, "Z sejfu…", true},
    {213, K::label, "Powtórz", true},
    {214, K::password, "", true},
    {215, K::label, "", true},
    {216, K::button, "Pokaż hasło", true},
    {233, K::button, "Zapisz hasło w sejfie", true},
    {217, K::label, "Szyfrowanie", true},
    {218, K::button, "AES-256", false},
    {219, K::button, "2×256", false},
    {230, K::button, "Twofish", false},
    {231, K::button, "Serpent", false},
    {232, K::button, "3×256", false},
    {228, K::button, "Więcej opcji: format, części, SFX, 2FA…", true},
    {229, K::label, "", true},
    {222, K::label, "", true},
    {220, K::button, "Wstecz", true},
    {221, K::button, "Spakuj", true},
    // pack options
    {250, K::line, "Więcej opcji pakowania", true},
    {251, K::label, "Format", false},
    // In its place, a button for each offered format (control_table()).
    {FIRST_FORMAT_CHOICE, K::button, "", false},
    {258, K::button, "Ukryj nazwy plików (bez hasła nie widać, co jest w środku)", true},
    {259, K::label, "Części", true},
    {260, K::button, "Jeden plik", true},
    {261, K::button, "E-mail 19 MB", true},
    {262, K::button, "700 MB", false},
    {263, K::button, "4 GB", false},
    {264, K::button, "Archiwum samorozpakowujące się (.exe)", true},
    {265, K::button, "Po spakowaniu i sprawdzeniu usuń pliki źródłowe", true},
    {266, K::button, "Bezpiecznie: nadpisz dane przed usunięciem", true},
    {267, K::label, "Drugi składnik", true},
    {268, K::button, "Plik-klucz…", true},
    {269, K::button, "Utwórz plik-klucz…", true},
    {271, K::button, "Klucz sprzętowy FIDO2", true},
    {270, K::path, "", true},
    {276, K::label, "", true},
    {272, K::label, "Nowy profil", true},
    {273, K::edit, "", true},
    {274, K::button, "Zapisz jako profil", true},
    {275, K::button, "Gotowe", true},
    // password
    {301, K::line, "Archiwum jest zaszyfrowane", true},
    {302, K::path, "", true},
    {303, K::label, "Hasło", true},
    {304, K::password, "", true},
    {305, K::button, GLYPH_EYE, false},
    {306, K::button, "Pokaż hasło", true},
    {312, K::button, "Zapamiętaj w sejfie haseł", true},
    {310, K::button, "Plik-klucz…", true},
    {311, K::path, "", true},
    {307, K::label, "", true},
    {308, K::button, "Wstecz", true},
    {309, K::button, "Otwórz", true},
    // progress
    {401, K::line, "", true},
    {402, K::line, "", true},
    {403, K::path, "", true},
    {404, K::button, "Anuluj", true},
    // contents
    {501, K::line, "", true},
    {502, K::line, "", true},
    {510, K::label, "", true},
    {511, K::button, "Kopiuj sumę", true},
    {513, K::line, "", true},
    {503, K::list_view, "", true},
    {504, K::label, "Rozpakuj do", true},
    {505, K::edit, "", true},
    {506, K::button, "…", false},
    {512, K::button, "Podgląd", true},
    {507, K::button, "Sprawdź integralność", true},
    {508, K::button, "Rozpakuj", true},
    {509, K::button, "Wstecz", true},
    // preview
    {801, K::line, "", true},
    {802, K::line, "", true},
    {803, K::text_box, "", true},
    {804, K::button, "Wstecz", true},
    {805, K::button, "Otwórz w programie…", true},
    {806, K::button, "Zapisz jako…", true},
    // result
    {601, K::line, "", true},
    {602, K::text_box, "", true},
    {603, K::button, "Kopiuj", true},
    {606, K::button, "Kopiuj sumę", true},
    {607, K::button, "Kopiuj hasło", true},
    {604, K::button, "Pokaż w folderze", true},
    {605, K::button, "Gotowe", true},
    // send
    {701, K::line, "Przygotuj do wysyłki", true},
    {702, K::list_view, "", true},
    {703, K::button, "Dodaj pliki…", true},
    {704, K::button, "Dodaj folder…", true},
    {705, K::button, "Usuń z listy", true},
    {706, K::line, "", true},
    {707, K::label, "Wyślę przez", true},
    {708, K::button, "E-mail", false},
    {709, K::button, "Chmura / link", true},
    {710, K::button, "Pendrive / płyta", true},
    {711, K::line, "", true},
    {712, K::label, "Nazwa", true},
    {713, K::edit, "", true},
    {714, K::button, "Bez hasła", true},
    {715, K::line,
     "Przesyłka nie będzie zaszyfrowana. Każdy, kto przechwyci plik, zobaczy jego zawartość.",
     true},
    {716, K::label, "Hasło", true},
    {717, K::password, "", true},
    {718, K::button, GLYPH_EYE, false},
    {721, K::button, "Generuj hasło", true},
    {719, K::label, "Powtórz", true},
    {720, K::password, "", true},
    {722, K::label, "", true},
    {723, K::button, "Dane do potwierdzenia (opcjonalne) ▸", true},
    {724, K::label, "Sygnatura", true},
    {725, K::edit, "", true},
    {726, K::label, "Nadawca", true},
    {727, K::edit, "", true},
    {728, K::label, "Odbiorca", true},
    {729, K::edit, "", true},
    {730, K::label, "", true},
    {731, K::button, "Anuluj", true},
    {732, K::button, "Dalej →", true},
    // send summary
    {740, K::line, "Podsumowanie przesyłki", true},
    {741, K::text_box, "", true},
    {742, K::label, "Zapis do", true},
    {743, K::edit, "", true},
    {744, K::button, "Zmień…", true},
    {745, K::button, "← Wstecz", true},
    {746, K::button, "Przygotuj", true},
    // vault
    {901, K::line, "Sejf haseł", true},
    {912, K::label, "", true},
    {902, K::list_view, "", true},
    {903, K::label, "Nazwa", true},
    {904, K::edit, "", true},
    {905, K::label, "Hasło", true},
    {906, K::password, "", true},
    {907, K::button, GLYPH_EYE, false},
    {908, K::button, "Zapisz hasło", true},
    {909, K::button, "Usuń", true},
    {910, K::button, "Kopiuj hasło", true},
    {911, K::button, "Hasło główne…", true},
    {914, K::label, "", true},
    {913, K::button, "Zamknij", true},
};

struct ColumnSpec {
    std::string_view title;
    bool right_aligned;
    bool translated;
};
constexpr ColumnSpec CONTENTS_COLUMNS[] = {{"Nazwa", false, true},
                                           {"Rozmiar", true, true},
                                           {"Zmodyfikowano", false, true},
                                           {"SHA-256", false, false}};
constexpr ColumnSpec SEND_COLUMNS[] = {
    {"Nazwa", false, true}, {"Rozmiar", true, true}, {"Folder", false, true}};
constexpr ColumnSpec VAULT_COLUMNS[] = {{"Zapisane hasła", false, true}};

template <std::size_t N>
bool in(ControlId id, const ControlId (&ids)[N]) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}
bool in(ControlId id, std::initializer_list<ControlId> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void append_range(std::vector<ControlId>& out, ControlId lo, ControlId hi) {
    for (ControlId id = lo; id <= hi; ++id) out.push_back(id);
}

}  // namespace

// ---- State ----

AppState::AppState(Settings settings, Theme first_theme, ThemeChoice choice)
    : theme("theme", std::move(first_theme)), theme_choice(choice) {
    auto flow_state = flow.write();
    flow_state->profiles = profiles_with_builtins(settings.profiles);
    flow_state->settings = std::move(settings);
}

ControlHandle ControlRegistry::find(ControlId id) const {
    for (const auto& [cid, handle] : pairs)
        if (cid == id) return handle;
    return 0;
}

// ---- The control set ----

// The button of a format choice, captioned from the format's window entry.
ControlSpec format_choice_spec(ControlId id, ArchiveFormat format) {
    return {id, K::button, window_format(format).caption, false};
}

std::vector<ControlSpec> control_table() {
    std::vector<ControlSpec> out;
    for (const ControlSpec& c : CONTROLS) {
        if (c.id != FIRST_FORMAT_CHOICE) {
            out.push_back(c);
            continue;
        }
        const std::vector<ArchiveFormat> offered = offered_formats();
        const std::vector<ControlId> ids = format_choices();
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(format_choice_spec(ids[i], offered[i]));
    }
    return out;
}

std::optional<ControlSpec> control_spec(ControlId id) {
    if (is_format_choice(id)) return format_choice_spec(id, *offered_format(id));
    for (const ControlSpec& c : CONTROLS)
        if (c.id == id && c.id != FIRST_FORMAT_CHOICE) return c;
    return std::nullopt;
}

OwnerDrawKind owner_draw_kind(ControlId id) {
    if (in(id, {101, 221, 275, 309, 508, 605, 732, 746, 908, 1502})) return OwnerDrawKind::accent;
    if (in(id, {206, 207, 208, 218, 219, 230, 231, 232, 260, 261, 262, 263, 708, 709, 710}) ||
        is_format_choice(id))
        return OwnerDrawKind::toggle;
    if (in(id, {209, 216, 233, 258, 264, 265, 266, 271, 306, 312, 714, 1500}))
        return OwnerDrawKind::check;
    if (in(id, EYE_BUTTONS)) return OwnerDrawKind::icon;
    if (in(id, {102, 104, 228, 723})) return OwnerDrawKind::link;
    return OwnerDrawKind::normal;
}

FontRole font_for(ControlId id) {
    if (in(id, {201, 250, 301, 401, 501, 601, 701, 740, 801, 901})) return FontRole::title;
    if (in(id, {215, 223, 229, 270, 276, 302, 311, 403, 502, 513, 706, 711, 715, 722, 802, 912}))
        return FontRole::small;
    if (in(id, {510, 602, 741, 803})) return FontRole::mono;
    return FontRole::body;
}

std::vector<ControlId> page_controls(const AppState& app, Page page) {
    std::vector<ControlId> ids;
    const FormatAbilities can = format_row(app.format).abilities;
    switch (page) {
        case Page::home: ids = {101, 102, 103, 104, 105}; break;
        case Page::entropy: ids = {1501, 1502, 1503}; break;
        case Page::pack:
            ids = {201, 202, 203, 204, 205, 206, 207, 208, 209, 220, 221, 222, 223, 224, 225, 228, 229};
            if (app.encrypt) {
                ids.insert(ids.end(), {210, 211, 212, 213, 214, 215, 216, 217, 218, 226, 227, 233});
                if (can.suite_choice) ids.insert(ids.end(), {219, 230, 231, 232});
            }
            break;
        case Page::pack_options:
            ids = format_choices();
            ids.insert(ids.begin(), {250, 251});
            ids.insert(ids.end(), {259, 260, 261, 262, 263, 265, 272, 273, 274, 275, 276});
            if (names_by_choice(can)) ids.push_back(258);
            if (can.self_extracting) ids.push_back(264);
            if (can.second_factors) ids.insert(ids.end(), {267, 268, 269, 270, 271});
            if (can.extra_entropy) ids.push_back(1500);
            if (app.delete_sources) ids.push_back(266);
            break;
        case Page::password: append_range(ids, 301, 312); break;
        case Page::progress: append_range(ids, 401, 404); break;
        case Page::contents: append_range(ids, 501, 513); break;
        case Page::preview:
            ids = {801, 802, 804, 805, 806};
            if (!app.preview_is_image) ids.push_back(803);
            break;
        case Page::result:
            append_range(ids, 601, 605);
            if (app.result_is_shipment) ids.insert(ids.end(), {606, 607, 1504});
            break;
        case Page::send:
            append_range(ids, 701, 714);
            ids.insert(ids.end(), {723, 730, 731, 732});
            if (app.send_without_password)
                ids.push_back(715);
            else
                ids.insert(ids.end(), {716, 717, 718, 719, 720, 721, 722});
            if (app.confirmation_open) append_range(ids, 724, 729);
            break;
        case Page::send_summary:
            ids = {1500};
            append_range(ids, 740, 746);
            break;
        case Page::vault: append_range(ids, 901, 914); break;
    }
    return ids;
}

bool option_checked(const AppState& app, ControlId id) {
    if (const std::optional<ArchiveFormat> format = offered_format(id))
        return *format == app.format;
    switch (id) {
        case 206: return app.level == Level::fast;
        case 207: return app.level == Level::normal;
        case 208: return app.level == Level::max;
        case 209: return app.encrypt;
        case 216:
        case 306: return app.show_password;
        case 218: return app.suite == Suite::aes256;
        case 219: return app.suite == Suite::cascade;
        case 230: return app.suite == Suite::twofish;
        case 231: return app.suite == Suite::serpent;
        case 232: return app.suite == Suite::cascade3;
        case 233: return app.save_to_vault;
        case 258: return app.hide_names;
        case 260: return app.volume_size == 0;
        case 261: return app.volume_size == PACK_PAGE_MAIL_PART_SIZE;
        case 262: return app.volume_size == 700000000;
        case 263: return app.volume_size == 4000000000;
        case 264: return app.sfx;
        case 265: return app.delete_sources;
        case 266: return app.wipe;
        case 271: return app.fido;
        case 312: return app.remember_password;
        case 708: return app.channel == Channel::mail;
        case 709: return app.channel == Channel::cloud;
        case 710: return app.channel == Channel::media;
        case 714: return app.send_without_password;
        case 1500: return app.mouse_entropy;
        default: return false;
    }
}

Rgb strength_colour(PasswordStrength s, const Palette& p) {
    if (s <= 1) return p.error;
    if (s == 2) return p.warning;
    return p.success;
}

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
    if (in(id, {202, 205, 210, 213, 217, 223, 224, 229, 251, 259, 267, 270, 272, 302, 303, 311, 402, 403,
                502, 504, 510, 706, 707, 711, 712, 716, 719, 724, 726, 728, 742, 802, 903, 905, 912}))
        return {p.secondary, p.background};
    if (id == 914) return {app.vault_message_ok ? p.success : p.error, p.background};
    if (id == 222) return {app.pack_message_ok ? p.success : p.error, p.background};
    if (in(id, {307, 715, 730})) return {p.error, p.background};
    if (in(id, {276, 513})) return {p.warning, p.background};
    if (id == 215) return {strength_colour(app.pack_strength, p), p.background};
    if (id == 722) return {strength_colour(app.send_strength, p), p.background};
    return {p.text, p.background};
}

// ---- Control operations ----

ControlHandle find_control(const AppState& app, ControlId id) { return app.controls.read()->find(id); }

ControlHandle create_control(AppState& app, ControlId id, ControlKind kind, std::string_view caption) {
    ControlHandle h = app.host ? app.host->create(id, kind, caption) : 0;
    app.controls.write()->pairs.emplace_back(id, h);
    return h;
}

void create_list_view(AppState& app, ControlId id, std::span<const ListColumn> columns,
                      bool single_select) {
    ControlHandle h = app.host ? app.host->create(id, K::list_view, "", columns, single_select) : 0;
    app.controls.write()->pairs.emplace_back(id, h);
    (*app.list_rows.write())[id] = {};
}

void create_controls(AppState& app) {
    for (const ControlSpec& c : control_table()) {
        if (c.kind == K::list_view) {
            std::span<const ColumnSpec> specs =
                c.id == 503   ? std::span<const ColumnSpec>(CONTENTS_COLUMNS)
                : c.id == 702 ? std::span<const ColumnSpec>(SEND_COLUMNS)
                              : std::span<const ColumnSpec>(VAULT_COLUMNS);
            std::vector<ListColumn> columns;
            for (const ColumnSpec& s : specs)
                columns.push_back({s.translated ? tr(s.title) : std::string(s.title), s.right_aligned});
            create_list_view(app, c.id, columns, c.id == 902);
            continue;
        }
        const std::string caption = c.translated && !c.caption.empty() ? tr(c.caption) : std::string(c.caption);
        ControlHandle h = create_control(app, c.id, c.kind, caption);
        if (c.id == 602 && h) app.host->set_text_limit(h, RESULT_TEXT_LIMIT);
    }
    apply_fonts(app);
    theme_list_views(app);
    // New password fields start masked and the eye buttons with their table
    // glyph: the shown-password state is laid on them again, so that the
    // fields, the buttons and the menu's mark agree after every re-creation.
    set_password_visible(app, app.show_password);
}

std::string get_text(AppState& app, ControlId id) {
    ControlHandle h = find_control(app, id);
    return h && app.host ? app.host->text(h) : std::string();
}

void set_text(AppState& app, ControlId id, std::string_view text) {
    ControlHandle h = find_control(app, id);
    if (h && app.host) app.host->set_text(h, text);
}

void set_text_wiping(AppState& app, ControlId id, std::span<const std::uint8_t> bytes) {
    ControlHandle h = find_control(app, id);
    if (h && app.host) app.host->set_text_wiping(h, bytes);
}

SecretBuffer read_secret_field(AppState& app, ControlId id) {
    ControlHandle h = find_control(app, id);
    return h && app.host ? app.host->read_secret(h) : SecretBuffer();
}

void invalidate_all(AppState& app) {
    if (!app.host) return;
    std::vector<ControlId> ids;
    for (const auto& [id, h] : app.controls.read()->pairs) ids.push_back(id);
    for (ControlId id : ids)
        if (ControlHandle h = find_control(app, id)) app.host->invalidate(h);
    app.host->invalidate_surface();
}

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

void colour_control(AppState& app, ControlId id, ControlHandle h, const Palette& palette) {
    const std::optional<ControlSpec> spec = control_spec(id);
    if (!h || !spec || !app.host) return;
    const Colours c = control_colours(app, id, spec->kind, palette);
    app.host->set_colours(h, c.text, c.background);
}

}  // namespace

void apply_colours(AppState& app) {
    if (!app.host) return;
    const Palette palette = app.theme.read()->colours;
    auto reg = app.controls.read();
    for (const auto& [id, h] : reg->pairs) colour_control(app, id, h, palette);
}

void apply_control_colours(AppState& app, ControlId id) {
    if (!app.host) return;
    colour_control(app, id, find_control(app, id), app.theme.read()->colours);
}

void set_message_line(AppState& app, ControlId id, std::string_view text, bool ok) {
    if (id == 914)
        app.vault_message_ok = ok;
    else if (id == 222)
        app.pack_message_ok = ok;
    apply_control_colours(app, id);
    set_text(app, id, text);
}

void set_list_rows(AppState& app, ControlId id, std::vector<ListRow> rows) {
    const std::size_t count = rows.size();
    (*app.list_rows.write())[id] = std::move(rows);
    ControlHandle h = find_control(app, id);
    if (h && app.host) {
        app.host->set_item_count(h, count);
        app.host->invalidate(h);
    }
}

void focus_pack_password(AppState& app) {
    ControlHandle h = find_control(app, 211);
    if (h && app.host) app.host->focus(h);
}

void show_page(AppState& app, Page page) {
    app.page = page;
    if (!app.host) return;
    std::vector<ControlId> ids = page_controls(app, page);
    std::sort(ids.begin(), ids.end());
    {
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

Placement place_in_row(ControlId id, int x, int y, int width, int row_height, std::uint32_t dpi) {
    const int h = scale(20, dpi);
    const int inset = scale(10, dpi);
    return {id, x + inset, y + (row_height - h) / 2, std::max(width - 2 * inset, 0), std::max(h, 0)};
}

std::vector<Placement> layout_row(std::span<const ControlId> ids, int x, int y, int width, int height,
                                  int gap) {
    std::vector<Placement> out;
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
    Grid(const LayoutInput& in, PageLayout& out) : in_(in), out_(out) {
        M = s(24);
        CW = std::min(s(760), in.width - 2 * M);
        X0 = (in.width - CW) / 2;
        X1 = X0 + CW;
        LW = s(110);
        XF = X0 + LW;
        FW = CW - LW;
        RH = s(34);
        G = s(10);
        YB = in.height - M - RH - s(28);
        Y1 = M + s(32);
    }

    int s(int v) const { return scale(v, in_.dpi); }

    void move(ControlId id, int x, int y, int w, int h) {
        out_.placements.push_back({id, x, y, std::max(w, 0), std::max(h, 0)});
    }
    void heading(ControlId id) { move(id, X0, M, CW, s(32)); }
    // A row's label starts level with its field's text and has room below
    // for a second line, where a language's words do not fit the column.
    void label(ControlId id, int y) { move(id, X0, y + s(8), LW, RH); }
    void field(ControlId id, int y, int w) { out_.placements.push_back(place_in_row(id, XF, y, w, RH, in_.dpi)); }
    void toggle_row(const std::vector<ControlId>& ids, int y) {
        for (const Placement& p : layout_row(ids, XF, y, FW, RH, s(6)))
            out_.placements.push_back(p);
    }
    void column(ControlId id, int column, int width) { out_.columns.push_back({id, column, width}); }

    int M, CW, X0, X1, LW, XF, FW, RH, G, YB, Y1;

private:
    const LayoutInput& in_;
    PageLayout& out_;
};

void layout_home(Grid& g, PageLayout& out) {
    const int CT = g.M + g.s(82);
    const int CB = CT + std::max(g.YB - CT - g.s(150), g.s(120));
    out.home_card = Rect{g.X0, CT, g.X1, CB};
    const int BY = CB + 2 * g.G;
    const int HW = (g.CW - g.G) / 2;
    g.move(101, g.X0, BY, HW, g.s(48));
    g.move(103, g.X0 + HW + g.G, BY, HW, g.s(48));
    g.move(102, g.X0, BY + g.s(54), HW, g.s(28));
    g.move(104, g.X0 + HW + g.G, BY + g.s(54), HW, g.s(28));
    g.move(105, g.X0, BY + g.s(88), g.CW, g.s(30));
}

void layout_entropy(Grid& g, PageLayout& out) {
    g.move(1503, g.X0, g.YB, g.LW, g.RH);
    g.move(1501, g.X0 + g.s(120), g.YB, g.LW, g.RH);
    g.move(1502, g.X1 - g.s(250), g.YB, g.s(250), g.RH);
    out.sampling_field = Rect{g.X0, g.s(140), g.X1, g.YB - g.s(100)};
}

void layout_pack(Grid& g, const LayoutInput& in, PageLayout& out) {
    const int r1 = g.Y1 + g.s(20) + g.G;
    const int r2 = r1 + g.RH + g.G;
    const int r3 = r2 + g.RH + g.G;
    const int r4 = r3 + g.RH + g.G;
    const int r5 = r4 + g.s(26) + g.G;
    int r6 = r5;
    g.heading(201);
    g.move(223, g.X0, g.Y1, g.CW, g.s(20));
    g.label(202, r1);
    g.field(203, r1, g.FW - g.s(44));
    g.move(204, g.X1 - g.s(40), r1, g.s(40), g.RH);
    g.label(224, r2);
    g.move(225, g.XF, r2 + g.s(3), g.FW, g.s(300));
    g.label(205, r3);
    g.toggle_row({206, 207, 208}, r3);
    g.move(209, g.X0, r4, g.CW, g.s(26));
    if (in.encrypt) {
        const int EW = g.s(40) + 2 * g.s(6) + 2 * g.s(90);
        const int PW = g.FW - EW - g.s(6);
        const int p2 = r5 + g.RH + g.s(6);
        const int s = p2 + g.RH + g.s(6);
        const int SR = g.XF + g.FW - EW - g.s(116);
        const int p4 = s + g.s(18) + g.s(2);
        const int p5 = p4 + g.s(26) + g.G;
        r6 = p5 + g.RH + g.G;
        g.label(210, r5);
        g.field(211, r5, PW);
        g.move(212, g.X1 - EW, r5, g.s(40), g.RH);
        g.move(226, g.X1 - g.s(186), r5, g.s(90), g.RH);
        g.move(227, g.X1 - g.s(90), r5, g.s(90), g.RH);
        g.label(213, p2);
        g.field(214, p2, PW);
        g.move(215, SR + g.G, s, g.LW, g.s(18));
        g.move(216, g.XF, p4, g.FW / 2, g.s(26));
        g.move(233, g.XF + g.FW / 2, p4, g.FW - g.FW / 2, g.s(26));
        g.label(217, p5);
        if (format_row(in.format).abilities.suite_choice)
            g.toggle_row({218, 219, 230, 231, 232}, p5);
        else
            g.move(218, g.XF, p5, g.s(120), g.RH);
        out.pack_strength = Rect{g.XF, s + g.s(7), SR, s + g.s(11)};
    }
    // The options' summary wraps to a second line when many are chosen.
    g.move(228, g.X0, r6, g.s(330), g.M);
    g.move(229, g.X0 + g.s(336), r6 + g.s(3), g.CW - g.s(336), g.s(32));
    g.move(222, g.X0, r6 + g.s(36), g.CW, g.s(20));
    g.move(220, g.X0, g.YB, g.s(120), g.RH);
    g.move(221, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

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
    const int n = can.second_factors ? k + g.s(20) + g.G + g.RH : v;
    const int p = n + g.s(40) + g.G;
    g.heading(250);
    g.label(251, q1);
    g.toggle_row(format_choices(), q1);
    if (hides) g.move(258, g.XF, q1 + g.RH + g.s(6), g.FW, g.s(26));
    g.label(259, q2);
    g.toggle_row({260, 261, 262, 263}, q2);
    if (can.self_extracting) g.move(264, g.XF, q3, g.FW, g.s(26));
    g.move(265, g.XF, q4, g.FW, g.s(26));
    if (in.delete_sources) g.move(266, g.XF + g.s(26), q4 + g.s(26), g.FW - g.s(26), g.s(26));
    if (can.second_factors) {
        g.label(267, v);
        g.move(268, g.XF, v, g.s(130), g.RH);
        g.move(269, g.XF + g.s(136), v, g.s(190), g.RH);
        g.move(271, g.XF + g.s(336), k, g.FW - g.s(336), g.s(26));
        g.move(270, g.XF, k + g.RH, g.FW, g.s(20));
    }
    g.move(276, g.X0, n, g.CW, g.s(40));
    g.label(272, p);
    g.field(273, p, g.FW - g.s(186));
    g.move(274, g.X1 - g.s(180), p, g.s(180), g.RH);
    if (can.extra_entropy) g.move(1500, g.X0, g.YB - g.RH, g.CW, g.s(26));
    g.move(275, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

void layout_password(Grid& g) {
    const int a = g.Y1 + g.s(20) + 2 * g.G;
    const int b = a + g.RH + g.s(6);
    const int k = b + g.s(26) + g.G;
    g.heading(301);
    g.move(302, g.X0, g.Y1, g.CW, g.s(20));
    g.label(303, a);
    g.field(304, a, g.FW - g.s(44));
    g.move(305, g.X1 - g.s(40), a, g.s(40), g.RH);
    g.move(306, g.XF, b, g.FW / 2, g.s(26));
    g.move(312, g.XF + g.FW / 2, b, g.FW - g.FW / 2, g.s(26));
    g.move(310, g.XF, k, g.s(130), g.RH);
    g.move(311, g.XF + g.s(140), k + g.s(8), g.FW - g.s(140), g.s(20));
    g.move(307, g.XF, k + g.RH + g.G, g.FW, g.s(40));
    g.move(308, g.X0, g.YB, g.s(120), g.RH);
    g.move(309, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

void layout_progress(Grid& g, PageLayout& out) {
    const int P = g.Y1 + g.s(40) + g.G;
    out.progress = Rect{g.X0, P, g.X1, P + g.s(8)};
    g.move(401, g.X0, g.M + g.s(40), g.CW, g.s(32));
    g.move(402, g.X0, P + g.s(8) + g.G, g.CW, g.s(22));
    g.move(403, g.X0, P + g.s(8) + g.G + g.s(22) + g.s(4), g.CW, g.s(20));
    g.move(404, g.X1 - g.s(140), g.YB, g.s(140), g.RH);
}

void layout_contents(Grid& g) {
    const int c = g.Y1 + g.s(20) + g.s(2);
    // The checksum line puts the whole checksum on a second line.
    const int c2 = c + g.s(36);
    const int LT = c2 + g.s(20) + g.s(4);
    const int d = g.YB - g.G - g.RH - g.RH;
    g.heading(501);
    g.move(502, g.X0, g.Y1, g.CW, g.s(20));
    g.move(510, g.X0, c + g.s(4), g.CW - g.s(130), g.s(32));
    g.move(511, g.X1 - g.s(124), c, g.s(124), g.s(28));
    g.move(513, g.X0, c2, g.CW, g.s(20));
    g.move(503, g.X0, LT, g.CW, d - g.G - LT);
    g.column(503, 0, g.CW - g.s(4) - g.s(100) - g.s(130) - g.s(140));
    g.column(503, 1, g.s(100));
    g.column(503, 2, g.s(130));
    g.column(503, 3, g.s(140));
    g.label(504, d);
    g.field(505, d, g.FW - g.s(44));
    g.move(506, g.X1 - g.s(40), d, g.s(40), g.RH);
    g.move(509, g.X0, g.YB, g.LW, g.RH);
    g.move(512, g.XF + g.G, g.YB, g.LW, g.RH);
    g.move(507, g.X1 - g.s(170) - g.G - g.s(190), g.YB, g.s(190), g.RH);
    g.move(508, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

void layout_preview(Grid& g, PageLayout& out) {
    const int PT = g.Y1 + g.s(20) + g.G;
    const int PB = g.YB - g.G;
    out.preview = Rect{g.X0, PT, g.X1, PB};
    g.heading(801);
    g.move(802, g.X0, g.Y1, g.CW, g.s(20));
    g.move(803, g.X0 + g.s(12), PT + g.G, g.CW - g.M, PB - PT - g.s(20));
    g.move(804, g.X0, g.YB, g.s(120), g.RH);
    g.move(806, g.X1 - g.s(170) - g.G - g.s(190), g.YB, g.s(170), g.RH);
    g.move(805, g.X1 - g.s(190), g.YB, g.s(190), g.RH);
}

void layout_result(Grid& g, const LayoutInput& in, PageLayout& out) {
    out.result_badge = Rect{g.X0, g.M, g.X0 + g.s(40), g.M + g.s(40)};
    const int CT = g.M + g.s(40) + 2 * g.G;
    const int E = in.result_is_shipment ? g.s(42) : 0;
    const int SY = g.YB - g.s(42);
    g.move(601, g.X0 + g.s(40) + g.s(14), g.M + g.s(4), g.CW - g.s(40) - g.s(14), g.s(32));
    g.move(602, g.X0 + g.s(12), CT + g.G, g.CW - g.M, g.YB - 2 * g.G - CT - g.s(20) - E);
    g.move(603, g.X0, g.YB, g.s(90), g.RH);
    if (in.result_is_shipment) {
        g.move(1504, g.X0, SY, g.s(230), g.RH);
        g.move(606, g.X0 + g.s(230) + g.G, SY, g.s(160), g.RH);
        g.move(607, g.X0 + 2 * g.G + g.s(390), SY, g.s(160), g.RH);
    }
    g.move(604, g.X0 + g.s(90) + g.G, g.YB, g.s(160), g.RH);
    g.move(605, g.X1 - g.s(120), g.YB, g.s(120), g.RH);
}

void layout_send(Grid& g, const LayoutInput& in, PageLayout& out) {
    const bool with_password = !in.send_without_password;
    const int O = g.RH + g.s(6);
    const int C = in.confirmation_open ? 3 * O : 0;
    const int Q = with_password ? 2 * O + g.s(20) : g.s(22);
    const int R = g.M + C + g.s(20) + 2 * g.RH + g.s(22) + g.s(26) + 3 * g.s(4) + Q + 3 * g.G;
    const int LT = g.Y1 + g.s(4);
    const int LH = std::max(g.YB - g.G - R - LT - g.RH - g.s(4), g.s(80));
    const int b = LT + LH + g.s(4);
    const int ch = b + g.RH + g.G;
    const int nm = ch + g.RH + g.s(4) + g.G + g.s(20);
    const int np = nm + g.RH + g.G;
    const int w = np + g.s(26) + g.s(4);
    g.heading(701);
    g.move(702, g.X0, LT, g.CW, LH);
    g.column(702, 0, g.CW - g.s(4) - g.s(100) - g.s(260));
    g.column(702, 1, g.s(100));
    g.column(702, 2, g.s(260));
    g.move(703, g.X0, b, g.s(160), g.RH);
    g.move(704, g.X0 + g.s(166), b, g.s(160), g.RH);
    g.move(705, g.X0 + g.s(332), b, g.s(160), g.RH);
    g.move(706, g.X0 + g.s(502), b + g.s(8), g.CW - g.s(502), g.s(20));
    g.label(707, ch);
    g.toggle_row({708, 709, 710}, ch);
    g.move(711, g.XF, ch + g.RH + g.s(4), g.FW, g.s(20));
    g.label(712, nm);
    g.field(713, nm, g.FW);
    g.move(714, g.XF, np, g.s(200), g.s(26));
    int e = w + g.s(22) + g.G;
    if (with_password) {
        const int PR = g.s(6) + g.s(180) + g.s(40);
        const int PW = g.FW - PR - g.s(6);
        const int w2 = w + g.RH + g.s(6);
        const int s = w2 + g.RH + g.s(6);
        const int SR = g.XF + g.FW - PR - g.s(116);
        e = s + g.s(20) + g.G;
        g.label(716, w);
        g.field(717, w, PW);
        g.move(718, g.X1 - PR, w, g.s(40), g.RH);
        g.move(721, g.X1 - g.s(180), w, g.s(180), g.RH);
        g.label(719, w2);
        g.field(720, w2, PW);
        g.move(722, SR + g.G, s, g.LW, g.s(18));
        out.send_strength = Rect{g.XF, s + g.s(7), SR, s + g.s(11)};
    } else {
        g.move(715, g.XF, w, g.FW, g.s(22));
    }
    g.move(723, g.X0, e, g.s(320), g.M);
    const int f = e + g.M + g.s(4);
    int m = f;
    if (in.confirmation_open) {
        const int f2 = f + O;
        const int f3 = f2 + O;
        m = f3 + O;
        g.label(724, f);
        g.field(725, f, g.FW);
        g.label(726, f2);
        g.field(727, f2, g.FW);
        g.label(728, f3);
        g.field(729, f3, g.FW);
    }
    g.move(730, g.X0, m, g.CW, g.s(20));
    g.move(731, g.X0, g.YB, g.s(120), g.RH);
    g.move(732, g.X1 - g.s(170), g.YB, g.s(170), g.RH);
}

void layout_send_summary(Grid& g) {
    const int d = g.YB - g.G - g.RH - g.RH;
    g.heading(740);
    g.move(741, g.X0 + g.s(12), g.Y1 + 2 * g.G, g.CW - g.M, d - g.G - g.Y1 - g.G - g.s(20));
    g.label(742, d);
    g.field(743, d, g.FW - g.s(96));
    g.move(744, g.X1 - g.s(90), d, g.s(90), g.RH);
    g.move(1500, g.X0, g.YB - g.s(32), g.CW, g.s(26));
    g.move(745, g.X0, g.YB, g.s(130), g.RH);
    g.move(746, g.X1 - g.s(260), g.YB, g.s(260), g.RH);
}

void layout_vault(Grid& g) {
    // Three lines of protection text (a sentence that wraps, then the
    // file), and two for the message under the buttons.
    const int LT = g.Y1 + g.s(54) + g.G;
    const int R = 3 * g.RH + g.s(6) + g.s(40) + 2 * g.G;
    const int LH = std::max(g.YB - g.G - R - LT, g.s(80));
    const int n = LT + LH + g.G;
    const int pw = n + g.RH + g.s(6);
    const int bt = pw + g.RH + g.G;
    const int msg = bt + g.RH + g.G;
    g.heading(901);
    g.move(912, g.X0, g.Y1, g.CW, g.s(54));
    g.move(902, g.X0, LT, g.CW, LH);
    g.column(902, 0, g.CW - g.s(8));
    g.label(903, n);
    g.field(904, n, g.FW);
    g.label(905, pw);
    g.field(906, pw, g.FW - g.s(44));
    g.move(907, g.X1 - g.s(40), pw, g.s(40), g.RH);
    g.toggle_row({908, 909, 910, 911}, bt);
    g.move(914, g.XF, msg, g.FW, g.s(40));
    g.move(913, g.X0, g.YB, g.s(120), g.RH);
}

}  // namespace

PageLayout compute_layout(const LayoutInput& in) {
    PageLayout out;
    Grid g(in, out);
    switch (in.page) {
        case Page::entropy: layout_entropy(g, out); break;
        case Page::pack: layout_pack(g, in, out); break;
        case Page::pack_options: layout_pack_options(g, in); break;
        case Page::password: layout_password(g); break;
        case Page::progress: layout_progress(g, out); break;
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
    if (layout.pack_strength) app.pack_strength_rect = *layout.pack_strength;
    if (layout.send_strength) app.send_strength_rect = *layout.send_strength;
    if (layout.progress) app.progress_rect = *layout.progress;
    if (layout.result_badge) app.result_badge_rect = *layout.result_badge;
    if (layout.preview) app.preview_rect = *layout.preview;
    if (layout.home_card) app.home_card_rect = *layout.home_card;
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
        auto flow = app.flow.write();
        flow->settings.theme = std::string(theme_setting_name(choice));
        settings = flow->settings;
    }
    check_menu_radio_item(app, 1102, 1104, static_cast<ControlId>(1102 + static_cast<int>(choice)));
    check_menu_item(app, 1105, settings.protect_close);
    return settings;
}

}  // namespace

void set_theme_choice(AppState& app, ThemeChoice choice) {
    const Settings settings = take_theme_choice(app, choice);
    // A failed save leaves the choice applied for this run.
    (void)save_settings(settings);
    apply_theme(app);
}

void start_theme_choice(AppState& app, ThemeChoice choice) {
    (void)take_theme_choice(app, choice);
    apply_theme(app);
}

void apply_theme(AppState& app) {
    bool dark = false;
    switch (app.theme_choice) {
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

void theme_list_views(AppState& app) {
    if (!app.host) return;
    const Palette palette = app.theme.read()->colours;
    for (ControlId id : {ControlId{503}, ControlId{702}, ControlId{902}, ControlId{602}, ControlId{741},
                         ControlId{803}, ControlId{225}}) {
        const ControlHandle h = find_control(app, id);
        const std::optional<ControlSpec> spec = control_spec(id);
        if (!h || !spec) continue;
        const Colours c = control_colours(app, id, spec->kind, palette);
        app.host->set_colours(h, c.text, c.background);
    }
}

void set_password_visible(AppState& app, bool show) {
    app.show_password = show;
    if (app.host) {
        for (ControlId id : PASSWORD_FIELDS) {
            if (ControlHandle h = find_control(app, id)) {
                app.host->set_echo(h, !show);
                app.host->invalidate(h);
            }
        }
        for (ControlId id : EYE_BUTTONS) set_text(app, id, show ? GLYPH_EYE_CROSSED : GLYPH_EYE);
        for (ControlId id : {ControlId{216}, ControlId{306}}) invalidate_control(app, id);
        for (ControlId id : EYE_BUTTONS) invalidate_control(app, id);
    }
    check_menu_item(app, 1101, show);
}

// ---- Strength labels ----

namespace {

// Shows a strength class: the word in the label, its colour, and the bar.
void show_strength(AppState& app, ControlId label, PasswordStrength s, const Rect& bar) {
    const std::string_view word = strength_word(s);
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
    const SecretBuffer text = read_secret_field(app, 211);
    app.pack_strength = app.flows ? app.flows->password_strength(text.view()) : 0;
    show_strength(app, 215, app.pack_strength, app.pack_strength_rect);
}

void update_send_strength(AppState& app) {
    const SecretBuffer text = read_secret_field(app, 717);
    const bool generated = app.flow.read()->send_password_generated;
    if (generated && !text.empty())
        app.send_strength = 4;
    else
        app.send_strength = app.flows ? app.flows->password_strength(text.view()) : 0;
    show_strength(app, 722, app.send_strength, app.send_strength_rect);
}

// ---- Painting ----

int entropy_percent(std::uint32_t samples, double seconds) {
    const double by_samples = std::min<std::uint32_t>(samples, 200) / 200.0;
    const double f = std::min({by_samples, seconds / 3.0, 1.0});
    return static_cast<int>(100.0 * f);
}

namespace {

void paint_frames(AppState& app, Canvas& canvas, const Theme& theme, Page page) {
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    std::vector<ControlId> ids = page_controls(app, page);
    const ControlHandle focus = app.host->focused();
    const auto frame = [&](ControlId id, bool text_box) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
        const ControlHandle h = find_control(app, id);
        const Rect r = h ? app.host->geometry(h) : Rect{};
        const int dx = text_box ? s(12) : s(10);
        const int dy = text_box ? s(10) : (s(34) - s(20)) / 2;
        const Rect f{r.left - dx, r.top - dy, r.right + dx, r.bottom + dy};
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
    const Rect card = app.home_card_rect;
    const int cx = (card.left + card.right) / 2;
    const int cy = (card.top + card.bottom) / 2;
    draw_text(canvas, tr("Twoje pliki. Bezpiecznie."), {card.left, s(24), card.right, s(54)},
              FontRole::semibold, c.text, TEXT_SINGLE_LINE | TEXT_VCENTER);
    draw_text(canvas, tr("Spakuj, zaszyfruj lub rozpakuj archiwum."),
              {card.left, s(58), card.right, s(82)}, FontRole::small, c.secondary,
              TEXT_SINGLE_LINE | TEXT_VCENTER);
    canvas.round_rect(card, s(12), c.card, c.card);
    canvas.round_rect(card, s(12), std::nullopt, c.secondary, PenStyle::dash);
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
    canvas.round_rect(r, scale(8, theme.dpi), c.card, c.border);
    auto image = app.preview_image.read();
    if (!*image || image->value().scaled_width == 0 || image->value().scaled_height == 0) return;
    const PreviewImage& img = image->value();
    const int W = r.width();
    const int H = r.height();
    const double aw = std::max(W - s16, 1);
    const double ah = std::max(H - s16, 1);
    const double f = std::min({aw / img.scaled_width, ah / img.scaled_height, 1.0});
    const int dw = static_cast<int>(img.scaled_width * f);
    const int dh = static_cast<int>(img.scaled_height * f);
    const int x = r.left + (W - dw) / 2;
    const int y = r.top + (H - dh) / 2;
    canvas.picture({x, y, x + dw, y + dh}, {img.scaled_width, img.scaled_height, img.pixels});
}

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
    draw_text(canvas,
              tr(platform::platform_text(
                  "Poruszaj myszą w polu. Zebrane próbki uzupełnią losowość Windows.")),
              {f.left, s(72), f.right, s(128)}, FontRole::body, c.secondary, TEXT_WORD_BREAK);
    const double seconds = std::chrono::duration<double>(now - e.started).count();
    const bool enough = e.samples >= 200 && seconds >= 3.0;
    draw_text(canvas,
              enough ? tr("Próbki zebrane — możesz kontynuować")
                     : tr("Poruszaj myszą w różnych kierunkach"),
              {f.left + s(24), cy - s(18), f.right - s(24), cy + s(26)}, FontRole::semibold, c.text,
              TEXT_WORD_BREAK | TEXT_VCENTER | TEXT_CENTER);
    if (e.trail.size() >= 2) canvas.polyline(e.trail, s(2), c.accent);
    const int p = entropy_percent(e.samples, seconds);
    draw_progress_bar(canvas, {f.left, f.bottom + s(22), f.right, f.bottom + s(28)}, p / 100.0, c.accent,
                      c.border);
    draw_text(canvas, fmt::format("{}: {}%", translate("Zbieranie próbek"), p),
              {f.left, f.bottom + s(38), f.right, f.bottom + s(68)}, FontRole::small, c.secondary,
              TEXT_SINGLE_LINE);
}

}  // namespace

void paint_page(AppState& app, Canvas& canvas, std::chrono::steady_clock::time_point now) {
    if (!app.host) return;
    const Size client = app.host->client_size();
    const int w = client.width;
    const int h = client.height;
    auto theme_guard = app.theme.read();
    const Theme& theme = *theme_guard;
    const Palette& c = theme.colours;
    const auto s = [&](int v) { return scale(v, theme.dpi); };
    canvas.fill_rect({0, 0, w, h}, c.background);
    const Page page = app.page;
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

void paint_button(AppState& app, ControlId id, Canvas& canvas, const DrawItem& item, std::string_view caption) {
    auto theme = app.theme.read();
    draw_owner_button(canvas, item, owner_draw_kind(id), option_checked(app, id), caption, *theme);
}

void ShellEvents::paint_surface(Canvas& canvas) { paint_page(app_, canvas, std::chrono::steady_clock::now()); }

void ShellEvents::draw_item(ControlId id, Canvas& canvas, const DrawItem& item, std::string_view caption) {
    paint_button(app_, id, canvas, item, caption);
}

std::string ShellEvents::list_cell(ControlId id, std::size_t row, std::size_t column) {
    if (id == 503 && !app_.flow.held_for_writing() && app_.flow.read()->opened_archive)
        return contents_cell(app_, row, column);
    auto rows = app_.list_rows.read();
    const auto it = rows->find(id);
    if (it == rows->end() || row >= it->second.size() || column >= it->second[row].size()) return {};
    return it->second[row][column];
}

void ShellEvents::resized() {
    layout_page(app_);
    if (app_.host) app_.host->invalidate_surface();
}

void ShellEvents::dpi_changed() { apply_theme(app_); }

void ShellEvents::notify(ControlId id, Notification code) { route_command(app_, id, code); }

void ShellEvents::list_double_clicked(ControlId id) { on_list_double_click(app_, id); }

bool ShellEvents::delete_pressed(ControlId id) { return on_delete_key(app_, id); }

void ShellEvents::mouse_moved(int x, int y) { on_mouse_move(app_, x, y); }

void ShellEvents::timer() { on_timer(app_); }

// ---- Text helpers ----

std::vector<ControlId> format_choices() {
    const std::size_t count = std::min(offered_formats().size(), FORMAT_CHOICE_ROOM);
    std::vector<ControlId> ids;
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back(FIRST_FORMAT_CHOICE + static_cast<ControlId>(i));
    return ids;
}

std::optional<ArchiveFormat> offered_format(ControlId id) {
    if (id < FIRST_FORMAT_CHOICE) return std::nullopt;
    const auto index = static_cast<std::size_t>(id - FIRST_FORMAT_CHOICE);
    if (index >= FORMAT_CHOICE_ROOM) return std::nullopt;
    const std::vector<ArchiveFormat> offered = offered_formats();
    if (index >= offered.size()) return std::nullopt;
    return offered[index];
}

bool is_format_choice(ControlId id) {
    return offered_format(id).has_value();
}

bool names_by_choice(const FormatAbilities& can) {
    return can.names == NameHiding::on_request || can.names == NameHiding::by_default;
}

bool is_archive_path(const fs::path& path) {
    // Every extension a format is known by, and a series' first part.
    std::vector<std::string_view> extensions = known_format_extensions();
    extensions.emplace_back("001");
    const fs::path name_path = path.filename();
    const std::string raw = name_path.native();
    if (raw.empty() || raw == "." || raw == "..") return false;
    const std::string name = ascii_lower(utf8_lossy(raw));
    for (std::string_view ext : extensions) {
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
            name[name.size() - ext.size() - 1] == '.')
            return true;
    }
    return false;
}

bool is_volume_part_path(const fs::path& path) { return parse_part_suffix(path).has_value(); }

namespace {

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string format_duration(double seconds) {
    if (seconds < 60) {
        std::string text = fmt::format("{:.1f}", seconds);
        std::replace(text.begin(), text.end(), '.', ',');
        return text + " s";
    }
    const std::uint64_t minutes = saturating_u64(std::trunc(seconds / 60));
    const std::uint64_t rest = saturating_u64(std::trunc(std::fmod(seconds, 60)));
    return fmt::format("{} min {} s", minutes, rest);
}

}  // namespace varlo::gui
