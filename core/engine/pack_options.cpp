/*
 * Counts the files among the inputs and words the failures to open one. vanished_note has to be
 * asked first: open_input_error does not tell a vanished file apart and would make an error of it.
 */
#include "core/engine/pack_options.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/files.h"

namespace varlo {

std::uint64_t count_input_files(const std::vector<InputItem>& items) {
    return static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(), [](const InputItem& i) { return !i.is_dir; }));
}

CoreError changed_file_error(const fs::path& path, const IoError& error) {
    return CoreError::invalid_input(
        fmt::format("Nie można otworzyć {}: {}", display_path(path), error.text()));
}

std::optional<std::string> vanished_note(const InputItem& item, const CoreError& error) {
    // not_folder arises when a folder on the way was replaced by something else.
    if (!platform::is_condition(error, platform::IoCondition::not_found) &&
        !platform::is_condition(error, platform::IoCondition::not_folder))
        return std::nullopt;
    return display_path(item.source) + " (plik zniknal w trakcie pakowania)";
}

CoreError open_input_error(const InputItem& item, const CoreError& error) {
    // Either way the result is invalid_input, so the original error's kind does not reach the
    // caller.
    if (const IoError* io = error.io_error()) return changed_file_error(item.source, *io);
    return CoreError::invalid_input(
        fmt::format("Nie można otworzyć {}: {}", display_path(item.source), error.message()));
}

}  // namespace varlo
