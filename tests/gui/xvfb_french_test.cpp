// The real window in French, whose words are among the longest it shows, at
// the DPI the CTest entry gives the virtual X server: the checksum rows keep
// their names in one column, the vault's note shows every line whole in a
// narrow window, the shipment's result box scrolls only when a line is
// wider than it, a note breaks no name or number at its hyphen, and every
// row that counts threads says so in French. The pictures are kept in the
// build folder for a look.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/jobs/checksums.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/vault.h"
#include "gui/flow.h"
#include "gui/flow_send.h"
#include "gui/flow_tools.h"
#include "gui/qt/canvas.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;
using testing::ScopedDataDir;

std::uint32_t expected_dpi() {
    const char* v = std::getenv("VARLO_EXPECT_DPI");
    return v ? static_cast<std::uint32_t>(std::atoi(v)) : 96;
}

std::string text_of(const QString& s) {
    return s.toStdString();
}

class XvfbFrench : public ::testing::Test {
protected:
    void SetUp() override {
        set_language("fr");
        dpi_ = expected_dpi();
    }
    void TearDown() override { set_language("pl"); }

    // The window at `width` × `height` at 96 DPI, scaled, shown on the screen.
    std::unique_ptr<QtWindow> open(int width, int height) {
        return testing::shown_window(scale(width, dpi_), scale(height, dpi_), dpi_);
    }

    void keep_picture(QtWindow& w, const std::string& name) {
        testing::keep_picture(w, "fr-" + name + "-" + std::to_string(dpi_) + "dpi.png");
    }

    std::uint32_t dpi_ = 96;
};

// "OK", "NON CONFORME" and "MANQUANT" are of three lengths: each row's name
// starts where the others' do.
TEST_F(XvfbFrench, ChecksumRowsKeepTheirNamesInOneColumn) {
    auto w = open(800, 790);
    CheckReport r;
    r.add(CheckOutcome::ok, "a.txt");
    r.add(CheckOutcome::mismatched, "b.txt");
    r.add(CheckOutcome::missing, "missing.txt");
    show_check_result(w->app, r);
    keep_picture(*w, "checksums");
    auto* box = qobject_cast<QPlainTextEdit*>(w->widget(ctl::result_text));
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    std::map<std::string, qreal> starts;  // a name, and where it starts in its row
    for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
        const QString row = b.text();
        for (const char* name : {"a.txt", "b.txt", "missing.txt"}) {
            const qsizetype at = row.indexOf(QString::fromLatin1(name));
            if (at <= 0 || !row.endsWith(QString::fromLatin1(name))) continue;
            ASSERT_NE(b.layout(), nullptr);
            starts[name] = b.layout()->lineAt(0).cursorToX(static_cast<int>(at));
        }
    }
    ASSERT_EQ(starts.size(), 3u) << text_of(box->toPlainText());
    EXPECT_EQ(starts["b.txt"], starts["a.txt"]) << text_of(box->toPlainText());
    EXPECT_EQ(starts["missing.txt"], starts["a.txt"]) << text_of(box->toPlainText());
}

// With a master password the vault's note is a sentence that wraps and the
// file's line: in a narrow window every line of it shows whole, the last
// one's descenders too.
TEST_F(XvfbFrench, TheVaultNoteShowsEveryLineInANarrowWindow) {
    ScopedDataDir data;
    test::TempDir config;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().string());
    set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    struct Restore {
        ~Restore() { set_vault_kdf_for_tests(std::nullopt); }
    } restore;
    Result<Vault> vault = open_vault(nullptr);
    ASSERT_TRUE(vault) << vault.error().message();
    ASSERT_TRUE(
        vault_set_master(*vault, SecretBuffer::from_slice(std::string_view("gl0wne-H@slo!"))));
    ASSERT_TRUE(save_vault(*vault));
    ASSERT_TRUE(vault_has_master_password());
    for (const int width : {520, 640, 800}) {
        SCOPED_TRACE(width);
        auto w = open(width, 790);
        // Narrower than the program's own least width, as a window manager
        // that ignores it, or a user's tool, may make the window.
        w->window.setMinimumSize(0, 0);
        w->window.resize(scale(width, dpi_), scale(790, dpi_));
        ASSERT_TRUE(
            testing::process_until([&] { return w->window.width() == scale(width, dpi_); }));
        w->app.flow.write()->vault = std::move(*vault);
        open_vault_page(w->app);
        ASSERT_EQ(w->app.page, Page::vault);
        keep_picture(*w, "vault-" + std::to_string(width));
        auto* note = qobject_cast<QLabel*>(w->widget(ctl::vault_note));
        ASSERT_NE(note, nullptr);
        const std::string shown = text_of(note->text());
        EXPECT_NE(shown.find("mot de passe"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Fichier"), std::string::npos) << shown;
        const QRect room = note->contentsRect();
        const QRect needs =
            QFontMetrics(note->font())
                .boundingRect(QRect(0, 0, room.width(), 1 << 20),
                              Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, note->text());
        EXPECT_LE(needs.height(), room.height()) << shown;
        // Nothing below the note hides it: the list starts under it.
        const QWidget* list = w->widget(ctl::vault_list);
        EXPECT_LE(note->geometry().bottom(), list->geometry().top()) << shown;
        vault = std::move(*w->app.flow.write()->vault);
        w->app.flow.write()->vault.reset();
    }
}

// The shipment's result: the sum's own line (spaces, then the digest) and
// every other line fit the box, so it shows no horizontal scroll bar.
TEST_F(XvfbFrench, TheShipmentResultScrollsOnlyWhenALineIsWider) {
    for (const int width : {640, 800}) {
        SCOPED_TRACE(width);
        auto w = open(width, 790);
        SendReport r;
        r.folder = fs::path("/tmp/DoWysylki_Raport_2026-12-17");
        r.to_send = {r.folder / "do_wyslania" / "Raport.varlo"};
        r.archive_sha256 = std::string(64, 'a');
        r.short_sum = "AAAA-AAAA";
        r.encryption = "AES-256-GCM";
        r.files = 12;
        r.seconds = 2.5;
        show_send_result(w->app, r);
        ASSERT_EQ(w->app.page, Page::result);
        keep_picture(*w, "shipment-" + std::to_string(width));
        auto* box = qobject_cast<QPlainTextEdit*>(w->widget(ctl::result_text));
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isVisible());
        QApplication::processEvents();
        // Each line is laid out after the document's margin on the left.
        const qreal room = box->viewport()->width() - box->document()->documentMargin();
        qreal widest = 0;
        for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
            const QTextLayout* layout = b.layout();
            for (int i = 0; layout && i < layout->lineCount(); ++i)
                widest = std::max(widest, layout->lineAt(i).naturalTextWidth());
        }
        // The bar shows exactly when a line is wider than the box: at the
        // program's own width every line fits and none shows.
        EXPECT_EQ(box->horizontalScrollBar()->isVisible(), widest > room)
            << widest << " in " << room << "\n"
            << text_of(box->toPlainText());
        if (width == 800) {
            EXPECT_LE(widest, room) << text_of(box->toPlainText());
        }
        // The digest stays whole on one line.
        bool whole = false;
        for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
            const QTextLayout* layout = b.layout();
            for (int i = 0; layout && i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                if (b.text()
                        .mid(line.textStart(), line.textLength())
                        .contains(QString::fromStdString(r.archive_sha256)))
                    whole = true;
            }
        }
        EXPECT_TRUE(whole) << text_of(box->toPlainText());
    }
}

// Where the toolkit's own wrapping breaks a text at a width: the positions at
// which its lines start.
std::vector<int> line_starts(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    return starts;
}

// `text` drawn in `font` and `colour` on `background`, as a page paints it
// wrapped within `size`, or (`toolkit`) as the toolkit's own wrapping lays it.
QImage painted(const QString& text, const QFont& font, QSize size, QColor colour, QColor background,
               bool toolkit) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(background);
    QPainter p(&image);
    if (toolkit) {
        p.setFont(font);
        p.setPen(colour);
        p.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   text);
    } else {
        qt::ThemeFonts fonts;
        fonts.fill(font);
        qt::QtCanvas(p, fonts, nullptr)
            .text({0, 0, size.width(), size.height()}, text.toStdString(), FontRole::small,
                  Rgb{static_cast<std::uint32_t>(colour.rgb()) & 0xFFFFFF}, TEXT_WORD_BREAK);
    }
    return image;
}

// The 7z note names "7-Zip" and "AES-256": at no width does a line of it end
// after their hyphens, each line fits, and nothing of it is lost. At a width
// where the toolkit's own wrapping tears "7-Zip", the note's label draws the
// lines a page paints, not the toolkit's.
TEST_F(XvfbFrench, ANoteNeverBreaksANameOrNumberAtItsHyphen) {
    auto w = open(800, 790);
    const QString note = QString::fromUtf8(
        translate(
            "7z: zgodny z innymi programami; hasło = AES-256, nazwy mogą być ukryte. Tworzony "
            "bez użycia 7-Zip.")
            .data());
    ASSERT_TRUE(note.contains(QStringLiteral("7-Zip"))) << text_of(note);
    const QFont font = w->host.fonts()[static_cast<std::size_t>(FontRole::small)];
    const QFontMetricsF metrics(font);
    const auto without_spaces = [](QString s) { return s.remove(QLatin1Char(' ')); };
    int tried = 0;
    int torn = 0;  // a width at which the toolkit ends a line with "7-"
    for (int width = scale(60, dpi_); width <= scale(700, dpi_); ++width) {
        const QString shown = qt::wrapped_lines(note, font, width);
        const QStringList lines = shown.split(QLatin1Char('\n'));
        EXPECT_EQ(without_spaces(lines.join(QString())), without_spaces(note)) << text_of(shown);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            EXPECT_TRUE(metrics.horizontalAdvance(line) <= width ||
                        !line.contains(QLatin1Char(' ')))
                << "at " << width << ": " << text_of(line);
            if (i + 1 < lines.size() && line.size() > 1 && !lines[i + 1].isEmpty() &&
                line.endsWith(QLatin1Char('-'))) {
                EXPECT_FALSE(line.at(line.size() - 2).isLetterOrNumber() &&
                             lines[i + 1].front().isLetterOrNumber())
                    << "at " << width << ": " << text_of(shown);
            }
        }
        for (int start : line_starts(note, font, width))
            if (!torn && start > 1 && note.mid(start - 2, 2) == QStringLiteral("7-")) torn = width;
        ++tried;
    }
    EXPECT_GT(tried, 500);
    ASSERT_GT(torn, 0) << "the toolkit's wrapping tears no name here: the test cannot tell";
    // The label holds the text as set and draws the page's lines.
    set_text(w->app, ctl::options_note, text_of(note));
    EXPECT_EQ(get_text(w->app, ctl::options_note), text_of(note));
    auto* label = qobject_cast<QLabel*>(w->widget(ctl::options_note));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), note);
    label->resize(torn, scale(200, dpi_));
    ASSERT_EQ(label->contentsRect(), label->rect());
    QImage drawn(label->size(), QImage::Format_RGB32);
    label->render(&drawn);
    const QColor colour = label->palette().color(label->foregroundRole());
    const QColor background = label->palette().color(label->backgroundRole());
    EXPECT_TRUE(drawn == painted(note, label->font(), label->size(), colour, background, false))
        << "the label draws other lines than a page paints, at " << torn;
    EXPECT_TRUE(drawn != painted(note, label->font(), label->size(), colour, background, true))
        << "the label tears \"7-Zip\" as the toolkit does, at " << torn;
}

// Every row that counts threads uses the one French word.
TEST_F(XvfbFrench, ThreadRowsSayItInFrench) {
    auto w = open(800, 790);
    EXPECT_EQ(thread_word(1), "fil d’exécution");
    EXPECT_EQ(thread_word(4), "fils d’exécution");
    EXPECT_EQ(thread_word(8), "fils d’exécution");
    ExtractReport r;
    r.destination = fs::path("/tmp/sortie");
    r.files = 3;
    r.bytes = 3000;
    r.seconds = 1.5;
    r.threads = 8;
    show_extract_result(w->app, r, false);
    keep_picture(*w, "threads");
    const std::string text = get_text(w->app, ctl::result_text);
    EXPECT_NE(text.find("8 fils d’exécution"), std::string::npos) << text;
    EXPECT_EQ(text.find("thread"), std::string::npos) << text;
}

}  // namespace
}  // namespace varlo::gui
