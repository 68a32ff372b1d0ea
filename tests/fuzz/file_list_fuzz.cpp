// Fuzzes the file-list reader: the strict JSON reader (whole and in pieces),
// the count of entries made before they are built, the record schema, the
// agreement checks with the frames, and the writer's round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formats/own/archive.h"

namespace {

// The text in pieces of a few bytes, as decompression hands it over.
class Pieces final : public varlo::json::TextSource {
public:
    Pieces(std::string_view text, std::size_t size) : text_(text), size_(size) {}
    varlo::Result<std::string_view> next() override {
        const std::string_view piece = text_.substr(0, size_);
        text_.remove_prefix(piece.size());
        return piece;
    }

private:
    std::string_view text_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varlo::archive;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = parse_manifest(text);

    // Read in pieces, the list is the same, or fails the same way at the same place.
    Pieces pieces(text, 1 + size % 7);
    auto streamed = varlo::json::read<Manifest>(pieces);
    if (streamed.ok() != manifest.ok()) std::abort();
    if (manifest && !(*streamed == *manifest)) std::abort();
    if (!manifest && streamed.error().detail_text() != manifest.error().detail_text()) std::abort();
    // Counting the entries without building them agrees with what was built.
    Pieces counting(text, 5);
    auto counted = varlo::json::count_list_elements<Manifest>(counting, "entries", UINT64_MAX);
    if (!counted || (manifest && *counted != manifest->entries.size())) std::abort();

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
