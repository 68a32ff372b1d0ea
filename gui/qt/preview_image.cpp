#include "gui/qt/preview_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/services/i18n.h"

namespace varlo::gui {

namespace {

// The formats the preview shows. Detection goes by content, so other
// readers (SVG, say, that would render text from the archive) could claim
// bytes in an entry named .png: they are refused.
constexpr std::string_view ALLOWED[] = {"png", "jpeg", "gif", "bmp", "tiff", "ico", "webp"};

// Formats that cannot scale while decoding read the whole picture first:
// 60,000,000 pixels of 4 bytes need more than Qt's default of 128 MiB.
constexpr int ALLOCATION_LIMIT_MIB = 229;

std::string unsupported() { return std::string(translate("Nieobsługiwany albo uszkodzony obraz.")); }

std::string too_large(std::uint64_t w, std::uint64_t h) {
    return translate_fmt("Obraz {0}×{1} jest za duży do podglądu.", {std::to_string(w), std::to_string(h)});
}

bool too_many_pixels(std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 || w * h > PREVIEW_IMAGE_PIXELS;
}

}  // namespace

ImageDecoding decode_image_preview(std::span<const std::uint8_t> bytes) {
    static std::once_flag limit_set;
    std::call_once(limit_set, [] { QImageReader::setAllocationLimit(ALLOCATION_LIMIT_MIB); });

    // The buffer reads the bytes in place; they outlive the reader.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return unsupported();
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    const QByteArray format = reader.format().toLower();
    const std::string_view name(format.constData(), static_cast<std::size_t>(format.size()));
    if (format.isEmpty() ||
        std::find(std::begin(ALLOWED), std::end(ALLOWED), name) == std::end(ALLOWED))
        return unsupported();

    const QSize size = reader.size();
    const bool known = size.isValid();
    if (known) {
        const auto w = static_cast<std::uint64_t>(std::max(size.width(), 0));
        const auto h = static_cast<std::uint64_t>(std::max(size.height(), 0));
        if (too_many_pixels(w, h)) return too_large(w, h);
        const auto [sw, sh] = preview_scaled_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        if (sw != w || sh != h) reader.setScaledSize(QSize(static_cast<int>(sw), static_cast<int>(sh)));
    }
    QImage image;
    if (!reader.read(&image)) {
        const std::string why = reader.errorString().toStdString();
        return why.empty() ? unsupported() : why;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (known) {
        width = static_cast<std::uint32_t>(size.width());
        height = static_cast<std::uint32_t>(size.height());
    } else {
        // A format that told no size was read whole, under the allocation
        // limit; its size is held against the preview's limit now.
        width = static_cast<std::uint32_t>(std::max(image.width(), 0));
        height = static_cast<std::uint32_t>(std::max(image.height(), 0));
        if (too_many_pixels(width, height)) return too_large(width, height);
        const auto [sw, sh] = preview_scaled_size(width, height);
        if (sw != width || sh != height)
            image = image.scaled(static_cast<int>(sw), static_cast<int>(sh), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
    }
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return unsupported();

    PreviewImage out;
    out.width = width;
    out.height = height;
    out.scaled_width = static_cast<std::uint32_t>(image.width());
    out.scaled_height = static_cast<std::uint32_t>(image.height());
    out.pixels.resize(std::size_t{out.scaled_width} * out.scaled_height);
    for (std::uint32_t y = 0; y < out.scaled_height; ++y)
        std::memcpy(out.pixels.data() + std::size_t{y} * out.scaled_width, image.constScanLine(static_cast<int>(y)),
                    std::size_t{out.scaled_width} * 4);
    return out;
}

}  // namespace varlo::gui
