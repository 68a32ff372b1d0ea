// The preview's picture decoder on Qt's readers, offscreen: sizes, scaling,
// the pixel limit, refused formats and the premultiplied pixel layout.
#include <gtest/gtest.h>

#include <zlib.h>

#include <QBuffer>
#include <QImage>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gui/qt/preview_image.h"

namespace varlo::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shift runs from 24 down to 0, so the most significant byte goes out first, as PNG wants its
// numbers: 1200 (0x4B0) becomes 00 00 04 B0.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one PNG chunk. The length field counts the data alone, while the CRC covers the type and
// the data, so `start` is taken after the length is written. `type` must point to at least four
// characters.
void chunk(Bytes& png, const char* type, const Bytes& data) {
    put_be32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put_be32(png, static_cast<std::uint32_t>(::crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A PNG of one colour (RGB), written row by row: every row after the first
// pixel is zero under the Sub filter, so even 60,000,000 pixels deflate fast
// and small. With `data` false the picture data is one byte: enough for its
// size to be read, never enough to decode it.
Bytes solid_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb, bool data = true) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    // Eight bits per channel and colour type 2 (RGB), then the standard compression and filter
    // methods and no interlacing. The three bytes per pixel in the rows below depend on this.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    if (data) {
        z_stream z{};
        deflateInit(&z, 1);
        // A filter byte, then three bytes per pixel: 3601 bytes for a width of 1200. This branch
        // needs a width of at least 1, because the first pixel is copied in; the zero-width case
        // below passes `data` as false.
        Bytes row(1 + std::size_t{w} * 3, 0);
        row[0] = 1;  // Sub
        std::memcpy(&row[1], rgb.data(), 3);
        Bytes idat;
        std::array<std::uint8_t, 1 << 16> out{};
        for (std::uint32_t y = 0; y < h; ++y) {
            z.next_in = row.data();
            z.avail_in = static_cast<uInt>(row.size());
            // The last row must carry Z_FINISH, otherwise the zlib stream would lack its end and
            // checksum. The same row buffer serves for the whole picture, since Sub refers to the
            // pixel on the left and not to the row above.
            const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
            // A completely filled output buffer can mean that deflate holds more, so the call
            // repeats until it leaves room.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        chunk(png, "IDAT", idat);
    } else {
        const Bytes zero(1, 0);
        Bytes idat(compressBound(1));
        // compress() reads `len` as the room available and writes back the length used, hence the
        // resize after it.
        uLongf len = static_cast<uLongf>(idat.size());
        compress(idat.data(), &len, zero.data(), 1);
        idat.resize(len);
        chunk(png, "IDAT", idat);
    }
    chunk(png, "IEND", {});
    return png;
}

// A QImage made from a size alone has uninitialised pixels, so the JPEG and BMP cases built that
// way can compare sizes but not colours.
Bytes encoded(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return Bytes(data.begin(), data.end());
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PreviewImageTest, SizesScalingAndRefusals) {
    const std::string too_large_6001 = "Obraz 10000×6001 jest za duży do podglądu.";
    const std::string unsupported = "Nieobsługiwany albo uszkodzony obraz.";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"><text>x</text></svg>";
    // The longer side comes down to 2400 and the other follows: 4800 x 100 is halved to 2400 x 50.
    // 10000 x 6000 is 60,000,000 pixels and passes; one more row makes 60,010,000 and is refused.
    const struct {
        std::string label;
        Bytes bytes;
        std::uint32_t width, height, scaled_width, scaled_height;  // 0: an error
        std::string error;  // empty: not checked
    } cases[] = {
        {"1200 x 800", solid_png(1200, 800, {10, 200, 30}), 1200, 800, 1200, 800, ""},
        {"4800 x 100", solid_png(4800, 100, {10, 200, 30}), 4800, 100, 2400, 50, ""},
        {"10000 x 6000", solid_png(10000, 6000, {10, 200, 30}), 10000, 6000, 2400, 1440, ""},
        {"10000 x 6001", solid_png(10000, 6001, {10, 200, 30}, false), 0, 0, 0, 0, too_large_6001},
        {"zero width", solid_png(0, 10, {1, 2, 3}, false), 0, 0, 0, 0, ""},
        {"garbage", text_bytes("to nie jest obraz"), 0, 0, 0, 0, unsupported},
        {"svg named .png", text_bytes(svg), 0, 0, 0, 0, unsupported},
        {"jpeg", encoded(QImage(300, 200, QImage::Format_RGB32), "JPEG"), 300, 200, 300, 200, ""},
        {"bmp", encoded(QImage(30, 20, QImage::Format_RGB32), "BMP"), 30, 20, 30, 20, ""},
    };
    for (const auto& c : cases) {
        const ImageDecoding got = decode_image_preview(c.bytes);
        if (c.width == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.label;
            if (!c.error.empty()) {
                EXPECT_EQ(std::get<std::string>(got), c.error) << c.label;
            }
            continue;
        }
        // The message after << is evaluated only when the assertion fails, so
        // std::get<std::string> runs just when the result is not a picture.
        ASSERT_TRUE(std::holds_alternative<PreviewImage>(got)) << c.label << ": " << std::get<std::string>(got);
        const PreviewImage& img = std::get<PreviewImage>(got);
        EXPECT_EQ(img.width, c.width) << c.label;
        EXPECT_EQ(img.height, c.height) << c.label;
        EXPECT_EQ(img.scaled_width, c.scaled_width) << c.label;
        EXPECT_EQ(img.scaled_height, c.scaled_height) << c.label;
        // One element per pixel with no padding between rows; the index in the colour check below
        // relies on it.
        EXPECT_EQ(img.pixels.size(), std::size_t{c.scaled_width} * c.scaled_height) << c.label;
    }
    // The solid colour survives the scaling, opaque.
    const auto big = std::get<PreviewImage>(decode_image_preview(solid_png(4800, 100, {10, 200, 30})));
    // Row 25, column 1200 of the 2400 x 50 result, its middle. 0A, C8 and 1E are 10, 200 and 30,
    // under a full alpha of FF.
    EXPECT_EQ(big.pixels[25 * 2400 + 1200], 0xFF0AC81Eu);
}

TEST(PreviewImageTest, HalfTransparentPixelIsPremultipliedInBlueGreenRedAlphaOrder) {
    // Format_ARGB32 keeps colours that are not multiplied by alpha, so the halving checked below
    // has to come from the decoder.
    QImage one(1, 1, QImage::Format_ARGB32);
    one.setPixel(0, 0, qRgba(200, 100, 50, 128));
    const ImageDecoding got = decode_image_preview(encoded(one, "PNG"));
    ASSERT_TRUE(std::holds_alternative<PreviewImage>(got));
    const PreviewImage& img = std::get<PreviewImage>(got);
    ASSERT_EQ(img.pixels.size(), 1u);
    std::uint8_t b[4];
    // Copying to bytes checks the layout in memory, which comparing the 32-bit value would not
    // show.
    std::memcpy(b, img.pixels.data(), 4);
    // 200, 100, 50 at alpha 128: about half of each, in memory blue first.
    EXPECT_NEAR(b[0], 25, 1);
    // 100 * 128 / 255 is about 50.2; the tolerance of 1 leaves room for either rounding. Alpha
    // itself must come through exactly.
    EXPECT_NEAR(b[1], 50, 1);
    EXPECT_NEAR(b[2], 100, 1);
    EXPECT_EQ(b[3], 128);
}

}  // namespace
}  // namespace varlo::gui
