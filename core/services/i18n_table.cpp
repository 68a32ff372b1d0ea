// The built-in translation table, compiled in from resources/translations.json.
// Only the programs that translate link this file (library varlo_i18n).
#include "core/services/i18n.h"

namespace varlo {

namespace resources {
extern const unsigned char translations[];
extern const std::size_t translations_size;
}  // namespace resources

std::string_view builtin_translations_text() {
    return {reinterpret_cast<const char*>(resources::translations), resources::translations_size};
}

TranslationTable* builtin_translations() {
    static TranslationTable table(builtin_translations_text());
    return &table;
}

}  // namespace varlo
