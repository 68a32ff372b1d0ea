// Link analysis inside one process: the strict reading of a worker's
// answer, the report lines (everything a worker sends is shown escaped),
// the start of an analysis, and what a worker finds in each kind of
// document (the analysis the worker runs after its filter is loaded).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/linkscan.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/pdf_builder.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;

// Table of answers, each either equal to a report or refused. Spelling may vary: key order,
// surrounding white space, extra keys inside the report or a link, and records written as arrays
// all pass. The outermost object gets no such leeway: it needs exactly one of Ok and Err, once,
// with nothing beside or after it. An Err answer counts as a refusal too, with the worker's text
// in the message.
TEST(LinkAnswerTest, StrictReading) {
    struct Case {
        std::string name;
        std::string answer;
        std::optional<Report> report;  // none: refused
        std::string error_part;        // part of the refusal's message
    };
    // Expected by two cases that spell the same report differently: once as objects with keys in
    // swapped order plus the extra keys x and y, once as arrays, where position alone decides:
    // target before source, links before notes.
    const Report two{{{"https://a.pl", "Tekst"}, {"www.b.pl", "PDF /URI"}}, {"n1"}};
    // In the "too deep" case the brackets balance and an extra key inside the report is otherwise
    // ignored, so the 200 levels of nesting are what gets the answer refused.
    const std::vector<Case> cases = {
        {"empty report", R"({"Ok":{"links":[],"notes":[]}})", Report{}, ""},
        {"notes before links, white space", " {\"Ok\":{\"notes\":[\"n1\"],\"links\":[{\"source\":\"Tekst\","
                                            "\"target\":\"https://a.pl\"},{\"target\":\"www.b.pl\",\"source\":"
                                            "\"PDF /URI\",\"x\":1}],\"y\":[]}}\n",
         two, ""},
        {"record as an array", R"({"Ok":[[["https://a.pl","Tekst"],["www.b.pl","PDF /URI"]],["n1"]]})", two, ""},
        {"Err", R"({"Err":"PDF: zepsuty"})", std::nullopt, "PDF: zepsuty"},
        {"no notes", R"({"Ok":{"links":[]}})", std::nullopt, "missing field `notes`"},
        {"no target", R"({"Ok":{"links":[{"source":"a"}],"notes":[]}})", std::nullopt, "missing field `target`"},
        {"other key only", R"({"Okay":{"links":[],"notes":[]}})", std::nullopt, "unknown field"},
        {"other key beside Ok", R"({"Ok":{"links":[],"notes":[]},"x":1})", std::nullopt, "unknown field"},
        {"both keys", R"({"Ok":{"links":[],"notes":[]},"Err":"e"})", std::nullopt, "Ok albo Err"},
        {"empty object", "{}", std::nullopt, "Ok albo Err"},
        {"twice Ok", R"({"Ok":{"links":[],"notes":[]},"Ok":{"links":[],"notes":[]}})", std::nullopt, "duplicate"},
        {"trailing value", R"({"Ok":{"links":[],"notes":[]}}{})", std::nullopt, "line 1"},
        {"not an object", R"("Ok")", std::nullopt, ""},
        {"nothing", "", std::nullopt, ""},
        {"target not a string", R"({"Ok":{"links":[{"target":1,"source":"a"}],"notes":[]}})", std::nullopt, ""},
        {"too deep", R"({"Ok":{"links":[],"notes":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}}",
         std::nullopt, ""},
        {"byte-order mark", "\xEF\xBB\xBF" R"({"Ok":{"links":[],"notes":[]}})", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Report> r = parse_link_answer(c.answer);
        // ASSERT rather than EXPECT, because the branches below read either the report or the
        // error, and only one of them exists.
        ASSERT_EQ(r.ok(), c.report.has_value()) << (r ? "" : r.error().message());
        if (c.report) {
            EXPECT_EQ(*r, *c.report);
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            // An empty error_part is found at position 0 of whatever message comes back, so those
            // cases check just the refusal and its kind.
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

TEST(LinkReportLinesTest, EveryWorkerTextIsShownEscapedOnItsLine) {
    set_language("pl");
    LinksOutcome o;
    o.entries.push_back({"/d/a.pdf", Report{{{"https://a.pl/x\r\ny", "PDF /URI\r\n[Tekst]"}},
                                            {"Nota \u202Eevil", std::string(NOTE_REPORT_LIMIT)}}});
    // A report without links gets a sentence in their place, and its notes follow directly,
    // without the blank line that separates links from notes in the first entry.
    o.entries.push_back({"/d/b.txt", Report{{}, {"n"}}});
    // An entry holding a string instead of a Report is a failed document. The file name is escaped
    // as well: raw, c, U+202E, txt.exe would be displayed as cexe.txt.
    o.entries.push_back({"/d/c\u202Etxt.exe", std::string("PDF: z\nłe")});
    const std::vector<std::string> lines = link_report_lines(o);
    const std::vector<std::string> expected = {
        "Analiza lokalna: żaden link nie został otwarty.",
        "Brak linków nie oznacza, że plik jest bezpieczny.",
        "",
        "a.pdf",
        "[PDF /URI\\u{000D}\\u{000A}[Tekst]]",
        "https://a.pl/x\\u{000D}\\u{000A}y",
        "",
        "Nota \\u{202E}evil",
        std::string(NOTE_REPORT_LIMIT),
        "",
        "b.txt",
        "Nie znaleziono linków.",
        "n",
        "",
        "c\\u{202E}txt.exe",
        "Błąd: PDF: z\\u{000A}łe",
    };
    EXPECT_EQ(lines, expected);
}

TEST(LinkReportLinesTest, ShownOnTheResultPage) {
    set_language("pl");
    FakeWindow w;
    // Set to true beforehand, so that the check below proves show_link_report clears it.
    w.app.result_is_shipment = true;
    LinksOutcome o;
    // The path "/" has no file name part, so the heading line has to fall back to the path itself
    // instead of being empty.
    o.entries.push_back({"/", std::string("Przerwano.")});
    show_link_report(w.app, o);
    EXPECT_FALSE(w.app.result_is_shipment);
    EXPECT_NE(w.at(ctl::result_text).text.find("\r\n/\r\nBłąd: Przerwano."), std::string::npos)
        << w.at(ctl::result_text).text;
}

// Tests both sides of each limit. No files: nothing starts and no box appears. 1 and 20: one task.
// 21: a message box and no task at all, not a task for the first 20.
TEST(LinkStartTest, TwentyDocumentsAtMost) {
    set_language("pl");
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{21}}) {
        SCOPED_TRACE(n);
        FakeWindow w;
        // The same path n times: repeated files are counted singly, so 20 equal paths still give
        // files=20.
        std::vector<fs::path> paths(n, fs::path("/d/a.pdf"));
        start_link_analysis(w.app, paths);
        if (n == 0 || n == 21) {
            EXPECT_TRUE(w.flows.calls.empty());
        } else {
            ASSERT_EQ(w.flows.calls.size(), 1u);
            EXPECT_EQ(w.flows.calls[0], fmt::format("start_task links \"Analiza linków\" files={}", n));
        }
        if (n == 21)
            EXPECT_EQ(w.dialogs.shown, std::vector<std::string>{"box 0 Varlo: Wybierz maksymalnie 20 plików."});
        else
            EXPECT_TRUE(w.dialogs.shown.empty());
    }
}

TEST(LinkStartTest, ButtonAndMenuAskForFiles) {
    set_language("pl");
    for (const ControlId id : {ControlId{ctl::home_scan_links}, ControlId{ctl::menu_scan_links}}) {
        SCOPED_TRACE(id);
        FakeWindow w;
        FlowHandlers h;
        // The choice is queued before the command is dispatched, since the fake dialog has to
        // answer during that call.
        w.dialogs.chosen.push_back({"/d/a.pdf", "/d/b.html"});
        dispatch_command(w.app, id, h);
        ASSERT_EQ(w.dialogs.requests.size(), 1u);
        EXPECT_EQ(w.dialogs.requests[0].title, "Sprawdź linki w pliku…");
        EXPECT_EQ(w.dialogs.requests[0].kind, FileDialogKind::open_files);
        // The command passes on the chosen paths in their order.
        EXPECT_EQ(w.flows.calls, std::vector<std::string>{"start_link_analysis [/d/a.pdf,/d/b.html]"});
    }
}

TEST(LinkWeightTest, TargetsCountEightTimesPlusALine) {
    Report r;
    for (int i = 0; i < 10; ++i) r.links.push_back({std::string(50000, 'a'), "Tekst"});
    EXPECT_EQ(link_report_weight(r), 8u * 500000 + 10 * 256);
    EXPECT_LT(link_report_weight(r), LINK_REPORT_WEIGHT_MAX);
    r.notes.push_back(std::string(1 << 20, 'n'));  // notes weigh nothing
    EXPECT_EQ(link_report_weight(r), 8u * 500000 + 10 * 256);
}

// Flattens links to "target <source>", so one vector comparison checks targets, sources and order,
// and a failure prints readable text.
std::vector<std::string> targets(const Report& r) {
    std::vector<std::string> out;
    for (const Link& l : r.links) out.push_back(l.target + " <" + l.source + ">");
    return out;
}

// Writes the byte-order mark FF FE, then each character as its byte followed by a zero byte: "s"
// becomes 73 00. Correct for ASCII input only, because a byte of a UTF-8 sequence would turn into
// a separate character.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(LinkDocumentTest, KindsAndTexts) {
    const std::string images(LINK_NOTE_IMAGES);
    // Objects are numbered from 1 in list order, which the "N 0 R" references rely on. One address
    // stands directly in its /URI action, the other is reached through object 5. Although object 5
    // is also a string in the object table, its address is expected once, as PDF /URI.
    const std::string pdf_uri = test::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Annots [<< /A << /S /URI /URI "
        "(https://direct.pl/a) >> >> << /A << /S /URI /URI 5 0 R >> >>] >>",
        "<< /S /Launch /F (calc.exe) >>",
        "(https://przez-odwolanie.pl)",
    });
    struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        std::vector<std::string> links;
        std::vector<std::string> notes;
        std::string error;  // message when refused
    };
    // Entities are decoded in two rounds: &amp;quot; becomes &quot; and then a quote, which ends
    // the address after b=2. The unpaired unit D800 becomes U+FFFD and stays in the address; its
    // literal needs the explicit length 14 because of the zero bytes. Content starting with %PDF-
    // is read as PDF whatever the extension, while the name a.pdf alone requires a real PDF.
    const std::vector<Case> cases = {
        {"text", "a.txt", "see https://a.pl/x?q=1 and mailto:k@b.pl.", {"https://a.pl/x?q=1 <Tekst>",
                                                                          "mailto:k@b.pl. <Tekst>"}, {}, ""},
        {"empty report", "a.txt", "nic tu nie ma", {}, {}, ""},
        {"url file, capitals", "A.URL", "[InternetShortcut]\nURL=HTTP://X.PL\n", {"HTTP://X.PL <Tekst>"}, {}, ""},
        {"html: &amp; and &amp;quot;", "a.HTML", "<a href=\"https://a.pl/?a=1&amp;b=2&amp;quot;x\">",
         {"https://a.pl/?a=1&b=2 <Tekst>"}, {}, ""},
        {"htm: &#38; after &amp;", "a.htm", "www.a.pl/?x&amp;#38;y", {"www.a.pl/?x&y <Tekst>"}, {}, ""},
        {"utf-16le twin", "a.txt", utf16le("see https://a.pl/x?q=1 and mailto:k@b.pl."),
         {"https://a.pl/x?q=1 <Tekst>", "mailto:k@b.pl. <Tekst>"}, {}, ""},
        {"utf-16 unpaired unit", "a.txt", std::string("\xFF\xFE", 2) + std::string("w\0w\0w\0.\0a\0\x00\xD8 \0", 14),
         {"www.a\xEF\xBF\xBD <Tekst>"}, {}, ""},
        {"xhtml refused", "a.xhtml", "https://a.pl", {}, {}, "Analiza linków: PDF, TXT, HTML i URL."},
        {"no extension refused", "README", "https://a.pl", {}, {}, "Analiza linków: PDF, TXT, HTML i URL."},
        {"pdf name, no PDF", "a.pdf", "https://a.pl", {}, {}, "PDF: "},
        {"damaged PDF", "a.bin", "%PDF-1.7\n1 0 obj << /Type /Catalog", {}, {}, "PDF: "},
        {"txt starting %PDF-", "a.txt", pdf_uri,
         {"https://direct.pl/a <PDF /URI>", "https://przez-odwolanie.pl <PDF /URI>"},
         {std::string(NOTE_PDF_ACTIVE), images}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Report> r = analyse_link_document(fs::path("/d") / c.file, c.bytes);
        // An empty error means the document must be accepted; for refused ones there is no report
        // to compare, hence the continue.
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(targets(*r), c.links);
        EXPECT_EQ(r->notes, c.notes);
    }
}

// Pages whose text holds an address: poppler's text, searched page by page.
std::string pdf_with_pages(std::size_t pages) {
    // The second object is a placeholder: the page tree needs the number of every page, known only
    // after the loop.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) {
        // Two objects per page: the first page is object 3 with its content in 4, the second 5
        // with 6. The page must therefore be pushed before its stream.
        const std::size_t page = objects.size() + 1;
        kids += fmt::format("{} 0 R ", page);
        const std::string text = fmt::format("BT /F1 10 Tf 5 50 Td (www.strona{}.pl) Tj ET", i + 1);
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents {} 0 R "
                                      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
                                      "/Helvetica >> >> >> >>",
                                      page + 1));
        // /Length counts the text alone, without the line breaks around it.
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text));
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
    return test::make_pdf(objects);
}

TEST(LinkDocumentTest, PageTextUpToTwoHundredPages) {
    for (const std::size_t pages : {std::size_t{1}, std::size_t{250}}) {
        SCOPED_TRACE(pages);
        Result<Report> r = analyse_link_document("/d/a.pdf", pdf_with_pages(pages));
        ASSERT_TRUE(r.ok()) << r.error().message();
        const std::size_t searched = std::min<std::size_t>(pages, 200);
        ASSERT_EQ(r->links.size(), searched);
        EXPECT_EQ(r->links.back().target, fmt::format("www.strona{}.pl", searched));
        EXPECT_EQ(r->links.back().source, fmt::format("PDF — strona {}", searched));
        std::vector<std::string> notes;
        if (pages > 200) notes.emplace_back(LINK_NOTE_PAGES);
        notes.emplace_back(LINK_NOTE_IMAGES);
        EXPECT_EQ(r->notes, notes);
    }
}

TEST(LinkDocumentTest, DeepAndCrowdedDocuments) {
    // Arrays 60 deep: the walk stops at its depth and says so.
    const std::string deep = test::make_pdf({"<< /Type /Catalog /Pages 2 0 R /X " + std::string(60, '[') +
                                                 "(www.gleboko.pl)" + std::string(60, ']') + " >>",
                                             "<< /Type /Pages /Kids [] /Count 0 >>"});
    Result<Report> r = analyse_link_document("/d/a.pdf", deep);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The address under the 60 arrays is not found, yet the document is still accepted: the depth
    // limit costs links and adds a note, it does not refuse.
    EXPECT_TRUE(r->links.empty());
    EXPECT_EQ(r->notes, (std::vector<std::string>{std::string(NOTE_PDF_DEPTH), std::string(LINK_NOTE_IMAGES)}));
    // The object table: 100000 objects are read, one more is refused.
    for (const std::size_t count : {LINK_PDF_MAX_OBJECTS, LINK_PDF_MAX_OBJECTS + 1}) {
        SCOPED_TRACE(count);
        std::vector<std::string> objects(count, "1");
        objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
        objects[1] = "<< /Type /Pages /Kids [] /Count 0 >>";
        // Nothing refers to this last object, so finding its address shows that the object table
        // itself is walked, up to and including entry number LINK_PDF_MAX_OBJECTS.
        objects[count - 1] = "(www.ostatni.pl)";
        r = analyse_link_document("/d/a.pdf", test::make_pdf(objects));
        if (count > LINK_PDF_MAX_OBJECTS) {
            ASSERT_FALSE(r.ok());
            // Unlike too many pages or too much depth, one object too many refuses the whole
            // document, with no partial report.
            EXPECT_EQ(r.error().message(), "Przerwano ze względów bezpieczeństwa: PDF: zbyt wiele obiektów.");
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(targets(*r), std::vector<std::string>{"www.ostatni.pl <PDF — obiekt>"});
        }
    }
}

}  // namespace
}  // namespace varlo::gui
