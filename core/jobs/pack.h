// Packing: the options and report of a pack job (the walk over the chosen
// paths is core/jobs/inputs.h's).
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

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/write.h"
#include "core/jobs/inputs.h"
#include "core/platform/files.h"

namespace varlo {

namespace fs = std::filesystem;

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
