#include "core/formats/header_facts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <tuple>

#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/cpio_headers.h"
#include "core/formats/header_bytes.h"
#include "core/formats/zipf.h"
#include "core/formats/zipf_codecs.h"
#include "core/platform/metadata.h"

namespace varlo::facts {

namespace {

// The longest RAR 5 header the format allows.
constexpr std::uint64_t RAR5_MAX_HEADER = 2u << 20;

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return zipf::crc32_update(0, bytes);
}

// A DOS date in the high half and time in the low half.
std::uint64_t dos_modified(std::uint32_t stamp) {
    return zipf::filetime_from_dos(static_cast<std::uint16_t>(stamp >> 16),
                                   static_cast<std::uint16_t>(stamp & 0xFFFF));
}

std::string name_from(std::string_view bytes) {
    return normalize_entry_name(utf8_lossy(bytes));
}

// Moves `pos` past an entry's data of `size` bytes from `start`; false (the
// file cut short, which ends the walk) when the data runs past its end.
bool past_data(const Bytes& in, HeaderFacts& facts, std::uint64_t start, std::uint64_t size,
               std::uint64_t& pos) {
    if (start > in.length() || size > in.length() - start) {
        facts.truncated = true;
        return false;
    }
    pos = start + size;
    return true;
}

// A file header's mode bits as a Unix host keeps them.
Kind kind_of_mode(std::uint32_t mode) {
    switch (mode & 0170000) {
        case 0040000: return Kind::dir;
        case 0120000: return Kind::link;
        case 0010000:
        case 0020000:
        case 0060000:
        case 0140000: return Kind::special;
        // A regular file, and a mode without a file type: carried as a file.
        default: return Kind::file;
    }
}

// ---------------------------------------------------------------------------
// RAR 4

constexpr std::uint16_t RAR4_LONG_BLOCK = 0x8000;
constexpr std::uint16_t RAR4_SPLIT = 0x0003;
constexpr std::uint16_t RAR4_PASSWORD = 0x0004;
constexpr std::uint16_t RAR4_DIRECTORY = 0x00E0;
constexpr std::uint16_t RAR4_LARGE = 0x0100;
constexpr std::uint16_t RAR4_UNICODE = 0x0200;
constexpr std::uint16_t RAR4_MAIN_ENCRYPTED = 0x0080;

// A name kept in RAR 4's Unicode form: the plain bytes, a zero, then the
// UTF-16 text coded against them (a high byte shared by many characters,
// runs taken over from the plain bytes). Without the zero the field is UTF-8.
std::string rar4_unicode_name(std::span<const std::uint8_t> field) {
    const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (zero == field.end())
        return std::string(reinterpret_cast<const char*>(field.data()), field.size());
    const std::span<const std::uint8_t> plain(field.begin(), zero);
    const std::span<const std::uint8_t> coded(zero + 1, field.end());
    if (coded.empty())
        return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
    std::vector<std::uint16_t> out;
    const std::size_t most = field.size();
    std::size_t pos = 0;
    const std::uint16_t high = static_cast<std::uint16_t>(coded[pos++] << 8);
    unsigned flags = 0;
    int bits = 0;
    while (pos < coded.size() && out.size() < most) {
        if (bits == 0) {
            flags = coded[pos++];
            bits = 8;
        }
        switch ((flags >> 6) & 3) {
            case 0:
                if (pos >= coded.size()) return utf8_of_utf16(out);
                out.push_back(coded[pos++]);
                break;
            case 1:
                if (pos >= coded.size()) return utf8_of_utf16(out);
                out.push_back(static_cast<std::uint16_t>(high | coded[pos++]));
                break;
            case 2:
                if (pos + 1 >= coded.size()) return utf8_of_utf16(out);
                out.push_back(get_u16(&coded[pos]));
                pos += 2;
                break;
            default: {
                if (pos >= coded.size()) return utf8_of_utf16(out);
                unsigned run = coded[pos++];
                if (run & 0x80) {
                    if (pos >= coded.size()) return utf8_of_utf16(out);
                    const std::uint8_t correction = coded[pos++];
                    for (run = (run & 0x7F) + 2; run > 0 && out.size() < plain.size(); --run)
                        out.push_back(static_cast<std::uint16_t>(
                            high | static_cast<std::uint8_t>(plain[out.size()] + correction)));
                } else {
                    for (run += 2; run > 0 && out.size() < plain.size(); --run)
                        out.push_back(plain[out.size()]);
                }
            }
        }
        flags = (flags << 2) & 0xFF;
        bits -= 2;
    }
    return utf8_of_utf16(out);
}

Status walk_rar4(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = 7;
    while (true) {
        VARLO_TRY(const auto fixed, in.at(pos, 7));
        if (!fixed) {
            // Archives written without an end block end here.
            facts.complete = pos == in.length();
            facts.truncated = !facts.complete;
            return {};
        }
        const std::uint16_t stored_crc = get_u16(fixed->data());
        const std::uint8_t type = (*fixed)[2];
        const std::uint16_t flags = get_u16(fixed->data() + 3);
        const std::uint16_t head_size = get_u16(fixed->data() + 5);
        if (head_size < 7) return {};
        VARLO_TRY(const auto header, in.at(pos, head_size));
        if (!header) {
            facts.truncated = true;
            return {};
        }
        const std::uint8_t* h = header->data();
        const bool header_ok = (crc32_of(header->subspan(2)) & 0xFFFF) == stored_crc;
        std::uint64_t add_size = 0;
        if ((flags & RAR4_LONG_BLOCK) && head_size >= 11) add_size = get_u32(h + 7);
        if (type == 0x73) {  // main header
            if (!header_ok) return {};
            if (flags & RAR4_MAIN_ENCRYPTED) {
                facts.headers_encrypted = true;
                facts.complete = true;
                return {};
            }
        } else if (type == 0x74) {  // file header
            if (head_size < 32) return {};
            if (facts.entries.size() >= max_entries) return {};
            Entry e;
            std::uint64_t packed = get_u32(h + 7);
            std::uint64_t size = get_u32(h + 11);
            const std::uint8_t host = h[15];
            const std::uint32_t crc = get_u32(h + 16);
            e.modified = dos_modified(get_u32(h + 20));
            const std::uint8_t method = h[25];
            const std::uint16_t name_size = get_u16(h + 26);
            const std::uint32_t attributes = get_u32(h + 28);
            std::size_t at = 32;
            if (flags & RAR4_LARGE) {
                if (head_size < 40) return {};
                packed |= static_cast<std::uint64_t>(get_u32(h + 32)) << 32;
                size |= static_cast<std::uint64_t>(get_u32(h + 36)) << 32;
                at = 40;
            }
            if (at + name_size > head_size) return {};
            const std::span<const std::uint8_t> name = header->subspan(at, name_size);
            e.name = (flags & RAR4_UNICODE)
                         ? name_from(rar4_unicode_name(name))
                         : name_from({reinterpret_cast<const char*>(name.data()), name.size()});
            if ((flags & RAR4_DIRECTORY) == RAR4_DIRECTORY)
                e.kind = Kind::dir;
            else if (host == 3 || host == 4 || host == 5)  // Unix, Mac OS, BeOS: a Unix mode
                e.kind = kind_of_mode(attributes);
            else
                e.kind = (attributes & 0x10) ? Kind::dir : Kind::file;
            e.size = size;
            e.packed = packed;
            e.data_offset = pos + head_size;
            e.stored = method == 0x30;
            e.encrypted = (flags & RAR4_PASSWORD) != 0;
            e.split = (flags & RAR4_SPLIT) != 0;
            if (!e.split) {
                e.check = Check::crc32;
                e.crc = crc;
            }
            e.damaged = !header_ok;
            facts.data_encrypted = facts.data_encrypted || e.encrypted;
            facts.entries.push_back(std::move(e));
            if (!header_ok) return {};
            add_size = packed;
        } else if (type == 0x7B) {  // end of archive
            facts.complete = header_ok;
            return {};
        } else if (type == 0x7A && head_size >= 32 && (flags & RAR4_LARGE)) {
            // A service block sized as a file header.
            if (head_size < 40) return {};
            add_size |= static_cast<std::uint64_t>(get_u32(h + 32)) << 32;
        }
        if (!header_ok || !past_data(in, facts, pos + head_size, add_size, pos)) return {};
    }
}

// ---------------------------------------------------------------------------
// RAR 5

constexpr std::uint64_t RAR5_EXTRA = 0x01;
constexpr std::uint64_t RAR5_DATA = 0x02;
constexpr std::uint64_t RAR5_SPLIT_BEFORE = 0x08;
constexpr std::uint64_t RAR5_SPLIT_AFTER = 0x10;
constexpr std::uint64_t RAR5_FILE_DIRECTORY = 0x01;
constexpr std::uint64_t RAR5_FILE_TIME = 0x02;
constexpr std::uint64_t RAR5_FILE_CRC = 0x04;
constexpr std::uint64_t RAR5_FILE_SIZE_UNKNOWN = 0x08;

// The fields of one RAR 5 header, read in order; any read past its end
// leaves the reader failed, and every later read gives 0.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ >= bytes_.size()) return fail();
            const std::uint8_t b = bytes_[at_++];
            if (shift == 63 && (b & 0x7E)) return fail();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    std::uint32_t u32() {
        if (bytes_.size() - at_ < 4) return static_cast<std::uint32_t>(fail());
        const std::uint32_t v = get_u32(&bytes_[at_]);
        at_ += 4;
        return v;
    }
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (n > bytes_.size() - at_) {
            fail();
            return {};
        }
        const auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::uint64_t fail() {
        ok_ = false;
        at_ = bytes_.size();
        return 0;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A file header's extra records: whether the data is encrypted and whether
// the entry only refers to another (a link, junction or copy).
void read_rar5_extra(std::span<const std::uint8_t> area, Entry& e) {
    Fields f(area);
    while (f.ok() && f.left() > 0) {
        const std::uint64_t size = f.vint();
        Fields record(f.take(size));
        if (!f.ok() || size == 0) return;
        const std::uint64_t type = record.vint();
        if (type == 0x01) e.encrypted = true;
        if (type == 0x05) e.kind = Kind::link;
    }
}

Status walk_rar5(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = 8;
    while (true) {
        if (pos == in.length()) {
            facts.complete = true;
            return {};
        }
        // The CRC-32, then the header's size in at most 3 bytes (2 MiB).
        const std::uint64_t room = std::min<std::uint64_t>(7, in.length() - pos);
        VARLO_TRY(const auto start, in.at(pos, static_cast<std::size_t>(room)));
        if (!start || room < 5) {
            facts.truncated = true;
            return {};
        }
        const std::uint32_t stored_crc = get_u32(start->data());
        Fields sizing(start->subspan(4));
        const std::uint64_t head_size = sizing.vint();
        if (!sizing.ok() || head_size == 0 || head_size > RAR5_MAX_HEADER) return {};
        const std::size_t size_bytes = start->size() - 4 - sizing.left();
        const std::size_t whole = 4 + size_bytes + static_cast<std::size_t>(head_size);
        VARLO_TRY(const auto block, in.at(pos, whole));
        if (!block) {
            facts.truncated = true;
            return {};
        }
        const bool header_ok = crc32_of(block->subspan(4)) == stored_crc;
        const std::uint64_t next = pos + whole;
        Fields f(block->subspan(4 + size_bytes));
        const std::uint64_t type = f.vint();
        const std::uint64_t header_flags = f.vint();
        const std::uint64_t extra_size = (header_flags & RAR5_EXTRA) ? f.vint() : 0;
        const std::uint64_t data_size = (header_flags & RAR5_DATA) ? f.vint() : 0;
        if (!f.ok() || extra_size > f.left()) return {};
        if (type == 4) {  // archive encryption: every later header is encrypted
            facts.headers_encrypted = header_ok;
            facts.complete = header_ok;
            return {};
        }
        if (type == 5) {  // end of archive
            facts.complete = header_ok;
            return {};
        }
        if (type == 2) {  // file header
            if (facts.entries.size() >= max_entries) return {};
            Entry e;
            const std::uint64_t file_flags = f.vint();
            e.size = f.vint();
            const std::uint64_t attributes = f.vint();
            if (file_flags & RAR5_FILE_TIME) e.modified = platform::filetime_from_unix(f.u32(), 0);
            const std::uint32_t crc = (file_flags & RAR5_FILE_CRC) ? f.u32() : 0;
            const std::uint64_t compression = f.vint();
            const std::uint64_t host = f.vint();
            const std::uint64_t name_size = f.vint();
            const auto name = f.take(name_size);
            if (!f.ok() || extra_size > f.left()) return {};
            e.name = name_from({reinterpret_cast<const char*>(name.data()), name.size()});
            e.size_known = !(file_flags & RAR5_FILE_SIZE_UNKNOWN);
            if (file_flags & RAR5_FILE_DIRECTORY)
                e.kind = Kind::dir;
            else if (host == 1)
                e.kind = kind_of_mode(static_cast<std::uint32_t>(attributes));
            else
                e.kind = (attributes & 0x10) ? Kind::dir : Kind::file;
            read_rar5_extra(f.take(f.left()).last(static_cast<std::size_t>(extra_size)), e);
            e.data_offset = next;
            e.packed = data_size;
            e.stored = ((compression >> 7) & 7) == 0;
            e.split = (header_flags & (RAR5_SPLIT_BEFORE | RAR5_SPLIT_AFTER)) != 0;
            if ((file_flags & RAR5_FILE_CRC) && !e.split) {
                e.check = Check::crc32;
                e.crc = crc;
            }
            e.damaged = !header_ok;
            facts.data_encrypted = facts.data_encrypted || e.encrypted;
            facts.entries.push_back(std::move(e));
        }
        if (!header_ok || !past_data(in, facts, next, data_size, pos)) return {};
    }
}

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
constexpr std::size_t CAB_FILE = 16;
constexpr std::size_t CAB_FILE_SIZE = 0;
constexpr std::size_t CAB_FILE_OFFSET = 4;  // in its folder's unpacked data
constexpr std::size_t CAB_FILE_FOLDER = 8;
constexpr std::size_t CAB_FILE_DATE = 10;
constexpr std::size_t CAB_FILE_TIME = 12;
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
        folder.continued = (i == 0 && (header.flags & CAB_PREVIOUS)) ||
                           (i + 1 == header.folder_count && (header.flags & CAB_NEXT));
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
            block += CAB_BLOCK + header.block_reserve + get_u16(data->data() + CAB_BLOCK_PACKED);
        }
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
            zipf::filetime_from_dos(get_u16(f + CAB_FILE_DATE), get_u16(f + CAB_FILE_TIME));
        VARLO_TRY(const auto name, c_string(in, at + CAB_FILE, CAB_MAX_NAME));
        if (!name) return false;
        Entry e;
        // UTF-8 or a code page, the bytes stand as they are.
        e.name = name_from(name->first);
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
// start to its end. bsdtar cuts a file's data by its header alone, and the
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

Status walk_cab(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    VARLO_TRY(const std::optional<CabHeader> header, read_cab_header(in, facts));
    if (!header) return {};
    VARLO_TRY(const auto folders, read_cab_folders(in, facts, *header));
    if (!folders) return {};
    std::vector<CabPlace> places;
    VARLO_TRY(const bool whole, read_cab_files(in, facts, *header, *folders, max_entries, places));
    if (!whole) return {};
    // A file out of place ends what the facts tell, as a damaged header does.
    if (const std::optional<std::size_t> bad = first_misplaced(std::move(places), *folders)) {
        facts.entries.resize(*bad + 1);
        facts.entries.back().damaged = true;
        return {};
    }
    facts.complete = true;
    return {};
}

// ---------------------------------------------------------------------------
// LZH

bool lzh_stored(std::string_view method) {
    return method == "-lh0-" || method == "-lz4-" || method == "-pm0-";
}

// The extended headers of a level 1, 2 or 3 header: the file and folder
// name (0xFF between folder names) and the Unix mode.
struct LzhExtras {
    std::string file_name;
    std::string folder_name;
    std::optional<std::uint16_t> mode;
};

void read_lzh_extra(std::span<const std::uint8_t> ext, LzhExtras& extras) {
    if (ext.empty()) return;
    const std::span<const std::uint8_t> data = ext.subspan(1);
    const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    switch (ext[0]) {
        case 0x01: extras.file_name = text; break;
        case 0x02: {
            std::string folder = text;
            std::replace(folder.begin(), folder.end(), '\xFF', '/');
            extras.folder_name = folder;
            break;
        }
        case 0x50:
            if (data.size() >= 2) extras.mode = get_u16(data.data());
            break;
        default: break;
    }
}

Status walk_lzh(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = 0;
    while (true) {
        if (pos == in.length()) {
            facts.complete = true;
            return {};
        }
        VARLO_TRY(const auto first, in.at(pos, 1));
        if (!first) return {};
        if ((*first)[0] == 0) {  // the end mark
            facts.complete = true;
            return {};
        }
        // The fixed fields, copied: later reads may move what `in` holds.
        std::array<std::uint8_t, 26> fixed{};
        {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(fixed.size(), in.length() - pos));
            VARLO_TRY(const auto start, in.at(pos, n));
            if (!start || n < 24) {
                facts.truncated = true;
                return {};
            }
            std::copy(start->begin(), start->end(), fixed.begin());
        }
        const std::uint8_t* h = fixed.data();
        if (h[2] != '-' || h[6] != '-') return {};
        if (facts.entries.size() >= max_entries) return {};
        const std::uint8_t level = h[20];
        if (level >= 2 && pos + 26 > in.length()) {
            facts.truncated = true;
            return {};
        }
        Entry e;
        const std::string method(reinterpret_cast<const char*>(h + 2), 5);
        std::uint64_t packed = get_u32(h + 7);
        e.size = get_u32(h + 11);
        // Levels 0 and 1 keep a DOS time, 2 and 3 Unix seconds.
        e.modified = level < 2 ? dos_modified(get_u32(h + 15))
                               : platform::filetime_from_unix(get_u32(h + 15), 0);
        LzhExtras extras;
        std::uint64_t header_end = 0;  // where the extended headers begin
        std::uint64_t data_offset = 0;
        std::uint16_t crc = 0;
        bool has_crc = true;
        std::string plain_name;
        // Extended headers from `at` with sizes of `width` bytes, the first size given.
        const auto extended = [&](std::uint64_t at, std::uint64_t next_size, std::size_t width,
                                  std::uint64_t end) -> Result<std::optional<std::uint64_t>> {
            using Found = std::optional<std::uint64_t>;
            int count = 0;
            while (next_size != 0) {
                if (next_size < width + 1 || ++count > 4096) return Found();
                if (end != 0 && at + next_size > end) return Found();
                if (next_size > (1u << 20)) return Found();
                VARLO_TRY(const auto ext, in.at(at, static_cast<std::size_t>(next_size)));
                if (!ext) return Found();
                read_lzh_extra(ext->first(ext->size() - width), extras);
                const std::uint8_t* tail = ext->data() + ext->size() - width;
                next_size = width == 2 ? get_u16(tail) : get_u32(tail);
                at += ext->size();
            }
            return Found(at);
        };
        if (level == 0 || level == 1) {
            const std::uint64_t header_size = h[0] + 2u;
            VARLO_TRY(const auto header, in.at(pos, static_cast<std::size_t>(header_size)));
            if (!header) {
                facts.truncated = true;
                return {};
            }
            std::uint8_t sum = 0;
            for (std::size_t i = 2; i < header->size(); ++i)
                sum = static_cast<std::uint8_t>(sum + (*header)[i]);
            if (sum != h[1]) return {};
            const std::size_t name_size = (*header)[21];
            if (22 + name_size + 2 > header->size()) {
                has_crc = false;
                if (22 + name_size > header->size()) return {};
            }
            plain_name.assign(reinterpret_cast<const char*>(header->data() + 22), name_size);
            if (has_crc) crc = get_u16(header->data() + 22 + name_size);
            header_end = pos + header_size;
            data_offset = header_end;
            if (level == 1) {
                if (header->size() < 22 + name_size + 5) return {};
                const std::uint16_t first = get_u16(header->data() + header->size() - 2);
                VARLO_TRY(const auto end, extended(header_end, first, 2, 0));
                if (!end) return {};
                // The packed size counts the extended headers.
                const std::uint64_t extra = *end - header_end;
                if (extra > packed) return {};
                packed -= extra;
                data_offset = *end;
            }
        } else if (level == 2 || level == 3) {
            crc = get_u16(h + 21);
            std::uint64_t header_size = get_u16(h);
            std::uint64_t first = get_u16(h + 24);
            std::uint64_t ext_at = pos + 26;
            std::size_t width = 2;
            if (level == 3) {
                VARLO_TRY(const auto more, in.at(pos, 32));
                if (!more) {
                    facts.truncated = true;
                    return {};
                }
                header_size = get_u32(more->data() + 24);
                first = get_u32(more->data() + 28);
                ext_at = pos + 32;
                width = 4;
            }
            if (header_size < ext_at - pos) return {};
            if (header_size > in.length() - pos) {
                facts.truncated = true;
                return {};
            }
            VARLO_TRY(const auto end, extended(ext_at, first, width, pos + header_size));
            if (!end) return {};
            data_offset = pos + header_size;
        } else {
            return {};
        }
        std::string name = extras.file_name.empty() ? plain_name : extras.file_name;
        if (!extras.folder_name.empty()) {
            std::string folder = extras.folder_name;
            if (!folder.ends_with('/')) folder += '/';
            name = folder + name;
        }
        e.name = name_from(name);
        if (method == "-lhd-")
            e.kind = Kind::dir;
        else if (extras.mode)
            e.kind = kind_of_mode(*extras.mode);
        e.data_offset = data_offset;
        e.packed = packed;
        e.stored = lzh_stored(method);
        if (has_crc && e.kind == Kind::file) {
            e.check = Check::crc16;
            e.crc = crc;
        }
        facts.entries.push_back(std::move(e));
        if (!past_data(in, facts, data_offset, packed, pos)) return {};
    }
}

// ---------------------------------------------------------------------------
// cpio

Status walk_cpio(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    VARLO_TRY(const cpio::Walk walk, cpio::walk(in, max_entries));
    facts.complete = walk.complete;
    facts.truncated = walk.truncated;
    facts.checks_files = walk.sums;
    for (const cpio::Header& h : walk.headers) {
        Entry e;
        e.name = h.name;
        e.kind = kind_of_mode(h.mode);
        // bsdtar takes nothing of such an entry, not even as a file.
        e.untyped = e.kind == Kind::file && (h.mode & 0170000) != 0100000;
        e.modified = platform::filetime_from_unix(h.mtime, 0);
        e.size = h.size;
        e.packed = h.size;
        e.stored = true;
        e.data_offset = h.data_offset;
        e.damaged = h.damaged;
        if (h.sum && e.kind == Kind::file && !e.untyped) {
            e.check = Check::sum32;
            e.crc = *h.sum;
        }
        facts.entries.push_back(std::move(e));
    }
    return {};
}

bool starts_with(std::span<const std::uint8_t> head, std::size_t at, std::string_view bytes) {
    if (head.size() < at + bytes.size()) return false;
    return std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
}

}  // namespace

Result<std::optional<HeaderFacts>> read_header_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries) {
    Bytes in(source, length);
    std::array<std::uint8_t, 8> head{};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length));
    VARLO_TRY(const auto got, in.at(0, n));
    if (!got) return std::optional<HeaderFacts>();
    std::copy(got->begin(), got->end(), head.begin());
    const std::span<const std::uint8_t> start(head.data(), n);
    HeaderFacts facts;
    if (starts_with(start, 0, std::string_view("Rar!\x1a\x07\x00", 7))) {
        facts.format = Format::rar4;
        VARLO_CHECK(walk_rar4(in, facts, max_entries));
    } else if (starts_with(start, 0, std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
        facts.format = Format::rar5;
        VARLO_CHECK(walk_rar5(in, facts, max_entries));
    } else if (starts_with(start, 0, "MSCF")) {
        facts.format = Format::cab;
        VARLO_CHECK(walk_cab(in, facts, max_entries));
    } else if (starts_with(start, 2, "-lh") || starts_with(start, 2, "-lz") ||
               starts_with(start, 2, "-pm")) {
        facts.format = Format::lzh;
        VARLO_CHECK(walk_lzh(in, facts, max_entries));
    } else if (cpio::starts_as_cpio(start)) {
        facts.format = Format::cpio;
        VARLO_CHECK(walk_cpio(in, facts, max_entries));
    } else {
        return std::optional<HeaderFacts>();
    }
    return std::optional<HeaderFacts>(std::move(facts));
}

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
            t[i] = static_cast<std::uint16_t>(c);
        }
        return t;
    }();
    for (const std::uint8_t b : data)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
    return crc;
}

}  // namespace varlo::facts
