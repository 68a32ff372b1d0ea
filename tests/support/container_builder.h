// Builds own-format containers for tests without the real writer: any suite,
// any second factors, as one file, as numbered parts or after a program head,
// with a knob that breaks each check the reader makes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/enums.h"
#include "core/container/container.h"
#include "core/container/fido.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "tests/support/fake_fido.h"

namespace varlo::test {

// One file or folder to put into the container.
struct BuilderItem {
    std::string path;
    std::string content;  // ignored for folders
    bool is_dir = false;
};

// What the builder spoils, one check at a time.
enum class Break {
    none,
    header_check,         // one bit of the stored header check
    header_reserved,      // a reserved byte of the fixed header (the check stays as written)
    too_short,            // the whole container cut to header + 55 bytes
    trailer_magic,        // the trailer's magic (so its CRC fails too)
    trailer_length,       // stored archive length one more than the real one (CRC rewritten)
    list_offset,          // file-list offset inside the header (CRC rewritten)
    list_kind,            // the file-list frame written as kind 1
    list_not_at_trailer,  // 8 stray bytes between the file-list frame and the trailer
    list_crc,             // the file-list frame's CRC
    list_ciphertext,      // one payload byte after encryption (CRC rewritten)
    list_not_zstd,        // a payload flagged as zstd that is not zstd data
    list_raw_len,         // raw_len one more than the JSON's length (stored list)
    list_json,            // JSON that does not parse
    list_format,          // "format" written as "zip"
    list_data_frames,     // "data_frames" one more than the real count
};

// A FIDO2 credential as the header stores it, with the output its key gives.
struct BuilderFido {
    FidoDescriptor descriptor;
    std::array<std::uint8_t, 32> output{};
};

struct ContainerSpec {
    Suite suite = Suite::aes256;  // none: unencrypted, no key derivation
    std::string password = "haslo-testowe";
    KdfParams kdf{8, 1, 1};
    std::uint32_t block_size = 65536;
    bool compress = true;  // zstd at level 1 where it shrinks a block; else stored
    std::vector<BuilderItem> items;
    // Second factors: the key file's content (its SHA-512 enters the blob) and a FIDO2 key.
    std::optional<std::string> key_file_content;
    std::optional<BuilderFido> fido;
    // Header version 2 also without extensions (always 2 with them).
    bool version2 = false;
    Break broken = Break::none;
    // Called on the file list after it is filled and before it is written.
    std::function<void(archive::Manifest&)> edit_manifest;
    // The file list's JSON as written, in place of the one made from the items.
    std::optional<std::string> list_json;
    // The raw length the file-list frame claims (zstd-compressed), whatever
    // the JSON's real length.
    std::optional<std::uint32_t> list_raw_len;
    // The index the file-list frame claims (the number of data frames the
    // list must account for), whatever frames were written.
    std::optional<std::uint64_t> list_index;
};

// A built container and what went into it.
struct BuiltContainer {
    std::vector<std::uint8_t> bytes;
    Header header;
    archive::Manifest manifest;  // as written (after edit_manifest)
    std::array<std::uint8_t, 32> archive_id{};
    std::uint64_t manifest_offset = 0;
};

BuiltContainer build_container(const ContainerSpec& spec);

// A file-list JSON (no data frames) of `folders` folder entries all named
// `name`, with `padding` bytes of white space before its last brace: zstd
// makes a few kilobytes of it whatever its length, the stuff of list bombs.
std::string folder_list_json(std::uint64_t folders, std::size_t padding = 0,
                             std::string_view name = "a");

// The credential of a fake key under FIDO_RP_ID with the given salt, and its output.
BuilderFido fake_fido_factor(const FakeFidoBackend& key, const FidoSalt& salt = {7});

// Writes the bytes as one file.
std::filesystem::path write_single(const std::filesystem::path& path,
                                   const std::vector<std::uint8_t>& bytes);
// Writes the bytes as parts "<base>.001", ... of `part_size` bytes; returns the part paths.
std::vector<std::filesystem::path> write_split(const std::filesystem::path& base,
                                               const std::vector<std::uint8_t>& bytes,
                                               std::size_t part_size);
// Writes a small ELF program head followed by the container.
std::filesystem::path write_embedded(const std::filesystem::path& path,
                                     const std::vector<std::uint8_t>& bytes);

}  // namespace varlo::test
