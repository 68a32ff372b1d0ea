// The shipment report: the PDF writer, the font reader, the logos and the page.
#include "core/services/pdf_report.h"

#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "core/base/util.h"
#include "core/services/i18n.h"
#include "tests/support/font_builder.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::TempDir;

const fs::path FONT{REPORT_FONT_PATH};

// A file that cannot be opened reads as an empty vector, so a caller that compares contents sees a
// mismatch, not an exception.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Loads a fresh font for each caller. That matters because encode_text records the characters it
// draws in the font's glyph_map, so a shared font would carry entries from one test to the next. A
// load error is recorded with ADD_FAILURE, since the fatal ASSERT macros only work in functions
// returning void.
ReportFont dejavu() {
    auto font = load_report_font(FONT);
    if (!font) ADD_FAILURE() << font.error().message();
    return std::move(font).value();
}

// Values that later checks look for in the page: 1536 bytes is 1.5 * 1024 and prints as "1,5 KB",
// the 64-digit digest is split into two lines of 32, and the Polish letters need glyphs and a
// Unicode map beyond ASCII. skipped_count is left at its default, so the file row has no addition
// about skipped items.
ShipmentReportData sample_data() {
    ShipmentReportData d;
    d.archive_name = "Raport kwartalny";
    d.created_text = "2025-03-14 09:05:07 UTC+01:00";
    d.file_count = 12;
    d.total_bytes = 1536;
    d.has_password = true;
    d.encryption = "AES-256-GCM / Argon2id";
    d.computer = "STACJA-ŁÓDŹ";
    d.user = "Zażółć Gęślą";
    d.local_ip = "192.168.1.20";
    d.package_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return d;
}

// ---------------------------------------------------------------------------
// Writer.

TEST(PdfWriterTest, RealsInTheirShortestFixedForm) {
    // The text has the fewest digits that still name the same float, without an exponent and
    // without a sign on zero. 120 / 2.390625 is the height of the brand logo on the page. 3e10f
    // cannot be held exactly: floats of that size step by 2048, the nearest one is 30000001024,
    // and that is what is printed.
    const std::pair<float, const char*> cases[] = {
        {0.07f, "0.07"},         {44.0f, "44"},        {0.5f, "0.5"},
        {120.0f / 2.390625f, "50.19608"}, {-0.0f, "0"}, {-12.25f, "-12.25"},
        {1e-7f, "0.0000001"},    {3e10f, "30000001024"}, {595.0f, "595"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(pdf::format_real(value), text) << text;
    // PDF has no notation for NaN or infinity, so no text comes back and the caller has to deal
    // with it.
    EXPECT_FALSE(pdf::format_real(NAN));
    EXPECT_FALSE(pdf::format_real(INFINITY));
}

TEST(PdfWriterTest, ContentStreamText) {
    using I = std::int64_t;
    // Operands come first and the operator last, one operation to a line, with a newline between
    // operations but none after the last. Integers and whole floats print alike, and byte strings
    // become upper-case hex in angle brackets, an empty one being "<>".
    const pdf::Operation ops[] = {
        {"rg", {0.07f, 0.11f, 0.17f}},
        {"re", {0.0f, 714.0f, 595.0f, 128.0f}},
        {"f", {}},
        {"Tf", {pdf::name("F1"), 20.0f}},
        {"Tm", {I{1}, I{0}, I{0}, I{1}, 44.0f, 652.0f}},
        {"Tj", {pdf::ByteString{{0x00, 0xAB, 0x12, 0x0F}}}},
        {"Tj", {pdf::ByteString{}}},
    };
    auto text = pdf::encode_content(ops);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "0.07 0.11 0.17 rg\n0 714 595 128 re\nf\n/F1 20 Tf\n1 0 0 1 44 652 Tm\n"
              "<00AB120F> Tj\n<> Tj");

    // One operand that cannot be printed fails the whole stream; no shortened content is returned.
    const pdf::Operation bad[] = {{"Tf", {pdf::name("F1"), NAN}}};
    auto refused = pdf::encode_content(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
}

TEST(PdfWriterTest, StreamsAreCompressedOnlyWhenItPaysAndKeysKeepTheirOrder) {
    pdf::Document doc("1.7");
    const std::vector<std::uint8_t> small(30, 'a');  // deflates to 11 bytes: 11 + 19 = 30, kept
    const std::vector<std::uint8_t> large(1000, 'a');
    // Fixed pseudo-random bytes that deflate cannot shrink. x wraps modulo 2^32 and the top byte
    // is taken: the first step gives 0x41C67EA6, so the first byte is 0x41. The same bytes come
    // out on each run, which keeps the outcome of the compression choice stable.
    std::vector<std::uint8_t> noise(1000);
    std::uint32_t x = 1;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const auto n_small = doc.add_stream(pdf::Dict{{"Zeta", 1}, {"Alpha", 2}}, small);
    const auto n_large = doc.add_stream(pdf::Dict{{"Zeta", 1}, {"Alpha", 2}}, large);
    const auto n_noise = doc.add_stream(pdf::Dict{}, noise);
    // The number is handed out before its object exists, so the catalog can point to the page
    // tree; set() fills it in afterwards. serialize() fails if a reserved number is left empty.
    const auto n_pages = doc.reserve();
    const auto n_cat = doc.add(pdf::Dict{{"Type", pdf::name("Catalog")}, {"Pages", pdf::Ref{n_pages}}});
    doc.set(n_pages, pdf::Dict{{"Type", pdf::name("Pages")}, {"Kids", pdf::Array{}}, {"Count", 0}});
    const auto n_info = doc.add(pdf::Dict{{"Title", pdf::LiteralString{"a (b) \\ c"}}});
    doc.compress_streams();

    // Returns a copy of the stream as it stands after compress_streams(). std::get throws if the
    // number holds a plain object instead of a stream.
    auto stream = [&](std::uint32_t n) { return std::get<pdf::Stream>(*doc.find(n)); };
    // Length is appended after the caller's keys, which keep their order instead of being sorted.
    // Filter appears only on a stream that was really compressed, after Length.
    EXPECT_EQ(stream(n_small).dict.keys(), (std::vector<std::string>{"Zeta", "Alpha", "Length"}));
    EXPECT_EQ(stream(n_small).data, small);
    EXPECT_EQ(stream(n_noise).data, noise);
    EXPECT_EQ(stream(n_large).dict.keys(),
              (std::vector<std::string>{"Zeta", "Alpha", "Length", "Filter"}));
    EXPECT_LT(stream(n_large).data.size(), 100u);
    // Length has to be rewritten to the compressed size, 1000 no longer being true; a reader uses
    // it to find the end of the data.
    EXPECT_EQ(*stream(n_large).dict.get("Length")->get<std::int64_t>(),
              static_cast<std::int64_t>(stream(n_large).data.size()));

    auto bytes = doc.serialize(pdf::Ref{n_cat}, pdf::Ref{n_info});
    ASSERT_TRUE(bytes);
    const std::string text = as_text(*bytes);
    EXPECT_EQ(text.rfind("%PDF-1.7\n", 0), 0u);
    EXPECT_NE(text.find("<< /Zeta 1 /Alpha 2 /Length 30 >>"), std::string::npos);
    // Parentheses and backslashes inside a literal string get a backslash in front, or an
    // unbalanced one would end the string early.
    EXPECT_NE(text.find("/Title (a \\(b\\) \\\\ c)"), std::string::npos);

    // libqpdf reads it back: the inflated stream and the cross references.
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto data = q.getObjectByID(static_cast<int>(n_large), 0).getStreamData(qpdf_dl_generalized);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
              std::string(1000, 'a'));
    EXPECT_EQ(q.getRoot().getKey("/Type").getName(), "/Catalog");
    // qpdf repairs a damaged cross-reference table and only warns about it, so an empty warning
    // list is what shows that the written offsets are right.
    EXPECT_TRUE(q.getWarnings().empty());
}

// The hole is used as the info reference, so writing the file anyway would leave a reference to an
// object that does not exist. The result is an io error.
TEST(PdfWriterTest, AReservedNumberNeverFilledFailsToSerialise) {
    pdf::Document doc("1.7");
    const auto hole = doc.reserve();
    const auto cat = doc.add(pdf::Dict{});
    auto bytes = doc.serialize(pdf::Ref{cat}, pdf::Ref{hole});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ErrorKind::io);
}

// ---------------------------------------------------------------------------
// Font.

TEST(ReportFontTest, ReadsTheBuildFont) {
    ReportFont f = dejavu();
    EXPECT_EQ(f.units_per_em, 2048);
    EXPECT_GT(f.ascender, 0);
    EXPECT_LT(f.descender, 0);
    EXPECT_LT(f.x_min, 0);
    // Glyph 0 is the font's "missing character" glyph, so any other number means the character is
    // covered.
    for (char32_t c : {U'A', U'ł', U'Ż', U'ё', U'€', U' '}) EXPECT_NE(f.glyph_of(c), 0) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(f.glyph_of(U'\u4E2D'), 0);  // no CJK in the font
    // Every digit of a tabular font is as wide as every other.
    const float digits = text_width(f, "0123456789", 11);
    EXPECT_FLOAT_EQ(digits, 10 * text_width(f, "5", 11));
    // Widths simply add up, with no kerning between neighbours. Fitting long texts to the page
    // depends on this sum.
    EXPECT_FLOAT_EQ(text_width(f, "AB", 20), text_width(f, "A", 20) + text_width(f, "B", 20));
    EXPECT_EQ(text_width(f, "", 20), 0);
}

// Starts from a font that parses, damages one thing at a time in a copy and expects a fault name
// for it. Checking first that the undamaged font is accepted shows that each edit is the cause of
// its refusal.
TEST(ReportFontTest, FaultsOfBrokenFiles) {
    const std::vector<std::uint8_t> good = test::build_font({});
    ASSERT_TRUE(parse_report_font(good));
    auto with = [&](auto change) {
        std::vector<std::uint8_t> b = good;
        change(b);
        return b;
    };
    // Finds a table's record in the font directory. The 12-byte header holds the table count in
    // bytes 4 and 5, of which the low one is enough here, and is followed by 16-byte records: tag,
    // checksum, offset and length, four bytes each. The third record therefore starts at 12 + 16 *
    // 2 = 44. An unknown tag gives 0.
    auto table_record = [&](const std::vector<std::uint8_t>& b, std::string_view tag) {
        for (std::size_t i = 0; i < b[5]; ++i)
            if (std::string_view(reinterpret_cast<const char*>(&b[12 + 16 * i]), 4) == tag)
                return 12 + 16 * i;
        return std::size_t{0};
    };
    // Spoiling the first letter of the tag hides the table from the reader while its data stays in
    // place.
    auto rename = [&](std::string_view tag) {
        return with([&](auto& b) { b[table_record(b, tag)] = 'x'; });
    };
    // Here 'A' is glyph 2, so a lookup that returns 2 further down shows that the face inside the
    // collection was really read.
    const std::vector<std::uint8_t> collection =
        test::as_collection(test::build_font({.chars = {{U'A', 2}}}));
    // The last four bytes of this header are the face count, here zero, so there is no first face
    // to pick.
    std::vector<std::uint8_t> empty_collection = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0};
    // One face is announced, at offset 0x0000FF00 = 65280, far past the 16 bytes of the file.
    std::vector<std::uint8_t> collection_past_end = {'t', 't', 'c', 'f', 0, 1, 0, 0,
                                                     0,   0,   0,   1,   0, 0, 0xFF, 0};
    const std::string text = "To nie jest czcionka, tylko zwykly plik tekstowy.\n";

    // Numbers are big-endian, so in a table record +8 is the top byte of the offset and +12 that
    // of the length; 0x7F there points about two billion bytes on. +15 is the low byte of the
    // length, and a head table of 20 bytes instead of 54 counts as absent. Forty bytes of a good
    // file end inside the second directory record: 12 + 16 + 12. A zero em size or glyph count is
    // reported like a missing table.
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"UnknownMagic", {}},
        {"UnknownMagic", {0, 1, 0}},
        {"UnknownMagic", std::vector<std::uint8_t>(text.begin(), text.end())},
        {"UnknownMagic", with([](auto& b) { b[0] = 'w'; b[1] = 'O'; b[2] = 'F'; b[3] = 'F'; })},
        {"FaceIndexOutOfBounds", empty_collection},
        {"MalformedFont", collection_past_end},
        {"MalformedFont", std::vector<std::uint8_t>(good.begin(), good.begin() + 40)},
        {"MalformedFont", with([&](auto& b) { b[table_record(b, "cmap") + 8] = 0x7F; })},
        {"MalformedFont", with([&](auto& b) { b[table_record(b, "head") + 12] = 0x7F; })},
        {"NoHeadTable", rename("head")},
        {"NoHeadTable", with([&](auto& b) { b[table_record(b, "head") + 15] = 20; })},
        {"NoHeadTable", test::build_font({.units_per_em = 0})},
        {"NoHheaTable", rename("hhea")},
        {"NoMaxpTable", rename("maxp")},
        {"NoMaxpTable", test::build_font({.advances = {}, .glyph_count = 0})},
    };
    for (const auto& [fault, bytes] : cases) {
        auto r = parse_report_font(bytes);
        ASSERT_FALSE(r) << fault;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        // The fault name goes into the detail text; the error kind is the same for each of these
        // cases.
        EXPECT_EQ(r.error().detail_text(), std::string("PDF font: ") + fault);
    }

    // The first face of a collection serves.
    auto face = parse_report_font(collection);
    ASSERT_TRUE(face) << face.error().message();
    EXPECT_EQ(face->units_per_em, 1000);
    EXPECT_EQ(face->glyph_of(U'A'), 2);
    EXPECT_EQ(face->advance_of(2), 700);
    // Without a character map or metrics every character is glyph 0 of width 0.
    auto bare = parse_report_font(test::build_font({.omit = {"cmap", "hmtx"}}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->glyph_of(U'A'), 0);
    EXPECT_EQ(text_width(*bare, "AAA", 12), 0);
}

// Pins which of three pairs of metrics is used. The typographic pair wins if OS/2 is version 4,
// long enough and has the flag 0x80 set. Otherwise the hhea pair is used, unless it is zero; then
// the typographic pair, and after that the Windows pair, are tried in turn. The Windows descent is
// stored as a positive number, so 300 becomes -300.
TEST(ReportFontTest, AscenderAndDescenderRule) {
    using test::Os2Spec;
    struct Case {
        const char* what;
        std::int16_t hhea_asc, hhea_desc;
        std::optional<Os2Spec> os2;
        std::int16_t asc, desc;
    };
    const Os2Spec typo{.version = 4, .fs_selection = 0x80, .typo_ascender = 750,
                       .typo_descender = -250, .win_ascent = 900, .win_descent = 300};
    Os2Spec typo_v3 = typo;
    typo_v3.version = 3;
    Os2Spec typo_short = typo;
    // The flag word takes bytes 62 and 63 of the table, so 63 bytes cut it in half and it cannot
    // be read.
    typo_short.length = 63;
    Os2Spec no_typo = typo;
    no_typo.fs_selection = 0;
    Os2Spec win_only = no_typo;
    win_only.typo_ascender = 0;
    win_only.typo_descender = 0;
    Os2Spec cut = win_only;
    // Windows ascent starts at byte 74, right where this table ends. The typographic fields at 68
    // to 71 are still inside, but are zero here.
    cut.length = 74;  // win ascent and descent past the end
    const Case cases[] = {
        {"typographic metrics asked for", 800, -200, typo, 750, -250},
        {"version 3 ignores the flag", 800, -200, typo_v3, 800, -200},
        {"table too short for the flag", 800, -200, typo_short, 800, -200},
        {"no flag", 800, -200, no_typo, 800, -200},
        {"zero header values take typographic ones", 0, 0, no_typo, 750, -250},
        {"then the Windows ones", 0, 0, win_only, 900, -300},
        {"fields past a short table read 0", 0, 0, cut, 0, 0},
        {"no OS/2 keeps the header's zeros", 0, 0, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        auto f = parse_report_font(
            test::build_font({.ascender = c.hhea_asc, .descender = c.hhea_desc, .os2 = c.os2}));
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(f->ascender, c.asc) << c.what;
        EXPECT_EQ(f->descender, c.desc) << c.what;
    }
}

TEST(ReportFontTest, GlyphsWidthsAndTheUnicodeMap) {
    // Glyph 1 serves both 'A' and U+0391; 'B' is glyph 2; U+1F600 glyph 3 via format 12.
    auto parsed = parse_report_font(test::build_font({
        .units_per_em = 2000,
        .chars = {{U' ', 4}, {U'A', 1}, {U'B', 2}, {U'\u0391', 1}, {U'\U0001F600', 3}},
        .advances = {100, 1000, 1200, 800, 500},
    }));
    ASSERT_TRUE(parsed);
    ReportFont f = std::move(parsed).value();
    EXPECT_EQ(f.glyph_of(U'\U0001F600'), 3);
    // Advances are in font units: (1000 + 1200) / 2000 * 10 = 11 points.
    EXPECT_FLOAT_EQ(text_width(f, "AB", 10), (1000 + 1200) / 2000.0f * 10);
    // A tab is measured as itself (no glyph, width of glyph 0) but drawn as a space.
    EXPECT_FLOAT_EQ(text_width(f, "\t", 10), 100 / 2000.0f * 10);

    // A glyph becomes two bytes, high byte first. The tab comes out as glyph 4, the space, and is
    // also recorded as a space in glyph_map.
    EXPECT_EQ(encode_text(f, "A\tB"), (std::vector<std::uint8_t>{0, 1, 0, 4, 0, 2}));
    // These calls build on the previous one, since glyph_map grows with each text. U+0391 takes
    // over glyph 1 from 'A'. U+00A0 and the last letter are not in the font, so both give glyph 0,
    // where the later letter stays.
    EXPECT_EQ(encode_text(f, "\u0391\u00A0\U0001F600Ż"),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 3, 0, 0}));
    EXPECT_EQ(encode_text(f, ""), std::vector<std::uint8_t>{});
    // The later character wins a shared glyph; glyph 0 keeps the last one drawn.
    const std::map<std::uint16_t, char32_t> expected = {
        {0, U'Ż'}, {1, U'\u0391'}, {2, U'B'}, {3, U'\U0001F600'}, {4, U' '}};
    EXPECT_EQ(f.glyph_map, expected);

    const std::string cmap = to_unicode_cmap(f.glyph_map);
    // The code on the left is the glyph number and on the right is UTF-16. A character above
    // U+FFFF needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose top bits give 0xD800 + 0x3D
    // and whose low ten bits give 0xDC00 + 0x200.
    EXPECT_NE(cmap.find("5 beginbfchar\n<0000> <017B>\n<0001> <0391>\n<0002> <0042>\n"
                        "<0003> <D83DDE00>\n<0004> <0020>\nendbfchar\n"),
              std::string::npos);

    pdf::Document doc("1.7");
    const std::uint32_t type0 = embed_report_font(f, doc, "Testowa");
    // Embedding adds five objects and returns the number of the last. In an empty document these
    // are 1 to 5, which the lookups of 4 and 2 below depend on.
    EXPECT_EQ(type0, 5u);
    const auto& descendant = std::get<pdf::Object>(*doc.find(4)).get<pdf::Dict>();
    ASSERT_TRUE(descendant);
    const auto* w = descendant->get("W")->get<pdf::Array>();
    // W holds pairs of a glyph number and a one-element width list, so the five used glyphs take
    // ten entries. Entry 6 is glyph 3 and entry 7 its width in thousandths of the em: 800 * 1000 /
    // 2000 = 400.
    ASSERT_EQ(w->size(), 10u);
    EXPECT_EQ(*(*w)[6].get<std::int64_t>(), 3);
    EXPECT_FLOAT_EQ(*(*(*w)[7].get<pdf::Array>())[0].get<float>(), 400.0f);
    const auto& descriptor = *std::get<pdf::Object>(*doc.find(2)).get<pdf::Dict>();
    EXPECT_EQ(descriptor.keys(),
              (std::vector<std::string>{"Type", "FontName", "Flags", "FontBBox", "ItalicAngle",
                                        "Ascent", "Descent", "CapHeight", "StemV", "FontFile2"}));
    EXPECT_FLOAT_EQ(*descriptor.get("Ascent")->get<float>(), 400.0f);
    EXPECT_EQ(descriptor.get("FontName")->get<pdf::Name>()->text, "Testowa");
}

// Walks the sizes around the limit of 80 entries to a block: 0 gives no block, 80 gives one, 81
// gives 80 and 1, and 161 gives 80, 80 and 1. An empty block must not be written when the count
// divides evenly.
TEST(ReportFontTest, UnicodeMapBlocksOfEighty) {
    for (const std::size_t n : {0u, 1u, 80u, 81u, 161u}) {
        std::map<std::uint16_t, char32_t> m;
        // The highest character is 'a' + 160 = 257, so each target fits in four hex digits and the
        // entries stay equally long.
        for (std::size_t i = 0; i < n; ++i) m[static_cast<std::uint16_t>(i + 3)] = U'a' + i;
        const std::string cmap = to_unicode_cmap(m);
        std::vector<std::string> counts;
        const std::regex block(R"((\d+) beginbfchar\n)");
        for (auto it = std::sregex_iterator(cmap.begin(), cmap.end(), block);
             it != std::sregex_iterator(); ++it)
            counts.push_back((*it)[1]);
        std::vector<std::string> expected;
        for (std::size_t left = n; left > 0; left -= std::min<std::size_t>(left, 80))
            expected.push_back(std::to_string(std::min<std::size_t>(left, 80)));
        EXPECT_EQ(counts, expected) << n;
        // Head and tail, 14 bytes an entry, and each block's two lines around them.
        std::size_t size = 232 + 62 + n * 14;
        for (const std::string& c : counts) size += c.size() + 13 + 10;
        EXPECT_EQ(cmap.size(), size) << n;
    }
}

// ---------------------------------------------------------------------------
// Logos.

struct PngSpec {
    int width = 3, height = 2;
    int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    bool trns = false;
};

// Encodes a picture in memory with known samples, so that the logo reader can be checked byte for
// byte. Outside palettes, sample byte i of row y is y * 100 + i, cut to eight bits, except for the
// alpha of 8-bit RGBA.
std::vector<std::uint8_t> make_png(const PngSpec& s) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands back the pointer to out through png_get_io_ptr. The lambda captures nothing, as
    // it has to convert to a plain C function pointer. No flush function is needed for a vector.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t len) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + len);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
                 s.bit_depth, s.colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency have to be set before png_write_info, which writes them
    // ahead of the image data.
    if (s.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[2] = {{10, 20, 30}, {200, 100, 50}};
        png_set_PLTE(png, info, palette, 2);
        if (s.trns) {
            // Entry 0 is fully transparent and entry 1 opaque.
            png_byte alpha[2] = {0, 255};
            png_set_tRNS(png, info, alpha, 2, nullptr);
        }
    }
    png_write_info(png, info);
    const int channels = s.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : s.colour_type == PNG_COLOR_TYPE_RGB     ? 3
                         : s.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                      : 1;
    // Bits are rounded up to whole bytes: three 1-bit pixels take (3 + 7) / 8 = 1 byte, three
    // 16-bit RGBA pixels (192 + 7) / 8 = 24.
    const std::size_t row_bytes =
        (static_cast<std::size_t>(s.width) * channels * s.bit_depth + 7) / 8;
    for (int y = 0; y < s.height; ++y) {
        std::vector<std::uint8_t> row(row_bytes);
        // Palette bytes are only 0 or 1, which at the depths used here keeps the pixel indices
        // inside the two-entry palette.
        for (std::size_t i = 0; i < row_bytes; ++i)
            row[i] = s.colour_type == PNG_COLOR_TYPE_PALETTE ? static_cast<std::uint8_t>(i % 2)
                                                             : static_cast<std::uint8_t>(y * 100 + i);
        if (s.colour_type == PNG_COLOR_TYPE_RGB_ALPHA && s.bit_depth == 8)
            for (std::size_t i = 3; i < row_bytes; i += 4) row[i] = 255;  // fully opaque
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Whatever the form of the PNG, the picture ends up as 8-bit RGB with any transparency in a
// separate grey mask. The mask is added first, as the image refers to it by number, so a masked
// image is object 2 and an unmasked one object 1.
TEST(ReportLogoTest, ImageObjectsForEachPngForm) {
    struct Case {
        const char* what;
        PngSpec spec;
        bool mask;
    };
    const Case cases[] = {
        {"RGBA, fully opaque, still masked", {}, true},
        {"RGB", {.colour_type = PNG_COLOR_TYPE_RGB}, false},
        {"palette", {.colour_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 1}, false},
        {"palette with transparency", {.colour_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 4, .trns = true}, true},
        {"16-bit RGBA", {.bit_depth = 16}, true},
    };
    for (const Case& c : cases) {
        pdf::Document doc("1.7");
        auto logo = pdf_logo_image(doc, make_png(c.spec));
        ASSERT_TRUE(logo) << c.what << ": " << logo.error().message();
        EXPECT_EQ(logo->object_number, c.mask ? 2u : 1u) << c.what;
        EXPECT_FLOAT_EQ(logo->aspect, 1.5f);
        const auto& image = std::get<pdf::Stream>(*doc.find(logo->object_number));
        std::vector<std::string> keys = {"Type", "Subtype", "Width", "Height", "ColorSpace",
                                         "BitsPerComponent"};
        if (c.mask) keys.push_back("SMask");
        keys.push_back("Length");
        EXPECT_EQ(image.dict.keys(), keys) << c.what;
        // 3 * 2 pixels of three bytes, for the palette and 16-bit forms too: indices are expanded
        // to colours and deep samples cut to one byte. The data is still raw, because
        // compress_streams() was not called.
        EXPECT_EQ(image.data.size(), 3u * 2 * 3) << c.what;
        if (c.mask) {
            const auto& mask = std::get<pdf::Stream>(*doc.find(1));
            EXPECT_EQ(mask.dict.get("ColorSpace")->get<pdf::Name>()->text, "DeviceGray");
            EXPECT_EQ(mask.data.size(), 6u);
        }
    }
    // The samples themselves: an RGBA pixel is split into colour and mask.
    pdf::Document doc("1.7");
    // The rows are 0, 1, 2, 255 and 100, 101, 102, 255; the first three bytes of each go to the
    // image and the fourth to the mask.
    ASSERT_TRUE(pdf_logo_image(doc, make_png({.width = 1, .height = 2})));
    EXPECT_EQ(std::get<pdf::Stream>(*doc.find(2)).data,
              (std::vector<std::uint8_t>{0, 1, 2, 100, 101, 102}));
    EXPECT_EQ(std::get<pdf::Stream>(*doc.find(1)).data, (std::vector<std::uint8_t>{255, 255}));
}

TEST(ReportLogoTest, RefusalsAddNothing) {
    std::vector<std::uint8_t> bad_crc = make_png({});
    // The signature takes 8 bytes and the header chunk 25, then come four bytes of length, so byte
    // 40 is the last letter of the next chunk's type. The chunk's checksum covers the type as
    // well.
    bad_crc[40] ^= 0xFF;
    const std::vector<std::uint8_t> whole = make_png({});
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 60);
    // Grey pictures are well-formed but have no colour form the report takes, so they get a
    // message of their own. The 20000-pixel picture is plain RGB, a form accepted above, which
    // leaves its width as the cause. The other messages go on with details, so only their
    // beginning is compared.
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {make_png({.colour_type = PNG_COLOR_TYPE_GRAY}), "PDF logo must be RGB or RGBA"},
        {make_png({.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA}), "PDF logo must be RGB or RGBA"},
        {make_png({.width = 20000, .height = 1, .colour_type = PNG_COLOR_TYPE_RGB}), "PDF logo: "},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "PDF logo: "},
        {bad_crc, "PDF logo: "},
        {cut, "PDF logo: "},
    };
    for (const auto& [bytes, text] : cases) {
        pdf::Document doc("1.7");
        auto r = pdf_logo_image(doc, bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().detail_text().rfind(text, 0), 0u) << r.error().detail_text();
        // A refused picture must not leave its mask behind, as that would shift the numbers of the
        // objects added later.
        EXPECT_EQ(doc.size(), 0u);
    }
}

TEST(ReportLogoTest, BuiltInPictures) {
    pdf::Document doc("1.7");
    auto product = pdf_logo_image(doc, product_logo_png());
    auto brand = pdf_logo_image(doc, brand_logo_png());
    ASSERT_TRUE(product && brand);
    // Each logo brings a mask and an image, so the images are objects 2 and 4. The report's object
    // numbers start from the same layout.
    EXPECT_EQ(product->object_number, 2u);
    EXPECT_EQ(product->aspect, 1.0f);
    EXPECT_EQ(brand->object_number, 4u);
    // 306 / 128 is exact in binary, since the divisor is a power of two, so plain equality is
    // enough here.
    EXPECT_EQ(brand->aspect, 2.390625f);
    EXPECT_EQ(pdf::format_real(120 / brand->aspect), "50.19608");
    const auto& p = std::get<pdf::Stream>(*doc.find(2));
    EXPECT_EQ(*p.dict.get("Width")->get<std::int64_t>(), 1254);
    EXPECT_EQ(p.data.size(), 1254u * 1254 * 3);
}

// ---------------------------------------------------------------------------
// The page and the file.

std::string content_of(const std::vector<std::uint8_t>& pdf_bytes) {
    QPDF q;
    q.processMemoryFile("r", reinterpret_cast<const char*>(pdf_bytes.data()), pdf_bytes.size());
    auto data = q.getObjectByID(10, 0).getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Pins the numbering of the whole file: logos with their masks are 1 to 4, the font is 5 to 9,
// then the content, the page tree, the page, the catalog and the document information. A new
// object anywhere but at the end moves the numbers after it.
TEST(ShipmentReportTest, ObjectsAsNumbered) {
    auto bytes = render_shipment_report(sample_data(), FONT);
    ASSERT_TRUE(bytes) << bytes.error().message();
    QPDF q;
    q.processMemoryFile("r", reinterpret_cast<const char*>(bytes->data()), bytes->size());
    EXPECT_EQ(q.getPDFVersion(), "1.7");
    EXPECT_EQ(q.getObjectCount(), 14u);
    auto obj = [&](int n) { return q.getObjectByID(n, 0); };
    for (int n : {1, 3}) {
        EXPECT_EQ(obj(n).getDict().getKey("/ColorSpace").getName(), "/DeviceGray") << n;
        // The mask comes right before its image: 1 serves 2 and 3 serves 4.
        EXPECT_EQ(obj(n + 1).getDict().getKey("/SMask").getObjectID(), n) << n;
    }
    EXPECT_EQ(obj(2).getDict().getKey("/Width").getIntValue(), 1254);
    EXPECT_EQ(obj(4).getDict().getKey("/Width").getIntValue(), 306);
    EXPECT_EQ(obj(4).getDict().getKey("/Height").getIntValue(), 128);
    // Length1 is the size of the font data before compression. It equals the size of the font
    // file, so the font goes in whole and not as a subset.
    EXPECT_EQ(obj(5).getDict().getKey("/Length1").getIntValue(),
              static_cast<long long>(fs::file_size(FONT)));
    EXPECT_EQ(obj(6).getKey("/Type").getName(), "/FontDescriptor");
    EXPECT_EQ(obj(6).getKey("/FontFile2").getObjectID(), 5);
    EXPECT_TRUE(obj(7).isStream());
    EXPECT_EQ(obj(8).getKey("/Subtype").getName(), "/CIDFontType2");
    EXPECT_EQ(obj(8).getKey("/FontDescriptor").getObjectID(), 6);
    EXPECT_EQ(obj(9).getKey("/Subtype").getName(), "/Type0");
    EXPECT_EQ(obj(9).getKey("/BaseFont").getName(), "/" + std::string(REPORT_FONT_NAME));
    EXPECT_EQ(obj(9).getKey("/ToUnicode").getObjectID(), 7);
    EXPECT_EQ(obj(9).getKey("/DescendantFonts").getArrayItem(0).getObjectID(), 8);
    EXPECT_EQ(obj(10).getDict().getKey("/Filter").getName(), "/FlateDecode");
    EXPECT_EQ(obj(11).getKey("/Type").getName(), "/Pages");
    EXPECT_EQ(obj(11).getKey("/Kids").getArrayItem(0).getObjectID(), 12);
    EXPECT_EQ(obj(11).getKey("/Count").getIntValue(), 1);
    EXPECT_EQ(obj(12).getKey("/Parent").getObjectID(), 11);
    EXPECT_EQ(obj(12).getKey("/Contents").getObjectID(), 10);
    EXPECT_EQ(obj(12).getKey("/MediaBox").unparse(), "[ 0 0 595 842 ]");
    auto resources = obj(12).getKey("/Resources");
    EXPECT_EQ(resources.getKey("/Font").getKey("/F1").getObjectID(), 9);
    EXPECT_EQ(resources.getKey("/XObject").getKey("/VarloLogo").getObjectID(), 2);
    EXPECT_EQ(resources.getKey("/XObject").getKey("/HalvrenLogo").getObjectID(), 4);
    EXPECT_EQ(q.getRoot().getObjectID(), 13);
    EXPECT_EQ(q.getTrailer().getKey("/Info").getObjectID(), 14);
    EXPECT_EQ(obj(14).getKey("/Producer").getUTF8Value(), "Varlo 0.4.0");
    EXPECT_EQ(obj(14).getKey("/Title").getUTF8Value(), "Varlo - raport przesylki");

    // Keys stand in the order they were given (libqpdf sorts them, the file does not).
    const std::string text = as_text(*bytes);
    EXPECT_NE(text.find("12 0 obj\n<< /Type /Page /Parent 11 0 R /MediaBox [0 0 595 842] "
                        "/Contents 10 0 R /Resources << /Font << /F1 9 0 R >> /XObject << "
                        "/VarloLogo 2 0 R /HalvrenLogo 4 0 R >> >> >>"),
              std::string::npos);
    EXPECT_NE(text.find("<< /Type /XObject /Subtype /Image /Width 306 /Height 128 /ColorSpace "
                        "/DeviceRGB /BitsPerComponent 8 /SMask 3 0 R /Length "),
              std::string::npos);
    EXPECT_NE(text.find("9 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /" +
                        std::string(REPORT_FONT_NAME) +
                        " /Encoding /Identity-H /DescendantFonts [8 0 R] /ToUnicode 7 0 R >>"),
              std::string::npos);
}

TEST(ShipmentReportTest, PageContent) {
    auto bytes = render_shipment_report(sample_data(), FONT);
    ASSERT_TRUE(bytes);
    const std::string content = content_of(*bytes);
    // The header band starts at 714 and is 128 high, which ends exactly at the page height of 842.
    EXPECT_EQ(content.rfind("0.07 0.11 0.17 rg\n0 714 595 128 re\nf\nBT\n1 1 1 rg\n/F1 17 Tf\n"
                            "1 0 0 1 44 789 Tm\n<",
                            0),
              0u);
    EXPECT_NE(content.find("q\n90 0 0 90 455 734 cm\n/VarloLogo Do\nQ\n"), std::string::npos);
    // The brand logo is the last operation.
    EXPECT_TRUE(content.ends_with("q\n120 0 0 50.19608 431 10 cm\n/HalvrenLogo Do\nQ"));
    // Spot checks of positions, in no particular order. The rule and the digest box start at 44
    // and are 507 wide, as 595 - 2 * 44 = 507, and the digest lines at 161 and 144 lie within the
    // box from 124 to 208.
    for (const char* piece : {"1 0 0 1 44 594 Tm", "1 0 0 1 44 570 Tm", "44 558 507 0.5 re",
                              "1 0 0 1 44 234 Tm", "0.86 0.88 0.91 rg", "44 124 507 84 re",
                              "1 0 0 1 60 161 Tm", "1 0 0 1 60 144 Tm", "1 0 0 1 288 35 Tm",
                              "/F1 26 Tf", "/F1 14 Tf", "/F1 20 Tf"})
        EXPECT_NE(content.find(piece), std::string::npos) << piece;
}

// A text wider than the 507-point column is drawn in a smaller size, not cut or wrapped. Width
// grows in step with the size, so size * 507 / width fits exactly: a text of 1014 points at size
// 20 would get size 10.
TEST(ShipmentReportTest, FittingOfLongTexts) {
    ReportFont font = dejavu();
    const float w = text_width(font, std::string(60, 'W'), 20);
    // Makes sure that the name really is too wide, or the check of the reduced size would prove
    // nothing.
    ASSERT_GT(w, 507);
    ShipmentReportData d = sample_data();
    d.archive_name = std::string(60, 'W');
    d.computer = std::string(200, 'm');
    d.created_text = "";
    d.package_sha256 = "abc";
    auto bytes = render_shipment_report(d, FONT);
    ASSERT_TRUE(bytes);
    const std::string content = content_of(*bytes);
    // The size is compared as printed text, so the formula must be worked out in float and in the
    // same order as in the report; another rounding could change the last digit.
    EXPECT_NE(content.find("/F1 " + *pdf::format_real(20.0f * 507.0f / w) + " Tf\n1 0 0 1 44 652 Tm"),
              std::string::npos);
    const float wc = text_width(font, d.computer, 14);
    EXPECT_NE(content.find("/F1 " + *pdf::format_real(14.0f * 507.0f / wc) + " Tf\n1 0 0 1 44 346 Tm"),
              std::string::npos);
    // An empty value is an empty run at the base size; a short digest leaves the second line empty.
    EXPECT_NE(content.find("/F1 14 Tf\n1 0 0 1 44 570 Tm\n<> Tj"), std::string::npos);
    EXPECT_NE(content.find("/F1 11 Tf\n1 0 0 1 60 144 Tm\n<> Tj"), std::string::npos);
}

// Has independent programs read the file: structure, page size, fonts, text and pictures. They
// must be installed where the tests run.
TEST(ShipmentReportTest, PeerToolsReadTheFile) {
    TempDir dir;
    const fs::path out = dir / "RAPORT_PRZESYLKI.pdf";
    ShipmentReportData d = sample_data();
    // The tab has no glyph of its own and is drawn as a space, which is why the extracted text
    // below has "fe80::1 wlan".
    d.local_ip = "fe80::1\twlan";
    ASSERT_TRUE(write_shipment_report(out, d, FONT));
    // Single quotes protect spaces in the temporary path, provided that the path itself has no
    // quote in it.
    const std::string q = "'" + out.string() + "'";

    EXPECT_EQ(run_tool("qpdf --check " + q).first, 0);
    const auto [info_rc, info] = run_tool("pdfinfo " + q);
    EXPECT_EQ(info_rc, 0);
    for (const char* line : {"Pages: +1\n", "Page size: +595 x 842 pts \\(A4\\)\n",
                             "PDF version: +1\\.7\n", "Producer: +Varlo 0\\.4\\.0\n"})
        EXPECT_TRUE(std::regex_search(info, std::regex(line))) << line << "\n" << info;

    const auto [fonts_rc, fonts] = run_tool("pdffonts " + q);
    EXPECT_EQ(fonts_rc, 0);
    const auto font_lines = [&] {
        std::vector<std::string> v;
        std::istringstream s(fonts);
        for (std::string l; std::getline(s, l);) v.push_back(l);
        return v;
    }();
    // pdffonts prints two heading lines and then one line for each font, so three lines mean a
    // single font.
    ASSERT_EQ(font_lines.size(), 3u) << fonts;
    // The columns say embedded yes, subset no, Unicode map yes, and then object number 9,
    // generation 0.
    EXPECT_TRUE(std::regex_search(font_lines[2],
                                  std::regex(R"(CID TrueType +Identity-H +yes +no +yes +9 +0)")))
        << font_lines[2];

    const auto [text_rc, text] = run_tool("pdftotext -layout -enc UTF-8 " + q + " -");
    EXPECT_EQ(text_rc, 0);
    // 1536 bytes show as "1,5 KB" with a decimal comma. The first half of the digest must be
    // followed by a line end, which proves the split after 32 digits.
    for (const char* piece :
         {"Varlo", "Raport przesyłki", "Raport kwartalny", "Data utworzenia",
          "2025-03-14 09:05:07 UTC+01:00", "Pliki / rozmiar", "12 / 1,5 KB", "Hasło", "Tak",
          "Szyfrowanie", "AES-256-GCM / Argon2id", "Nazwa komputera", "STACJA-ŁÓDŹ",
          "Użytkownik systemu", "Zażółć Gęślą", "Lokalny adres IP", "fe80::1 wlan",
          "Suma przesyłki · SHA-256", "e3b0c44298fc1c149afbf4c8996fb924\n",
          "27ae41e4649b934ca495991b7852b855", "Varlo Halvren"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // The layout mode closes up the page number's narrow gaps.
    EXPECT_TRUE(std::regex_search(text, std::regex("1 ?/ ?1\n"))) << text;

    const auto [images_rc, images] = run_tool("pdfimages -list " + q);
    EXPECT_EQ(images_rc, 0);
    EXPECT_TRUE(std::regex_search(images, std::regex(R"(image +1254 +1254 +rgb +3 +8)"))) << images;
    EXPECT_TRUE(std::regex_search(images, std::regex(R"(smask +1254 +1254 +gray +1 +8)"))) << images;
    EXPECT_TRUE(std::regex_search(images, std::regex(R"(image +306 +128 +rgb +3 +8)"))) << images;
    EXPECT_TRUE(std::regex_search(images, std::regex(R"(smask +306 +128 +gray +1 +8)"))) << images;
}

TEST(ShipmentReportTest, LabelsFollowTheInterfaceLanguage) {
    // The language is shared by the whole program. A destructor puts Polish back even when a
    // failed ASSERT leaves the test early, so later tests do not get English labels.
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    set_language("en");
    TempDir dir;
    ShipmentReportData d = sample_data();
    d.has_password = false;
    ASSERT_TRUE(write_shipment_report(dir / "r.pdf", d, FONT));
    const auto [rc, text] = run_tool("pdftotext -enc UTF-8 '" + (dir / "r.pdf").string() + "' -");
    ASSERT_EQ(rc, 0);
    // The labels as the translation table gives them; the product word, the
    // brand and the page number stay.
    for (const char* polish : {"Raport przesyłki", "Data utworzenia", "Pliki / rozmiar", "Hasło",
                               "Szyfrowanie", "Nazwa komputera", "Użytkownik systemu",
                               "Lokalny adres IP", "Suma przesyłki · SHA-256"}) {
        // The Polish label is itself the key for the translation. The check that the result
        // differs catches a label without an entry, as the searches below could not both succeed
        // then.
        const std::string english(translate(polish));
        EXPECT_NE(english, polish);
        EXPECT_NE(text.find(english + "\n"), std::string::npos) << english << "\n" << text;
        EXPECT_EQ(text.find(polish), std::string::npos) << polish;
    }
    EXPECT_EQ(translate("Nie"), "No");
    // The patterns take in whole lines, so that "No" is not found inside another word. It is the
    // answer in the password row, since has_password is false here.
    for (const char* piece : {"(^|\n)No\n", "(^|\n)Varlo Halvren\n", "(^|\n)Varlo\n", "1 ?/ ?1\n"})
        EXPECT_TRUE(std::regex_search(text, std::regex(piece))) << piece << "\n" << text;
}

// The number of skipped items stands in brackets after the size, worded in the current language,
// and disappears when it is zero. The decimal comma stays in both languages.
TEST(ShipmentReportTest, ItemsLeftOutStandBesideTheFileCount) {
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    TempDir dir;
    ShipmentReportData d = sample_data();
    d.skipped_count = 3;
    const struct {
        const char* language;
        const char* row;
    } cases[] = {{"pl", "12 / 1,5 KB (pominięto 3)"}, {"en", "12 / 1,5 KB (3 skipped)"}};
    for (const auto& c : cases) {
        set_language(c.language);
        // One file name for each language, as the writer refuses a path that already exists.
        const fs::path out = dir / (std::string(c.language) + ".pdf");
        ASSERT_TRUE(write_shipment_report(out, d, FONT));
        const auto [rc, text] = run_tool("pdftotext -enc UTF-8 '" + out.string() + "' -");
        ASSERT_EQ(rc, 0);
        EXPECT_NE(text.find(std::string(c.row) + "\n"), std::string::npos) << text;
    }
    // Nothing left out: the row is the count and the size alone.
    set_language("pl");
    ASSERT_TRUE(write_shipment_report(dir / "none.pdf", sample_data(), FONT));
    const auto [rc, text] = run_tool("pdftotext -enc UTF-8 '" + (dir / "none.pdf").string() + "' -");
    ASSERT_EQ(rc, 0);
    // The line end straight after "KB" is what rules out an addition in brackets.
    EXPECT_NE(text.find("12 / 1,5 KB\n"), std::string::npos) << text;
}

TEST(ShipmentReportTest, FileCreationFailures) {
    TempDir dir;
    // Anything already at the path stays as it was.
    const fs::path existing = dir / "RAPORT_PRZESYLKI.pdf";
    test::write_file(existing, "poprzedni raport");
    // The report is never written over an existing file: the call fails with an io error and the
    // old contents remain.
    auto r = write_shipment_report(existing, sample_data(), FONT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_EQ(as_text(read_bytes(existing)), "poprzedni raport");
    const fs::path link = dir / "link.pdf";
    // The link points to nothing, so a check that follows links would take the path for free. The
    // call has to fail without creating the file behind the link.
    fs::create_symlink(dir / "target.pdf", link);
    EXPECT_FALSE(write_shipment_report(link, sample_data(), FONT));
    EXPECT_FALSE(fs::exists(dir / "target.pdf"));

    // A font that cannot be used fails before the file is created.
    const fs::path text_font = dir / "font.ttf";
    test::write_file(text_font, "zwykly tekst\n");
    // A font that cannot be read is an io error, one that is read but cannot be parsed is invalid
    // input.
    const std::pair<fs::path, ErrorKind> fonts[] = {
        {dir / "missing.ttf", ErrorKind::io},
        {text_font, ErrorKind::invalid_input},
    };
    for (const auto& [font, kind] : fonts) {
        // Both passes can use the same target, since neither may leave a file there.
        const fs::path target = dir / "nowy.pdf";
        auto e = write_shipment_report(target, sample_data(), font);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind(), kind);
        EXPECT_FALSE(fs::exists(target));
    }
}

}  // namespace
}  // namespace varlo
