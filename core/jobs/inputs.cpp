#include "core/jobs/inputs.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

using platform::NodeType;

// A path without a final component (the root) is named after its drive; a
// root without a drive letter takes X.
std::string top_level_name(const fs::path& abs) {
    if (abs.has_filename()) return utf8_lossy(abs.filename().native());
    const std::string drive = utf8_lossy(abs.root_name().native());
    return "dysk_" + (drive.empty() ? std::string("X") : drive.substr(0, 1));
}

std::string special_note(const fs::path& p) {
    return display_path(p) + " (plik specjalny)";
}

// Every archive this program writes must also unpack with it, on every
// system: a name that extraction would refuse anywhere is not packed at all.
bool extractable_name(std::string_view name) {
    return safe_everywhere(name);
}

std::string refused_name_note(const fs::path& p) {
    return display_path(p) + " (nazwa niedozwolona w archiwum)";
}

struct PendingFolder {
    fs::path dir;
    std::string name;
    fs::path relative;  // below the chosen folder
};

// Walks the chosen folder `root` from one open handle of it: every folder
// below is opened from there one name at a time, never through a link, so a
// link swapped in during the walk is not entered.
void walk_folder(const fs::path& root, const std::string& root_name,
                 const std::vector<fs::path>& leave_out, std::vector<InputItem>& items,
                 std::vector<std::string>& notes) {
    // A chosen link is never packed, so one swapped in later is not entered either.
    auto base = platform::open_base_folder_no_link(root);
    if (!base) {
        notes.push_back(fmt::format("{} ({})", display_path(root), io_text(base.error())));
        return;
    }
    std::vector<PendingFolder> stack{{root, root_name, fs::path()}};
    while (!stack.empty()) {
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        auto opened = platform::open_folder_beneath(*base, folder.relative, false);
        auto listing = opened ? platform::list_directory(*opened)
                              : Result<std::vector<platform::DirEntry>>(std::move(opened).error());
        if (!listing) {
            notes.push_back(
                fmt::format("{} ({})", display_path(folder.dir), io_text(listing.error())));
            continue;
        }
        std::vector<platform::DirEntry>& entries = *listing;
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        std::vector<PendingFolder> subfolders;
        for (const platform::DirEntry& e : entries) {
            fs::path source = folder.dir / e.name;
            // File names are case-sensitive here, so the archive being
            // written is recognised by its exact path.
            if (std::find(leave_out.begin(), leave_out.end(), source) != leave_out.end()) continue;
            if (e.meta.type == NodeType::link) {
                notes.push_back(display_path(source) + " (dowiazanie/punkt polaczenia)");
                continue;
            }
            if (e.meta.type == NodeType::special) {
                notes.push_back(special_note(source));
                continue;
            }
            std::string name = folder.name + "/" + utf8_lossy(e.name);
            if (!extractable_name(name)) {
                notes.push_back(refused_name_note(source));  // a folder: nothing below it either
                continue;
            }
            const bool is_dir = e.meta.type == NodeType::dir;
            fs::path relative = folder.relative / e.name;
            items.push_back(InputItem{source, name, is_dir ? 0 : e.meta.size, e.meta.created,
                                      e.meta.modified, e.meta.attributes, is_dir, relative,
                                      e.meta.permissions});
            if (is_dir)
                subfolders.push_back(
                    PendingFolder{std::move(source), std::move(name), std::move(relative)});
        }
        std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(stack));
    }
}

}  // namespace

Result<fs::path> absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return platform::io_error(ec);
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

Result<std::vector<InputItem>> collect_inputs(const std::vector<fs::path>& paths,
                                              const fs::path& output, const fs::path& temp_output,
                                              std::vector<std::string>& notes,
                                              const std::vector<fs::path>& also_leave_out) {
    std::vector<fs::path> leave_out;
    std::vector<fs::path> left_out = {output, temp_output};
    left_out.insert(left_out.end(), also_leave_out.begin(), also_leave_out.end());
    for (const fs::path& p : left_out) {
        if (p.empty()) continue;
        VARLO_TRY(fs::path abs, absolute_path(p));
        leave_out.push_back(std::move(abs));
    }

    const std::size_t first_note = notes.size();
    std::vector<InputItem> items;
    // Top-level names clash regardless of case: the archive must also
    // extract onto file systems that ignore case.
    std::unordered_set<std::string> used;
    for (const fs::path& chosen : paths) {
        if (chosen.empty()) return CoreError::io_condition("cannot make an empty path absolute");
        VARLO_TRY(const fs::path abs, absolute_path(chosen));
        auto meta = platform::query_metadata(abs);
        if (!meta) {
            return CoreError::invalid_input(
                fmt::format("Nie mozna odczytac {}: {}", display_path(abs), io_text(meta.error())));
        }
        if (meta->type == NodeType::link) {
            notes.push_back(display_path(abs) + " (dowiazanie symboliczne)");
            continue;
        }
        if (meta->type == NodeType::special) {
            notes.push_back(special_note(abs));
            continue;
        }

        const std::string base = top_level_name(abs);
        std::string name = base;
        for (std::uint32_t n = 2; used.contains(lower_text(name)); ++n)
            name = numbered_name(fs::path(base), n).native();
        if (!extractable_name(name)) {
            notes.push_back(refused_name_note(abs));
            continue;
        }
        used.insert(lower_text(name));

        const bool is_dir = meta->type == NodeType::dir;
        items.push_back(InputItem{abs, name, is_dir ? 0 : meta->size, meta->created, meta->modified,
                                  meta->attributes, is_dir, fs::path(), meta->permissions});
        if (is_dir) walk_folder(abs, name, leave_out, items, notes);
    }
    if (items.empty()) {
        // Every chosen path was left out: the error itself says why, as the
        // notes of a finished job would.
        std::string text = "Brak plikow do spakowania.";
        const auto left_out = std::span(notes).subspan(first_note);
        if (!left_out.empty()) text += fmt::format(" Pominieto: {}", fmt::join(left_out, "; "));
        return CoreError::invalid_input(std::move(text));
    }
    return items;
}

std::vector<fs::path> expand_inputs(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack(paths.rbegin(), paths.rend());
    while (!stack.empty()) {
        fs::path p = std::move(stack.back());
        stack.pop_back();
        auto meta = platform::query_metadata(p);
        if (!meta) {
            out.push_back(std::move(p));  // whoever reads it reports the error
            continue;
        }
        if (meta->type == NodeType::link || meta->type == NodeType::special) continue;
        if (meta->type != NodeType::dir) {
            out.push_back(std::move(p));
            continue;
        }
        auto names = platform::list_directory_names(p);
        if (!names) continue;
        std::sort(names->begin(), names->end());
        for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back(p / *it);
    }
    return out;
}

}  // namespace varlo
