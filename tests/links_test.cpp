/*
 * Checks how links and notes are gathered from plain text and from PDF documents, and how the
 * result is passed on as JSON. find_urls, add_link, add_note and walk_pdf_document all fill a
 * ReportBuilder, which drops duplicates and enforces limits on count and size. The tables give
 * each case a builder of its own, run it, and compare links and notes in order. The finished
 * report is then written by write_link_answer and read back by read_link_answer, where an error
 * travels in place of the report. The remaining tests cover invalid UTF-8, very long text, UTF-16
 * units and damaged documents.
 */
#include "core/services/links.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/pdf_builder.h"

namespace varlo {
namespace {

using namespace std::literals;
using Links = std::vector<Link>;
using Notes = std::vector<std::string>;

// Builds an expected link with the source label "Tekst", the same one the cases hand to find_urls.
// A link from another source has to be written out in full.
Link text_link(std::string target) {
    return Link{std::move(target), "Tekst"};
}

// Gives a different address for each number, so that the rule against duplicates does not hide the
// limit on the count.
std::string numbered_url(int i) {
    return fmt::format("https://example.com/{}", i);
}

TEST(LinkReportTest, BuilderAndFinderCases) {
    // The same note stands for three limits: too many links, one target too long, and too many
    // bytes in all.
    const std::string limit(NOTE_REPORT_LIMIT);
    const struct {
        const char* name;
        // Fills the builder in place of a plain input text, because some cases need several calls
        // in a set order.
        std::function<void(ReportBuilder&)> run;
        Links links;
        Notes notes;
    } cases[] = {
        {"capital prefix kept, trailing comma stays",
         [](ReportBuilder& b) { find_urls(b, "Zobacz HTTPS://Example.COM/a, i dalej", "Tekst"); },
         {text_link("HTTPS://Example.COM/a,")},
         {}},
        {"nothing trimmed at the end",
         [](ReportBuilder& b) { find_urls(b, "(www.example.pl).", "Tekst"); },
         {text_link("www.example.pl).")},
         {}},
        {"the same address three times is one link",
         [](ReportBuilder& b) { find_urls(b, "http://a.pl http://a.pl\nhttp://a.pl", "Tekst"); },
         {text_link("http://a.pl")},
         {}},
        {"first source stays",
         [](ReportBuilder& b) {
             // The order is the point: the address is first recorded with "PDF /URI", and finding
             // it again in text must neither add a link nor change that source.
             add_link(b, "http://a.pl", "PDF /URI");
             find_urls(b, "http://a.pl", "Tekst");
         },
         {Link{"http://a.pl", "PDF /URI"}},
         {}},
        {"all five prefixes, earliest wins, one address swallows a later prefix",
         [](ReportBuilder& b) {
             find_urls(b, "ftp://f http://h https://s mailto:www.m WWW.W", "Tekst");
         },
         {text_link("ftp://f"), text_link("http://h"), text_link("https://s"),
          text_link("mailto:www.m"), text_link("WWW.W")},
         {}},
        {"a prefix inside a longer run of letters",
         [](ReportBuilder& b) { find_urls(b, "wwww.a xhttp://b", "Tekst"); },
         {text_link("www.a"), text_link("http://b")},
         {}},
        {"a bare prefix is an address",
         [](ReportBuilder& b) { find_urls(b, "http://", "Tekst"); },
         {text_link("http://")},
         {}},
        {"ASCII ends: NUL, quotes, angle brackets, controls",
         [](ReportBuilder& b) {
             find_urls(b,
                       "http://a\0x http://b\"x http://c'x http://d<x "
                       "http://e>x http://f\vx http://g\fx http://h\rx"sv,
                       "Tekst");
         },
         {text_link("http://a"), text_link("http://b"), text_link("http://c"),
          text_link("http://d"), text_link("http://e"), text_link("http://f"),
          text_link("http://g"), text_link("http://h")},
         {}},
        {"Unicode white space ends an address, other marks do not",
         [](ReportBuilder& b) {
             find_urls(b,
                       "http://a\u00A0x http://b\u3000x http://c\u2028x http://d\u0085x "
                       "http://e\u1680x http://f\u202Fx http://g\u205Fx http://h\u200Ax "
                       "http://i\u200Bx http://j\u00ADx",
                       "Tekst");
         },
         {text_link("http://a"), text_link("http://b"), text_link("http://c"),
          text_link("http://d"), text_link("http://e"), text_link("http://f"),
          text_link("http://g"), text_link("http://h"), text_link("http://i\u200Bx"),
          text_link("http://j\u00ADx")},
         {}},
        {"empty text and empty target give nothing",
         [](ReportBuilder& b) {
             find_urls(b, "", "Tekst");
             add_link(b, "", "Tekst");
         },
         {},
         {}},
        {"the 257th address is dropped with one note, the 258th adds none",
         [](ReportBuilder& b) {
             // Numbers 0 to 255 fill the 256 places. Number 256 is dropped and leaves the note,
             // and 257 is dropped without a second one.
             for (int i = 0; i < 258; ++i) add_link(b, numbered_url(i), "Tekst");
         },
         [] {
             Links l;
             for (int i = 0; i < 256; ++i) l.push_back(text_link(numbered_url(i)));
             return l;
         }(),
         {limit}},
        {"a target of 65,537 bytes is refused, a later short one accepted",
         [](ReportBuilder& b) {
             // One byte over the limit of 65,536. The refusal leaves the builder open, so the
             // target of exactly the limit and the short one after it are still taken.
             add_link(b, std::string(65537, 'a'), "Tekst");
             add_link(b, std::string(65536, 'b'), "Tekst");
             add_link(b, "http://short", "Tekst");
         },
         {text_link(std::string(65536, 'b')), text_link("http://short")},
         {limit}},
        {"1 MiB of targets in all, exactly",
         [](ReportBuilder& b) {
             // Sixteen targets of 65,536 bytes, a to p, make exactly 1,048,576. The seventeenth,
             // q, is refused, and so is the single byte after it because nothing is left. A
             // different letter for each keeps them from being dropped as duplicates.
             for (char c = 'a'; c <= 'q'; ++c) add_link(b, std::string(65536, c), "Tekst");
             add_link(b, "x", "Tekst");
         },
         [] {
             Links l;
             for (char c = 'a'; c <= 'p'; ++c) l.push_back(text_link(std::string(65536, c)));
             return l;
         }(),
         {limit}},
        {"notes are kept once, in order",
         [](ReportBuilder& b) {
             // The expected order is that of the first arrival, b before a, so the notes are not
             // sorted.
             add_note(b, "b");
             add_note(b, "a");
             add_note(b, "b");
         },
         {},
         {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportBuilder b;
        c.run(b);
        EXPECT_EQ(b.report().links, c.links);
        EXPECT_EQ(b.report().notes, c.notes);
        // The total counts kept targets only. The address given three times adds its 11 bytes
        // once, and refused targets add nothing.
        std::uint64_t total = 0;
        for (const Link& l : c.links) total += l.target.size();
        EXPECT_EQ(b.total(), total);
    }
}

// Guards the running time of find_urls as well as its result: the text is about 64 MiB with a
// match every six bytes.
TEST(LinkReportTest, LongTextStaysLinear) {
    // Millions of "www." and one far "mailto:": a search for the earliest
    // prefix started anew at every match would never end here.
    const std::size_t units = (64u << 20) / 6;
    // One unit of six bytes. The sizes below are multiples of six, so no unit is cut in half.
    std::string text = "www.a ";
    // Room for the repeated units and for the 8 bytes of "mailto:x", so that growing the text
    // needs no further allocation.
    text.reserve(units * 6 + 8);
    while (text.size() * 2 <= units * 6) text += text;
    // The doubling stops at 8,388,608 units, as one more step would pass the 11,184,810 wanted.
    // The missing 2,796,202 are fewer than those present, so a piece from the front of the text
    // fills the gap.
    text.append(text, 0, units * 6 - text.size());
    text += "mailto:x";
    ReportBuilder b;
    find_urls(b, text, "Tekst");
    EXPECT_EQ(b.report().links, (Links{text_link("www.a"), text_link("mailto:x")}));
    // Repeats do not use up the 256 places, so millions of them leave no note about a limit.
    EXPECT_TRUE(b.report().notes.empty());
}

// Invalid bytes inside an address are replaced one by one with U+FFFD: the cut-off sequence F0 9F
// 98 gives three marks, not one. Stray bytes between addresses leave no trace in the report.
TEST(LinkReportTest, InvalidUtf8StillGivesAReport) {
    ReportBuilder b;
    find_urls(b, "\xC3 http://a\xFF\xFE http://b \xE2\x80 www.c\xF0\x9F\x98", "Tekst");
    add_link(b, "http://d\xC0\xAF", "PDF /URI");
    const Report r = b.finish();
    EXPECT_EQ(r.links, (Links{text_link("http://a\uFFFD\uFFFD"), text_link("http://b"),
                              text_link("www.c\uFFFD\uFFFD\uFFFD"),
                              Link{"http://d\uFFFD\uFFFD", "PDF /URI"}}));
    // After the replacement the report must survive writing and reading unchanged, the marks
    // included.
    const std::string answer = write_link_answer(r);
    auto back = read_link_answer(answer);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
}

// Fixes the exact bytes of the answer: the order of the keys, the escaped quotation marks, and
// Polish letters and the dash written as they are. An empty report still writes both lists.
TEST(LinkReportTest, AnswerJson) {
    Report r;
    r.links.push_back(Link{"http://a.pl/\"x\"", "PDF — obiekt"});
    r.notes.push_back(std::string(NOTE_PDF_ACTIVE));
    EXPECT_EQ(write_link_answer(r),
              "{\"Ok\":{\"links\":[{\"target\":\"http://a.pl/\\\"x\\\"\",\"source\":\"PDF — "
              "obiekt\"}],\"notes\":[\"PDF zawiera akcje aktywne lub odwołania do plików; nie "
              "zostały uruchomione.\"]}}");
    EXPECT_EQ(write_link_answer(Report{}), R"({"Ok":{"links":[],"notes":[]}})");
    EXPECT_EQ(write_link_answer(pdf_error("zepsuty")), R"({"Err":"PDF: zepsuty"})");

    // An "Err" answer comes back as a failed result of kind invalid_input with its text unchanged;
    // no second "PDF: " is put in front.
    auto err = read_link_answer(R"({"Err":"PDF: zepsuty"})");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(err.error().message(), "PDF: zepsuty");
    // Refused in turn: neither key, both keys at once, a link without its source, and an array
    // where an object is expected.
    for (const char* bad : {"{}", R"({"Ok":{"links":[],"notes":[]},"Err":"x"})",
                            R"({"Ok":{"links":[{"target":"a"}],"notes":[]}})", "[1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_link_answer(bad).ok());
    }
}

// A unit is the first two bytes of each full stride, low byte first. With stride 3 the bytes 1 to
// 7 give 0x0201 and 0x0504, and the lone 7 is dropped. A stride cut short gives nothing even when
// two bytes of it are there, as with three bytes at stride 4. Surrogates pass through as separate
// units.
TEST(LinkReportTest, Utf16UnitsByStride) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::size_t stride;
        std::vector<std::uint16_t> units;
    } cases[] = {
        {{}, 2, {}},
        {{0x41}, 2, {}},
        {{0x41, 0x00, 0x42}, 2, {0x0041}},
        {{0x3D, 0xD8, 0x00, 0xDE, 0x7A}, 2, {0xD83D, 0xDE00}},
        {{1, 2, 3, 4, 5, 6, 7}, 3, {0x0201, 0x0504}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 4, {0x0201, 0x0605}},
        {{1, 2, 3}, 4, {}},
        {{1, 2, 3}, 1, {}},  // below 2: outside the contract, still safe
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_units_by_stride(c.bytes, c.stride), c.units)
            << c.bytes.size() << " bytes, stride " << c.stride;
    }
}

// Wraps inner in depth pairs of square brackets, which are PDF arrays: depth 2 around x gives
// "[[x]]". The depth must not be negative, since the cast would turn it into a huge length.
std::string nested(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Covers which strings count as links, which /S names raise the note on active content, and where
// the walk stops. Strings are found in objects that nothing refers to, and the label "PDF /URI"
// wins over "PDF — obiekt" when both ways find the same address. Arrays are followed through 48
// levels; the 49th leaves the depth note in place of its content.
TEST(LinkReportTest, PdfWalk) {
    const std::string active(NOTE_PDF_ACTIVE);
    const std::string deep(NOTE_PDF_DEPTH);
    const Link uri{"https://example.com/x", "PDF /URI"};
    const struct {
        const char* name;
        // The catalog is object 1 and the page tree object 2, so the first entry here is object 3
        // and the second is 4. That is what "4 0 R" points to, while "40 0 R" points to nothing.
        std::vector<std::string> objects;  // after the catalog and the page tree
        Links links;
        Notes notes;
    } cases[] = {
        {"a /URI string, also found by the string walk, is one link",
         {"<< /Type /Annot /A << /S /URI /URI (https://example.com/x) >> >>"},
         {uri},
         {}},
        {"a /URI through a reference",
         {"<< /S /URI /URI 4 0 R >>", "(https://example.com/x)"},
         {uri},
         {}},
        {"a /URI reference that does not resolve", {"<< /S /URI /URI 40 0 R >>"}, {}, {}},
        {"no reference but /URI is followed",
         {"<< /Next 4 0 R /K [4 0 R] >>", "<< /X (http://only.once/) >>"},
         {Link{"http://only.once/", "PDF — obiekt"}},
         {}},
        {"/S /Launch in many objects: one note",
         {"<< /S /Launch /F (a.exe) >>", "<< /S /Launch >>", "[<< /S /Launch >>]"},
         {},
         {active}},
        {"/GoToR and /JavaScript are active too; other names and cases are not",
         {"<< /S /GoToR >>", "<< /S /launch >>", "<< /S /URI >>"},
         {},
         {active}},
        {"/JavaScript", {"<< /S /JavaScript /JS (app.alert(1)) >>"}, {}, {active}},
        {"/S given through a reference is not a name", {"<< /S 4 0 R >>", "/Launch"}, {}, {}},
        {"strings in arrays and dictionaries, walked in order",
         {"[(see www.a.pl) << /T (mailto:x@y.pl) >> 12 3.5 true null /Name]"},
         {Link{"www.a.pl", "PDF — obiekt"}, Link{"mailto:x@y.pl", "PDF — obiekt"}},
         {}},
        {"a UTF-16BE text string",
         {"<FEFF0068007400740070003A002F002F0061002E0070006C0020017C00F3>"},
         {Link{"http://a.pl", "PDF — obiekt"}},
         {}},
        {"a stream's dictionary, not its content",
         {"<< /Length 17 /URI (http://dict.pl) >>\nstream\nhttp://content.pl\nendstream"},
         {Link{"http://dict.pl", "PDF /URI"}},
         {}},
        {"48 levels down is walked",
         {nested(48, "(http://deep.pl)")},
         {Link{"http://deep.pl", "PDF — obiekt"}},
         {}},
        {"49 levels down is not", {nested(49, "(http://deep.pl)")}, {}, {deep}},
        {"arrays nested 60 deep", {nested(60, "")}, {}, {deep}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [] /Count 0 >>"};
        objects.insert(objects.end(), c.objects.begin(), c.objects.end());
        const std::string pdf = test::make_pdf(objects);
        ReportBuilder b;
        const Status st =
            walk_pdf_document(b, {reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()});
        // A reference that leads nowhere and nesting that is too deep still end in success; the
        // latter is told by a note, not an error.
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(b.report().links, c.links);
        EXPECT_EQ(b.report().notes, c.notes);
    }
}

// Text that is no PDF, empty input and a document cut off after its header must all come back as
// errors, not as empty reports.
TEST(LinkReportTest, DamagedPdfIsAnError) {
    for (std::string_view bytes : {std::string_view("to nie jest PDF"), std::string_view(""),
                                   std::string_view("%PDF-1.7\n1 0 obj\n<< /Type /Catalog")}) {
        SCOPED_TRACE(bytes);
        ReportBuilder b;
        const Status st = walk_pdf_document(
            b, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), ErrorKind::invalid_input);
        // Only the start of the message is fixed; the words after it may differ between the three
        // inputs.
        EXPECT_TRUE(st.error().message().starts_with("PDF: ")) << st.error().message();
    }
}

}  // namespace
}  // namespace varlo
