#include "core/formats/header_facts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <tuple>

#include "core/base/bytes.h"
#include "core/base/crc32.h"
#include "core/base/times.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/cpio_headers.h"
#include "core/formats/header_bytes.h"
#include "core/formats/signatures.h"
#include "core/platform/metadata.h"

namespace varlo::facts {

namespace {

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

// The fields of one header, read in order (little-endian); any read past
// its end leaves the reader failed, and every later read gives 0.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    // RAR 5's variable-length number: 7 bits a byte, lowest first.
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
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (n > bytes_.size() - at_) {
            fail();
            return {};
        }
        const auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    std::string text(std::uint64_t n) {
        const auto bytes = take(n);
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void skip(std::uint64_t n) { (void)take(n); }
    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::uint64_t little(std::size_t n) {
        if (bytes_.size() - at_ < n) return fail();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += n;
        return v;
    }
    std::uint64_t fail() {
        ok_ = false;
        at_ = bytes_.size();
        return 0;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};
// ---------------------------------------------------------------------------
// RAR 4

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

// The marker, then blocks: each a head of CRC-16 (of the rest of the
// header), type, flags and header size; a long block's head goes on with
// the size of the data after the header.
constexpr std::uint64_t RAR4_FIRST_BLOCK = 7;
constexpr std::size_t RAR4_BLOCK_HEAD = 7;
constexpr std::size_t RAR4_CRC_SIZE = 2;
constexpr std::uint8_t RAR4_MAIN = 0x73;
constexpr std::uint8_t RAR4_FILE = 0x74;
constexpr std::uint8_t RAR4_SERVICE = 0x7A;
constexpr std::uint8_t RAR4_END = 0x7B;

constexpr std::uint16_t RAR4_LONG_BLOCK = 0x8000;
constexpr std::uint16_t RAR4_SPLIT = 0x0003;
constexpr std::uint16_t RAR4_PASSWORD = 0x0004;
constexpr std::uint16_t RAR4_DIRECTORY = 0x00E0;
constexpr std::uint16_t RAR4_LARGE = 0x0100;
constexpr std::uint16_t RAR4_UNICODE = 0x0200;
constexpr std::uint16_t RAR4_MAIN_ENCRYPTED = 0x0080;
constexpr std::uint8_t RAR4_METHOD_STORED = 0x30;

struct Rar4Block {
    std::uint16_t crc;
    std::uint8_t type;
    std::uint16_t flags;
    std::uint16_t size;
};

Rar4Block rar4_block(std::span<const std::uint8_t> head) {
    Fields f(head);
    return {f.u16(), f.u8(), f.u16(), f.u16()};
}

// A file header's fields after the block head: the data's size (a service
// block sized alike has it in the same places), the unpacked size, host,
// CRC-32, DOS time, method, name and attributes; a large file's sizes have
// their high halves after the attributes.
struct Rar4File {
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    std::uint8_t host = 0;
    std::uint32_t crc = 0;
    std::uint32_t dos_time = 0;
    std::uint8_t method = 0;
    std::uint32_t attributes = 0;
    std::span<const std::uint8_t> name;
};

std::optional<Rar4File> rar4_file(std::span<const std::uint8_t> header, std::uint16_t flags) {
    Fields f(header.subspan(RAR4_BLOCK_HEAD));
    Rar4File r;
    r.packed = f.u32();
    r.size = f.u32();
    r.host = f.u8();
    r.crc = f.u32();
    r.dos_time = f.u32();
    f.skip(1);  // the version needed
    r.method = f.u8();
    const std::uint16_t name_size = f.u16();
    r.attributes = f.u32();
    if (flags & RAR4_LARGE) {
        r.packed |= static_cast<std::uint64_t>(f.u32()) << 32;
        r.size |= static_cast<std::uint64_t>(f.u32()) << 32;
    }
    r.name = f.take(name_size);
    if (!f.ok()) return std::nullopt;
    return r;
}

Entry rar4_entry(const Rar4File& r, std::uint16_t flags, std::uint64_t data_offset) {
    Entry e;
    e.name = (flags & RAR4_UNICODE)
                 ? name_from(rar4_unicode_name(r.name))
                 : name_from({reinterpret_cast<const char*>(r.name.data()), r.name.size()});
    if ((flags & RAR4_DIRECTORY) == RAR4_DIRECTORY)
        e.kind = Kind::dir;
    else if (r.host == 3 || r.host == 4 || r.host == 5)  // Unix, Mac OS, BeOS: a Unix mode
        e.kind = kind_of_mode(r.attributes);
    else
        e.kind = (r.attributes & 0x10) ? Kind::dir : Kind::file;
    e.modified = filetime_from_dos_stamp(r.dos_time);
    e.size = r.size;
    e.packed = r.packed;
    e.data_offset = data_offset;
    e.stored = r.method == RAR4_METHOD_STORED;
    e.encrypted = (flags & RAR4_PASSWORD) != 0;
    e.split = (flags & RAR4_SPLIT) != 0;
    if (!e.split) {
        e.check = Check::crc32;
        e.crc = r.crc;
    }
    return e;
}

// What one block tells the walk: the size of the data after its header to
// step over, or nothing when the walk ends with it.
std::optional<std::uint64_t> rar4_step(std::span<const std::uint8_t> header, const Rar4Block& block,
                                       bool header_ok, std::uint64_t data_offset,
                                       HeaderFacts& facts, std::uint64_t max_entries) {
    Fields f(header.subspan(RAR4_BLOCK_HEAD));
    const std::uint64_t add_size = (block.flags & RAR4_LONG_BLOCK) ? f.u32() : 0;
    switch (block.type) {
        case RAR4_MAIN:
            if (header_ok && (block.flags & RAR4_MAIN_ENCRYPTED)) {
                facts.headers_encrypted = true;
                facts.complete = true;
                return std::nullopt;
            }
            break;
        case RAR4_FILE: {
            if (facts.entries.size() >= max_entries) return std::nullopt;
            const std::optional<Rar4File> file = rar4_file(header, block.flags);
            if (!file) return std::nullopt;
            Entry e = rar4_entry(*file, block.flags, data_offset);
            e.damaged = !header_ok;
            facts.data_encrypted = facts.data_encrypted || e.encrypted;
            facts.entries.push_back(std::move(e));
            return file->packed;
        }
        case RAR4_END: facts.complete = header_ok; return std::nullopt;
        case RAR4_SERVICE:
            // Sized as a file header, a large one's high half where a file's is.
            if (block.flags & RAR4_LARGE) {
                const std::optional<Rar4File> service = rar4_file(header, block.flags);
                if (!service) return std::nullopt;
                return service->packed;
            }
            break;
        default: break;
    }
    if (!f.ok()) return std::nullopt;
    return add_size;
}

Status walk_rar4(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = RAR4_FIRST_BLOCK;
    while (true) {
        VARLO_TRY(const auto head, in.at(pos, RAR4_BLOCK_HEAD));
        if (!head) {
            // Archives written without an end block end here.
            facts.complete = pos == in.length();
            facts.truncated = !facts.complete;
            return {};
        }
        const Rar4Block block = rar4_block(*head);
        if (block.size < RAR4_BLOCK_HEAD) return {};
        VARLO_TRY(const auto header, in.at(pos, block.size));
        if (!header) {
            facts.truncated = true;
            return {};
        }
        const bool header_ok =
            (crc32_update(0, header->subspan(RAR4_CRC_SIZE)) & 0xFFFF) == block.crc;
        const std::uint64_t data_offset = pos + block.size;
        const std::optional<std::uint64_t> data =
            rar4_step(*header, block, header_ok, data_offset, facts, max_entries);
        if (!data || !header_ok || !past_data(in, facts, data_offset, *data, pos)) return {};
    }
}
// ---------------------------------------------------------------------------
// RAR 5

// The signature, then headers: each a CRC-32 (of the rest of the header),
// the header's size as a number of at most 3 bytes (2 MiB), type, flags,
// the sizes of the extra area and of the data after the header where the
// flags say so, the type's own fields, the extra area last.
constexpr std::uint64_t RAR5_FIRST_HEADER = 8;
constexpr std::size_t RAR5_CRC_SIZE = 4;
constexpr std::size_t RAR5_HEADER_START = RAR5_CRC_SIZE + 3;
// The longest RAR 5 header the format allows.
constexpr std::uint64_t RAR5_MAX_HEADER = 2u << 20;

constexpr std::uint64_t RAR5_FILE = 2;
constexpr std::uint64_t RAR5_ENCRYPTION = 4;
constexpr std::uint64_t RAR5_END = 5;

constexpr std::uint64_t RAR5_EXTRA = 0x01;
constexpr std::uint64_t RAR5_DATA = 0x02;
constexpr std::uint64_t RAR5_SPLIT_BEFORE = 0x08;
constexpr std::uint64_t RAR5_SPLIT_AFTER = 0x10;
constexpr std::uint64_t RAR5_FILE_DIRECTORY = 0x01;
constexpr std::uint64_t RAR5_FILE_TIME = 0x02;
constexpr std::uint64_t RAR5_FILE_CRC = 0x04;
constexpr std::uint64_t RAR5_FILE_SIZE_UNKNOWN = 0x08;
constexpr std::uint64_t RAR5_HOST_UNIX = 1;
constexpr std::uint64_t RAR5_RECORD_ENCRYPTION = 0x01;
constexpr std::uint64_t RAR5_RECORD_REDIRECTION = 0x05;

// A file header's extra records: whether the data is encrypted and whether
// the entry only refers to another (a link, junction or copy).
void read_rar5_extra(std::span<const std::uint8_t> area, Entry& e) {
    Fields f(area);
    while (f.ok() && f.left() > 0) {
        const std::uint64_t size = f.vint();
        Fields record(f.take(size));
        if (!f.ok() || size == 0) return;
        const std::uint64_t type = record.vint();
        if (type == RAR5_RECORD_ENCRYPTION) e.encrypted = true;
        if (type == RAR5_RECORD_REDIRECTION) e.kind = Kind::link;
    }
}

// What every header starts with after its size.
struct Rar5Header {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t extra_size = 0;
    std::uint64_t data_size = 0;
};

Rar5Header rar5_header(Fields& f) {
    Rar5Header h;
    h.type = f.vint();
    h.flags = f.vint();
    h.extra_size = (h.flags & RAR5_EXTRA) ? f.vint() : 0;
    h.data_size = (h.flags & RAR5_DATA) ? f.vint() : 0;
    return h;
}

// A file header's own fields, from `f` on: flags, unpacked size,
// attributes, time, CRC-32, compression, host and name; the extra area
// after them. Nothing when they do not fit the header.
std::optional<Entry> rar5_entry(Fields& f, const Rar5Header& h) {
    Entry e;
    const std::uint64_t file_flags = f.vint();
    e.size = f.vint();
    const std::uint64_t attributes = f.vint();
    if (file_flags & RAR5_FILE_TIME) e.modified = filetime_from_unix(f.u32(), 0);
    const std::uint32_t crc = (file_flags & RAR5_FILE_CRC) ? f.u32() : 0;
    const std::uint64_t compression = f.vint();
    const std::uint64_t host = f.vint();
    const std::uint64_t name_size = f.vint();
    const auto name = f.take(name_size);
    if (!f.ok() || h.extra_size > f.left()) return std::nullopt;
    e.name = name_from({reinterpret_cast<const char*>(name.data()), name.size()});
    e.size_known = !(file_flags & RAR5_FILE_SIZE_UNKNOWN);
    if (file_flags & RAR5_FILE_DIRECTORY)
        e.kind = Kind::dir;
    else if (host == RAR5_HOST_UNIX)
        e.kind = kind_of_mode(static_cast<std::uint32_t>(attributes));
    else
        e.kind = (attributes & 0x10) ? Kind::dir : Kind::file;
    read_rar5_extra(f.take(f.left()).last(static_cast<std::size_t>(h.extra_size)), e);
    e.packed = h.data_size;
    e.stored = ((compression >> 7) & 7) == 0;
    e.split = (h.flags & (RAR5_SPLIT_BEFORE | RAR5_SPLIT_AFTER)) != 0;
    if ((file_flags & RAR5_FILE_CRC) && !e.split) {
        e.check = Check::crc32;
        e.crc = crc;
    }
    return e;
}

// Where the header at `pos` ends, its bytes read into `block`; nothing
// when its size is no size (the walk ends there) or the file ends first.
Result<std::optional<std::uint64_t>> rar5_block(Bytes& in, HeaderFacts& facts, std::uint64_t pos,
                                                std::vector<std::uint8_t>& block) {
    using Found = std::optional<std::uint64_t>;
    const std::uint64_t room = std::min<std::uint64_t>(RAR5_HEADER_START, in.length() - pos);
    VARLO_TRY(const auto start, in.at(pos, static_cast<std::size_t>(room)));
    if (!start || room < RAR5_CRC_SIZE + 1) {
        facts.truncated = true;
        return Found();
    }
    Fields sizing(start->subspan(RAR5_CRC_SIZE));
    const std::uint64_t head_size = sizing.vint();
    if (!sizing.ok() || head_size == 0 || head_size > RAR5_MAX_HEADER) return Found();
    const std::size_t size_bytes = start->size() - RAR5_CRC_SIZE - sizing.left();
    const std::size_t whole = RAR5_CRC_SIZE + size_bytes + static_cast<std::size_t>(head_size);
    VARLO_TRY(const auto bytes, in.at(pos, whole));
    if (!bytes) {
        facts.truncated = true;
        return Found();
    }
    block.assign(bytes->begin(), bytes->end());
    return Found(RAR5_CRC_SIZE + size_bytes);
}

Status walk_rar5(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = RAR5_FIRST_HEADER;
    std::vector<std::uint8_t> block;
    while (true) {
        // Every archive ends with its end header: a file that ends before
        // it was cut short.
        VARLO_TRY(const std::optional<std::uint64_t> fields_at, rar5_block(in, facts, pos, block));
        if (!fields_at) return {};
        const std::span<const std::uint8_t> header(block);
        Fields crc_field(header.first(RAR5_CRC_SIZE));
        const bool header_ok = crc32_update(0, header.subspan(RAR5_CRC_SIZE)) == crc_field.u32();
        const std::uint64_t next = pos + header.size();
        Fields f(header.subspan(static_cast<std::size_t>(*fields_at)));
        const Rar5Header h = rar5_header(f);
        if (!f.ok() || h.extra_size > f.left()) return {};
        if (h.type == RAR5_ENCRYPTION || h.type == RAR5_END) {
            // After an encryption header every later one is encrypted.
            facts.headers_encrypted = h.type == RAR5_ENCRYPTION && header_ok;
            facts.complete = header_ok;
            return {};
        }
        if (h.type == RAR5_FILE) {
            if (facts.entries.size() >= max_entries) return {};
            std::optional<Entry> e = rar5_entry(f, h);
            if (!e) return {};
            e->data_offset = next;
            e->damaged = !header_ok;
            facts.data_encrypted = facts.data_encrypted || e->encrypted;
            facts.entries.push_back(std::move(*e));
        }
        if (!header_ok || !past_data(in, facts, next, h.data_size, pos)) return {};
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
            filetime_from_dos(get_u16(f + CAB_FILE_DATE), get_u16(f + CAB_FILE_TIME));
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

// Every header level starts alike: its size, a checksum byte (levels 0 and
// 1; level 2 and 3 hold more of the size there), the method id, the packed
// and unpacked sizes, the time, an attribute byte and the level. Levels 0
// and 1 go on with the name's length, the name and the data's CRC-16;
// levels 2 and 3 with the CRC-16, an OS id and the first extended header's
// size, which level 3 holds in 32 bits after its 32-bit header size.
constexpr std::size_t LZH_COMMON = 21;
constexpr std::size_t LZH_LEVEL2_HEAD = 26;
constexpr std::size_t LZH_LEVEL3_HEAD = 32;
constexpr std::size_t LZH_METHOD_SIZE = 5;
// The headers of levels 0 and 1 count their size from the method on.
constexpr std::size_t LZH_SIZE_FIELDS = 2;
constexpr std::uint8_t LZH_END_MARK = 0;
constexpr std::uint64_t LZH_MAX_EXTENDED = 1u << 20;
constexpr int LZH_MOST_EXTENDED = 4096;
// "LHa for UNIX" puts after a level 0 header's CRC: 'U', a version, the
// Unix time, mode, user and group.
constexpr std::size_t LZH_UNIX_EXTENSION = 12;

struct LzhCommon {
    std::uint8_t size_low = 0;
    std::uint8_t checksum = 0;
    std::string method;
    std::uint32_t packed = 0;
    std::uint32_t size = 0;
    std::uint32_t time = 0;
    std::uint8_t level = 0;
};

LzhCommon lzh_common(std::span<const std::uint8_t> head) {
    Fields f(head);
    LzhCommon c;
    c.size_low = f.u8();
    c.checksum = f.u8();
    c.method = f.text(LZH_METHOD_SIZE);
    c.packed = f.u32();
    c.size = f.u32();
    c.time = f.u32();
    f.skip(1);  // the MS-DOS attribute
    c.level = f.u8();
    return c;
}

// What a header of any level tells beyond the common fields.
struct LzhHeader {
    std::string file_name;  // level 0 and 1's own field, or the extended header's
    std::string folder_name;
    std::optional<std::uint16_t> mode;
    std::optional<std::uint32_t> unix_time;
    std::optional<std::uint16_t> crc;
    std::uint64_t data_offset = 0;
    std::uint64_t extended = 0;  // bytes of extended headers the packed size counts
};

// One extended header (its type first): the file and folder name (0xFF
// between folder names) and the Unix mode.
void read_lzh_extra(std::span<const std::uint8_t> ext, LzhHeader& header) {
    Fields f(ext);
    const std::uint8_t type = f.u8();
    if (!f.ok()) return;
    switch (type) {
        case 0x01: header.file_name = f.text(f.left()); break;
        case 0x02: {
            std::string folder = f.text(f.left());
            std::replace(folder.begin(), folder.end(), '\xFF', '/');
            header.folder_name = folder;
            break;
        }
        case 0x50: {
            const std::uint16_t mode = f.u16();
            if (f.ok()) header.mode = mode;
            break;
        }
        default: break;
    }
}

// The extended headers from `at`, the first `next_size` bytes long, each
// ending in the next one's size of `width` bytes, within `end` when it is
// not 0. Where they end, or nothing when they do not hold together.
Result<std::optional<std::uint64_t>> lzh_extended(Bytes& in, std::uint64_t at,
                                                  std::uint64_t next_size, std::size_t width,
                                                  std::uint64_t end, LzhHeader& header) {
    using Found = std::optional<std::uint64_t>;
    for (int count = 0; next_size != 0;) {
        if (next_size < width + 1 || ++count > LZH_MOST_EXTENDED) return Found();
        if (end != 0 && at + next_size > end) return Found();
        if (next_size > LZH_MAX_EXTENDED) return Found();
        VARLO_TRY(const auto ext, in.at(at, static_cast<std::size_t>(next_size)));
        if (!ext) return Found();
        read_lzh_extra(ext->first(ext->size() - width), header);
        Fields tail(ext->last(width));
        next_size = width == 2 ? tail.u16() : tail.u32();
        at += ext->size();
    }
    return Found(at);
}

// A level 0 or 1 header at `pos`, checked by its checksum byte.
Result<std::optional<LzhHeader>> lzh_level01(Bytes& in, HeaderFacts& facts, std::uint64_t pos,
                                             const LzhCommon& common) {
    using Found = std::optional<LzhHeader>;
    const std::uint64_t header_size = common.size_low + LZH_SIZE_FIELDS;
    if (header_size <= LZH_COMMON) return Found();
    VARLO_TRY(const auto bytes, in.at(pos, static_cast<std::size_t>(header_size)));
    if (!bytes) {
        facts.truncated = true;
        return Found();
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes->subspan(LZH_SIZE_FIELDS))
        sum = static_cast<std::uint8_t>(sum + b);
    if (sum != common.checksum) return Found();
    LzhHeader header;
    Fields f(bytes->subspan(LZH_COMMON));
    header.file_name = f.text(f.u8());
    if (!f.ok()) return Found();
    if (f.left() >= 2) header.crc = f.u16();
    header.data_offset = pos + header_size;
    if (common.level == 0) {
        Fields unix(f.take(f.left()));
        if (unix.left() == LZH_UNIX_EXTENSION && unix.u8() == 'U') {
            unix.skip(1);  // its version
            header.unix_time = unix.u32();
            header.mode = unix.u16();
        }
        return Found(std::move(header));
    }
    // Level 1: the OS id, then (the header's last field) the first extended
    // header's size.
    if (f.left() < 3) return Found();
    f.skip(f.left() - 2);
    const std::uint16_t first = f.u16();
    VARLO_TRY(const auto end, lzh_extended(in, header.data_offset, first, 2, 0, header));
    if (!end) return Found();
    header.extended = *end - header.data_offset;
    header.data_offset = *end;
    return Found(std::move(header));
}

// A level 2 or 3 header at `pos`, whose size counts its extended headers.
Result<std::optional<LzhHeader>> lzh_level23(Bytes& in, HeaderFacts& facts, std::uint64_t pos,
                                             const LzhCommon& common) {
    using Found = std::optional<LzhHeader>;
    const bool three = common.level == 3;
    const std::size_t head = three ? LZH_LEVEL3_HEAD : LZH_LEVEL2_HEAD;
    VARLO_TRY(const auto bytes, in.at(pos, head));
    if (!bytes) {
        facts.truncated = true;
        return Found();
    }
    LzhHeader header;
    Fields size_field(bytes->first(2));
    Fields f(bytes->subspan(LZH_COMMON));
    header.crc = f.u16();
    f.skip(1);  // the OS id
    const std::uint64_t header_size = three ? f.u32() : size_field.u16();
    const std::uint64_t first = three ? f.u32() : f.u16();
    if (header_size < head) return Found();
    if (header_size > in.length() - pos) {
        facts.truncated = true;
        return Found();
    }
    VARLO_TRY(const auto end,
              lzh_extended(in, pos + head, first, three ? 4 : 2, pos + header_size, header));
    if (!end) return Found();
    header.data_offset = pos + header_size;
    return Found(std::move(header));
}

Entry lzh_entry(const LzhCommon& common, const LzhHeader& header) {
    Entry e;
    e.size = common.size;
    e.packed = common.packed - header.extended;
    // Levels 0 and 1 keep a DOS time, 2 and 3 (and LHa for UNIX) Unix seconds.
    if (header.unix_time || common.level >= 2)
        e.modified = filetime_from_unix(header.unix_time.value_or(common.time), 0);
    else
        e.modified = filetime_from_dos_stamp(common.time);
    std::string name = header.file_name;
    if (!header.folder_name.empty()) {
        std::string folder = header.folder_name;
        if (!folder.ends_with('/')) folder += '/';
        name = folder + name;
    }
    if (common.method == "-lhd-")
        e.kind = Kind::dir;
    else if (header.mode)
        e.kind = kind_of_mode(*header.mode);
    // A symbolic link keeps its target in its name: "name|target".
    if (e.kind == Kind::link) name = name.substr(0, name.find('|'));
    e.name = name_from(name);
    e.data_offset = header.data_offset;
    const auto method = signatures::lzh_method(common.method);
    e.stored = method && method->stored;
    if (header.crc && e.kind == Kind::file) {
        e.check = Check::crc16;
        e.crc = *header.crc;
    }
    return e;
}

Status walk_lzh(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = 0;
    while (true) {
        VARLO_TRY(const auto first, in.at(pos, 1));
        if (!first) {
            // The end mark is missing: the file was cut short.
            facts.truncated = true;
            return {};
        }
        if ((*first)[0] == LZH_END_MARK) {
            facts.complete = true;
            return {};
        }
        VARLO_TRY(const auto start, in.at(pos, LZH_COMMON));
        if (!start) {
            facts.truncated = true;
            return {};
        }
        const LzhCommon common = lzh_common(*start);
        if (!signatures::lzh_method(common.method)) return {};
        if (facts.entries.size() >= max_entries) return {};
        std::optional<LzhHeader> header;
        if (common.level <= 1) {
            VARLO_TRY(header, lzh_level01(in, facts, pos, common));
        } else if (common.level <= 3) {
            VARLO_TRY(header, lzh_level23(in, facts, pos, common));
        }
        if (!header || header->extended > common.packed) return {};
        facts.entries.push_back(lzh_entry(common, *header));
        if (!past_data(in, facts, header->data_offset, facts.entries.back().packed, pos)) return {};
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
        e.modified = filetime_from_unix(h.mtime, 0);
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

}  // namespace

Result<std::optional<HeaderFacts>> read_header_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries) {
    Bytes in(source, length);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(signatures::LONGEST_HEAD, length));
    VARLO_TRY(const auto head, in.at(0, n));
    if (!head) return std::optional<HeaderFacts>();
    const std::optional<signatures::Kind> kind = signatures::kind_of(*head);
    if (!kind) return std::optional<HeaderFacts>();
    HeaderFacts facts;
    switch (*kind) {
        case signatures::Kind::rar4:
            facts.format = Format::rar4;
            VARLO_CHECK(walk_rar4(in, facts, max_entries));
            break;
        case signatures::Kind::rar5:
            facts.format = Format::rar5;
            VARLO_CHECK(walk_rar5(in, facts, max_entries));
            break;
        case signatures::Kind::cab:
            facts.format = Format::cab;
            VARLO_CHECK(walk_cab(in, facts, max_entries));
            break;
        case signatures::Kind::lzh:
            facts.format = Format::lzh;
            VARLO_CHECK(walk_lzh(in, facts, max_entries));
            break;
        case signatures::Kind::cpio_newc:
        case signatures::Kind::cpio_crc:
        case signatures::Kind::cpio_odc:
        case signatures::Kind::cpio_bin_le:
        case signatures::Kind::cpio_bin_be:
            facts.format = Format::cpio;
            VARLO_CHECK(walk_cpio(in, facts, max_entries));
            break;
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
