/*
 * Runs the window's real Qt widgets under GoogleTest and compares what they show with the
 * application state. Tests that need the window build their own QtWindow, which ties together the
 * app state, the host that owns the widgets and the top-level window. They act through the
 * toolkit-neutral calls (show_page, set_text, set_list_rows), then look up the widget by control
 * id and ask Qt what really happened. Showing the window, and often pumping events, has to come
 * before visibility, focus or geometry is checked. The interface language is shared by the whole
 * process, so tests that change it put Polish back, which other tests expect.
 */
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/formats/format.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/qt/canvas.h"
#include "gui/qt/portal.h"
#include "tests/gui/support/qt_window.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;

// Gives the expected visibility for ShowPageShowsExactlyThePageControls: a control belongs to a
// page when page_controls lists it for the current app state, so the answer can change with
// settings such as encrypt.
bool member(const AppState& app, Page page, ControlId id) {
    const auto ids = page_controls(app, page);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The page that holds text box `id` shown, and the box.
QPlainTextEdit* shown_text_box(QtWindow& w, ControlId id) {
    // Ids other than the result and summary boxes fall through to the preview page, so a text box
    // added to TEXT_BOXES on another page needs its own case here.
    show_page(w.app, id == ctl::result_text    ? Page::result
                     : id == ctl::summary_text ? Page::send_summary
                                               : Page::preview);
    // The cast gives null when the control is not a QPlainTextEdit, which is why callers assert on
    // the result before using it.
    return qobject_cast<QPlainTextEdit*>(w.widget(id));
}

// Tests that send focus or Tab need an active window, because QApplication::focusWidget is null
// without one. A failed ASSERT in here returns from this helper alone; the calling test records
// the failure and goes on.
void show_and_activate(QtWindow& w) {
    w.window.show();
    QApplication::setActiveWindow(&w.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
}

TEST(QtHostTest, ControlsStartRegisteredHiddenAndEmpty) {
    QtWindow w;
    const auto pairs = w.app.controls.read()->pairs;
    // The total is pinned, so adding or removing a control means changing this number. Together
    // with the count of one per table entry below, it also catches controls registered outside the
    // table.
    ASSERT_EQ(pairs.size(), 165u);
    for (const ControlSpec& spec : control_table()) {
        // Counting rather than searching makes a control that was registered twice fail as well as
        // one that is missing.
        EXPECT_EQ(std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == spec.id; }), 1)
            << spec.id;
        QWidget* widget = w.widget(spec.id);
        ASSERT_NE(widget, nullptr) << spec.id;
        EXPECT_EQ(widget->parentWidget(), &w.host.surface()) << spec.id;
        // The window has not been shown here, so isVisible would be false for everything.
        // isVisibleTo asks whether the widget would appear once the surface does, which is what
        // hidden means for this check.
        EXPECT_FALSE(widget->isVisibleTo(&w.host.surface())) << spec.id;
        if (auto* e = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_TRUE(e->text().isEmpty()) << spec.id;
        }
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            // QLabel guesses the format by default and would render a file name containing tags as
            // rich text.
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << spec.id;
        }
    }
    for (ControlId id : LIST_VIEWS)
        EXPECT_EQ(static_cast<QTableView*>(w.widget(id))->model()->rowCount(), 0);
    EXPECT_EQ(static_cast<QComboBox*>(w.widget(ctl::pack_profile))->count(), 0);
    EXPECT_EQ(static_cast<QLineEdit*>(w.widget(ctl::pack_password))->echoMode(),
              QLineEdit::Password);
    EXPECT_EQ(static_cast<QLineEdit*>(w.widget(ctl::pack_save_as))->echoMode(), QLineEdit::Normal);
}

TEST(QtHostTest, ShowPageShowsExactlyThePageControls) {
    QtWindow w;
    // isVisible needs all the ancestors shown, so without this the controls of the current page
    // would count as hidden too.
    w.window.show();
    w.app.encrypt = true;
    w.app.format = ArchiveFormat::zip;
    // The loop relies on the pages being numbered without gaps from 0 and on vault being the last
    // one. A page added after vault would not be visited until this bound moves.
    for (int page = 0; page <= static_cast<int>(Page::vault); ++page) {
        show_page(w.app, static_cast<Page>(page));
        for (const ControlSpec& spec : control_table())
            EXPECT_EQ(w.widget(spec.id)->isVisible(), member(w.app, static_cast<Page>(page), spec.id))
                << page << " " << spec.id;
    }
}

TEST(QtHostTest, TabWalksThePackPageInCreationOrder) {
    QtWindow w;
    show_and_activate(w);
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    w.widget(ctl::pack_save_as)->setFocus();
    // The first control stands again at the end, so the 22 Tab presses also prove that focus wraps
    // round from the start button to the save-as field.
    const std::vector<ControlId> want = {
        ctl::pack_save_as,        ctl::pack_browse,        ctl::pack_profile,
        ctl::pack_level_fast,     ctl::pack_level_normal,  ctl::pack_level_max,
        ctl::pack_encrypt,        ctl::pack_password,      ctl::pack_password_eye,
        ctl::pack_generate,       ctl::pack_from_vault,    ctl::pack_repeat,
        ctl::pack_show_password,  ctl::pack_save_to_vault, ctl::pack_suite_aes,
        ctl::pack_suite_cascade,  ctl::pack_suite_twofish, ctl::pack_suite_serpent,
        ctl::pack_suite_cascade3, ctl::pack_more_options,  ctl::pack_back,
        ctl::pack_start,          ctl::pack_save_as};
    std::vector<ControlId> walked = {w.id_of(QApplication::focusWidget())};
    for (std::size_t i = 1; i < want.size(); ++i) {
        // The key goes to whatever has focus at that moment, so one wrong step shifts the rest of
        // the walked list and the comparison shows where the order first went wrong.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked.push_back(w.id_of(QApplication::focusWidget()));
    }
    EXPECT_EQ(walked, want);
}

TEST(QtHostTest, ShowingPasswordsReachesHiddenPages) {
    QtWindow w;
    w.window.show();
    show_page(w.app, Page::home);
    // Showing comes first because the fields start masked: the first pass proves that the call
    // changes them, the second that it can be undone. The home page is up the whole time.
    for (bool show : {true, false}) {
        set_password_visible(w.app, show);
        for (ControlId id : PASSWORD_FIELDS)
            EXPECT_EQ(static_cast<QLineEdit*>(w.widget(id))->echoMode(), show ? QLineEdit::Normal : QLineEdit::Password)
                << id;
        for (ControlId id : EYE_BUTTONS)
            EXPECT_EQ(get_text(w.app, id), show ? GLYPH_EYE_CROSSED : GLYPH_EYE) << id;
    }
    // Masked text shows the black circle.
    EXPECT_EQ(
        w.widget(ctl::pack_password)->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter),
        0x25CF);
}

// Types text one character at a time, as a keyboard and an input method would.
void type(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size();) {
        // A character outside the basic plane takes two UTF-16 units, so the pair goes out in one
        // event: "a😀" is sent as one unit, then two. A high surrogate at the very end of the text
        // has no partner and goes out alone.
        const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        // The key code is a placeholder. The line edit inserts the text carried by the event, so
        // no keyboard layout has to be able to produce these characters.
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
        i += n;
    }
}

TEST(QtHostTest, SecretFieldsReadTheExactUtf8) {
    QtWindow w;
    show_and_activate(w);
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    QWidget* field = w.widget(ctl::pack_password);
    field->setFocus();
    // The sample mixes characters of one to four UTF-8 bytes (a space, ż, €, 𝄞), so a conversion
    // that loses or splits any of these lengths shows up.
    const std::string typed = "Zażółć gęślą jaźń €𝄞😀";
    type(field, QString::fromUtf8(typed.data(), static_cast<qsizetype>(typed.size())));
    EXPECT_EQ(read_secret_field(w.app, ctl::pack_password).view(), typed);
    // The second password field must stay empty: typing in one field may not leak into the other.
    EXPECT_TRUE(read_secret_field(w.app, ctl::pack_repeat).empty());

    // An unpaired surrogate from an input method reads as U+FFFD.
    static_cast<QLineEdit*>(field)->clear();
    QInputMethodEvent commit;
    // 0xD83D is the first half of a pair and the letter after it is no second half, so it has no
    // valid UTF-8 form. A commit event carries the text as an input method would, without key
    // events.
    commit.setCommitString(QString(QChar(0xD83D)) + QStringLiteral("a"));
    QApplication::sendEvent(field, &commit);
    // The expected text is written as two literals because a hex escape takes in every hex digit
    // that follows, and the letter a is one.
    EXPECT_EQ(read_secret_field(w.app, ctl::pack_password).view(),
              "\xEF\xBF\xBD"
              "a");

    // Bytes put in with wiping: bad UTF-8 becomes U+FFFD, the rest arrives whole.
    const std::string bytes = "hasło\xFF😀";
    // The length is passed with the bytes, so nothing depends on a terminator. The byte FF can't
    // occur in UTF-8 and counts as one error, which gives exactly one replacement character
    // between the two valid parts.
    set_text_wiping(w.app, ctl::send_password,
                    {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(read_secret_field(w.app, ctl::send_password).view(), "hasło\xEF\xBF\xBD😀");
    EXPECT_EQ(get_text(w.app, ctl::send_password), "hasło\xEF\xBF\xBD😀");
}

TEST(QtHostTest, StrengthWords) {
    QtWindow w;
    w.window.show();
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    // The word moves up one step with each added character, from no word at all for an empty
    // password to the top one at four characters.
    const struct {
        const char* password;
        const char* polish;
        const char* english;
    } cases[] = {{"", "", ""},
                 {"a", "Słabe", "Weak"},
                 {"ab", "Średnie", "Fair"},
                 {"abc", "Silne", "Strong"},
                 {"abcd", "Bardzo silne", "Very strong"}};
    for (const char* language : {"pl", "en"}) {
        set_language(language);
        for (const auto& c : cases) {
            set_text(w.app, ctl::pack_password, c.password);
            update_pack_strength(w.app);
            const std::string want = std::string(language) == "pl" ? c.polish : c.english;
            EXPECT_EQ(get_text(w.app, ctl::pack_strength), want) << language;
            // The text is read from the label as well as through get_text, so the state and what
            // the user sees can't drift apart unnoticed.
            EXPECT_EQ(static_cast<QLabel*>(w.widget(ctl::pack_strength))->text().toStdString(),
                      want)
                << language;
        }
    }
    // Later tests compare Polish texts without setting a language first, ListViewsAskTheirCells
    // among them.
    set_language("pl");
}

TEST(QtHostTest, MovingToADenserScreenRebuildsTheThemeAndRelays) {
    QScreen* dense = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == QStringLiteral("dense")) dense = screen;
    ASSERT_NE(dense, nullptr) << "the offscreen configuration has a second screen";
    QtWindow w;
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    EXPECT_EQ(w.app.theme.read()->dpi, 96u);
    // The offset puts the window's corner well inside the second screen, so Qt assigns the window
    // to that screen. The change of screen then has to reach the theme while events are processed.
    w.window.move(dense->geometry().topLeft() + QPoint(100, 100));
    QApplication::processEvents();
    ASSERT_EQ(w.window.screen(), dense);
    // 144 is one and a half times the 96 the window started with, so a theme that was not rebuilt
    // can't pass.
    EXPECT_EQ(w.app.theme.read()->dpi, 144u);
    EXPECT_EQ(w.host.fonts()[0].pixelSize(), 20);
    // The expected positions are computed afresh from the surface's size after the move. The page,
    // encrypt flag and dpi here must match the app's state, or the two layouts would differ for
    // reasons that have nothing to do with the move.
    LayoutInput in;
    in.page = Page::pack;
    in.encrypt = true;
    in.width = w.host.surface().width();
    in.height = w.host.surface().height();
    in.dpi = 144;
    const PageLayout layout = compute_layout(in);
    for (ControlId id : {ctl::pack_password, ctl::pack_start, ctl::pack_suite_cascade3}) {
        const Placement* p = layout.find(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(w.widget(id)->geometry(), QRect(p->x, p->y, p->width, p->height)) << id;
    }
    EXPECT_EQ(w.app.pack_strength_rect, *layout.pack_strength);
}

TEST(QtHostTest, TextsStayPlainAndWhole) {
    QtWindow w;
    // A name that looks like markup is shown as written.
    set_text(w.app, ctl::pack_sources, "<b>raport</b>.zip");
    EXPECT_EQ(get_text(w.app, ctl::pack_sources), "<b>raport</b>.zip");
    // Text boxes keep their line ends and their limit.
    set_text(w.app, ctl::summary_text, "a\r\nb");
    // Qt's document separates lines by a single line feed, so the carriage return has to be
    // restored when the text is read back.
    EXPECT_EQ(get_text(w.app, ctl::summary_text), "a\r\nb");
    // The limit also cuts text that is already in the box. The carriage return and the line feed
    // count as one unit each, so "a\r\nb" is four units and loses its last letter.
    w.host.set_text_limit(find_control(w.app, ctl::summary_text), 3);
    EXPECT_EQ(get_text(w.app, ctl::summary_text), "a\r\n");
    set_text(w.app, ctl::summary_text,
             "😀😀");  // the limit counts UTF-16 units, and never splits a pair
    // The two emoji take four units. A plain cut at three would leave half of the second one, so
    // the text is cut back to two units.
    EXPECT_EQ(get_text(w.app, ctl::summary_text), "😀");
}

// Result texts break only where a space is: a digest wider than the box
// stays on one line, behind a horizontal scroll bar, in every text box.
TEST(QtHostTest, TextBoxesBreakOnlyAtSpaces) {
    QtWindow w;
    show_and_activate(w);
    const std::string sha512(128, 'e');
    const std::string sha256 = std::string(63, 'a') + "f";
    const std::string text =
        "/dane/raport roczny.pdf  (4,0 KB)\r\n  SHA-512   " + sha512 + "\r\n  SHA-256   " + sha256 +
        "\r\nSłowa krótkiej linii, która i tak musi się złamać, bo pole jest wąskie.";
    for (ControlId id : TEXT_BOXES) {
        SCOPED_TRACE(id);
        QPlainTextEdit* box = shown_text_box(w, id);
        ASSERT_NE(box, nullptr);
        // Narrower than the 128 digits, wider than the 64.
        w.host.move(find_control(w.app, id), 10, 10, 700, 300);
        set_text(w.app, id, text);
        QApplication::processEvents();
        // Both digests are handed over as words that must not be cut, so the helper can tell a
        // break inside them from a break between words.
        const testing::Wrapping wrapping = testing::wrapping_of(box, {sha512, sha256});
        EXPECT_EQ(wrapping.breaks_not_at_space, 0);
        EXPECT_GT(wrapping.breaks_at_space, 0);  // the long lines did wrap, at their spaces
        EXPECT_EQ(wrapping.broken_words, 0);     // each digest stays on one line
        // A range above zero means the 128-digit line really is wider than the view and can be
        // scrolled to, rather than being clipped.
        EXPECT_GT(box->horizontalScrollBar()->maximum(), 0);
    }
}

// Every text of the window breaks its lines by one rule: at spaces and the
// toolkit's break points, never inside a date, a digest's fingerprint or
// after a hyphen inside a name, and always at a line end. Each case's width
// is that of `up_to`: a wrapper that broke where the case forbids would end
// its first line there.
TEST(QtHostTest, WrappedLinesBreakWhereNoNameOrNumberIsCut) {
    const QString sha =
        QStringLiteral("808ef1e3") + QString(48, QLatin1Char('a')) + QStringLiteral("c1a9f803");
    struct Case {
        const char* name;
        QString text;
        QString up_to;
        QStringList lines;
    };
    const Case cases[] = {
        {"a date",
         QStringLiteral("Zapis do: Przesylka_2026-12-18_2026-12-18 dalej"),
         QStringLiteral("Zapis do: Przesylka_2026-12-18_2026-"),
         {QStringLiteral("Zapis do:"), QStringLiteral("Przesylka_2026-12-18_2026-12-18"),
          QStringLiteral("dalej")}},
        {"a hyphenated name",
         QStringLiteral("Plik: raport-SHA-256-sumy-kontrolne.txt gotowy"),
         QStringLiteral("Plik: raport-SHA-256-sumy-"),
         {QStringLiteral("Plik:"), QStringLiteral("raport-SHA-256-sumy-kontrolne.txt"),
          QStringLiteral("gotowy")}},
        {"a fingerprint",
         QString::fromUtf8("Suma przesyłki (SHA-256): 808EF1E3…C1A9F803"),
         QString::fromUtf8("Suma przesyłki (SHA-256): 808EF1E3…"),
         {QString::fromUtf8("Suma przesyłki (SHA-256):"), QString::fromUtf8("808EF1E3…C1A9F803")}},
        {"a digest after a line end",
         QString::fromUtf8("Suma: 808EF1E3…C1A9F803\n") + sha,
         QString::fromUtf8("Suma: 808EF1E3…C1A9F803 ") + sha,
         {QString::fromUtf8("Suma: 808EF1E3…C1A9F803"), sha}},
        {"words",
         QStringLiteral("alfa beta gamma delta"),
         QStringLiteral("alfa beta gamma de"),
         {QStringLiteral("alfa beta gamma"), QStringLiteral("delta")}},
        {"a dash between spaces",
         QString::fromUtf8("Szyfrowanie: BRAK – przesyłka jawna"),
         QString::fromUtf8("Szyfrowanie: BRAK – prze"),
         {QString::fromUtf8("Szyfrowanie: BRAK –"), QString::fromUtf8("przesyłka jawna")}},
        {"a digest too wide for the spaces it is indented by",
         QString(36, QLatin1Char(' ')) + sha,
         QString(8, QLatin1Char(' ')) + sha,
         {sha}},
        {"a digest that fits after its spaces",
         QString(8, QLatin1Char(' ')) + sha,
         QString(9, QLatin1Char(' ')) + sha,
         {QString(8, QLatin1Char(' ')) + sha}},
    };
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(12);
    QFont sans(QStringLiteral("DejaVu Sans"));
    sans.setPixelSize(13);
    // One fixed-pitch and one proportional font: because the width is measured from up_to in the
    // same font, the same lines are expected from both.
    for (const QFont& f : {font, sans})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const int width = static_cast<int>(QFontMetricsF(f).horizontalAdvance(c.up_to));
            EXPECT_EQ(qt::wrapped_lines(c.text, f, width).split(QLatin1Char('\n')), c.lines);
        }
}

// A text box breaks its lines by the same rule, a line that goes on starts
// again in its value's column, a digest the box has room for is shown whole
// (at the left edge if its column leaves too little), and what it copies is
// the text as set.
TEST(QtHostTest, TextBoxesBreakAsEveryTextBreaks) {
    QtWindow w;
    show_and_activate(w);
    const std::string sha = "808ef1e3" + std::string(48, 'a') + "c1a9f803";
    // Digests under a column's spaces and after their label.
    const std::string alone = "f" + sha.substr(1);
    const std::string later = "e" + sha.substr(1);
    const std::string text =
        std::string(36, ' ') + alone + "\r\nSuma pliku (SHA-256):  " + later +
        "\r\nZapisano:  /dane/raport-SHA-256-sumy-kontrolne.txt i "
        "/dane/Przesylka_2026-12-18_2026-12-18/ "
        "oraz kopia\r\n  SHA-256   " +
        sha +
        "\r\nNazwa:            krótka nazwa przesyłki, która idzie dalej w swojej kolumnie\r\n\r\n"
        "Słowa krótkiej linii, która i tak musi się złamać, bo pole jest wąskie.";
    const std::vector<std::string> whole = {"raport-SHA-256-sumy-kontrolne.txt",
                                            "Przesylka_2026-12-18_2026-12-18", sha, alone, later};
    std::string expected_copy = text;
    // The clipboard gives back single line feeds, so the expected copy is the text as set with
    // each CR LF pair shortened to LF.
    for (std::size_t at; (at = expected_copy.find("\r\n")) != std::string::npos;)
        expected_copy.replace(at, 2, "\n");
    for (ControlId id : TEXT_BOXES) {
        SCOPED_TRACE(id);
        QPlainTextEdit* box = shown_text_box(w, id);
        ASSERT_NE(box, nullptr);
        set_text(w.app, id, text);
        const qreal advance = QFontMetricsF(box->font()).horizontalAdvance(QLatin1Char('0'));
        // Added up over all the widths, since how many breaks there are depends on the width.
        int broke = 0;
        // From about 40 characters a line to about 100, a character at a time.
        for (int chars = 40; chars <= 100; ++chars) {
            SCOPED_TRACE(chars);
            w.host.move(find_control(w.app, id), 10, 10, static_cast<int>(chars * advance) + 40,
                        300);
            QApplication::processEvents();
            const testing::Wrapping wrapping = testing::wrapping_of(box, whole);
            EXPECT_EQ(wrapping.broken_words, 0) << box->toPlainText().toStdString();
            broke += wrapping.breaks_at_space + wrapping.breaks_not_at_space;
            // The name's line goes on in its value's column, 18 characters in.
            for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
                // Wrapped lines are separate blocks of the document. The line is about 77
                // characters long, so in wider boxes its last word sits in the block that starts
                // with the label, and there is no continuation to check.
                if (!b.text().contains(QStringLiteral("kolumnie")) ||
                    b.text().startsWith(QStringLiteral("Nazwa:")))
                    continue;
                // The label and its padding take 18 characters. The continuation must start with
                // exactly that many spaces, which the source text doesn't have there: fewer or
                // more would miss the value's column.
                EXPECT_TRUE(b.text().startsWith(QString(18, QLatin1Char(' '))) &&
                            b.text().at(18) != QLatin1Char(' '))
                    << b.text().toStdString();
            }
            // Those digests show all their digits without scrolling wherever
            // the box has room for them.
            const QFontMetricsF metrics(box->font());
            // The document margin lies on both sides inside the viewport, so it is taken off twice
            // to get the width a line can really use.
            const qreal room = box->viewport()->width() - 2 * box->document()->documentMargin();
            for (const std::string& one : {alone, later}) {
                const QString digest = QString::fromStdString(one);
                // Narrow boxes can't hold 64 digits, and there the digest may run past the edge.
                if (metrics.horizontalAdvance(digest) > room) continue;
                int shown = 0;
                for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
                    const qsizetype at = b.text().indexOf(digest);
                    if (at < 0) continue;
                    ++shown;
                    // The text before the digest counts too. With room for 70 characters, the 36
                    // spaces in front of the first digest leave 34, so it passes only if it was
                    // moved left; its full indent needs 100.
                    EXPECT_LE(metrics.horizontalAdvance(b.text().left(at + digest.size())), room)
                        << b.text().toStdString();
                }
                // None found would mean the digest was split between blocks or lost, and two would
                // mean it was repeated.
                EXPECT_EQ(shown, 1) << one;
            }
            // Wrapping adds blocks and indents to the document, so a plain copy would pick them
            // up. The comparison runs at each width because the added breaks change with it.
            box->selectAll();
            box->copy();
            EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected_copy);
        }
        // Without this, a box that never wrapped would pass the checks for broken words.
        EXPECT_GT(broke, 0);  // the lines did break
    }
}

TEST(QtHostTest, ListViewsAskTheirCells) {
    QtWindow w;
    w.window.show();
    show_page(w.app, Page::send);
    set_list_rows(w.app, ctl::send_list, {{"a.txt", "1 B", "/tmp"}, {"b.txt", "2 B", "/"}});
    auto* view = static_cast<QTableView*>(w.widget(ctl::send_list));
    ASSERT_EQ(view->model()->rowCount(), 2);
    EXPECT_EQ(view->model()->index(1, 0).data().toString(), QStringLiteral("b.txt"));
    EXPECT_EQ(view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Rozmiar"));
    EXPECT_EQ(view->columnWidth(0), 396);
    // A column without room gets no width instead of a negative one.
    w.host.set_column_width(find_control(w.app, ctl::send_list), 0, -40);
    EXPECT_EQ(view->columnWidth(0), 0);
    set_list_rows(w.app, ctl::send_list, {});
    EXPECT_EQ(view->model()->rowCount(), 0);
}

// A right-aligned header title ("Rozmiar", "Größe") and the left-aligned one
// after it ("Zmodyfikowano", "Ordner") keep at least the gap the cells'
// texts of their columns have: ink is found by comparing each header with
// one of the same widths and no titles.
TEST(QtHostTest, HeaderTitlesKeepTheColumnsGap) {
    // A destructor restores the language because a failed ASSERT returns from the test at once and
    // would skip a call at the end.
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    for (const char* language : {"pl", "de"}) {
        SCOPED_TRACE(language);
        // Set before the window is built, so that its header titles are made in this language.
        set_language(language);
        QtWindow w;
        w.window.show();
        for (const auto& [id, page] : {std::pair{ControlId{ctl::contents_list}, Page::contents},
                                       {ControlId{ctl::send_list}, Page::send}}) {
            show_page(w.app, page);
            auto* view = static_cast<QTableView*>(w.widget(id));
            const int columns = view->model()->columnCount();
            // The copy keeps each column's alignment and drops its title, so that both headers are
            // laid out alike.
            std::vector<ListColumn> untitled;
            for (int c = 0; c < columns; ++c)
                untitled.push_back({"", view->model()
                                            ->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole)
                                            .value<Qt::Alignment>()
                                            .testFlag(Qt::AlignRight)});
            // Geometry, fonts, palettes and column widths are copied from the real list below,
            // which leaves the titles as the sole difference in pixels. The list is destroyed at
            // the end of the round, before the next one creates another under the same id.
            const ControlHandle bare =
                w.host.create(9000, ControlKind::list_view, "", untitled, false);
            auto* plain = static_cast<QTableView*>(w.host.widget(bare));
            plain->setGeometry(view->geometry());
            plain->setFont(view->font());
            plain->setPalette(view->palette());
            plain->horizontalHeader()->setFont(view->horizontalHeader()->font());
            plain->horizontalHeader()->setPalette(view->horizontalHeader()->palette());
            for (int c = 0; c < columns; ++c) plain->setColumnWidth(c, view->columnWidth(c));
            plain->show();
            QApplication::processEvents();
            const QImage titled = view->horizontalHeader()->grab().toImage();
            const QImage empty = plain->horizontalHeader()->grab().toImage();
            // Pixels are compared at equal coordinates, which makes sense just for images of equal
            // size.
            ASSERT_EQ(titled.size(), empty.size());
            const auto ink = [&](int x) {
                for (int y = 0; y < titled.height(); ++y)
                    if (titled.pixel(x, y) != empty.pixel(x, y)) return true;
                return false;
            };
            // Qt's item views keep this much space between a cell's edge and its text. Two
            // neighbouring cells each add it once, hence the doubled margin in the check.
            const int margin =
                view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
            QHeaderView* header = view->horizontalHeader();
            for (int c = 0; c + 1 < columns; ++c) {
                const int left_start = header->sectionViewportPosition(c);
                const int boundary = left_start + header->sectionSize(c);
                int last = -1;
                for (int x = left_start; x < boundary; ++x)
                    if (ink(x)) last = x;
                int first = -1;
                for (int x = boundary; x < boundary + header->sectionSize(c + 1) && first < 0; ++x)
                    if (ink(x)) first = x;
                // A column without ink has no title to measure, so the pair is passed over.
                if (last < 0 || first < 0) continue;
                // The difference less one counts the blank pixel columns. With a margin of 3, ink
                // ending at 99 and starting again at 106 leaves 6 and passes, while a start at 105
                // leaves 5 and fails.
                EXPECT_GE(first - last - 1, 2 * margin) << "between the titles of columns " << c
                                                        << " and " << c + 1 << " of list " << id;
            }
            w.host.destroy(bare);
        }
    }
}

// The rows an open walks reach the contents list in batches while its
// progress page shows: the model grows by them (rows inserted, no reset),
// so the row the user selected and the place scrolled to stay; the
// contents page then goes on with the same rows, from the opened archive.
TEST(QtHostTest, WalkedRowsGrowTheContentsListInPlace) {
    QtWindow w;
    w.window.show();
    auto task = std::make_shared<TaskState>();
    {
        // The block ends the life of the write handle before the calls below use the same flow
        // state.
        auto flow = w.app.flow.write();
        flow->task = task;
        flow->archive_path = fs::path("/x/dane.tar");
    }
    show_page(w.app, Page::progress);
    auto* view = static_cast<QTableView*>(w.widget(ctl::contents_list));
    int resets = 0;
    int inserted = 0;
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(view->model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    // Adds a run of rows to the task and then announces them once, so one call stands for one
    // batch however many rows it has.
    const auto walk = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            ListingRow row;
            row.path = "plik-" + std::to_string(i);
            row.size = static_cast<std::uint64_t>(i);
            task->add_row(row);
        }
        EXPECT_EQ(on_rows_arrived(w.app), Delivery::handled);
    };
    // The list stays hidden on the progress page until the first batch arrives.
    EXPECT_FALSE(view->isVisible());
    walk(0, 100);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(resets, 1);  // the first rows replace the list's earlier ones
    ASSERT_EQ(view->model()->rowCount(), 100);
    EXPECT_EQ(view->model()->index(99, 0).data().toString(), QStringLiteral("plik-99"));
    view->selectRow(5);
    view->scrollTo(view->model()->index(60, 0), QAbstractItemView::PositionAtTop);
    const int scrolled = view->verticalScrollBar()->value();
    // At the very top, the later check that the position was kept would hold even if the list had
    // jumped back to its start.
    ASSERT_GT(scrolled, 0);

    walk(100, 5000);
    walk(5000, 5001);
    EXPECT_EQ(resets, 1);
    // One signal for each batch after the first: 4900 rows, then a single one. Inserting row by
    // row would give thousands.
    EXPECT_EQ(inserted, 2);
    ASSERT_EQ(view->model()->rowCount(), 5001);
    EXPECT_EQ(view->model()->index(5000, 0).data().toString(), QStringLiteral("plik-5000"));
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(w.host.selected_rows(find_control(w.app, ctl::contents_list)),
              std::vector<std::size_t>{5});

    // The open ends: the archive came without its rows and gets them back.
    walk(5001, 5010);
    // The outcome says that its rows were walked but holds none itself, so they have to come from
    // what the task handed over earlier.
    OpenedOutcome opened;
    opened.opened = std::make_shared<OpenedArchive>(
        new_foreign_archive("/x/dane.tar", ArchiveFormat::tar, nullptr));
    opened.rows_walked = true;
    TaskOutcome outcome = std::move(opened);
    ListingRow last;
    last.path = "ostatni";
    // This row is added without being announced, so finish_walked_rows has to collect it: 5010
    // rows delivered before plus this one make 5011.
    task->add_row(last);
    // Must run before the flow lets go of the task and before the archive is shown, as it joins
    // the rows to the outcome that the contents page then takes over.
    finish_walked_rows(w.app, *task, &outcome);
    w.app.flow.write()->task.reset();
    show_archive_contents(w.app, std::get<OpenedOutcome>(std::move(outcome)));
    ASSERT_EQ(w.app.page, Page::contents);
    EXPECT_TRUE(view->isVisible());
    // Still the single reset from the first batch: moving on to the contents page kept the model's
    // rows instead of filling it again.
    EXPECT_EQ(resets, 1);
    ASSERT_EQ(view->model()->rowCount(), 5011);
    EXPECT_EQ(view->model()->index(5010, 0).data().toString(), QStringLiteral("ostatni"));
    EXPECT_EQ(w.host.selected_rows(find_control(w.app, ctl::contents_list)),
              std::vector<std::size_t>{5});
    // The archive must hold the same 5011 entries as the list, since the contents page goes on
    // working from it.
    EXPECT_EQ(w.app.flow.read()->opened_archive->entries().size(), 5011u);
}

}  // namespace
}  // namespace varlo::gui

namespace varlo::gui {
namespace {

TEST(PortalTest, NoSessionBusCountsAsLight) {
    // Set before the object is built so that it looks for the bus at a socket that doesn't exist.
    // The failed connection must end in the light answer, not in an error.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varlo-test-bus");
    qt::PortalColourScheme scheme;
    EXPECT_FALSE(scheme.prefers_dark());
}

}  // namespace
}  // namespace varlo::gui
