// For programs that show Polish only (varlo-cli): no table, so every lookup
// gives its Polish text (library varlo_i18n_none).
#include "core/services/i18n.h"

namespace varlo {

TranslationTable* builtin_translations() { return nullptr; }

std::string_view builtin_translations_text() { return {}; }

}  // namespace varlo
