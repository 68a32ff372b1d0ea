// What the update check reads from the network before and after the
// signature: signature texts, key and signature points, the manifest record
// and version texts, on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/util.h"
#include "core/services/update.h"

using namespace varlo;
using namespace varlo::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Hexadecimal texts decode to what writing them back in lower case gives.
    if (const auto bytes = decode_hex(text)) {
        if (hex_lower(*bytes) != ascii_lower(trim_white_space(text))) std::abort();
    }

    // The first 32 bytes as a key, the next 64 as a signature over the rest:
    // the point decoding and the strict checks run on anything.
    if (size >= 96) {
        if (const auto key = decode_public_key(hex_lower(std::string_view(text.substr(0, 32))))) {
            const std::span<const std::uint8_t> sig(data + 32, 64);
            (void)verify_ed25519_strict(*key, {data + 96, size - 96}, sig);
        }
    }

    // A manifest the reader accepts is written and read back unchanged.
    if (const auto m = read_manifest(text)) {
        const auto again = read_manifest(json::write(*m));
        if (!again || again->version != m->version || again->product != m->product ||
            again->published != m->published || again->notes != m->notes ||
            again->install.url != m->install.url || again->install.sha256 != m->install.sha256 ||
            again->install.size != m->install.size || again->portable.url != m->portable.url ||
            again->portable.sha256 != m->portable.sha256 || again->portable.size != m->portable.size)
            std::abort();
    }

    if (parse_version(text).empty()) std::abort();
    return 0;
}
