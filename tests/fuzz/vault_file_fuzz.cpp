// Fuzzes the vault file's readers: the file record after the magic, the hex
// decoder, and the plaintext list read straight into locked buffers, written
// back and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (text.size() >= varlo::VAULT_MAGIC.size()) {
        auto format =
            varlo::json::read<varlo::VaultFileFormat>(text.substr(varlo::VAULT_MAGIC.size()));
        if (format) {
            auto blob = varlo::decode_vault_hex(format->blob);
            if (blob && blob->size() * 2 != format->blob.size()) std::abort();
            if (format->master_salt) (void)varlo::decode_vault_hex(*format->master_salt);
        } else if (format.error().detail_text().find(" at line ") == std::string::npos) {
            std::abort();
        }
    }

    auto list = varlo::json::read<std::vector<varlo::Stored>>(text);
    if (!list) return 0;
    const std::string again = varlo::json::write(*list);
    auto back = varlo::json::read<std::vector<varlo::Stored>>(again);
    if (!back || back->size() != list->size()) std::abort();
    for (std::size_t i = 0; i < list->size(); ++i) {
        if ((*back)[i].label != (*list)[i].label) std::abort();
        if ((*back)[i].password.view() != (*list)[i].password.view()) std::abort();
    }
    return 0;
}
