// Source removal after a verified pack: deleting, or overwriting and
// deleting, exactly the files that went into the archive, and the folders
// that became empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/engine/pack_options.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

namespace fs = std::filesystem;

// Given once when wiping files that may not lie on a rotating disk: there the
// old bytes are not where the new ones are written.
inline constexpr std::string_view SOLID_STATE_WARNING =
    "Pliki leżały na dysku SSD/pendrive: nadpisanie nie gwarantuje fizycznego zniszczenia danych "
    "(kontroler zapisuje w innych komórkach). Do ochrony takich nośników użyj BitLockera.";

struct RemovalResult {
    std::vector<std::string> notes;     // one per source left in place
    std::vector<std::string> warnings;  // at most one
    std::uint64_t removed = 0;
};

// Removes what the writer packed (`packed`, with the collected `items` it came
// from), never anything else: a file is removed only while it is still the
// regular file that was packed (device and inode) with the size and
// modification time it had when collected and when packed, and not listed in
// `changed`; a folder only when it is empty afterwards, deepest first.
// Problems become notes; nothing here fails. In wipe mode the chosen paths
// are first checked for rotating disks.
RemovalResult remove_sources(const std::vector<fs::path>& inputs, DeleteSources mode,
                             const std::vector<std::string>& changed,
                             const std::vector<InputItem>& items,
                             const std::vector<PackedItem>& packed);

// Removes the file `name` of the open folder, which must still be the regular
// file `device`/`inode`. Delete mode unlinks it; wipe mode overwrites it once
// from the system random generator (1 MiB at a time), flushes, cuts it to
// nothing, flushes, renames it to 24 random hexadecimal digits (never over
// another file) and removes it under that name.
Status wipe_file(const platform::FileHandle& folder, const std::string& name, DeleteSources mode,
                 std::uint64_t device, std::uint64_t inode);

// Appends "Nie usunięto: {}" for each note, in order.
void not_removed_notes(std::vector<std::string>& warnings, const std::vector<std::string>& notes);

}  // namespace varlo
