#include "core/formats/system/headers/rar.h"

#include <algorithm>
#include <span>
#include <string>

#include "core/base/util.h"
#include "core/formats/system/headers/fields.h"

namespace varlo::facts {

namespace {

// An entry's kind as libarchive takes it: by a Unix host's mode, or by the
// folder bit of other hosts' attributes; the header's own folder flag does
// not count. A file type Unix does not have makes no file either: the entry
// is skipped as a special file, the data its header carries held to its
// CRC. A mode without a file type is no entry libarchive's stream can hold:
// it is carried as the folder flag says, else as a file.
Kind rar_kind(bool unix_host, std::uint32_t attributes, bool folder_flag) {
    if (!unix_host) return (attributes & 0x10) ? Kind::dir : Kind::file;
    const std::uint32_t type = attributes & 0170000;
    if (type == 0) return folder_flag ? Kind::dir : Kind::file;
    const Kind kind = kind_of_mode(attributes);
    if (kind == Kind::file && type != 0100000) return Kind::special;
    return kind;
}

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
                 ? name_from(rar4_unicode_name(r.name), true)
                 : name_from({reinterpret_cast<const char*>(r.name.data()), r.name.size()}, true);
    // Unix, Mac OS and BeOS keep a Unix mode.
    e.kind = rar_kind(r.host == 3 || r.host == 4 || r.host == 5, r.attributes,
                      (flags & RAR4_DIRECTORY) == RAR4_DIRECTORY);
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

}  // namespace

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

namespace {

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
constexpr std::uint64_t RAR5_RECORD_VERSION = 0x04;
constexpr std::uint64_t RAR5_RECORD_REDIRECTION = 0x05;

// A file header's extra records: whether the data is encrypted, whether
// the entry only refers to another (a link, junction or copy), and the
// file's version, which libarchive puts after its name (";2").
void read_rar5_extra(std::span<const std::uint8_t> area, Entry& e) {
    Fields f(area);
    while (f.ok() && f.left() > 0) {
        const std::uint64_t size = f.vint();
        Fields record(f.take(size));
        if (!f.ok() || size == 0) return;
        const std::uint64_t type = record.vint();
        if (type == RAR5_RECORD_ENCRYPTION) e.encrypted = true;
        if (type == RAR5_RECORD_REDIRECTION) e.kind = Kind::link;
        if (type == RAR5_RECORD_VERSION) {
            record.vint();  // its flags
            const std::uint64_t version = record.vint();
            if (record.ok()) e.name += ";" + std::to_string(version);
        }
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
    e.name = name_from({reinterpret_cast<const char*>(name.data()), name.size()}, false);
    e.size_known = !(file_flags & RAR5_FILE_SIZE_UNKNOWN);
    e.kind = rar_kind(host == RAR5_HOST_UNIX, static_cast<std::uint32_t>(attributes),
                      (file_flags & RAR5_FILE_DIRECTORY) != 0);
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

}  // namespace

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

}  // namespace varlo::facts
