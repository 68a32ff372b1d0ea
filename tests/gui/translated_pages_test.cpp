// Every page in English, German, French and Czech on the fake host: no text
// the window shows (a control's text, a list cell or header, a painted
// caption, the menu, a box or a dialog title) holds a text of the
// translation table left in Polish, including the texts put together while
// the program runs (progress phases, result lines, the preview's status).
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/services/i18n.h"
#include "tests/gui/support/fakes.h"
#include "tests/gui/support/page_walk.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using testing::PageWalk;
using testing::RecordingCanvas;

bool is_letter_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalpha(u);
}

// The letter just before `at` or at `at` (a whole character, not a byte).
bool letter_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    return c >= 0 && u_isalpha(c);
}
bool letter_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c >= 0 && u_isalpha(c);
}

// A Polish text of the table as its literal pieces: what stays of it around
// its placeholders, the pieces with letters in them.
struct PolishText {
    std::string key;
    std::vector<std::string> pieces;
};

std::vector<PolishText> polish_texts(Language language) {
    static const std::regex group(R"(\{[^{}]*\})");
    std::vector<PolishText> out;
    for (const auto& [key, row] : builtin_translations()->rows()) {
        if (row[static_cast<std::size_t>(language) - 1] == key)
            continue;  // the same in both languages
        PolishText t{key, {}};
        std::size_t from = 0;
        for (auto it = std::sregex_iterator(key.begin(), key.end(), group);
             it != std::sregex_iterator(); ++it) {
            t.pieces.push_back(key.substr(from, static_cast<std::size_t>(it->position()) - from));
            from = static_cast<std::size_t>(it->position() + it->length());
        }
        t.pieces.push_back(key.substr(from));
        std::erase_if(t.pieces, [](const std::string& p) {
            return std::count_if(p.begin(), p.end(), is_letter_byte) < 2;
        });
        if (!t.pieces.empty()) out.push_back(std::move(t));
    }
    return out;
}

// The piece stands in the text at `from` or later as words of their own:
// no letter glued to a piece that starts or ends with one.
std::size_t find_piece(std::string_view text, std::string_view piece, std::size_t from) {
    for (std::size_t at = text.find(piece, from); at != std::string_view::npos;
         at = text.find(piece, at + 1)) {
        const std::size_t end = at + piece.size();
        const bool open = !letter_at(piece, 0) || !letter_before(text, at);
        const bool close = !letter_before(piece, piece.size()) || !letter_at(text, end);
        if (open && close) return at;
    }
    return std::string_view::npos;
}

// Texts the window shows in Polish in every language by design (the README
// lists them): progress phases and notices the table has no row for, the
// shipment's channel descriptions and its summary's folder line, and the
// core's own error texts.
constexpr std::string_view KEPT_POLISH[] = {
    "Przeglądanie plików",
    "Kończenie",
    "Dzielenie na części",
    "Liczenie sum kontrolnych",
    "Tworzenie instrukcji",
    "Przesyłka zostanie podzielona na części po 20 MB. Każdą część wyślij w osobnej wiadomości.",
    "Jeden plik bez podziału. Użyj usługi, na którą zgodziła się Twoja jednostka.",
    "Jeden plik bez podziału. Nośnik opisz tylko neutralną nazwą przesyłki.",
    "Zapis do:",
    "Błąd odczytu/zapisu: ",
    "Archiwum jest uszkodzone: ",
    "Naruszona integralność archiwum: ",
    "Niebezpieczna ścieżka w archiwum: ",
    "Przerwano ze względów bezpieczeństwa: ",
    "Nieobsługiwane: ",
    "Archiwum wymaga drugiego składnika: plik-klucz",
    "Archiwum wymaga drugiego składnika: klucz FIDO2",
};

// The table's Polish text that the shown text holds untranslated, if any.
std::optional<std::string> untranslated(std::string_view text,
                                        const std::vector<PolishText>& table) {
    std::string shown(text);
    for (std::string_view kept : KEPT_POLISH)
        for (std::size_t at = shown.find(kept); at != std::string::npos; at = shown.find(kept, at))
            shown.replace(at, kept.size(), "|");
    for (const PolishText& t : table) {
        std::size_t at = 0;
        bool all = true;
        for (const std::string& piece : t.pieces) {
            at = find_piece(shown, piece, at);
            if (at == std::string_view::npos) {
                all = false;
                break;
            }
            at += piece.size();
        }
        if (all) return t.key;
    }
    return std::nullopt;
}

// What the window shows at one stop, each with where it stands.
class ShownTexts {
public:
    explicit ShownTexts(FakeWindow& w) : w_(w) {}

    std::vector<std::pair<std::string, std::string>> take() {
        std::vector<std::pair<std::string, std::string>> out;
        const auto add = [&](std::string where, std::string text) {
            if (!text.empty()) out.emplace_back(std::move(where), std::move(text));
        };
        ShellEvents events(w_.app);
        for (const testing::FakeControl& c : w_.host.controls) {
            if (c.destroyed || !c.visible || c.kind == ControlKind::password) continue;
            const std::string where = "control " + std::to_string(c.id);
            add(where, c.text);
            for (const std::string& item : c.items) add(where + " item", item);
            for (const ListColumn& column : c.columns) add(where + " header", column.title);
            for (std::size_t row = 0; row < c.item_count && row < 50; ++row)
                for (std::size_t col = 0; col < std::max<std::size_t>(c.columns.size(), 1); ++col)
                    add(where + " cell", events.list_cell(c.id, row, col));
        }
        // The page's own drawing, also as the entropy page shows it once
        // its time has passed.
        for (const auto later : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
            RecordingCanvas canvas;
            paint_page(w_.app, canvas, std::chrono::steady_clock::now() + later);
            for (const auto& call : canvas.calls)
                if (call.kind == testing::DrawCall::text) add("painted", call.text_value);
        }
        if (w_.host.menu)
            for (const Menu& m : w_.host.menu->menus) {
                add("menu", m.caption);
                for (const MenuItem& item : m.items)
                    add("menu item", item.caption.substr(0, item.caption.find('\t')));
            }
        for (; boxes_ < w_.dialogs.shown.size(); ++boxes_) add("box", w_.dialogs.shown[boxes_]);
        for (; requests_ < w_.dialogs.requests.size(); ++requests_) {
            const FileDialogRequest& r = w_.dialogs.requests[requests_];
            add("dialog title", r.title);
            for (const FileFilter& f : r.filters) add("dialog filter", f.name);
        }
        return out;
    }

private:
    FakeWindow& w_;
    std::size_t boxes_ = 0;
    std::size_t requests_ = 0;
};

class TranslatedPages : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { set_language("pl"); }
};

// Wording of Windows that says nothing true here: its data protection, its
// clipboard history, SmartScreen, the Recycle Bin, Office's protected view,
// the Windows 11 menu, the stub's Windows name.
constexpr std::string_view WINDOWS_WORDS[] = {
    "Windows",       "DPAPI",           "Win+V",  "SmartScreen", "Recycle Bin", "Shift+F10",
    "varlo-sfx.exe", "Mark-of-the-Web", "Office", "rejestr",     "Explorer"};

TEST_P(TranslatedPages, NoTextOfTheTableStaysPolishAndNoneSpeaksOfWindows) {
    set_language(GetParam());
    const bool polish = current_language() == Language::pl;
    const std::vector<PolishText> table =
        polish ? std::vector<PolishText>{} : polish_texts(current_language());
    FakeWindow w;
    PageWalk walk(w.app, w.dialogs);
    ShownTexts shown(w);
    std::set<std::string> seen_steps;
    std::vector<std::string> found;
    testing::WalkHooks hooks;
    hooks.select_rows = [&](ControlId id, std::vector<std::size_t> rows) {
        w.at(id).selection = std::move(rows);
    };
    hooks.visit = [&](std::string_view step) {
        seen_steps.insert(std::string(step));
        for (const auto& [where, text] : shown.take()) {
            if (const std::optional<std::string> key = untranslated(text, table))
                found.push_back(std::string(step) + " / " + where + ": \"" + text + "\" holds \"" +
                                *key + "\"");
            for (std::string_view word : WINDOWS_WORDS)
                if (text.find(word) != std::string::npos)
                    found.push_back(std::string(step) + " / " + where + ": \"" + text +
                                    "\" speaks of " + std::string(word));
        }
    };
    walk.run(hooks);
    // The walk reached the pages it names.
    for (const char* step :
         {"home", "pack", "options, own format", "entropy, collecting", "progress, phase",
          "password", "contents", "preview", "result, verified batch", "result, shipment",
          "send summary", "vault", "vault, locked from the pack page", "box"})
        EXPECT_TRUE(seen_steps.count(step)) << step;
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string all;
    for (const std::string& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << found.size() << " texts left in Polish or untrue here:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedPages,
                         ::testing::Values("pl", "en", "de", "fr", "cs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace varlo::gui
