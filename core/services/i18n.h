// Translations: every text is written in Polish; the window program shows it
// in the user's language through one built-in table whose keys are the Polish
// texts and whose rows give the English, German, French and Czech forms.
//
// The table is a separate library: the window program and the tests link
// `varlo_i18n` (the table, core/services/i18n_table.cpp); varlo-cli links
// `varlo_i18n_none` (no table), so there every lookup gives the Polish text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace varlo {

enum class Language : std::uint8_t { pl = 0, en = 1, de = 2, fr = 3, cs = 4 };

// Sets the process-wide language from a settings code: exactly "pl", "en",
// "de", "fr" or "cs"; any other text gives Polish. Called by the UI thread only.
void set_language(std::string_view code);
Language current_language();

// The text in the current language; the text itself in Polish or when the
// table has no row for it. The result borrows the argument or the table.
std::string_view translate(std::string_view text);
// The same for an explicit language.
std::string_view translate_to(std::string_view text, Language language);
// "caption\tshortcut": the caption translated, the tab and the shortcut kept.
std::string translate_menu_label(std::string_view label);
// The template translated, then "{N}" (decimal, an optional "+") replaced by
// argument N; any other brace group, and one naming no argument, stays as written.
std::string translate_fmt(std::string_view template_text,
                          std::initializer_list<std::string_view> args);
std::string translate_fmt(std::string_view template_text, std::span<const std::string> args);

// A table of translations parsed from its JSON text on first use, once, even
// when several threads ask at the same moment.
class TranslationTable {
public:
    using Row = std::array<std::string, 4>;  // English, German, French, Czech
    using Map = std::map<std::string, Row, std::less<>>;  // ordered by the keys' bytes

    explicit TranslationTable(std::string_view json) : json_(json) {}
    TranslationTable(const TranslationTable&) = delete;
    TranslationTable& operator=(const TranslationTable&) = delete;

    // The parsed rows; a text that does not parse ends the process ("valid
    // embedded translations"): the table is part of the program.
    const Map& rows();
    // How many times the text was parsed (0 or 1).
    std::size_t parse_count() const { return parses_.load(); }

private:
    std::string_view json_;
    std::once_flag once_;
    Map rows_;
    std::atomic<std::size_t> parses_{0};
};

// The program's built-in table, or null in a program built without one.
TranslationTable* builtin_translations();
// The built-in table's JSON text, byte for byte as compiled in (empty without one).
std::string_view builtin_translations_text();

}  // namespace varlo
