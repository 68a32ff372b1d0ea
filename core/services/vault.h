// The password vault: passwords kept under names of the user's choosing, in
// memory (`Vault`, `VaultEntry`, lookup, insertion, order) and in the file
// "hasla.dat" in the data folder, protected for the current user by the
// system's data protection and optionally by a master password (Argon2id,
// then AES-256-GCM under the data-protection layer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/container/container.h"

namespace varlo {

inline constexpr std::string_view VAULT_FILE_NAME = "hasla.dat";
inline constexpr std::string_view VAULT_MAGIC = "VRLVAULT";
// Bound into every data-protection call of the vault, both directions.
inline constexpr std::string_view VAULT_DPAPI_ENTROPY = "Trosk bin w4 9";
inline constexpr std::size_t VAULT_SALT_LEN = 16;
inline constexpr std::size_t VAULT_KEY_LEN = 32;
// Argon2id of the master password: 128 MiB, 3 passes, 4 lanes.
inline constexpr KdfParams VAULT_KDF{131072, 3, 4};
// A vault file above this is damaged, or not ours: it is not read whole.
inline constexpr std::uint64_t VAULT_MAX_FILE = 64ull << 20;

inline constexpr std::string_view VAULT_NOT_A_VAULT = "to nie jest sejf haseł Varlo";
inline constexpr std::string_view VAULT_BAD_HEX = "uszkodzony plik sejfu haseł";
inline constexpr std::string_view VAULT_BAD_SALT = "sól sejfu";
inline constexpr std::string_view VAULT_SHORT_PAYLOAD = "uszkodzony sejf";

struct VaultEntry {
    std::string label;      // told apart byte for byte (case-sensitive)
    SecretBuffer password;  // locked where the system allows it
};

// The master password and its salt.
struct VaultMaster {
    SecretBuffer password;
    std::array<std::uint8_t, VAULT_SALT_LEN> salt{};
};

// Entries in vault order (or the file's order until the next `vault_put`).
// Dropping a vault wipes every password it holds.
struct Vault {
    std::vector<VaultEntry> entries;
    std::optional<VaultMaster> master;
};

// ---------------------------------------------------------------------------
// Entries in memory.

// A fresh copy of the password of the first entry labelled exactly `label`.
std::optional<SecretBuffer> vault_get(std::span<const VaultEntry> entries, std::string_view label);

// Stores a copy of the password under the label, replacing every entry of
// that label, and sorts the entries into vault order: by the Unicode
// lower-case form of the label compared as UTF-8 bytes, equal forms keeping
// their order. The caller saves afterwards.
void vault_put(Vault& vault, std::string_view label, std::span<const std::uint8_t> password);
inline void vault_put(Vault& vault, std::string_view label, std::string_view password) {
    vault_put(vault, label,
              {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

// Releases an entry: its label freed, its password wiped and freed.
void drop_vault_entry(VaultEntry& entry);

// Takes out every entry labelled exactly `label`; the others keep their order.
void vault_remove(Vault& vault, std::string_view label);

// Sets a new master password with a fresh random salt (the previous one is
// released); fails only when the system random generator does.
Status vault_set_master(Vault& vault, SecretBuffer master_password);
// Removes the master password.
void vault_clear_master(Vault& vault);

// ---------------------------------------------------------------------------
// The vault file.

// Opens the vault of the data folder. A missing "hasla.dat" (or a folder or
// other non-file in its place) gives an empty vault; any other failure to
// reach it is io, and nothing is ever written. `master_password` is needed
// when the file has a master password (ask `vault_has_master_password`
// first) and ignored when it has none.
Result<Vault> open_vault(const SecretBuffer* master_password);

// Writes the whole vault through a temporary sibling and one rename.
Status save_vault(const Vault& vault);

// Whether the file on disk has a master password; false on any failure.
bool vault_has_master_password();

// ---------------------------------------------------------------------------
// Building blocks, also for tests.

// One record of the plaintext list.
struct Stored {
    std::string label;
    SecretBuffer password;

    static constexpr std::string_view json_name = "Stored";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("label", s.label, json::Presence::required);
        v.field("password", s.password, json::Presence::required);
    }
};

// The JSON of "hasla.dat" after the magic.
struct VaultFileFormat {
    std::optional<std::string> master_salt;  // 32 lower-case hex digits, or null
    std::string blob;                        // the protected payload in hex

    static constexpr std::string_view json_name = "FileFormat";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("master_salt", s.master_salt, json::Presence::optional,
                json::via<json::NullWhenEmpty<std::string>>);
        v.field("blob", s.blob, json::Presence::required);
    }
};

enum class DpapiDirection : std::uint8_t { protect, unprotect };

// The system's user-scope data protection with the vault's entropy. Failure:
// invalid_input "DPAPI: {cause} - sejf haseł pochodzi z innego konta Windows?".
Result<SecretBuffer> vault_dpapi(std::span<const std::uint8_t> bytes, DpapiDirection direction);

// Argon2id of the master password with the salt, into locked memory.
Result<SecretBuffer> derive_vault_key(std::span<const std::uint8_t> master_password,
                                      std::span<const std::uint8_t> salt);

// Opens the master-password layer in place: `payload` is the 12-byte nonce,
// the ciphertext and its tag. The plaintext (a view into `payload`), or
// nothing when the tag does not match or the payload is too short for it.
std::optional<std::span<const std::uint8_t>> decrypt_vault_layer(const SecretBuffer& key,
                                                                 SecretBuffer& payload);

// Hex digits in pairs (either case) to bytes; corrupted "uszkodzony plik sejfu haseł".
Result<std::vector<std::uint8_t>> decode_vault_hex(std::string_view text);

// The decoded records become entries, in the file's order.
std::vector<VaultEntry> lock_vault_entries(std::vector<Stored>&& records);

}  // namespace varlo
