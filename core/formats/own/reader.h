// The own format's reader, for the table of formats: what protects a
// container (from its header alone), opening it (header, keys, trailer and
// file list, held against the limits), extraction into the one target, and
// one file read alone. Archive::open (core/engine/archive.h) is defined here too.
#pragma once

#include <memory>

namespace varlo {

class FormatReader;

std::shared_ptr<const FormatReader> own_format_reader();

}  // namespace varlo
