// The pack command of varlo-cli: decides what the user left open (format,
// output name, suite), acquires the password and hands the job to the core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/jobs/pack.h"

namespace varlo {

// The format an output name asks for: "kopia.TAR.GZ" gives tar_gz, "dane.7z"
// seven_z; a name without a known extension gives nothing.
std::optional<ArchiveFormat> format_from_output_name(const std::filesystem::path& output);

// The output path used when -o is not given: next to the first input, named
// after it (one input) or after its folder (several), with the format's
// extension, or "exe" for a self-extracting archive.
std::filesystem::path default_output_path(const std::vector<OsString>& inputs, ArchiveFormat format,
                                          bool sfx);

// The summary lines of a pack report as text output prints them.
std::string pack_report_text(const PackReport& report);

Result<std::uint32_t> cmd_pack(CommandContext& ctx);

}  // namespace varlo
