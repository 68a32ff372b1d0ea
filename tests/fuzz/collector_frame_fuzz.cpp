// Fuzzes the collector's frame reader: bytes as another process may send them,
// fed in the pieces the first byte chooses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    varlo::gui::FrameReader reader;
    using State = varlo::gui::FrameReader::State;
    State state = State::incomplete;
    const std::string_view all = bytes;
    while (!bytes.empty()) {
        const std::size_t take = std::min(piece, bytes.size());
        state = reader.feed(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    // A path taken is exactly the one the frame at the start of the input carries.
    if (state == State::taken &&
        all.substr(0, 8 + reader.path().size()) != varlo::gui::encode_collector_frame(reader.path()))
        std::abort();
    if (state == State::taken && reader.path().size() > varlo::gui::COLLECTOR_MAX_PATH) std::abort();
    return 0;
}
