// The main menu: five menus whose items send their ids as commands. The bar
// is plain data here; the host shows it and reports the ids.
#include "core/services/i18n.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

struct ItemSpec {
    ControlId id;  // 0: separator
    // The Polish text is also what gets passed to the translation functions, so rewording it here
    // changes the lookup. A shortcut, where there is one, follows a tab.
    std::string_view caption;
    MenuMark mark;
};

// The list does not own its items: their array lives as long as the MenuSpec it initialises, which
// for MENUS is the whole run. A copy must not outlive the original.
struct MenuSpec {
    std::string_view caption;
    std::initializer_list<ItemSpec> items;
};

constexpr MenuMark PLAIN = MenuMark::none;
constexpr MenuMark CHECK = MenuMark::check;
constexpr MenuMark RADIO = MenuMark::radio;
constexpr ItemSpec SEPARATOR{0, "", PLAIN};

const MenuSpec MENUS[] = {
    {"&Plik",
     {{ctl::menu_new_archive, "Nowe archiwum…\tCtrl+N", PLAIN},
      {ctl::menu_open_archive, "Otwórz archiwum…\tCtrl+O", PLAIN},
      {ctl::menu_send, "Przygotuj do wysyłki…\tCtrl+P", PLAIN},
      SEPARATOR,
      {ctl::menu_quit, "Zakończ", PLAIN}}},
    {"&Widok",
     {{ctl::menu_show_password, "Pokaż hasło\tCtrl+H", CHECK},
      SEPARATOR,
      {ctl::menu_theme_system, "Motyw systemowy", RADIO},
      {ctl::menu_theme_light, "Motyw jasny", RADIO},
      {ctl::menu_theme_dark, "Motyw ciemny", RADIO},
      SEPARATOR,
      {ctl::menu_guard_close, "Chroń przed przypadkowym zamknięciem", CHECK}}},
    {"&Narzędzia",
     {{ctl::menu_test_archive, "Sprawdź archiwum…", PLAIN},
      {ctl::mouse_entropy, "Dodatkowa losowość z ruchu myszy (.varlo)", CHECK},
      {ctl::menu_scan_links, "Sprawdź linki w pliku…", PLAIN},
      {ctl::menu_repair, "Napraw uszkodzone archiwum…", PLAIN},
      SEPARATOR,
      {ctl::menu_sha256, "Oblicz SHA-256…", PLAIN},
      {ctl::menu_checksums, "Oblicz sumy: SHA-256, SHA-512, SHA3, BLAKE3…", PLAIN},
      {ctl::menu_verify_checksums, "Sprawdź plik sum (SHA256SUMS)…", PLAIN},
      SEPARATOR,
      {ctl::menu_vault, "Sejf haseł…", PLAIN},
      {ctl::menu_password_generator, "Generator haseł", PLAIN},
      {ctl::menu_create_keyfile, "Utwórz plik-klucz…", PLAIN},
      SEPARATOR,
      {ctl::menu_processor, "Procesor i zabezpieczenia", PLAIN},
      SEPARATOR,
      {ctl::menu_add_context_menu, "Dodaj Varlo do menu kontekstowego", PLAIN},
      {ctl::menu_remove_context_menu, "Usuń Varlo z menu kontekstowego", PLAIN}}},
    {"Pomo&c",
     {{ctl::menu_check_updates, "Sprawdź aktualizacje…", PLAIN},
      {ctl::menu_about, "O programie Varlo", PLAIN}}},
    // The language names, each in its own language.
    {"Język",
     {{ctl::menu_polish, "Polski", RADIO},
      {ctl::menu_english, "English", RADIO},
      {ctl::menu_german, "Deutsch", RADIO},
      {ctl::menu_french, "Français", RADIO},
      {ctl::menu_czech, "Čeština", RADIO}}},
};

}  // namespace

// Separators share id 0, so a search for 0 gives nullptr, as an absent id does. The pointer leads
// into the items vector and dies when the bar is replaced.
MenuItem* MenuBar::find(ControlId id) {
    for (Menu& m : menus)
        for (MenuItem& item : m.items)
            if (item.id == id && id != 0) return &item;
    return nullptr;
}

const MenuItem* MenuBar::find(ControlId id) const { return const_cast<MenuBar*>(this)->find(id); }

// Apart from the language group every item starts unticked, so after a rebuild the caller has to
// set the other check and radio marks again.
MenuBar build_menu() {
    MenuBar bar;
    for (const MenuSpec& spec : MENUS) {
        Menu menu{std::string(translate(spec.caption)), {}};
        for (const ItemSpec& item : spec.items) {
            // Only the text before a tab is translated: the shortcut reads the
            // same in every language.
            std::string caption = item.caption.find('\t') != std::string_view::npos
                                      ? translate_menu_label(item.caption)
                                      : std::string(translate(item.caption));
            menu.items.push_back({item.id, std::move(caption), item.mark, false});
        }
        bar.menus.push_back(std::move(menu));
    }
    // The language's number is used as an offset: value 2 gives menu_polish + 2. The language ids
    // must therefore be consecutive and in the order of the language enumeration.
    const auto language =
        static_cast<ControlId>(ctl::menu_polish + static_cast<int>(current_language()));
    // The result of find is used without a test, so every id from menu_polish to menu_czech needs
    // an item in MENUS.
    for (ControlId id = ctl::menu_polish; id <= ctl::menu_czech; ++id)
        bar.find(id)->checked = id == language;
    return bar;
}

// The bar is stored before the host sees it, so both show the same state; without a host the
// stored bar still changes.
void set_menu_bar(AppState& app, MenuBar menu) {
    app.menu = std::move(menu);
    if (app.host) app.host->set_menu(app.menu);
}

// An id with no item is ignored and the host is not told.
void check_menu_item(AppState& app, ControlId id, bool checked) {
    MenuItem* item = app.menu.find(id);
    if (!item) return;
    item->checked = checked;
    if (app.host) app.host->set_menu_checked(id, checked);
}

// Both ends are included. With first 10, last 12 and id 11, items 10 and 12 are cleared and 11 is
// ticked; an id outside the range clears the whole group.
void check_menu_radio_item(AppState& app, ControlId first, ControlId last, ControlId id) {
    for (ControlId i = first; i <= last; ++i) check_menu_item(app, i, i == id);
}

}  // namespace varlo::gui
