// RAR, ISO, CAB and the formats detected as other (LZH, CPIO, ...) read
// through the system tar program (bsdtar, libarchive's own front end) run
// as a guarded child process: listed, tested and extracted into a private
// temporary folder whose files then pass through the one extraction target.
#pragma once

#include <memory>
#include <string_view>

#include "core/enums.h"
#include "core/error.h"

namespace varlo {

class FormatReader;

// What bsdtar's failure (its standard error) means: a password text is
// unsupported, an unknown format "nierozpoznany format pliku", anything else
// corrupted "{format}: {first line}".
CoreError map_tar_error(std::string_view stderr_text, ArchiveFormat format);

std::shared_ptr<const FormatReader> system_tar_reader();

}  // namespace varlo
