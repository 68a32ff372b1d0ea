// The tests' own release key pair (the test build embeds its public half)
// and what the update tests make with it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/services/update.h"
#include "tests/support/temp_dir.h"

namespace varlo::test {

inline std::string release_private_key() {
    return read_file(VARLO_SOURCE_DIR "/tests/support/update/test-private.key");
}

inline update::PublicKey release_public_key() {
    return *update::decode_public_key(read_file(VARLO_SOURCE_DIR "/tests/support/update/update_key.pub"));
}

// The signature file's text of a manifest, signed with the tests' release key.
inline std::string sign_manifest(std::string_view manifest) {
    return *update::update_sign({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()},
                                release_private_key());
}

inline std::string sha256_hex(std::string_view data) {
    return hex_lower(sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
}

inline std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace varlo::test
