#include "core/formats/system/headers/cab.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/util.h"
#include "core/formats/system/headers/fields.h"

namespace varlo::facts {

namespace {

// ---------------------------------------------------------------------------
// CAB: the cabinet's header (CFHEADER), its folders (CFFOLDER), its files
// (CFFILE) and each folder's data blocks (CFDATA), all little-endian; the
// offsets below are those of the fields read here.

constexpr std::size_t CAB_HEADER = 36;
constexpr std::size_t CAB_HEADER_FILES_AT = 16;
constexpr std::size_t CAB_HEADER_FOLDER_COUNT = 26;
constexpr std::size_t CAB_HEADER_FILE_COUNT = 28;
constexpr std::size_t CAB_HEADER_FLAGS = 30;
// With the reserve flag: the header's reserve size (16 bits), then the
// bytes each folder and each block reserves (8 bits each).
constexpr std::size_t CAB_RESERVE_SIZES = 4;
constexpr std::size_t CAB_FOLDER = 8;
constexpr std::size_t CAB_FOLDER_FIRST_BLOCK = 0;
constexpr std::size_t CAB_FOLDER_BLOCK_COUNT = 4;
constexpr std::size_t CAB_FOLDER_METHOD = 6;
constexpr std::uint16_t CAB_METHOD_MASK = 0x000F;  // 0: stored; MSZIP, Quantum, LZX
constexpr std::size_t CAB_FILE = 16;
constexpr std::size_t CAB_FILE_SIZE = 0;
constexpr std::size_t CAB_FILE_OFFSET = 4;  // in its folder's unpacked data
constexpr std::size_t CAB_FILE_FOLDER = 8;
constexpr std::size_t CAB_FILE_DATE = 10;
constexpr std::size_t CAB_FILE_TIME = 12;
constexpr std::size_t CAB_FILE_ATTRIBUTES = 14;
// The name is UTF-8; otherwise it is in a code page nobody names.
constexpr std::uint16_t CAB_NAME_IS_UTF = 0x80;
constexpr std::size_t CAB_BLOCK = 8;
constexpr std::size_t CAB_BLOCK_CHECKSUM = 0;
constexpr std::size_t CAB_BLOCK_PACKED = 4;
constexpr std::size_t CAB_BLOCK_UNPACKED = 6;

constexpr std::uint16_t CAB_PREVIOUS = 0x0001;
constexpr std::uint16_t CAB_NEXT = 0x0002;
constexpr std::uint16_t CAB_RESERVE = 0x0004;
// A file's folder index from here on says it continues from or into
// another cabinet.
constexpr std::uint16_t CAB_SPLIT_FOLDER = 0xFFFD;
constexpr std::size_t CAB_MAX_NAME = 256;

// The text of a zero-ended string at `at` of at most `most` bytes, and
// where it ends; nothing when no zero comes in time.
Result<std::optional<std::pair<std::string, std::uint64_t>>> c_string(Bytes& in, std::uint64_t at,
                                                                      std::size_t most) {
    using Found = std::optional<std::pair<std::string, std::uint64_t>>;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(most + 1, in.length() - std::min(at, in.length())));
    VARLO_TRY(const auto bytes, in.at(at, n));
    if (!bytes) return Found();
    const auto zero = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
    if (zero == bytes->end()) return Found();
    const auto length = static_cast<std::size_t>(zero - bytes->begin());
    return Found(std::pair(std::string(reinterpret_cast<const char*>(bytes->data()), length),
                           at + length + 1));
}

struct CabHeader {
    std::uint32_t files_at = 0;
    std::uint16_t folder_count = 0;
    std::uint16_t file_count = 0;
    std::uint16_t flags = 0;
    std::uint64_t folders_at = 0;
    std::size_t folder_reserve = 0;
    std::size_t block_reserve = 0;
};

struct CabFolder {
    // Its data is checked only when every block of it carries a checksum
    // (0 says it has none).
    bool checked = true;
    // The unpacked size of its blocks; unknown when the file ends among them.
    std::optional<std::uint64_t> unpacked = 0;
    // Where its data starts in the data of all folders' blocks, one after
    // another (HeaderFacts::checked_blocks); unknown after a folder whose
    // size is.
    std::optional<std::uint64_t> base;
    // Its data goes on from or into another cabinet: its files' places in
    // it cannot be held against this cabinet's blocks.
    bool continued = false;
};

// Where a file's data lies in its folder's unpacked data.
struct CabPlace {
    std::uint16_t folder = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::size_t entry = 0;  // in the facts
};

// A name's backslashes as libarchive parts folders at them: every one in a
// UTF-8 name; in a name of a code page nobody names, each up to the first
// that follows a byte above 0x7F (which may be the second byte of a
// character, as 0x5C is in Shift-JIS), and then the rest only when the
// whole name reads as UTF-8.
std::string cab_separators(std::string name, bool utf8) {
    bool after_high = false;
    for (char& c : name) {
        if (c == '\\') {
            if (after_high) {
                if (is_valid_utf8(name)) std::replace(name.begin(), name.end(), '\\', '/');
                return name;
            }
            c = '/';
            after_high = false;
        } else {
            after_high = !utf8 && (static_cast<unsigned char>(c) & 0x80) != 0;
        }
    }
    return name;
}

// The header and what follows it up to the first folder; nothing when the
// walk ends there.
Result<std::optional<CabHeader>> read_cab_header(Bytes& in, HeaderFacts& facts) {
    using Found = std::optional<CabHeader>;
    VARLO_TRY(const auto head, in.at(0, CAB_HEADER));
    if (!head) {
        facts.truncated = true;
        return Found();
    }
    const std::uint8_t* h = head->data();
    CabHeader header;
    header.files_at = get_u32(h + CAB_HEADER_FILES_AT);
    header.folder_count = get_u16(h + CAB_HEADER_FOLDER_COUNT);
    header.file_count = get_u16(h + CAB_HEADER_FILE_COUNT);
    header.flags = get_u16(h + CAB_HEADER_FLAGS);
    std::uint64_t at = CAB_HEADER;
    if (header.flags & CAB_RESERVE) {
        VARLO_TRY(const auto reserve, in.at(at, CAB_RESERVE_SIZES));
        if (!reserve) {
            facts.truncated = true;
            return Found();
        }
        header.folder_reserve = (*reserve)[2];
        header.block_reserve = (*reserve)[3];
        at += CAB_RESERVE_SIZES + get_u16(reserve->data());
    }
    // The names of the previous and the next cabinet and of their disks.
    for (int names = ((header.flags & CAB_PREVIOUS) ? 2 : 0) + ((header.flags & CAB_NEXT) ? 2 : 0);
         names > 0; --names) {
        VARLO_TRY(const auto text, c_string(in, at, 255));
        if (!text) return Found();
        at = text->second;
    }
    header.folders_at = at;
    return Found(header);
}

// The folders, each with its blocks walked; nothing when the walk ends there.
Result<std::optional<std::vector<CabFolder>>> read_cab_folders(Bytes& in, HeaderFacts& facts,
                                                               const CabHeader& header) {
    using Found = std::optional<std::vector<CabFolder>>;
    std::vector<CabFolder> folders(header.folder_count);
    std::uint64_t blocks_left = in.length() / CAB_BLOCK;
    std::optional<std::uint64_t> base = 0;
    for (std::uint16_t i = 0; i < header.folder_count; ++i) {
        CabFolder& folder = folders[i];
        VARLO_TRY(const auto record,
                  in.at(header.folders_at + i * (CAB_FOLDER + header.folder_reserve), CAB_FOLDER));
        if (!record) {
            facts.truncated = true;
            return Found();
        }
        std::uint64_t block = get_u32(record->data() + CAB_FOLDER_FIRST_BLOCK);
        const std::uint16_t block_count = get_u16(record->data() + CAB_FOLDER_BLOCK_COUNT);
        if (block_count > blocks_left) return Found();
        blocks_left -= block_count;
        // The reader unpacks a compressed block whole, its checksum checked,
        // before it gives any of its data.
        const bool compressed =
            (get_u16(record->data() + CAB_FOLDER_METHOD) & CAB_METHOD_MASK) != 0;
        folder.continued = (i == 0 && (header.flags & CAB_PREVIOUS)) ||
                           (i + 1 == header.folder_count && (header.flags & CAB_NEXT));
        folder.base = base;
        for (std::uint16_t b = 0; b < block_count; ++b) {
            VARLO_TRY(const auto data, in.at(block, CAB_BLOCK));
            if (!data) {
                folder.checked = false;
                folder.unpacked.reset();
                facts.truncated = true;
                break;
            }
            if (get_u32(data->data() + CAB_BLOCK_CHECKSUM) == 0) folder.checked = false;
            *folder.unpacked += get_u16(data->data() + CAB_BLOCK_UNPACKED);
            if (base) facts.checked_blocks.push_back({*base + *folder.unpacked, compressed});
            block += CAB_BLOCK + header.block_reserve + get_u16(data->data() + CAB_BLOCK_PACKED);
        }
        if (base && folder.unpacked)
            *base += *folder.unpacked;
        else
            base.reset();
    }
    return Found(std::move(folders));
}

// The files as entries, and where each lies in its folder; false when the
// walk ended among them.
Result<bool> read_cab_files(Bytes& in, HeaderFacts& facts, const CabHeader& header,
                            const std::vector<CabFolder>& folders, std::uint64_t max_entries,
                            std::vector<CabPlace>& places) {
    std::uint64_t at = header.files_at;
    for (std::uint16_t i = 0; i < header.file_count; ++i) {
        if (facts.entries.size() >= max_entries) return false;
        VARLO_TRY(const auto file, in.at(at, CAB_FILE));
        if (!file) {
            facts.truncated = true;
            return false;
        }
        const std::uint8_t* f = file->data();
        const std::uint32_t size = get_u32(f + CAB_FILE_SIZE);
        const std::uint32_t offset = get_u32(f + CAB_FILE_OFFSET);
        const std::uint16_t folder = get_u16(f + CAB_FILE_FOLDER);
        const std::uint64_t modified =
            filetime_from_dos(get_u16(f + CAB_FILE_DATE), get_u16(f + CAB_FILE_TIME));
        VARLO_TRY(const auto name, c_string(in, at + CAB_FILE, CAB_MAX_NAME));
        if (!name) return false;
        const std::uint16_t attributes = get_u16(f + CAB_FILE_ATTRIBUTES);
        Entry e;
        // UTF-8 or a code page, the bytes stand as they are. The reader gives
        // a UTF-8 name composed (as the pairing compares names); it is shown
        // and written as the archive holds it, as in the other formats.
        const std::string parted = cab_separators(name->first, (attributes & CAB_NAME_IS_UTF) != 0);
        e.name = name_from(parted, false);
        if (std::string written = written_name(parted, false); written != e.name)
            facts.shown_names.emplace(facts.entries.size(), std::move(written));
        e.size = size;
        e.modified = modified;
        e.split = folder >= CAB_SPLIT_FOLDER;
        if (!e.split && folder < folders.size()) {
            if (folders[folder].checked) e.check = Check::reader;
            places.push_back({folder, offset, size, facts.entries.size()});
        }
        facts.entries.push_back(std::move(e));
        at = name->second;
    }
    return true;
}

// The first file (in the cabinet's order) whose data does not lie where its
// folder's files leave room for it: the files of a folder, in the order of
// their places, follow each other without gap or overlap from the folder's
// start to its end. libarchive cuts a file's data by its header alone, and the
// blocks' checksums cover the folder, not where a file starts and ends.
std::optional<std::size_t> first_misplaced(std::vector<CabPlace> places,
                                           const std::vector<CabFolder>& folders) {
    std::stable_sort(places.begin(), places.end(), [](const CabPlace& a, const CabPlace& b) {
        return std::tie(a.folder, a.offset, a.size) < std::tie(b.folder, b.offset, b.size);
    });
    std::optional<std::size_t> first;
    const auto misplaced = [&](const CabPlace& p) {
        if (!first || p.entry < *first) first = p.entry;
    };
    for (std::size_t i = 0; i < places.size(); ++i) {
        const CabPlace& p = places[i];
        const CabFolder& folder = folders[p.folder];
        if (folder.continued || !folder.unpacked) continue;
        const bool opens = i == 0 || places[i - 1].folder != p.folder;
        const bool closes = i + 1 == places.size() || places[i + 1].folder != p.folder;
        const std::uint64_t end = p.offset + p.size;
        if (opens && p.offset != 0) {
            misplaced(p);
            continue;
        }
        if (end != (closes ? *folder.unpacked : places[i + 1].offset)) misplaced(p);
    }
    return first;
}

// Where each file's data starts among the data blocks of all folders (laid
// out as read_cab_folders found them), for the files whose blocks carry
// checksums: a block whose checksum fails holds the data of the files it
// overlaps there. The files fill their folder one after another
// (first_misplaced found none out of place); an empty one lies in no block.
// A folder that goes on in another cabinet, one the file cuts short and
// every one after it have no place known.
void place_files(const std::vector<CabPlace>& places, const std::vector<CabFolder>& folders,
                 HeaderFacts& facts) {
    for (const CabPlace& p : places) {
        const CabFolder& folder = folders[p.folder];
        if (p.size == 0 || folder.continued || !folder.unpacked || !folder.base ||
            facts.entries[p.entry].check != Check::reader)
            continue;
        facts.block_data_starts.emplace(p.entry, *folder.base + p.offset);
    }
}

}  // namespace

Status walk_cab(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    VARLO_TRY(const std::optional<CabHeader> header, read_cab_header(in, facts));
    if (!header) return {};
    VARLO_TRY(const auto folders, read_cab_folders(in, facts, *header));
    if (!folders) return {};
    std::vector<CabPlace> places;
    VARLO_TRY(const bool whole, read_cab_files(in, facts, *header, *folders, max_entries, places));
    if (!whole) return {};
    // A file out of place ends what the facts tell, as a damaged header does.
    if (const std::optional<std::size_t> bad = first_misplaced(places, *folders)) {
        facts.entries.resize(*bad + 1);
        facts.entries.back().damaged = true;
        return {};
    }
    place_files(places, *folders, facts);
    facts.complete = true;
    return {};
}

}  // namespace varlo::facts
