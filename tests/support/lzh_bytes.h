// LZH archives of stored members built byte by byte from the published
// header layouts of levels 0, 1 and 2, for what jlha does not write: links
// in the "name|target" form, a Unix mode in a level 0 header, names holding
// a NUL, wrong CRCs, archives without their end mark. The CRC-16 is
// computed here, apart from the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varlo::test {

inline std::uint16_t lzh_crc16(const std::string& bytes) {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

inline void lzh_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Level 2's extended header that declares the code page of the names.
inline std::string lzh_code_page(std::uint32_t code_page) {
    std::string ext = "\x46";
    lzh_le(ext, code_page, 4);
    return ext;
}

struct LzhEntry {
    LzhEntry(std::string entry_name, std::string entry_data = {})
        : name(std::move(entry_name)), data(std::move(entry_data)) {}

    LzhEntry& with_mode(std::uint16_t unix_mode) {
        mode = unix_mode;
        return *this;
    }
    LzhEntry& with_crc(std::uint16_t value) {
        crc = value;
        return *this;
    }
    // LHa for UNIX stores folders and symbolic links with "-lhd-".
    LzhEntry& with_method(std::string id) {
        method = std::move(id);
        return *this;
    }
    // Level 2: one more extended header, its type byte first (a code page,
    // names in UTF-16).
    LzhEntry& with_header(std::string ext) {
        extra.push_back(std::move(ext));
        return *this;
    }

    std::string name;  // a link's as "name|target"; level 2: "folder/name" split in two fields
    std::string data;  // stored: -lh0-
    std::optional<std::uint16_t> mode;
    std::optional<std::uint16_t> crc;
    std::string method = "-lh0-";  // the data is stored whatever it says
    std::vector<std::string> extra;  // level 2's further extended headers
};

// Level 0: the name in the base header; a mode as LHa for UNIX puts it after
// the CRC ('U', version, Unix time, mode, user, group).
inline std::string lzh_level0(const LzhEntry& e) {
    std::string body = e.method;
    lzh_le(body, e.data.size(), 4);
    lzh_le(body, e.data.size(), 4);
    lzh_le(body, 0x5A210000, 4);  // 2025-01-01 00:00 in DOS form
    body.push_back(0x20);         // attribute
    body.push_back(0);            // level
    body.push_back(static_cast<char>(e.name.size()));
    body += e.name;
    lzh_le(body, e.crc.value_or(lzh_crc16(e.data)), 2);
    if (e.mode) {
        body += "U";
        body.push_back(0);
        lzh_le(body, 1735689600, 4);  // 2025-01-01 00:00 UTC
        lzh_le(body, *e.mode, 2);
        lzh_le(body, 0, 4);
    }
    std::uint8_t sum = 0;
    for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    std::string out;
    out.push_back(static_cast<char>(body.size()));
    out.push_back(static_cast<char>(sum));
    return out + body + e.data;
}

// Level 1: the name in the base header, the mode in an extended header the
// packed size counts.
inline std::string lzh_level1(const LzhEntry& e) {
    std::string ext;
    if (e.mode) {
        ext.push_back(0x50);
        lzh_le(ext, *e.mode, 2);
        lzh_le(ext, 0, 2);  // no further header
    }
    std::string body = e.method;
    lzh_le(body, e.data.size() + ext.size(), 4);
    lzh_le(body, e.data.size(), 4);
    lzh_le(body, 0x5A210000, 4);
    body.push_back(0x20);
    body.push_back(1);
    body.push_back(static_cast<char>(e.name.size()));
    body += e.name;
    lzh_le(body, e.crc.value_or(lzh_crc16(e.data)), 2);
    body += "U";
    lzh_le(body, ext.size(), 2);  // the first extended header's, with its own size field
    std::uint8_t sum = 0;
    for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    std::string out;
    out.push_back(static_cast<char>(body.size()));
    out.push_back(static_cast<char>(sum));
    return out + body + ext + e.data;
}

// Level 2: everything but the sizes in extended headers, the first of them
// the header's own CRC-16.
inline std::string lzh_level2(const LzhEntry& e) {
    std::vector<std::string> exts = {std::string("\x00\x00\x00", 3)};
    const std::size_t slash = e.name.rfind('/', e.name.find('|'));
    std::string folder, name = e.name;
    if (slash != std::string::npos) {
        folder = e.name.substr(0, slash + 1);
        name = e.name.substr(slash + 1);
        for (char& c : folder)
            if (c == '/') c = '\xFF';
    }
    // (An empty name leaves the name to the further headers.)
    if (!name.empty()) exts.push_back("\x01" + name);
    if (!folder.empty()) exts.push_back("\x02" + folder);
    exts.insert(exts.end(), e.extra.begin(), e.extra.end());
    if (e.mode) {
        std::string m("\x50");
        lzh_le(m, *e.mode, 2);
        exts.push_back(m);
    }
    std::string area;
    for (std::size_t i = 0; i < exts.size(); ++i) area += exts[i] + std::string(2, '\0');
    std::string head;
    lzh_le(head, 26 + area.size(), 2);
    head += e.method;
    lzh_le(head, e.data.size(), 4);
    lzh_le(head, e.data.size(), 4);
    lzh_le(head, 1735689600, 4);
    head.push_back(0x20);
    head.push_back(2);
    lzh_le(head, e.crc.value_or(lzh_crc16(e.data)), 2);
    head += "U";
    lzh_le(head, exts[0].size() + 2, 2);
    // Each extended header ends in the next one's size.
    std::size_t at = 0;
    for (std::size_t i = 0; i < exts.size(); ++i) {
        at += exts[i].size();
        const std::size_t next = i + 1 < exts.size() ? exts[i + 1].size() + 2 : 0;
        area[at] = static_cast<char>(next & 0xFF);
        area[at + 1] = static_cast<char>(next >> 8);
        at += 2;
    }
    std::string header = head + area;
    const std::uint16_t crc = lzh_crc16(header);
    header[27] = static_cast<char>(crc & 0xFF);
    header[28] = static_cast<char>(crc >> 8);
    return header + e.data;
}

// The members at `level`, then the end mark unless `end_mark` is false.
inline std::string lzh(const std::vector<LzhEntry>& entries, int level, bool end_mark = true) {
    std::string out;
    for (const LzhEntry& e : entries)
        out += level == 0 ? lzh_level0(e) : level == 1 ? lzh_level1(e) : lzh_level2(e);
    if (end_mark) out.push_back('\0');
    return out;
}

}  // namespace varlo::test
