// The entry points through which the front ends reach an archive of any
// format: detection, the encryption description, opening with its listing,
// and extraction or testing. Each dispatches through the table of formats
// (core/formats/table.h) to the format's reader; a format without a reader
// is refused as unsupported. No format includes this: a format's reader is
// what these reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"
#include "core/formats/reading.h"

namespace varlo {

namespace fs = std::filesystem;

// The format of the file at `path`. A numbered part is judged by the
// series' first part; a program with a container appended is the own format.
// What the file's first bytes say comes first, then a program's appended
// archive, then the name's extension (an empty file so named is an empty
// archive of the catch-all row), and only then what lies at the file's end.
Result<ArchiveFormat> detect_format(const fs::path& path);

// What messages call the archive at `path`, of `format`: its display name,
// or for the row that reads several kinds, the kind its first bytes show
// ("CPIO", "LZH"), else its extension in capitals when the row knows it.
std::string archive_label(const fs::path& path, ArchiveFormat format);

// Reads only headers: no password is needed and nothing is decrypted.
Result<EncryptionInfo> describe_encryption(const fs::path& path);

// Detects the format and opens the archive with the credentials; the own
// format's file list is held against `limits` as it is read.
Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits = {});

// open_any for a caller that shows the rows as they come: each is handed to
// `sink` as the reader meets it (FormatReader::open_listing); a compressed
// tar comes back without rows.
Result<OpenedArchive> list_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits, RowSink& sink);

// open_any for a caller that reads the archive through once: a format whose
// rows cost decoding all of it (a compressed tar, or a plain one) comes
// without them; its record names the archive and its format only, the
// extraction target holds the entry and ratio limits as it meets the
// entries, and progress has no total beforehand.
Result<OpenedArchive> open_to_read_through(const fs::path& path, const Credentials& credentials,
                                           const ListLimits& limits = {});

// Extracts below `destination`, or tests without one (nothing is written),
// through the reader of the opened archive's row (extract_with).
Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel);

// A test of every frame and digest (what the pack driver runs before it
// removes sources): the entry limit holds, the ratio and total limits do not,
// as nothing is written.
Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace varlo
