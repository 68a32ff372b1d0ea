// ARJ archives, read by our own reader (no Debian library reads ARJ, and the
// `arj` program writes names to disk itself before any check could see
// them): the main and local headers, each checked by its CRC-32, extended
// headers skipped, and the decoders of methods 1-3 (LZ77 with a 26,624-byte
// window and static Huffman codes per block) and 4 (LZ77 with fixed
// prefix codes). Every file's data is held to its declared size and CRC-32.
// Passwords ("garbled" files) and multi-volume archives are refused by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/volumes.h"
#include "core/engine/pipeline.h"
#include "core/formats/format.h"

namespace varlo {

class FormatReader;

namespace arj {

// The bytes every ARJ header starts with.
inline constexpr std::uint8_t HEADER_ID_0 = 0x60;
inline constexpr std::uint8_t HEADER_ID_1 = 0xEA;
// The longest basic header the format allows.
inline constexpr std::size_t MAX_BASIC_HEADER = 2600;
// The history methods 1-3 refer back into.
inline constexpr std::size_t WINDOW = 26624;

enum class FileType : std::uint8_t {
    binary = 0,
    text = 1,
    comment = 2,  // only the main header
    directory = 3,
    volume_label = 4,
    chapter_label = 5,
    unix_special = 6,  // a link, device or pipe
};

// Flags of a header.
inline constexpr std::uint8_t FLAG_GARBLED = 0x01;
inline constexpr std::uint8_t FLAG_VOLUME = 0x04;   // continues in the next volume
inline constexpr std::uint8_t FLAG_EXTFILE = 0x08;  // local header: begins in the previous volume

// One local header.
struct Entry {
    std::string name;  // as text: the stored bytes when they are UTF-8, else code page 437
    std::uint8_t host_os = 0;
    std::uint8_t flags = 0;
    std::uint8_t method = 0;
    std::uint8_t type = 0;
    // When the file was last written: from a Unix host (or NeXT) seconds
    // since 1970 UTC, from any other a DOS date in the high half and a DOS
    // time in the low half.
    std::uint32_t stamp = 0;
    std::uint32_t packed_size = 0;
    std::uint32_t original_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t access_mode = 0;
    std::uint64_t data_offset = 0;  // of the packed data from the archive's start

    bool is_dir() const { return type == static_cast<std::uint8_t>(FileType::directory); }
    bool is_file() const {
        return type == static_cast<std::uint8_t>(FileType::binary) ||
               type == static_cast<std::uint8_t>(FileType::text);
    }
    bool is_special() const { return type == static_cast<std::uint8_t>(FileType::unix_special); }
    // A volume or chapter label: no file, left out of listings.
    bool is_label() const {
        return type == static_cast<std::uint8_t>(FileType::volume_label) ||
               type == static_cast<std::uint8_t>(FileType::chapter_label);
    }
    // FILETIME ticks of the stamp as the host system keeps it; a DOS time
    // is read as UTC (0 = none).
    std::uint64_t modified() const;
    // The read-only attribute as the host system keeps it.
    bool read_only() const;
};

// The walk over an archive's headers: the main header first, then every
// local header until the end mark. Errors: corrupted for a header that is
// cut, too long or fails its CRC, data reaching past the end of the file, a
// missing end mark; unsupported for garbled files and volumes; cancelled
// when `cancel` is raised between headers.
class HeaderWalk {
public:
    // Reads and checks the main header of `source` (at its position 0).
    static Result<HeaderWalk> open(VolumeReader& source, const CancelFlag* cancel = nullptr);
    // The next local header, or nothing at the end mark.
    Result<std::optional<Entry>> next();

private:
    HeaderWalk(VolumeReader& source, const CancelFlag* cancel) : source_(&source), cancel_(cancel) {}
    Status read_exact(std::uint64_t at, std::span<std::uint8_t> out);
    // Reads one basic header at `pos_` with its extended headers; empty at the end mark.
    Result<std::vector<std::uint8_t>> read_header();

    VolumeReader* source_;
    const CancelFlag* cancel_;
    std::vector<std::uint8_t> cache_;  // the file's bytes from cache_at_
    std::uint64_t cache_at_ = 0;
    std::uint64_t pos_ = 0;
    bool ended_ = false;
};

// Whether the file starts with an ARJ main header whose CRC-32 matches.
bool starts_with_main_header(std::span<const std::uint8_t> head);

// The decoded data of one entry, read from `packed` (its `packed_size`
// bytes): exactly `original_size` bytes, then the CRC-32 is compared.
// unsupported for a method other than 0-4; corrupted when the data is
// damaged, shorter or longer than declared, or fails its CRC.
Result<std::unique_ptr<ByteReader>> open_data(const Entry& entry, std::unique_ptr<ByteReader> packed);

// The ARJ row's reader.
std::shared_ptr<const FormatReader> arj_format_reader();

// The ARJ format when the file starts with a valid main header (detection's
// second look after the two-byte magic), else nothing.
std::optional<ArchiveFormat> refine_arj(const std::filesystem::path& path);

// The ARJ row of the table of formats: read by that reader, never written.
FormatRow arj_format_row();

}  // namespace arj
}  // namespace varlo
