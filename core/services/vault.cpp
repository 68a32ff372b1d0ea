#include "core/services/vault.h"
#include "core/platform/file_write.h"
#include "core/platform/paths.h"
#include "core/services/vault_seam.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/base/memory.h"
#include "core/base/util.h"
#include "core/container/crypto.h"
#include "core/platform/dataprotect.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/wording.h"

namespace varlo {

namespace {

KdfParams vault_kdf() {
    const seam::VaultKdf kdf = seam::vault_kdf.load();
    return kdf ? kdf() : VAULT_KDF;
}

fs::path vault_path() {
    return platform::data_dir() / VAULT_FILE_NAME;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The JSON reader's error, with its line and column, as the vault's corrupted.
template <class T>
Result<T> parse_json(std::string_view text) {
    auto r = json::read<T>(text);
    if (!r) return CoreError::corrupted(r.error().detail_text());
    return r;
}

// The bytes of "hasla.dat"; nothing when there is no file there to read: it
// is missing (or a folder on the way is), or a folder or other non-file takes
// its place. Every other failure to reach it (a link loop, no permission, an
// I/O error) is io: treating such a vault as empty would let the next save
// replace every stored password.
Result<std::optional<std::string>> read_vault_file(const fs::path& path) {
    auto opened = platform::open_read_nowait(path);
    if (!opened) {
        // A socket, or a device without its driver, counts as absent too.
        if (platform::is_condition(opened.error(), platform::IoCondition::not_found))
            return std::optional<std::string>();
        return std::move(opened).error();
    }
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(*opened));
    if (meta.type != platform::NodeType::file) return std::optional<std::string>();
    const auto too_big = [] {
        return CoreError::corrupted(
            fmt::format("plik sejfu haseł jest większy niż {}", format_size(VAULT_MAX_FILE)));
    };
    if (meta.size > VAULT_MAX_FILE) return too_big();
    // One byte more than the size shows a file that grew meanwhile.
    std::string bytes(static_cast<std::size_t>(meta.size) + 1, '\0');
    VARLO_TRY(const std::size_t got, opened->read_some(bytes.data(), bytes.size()));
    if (got > meta.size) {
        if (meta.size == VAULT_MAX_FILE) return too_big();
        // Grown: read on to the end, still bounded.
        bytes.resize(static_cast<std::size_t>(VAULT_MAX_FILE) + 1);
        VARLO_TRY(const std::size_t more,
                  opened->read_some(bytes.data() + got, bytes.size() - got));
        if (got + more > VAULT_MAX_FILE) return too_big();
        bytes.resize(got + more);
    } else {
        bytes.resize(got);
    }
    return std::optional<std::string>(std::move(bytes));
}

// The list as compact JSON in locked memory. The records are copies of the
// entries (wiped when they go); room for the longest possible form (every
// byte escaped as \u00XX) is reserved at once, so the text never moves and
// leaves no copy behind, and it is wiped once copied.
SecretBuffer serialise_entries(const std::vector<VaultEntry>& entries) {
    std::vector<Stored> records;
    records.reserve(entries.size());
    std::size_t room = 2;
    for (const VaultEntry& e : entries) {
        records.push_back(Stored{e.label, SecretBuffer::from_slice(e.password.span())});
        room += 32 + 6 * (e.label.size() + e.password.size());
    }
    std::string out;
    out.reserve(room);
    const char* const start = out.data();
    json::write_to(out, records);
    if (out.data() != start) internal_error("lista sejfu przekroczyła zarezerwowane miejsce");
    SecretBuffer text = SecretBuffer::from_slice(out);
    platform::secure_zero(out.data(), out.capacity());
    return text;
}

// Stable sort by the lower-case form of the label, as UTF-8 bytes; each
// form is made once.
void sort_into_vault_order(std::vector<VaultEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(lower_text(entries[i].label), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VaultEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries in memory.

std::optional<SecretBuffer> vault_get(std::span<const VaultEntry> entries, std::string_view label) {
    for (const VaultEntry& e : entries)
        if (e.label == label) return SecretBuffer::from_slice(e.password.span());
    return std::nullopt;
}

void drop_vault_entry(VaultEntry& entry) {
    entry.label.clear();
    entry.label.shrink_to_fit();
    entry.password.release();
}

void vault_remove(Vault& vault, std::string_view label) {
    std::vector<VaultEntry>& list = vault.entries;
    const auto keep = std::stable_partition(list.begin(), list.end(),
                                            [&](const VaultEntry& e) { return e.label != label; });
    for (auto it = keep; it != list.end(); ++it) drop_vault_entry(*it);
    list.erase(keep, list.end());
}

void vault_put(Vault& vault, std::string_view label, std::span<const std::uint8_t> password) {
    vault_remove(vault, label);
    vault.entries.push_back(VaultEntry{std::string(label), SecretBuffer::from_slice(password)});
    sort_into_vault_order(vault.entries);
}

Status vault_set_master(Vault& vault, SecretBuffer master_password) {
    VaultMaster m;
    VARLO_CHECK(fill_random(m.salt));
    m.password = std::move(master_password);
    vault.master = std::move(m);
    return {};
}

void vault_clear_master(Vault& vault) {
    vault.master.reset();
}

// ---------------------------------------------------------------------------
// Building blocks.

Result<SecretBuffer> vault_dpapi(std::span<const std::uint8_t> bytes, DpapiDirection direction) {
    const auto entropy = bytes_of(VAULT_DPAPI_ENTROPY);
    const auto failed = [](const CoreError& e) {
        return CoreError::invalid_input(fmt::format(
            fmt::runtime(
                platform::platform_text("DPAPI: {} - sejf haseł pochodzi z innego konta Windows?")),
            e.detail_text()));
    };
    if (direction == DpapiDirection::unprotect) {
        auto r = platform::unprotect_data(bytes, entropy);
        if (!r) return failed(r.error());
        return std::move(*r);
    }
    auto r = platform::protect_data(bytes, entropy);
    if (!r) return failed(r.error());
    return SecretBuffer::from_slice(*r);
}

Result<SecretBuffer> derive_vault_key(std::span<const std::uint8_t> master_password,
                                      std::span<const std::uint8_t> salt) {
    SecretBuffer key = SecretBuffer::zeroed(VAULT_KEY_LEN);
    VARLO_CHECK(argon2id(master_password, salt, vault_kdf(), key.span()));
    return key;
}

std::optional<std::span<const std::uint8_t>> decrypt_vault_layer(const SecretBuffer& key,
                                                                 SecretBuffer& payload) {
    if (payload.size() < NONCE_LEN) return std::nullopt;
    const CipherLayer layer(LayerKind::aes_256_gcm, key.span());
    const std::span<const std::uint8_t, NONCE_LEN> nonce(payload.data(), NONCE_LEN);
    const std::size_t sealed = payload.size() - NONCE_LEN;
    if (!layer.open(nonce, {}, payload.data() + NONCE_LEN, sealed)) return std::nullopt;
    return std::span<const std::uint8_t>(payload.data() + NONCE_LEN, sealed - TAG_LEN);
}

Result<std::vector<std::uint8_t>> decode_vault_hex(std::string_view text) {
    if (text.size() % 2 != 0) return CoreError::corrupted(std::string(VAULT_BAD_HEX));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return CoreError::corrupted(std::string(VAULT_BAD_HEX));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::vector<VaultEntry> lock_vault_entries(std::vector<Stored>&& records) {
    // The reader put each password straight into locked memory; it moves on
    // from there without another copy.
    std::vector<VaultEntry> entries;
    entries.reserve(records.size());
    for (Stored& r : records)
        entries.push_back(VaultEntry{std::move(r.label), std::move(r.password)});
    records.clear();
    return entries;
}

std::atomic<seam::VaultKdf> seam::vault_kdf{nullptr};

// ---------------------------------------------------------------------------
// The file.

Result<Vault> open_vault(const SecretBuffer* master_password) {
    VARLO_TRY(const std::optional<std::string> file, read_vault_file(vault_path()));
    if (!file) return Vault{};
    const std::string_view bytes = *file;
    if (!bytes.starts_with(VAULT_MAGIC))
        return CoreError::corrupted(std::string(VAULT_NOT_A_VAULT));
    VARLO_TRY(const VaultFileFormat format,
              parse_json<VaultFileFormat>(bytes.substr(VAULT_MAGIC.size())));
    VARLO_TRY(const std::vector<std::uint8_t> blob, decode_vault_hex(format.blob));
    VARLO_TRY(SecretBuffer payload, vault_dpapi(blob, DpapiDirection::unprotect));

    Vault vault;
    std::span<const std::uint8_t> plaintext = payload.span();
    if (format.master_salt) {
        if (!master_password) return CoreError::password_required();
        VARLO_TRY(const std::vector<std::uint8_t> salt, decode_vault_hex(*format.master_salt));
        if (salt.size() != VAULT_SALT_LEN) return CoreError::corrupted(std::string(VAULT_BAD_SALT));
        VARLO_TRY(SecretBuffer key, derive_vault_key(master_password->span(), salt));
        if (payload.size() < NONCE_LEN)
            return CoreError::corrupted(std::string(VAULT_SHORT_PAYLOAD));
        const auto opened = decrypt_vault_layer(key, payload);
        key.release();
        if (!opened) return CoreError::wrong_password();
        plaintext = *opened;
        VaultMaster m;
        m.password = SecretBuffer::from_slice(master_password->span());
        std::copy(salt.begin(), salt.end(), m.salt.begin());
        vault.master = std::move(m);
    }
    auto records = parse_json<std::vector<Stored>>(text_of(plaintext));
    payload.release();
    if (!records) return std::move(records).error();
    vault.entries = lock_vault_entries(std::move(*records));
    return vault;
}

Status save_vault(const Vault& vault) {
    SecretBuffer text = serialise_entries(vault.entries);
    SecretBuffer payload;
    if (vault.master) {
        VARLO_TRY(SecretBuffer key,
                  derive_vault_key(vault.master->password.span(), vault.master->salt));
        payload = SecretBuffer::zeroed(NONCE_LEN + text.size() + TAG_LEN);
        const std::span<std::uint8_t, NONCE_LEN> nonce(payload.data(), NONCE_LEN);
        VARLO_CHECK(fill_random(nonce));
        const CipherLayer layer(LayerKind::aes_256_gcm, key.span());
        key.release();
        layer.seal(nonce, {}, text.data(), payload.data() + NONCE_LEN, text.size());
        text.release();
    }
    // Without a master password the list itself is protected (no extra copy).
    const SecretBuffer& protect = vault.master ? payload : text;
    VARLO_TRY(const SecretBuffer blob, vault_dpapi(protect.span(), DpapiDirection::protect));
    text.release();
    payload.release();

    VaultFileFormat format;
    if (vault.master) format.master_salt = hex_lower(vault.master->salt);
    format.blob = hex_lower(blob.span());
    std::string bytes(VAULT_MAGIC);
    json::write_to(bytes, format);
    return platform::write_atomic(vault_path(), bytes);
}

bool vault_has_master_password() {
    auto file = read_vault_file(vault_path());
    if (!file || !*file || (*file)->size() <= VAULT_MAGIC.size()) return false;
    auto format = json::read<VaultFileFormat>(std::string_view(**file).substr(VAULT_MAGIC.size()));
    return format && format->master_salt.has_value();
}

}  // namespace varlo
