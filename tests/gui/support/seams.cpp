/*
 * Keeps a mutex-guarded table of test entries by format and points the window's lookup seam at it
 * while the table holds any; a format without an entry answers nullopt.
 */
#include "tests/gui/support/seams.h"

#include <map>
#include <mutex>
#include <utility>

#include "gui/window_formats_seam.h"

namespace varlo::gui {

namespace {

std::mutex g_entries_mutex;
std::map<ArchiveFormat, WindowFormat> g_entries;

std::optional<WindowFormat> given_entry(ArchiveFormat format) {
    std::lock_guard lock(g_entries_mutex);
    const auto it = g_entries.find(format);
    if (it == g_entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void set_window_format_for_tests(ArchiveFormat format, std::optional<WindowFormat> entry) {
    std::lock_guard lock(g_entries_mutex);
    if (entry)
        g_entries.insert_or_assign(format, std::move(*entry));
    else
        g_entries.erase(format);
    // Stored under the lock, so two concurrent setters cannot leave the pointer disagreeing with
    // the table.
    seam::window_format_lookup.store(g_entries.empty() ? nullptr : given_entry);
}

}  // namespace varlo::gui
