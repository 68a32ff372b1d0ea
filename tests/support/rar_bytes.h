// RAR 4 and RAR 5 archives built byte by byte from the published format
// notes (no Debian tool writes RAR), for entries the system tar path must
// meet: sizes beyond the data, wrong CRC-32s, entries without a file type
// or a name, encrypted data and headers, damaged headers. Header CRCs are
// computed here with zlib, apart from the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace varlo::test {

inline std::uint32_t rar_crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline void rar_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void rar_vint(std::string& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

// One entry, its fields set by name: RarEntry("a.txt", data).claims(n).
struct RarEntry {
    RarEntry(std::string entry_name, std::string entry_data = {})
        : name(std::move(entry_name)), data(std::move(entry_data)) {}

    RarEntry& claims(std::uint64_t unpacked) {
        size = unpacked;
        return *this;
    }
    RarEntry& with_crc(std::uint32_t value) {
        crc = value;
        return *this;
    }
    // A Unix mode (RAR 4 host 3, RAR 5 host 1), or any other host's attributes.
    RarEntry& unix_mode(std::uint32_t mode, bool five) { return from_host(five ? 1 : 3, mode); }
    RarEntry& from_host(std::uint8_t h, std::uint32_t attrs) {
        host = h;
        attributes = attrs;
        return *this;
    }
    RarEntry& as_directory() {
        directory = true;
        attributes = 0x10;
        return *this;
    }
    RarEntry& sealed() {
        encrypted = true;
        return *this;
    }
    RarEntry& packed() {
        compressed = true;
        return *this;
    }
    RarEntry& unicode_name() {
        unicode = true;
        return *this;
    }
    // Its data goes on from the previous volume (1) or into the next (2).
    RarEntry& split_from(std::uint8_t where) {
        split = where;
        return *this;
    }
    // RAR 5: the size of the data area its header claims.
    RarEntry& claims_data(std::uint64_t bytes) {
        data_area = bytes;
        return *this;
    }
    RarEntry& damaged_header() {
        bad_header_crc = true;
        return *this;
    }
    // RAR 5: no CRC-32 of the data in the header.
    RarEntry& without_crc() {
        crc_field = false;
        return *this;
    }
    // RAR 5: the file's version (a record of the extra area).
    RarEntry& file_version(std::uint64_t v) {
        version = v;
        return *this;
    }

    std::string name;                   // as stored (RAR 4: the raw name field)
    std::string data;                   // the packed bytes as the archive holds them
    std::optional<std::uint64_t> size;  // the unpacked size claimed; none: data's length
    std::optional<std::uint32_t> crc;   // none: the CRC-32 of data
    std::optional<std::uint64_t> data_area;  // RAR 5; none: data's length
    std::uint8_t host = 0;              // RAR 4: 0 MS-DOS, 3 Unix; RAR 5: 0 Windows, 1 Unix
    std::uint32_t attributes = 0x20;    // Windows attributes or a Unix mode
    bool directory = false;
    bool encrypted = false;
    bool compressed = false;  // method "best" rather than stored
    bool unicode = false;     // RAR 4: the name field holds the Unicode form
    bool bad_header_crc = false;
    bool crc_field = true;  // RAR 5
    std::uint8_t split = 0;
    std::optional<std::uint64_t> version;  // RAR 5
};

// RAR 4: marker, main header, the file headers each with its data, end.
inline std::string rar4(const std::vector<RarEntry>& entries, std::uint16_t main_flags = 0) {
    const auto block = [](const std::string& body, bool bad = false) {  // from HEAD_TYPE on
        std::string b;
        rar_le(b, (rar_crc(body) & 0xFFFF) ^ (bad ? 0x5555 : 0), 2);
        return b + body;
    };
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string main;
    main.push_back(0x73);
    rar_le(main, main_flags, 2);
    rar_le(main, 13, 2);
    rar_le(main, 0, 6);
    out += block(main);
    for (const RarEntry& e : entries) {
        const std::uint64_t size = e.size.value_or(e.data.size());
        const std::uint64_t packed = e.data.size();
        const bool large = size > 0xFFFFFFFFu || packed > 0xFFFFFFFFu;
        std::uint16_t flags = 0x8000;
        if (e.encrypted) flags |= 0x0004;
        if (e.directory) flags |= 0x00E0;
        if (large) flags |= 0x0100;
        if (e.unicode) flags |= 0x0200;
        flags |= e.split;  // 0x01: from the previous volume, 0x02: into the next
        std::string file;
        file.push_back(0x74);
        rar_le(file, flags, 2);
        rar_le(file, 32 + (large ? 8 : 0) + e.name.size(), 2);
        rar_le(file, packed & 0xFFFFFFFFu, 4);
        rar_le(file, size & 0xFFFFFFFFu, 4);
        file.push_back(static_cast<char>(e.host));
        rar_le(file, e.crc.value_or(rar_crc(e.data)), 4);
        rar_le(file, 0x5A210000, 4);  // 2025-01-01 00:00 in DOS form
        file.push_back(20);           // version 2.0
        file.push_back(e.compressed ? 0x35 : 0x30);
        rar_le(file, e.name.size(), 2);
        rar_le(file, e.attributes, 4);
        if (large) {
            rar_le(file, packed >> 32, 4);
            rar_le(file, size >> 32, 4);
        }
        file += e.name;
        out += block(file, e.bad_header_crc) + e.data;
    }
    std::string end;
    end.push_back(0x7B);
    rar_le(end, 0x4000, 2);
    rar_le(end, 7, 2);
    return out + block(end);
}

// RAR 5: signature, main header, the file headers each with its data, end.
// `encrypted_headers`: an archive encryption header follows the main one.
inline std::string rar5(const std::vector<RarEntry>& entries, bool encrypted_headers = false) {
    const auto block = [](const std::string& fields, bool bad = false) {  // from the type on
        std::string sized;
        rar_vint(sized, fields.size());
        sized += fields;
        std::string b;
        rar_le(b, rar_crc(sized) ^ (bad ? 0x55555555u : 0u), 4);
        return b + sized;
    };
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    std::string main;
    rar_vint(main, 1);  // main archive header
    rar_vint(main, 0);  // header flags
    rar_vint(main, 0);  // archive flags
    out += block(main);
    if (encrypted_headers) {
        std::string crypt;
        rar_vint(crypt, 4);
        rar_vint(crypt, 0);
        rar_vint(crypt, 0);  // AES-256
        rar_vint(crypt, 0);  // no password check
        crypt.push_back(15);
        crypt += std::string(16, 's');
        return out + block(crypt);
    }
    for (const RarEntry& e : entries) {
        std::string extra;
        if (e.encrypted) {
            std::string record;
            rar_vint(record, 0x01);  // file encryption
            rar_vint(record, 0);     // AES-256
            rar_vint(record, 0);     // flags
            record.push_back(15);    // KDF count
            record += std::string(16, 's') + std::string(16, 'i');
            rar_vint(extra, record.size());
            extra += record;
        }
        if (e.version) {
            std::string record;
            rar_vint(record, 0x04);  // file version
            rar_vint(record, 0);     // flags
            rar_vint(record, *e.version);
            rar_vint(extra, record.size());
            extra += record;
        }
        std::string file;
        rar_vint(file, 2);  // file header
        // A data area (and an extra area); 0x08, 0x10: split as in RAR 4 (<< 3).
        rar_vint(file, 0x02 | (extra.empty() ? 0 : 0x01) | (e.split << 3));
        if (!extra.empty()) rar_vint(file, extra.size());
        rar_vint(file, e.data_area.value_or(e.data.size()));
        rar_vint(file, (e.crc_field ? 0x04 : 0) | (e.directory ? 0x01 : 0));  // CRC32 present
        rar_vint(file, e.size.value_or(e.data.size()));
        rar_vint(file, e.attributes);
        if (e.crc_field) rar_le(file, e.crc.value_or(rar_crc(e.data)), 4);
        rar_vint(file, e.compressed ? (3u << 7) : 0);  // version 0, method
        rar_vint(file, e.host);
        rar_vint(file, e.name.size());
        file += e.name + extra;
        out += block(file, e.bad_header_crc) + e.data;
    }
    std::string end;
    rar_vint(end, 5);
    rar_vint(end, 0);
    rar_vint(end, 0);
    return out + block(end);
}

// A RAR 4 name field in its Unicode form: the ASCII bytes, a zero, the high
// byte 0, then every character as a full 16-bit unit (flag 2).
inline std::string rar4_unicode_field(const std::u16string& text, const std::string& ascii) {
    std::string out = ascii;
    out.push_back('\0');
    out.push_back('\0');  // high byte
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, text.size() - i);
        std::uint8_t flags = 0;
        for (std::size_t k = 0; k < 4; ++k)
            flags = static_cast<std::uint8_t>((flags << 2) | (k < n ? 2 : 0));
        out.push_back(static_cast<char>(flags));
        for (std::size_t k = 0; k < n; ++k) rar_le(out, text[i + k], 2);
    }
    return out;
}

// The same archive as the first volume of a series: the main header says
// it is a volume (RAR 4: the first one) and the end block that another
// follows. Only the flags and the two header CRCs change.
inline std::string first_volume(std::string rar) {
    const auto put_crc16 = [&](std::size_t at, std::size_t length) {
        const std::uint32_t crc = rar_crc(rar.substr(at + 2, length - 2)) & 0xFFFF;
        rar[at] = static_cast<char>(crc & 0xFF);
        rar[at + 1] = static_cast<char>(crc >> 8);
    };
    const auto put_crc32 = [&](std::size_t at, std::size_t length) {
        std::string crc;
        rar_le(crc, rar_crc(rar.substr(at + 4, length - 4)), 4);
        rar.replace(at, 4, crc);
    };
    if (rar[6] == '\x00') {  // RAR 4: a 13-byte main block, a 7-byte end block
        const std::size_t end = rar.size() - 7;
        rar[7 + 3] = static_cast<char>(rar[7 + 3] | 0x01);  // MHD_VOLUME
        rar[7 + 4] = static_cast<char>(rar[7 + 4] | 0x01);  // MHD_FIRSTVOLUME
        put_crc16(7, 13);
        rar[end + 3] = static_cast<char>(rar[end + 3] | 0x01);  // another volume follows
        put_crc16(end, 7);
    } else {  // RAR 5: CRC, size, type, header flags, then the archive's or end's flags
        const std::size_t end = rar.size() - 8;
        rar[8 + 7] = 0x01;  // a volume
        put_crc32(8, 8);
        rar[end + 7] = 0x01;  // not the last volume
        put_crc32(end, 8);
    }
    return rar;
}

// A RAR 5 a fuzzer made (307 bytes): its one file header is three bytes
// long, shorter than its flags need (they promise an extra area and more),
// and what follows is no header. bsdtar lists one entry from it, of no name
// and no kind, 32 bytes long, and fails to decode its data.
inline std::string rar5_short_file_header() {
    static constexpr char HEX[] =
        "526172211a07010053802af40302e7220210202020800b010420202020202081"
        "24ffb8aa48205a6970494914362d00fa9832710402dee70dff202020202000ff"
        "200000000000000000000000000000000000000000007fff0000000000000074"
        "5d20203e5dff20ff202020202020202020202020202020202020202020202020"
        "2020ff202020202020202020ff20202020202020202020202020202020202020"
        "20202020202020ff202020202020202020ff2020202020202020202020202020"
        "202020202020202020202020ff202020202020202020ff202020202020202020"
        "2020202020202020202020202020202020ff202020202020202020ff20202020"
        "20202020202020202020202020202020202020202020ff202020202020202020"
        "ff202020202020202020202020202020202020";
    std::string out;
    for (std::size_t i = 0; i + 1 < sizeof HEX; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(HEX + i, 2), nullptr, 16)));
    return out;
}

}  // namespace varlo::test
