/*
 * Hands a single-operand command its one word as a pointer into the options, which must outlive
 * that pointer.
 */
#include "cli/command.h"

namespace varlo {

Result<const OsString*> one_positional(const CliOptions& options) {
    if (options.positional.empty()) return CoreError::invalid_input("Podaj archiwum.");
    if (options.positional.size() > 1)
        return CoreError::invalid_input("Podaj dokladnie jedno archiwum.");
    return &options.positional.front();
}

}  // namespace varlo
