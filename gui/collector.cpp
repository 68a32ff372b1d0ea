#include "gui/collector.h"

#include <algorithm>
#include <span>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/platform/metadata.h"
#include "core/platform/private_dir.h"
#include "core/platform/system.h"

namespace varlo::gui {

namespace {

constexpr std::size_t HEADER_SIZE = 8;

}  // namespace

std::string collector_name(std::string_view verb) {
    const Sha256Digest digest =
        sha256({reinterpret_cast<const std::uint8_t*>(verb.data()), verb.size()});
    return "varlo-ctx-" + hex_lower(std::span<const std::uint8_t>(digest).first(16));
}

std::optional<fs::path> collector_folder() {
    if (auto runtime = platform::get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const fs::path dir(*runtime);
        const auto meta = platform::query_metadata(dir);
        if (dir.is_absolute() && meta && meta->type == platform::NodeType::dir) return dir;
    }
    // The shared temporary folder: another user may have put anything under
    // the name first, so the folder is kept only when it is ours alone.
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    const fs::path dir = temp / ("varlo-" + std::to_string(platform::user_id()));
    if (!platform::make_private_folder(dir)) return std::nullopt;
    return dir;
}

std::string encode_collector_frame(std::string_view path) {
    std::string frame;
    frame.reserve(HEADER_SIZE + path.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += static_cast<char>((COLLECTOR_TAG >> shift) & 0xFF);
    const auto length = static_cast<std::uint32_t>(path.size());
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((length >> shift) & 0xFF);
    frame += path;
    return frame;
}

FrameReader::State FrameReader::feed(std::string_view bytes) {
    if (state_ != State::incomplete) return state_;
    if (!header_read_) {
        const std::size_t take = std::min(bytes.size(), HEADER_SIZE - buffer_.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // A wrong tag is answered as soon as it shows, not after a length
        // that may never come.
        for (std::size_t i = 0; i < std::min<std::size_t>(buffer_.size(), 4); ++i) {
            const auto expected = static_cast<char>((COLLECTOR_TAG >> (24 - 8 * i)) & 0xFF);
            if (buffer_[i] != expected) {
                buffer_.clear();
                return state_ = State::refused;
            }
        }
        if (buffer_.size() < HEADER_SIZE) return state_;
        length_ = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[4 + i]))
                       << (8 * i);
        buffer_.clear();
        header_read_ = true;
        if (length_ > COLLECTOR_MAX_PATH) return state_ = State::overlong;
        buffer_.reserve(length_);
    }
    buffer_.append(bytes.substr(0, length_ - buffer_.size()));
    if (buffer_.size() < length_) return state_;
    if (buffer_.find('\0') != std::string::npos) {
        buffer_.clear();
        return state_ = State::refused;
    }
    return state_ = State::taken;
}

void sort_collected_paths(std::vector<fs::path>& paths) {
    // fs::path compares element by element, each element's bytes as they
    // are, so "a/b" comes before "a b" although ' ' is below '/'.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace varlo::gui
