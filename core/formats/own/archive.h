// The own container's file list: its records (where each file's frames lie),
// their JSON form and the checks that tie the list to the container's frames;
// and the opened container. Only the own format's code reads these: other
// code sees the list as listing rows (core/formats/mod.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/container/volumes.h"
#include "core/engine/entry_list.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"

namespace varlo::archive {

// The largest file-list JSON a container may hold (512 MiB).
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = MANIFEST_TEXT_CAP;

// One file or folder of the list.
struct Entry {
    std::string path;  // '/'-separated, as input collection forms it
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;  // Windows file attributes
    std::uint64_t created = 0;     // FILETIME ticks; 0 = not recorded
    std::uint64_t modified = 0;
    std::optional<std::string> sha256;  // lower-case hex; none for folders
    std::uint64_t first_frame = 0;
    std::uint64_t frames = 0;
    std::uint64_t offset = 0;  // of the first frame's header from the archive start

    bool is_dir() const { return kind == EntryKind::dir; }
    bool operator==(const Entry&) const = default;

    static constexpr std::string_view json_name = "Entry";
    template <class V, class Self>
    static void json_fields(V& v, Self& e) {
        using json::Presence;
        v.field("path", e.path, Presence::required);
        v.field("kind", e.kind, Presence::required);
        v.field("size", e.size, Presence::optional);
        v.field("attributes", e.attributes, Presence::optional);
        v.field("created", e.created, Presence::optional);
        v.field("modified", e.modified, Presence::optional);
        v.field("sha256", e.sha256, Presence::optional);
        v.field("first_frame", e.first_frame, Presence::optional);
        v.field("frames", e.frames, Presence::optional);
        v.field("offset", e.offset, Presence::optional);
    }
};

// The file list of one container.
struct Manifest {
    std::string format;  // "varlo"
    std::uint16_t version = 0;
    std::int64_t created_unix = 0;
    std::string tool;
    std::uint64_t data_frames = 0;  // = the file-list frame's index
    std::uint64_t total_size = 0;
    std::vector<Entry> entries;  // file rows in the order of their data

    bool operator==(const Manifest&) const = default;

    static constexpr std::string_view json_name = "Manifest";
    template <class V, class Self>
    static void json_fields(V& v, Self& m) {
        using json::Presence;
        v.field("format", m.format, Presence::required);
        v.field("version", m.version, Presence::required);
        v.field("created_unix", m.created_unix, Presence::required);
        v.field("tool", m.tool, Presence::required);
        v.field("data_frames", m.data_frames, Presence::required);
        v.field("total_size", m.total_size, Presence::required);
        v.field("entries", m.entries, Presence::required);
    }
};

// Reads the file-list JSON; errors are the JSON reader's (see manifest_json_error).
Result<Manifest> parse_manifest(std::string_view json);
// The compact JSON of a file list, keys in field order, "sha256" left out when absent.
std::string manifest_to_json(const Manifest& manifest);

// corrupted "spis plikow: {}" with the reader's description.
CoreError manifest_json_error(const CoreError& reader_error);

// Ties a parsed list to its container: the format word and data-frame count
// must match the file-list frame's index, and every file entry must own the
// next run of frames, enough of them for its size, and carry a digest.
Status check_manifest(const Manifest& manifest, std::uint64_t list_frame_index,
                      std::uint32_t block_size);

}  // namespace varlo::archive

namespace varlo {

// An opened and verified own-format container. It holds no open file: every
// reader reopens `path` with open_archive_reader. Opening is the own
// format's reader's (core/formats/own/reader.cpp).
struct Archive {
    std::filesystem::path path;  // as given: any part of a split archive, or the only file
    Header header;
    CipherSet ciphers;  // empty for an unencrypted container
    archive::Manifest manifest;
    std::array<std::uint8_t, ARCHIVE_ID_LEN> archive_id{};
    // Offset of the file-list frame from the archive start; data frames end there.
    std::uint64_t manifest_offset = 0;

    // Finds the container (split parts, or after a program head), reads the
    // header, unlocks it with the password (null: none) and second factors,
    // checks the trailer against the real length and reads, decrypts and
    // checks the file list. Data frames are not read.
    // The list is held against `limits` as it is read.
    static Result<Archive> open(const std::filesystem::path& path, const SecretBuffer* password,
                                const Credentials& credentials, const ListLimits& limits = {});
    // The same over a reader that is already open (its start found); `path`
    // is only recorded.
    static Result<Archive> open_reader(VolumeReader& reader, const std::filesystem::path& path,
                                       const SecretBuffer* password, const Credentials& credentials,
                                       const ListLimits& limits = {});
};

// The sum of the sizes of the file rows (folders not counted), saturating at
// the largest 64-bit value, as forged sizes may add up to more.
std::uint64_t listed_files_size(const std::vector<archive::Entry>& entries);

}  // namespace varlo
