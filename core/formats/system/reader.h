// RAR, ISO, CAB and the formats detected as other (LZH, CPIO, ...) read
// through the system's libarchive in a guarded, unprivileged child process
// of our own (core/formats/system/reader_worker.h) that writes nothing to disk: it
// reads the archive from its standard input with the one reader of its
// format and writes the same entries as a plain archive stream (pax, or
// cpio for a cpio) to its standard output, which our tar walk reads, holds
// against our own walk of the archive's headers, and hands to the one
// extraction target, entry by entry, as it reads every tar.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/formats/format.h"
#include "core/formats/system/reader_worker.h"
#include "core/platform/process.h"

namespace varlo {

// What a run that the child ended with an error (its standard error `err`,
// its remarks one a line) means for an archive of `format`, told as `label`
// ("LZH" and "CPIO" within `lzh_cpio`), with `entry` the file whose data was
// being read when the remark names none: a password is unsupported, an
// unknown format "nierozpoznany format pliku", anything else told in our
// words after the label and the entry named ("błąd odczytu" when no remark
// says anything).
CoreError reader_error(std::string_view err, ArchiveFormat format, std::string_view label,
                       std::string_view entry);

// How the reader starts its child to read an archive of `length` bytes as
// `input`, told as `label`, whose names are declared in `code_pages`: its
// program, arguments, environment, user, confinement and limits; its
// standard input is left to the caller.
platform::ChildProgram reader_child_program(ReaderInput input, std::string_view label,
                                            std::uint64_t length,
                                            std::span<const std::uint32_t> code_pages = {});

std::shared_ptr<const FormatReader> system_tar_reader();

// The row of the table of formats that this reader reads `format` through:
// RAR, CAB, ISO, or `lzh_cpio`; a bare row for any other.
FormatRow system_tar_row(ArchiveFormat format);

}  // namespace varlo
