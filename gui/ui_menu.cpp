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

constexpr MenuMark kPlain = MenuMark::none;
constexpr MenuMark kCheck = MenuMark::check;
constexpr MenuMark kRadio = MenuMark::radio;
constexpr ItemSpec kSeparator{0, "", kPlain};

const MenuSpec kMenus[] = {
    {"&Plik",
     {{1001, "Nowe archiwum…\tCtrl+N", kPlain},
      {1002, "Otwórz archiwum…\tCtrl+O", kPlain},
      {1004, "Przygotuj do wysyłki…\tCtrl+P", kPlain},
      kSeparator,
      {1003, "Zakończ", kPlain}}},
    {"&Widok",
     {{1101, "Pokaż hasło\tCtrl+H", kCheck},
      kSeparator,
      {1102, "Motyw systemowy", kRadio},
      {1103, "Motyw jasny", kRadio},
      {1104, "Motyw ciemny", kRadio},
      kSeparator,
      {1105, "Chroń przed przypadkowym zamknięciem", kCheck}}},
    {"&Narzędzia",
     {{1201, "Sprawdź archiwum…", kPlain},
      {1500, "Dodatkowa losowość z ruchu myszy (.varlo)", kCheck},
      {1250, "Sprawdź linki w pliku…", kPlain},
      {1206, "Napraw uszkodzone archiwum…", kPlain},
      kSeparator,
      {1202, "Oblicz SHA-256…", kPlain},
      {1207, "Oblicz sumy: SHA-256, SHA-512, SHA3, BLAKE3…", kPlain},
      {1208, "Sprawdź plik sum (SHA256SUMS)…", kPlain},
      kSeparator,
      {1209, "Sejf haseł…", kPlain},
      {1211, "Generator haseł", kPlain},
      {1210, "Utwórz plik-klucz…", kPlain},
      kSeparator,
      {1203, "Procesor i zabezpieczenia", kPlain},
      kSeparator,
      {1204, "Dodaj Varlo do menu kontekstowego", kPlain},
      {1205, "Usuń Varlo z menu kontekstowego", kPlain}}},
    {"Pomo&c", {{1302, "Sprawdź aktualizacje…", kPlain}, {1301, "O programie Varlo", kPlain}}},
    // The language names, each in its own language.
    {"Język",
     {{1400, "Polski", kRadio},
      {1401, "English", kRadio},
      {1402, "Deutsch", kRadio},
      {1403, "Français", kRadio},
      {1404, "Čeština", kRadio}}},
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
    for (const MenuSpec& spec : kMenus) {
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
