// The own format's salvage, for the table of formats: every file of a
// readable file list rebuilt from its frames (zeros where a frame is lost),
// or, when the list is gone, the data frames written out as nameless
// fragments.
#pragma once

#include "core/base/error.h"
#include "core/formats/salvage.h"

namespace varlo {

Result<RepairReport> salvage_own(const SalvageJob& job);

}  // namespace varlo
