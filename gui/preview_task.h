// The entry preview's task: one file of the listed archive read into memory
// off the window thread, checked, and decoded as text or as a scaled
// picture. No window state and no toolkit here: the picture decoder is the
// Qt layer's (gui/qt/preview_image.h) and reaches the task as a function;
// the window's side is gui/preview.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/engine/pipeline.h"
#include "core/formats/mod.h"

namespace varlo::gui {

namespace fs = std::filesystem;

// What the preview does with an entry, by its file name's extension.
enum class PreviewKind : std::uint8_t { image = 0, text = 1, external = 2, none = 3 };

PreviewKind preview_kind(std::string_view name);
// The last component of an entry's '/'-separated name; the whole name when
// it has none.
std::string_view entry_last_name(std::string_view name);

// The most bytes of an entry that are previewed; reading stops one byte
// after it, to tell a larger entry.
inline constexpr std::uint64_t PREVIEW_ENTRY_LIMIT = 67108864;
// Bytes decoded as text.
inline constexpr std::size_t PREVIEW_TEXT_LIMIT = 1048576;
// The largest width × height decoded, and the longest side kept.
inline constexpr std::uint64_t PREVIEW_IMAGE_PIXELS = 60000000;
inline constexpr std::uint32_t PREVIEW_IMAGE_SIDE = 2400;

// A decoded preview picture: the size as stored, and the pixels at the
// scaled size, rows top to bottom, each pixel 0xAARRGGBB premultiplied by
// alpha (bytes blue, green, red, alpha in memory).
struct PreviewImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scaled_width = 0;
    std::uint32_t scaled_height = 0;
    std::vector<std::uint32_t> pixels;
};

// The picture, or the text that says why there is none.
using ImageDecoding = std::variant<PreviewImage, std::string>;
using ImageDecoder = std::function<ImageDecoding(std::span<const std::uint8_t>)>;

// The scaled size of a w × h picture: longest side at most 2400, each side
// truncated and at least 1.
std::pair<std::uint32_t, std::uint32_t> preview_scaled_size(std::uint32_t w, std::uint32_t h);

// The text the preview box shows for the bytes: never fails.
std::string decode_text_preview(std::span<const std::uint8_t> bytes);

// The task's request: the listing row `row` of the opened archive.
struct PreviewRequest {
    std::shared_ptr<const OpenedArchive> opened;
    std::size_t row = 0;
    ImageDecoder decode_image;  // none: pictures are not decoded
};

// A previewed entry, read and checked, with what its page shows.
struct PreviewedOutcome {
    std::string name;  // as listed
    std::vector<std::uint8_t> bytes;
    PreviewKind kind = PreviewKind::none;
    // The row carries a SHA-256 and the bytes matched it.
    bool digest_matched = false;
    // The text of ctl::preview_text: the decoded text, or the picture's error.
    std::string text;
    std::optional<PreviewImage> image;
};

// The entry's bytes from the opened archive (own format, ZIP, 7z), with the
// limits, checks and errors of the preview; `cancel` is watched between
// frames and chunks.
Result<std::vector<std::uint8_t>> read_preview_bytes(const OpenedArchive& opened,
                                                     const ListingRow& row,
                                                     const ProgressFn& progress,
                                                     const CancelFlag& cancel);

// The task's body: reads, checks and decodes.
Result<PreviewedOutcome> run_preview(const PreviewRequest& request, const ProgressFn& progress,
                                     const CancelFlag& cancel);

}  // namespace varlo::gui
