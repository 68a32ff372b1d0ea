#include "core/formats/system/headers/lzh.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/cp437.h"
#include "core/base/util.h"
#include "core/formats/system/headers/fields.h"
#include "core/formats/system/signatures.h"

namespace varlo::facts {

namespace {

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

// How a name's bytes are text: in no declared character set (read as the
// system reader's child reads them, byte for byte), UTF-16 (its own
// extended headers) or a Windows code page the header declares.
struct Charset {
    enum class Kind : std::uint8_t { undeclared, utf16, code_page } kind = Kind::undeclared;
    std::uint32_t code_page = 0;
};

// A name's part and its character set: the last extended header that gives
// one decides, as libarchive reads them.
struct NamePart {
    std::string bytes;
    Charset charset;
};

// What a header of any level tells beyond the common fields.
struct LzhHeader {
    NamePart file_name;    // level 0 and 1's own field, or the extended header's
    NamePart folder_name;  // its separators already "/"
    std::optional<std::uint16_t> mode;
    std::optional<std::uint32_t> unix_time;
    std::optional<std::uint16_t> crc;
    std::uint64_t data_offset = 0;
    std::uint64_t extended = 0;  // bytes of extended headers the packed size counts
    // The code page its extended header declares, whatever decides its names.
    std::optional<std::uint32_t> code_page;
};

// One extended header (its type first): the file and folder name (0xFF
// between folder names), the same in UTF-16 (0xFFFF between folder names),
// the code page of the names and the Unix mode.
void read_lzh_extra(std::span<const std::uint8_t> ext, LzhHeader& header) {
    Fields f(ext);
    const std::uint8_t type = f.u8();
    if (!f.ok()) return;
    switch (type) {
        case 0x01: header.file_name.bytes = f.text(f.left()); break;
        case 0x02: {
            std::string folder = f.text(f.left());
            std::replace(folder.begin(), folder.end(), '\xFF', '/');
            header.folder_name.bytes = folder;
            break;
        }
        case 0x44:
            header.file_name.bytes = f.text(f.left());
            header.file_name.charset.kind = Charset::Kind::utf16;
            break;
        case 0x45: {
            std::string folder = f.text(f.left());
            for (std::size_t i = 0; i + 1 < folder.size(); i += 2)
                if (folder[i] == '\xFF' && folder[i + 1] == '\xFF') {
                    folder[i] = '/';
                    folder[i + 1] = '\0';
                }
            header.folder_name.bytes = folder;
            header.folder_name.charset.kind = Charset::Kind::utf16;
            break;
        }
        case 0x46: {
            const std::uint32_t code_page = f.u32();
            if (!f.ok() || f.left() != 0) break;
            header.file_name.charset = {Charset::Kind::code_page, code_page};
            header.folder_name.charset = header.file_name.charset;
            header.code_page = code_page;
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
    header.file_name.bytes = f.text(f.u8());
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

// The text of a name's part: as libarchive gives it (`key`), and as it is
// shown. Only bytes in no declared character set differ: libarchive is
// told to read them as Latin-1 (every byte a character), while they are
// shown as bytes that are no UTF-8 are shown everywhere, each as U+FFFD.
struct NameText {
    std::string key;
    std::string shown;
};

NameText text_of(const NamePart& part) {
    switch (part.charset.kind) {
        case Charset::Kind::utf16: {
            std::vector<std::uint16_t> units(part.bytes.size() / 2);
            for (std::size_t i = 0; i < units.size(); ++i)
                units[i] = static_cast<std::uint16_t>(
                    static_cast<std::uint8_t>(part.bytes[2 * i]) |
                    (static_cast<std::uint8_t>(part.bytes[2 * i + 1]) << 8));
            std::string text = utf8_of_utf16(units);
            return {text, text};
        }
        case Charset::Kind::code_page:
            if (std::optional<std::string> text =
                    code_page_to_utf8(part.bytes, part.charset.code_page))
                return {*text, *text};
            break;
        case Charset::Kind::undeclared: break;
    }
    std::string latin1;
    for (const char c : part.bytes) append_utf8(latin1, static_cast<unsigned char>(c));
    return {std::move(latin1), utf8_lossy(part.bytes)};
}

// The entry and, where it is shown apart from how libarchive names it, how
// it is shown.
std::pair<Entry, std::optional<std::string>> lzh_entry(const LzhCommon& common,
                                                       const LzhHeader& header) {
    Entry e;
    e.size = common.size;
    e.packed = common.packed - header.extended;
    // Levels 0 and 1 keep a DOS time, 2 and 3 (and LHa for UNIX) Unix seconds.
    if (header.unix_time || common.level >= 2)
        e.modified = filetime_from_unix(header.unix_time.value_or(common.time), 0);
    else
        e.modified = filetime_from_dos_stamp(common.time);
    const NameText file = text_of(header.file_name);
    NameText name = file;
    if (!header.folder_name.bytes.empty()) {
        NameText folder = text_of(header.folder_name);
        for (std::string* part : {&folder.key, &folder.shown})
            if (!part->ends_with('/')) *part += '/';
        name = {folder.key + file.key, folder.shown + file.shown};
    }
    // As libarchive takes them: a symbolic link by its mode (LHa for UNIX
    // writes one with the folders' method), a folder by the folders'
    // method, anything else a file, whatever else its mode says.
    if (header.mode && (*header.mode & 0170000) == 0120000)
        e.kind = Kind::link;
    else if (common.method == "-lhd-")
        e.kind = Kind::dir;
    // A symbolic link keeps its target in its name: "name|target".
    if (e.kind == Kind::link) {
        name.key = name.key.substr(0, name.key.find('|'));
        name.shown = name.shown.substr(0, name.shown.find('|'));
    }
    e.name = name_from(name.key, common.level == 0);
    std::optional<std::string> shown;
    if (name.shown != name.key) shown = name_from(name.shown, common.level == 0);
    e.data_offset = header.data_offset;
    const auto method = signatures::lzh_method(common.method);
    e.stored = method && method->stored;
    if (header.crc && e.kind == Kind::file) {
        e.check = Check::crc16;
        e.crc = *header.crc;
    }
    return {std::move(e), std::move(shown)};
}

}  // namespace

Status walk_lzh(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    std::uint64_t pos = 0;
    // The code pages told so far, by number: an archive may declare a
    // different one in each of its headers.
    std::vector<bool> told(std::numeric_limits<std::uint16_t>::max() + 1);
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
        // libarchive opens a converter for every code page a header
        // declares, UTF-8 (65001) apart.
        if (const std::optional<std::uint32_t> cp = header->code_page;
            cp && converter_named(*cp) && !told[*cp]) {
            told[*cp] = true;
            facts.code_pages.push_back(*cp);
        }
        auto [entry, shown] = lzh_entry(common, *header);
        if (shown) facts.shown_names.emplace(facts.entries.size(), std::move(*shown));
        // An empty file has no data to unpack.
        if (entry.kind == Kind::file && entry.size > 0 &&
            !signatures::lzh_method(common.method)->unpacked)
            facts.unsupported_methods.emplace(facts.entries.size(), common.method);
        facts.entries.push_back(std::move(entry));
        if (!past_data(in, facts, header->data_offset, facts.entries.back().packed, pos)) return {};
    }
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
