// The 7z header records inside the layer: reading them with every count,
// size and offset checked before anything is allocated, and writing them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/formats/sevenz/records.h"

namespace varlo::sevenz::detail {

// Property ids of the header records.
enum Nid : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    SIZE = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnPackSize = 0x0C,
    kNumUnPackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};

// What a streams-info record describes: packed streams and folders with the
// sizes and CRCs of the files inside each folder.
struct StreamsInfo {
    std::uint64_t pack_pos = 0;  // from the end of the signature header
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> file_sizes;               // every file with data, folder by folder
    std::vector<std::optional<std::uint32_t>> file_crcs;  // the same order
};

struct Header {
    StreamsInfo streams;
    std::vector<Entry> entries;
};

// A header record (starting with kHeader) or an encoded-header record
// (starting with kEncodedHeader: only its streams info is filled).
struct ParsedHeader {
    bool encoded = false;
    Header header;
};

// Reads either record; every failure is a CoreError made by map_7z_error.
Result<ParsedHeader> parse_header(std::span<const std::uint8_t> bytes);

// 7z's variable-length number.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t v);

// The writer's side: a header record from its folders and entries (each
// entry with data takes the next folder, one file a folder), and the
// encoded-header record that points at the packed header.
struct WriteFolder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint32_t> packed_streams;
    std::vector<std::uint64_t> unpack_sizes;
    std::uint64_t pack_size = 0;
    std::optional<std::uint32_t> crc;  // of the output; set for the header's folder
};
struct WriteEntry {
    std::string name;
    bool has_stream = false;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::optional<std::uint64_t> ctime, atime, mtime;
    std::optional<std::uint32_t> attributes;
};
std::vector<std::uint8_t> write_header(const std::vector<WriteFolder>& folders,
                                       const std::vector<WriteEntry>& entries);
std::vector<std::uint8_t> write_encoded_header(std::uint64_t pack_pos, const WriteFolder& folder);

}  // namespace varlo::sevenz::detail
