// Opening an archive only to read it through once: a test, or an extraction
// that holds its limits as the data comes. A format whose listing costs
// decoding the whole archive (a compressed tar: its headers lie between the
// data) is then opened without its rows, so that its data is decoded once
// rather than once for the rows and again for the files.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace varlo {

class OpenedArchive;
struct Credentials;
struct ListLimits;

// open_any, but a compressed tar (or plain tar) comes without rows: its
// record names the archive and its format only, and extraction meets the
// entries as it walks them (the target holds the entry and ratio limits
// then; progress has no total beforehand).
Result<OpenedArchive> open_to_read_through(const std::filesystem::path& path,
                                           const Credentials& credentials,
                                           const ListLimits& limits);

}  // namespace varlo
