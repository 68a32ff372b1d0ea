/*
 * Matches each packed entry back to the item collected for it, checks the file on disk once more,
 * and removes it by name through an open handle on its folder. Files are handled first, one by
 * one, through wipe_file; folders met on the way are only gathered and tried at the end, when
 * their files may be gone. A file that cannot be removed becomes a note and the loop goes on to
 * the next. In wipe mode wipe_file chains overwrite_with_random and rename_to_random, and the
 * first step that fails ends the work on that file.
 */
#include "core/jobs/wipe.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/jobs/inputs.h"
#include "core/platform/beneath.h"
#include "core/platform/metadata.h"
#include "core/platform/storage.h"

namespace varlo {

namespace {

constexpr std::size_t WIPE_BUFFER = 1u << 20;

std::string changed_note(const fs::path& p) {
    return display_path(p) + " (zmienił się w trakcie pakowania - zostawiony)";
}

// The item's own name in the folder that holds it.
std::string entry_name(const InputItem& item) {
    return (item.relative.empty() ? item.source.filename() : item.relative.filename()).native();
}

// Whether every chosen path lies on a rotating disk (none chosen: nothing to doubt).
bool all_on_rotating_disks(const std::vector<fs::path>& inputs) {
    return std::all_of(inputs.begin(), inputs.end(), [](const fs::path& p) {
        // A path that cannot be made absolute is asked about as it was given.
        auto abs = absolute_path(p);
        return platform::lies_on_rotating_disk(abs ? *abs : p);
    });
}

Status overwrite_with_random(platform::FileHandle& file, std::uint64_t length) {
    // An empty file gets an empty buffer and the loop never runs. A file of 2.5 MiB is written as
    // 1 MiB, 1 MiB and 512 KiB, with fresh random bytes for each piece.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, WIPE_BUFFER)));
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        const std::span<std::uint8_t> piece = std::span(buf).first(n);
        if (Status drawn = fill_random(piece); !drawn)
            return CoreError::io_condition(drawn.error().message());
        VARLO_CHECK(file.write_all(piece));
        left -= n;
    }
    return {};
}

// Gives the file a random name of 24 hexadecimal digits in its folder, never
// taking another file's name; returns the name.
Result<std::string> rename_to_random(const platform::FileHandle& folder, const std::string& name) {
    constexpr int TRIES = 16;
    for (int i = 0; i < TRIES; ++i) {
        std::array<std::uint8_t, 12> bytes{};
        (void)fill_random(bytes);  // zero bytes still make a name; a taken one is drawn again
        std::string random = hex_lower(bytes);
        Status renamed = platform::rename_in_no_replace(folder, name, random);
        if (renamed) return random;
        // Only a name already taken is worth another draw; any other error would come back on each
        // try, so it is returned at once.
        if (!platform::is_condition(renamed.error(), platform::IoCondition::exists))
            return std::move(renamed).error();
    }
    return platform::condition_error(platform::IoCondition::exists);
}

}  // namespace

Status wipe_file(const platform::FileHandle& folder, const std::string& name, DeleteSources mode,
                 std::uint64_t device, std::uint64_t inode) {
    if (mode != DeleteSources::wipe) return platform::remove_in(folder, name);
    VARLO_TRY(platform::FileHandle file, platform::open_overwrite_in(folder, name));
    // Asked of the open handle, not of the name: the file compared here is the one overwritten
    // below, even if the name is given to another file meanwhile.
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(file));
    if (meta.device != device || meta.inode != inode)
        return CoreError::io_condition("w miejscu spakowanego pliku jest inny plik");
    VARLO_CHECK(overwrite_with_random(file, meta.size));
    // The random bytes must reach the disk before the file is cut: truncating first could drop
    // them from the cache unwritten, leaving the old content on the disk.
    VARLO_CHECK(file.sync());
    VARLO_CHECK(file.set_size(0));
    VARLO_CHECK(file.sync());
    VARLO_CHECK(file.close());
    VARLO_TRY(const std::string random, rename_to_random(folder, name));
    return platform::remove_in(folder, random);
}

RemovalResult remove_sources(const std::vector<fs::path>& inputs, DeleteSources mode,
                             const std::vector<std::string>& changed,
                             const std::vector<InputItem>& items,
                             const std::vector<PackedItem>& packed) {
    RemovalResult out;
    if (mode == DeleteSources::keep) return out;
    if (mode == DeleteSources::wipe && !all_on_rotating_disks(inputs))
        out.warnings.emplace_back(SOLID_STATE_WARNING);

    // Paths and names are compared exactly: file names here are case-sensitive,
    // so `A.txt` beside a packed `a.txt` is another file.
    const std::unordered_set<std::string> changed_names(changed.begin(), changed.end());
    // Points into `items`, without copies. If a source was collected twice, emplace keeps the
    // first item.
    std::map<fs::path, const InputItem*> collected;
    for (const InputItem& item : items) collected.emplace(item.source, &item);

    InputOpener opener;
    std::vector<const InputItem*> folders;
    for (const PackedItem& p : packed) {
        const auto found = collected.find(p.source);
        // An entry with no collected item, or one that changed between file and folder, is left
        // alone without a note.
        if (found == collected.end() || found->second->is_dir != p.is_dir) continue;
        const InputItem& item = *found->second;
        if (p.is_dir) {
            folders.push_back(&item);
            continue;
        }
        // `changed` is matched against the packed entry's name, not its source path.
        if (changed_names.contains(p.name)) {
            out.notes.push_back(changed_note(p.source));
            continue;
        }
        auto folder = opener.folder_of(item);
        if (!folder) {
            out.notes.push_back(
                fmt::format("{} ({})", display_path(p.source), io_text(folder.error())));
            continue;
        }
        const std::string name = entry_name(item);
        auto now = platform::metadata_in(**folder, name);
        if (!now) {
            out.notes.push_back(
                fmt::format("{} ({})", display_path(p.source), io_text(now.error())));
            continue;
        }
        // Still the very file that was packed, unchanged since it was collected.
        const bool same = now->type == platform::NodeType::file && now->device == p.device &&
                          now->inode == p.inode && now->size == p.size &&
                          now->modified == p.modified && p.size == item.size &&
                          p.modified == item.modified;
        // Three states must agree: collected, packed and now. A file collected at 100 bytes but
        // packed at 120 stays, even if it still has 120.
        if (!same) {
            out.notes.push_back(changed_note(p.source));
            continue;
        }
        if (Status removed = wipe_file(**folder, name, mode, p.device, p.inode); removed)
            ++out.removed;
        else
            out.notes.push_back(
                fmt::format("{} ({})", display_path(p.source), io_text(removed.error())));
    }
    // The deepest and latest found first; a folder that still holds anything stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        auto folder = opener.folder_of(**it);
        // The result is dropped: a folder that stays gives no note and does not count in
        // `removed`.
        if (folder) (void)platform::remove_folder_in(**folder, entry_name(**it));
    }
    return out;
}

void not_removed_notes(std::vector<std::string>& warnings, const std::vector<std::string>& notes) {
    for (const std::string& note : notes) warnings.push_back("Nie usunięto: " + note);
}

}  // namespace varlo
