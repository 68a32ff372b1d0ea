#include "core/services/i18n.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

// Sets a language for one test and puts Polish back afterwards.
class LanguageGuard {
public:
    explicit LanguageGuard(std::string_view code) { set_language(code); }
    ~LanguageGuard() { set_language("pl"); }
};

// The brace groups of a text: numbered ones as a sorted list (a translation
// may reorder them), all others in order (they are filled by position).
struct Groups {
    std::vector<std::string> numbered;
    std::vector<std::string> other;
    bool operator==(const Groups&) const = default;
};

Groups groups_of(const std::string& text) {
    static const std::regex group(R"(\{[^{}]*\})");
    static const std::regex number(R"(\{[0-9]+\})");
    Groups g;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), group);
         it != std::sregex_iterator(); ++it) {
        const std::string s = it->str();
        (std::regex_match(s, number) ? g.numbered : g.other).push_back(s);
    }
    std::sort(g.numbered.begin(), g.numbered.end());
    return g;
}

TEST(TranslationTableTest, FileFormAndRows) {
    const std::string file =
        test::read_file(std::string(VARLO_SOURCE_DIR) + "/resources/translations.json");
    // Compiled in byte for byte.
    EXPECT_EQ(builtin_translations_text(), file);

    // CR LF everywhere, a final line end, one row a line with two-space indentation.
    ASSERT_TRUE(file.ends_with("\r\n}\r\n"));
    ASSERT_TRUE(file.starts_with("{\r\n"));
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < file.size();) {
        const std::size_t end = file.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(file.substr(pos, end - pos));
        pos = end + 2;
    }
    for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    ASSERT_EQ(lines.size(), 446u + 2);
    const std::regex row(R"re(  "([^"\\]|\\.)+": \[("([^"\\]|\\.)*", ){3}"([^"\\]|\\.)*"\],?)re");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
        EXPECT_EQ(lines[i].back() == ',', i + 2 < lines.size()) << lines[i];
    }

    // 446 unique keys (the reader refuses a key given twice), four strings
    // each, every translation keeping its key's placeholders.
    auto parsed = json::read<TranslationTable::Map>(file);
    ASSERT_TRUE(parsed) << parsed.error().detail_text();
    ASSERT_EQ(parsed->size(), 446u);
    for (const auto& [key, translations] : *parsed) {
        const Groups want = groups_of(key);
        for (const auto& t : translations) {
            EXPECT_FALSE(t.empty()) << key;
            EXPECT_EQ(groups_of(t), want) << key << " -> " << t;
        }
    }
}

// French sets a space before : ; ! ? and inside « », and a line may break
// at none of them: every such space in the French column is a non-breaking
// one (U+00A0 or U+202F), so that no line of the window ends in « or starts
// with a colon or a question mark. A mark that ends a sentence or a label
// (white space, a line break or the end follows it) always has one.
TEST(TranslationTableTest, FrenchPunctuationKeepsItsSpacesUnbroken) {
    auto parsed = json::read<TranslationTable::Map>(
        test::read_file(std::string(VARLO_SOURCE_DIR) + "/resources/translations.json"));
    ASSERT_TRUE(parsed) << parsed.error().detail_text();
    const std::string nbsp = "\xC2\xA0", narrow = "\xE2\x80\xAF";
    const auto unbroken_space_before = [&](std::string_view text, std::size_t at) {
        return text.substr(0, at).ends_with(nbsp) || text.substr(0, at).ends_with(narrow);
    };
    const auto unbroken_space_after = [&](std::string_view text, std::size_t at) {
        return text.substr(at).starts_with(nbsp) || text.substr(at).starts_with(narrow);
    };
    std::size_t marks = 0;
    for (const auto& [key, translations] : *parsed) {
        const std::string& fr = translations[2];
        for (std::size_t i = 0; i < fr.size(); ++i) {
            const std::string_view rest = std::string_view(fr).substr(i);
            if (rest.starts_with("«")) {
                ++marks;
                EXPECT_TRUE(unbroken_space_after(fr, i + std::string_view("«").size())) << fr;
            } else if (rest.starts_with("»")) {
                ++marks;
                EXPECT_TRUE(unbroken_space_before(fr, i)) << fr;
            } else if (fr[i] == ':' || fr[i] == ';' || fr[i] == '!' || fr[i] == '?') {
                // No ordinary space ever stands before one; one that ends a
                // sentence or a label has an unbroken one.
                EXPECT_FALSE(i > 0 && fr[i - 1] == ' ') << fr;
                const bool ends = i + 1 == fr.size() || fr[i + 1] == ' ' || fr[i + 1] == '\n' ||
                                  fr[i + 1] == '\r' || unbroken_space_after(fr, i + 1);
                if (ends) {
                    ++marks;
                    EXPECT_TRUE(unbroken_space_before(fr, i)) << fr;
                }
            }
        }
    }
    // The rule is held over the table's many marks, not over none.
    EXPECT_GT(marks, 100u);
}

// The command-line program speaks Polish only and carries no table.
TEST(TranslationTableTest, CommandLineProgramCarriesNoTable) {
    std::ifstream in(std::string(VARLO_BINARY_DIR) + "/bin/varlo-cli", std::ios::binary);
    std::string program;
    in.seekg(0, std::ios::end);
    program.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(program.data(), static_cast<std::streamsize>(program.size()));
    ASSERT_GT(program.size(), 0u);
    EXPECT_EQ(program.find("Dateien komprimieren"), std::string::npos);
    EXPECT_NE(test::read_file(std::string(VARLO_SOURCE_DIR) + "/resources/translations.json")
                  .find("Dateien komprimieren"),
              std::string::npos);
}

TEST(TranslationTableTest, RowsShownInFull) {
    const struct {
        const char* key;
        std::array<const char*, 4> translations;
    } rows[] = {
        {"Spakuj pliki",
         {"Compress files", "Dateien komprimieren", "Compresser des fichiers", "Zabalit soubory"}},
        {"Słabe", {"Weak", "Schwach", "Faible", "Slabé"}},
        {"Bardzo silne", {"Very strong", "Sehr stark", "Très fort", "Velmi silné"}},
        {"Obliczanie SHA-256",
         {"Calculating SHA-256", "SHA-256 wird berechnet", "Calcul de SHA-256", "Výpočet SHA-256"}},
        {"Pakowanie: {0}",
         {"Compressing: {0}", "Komprimierung: {0}", "Compression\u00a0: {0}", "Komprese: {0}"}},
        {"Plik {0} już istnieje. Zastąpić go?",
         {"File {0} already exists. Replace it?", "Datei {0} existiert bereits. Ersetzen?",
          "Le fichier {0} existe déjà. Le remplacer\u00a0?",
          "Soubor {0} již existuje. Nahradit ho?"}},
        // French written as the language has it ("de" before a name, no elision).
        {"O programie Varlo",
         {"About Varlo", "Über Varlo", "À propos de Varlo", "O programu Varlo"}},
        {"Język", {"Language", "Sprache", "Langue", "Jazyk"}},
        {"Otwórz archiwum…",
         {"Open archive…", "Archiv öffnen…", "Ouvrir une archive…", "Otevřít archiv…"}},
    };
    const Language languages[] = {Language::en, Language::de, Language::fr, Language::cs};
    for (const auto& r : rows)
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(translate_to(r.key, languages[i]), r.translations[i]) << r.key;
}

TEST(TranslateTest, Lookups) {
    LanguageGuard en("en");
    EXPECT_EQ(current_language(), Language::en);
    EXPECT_EQ(translate("Spakuj pliki"), "Compress files");
    const std::string unknown = "Tego tekstu nie ma w tabeli";
    EXPECT_EQ(translate(unknown).data(), unknown.data());  // the argument itself
    EXPECT_EQ(translate("spakuj pliki"), "spakuj pliki");  // keys are case-sensitive
    EXPECT_EQ(translate("Spakuj pliki "), "Spakuj pliki ");
    EXPECT_EQ(translate_to("Spakuj pliki", Language::pl), "Spakuj pliki");
    EXPECT_EQ(translate_to("Spakuj pliki", Language::cs), "Zabalit soubory");
    EXPECT_EQ(translate("Tak"), "Yes");
    EXPECT_EQ(translate("Nie"), "No");
    EXPECT_EQ(translate("\r\n\r\n[… pokazano pierwszy 1 MB pliku]"),
              "\r\n\r\n[… showing the first 1 MB of the file]");
}

TEST(TranslateTest, OnlyTheFiveCodesChooseALanguage) {
    const struct {
        const char* code;
        Language language;
    } cases[] = {
        {"pl", Language::pl}, {"en", Language::en},      {"de", Language::de},
        {"fr", Language::fr}, {"cs", Language::cs},      {"EN", Language::pl},
        {"english", Language::pl}, {"en ", Language::pl}, {"", Language::pl},
        {"e", Language::pl},  {"cz", Language::pl},
    };
    for (const auto& c : cases) {
        set_language("de");
        set_language(c.code);
        EXPECT_EQ(current_language(), c.language) << c.code;
    }
    set_language("pl");
}

TEST(TranslateTest, PolishReturnsTheArgumentItself) {
    LanguageGuard pl("pl");
    const std::string text = "Spakuj pliki";
    EXPECT_EQ(translate(text).data(), text.data());
    EXPECT_EQ(translate_to(text, Language::pl).data(), text.data());
    EXPECT_EQ(translate_fmt("Pakowanie: {0}", {"3"}), "Pakowanie: 3");
    EXPECT_EQ(translate_menu_label("Otwórz archiwum…\tCtrl+O"), "Otwórz archiwum…\tCtrl+O");
}

// Each check runs in a fresh process, where nothing has been parsed yet.
TEST(TranslateDeathTest, PolishNeverParsesTheTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_language("pl");
            for (const char* text : {"Spakuj pliki", "Tak", "Nieznane", "Pakowanie: {0}"}) {
                (void)translate(text);
                (void)translate_fmt(text, {"a"});
                (void)translate_menu_label(text);
            }
            std::exit(builtin_translations()->parse_count() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The counter does count: the first English lookup parses the table.
    EXPECT_EXIT(
        {
            set_language("en");
            (void)translate("Tak");
            (void)translate("Nie");
            std::exit(builtin_translations()->parse_count() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TranslateTest, Placeholders) {
    const struct {
        const char* tmpl;
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {"{1} i {0}", {"a", "b"}, "b i a"},
        {"{2}", {"a", "b"}, "{2}"},
        {"{}", {"a"}, "{}"},
        {"{x}", {"a"}, "{x}"},
        {"{+1}", {"a", "b"}, "b"},
        {"{-1}", {"a", "b"}, "{-1}"},
        {"{{0}", {"a"}, "{a"},
        {"{0}}", {"a"}, "a}"},
        {"{ 0}", {"a"}, "{ 0}"},
        {"{++0}", {"a"}, "{++0}"},
        {"{+}", {"a"}, "{+}"},
        {"{00}", {"a"}, "a"},
        {"{18446744073709551615}", {"a"}, "{18446744073709551615}"},
        {"{18446744073709551616}", {"a"}, "{18446744073709551616}"},
        {"{0", {"a"}, "{0"},
        {"{0}{0}{1}", {"x", "y"}, "xxy"},
        {"{0}", {"{1}", "b"}, "{1}"},  // arguments are not read again
        {"{ratio:.1}% {0}", {"a"}, "{ratio:.1}% a"},
        {"", {}, ""},
    };
    LanguageGuard pl("pl");
    for (const auto& c : cases) EXPECT_EQ(translate_fmt(c.tmpl, c.args), c.want) << c.tmpl;

    set_language("de");
    EXPECT_EQ(translate_fmt("Pakowanie: {0}", {"3 elementy"}), "Komprimierung: 3 elementy");
    EXPECT_EQ(translate_fmt("Obraz {0}×{1} jest za duży do podglądu.", {"8000", "9000"}),
              "Das Bild 8000×9000 ist zu groß für die Vorschau.");
    // The arguments themselves are not translated.
    EXPECT_EQ(translate_fmt("Archiwum: {0}", {"Spakuj pliki"}), "Archiv: Spakuj pliki");
}

TEST(TranslateTest, MenuLabels) {
    LanguageGuard en("en");
    EXPECT_EQ(translate_menu_label("Otwórz archiwum…\tCtrl+O"), "Open archive…\tCtrl+O");
    EXPECT_EQ(translate_menu_label("&Plik"), "&File");
    EXPECT_EQ(translate_menu_label("Nieznane\tCtrl+Q"), "Nieznane\tCtrl+Q");
    // Only the text before the first tab is the caption.
    EXPECT_EQ(translate_menu_label("Zakończ\tAlt+F4\tx"), "Exit\tAlt+F4\tx");
}

TEST(TranslateTest, ConcurrentFirstLookupsParseOnce) {
    TranslationTable table(builtin_translations_text());
    std::atomic<int> ready{0};
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(got.size())) std::this_thread::yield();
            got[i] = table.rows().at("Spakuj pliki")[0];
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(table.parse_count(), 1u);
    for (const auto& g : got) EXPECT_EQ(g, "Compress files");
}

TEST(TranslateDeathTest, ATableThatDoesNotParseEndsTheProcess) {
    TranslationTable bad(R"({"Tak": ["Yes", "Ja", "Oui"]})");
    EXPECT_DEATH(bad.rows(), "valid embedded translations");
}

}  // namespace
}  // namespace varlo
