// The walk over the chosen paths: the archive's entries of a pack job, and
// the plain list of files below the paths that the checksum commands hash.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/engine/pack_options.h"

namespace varlo {

namespace fs = std::filesystem;

// The absolute form of a path, with "." and ".." resolved by their text and
// no trailing separator (as the system's own full-path function gives it).
Result<fs::path> absolute_path(const fs::path& p);

// Turns the chosen paths (in the user's order) into the archive's entries:
// each chosen path under its own top-level name (numbered when names clash
// without regard to case), folders walked depth first in byte order of the
// names. Links, special files, folders that cannot be listed and names that
// extraction would refuse are left out with a note; `output`, `temp_output`
// and the `leave_out` paths (with everything below them) are left out silently.
Result<std::vector<InputItem>> collect_inputs(const std::vector<fs::path>& paths,
                                              const fs::path& output, const fs::path& temp_output,
                                              std::vector<std::string>& notes,
                                              const std::vector<fs::path>& leave_out = {});

// The files below the given paths in plain depth-first order; paths that
// cannot be read are listed as they are, links and special files are dropped.
std::vector<fs::path> expand_inputs(const std::vector<fs::path>& paths);

}  // namespace varlo
