// The records a 7z header describes (folders of coders, entries), the
// reader's sanity bounds and the layer's failure classes: what the header
// parser (header.h) and the rest of the layer (container.h) both speak in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace varlo::sevenz {

// The failure classes of this layer; map_7z_error turns one into the
// CoreError every function here returns.
struct SevenZipError {
    enum class Code {
        bad_signature,
        crc_mismatch,
        unsupported_method,  // text: the method's name
        memory_limit,
        password_required,
        unsupported_feature,  // text: what is not supported
        wrong_password,       // data of an encrypted folder did not decode
        other,                // text: the message
    };
    Code code = Code::other;
    std::string text;
};
CoreError map_7z_error(const SevenZipError& error);

// ---------------------------------------------------------------------------
// The archive as its header describes it.

struct Coder {
    std::uint64_t method = 0;
    std::uint32_t in_streams = 1;   // packed side
    std::uint32_t out_streams = 1;  // unpacked side
    std::vector<std::uint8_t> props;
};

struct BindPair {
    std::uint32_t in_index = 0;   // a coder input of the folder ...
    std::uint32_t out_index = 0;  // ... fed by this coder output
};

// A folder (a solid block): coders joined by bind pairs, reading its packed
// streams and giving one output that holds its files one after another.
struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint32_t> packed_streams;  // coder input fed by each packed stream
    std::vector<std::uint64_t> unpack_sizes;    // one per coder output
    std::optional<std::uint32_t> crc;           // of the folder's output
    std::size_t first_pack = 0;                 // its first packed stream in the archive's list
    std::uint32_t main_out = 0;                 // the coder output not bound: the folder's output
    std::uint64_t num_files = 0;                // files stored in it

    std::uint64_t size() const { return unpack_sizes[main_out]; }
    bool uses(std::uint64_t method) const;
};

// The attribute bit that says the upper 16 bits hold a Unix mode.
inline constexpr std::uint32_t UNIX_EXTENSION = 0x8000;

struct Entry {
    std::string name;  // UTF-8, '/'-separated (a Windows name's '\' turned into '/')
    bool has_stream = false;
    bool is_dir = false;
    bool is_anti = false;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> ctime, atime, mtime;  // FILETIME ticks
    std::optional<std::uint32_t> attributes;           // Windows attributes
    std::optional<std::uint32_t> folder;               // for an entry with data
};

// Sanity bounds of the reader: anything larger is refused as corrupted
// before memory is taken for it.
inline constexpr std::uint64_t MAX_HEADER_SIZE = std::uint64_t{256} << 20;
inline constexpr std::uint64_t MAX_FILES = std::uint64_t{1} << 22;
inline constexpr std::uint32_t MAX_CODERS = 64;
inline constexpr std::uint32_t MAX_CODER_STREAMS = 64;
inline constexpr std::uint64_t DEFAULT_MEMORY_LIMIT = std::uint64_t{2} << 30;

}  // namespace varlo::sevenz
