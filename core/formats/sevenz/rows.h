// The 7z row of the table of formats: the writer behind `pack --format 7z`
// and the reader behind opening, listing, testing and extracting a 7z, both
// over the 7z container layer (core/formats/sevenz/container.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"
#include "core/formats/sevenz/container.h"
#include "core/formats/write.h"

namespace varlo {

// The xz preset of the LZMA2 coder for a level: store 0, fast 1, normal 6,
// max 9 (store still compresses: a 7z is always LZMA2 here).
std::uint32_t sevenz_preset(Level level);

std::shared_ptr<const FormatWriter> sevenz_format_writer();
std::shared_ptr<const FormatReader> sevenz_format_reader();
// The 7z row of the table of formats, with that writer and reader.
FormatRow sevenz_format_row();

// One 7z entry handed to the extraction target: anti-items pass over,
// folders and files go in, links are drained and counted as skipped. A
// file's data goes through `buffer` (reused from entry to entry), `cancel`
// read before each piece. A failure goes into `slot`; the result says
// whether the walk may go on.
bool extract_7z_entry(ExtractTarget& target, std::optional<CoreError>& slot,
                      const sevenz::Entry& entry, ByteReader& data,
                      std::vector<std::uint8_t>& buffer, const CancelFlag& cancel);

}  // namespace varlo
