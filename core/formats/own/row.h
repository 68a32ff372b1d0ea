// The own format's row in the table of formats: how it is recognised (its
// header's magic, or a container appended to a program), what the programs
// offer for it, its reader and its writer.
#pragma once

#include "core/formats/format.h"

namespace varlo {

FormatRow own_format_row();

}  // namespace varlo
