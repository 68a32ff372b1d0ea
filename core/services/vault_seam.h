// Where test programs put a quick key derivation in place of the vault's own
// (which takes a second on purpose). It is null in the programs: the setter
// lives in tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>

#include "core/container/container.h"

namespace varlo::seam {

// While set, the master-password key is derived with the parameters it
// answers instead of `VAULT_KDF`.
using VaultKdf = KdfParams (*)();
extern std::atomic<VaultKdf> vault_kdf;

}  // namespace varlo::seam
