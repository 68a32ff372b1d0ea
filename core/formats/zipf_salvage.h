// ZIP's salvage, for the table of formats: every entry read from its local
// header alone, found by a scan of the whole file for local-header
// signatures, without the central directory.
#pragma once

#include "core/base/error.h"
#include "core/formats/salvage.h"

namespace varlo::zipf {

Result<RepairReport> salvage_zip(const SalvageJob& job);

}  // namespace varlo::zipf
