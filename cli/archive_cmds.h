// The commands that read one archive: probe, list, verify and unpack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/formats/mod.h"

namespace varlo {

// Opens the one archive named on the command line, asking for a password
// only when the archive is encrypted; none at all is password_required. The
// file list is held against `limits` as it is read. Without `rows` a format
// whose rows cost reading it through comes without them
// (open_to_read_through). With a `sink`, the rows are handed to it as they
// are met (list_any).
Result<OpenedArchive> open_cli_archive(CliOptions& options, CliOutput& out,
                                       const ListLimits& limits = {}, bool rows = true,
                                       RowSink* sink = nullptr);

// Prints an extraction or verification report for `command` ("unpack" or
// "verify") and returns the exit status: 3 when a file mismatched or a path
// was blocked, else 0.
std::uint32_t report_extract(CliOutput& out, std::string_view command, const ExtractReport& report);

// The encryption text of an opened archive: its suite for the own format,
// the foreign archive's own text otherwise.
std::string encryption_text(const OpenedArchive& opened);

// A limit against bombs stopped a command that writes: the message says how
// to lift it; any other error stays as it is.
CoreError with_lift_hint(CoreError error);

Result<std::uint32_t> cmd_probe(CommandContext& ctx);
Result<std::uint32_t> cmd_list(CommandContext& ctx);
Result<std::uint32_t> cmd_verify(CommandContext& ctx);
Result<std::uint32_t> cmd_unpack(CommandContext& ctx);

}  // namespace varlo
