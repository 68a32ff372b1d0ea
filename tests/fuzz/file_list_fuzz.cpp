// Fuzzes the file-list reader: the strict JSON reader, the record schema, the
// agreement checks with the frames, and the writer's round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varlo::archive;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = parse_manifest(text);
    if (!manifest) {
        // Every refusal names its place.
        const varlo::CoreError e = manifest_json_error(manifest.error());
        if (e.detail_text().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    (void)check_manifest(*manifest, manifest->data_frames, 4096);
    (void)check_manifest(*manifest, manifest->data_frames, 1);
    // What the writer makes of an accepted list reads back as the same list.
    auto again = parse_manifest(manifest_to_json(*manifest));
    if (!again || !(*again == *manifest)) std::abort();
    return 0;
}
