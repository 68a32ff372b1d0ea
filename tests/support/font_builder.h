// Builds small TrueType files for the font reader's tests: only the tables
// the report reads, each field chosen by the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varlo::test {

// Copied into an "OS/2" table only when FontSpec::os2 is set.
struct Os2Spec {
    std::uint16_t version = 4;
    std::uint16_t length = 96;  // bytes of the table (fields past it are cut off)
    std::uint16_t fs_selection = 0;
    std::int16_t typo_ascender = 0;
    std::int16_t typo_descender = 0;
    std::uint16_t win_ascent = 0;
    std::uint16_t win_descent = 0;
};

// The defaults describe a font of three glyphs with no characters mapped. Glyph numbers in chars
// are written as given, without a check against the glyph count.
struct FontSpec {
    std::uint16_t units_per_em = 1000;
    std::int16_t x_min = -50, y_min = -200, x_max = 1000, y_max = 900;
    std::int16_t ascender = 800, descender = -200;
    std::map<char32_t, std::uint16_t> chars = {};  // character -> glyph
    std::vector<std::uint16_t> advances{500, 600, 700};  // one long metric per glyph
    std::uint16_t glyph_count = 0;                       // 0: as many as advances
    std::optional<Os2Spec> os2 = std::nullopt;
    std::set<std::string> omit = {};  // tags of tables left out
};

namespace font_detail {

// TrueType numbers are big-endian, so the high byte goes first; bits above the low 16 are dropped.
inline void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// Overwrites in place, so b must already hold at least at + 2 bytes.
inline void set16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Writes the mapping twice: format 4 for 16-bit characters and format 12 for all of them. The
// map's ascending order gives both the sorted codes they require.
inline std::vector<std::uint8_t> cmap_table(const std::map<char32_t, std::uint16_t>& chars) {
    // Format 4: one segment per BMP character and the closing 0xFFFF segment.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> bmp;
    // 0xFFFF is left to the closing segment, and larger characters appear only in format 12.
    for (auto [c, g] : chars)
        if (c < 0xFFFF) bmp.emplace_back(static_cast<std::uint16_t>(c), g);
    const std::size_t segs = bmp.size() + 1;
    std::vector<std::uint8_t> f4;
    put16(f4, 4);
    put16(f4, 0);  // length, set below
    put16(f4, 0);
    put16(f4, static_cast<std::uint32_t>(segs * 2));
    put16(f4, 0);
    put16(f4, 0);
    put16(f4, 0);
    // End codes come before start codes; with one character per segment both lists are the same.
    for (auto [c, g] : bmp) put16(f4, c);
    put16(f4, 0xFFFF);
    put16(f4, 0);  // reserved
    for (auto [c, g] : bmp) put16(f4, c);
    put16(f4, 0xFFFF);
    // The delta is added to the character modulo 65536. For 'A' (65) and glyph 1 it is 0xFFC0, and
    // 65 + 0xFFC0 = 0x10001, which wraps to 1.
    for (auto [c, g] : bmp) put16(f4, static_cast<std::uint16_t>(g - c));
    // Delta 1 wraps 0xFFFF to glyph 0, the missing glyph.
    put16(f4, 1);
    // Zero range offsets make a reader take the glyph from the delta alone.
    for (std::size_t i = 0; i < segs; ++i) put16(f4, 0);
    set16(f4, 2, static_cast<std::uint32_t>(f4.size()));

    std::vector<std::uint8_t> f12;
    put16(f12, 12);
    put16(f12, 0);
    // A 16-byte header and 12 bytes per group: two characters give 40.
    put32(f12, static_cast<std::uint32_t>(16 + 12 * chars.size()));
    put32(f12, 0);
    put32(f12, static_cast<std::uint32_t>(chars.size()));
    for (auto [c, g] : chars) {
        put32(f12, c);
        put32(f12, c);
        put32(f12, g);
    }

    std::vector<std::uint8_t> t;
    put16(t, 0);
    put16(t, 2);
    put16(t, 3);
    put16(t, 1);
    // Offsets count from the start of the cmap table: 4 header bytes and two 8-byte records put
    // format 4 at 20, with format 12 right behind it.
    put32(t, 4 + 16);
    put16(t, 3);
    put16(t, 10);
    put32(t, static_cast<std::uint32_t>(4 + 16 + f4.size()));
    t.insert(t.end(), f4.begin(), f4.end());
    t.insert(t.end(), f12.begin(), f12.end());
    return t;
}

}  // namespace font_detail

// Collects the tables first, drops the omitted ones, then writes the directory and the data in the
// same order.
inline std::vector<std::uint8_t> build_font(const FontSpec& s) {
    using namespace font_detail;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> tables;

    std::vector<std::uint8_t> head(54, 0);
    set16(head, 0, 1);
    set16(head, 18, s.units_per_em);
    // The casts keep the two's-complement bits of negative values: -200 is stored as 0xFF38.
    set16(head, 36, static_cast<std::uint16_t>(s.x_min));
    set16(head, 38, static_cast<std::uint16_t>(s.y_min));
    set16(head, 40, static_cast<std::uint16_t>(s.x_max));
    set16(head, 42, static_cast<std::uint16_t>(s.y_max));
    tables.emplace_back("head", head);

    std::vector<std::uint8_t> hhea(36, 0);
    set16(hhea, 0, 1);
    set16(hhea, 4, static_cast<std::uint16_t>(s.ascender));
    set16(hhea, 6, static_cast<std::uint16_t>(s.descender));
    // Must equal the number of advance and side bearing pairs written to hmtx below.
    set16(hhea, 34, static_cast<std::uint32_t>(s.advances.size()));
    tables.emplace_back("hhea", hhea);

    std::vector<std::uint8_t> maxp;
    // Version 0.5 of maxp, which holds nothing but the glyph count.
    put32(maxp, 0x00005000);
    put16(maxp, s.glyph_count ? s.glyph_count : static_cast<std::uint32_t>(s.advances.size()));
    tables.emplace_back("maxp", maxp);

    tables.emplace_back("cmap", cmap_table(s.chars));

    std::vector<std::uint8_t> hmtx;
    for (std::uint16_t a : s.advances) {
        put16(hmtx, a);
        put16(hmtx, 0);
    }
    tables.emplace_back("hmtx", hmtx);

    if (s.os2) {
        std::vector<std::uint8_t> os2(96, 0);
        set16(os2, 0, s.os2->version);
        set16(os2, 62, s.os2->fs_selection);
        set16(os2, 68, static_cast<std::uint16_t>(s.os2->typo_ascender));
        set16(os2, 70, static_cast<std::uint16_t>(s.os2->typo_descender));
        set16(os2, 74, s.os2->win_ascent);
        set16(os2, 76, s.os2->win_descent);
        // Cut only after all fields are set, so set16 stays in range: length 70 ends right after
        // typo_ascender. Above 96 it appends zeros.
        os2.resize(s.os2->length);
        tables.emplace_back("OS/2", os2);
    }
    // Done before the directory is written, so its count and offsets cover only the tables kept.
    std::erase_if(tables, [&](const auto& t) { return s.omit.contains(t.first); });

    std::vector<std::uint8_t> out;
    put32(out, 0x00010000);
    put16(out, static_cast<std::uint32_t>(tables.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Data starts after the 12-byte header and 16 bytes per table: five tables give 92.
    std::size_t offset = 12 + 16 * tables.size();
    for (const auto& [name, data] : tables) {
        for (char ch : name) out.push_back(static_cast<std::uint8_t>(ch));
        put32(out, 0);  // checksum: not read
        put32(out, static_cast<std::uint32_t>(offset));
        put32(out, static_cast<std::uint32_t>(data.size()));
        // Rounds up to four bytes, so maxp's 6 take 8. The padding in the loop below must match,
        // or later offsets would miss their tables.
        offset += (data.size() + 3) & ~std::size_t{3};
    }
    for (const auto& [name, data] : tables) {
        out.insert(out.end(), data.begin(), data.end());
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

// A collection holding the font as its only face (at offset 16, its table
// offsets moved to count from the collection's start).
inline std::vector<std::uint8_t> as_collection(const std::vector<std::uint8_t>& font) {
    std::vector<std::uint8_t> out = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
    out.insert(out.end(), font.begin(), font.end());
    // The table count sits in bytes 4 and 5 of the font's header.
    const std::size_t tables = static_cast<std::size_t>(font[4]) << 8 | font[5];
    for (std::size_t i = 0; i < tables; ++i) {
        // Skips the collection header, the font header, earlier records, then tag and checksum: 36
        // for the first table.
        const std::size_t at = 16 + 12 + 16 * i + 8;
        const std::uint32_t off = static_cast<std::uint32_t>(out[at]) << 24 |
                                  static_cast<std::uint32_t>(out[at + 1]) << 16 |
                                  static_cast<std::uint32_t>(out[at + 2]) << 8 | out[at + 3];
        // Written back in two halves; an offset of 92 becomes 108.
        font_detail::set16(out, at, (off + 16) >> 16);
        font_detail::set16(out, at + 2, (off + 16) & 0xFFFF);
    }
    return out;
}

}  // namespace varlo::test
