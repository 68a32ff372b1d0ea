#include "gui/qt/host.h"

#include <utility>
#include <algorithm>
#include <cstring>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QAbstractTextDocumentLayout>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTextBlock>
#include <QWindow>

#include "gui/qt/frame_hint.h"

namespace varlo::resources {
extern const unsigned char program_icon[];
extern const std::size_t program_icon_size;
}  // namespace varlo::resources

namespace varlo::gui::qt {

namespace {

constexpr char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";

// UTF-8 length of UTF-16 units, an unpaired surrogate counting as U+FFFD.
std::size_t utf8_length(const char16_t* s, std::int32_t n) {
    std::size_t len = 0;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(s, i, n, c);
        len += U16_IS_SURROGATE(c) ? 3 : static_cast<std::size_t>(U8_LENGTH(c));
    }
    return len;
}

// Writes the UTF-8 form of UTF-16 units into out, which holds utf8_length bytes.
void encode_utf8(const char16_t* s, std::int32_t n, std::uint8_t* out) {
    std::int32_t pos = 0;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(s, i, n, c);
        if (U16_IS_SURROGATE(c)) {
            std::memcpy(out + pos, REPLACEMENT_UTF8, 3);
            pos += 3;
            continue;
        }
        U8_APPEND_UNSAFE(out, pos, c);  // utf8_length sized the buffer
    }
}

std::string to_utf8(const QString& text) {
    const auto* units = reinterpret_cast<const char16_t*>(text.constData());
    const auto n = static_cast<std::int32_t>(text.size());
    std::string out(utf8_length(units, n), '\0');
    encode_utf8(units, n, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// A QString made straight from bytes that should be UTF-8 (U+FFFD for bad
// ones), with no UTF-8 or UTF-16 copy left behind besides the result.
QString decode_utf8(std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::int32_t>(bytes.size());
    qsizetype units = 0;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        units += c >= 0x10000 ? 2 : 1;
    }
    QString out(units, Qt::Uninitialized);
    auto* dst = reinterpret_cast<char16_t*>(out.data());
    std::int32_t pos = 0;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        if (c < 0) c = 0xFFFD;
        U16_APPEND_UNSAFE(dst, pos, c);  // counted above
    }
    return out;
}

QString from_utf8(std::string_view text) {
    return decode_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class OwnerButton final : public QAbstractButton {
public:
    OwnerButton(QtHost& host, ControlId id, QString caption, QWidget* parent)
        : QAbstractButton(parent), host_(host), id_(id), caption_(std::move(caption)) {
        setFocusPolicy(Qt::StrongFocus);
    }
    const QString& caption() const { return caption_; }
    void set_caption(QString c) {
        caption_ = std::move(c);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!host_.events()) return;
        QPainter p(this);
        QtCanvas canvas(p, host_.fonts(), &host_.icon());
        const DrawItem item{{0, 0, width(), height()}, isDown(), !isEnabled(), hasFocus()};
        host_.events()->draw_item(id_, canvas, item, to_utf8(caption_));
    }

private:
    QtHost& host_;
    ControlId id_;
    QString caption_;
};

// Static text: always plain (an archive name is never markup); labels wrap
// (wrapped_lines: lines the window breaks itself, never after a hyphen inside
// a name or number), lines and paths stay on one line and cut themselves, and
// the full text is still what the control holds.
class StaticText final : public QLabel {
public:
    StaticText(ControlKind kind, const QString& text, QWidget* parent) : QLabel(parent), kind_(kind) {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setWordWrap(kind == ControlKind::label);
        setAutoFillBackground(true);
        setText(text);
    }
    QString full_text() const { return text(); }
    void set_full_text(const QString& text) { setText(text); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect();
        QString shown = text();
        int flags = Qt::AlignLeft | Qt::AlignTop;
        if (kind_ == ControlKind::label) {
            // Tabs as the label's own painting would expand them.
            flags |= Qt::TextExpandTabs;
            shown = wrapped_lines(shown, font(), r.width());
        } else {
            flags |= Qt::TextSingleLine;
            shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
            shown = fontMetrics().elidedText(
                shown, kind_ == ControlKind::path ? Qt::ElideMiddle : Qt::ElideRight, r.width());
        }
        style()->drawItemText(&p, r, flags, palette(), isEnabled(), shown, foregroundRole());
    }

private:
    ControlKind kind_;
};

// Read-only multi-line text; keeps the text exactly as set (line ends too),
// within its limit. It breaks its lines itself, as every text of the window
// breaks (wrap_text): each line it shows is a block of its own, and a line
// that goes on past a break starts again in its value's column (after its
// first colon and the spaces that follow, or under its leading spaces),
// so a summary's values stay in one column. A word too wide for that column
// (a shipment's checksum under its label) starts at the box's left edge if
// it fits there; one wider than the box stays whole behind a horizontal
// scroll. What it copies is the text as set: none of the breaks or indents
// it added, and the leading spaces it left out.
class TextBox final : public QPlainTextEdit {
public:
    explicit TextBox(QWidget* parent) : QPlainTextEdit(parent) {
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setLineWrapMode(QPlainTextEdit::NoWrap);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { fit_scroll_bar(); });
    }
    const QString& full_text() const { return text_; }
    void set_full_text(QString t) {
        if (limit_ && static_cast<std::size_t>(t.size()) > limit_) {
            // Never half a character: a pair of surrogates stays whole or goes.
            auto keep = static_cast<qsizetype>(limit_);
            if (t.at(keep - 1).isHighSurrogate()) --keep;
            t.truncate(keep);
        }
        text_ = std::move(t);
        plain_ = text_;
        plain_.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        wrapped_width_ = -1;
        rewrap();
    }
    void set_limit(std::size_t units) {
        limit_ = units;
        if (limit_ && static_cast<std::size_t>(text_.size()) > limit_) set_full_text(text_);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QPlainTextEdit::resizeEvent(e);
        rewrap();
        fit_scroll_bar();
    }
    void changeEvent(QEvent* e) override {
        QPlainTextEdit::changeEvent(e);
        if (e->type() == QEvent::FontChange) {
            wrapped_width_ = -1;
            rewrap();
        }
    }
    QMimeData* createMimeDataFromSelection() const override {
        const QTextCursor c = textCursor();
        const qsizetype from = source_of(c.selectionStart());
        const qsizetype to = source_of(c.selectionEnd());
        auto* data = new QMimeData;
        data->setText(plain_.mid(from, std::max<qsizetype>(to - from, 0)));
        return data;
    }

private:
    // Where a line that goes on past a break starts again: the column of its
    // value, or none.
    static qsizetype value_column(const QString& line) {
        qsizetype at = 0;
        while (at < line.size() && line.at(at) == QLatin1Char(' ')) ++at;
        if (at > 0) return at < line.size() ? at : 0;
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        if (colon < 0) return 0;
        at = colon + 1;
        while (at < line.size() && line.at(at) == QLatin1Char(' ')) ++at;
        return at < line.size() ? at : 0;
    }

    // Showing the new lines may show or hide the vertical scroll bar, and so
    // resize the box again while its text is being set: the lines are then
    // broken again at the new width once the text is in, never within it.
    void rewrap() {
        if (rewrapping_) {
            again_ = true;
            return;
        }
        rewrapping_ = true;
        // A bar that shows for more lines stays for the still more lines a
        // narrower box has: a few rounds at most.
        for (int round = 0; round < 4; ++round) {
            again_ = false;
            rewrap_once();
            if (!again_) break;
        }
        rewrapping_ = false;
    }

    void rewrap_once() {
        const qreal margin = document()->documentMargin();
        const int width = std::max(1, viewport()->width() - static_cast<int>(2 * margin));
        if (width == wrapped_width_) return;
        wrapped_width_ = width;
        const QFontMetricsF metrics(font());
        QString shown;
        shown_lines_.clear();
        const QStringList paragraphs = plain_.split(QLatin1Char('\n'));
        qsizetype offset = 0;  // of the paragraph in plain_
        for (const QString& paragraph : paragraphs) {
            qsizetype column = value_column(paragraph);
            int hanging = static_cast<int>(metrics.horizontalAdvance(paragraph.left(column)) + 0.5);
            // An indent that leaves less than half the box is no column.
            if (hanging > width / 2) {
                column = 0;
                hanging = 0;
            }
            QList<WrappedLine> lines = wrap_text(paragraph, font(), width, hanging);
            if (lines.isEmpty()) lines.push_back({0, paragraph.size(), false});
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const WrappedLine& l = lines.at(i);
                const qsizetype indent = l.hangs ? column : 0;
                // The last line keeps what the text had after its last word
                // (spaces, which take no room); a line broken before it ends
                // at its last word.
                const qsizetype to = i + 1 < lines.size() ? l.to : paragraph.size();
                if (!shown_lines_.empty()) shown += QLatin1Char('\n');
                shown += QString(indent, QLatin1Char(' '));
                shown += paragraph.mid(l.from, to - l.from);
                shown_lines_.push_back(
                    {offset + l.from, indent, i == 0 ? l.from : 0, i > 0, l.after_space});
            }
            offset += paragraph.size() + 1;
        }
        const int scrolled = verticalScrollBar()->value();
        setPlainText(shown);
        // Each block says how it came to be, for whoever reads the box's
        // lines: 0 a line of the text, else a line the box broke, with bit 1
        // set when it broke at spaces and its indent in the bits above.
        QTextBlock b = document()->begin();
        for (const ShownLine& l : shown_lines_) {
            if (!b.isValid()) break;
            b.setUserState(
                l.broken ? static_cast<int>(1 | (l.after_space ? 2 : 0) | (l.indent << 2)) : 0);
            b = b.next();
        }
        verticalScrollBar()->setValue(scrolled);
    }

    // The place in the text as set (line ends as "\n") of a place in the box.
    qsizetype source_of(int position) const {
        const QTextBlock b = document()->findBlock(position);
        if (!b.isValid() || b.blockNumber() >= static_cast<int>(shown_lines_.size()))
            return plain_.size();
        const ShownLine& l = shown_lines_[static_cast<std::size_t>(b.blockNumber())];
        const qsizetype column = position - b.position();
        if (column == 0) return l.from - l.dropped;
        return std::min(l.from + std::max<qsizetype>(column - l.indent, 0), plain_.size());
    }

    // The bar for scrolling sideways shows only for a line wider than the
    // box. A line is laid out within the document's margin on either side,
    // and one that cannot break (the digest's line of a shipment) may reach
    // a few pixels into the right margin: it is still whole in view, and a
    // scroll bar for those pixels would only hide a line of text.
    void fit_scroll_bar() {
        const qreal margin = document()->documentMargin();
        const qreal width = document()->documentLayout()->documentSize().width();
        const bool fits = width - margin <= viewport()->width();
        const Qt::ScrollBarPolicy policy = fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
        if (horizontalScrollBarPolicy() != policy) setHorizontalScrollBarPolicy(policy);
    }

    struct ShownLine {
        qsizetype from;  // in plain_
        qsizetype indent;
        // The spaces its paragraph starts with that it is shown without:
        // copied from its start, it copies them too.
        qsizetype dropped;
        bool broken;
        bool after_space;
    };

    QString text_;
    QString plain_;  // text_ with its line ends as the box's
    std::vector<ShownLine> shown_lines_;
    int wrapped_width_ = -1;
    bool rewrapping_ = false;
    bool again_ = false;
    std::size_t limit_ = 0;
};

// The rows of a virtual list: only a count; every cell is asked of the window.
// A list's header titles as far in from their sections' edges as the cells'
// texts are from theirs: a right-aligned title and the left-aligned one
// after it keep the gap their columns' texts have.
class HeaderStyle final : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
        if (element != CE_Header || !header) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QProxyStyle::drawControl(CE_HeaderSection, header, painter, widget);
        QStyleOptionHeaderV2 label;
        if (const auto* v2 = qstyleoption_cast<const QStyleOptionHeaderV2*>(option))
            label = *v2;
        else
            static_cast<QStyleOptionHeader&>(label) = *header;
        // The cells' own margin (the item views' text margin).
        const int margin = pixelMetric(PM_FocusFrameHMargin, nullptr, widget) + 1;
        label.rect = header->rect.adjusted(margin, 0, -margin, 0);
        QProxyStyle::drawControl(CE_HeaderLabel, &label, painter, widget);
    }
};

class ListModel final : public QAbstractTableModel {
public:
    ListModel(QtHost& host, ControlId id, std::vector<ListColumn> columns, QObject* parent)
        : QAbstractTableModel(parent), host_(host), id_(id), columns_(std::move(columns)) {}

    void set_rows(std::size_t rows) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    // Rows added at the end: the view keeps what it shows and asks only the
    // new rows' cells.
    void add_rows(std::size_t rows) {
        const int shown = rowCount({});
        const int wanted = static_cast<int>(std::min<std::size_t>(rows, INT32_MAX));
        if (wanted <= shown) return;
        beginInsertRows({}, shown, wanted - 1);
        rows_ = rows;
        endInsertRows();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(std::min<std::size_t>(rows_, INT32_MAX));
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !host_.events()) return {};
        const auto col = static_cast<std::size_t>(index.column());
        if (role == Qt::DisplayRole)
            return from_utf8(host_.events()->list_cell(id_, static_cast<std::size_t>(index.row()), col));
        if (role == Qt::TextAlignmentRole && col < columns_.size())
            return QVariant::fromValue(Qt::AlignVCenter |
                                       (columns_[col].right_aligned ? Qt::AlignRight : Qt::AlignLeft));
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || section < 0 || static_cast<std::size_t>(section) >= columns_.size()) return {};
        const ListColumn& c = columns_[static_cast<std::size_t>(section)];
        if (role == Qt::DisplayRole) return from_utf8(c.title);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignVCenter | (c.right_aligned ? Qt::AlignRight : Qt::AlignLeft));
        return {};
    }

private:
    QtHost& host_;
    ControlId id_;
    std::vector<ListColumn> columns_;
    std::size_t rows_ = 0;
};

}  // namespace

void prepare_environment() { qputenv("QT_ENABLE_HIGHDPI_SCALING", "0"); }

void apply_style() { QApplication::setStyle(QStringLiteral("Fusion")); }

Surface::Surface(QtHost& host) : host_(host) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    // Mouse moves reach the page without a button held (the entropy page samples them).
    setMouseTracking(true);
}

void Surface::start_timer() { timer_.start(100, this); }

void Surface::stop_timer() { timer_.stop(); }

void Surface::mouseMoveEvent(QMouseEvent* e) {
    if (host_.events()) {
        const QPoint p = e->position().toPoint();
        host_.events()->mouse_moved(p.x(), p.y());
    }
}

void Surface::timerEvent(QTimerEvent* e) {
    if (e->timerId() != timer_.timerId()) {
        QWidget::timerEvent(e);
        return;
    }
    if (host_.events()) host_.events()->timer();
}

void Surface::paintEvent(QPaintEvent*) {
    if (!host_.events()) return;
    QPainter p(this);
    QtCanvas canvas(p, host_.fonts(), &host_.icon());
    host_.events()->paint_surface(canvas);
}

void Surface::resizeEvent(QResizeEvent*) {
    if (host_.events()) host_.events()->resized();
}

void Surface::showEvent(QShowEvent*) {
    if (watching_screen_) return;
    QWindow* w = window()->windowHandle();
    if (!w) return;
    watching_screen_ = true;
    // A move to another screen, or a new DPI of the same one.
    connect(w, &QWindow::screenChanged, this, [this](QScreen* screen) {
        watch_dpi(screen);
        host_.screen_changed();
    });
    watch_dpi(w->screen());
    host_.screen_changed();
}

void Surface::watch_dpi(QScreen* screen) {
    disconnect(dpi_watch_);
    if (screen)
        dpi_watch_ = connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { host_.screen_changed(); });
}

class QtHost::Filter final : public QObject {
public:
    explicit Filter(QtHost& host) : host_(host) {}
    bool eventFilter(QObject* watched, QEvent* event) override { return host_.filter_event(watched, event); }

private:
    QtHost& host_;
};

QtHost::QtHost(QMainWindow& window)
    : window_(window), surface_(new Surface(*this)), filter_(std::make_unique<Filter>(*this)) {
    window_.setCentralWidget(surface_);
    // The frame's hints go on the native window as soon as it exists.
    window_.installEventFilter(filter_.get());
    icon_ = QImage::fromData(resources::program_icon, static_cast<int>(resources::program_icon_size), "PNG");
    focus_watch_ = QObject::connect(qApp, &QApplication::focusChanged, filter_.get(),
                                    [this](QWidget* old, QWidget* now) { focus_changed(old, now); });
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        selection_watch_ = QObject::connect(clipboard, &QClipboard::selectionChanged, filter_.get(),
                                            [this] { primary_selection_changed(); });
}

QtHost::~QtHost() {
    QObject::disconnect(focus_watch_);
    QObject::disconnect(selection_watch_);
}

const QtHost::Control* QtHost::find_widget(const QObject* w) const {
    for (const Control& c : controls_)
        if (w && c.widget == w) return &c;
    return nullptr;
}

bool QtHost::is_password_field(const QWidget* w) const {
    const Control* c = find_widget(w);
    return c && c->kind == ControlKind::password;
}

void QtHost::connect_notifications(ControlId id, ControlKind kind, QWidget* w) {
    const auto notify = [this, id](Notification code) {
        if (events_) events_->notify(id, code);
    };
    switch (kind) {
        case ControlKind::button:
            QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, filter_.get(),
                             [notify] { notify(Notification::clicked); });
            break;
        case ControlKind::edit:
        case ControlKind::password:
            // Every change, the program's own included, as the field reports it.
            QObject::connect(static_cast<QLineEdit*>(w), &QLineEdit::textChanged, filter_.get(),
                             [notify] { notify(Notification::changed); });
            break;
        case ControlKind::combo_box:
            // A choice of the user's; selecting from the program is no choice.
            QObject::connect(static_cast<QComboBox*>(w), &QComboBox::activated, filter_.get(),
                             [notify] { notify(Notification::chosen); });
            break;
        case ControlKind::list_view:
            QObject::connect(static_cast<QTableView*>(w), &QTableView::doubleClicked, filter_.get(),
                             [this, id] {
                                 if (events_) events_->list_double_clicked(id);
                             });
            w->installEventFilter(filter_.get());
            break;
        case ControlKind::label:
        case ControlKind::line:
        case ControlKind::path:
        case ControlKind::text_box: break;
    }
}

void QtHost::focus_changed(QWidget* old, QWidget* now) {
    if (!events_) return;
    const auto report = [this](QWidget* w, Notification code) {
        const Control* c = find_widget(w);
        if (c && (c->kind == ControlKind::edit || c->kind == ControlKind::password ||
                  c->kind == ControlKind::text_box))
            events_->notify(c->id, code);
    };
    report(old, Notification::kill_focus);
    report(now, Notification::set_focus);
}

// A password field that shows its text exports a selection to the X11
// primary selection, where every program may read it: taken back at once,
// before any other client can ask for it.
void QtHost::primary_selection_changed() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->ownsSelection()) return;
    if (is_password_field(QApplication::focusWidget())) clipboard->clear(QClipboard::Selection);
}

bool QtHost::filter_event(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        if (event->type() == QEvent::WinIdChange) set_frame_dark(window_, frame_dark_);
        return false;
    }
    if (event->type() != QEvent::KeyPress || !events_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Delete || key->modifiers() != Qt::NoModifier) return false;
    const Control* c = find_widget(watched);
    return c && events_->delete_pressed(c->id);
}

const QtHost::Control* QtHost::find(ControlHandle h) const {
    if (h == 0 || h > controls_.size() || !controls_[h - 1].widget) return nullptr;
    return &controls_[h - 1];
}

QWidget* QtHost::widget(ControlHandle h) const {
    const Control* c = find(h);
    return c ? c->widget : nullptr;
}

ControlHandle QtHost::handle_of(const QWidget* w) const {
    for (std::size_t i = 0; i < controls_.size(); ++i)
        if (w && controls_[i].widget == w) return i + 1;
    return 0;
}

ControlHandle QtHost::create(ControlId id, ControlKind kind, std::string_view caption,
                             std::span<const ListColumn> columns, bool single_select) {
    const QString text = from_utf8(caption);
    QWidget* w = nullptr;
    switch (kind) {
        case ControlKind::button: w = new OwnerButton(*this, id, text, surface_); break;
        case ControlKind::label:
        case ControlKind::line:
        case ControlKind::path: w = new StaticText(kind, text, surface_); break;
        case ControlKind::edit:
        case ControlKind::password: {
            auto* e = new QLineEdit(text, surface_);
            e->setFrame(false);
            if (kind == ControlKind::password) e->setEchoMode(QLineEdit::Password);
            w = e;
            break;
        }
        case ControlKind::text_box: {
            auto* t = new TextBox(surface_);
            t->set_full_text(text);
            w = t;
            break;
        }
        case ControlKind::combo_box: w = new QComboBox(surface_); break;
        case ControlKind::list_view: {
            auto* view = new QTableView(surface_);
            auto* model = new ListModel(*this, id, {columns.begin(), columns.end()}, view);
            view->setModel(model);
            view->setSelectionBehavior(QAbstractItemView::SelectRows);
            view->setSelectionMode(single_select ? QAbstractItemView::SingleSelection
                                                 : QAbstractItemView::ExtendedSelection);
            view->setEditTriggers(QAbstractItemView::NoEditTriggers);
            view->verticalHeader()->hide();
            view->horizontalHeader()->setHighlightSections(false);
            auto* header_style = new HeaderStyle;
            header_style->setParent(view->horizontalHeader());  // goes with the header
            view->horizontalHeader()->setStyle(header_style);
            view->setShowGrid(false);
            view->setWordWrap(false);
            view->setFrameShape(QFrame::NoFrame);
            view->setFocusPolicy(Qt::StrongFocus);
            for (int i = 0; i < static_cast<int>(columns.size()); ++i) view->setColumnWidth(i, 100);
            w = view;
            break;
        }
    }
    w->setGeometry(0, 0, 10, 10);
    w->hide();
    controls_.push_back({id, kind, w});
    connect_notifications(id, kind, w);
    return controls_.size();
}

void QtHost::show(ControlHandle h, bool visible) {
    if (QWidget* w = widget(h)) w->setVisible(visible);
}

void QtHost::enable(ControlHandle h, bool enabled) {
    if (QWidget* w = widget(h)) w->setEnabled(enabled);
}

void QtHost::destroy(ControlHandle h) {
    if (h == 0 || h > controls_.size()) return;
    // The slot stays, empty, so that no later control reuses the handle.
    delete std::exchange(controls_[h - 1].widget, nullptr);
}

void QtHost::move(ControlHandle h, int x, int y, int width, int height) {
    const Control* c = find(h);
    if (!c) return;
    if (auto* combo = qobject_cast<QComboBox*>(c->widget)) {
        // The combo box keeps its natural height; the height given is its list's.
        const int item = std::max(combo->fontMetrics().height() + 4, 1);
        combo->setMaxVisibleItems(std::max(height / item, 1));
        height = combo->sizeHint().height();
    }
    c->widget->setGeometry(x, y, std::max(width, 0), std::max(height, 0));
}

Rect QtHost::geometry(ControlHandle h) {
    const QWidget* w = widget(h);
    if (!w) return {};
    const QRect g = w->geometry();
    return {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

std::string QtHost::text(ControlHandle h) {
    const Control* c = find(h);
    if (!c) return {};
    switch (c->kind) {
        case ControlKind::button: return to_utf8(static_cast<OwnerButton*>(c->widget)->caption());
        case ControlKind::label:
        case ControlKind::line:
        case ControlKind::path: return to_utf8(static_cast<StaticText*>(c->widget)->full_text());
        case ControlKind::edit:
        case ControlKind::password: return to_utf8(static_cast<QLineEdit*>(c->widget)->text());
        case ControlKind::text_box: return to_utf8(static_cast<TextBox*>(c->widget)->full_text());
        case ControlKind::combo_box: return to_utf8(static_cast<QComboBox*>(c->widget)->currentText());
        case ControlKind::list_view: return {};
    }
    return {};
}

void QtHost::set_text(ControlHandle h, std::string_view utf8) {
    set_text_wiping(h, {reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
}

void QtHost::set_text_wiping(ControlHandle h, std::span<const std::uint8_t> bytes) {
    const Control* c = find(h);
    if (!c) return;
    // The one UTF-16 copy is handed over whole: the control shares it and
    // alone holds it afterwards. Should the control have made a copy of its
    // own instead, ours is zeroed before it is freed.
    QString text = decode_utf8(bytes);
    const auto hand_over = qScopeGuard([&text] {
        if (text.isDetached()) std::fill(text.begin(), text.end(), QChar(0));
    });
    switch (c->kind) {
        case ControlKind::button: static_cast<OwnerButton*>(c->widget)->set_caption(std::move(text)); break;
        case ControlKind::label:
        case ControlKind::line:
        case ControlKind::path: static_cast<StaticText*>(c->widget)->set_full_text(text); break;
        case ControlKind::edit:
        case ControlKind::password: static_cast<QLineEdit*>(c->widget)->setText(text); break;
        case ControlKind::text_box: static_cast<TextBox*>(c->widget)->set_full_text(std::move(text)); break;
        case ControlKind::combo_box:
        case ControlKind::list_view: break;
    }
}

SecretBuffer QtHost::read_secret(ControlHandle h) {
    const Control* c = find(h);
    if (!c) return {};
    if (c->kind != ControlKind::edit && c->kind != ControlKind::password) {
        std::string copy = text(h);
        SecretBuffer out = SecretBuffer::from_slice(copy);
        std::fill(copy.begin(), copy.end(), '\0');
        return out;
    }
    // text() shares the field's own buffer (no copy is made), and the UTF-8
    // form is written straight into locked memory.
    const QString shared = static_cast<QLineEdit*>(c->widget)->text();
    const auto* units = reinterpret_cast<const char16_t*>(shared.constData());
    const auto n = static_cast<std::int32_t>(shared.size());
    const std::size_t len = utf8_length(units, n);
    if (len == 0) return {};
    SecretBuffer out = SecretBuffer::zeroed(len);
    encode_utf8(units, n, out.data());
    return out;
}

void QtHost::set_echo(ControlHandle h, bool masked) {
    if (auto* e = qobject_cast<QLineEdit*>(widget(h)))
        e->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

void QtHost::set_text_limit(ControlHandle h, std::size_t units) {
    const Control* c = find(h);
    if (c && c->kind == ControlKind::text_box) static_cast<TextBox*>(c->widget)->set_limit(units);
}

void QtHost::set_font(ControlHandle h, FontRole role) {
    if (QWidget* w = widget(h)) w->setFont(fonts_[static_cast<std::size_t>(role)]);
}

void QtHost::set_colours(ControlHandle h, Rgb text, Rgb background) {
    QWidget* w = widget(h);
    if (!w) return;
    QPalette pal = w->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, to_qcolor(text));
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
        pal.setColor(role, to_qcolor(background));
    w->setPalette(pal);
}

void QtHost::set_item_count(ControlHandle h, std::size_t rows) {
    if (auto* view = qobject_cast<QTableView*>(widget(h))) static_cast<ListModel*>(view->model())->set_rows(rows);
}

void QtHost::add_items(ControlHandle h, std::size_t rows) {
    if (auto* view = qobject_cast<QTableView*>(widget(h)))
        static_cast<ListModel*>(view->model())->add_rows(rows);
}

std::vector<std::size_t> QtHost::selected_rows(ControlHandle h) {
    std::vector<std::size_t> rows;
    auto* view = qobject_cast<QTableView*>(widget(h));
    if (!view || !view->selectionModel()) return rows;
    for (const QModelIndex& index : view->selectionModel()->selectedRows())
        if (index.row() >= 0) rows.push_back(static_cast<std::size_t>(index.row()));
    std::sort(rows.begin(), rows.end());
    return rows;
}

void QtHost::set_column_width(ControlHandle h, int column, int width) {
    if (auto* view = qobject_cast<QTableView*>(widget(h))) view->setColumnWidth(column, std::max(width, 0));
}

void QtHost::invalidate(ControlHandle h) {
    if (QWidget* w = widget(h)) w->update();
}

void QtHost::focus(ControlHandle h) {
    if (QWidget* w = widget(h)) w->setFocus(Qt::OtherFocusReason);
}

ControlHandle QtHost::focused() { return handle_of(QApplication::focusWidget()); }

void QtHost::set_items(ControlHandle h, std::span<const std::string> items) {
    const Control* c = find(h);
    if (!c || c->kind != ControlKind::combo_box) return;
    auto* combo = static_cast<QComboBox*>(c->widget);
    // Filling reports nothing: `activated` comes from the user alone.
    combo->clear();
    for (const std::string& item : items) combo->addItem(QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size())));
    combo->setCurrentIndex(-1);
}

void QtHost::select_item(ControlHandle h, int index) {
    const Control* c = find(h);
    if (!c || c->kind != ControlKind::combo_box) return;
    static_cast<QComboBox*>(c->widget)->setCurrentIndex(index);
}

int QtHost::selected_item(ControlHandle h) {
    const Control* c = find(h);
    if (!c || c->kind != ControlKind::combo_box) return -1;
    return static_cast<QComboBox*>(c->widget)->currentIndex();
}

Size QtHost::client_size() { return {surface_->width(), surface_->height()}; }

std::uint32_t QtHost::dpi() {
    const QScreen* screen = window_.screen();
    const double logical = screen ? screen->logicalDotsPerInch() : 96.0;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(logical + 0.5), 96);
}

void QtHost::use_theme(const Theme& theme) {
    for (std::size_t i = 0; i < FONT_ROLES; ++i) {
        const FontSpec& spec = theme.fonts[i];
        QFont f(QString::fromUtf8(spec.face.data(), static_cast<qsizetype>(spec.face.size())));
        f.setPixelSize(spec.pixel_size);
        f.setWeight(static_cast<QFont::Weight>(spec.weight));
        const auto role = static_cast<FontRole>(i);
        f.setStyleHint(role == FontRole::mono || role == FontRole::digest ? QFont::Monospace
                                                                          : QFont::SansSerif);
        fonts_[i] = f;
    }
    const Palette& c = theme.colours;
    QPalette pal;
    pal.setColor(QPalette::Window, to_qcolor(c.background));
    pal.setColor(QPalette::WindowText, to_qcolor(c.text));
    pal.setColor(QPalette::Base, to_qcolor(c.input));
    pal.setColor(QPalette::AlternateBase, to_qcolor(c.alt));
    pal.setColor(QPalette::Text, to_qcolor(c.text));
    pal.setColor(QPalette::Button, to_qcolor(c.card));
    pal.setColor(QPalette::ButtonText, to_qcolor(c.text));
    pal.setColor(QPalette::Highlight, to_qcolor(c.accent));
    pal.setColor(QPalette::HighlightedText, to_qcolor(c.on_accent));
    pal.setColor(QPalette::PlaceholderText, to_qcolor(c.secondary));
    pal.setColor(QPalette::Mid, to_qcolor(c.border));
    pal.setColor(QPalette::Link, to_qcolor(c.accent));
    pal.setColor(QPalette::ToolTipBase, to_qcolor(c.card));
    pal.setColor(QPalette::ToolTipText, to_qcolor(c.text));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, to_qcolor(c.secondary));
    // Menus and drop-down lists are windows of their own: they follow the
    // application's palette.
    QApplication::setPalette(pal);
    window_.setPalette(pal);
    surface_->setFont(fonts_[static_cast<std::size_t>(FontRole::body)]);
    last_dpi_ = theme.dpi;
    // The title bar is the window manager's: it follows the theme through
    // the window's hints, now or once the native window is made.
    frame_dark_ = theme.dark;
    set_frame_dark(window_, frame_dark_);
}

void QtHost::invalidate_surface() { surface_->update(); }

void QtHost::invalidate_surface(const Rect& r) { surface_->update(to_qrect(r)); }

void QtHost::set_menu(const MenuBar& menu) {
    QMenuBar* bar = window_.menuBar();
    bar->clear();
    menu_actions_.clear();
    menu_checked_.clear();
    for (const Menu& m : menu.menus) {
        QMenu* popup = bar->addMenu(from_utf8(m.caption));
        QActionGroup* group = nullptr;
        for (const MenuItem& item : m.items) {
            if (item.id == 0) {
                popup->addSeparator();
                group = nullptr;
                continue;
            }
            // Qt shows the text after a tab as the shortcut, as the caption means.
            QAction* action = popup->addAction(from_utf8(item.caption));
            if (item.mark != MenuMark::none) {
                action->setCheckable(true);
                action->setChecked(item.checked);
                menu_checked_[item.id] = item.checked;
            }
            if (item.mark == MenuMark::radio) {
                if (!group) {
                    group = new QActionGroup(popup);
                    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
                }
                group->addAction(action);
            } else {
                group = nullptr;
            }
            const ControlId id = item.id;
            QObject::connect(action, &QAction::triggered, filter_.get(), [this, id, action] {
                // A mark changes when the command handler says so, not by the click.
                if (action->isCheckable()) action->setChecked(menu_checked_[id]);
                if (events_) events_->notify(id, Notification::clicked);
            });
            menu_actions_[id] = action;
        }
    }
}

void QtHost::set_menu_checked(ControlId id, bool checked) {
    const auto it = menu_actions_.find(id);
    if (it == menu_actions_.end()) return;
    menu_checked_[id] = checked;
    it->second->setChecked(checked);
}

QAction* QtHost::menu_action(ControlId id) const {
    const auto it = menu_actions_.find(id);
    return it == menu_actions_.end() ? nullptr : it->second;
}

void QtHost::set_minimum_size(Size size) { window_.setMinimumSize(size.width, size.height); }

void QtHost::start_progress_timer() { surface_->start_timer(); }

void QtHost::stop_progress_timer() { surface_->stop_timer(); }

void QtHost::destroy_window() {
    destroying_ = true;
    surface_->stop_timer();
    // Gone at once, as the window would be; the close event is not sent again
    // (this may run inside it), and the message loop ends.
    window_.hide();
    QCoreApplication::quit();
}

void QtHost::screen_changed() {
    const std::uint32_t now = dpi();
    if (now == last_dpi_) return;
    const std::uint32_t before = last_dpi_;
    last_dpi_ = now;
    // Taken before the new theme sets the new minimum, which may already
    // have grown the window.
    const QSize s = window_.size();
    if (events_) events_->dpi_changed();
    // The window keeps its size in inches on the new screen.
    if (before != 0 && window_.isVisible()) {
        window_.resize(static_cast<int>(static_cast<std::int64_t>(s.width()) * now / before),
                       static_cast<int>(static_cast<std::int64_t>(s.height()) * now / before));
    }
}

}  // namespace varlo::gui::qt
