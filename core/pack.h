// Packing: the options and report of a pack job, and the walk that turns the
// chosen paths into the archive's entries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/formats/write.h"
#include "core/pack_options.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "core/platform/files.h"
#include "core/secret.h"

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

// Extension of a self-extracting job's container until the program is built,
// and of the program while it is assembled (both beside the output).
inline constexpr std::string_view SFX_CONTAINER_EXTENSION = "varlo-sfxtmp";
inline constexpr std::string_view SFX_TEMP_EXTENSION = "exe-tmp";

// Assembles a self-extracting program at `output` (which must not exist):
// the stub's bytes (a program: an "MZ" or ELF head, carrying no archive yet)
// directly followed by the container's, then checks that the program's
// embedded archive is found. The container is only read.
Status build_sfx(const fs::path& stub, const fs::path& container, const fs::path& output);

// Packs the inputs (in the user's order) into `output` with the options, in
// the format the options name, through that format's writer in the table of
// formats: option checks, input collection, the writer, the temporary file
// beside the output, the rename into place, then the steps after writing.
// A failed or cancelled job leaves no temporary file, except when only that
// last rename fails.
Result<PackReport> pack_archive(const std::vector<fs::path>& inputs, const fs::path& output,
                                const PackOptions& options, const ProgressFn& progress,
                                const CancelFlag& cancel);

}  // namespace varlo
