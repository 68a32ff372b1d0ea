// The key derivation tests put in place of the vault's own (which takes a
// second on purpose). Only tests and vault.cpp include it: the programs
// never set it.
#pragma once

#include <optional>

#include "core/container/container.h"

namespace varlo {

// While set, the master-password key is derived with these parameters
// instead of `VAULT_KDF`.
void set_vault_kdf_for_tests(std::optional<KdfParams> params);

}  // namespace varlo
