// The main menu: five menus whose items send their ids as commands. The bar
// is plain data here; the host shows it and reports the ids.
#include "core/services/i18n.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

struct ItemSpec {
    ControlId id;  // 0: separator
    std::string_view caption;
    MenuMark mark;
};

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
     {{1001, "Nowe archiwum…\tCtrl+N", PLAIN},
      {1002, "Otwórz archiwum…\tCtrl+O", PLAIN},
      {1004, "Przygotuj do wysyłki…\tCtrl+P", PLAIN},
      SEPARATOR,
      {1003, "Zakończ", PLAIN}}},
    {"&Widok",
     {{1101, "Pokaż hasło\tCtrl+H", CHECK},
      SEPARATOR,
      {1102, "Motyw systemowy", RADIO},
      {1103, "Motyw jasny", RADIO},
      {1104, "Motyw ciemny", RADIO},
      SEPARATOR,
      {1105, "Chroń przed przypadkowym zamknięciem", CHECK}}},
    {"&Narzędzia",
     {{1201, "Sprawdź archiwum…", PLAIN},
      {1500, "Dodatkowa losowość z ruchu myszy (.varlo)", CHECK},
      {1250, "Sprawdź linki w pliku…", PLAIN},
      {1206, "Napraw uszkodzone archiwum…", PLAIN},
      SEPARATOR,
      {1202, "Oblicz SHA-256…", PLAIN},
      {1207, "Oblicz sumy: SHA-256, SHA-512, SHA3, BLAKE3…", PLAIN},
      {1208, "Sprawdź plik sum (SHA256SUMS)…", PLAIN},
      SEPARATOR,
      {1209, "Sejf haseł…", PLAIN},
      {1211, "Generator haseł", PLAIN},
      {1210, "Utwórz plik-klucz…", PLAIN},
      SEPARATOR,
      {1203, "Procesor i zabezpieczenia", PLAIN},
      SEPARATOR,
      {1204, "Dodaj Varlo do menu kontekstowego", PLAIN},
      {1205, "Usuń Varlo z menu kontekstowego", PLAIN}}},
    {"Pomo&c", {{1302, "Sprawdź aktualizacje…", PLAIN}, {1301, "O programie Varlo", PLAIN}}},
    // The language names, each in its own language.
    {"Język",
     {{1400, "Polski", RADIO},
      {1401, "English", RADIO},
      {1402, "Deutsch", RADIO},
      {1403, "Français", RADIO},
      {1404, "Čeština", RADIO}}},
};

}  // namespace

MenuItem* MenuBar::find(ControlId id) {
    for (Menu& m : menus)
        for (MenuItem& item : m.items)
            if (item.id == id && id != 0) return &item;
    return nullptr;
}

const MenuItem* MenuBar::find(ControlId id) const { return const_cast<MenuBar*>(this)->find(id); }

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
    const auto language = static_cast<ControlId>(1400 + static_cast<int>(current_language()));
    for (ControlId id = 1400; id <= 1404; ++id) bar.find(id)->checked = id == language;
    return bar;
}

void set_menu_bar(AppState& app, MenuBar menu) {
    app.menu = std::move(menu);
    if (app.host) app.host->set_menu(app.menu);
}

void check_menu_item(AppState& app, ControlId id, bool checked) {
    MenuItem* item = app.menu.find(id);
    if (!item) return;
    item->checked = checked;
    if (app.host) app.host->set_menu_checked(id, checked);
}

void check_menu_radio_item(AppState& app, ControlId first, ControlId last, ControlId id) {
    for (ControlId i = first; i <= last; ++i) check_menu_item(app, i, i == id);
}

}  // namespace varlo::gui
