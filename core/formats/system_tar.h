// RAR, ISO, CAB and the formats detected as other (LZH, CPIO, ...) read
// through the system tar program (bsdtar, libarchive's own front end) run
// as a guarded, unprivileged child process that writes nothing to disk: it
// reads the archive from its standard input and writes the same entries as
// a plain archive stream (pax, or cpio for a cpio) to its standard output,
// which our tar walk reads and hands to the one extraction target, entry by
// entry, as it reads every tar.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/formats/format.h"

namespace varlo {

// What bsdtar's failure (its standard error) means: a password text is
// unsupported, an unknown format "nierozpoznany format pliku", anything else
// corrupted "{format}: {first line that says something}" ("błąd odczytu"
// when no line does).
CoreError map_tar_error(std::string_view stderr_text, ArchiveFormat format);

std::shared_ptr<const FormatReader> system_tar_reader();

// The row of the table of formats that this reader reads `format` through:
// RAR, CAB, ISO, or `other` (LZH, CPIO, ...); a bare row for any other.
FormatRow system_tar_row(ArchiveFormat format);

}  // namespace varlo
