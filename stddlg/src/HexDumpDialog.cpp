/*
 * Shows a caller's byte buffer as hex and text in a dialog, lets it be edited or saved to a file,
 * and copies the edits back when asked. The editor widget turns Qt input into calls on a
 * HexEditModel, which holds the bytes, selection, caret and layout. After input, refresh() hands
 * the model the font and window sizes, has it lay out and brings the scroll bars in line; painting
 * only reads the model. The dialog keeps a pointer to the caller's memory without owning it, so
 * that buffer has to outlive the modal run.
 */
#include "HexDumpDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <cstdio>
#include <memory>

#include "Export.h"
#include "Templates.h"
#include "zv/platform/strings.h"

namespace zv::stddlg {

namespace p = zv::platform;

// How Qt names a registered clipboard format of Windows; other platforms take it as is.
const char* const kBinaryDataMime = "application/x-qt-windows-mime;value=\"BinaryData\"";

namespace {

// Control ids within the dialog template. They are a separate number space from menus and
// templates, so 3003 and 3005 may also name the hex menu and the large template.
constexpr int kHexEdit = 3003;
constexpr int kHexSizeLabel = 3005;
constexpr int kHexSave = 3006;
constexpr int kHexLoad = 3007;

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so a failed open never reaches
    // fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// ---- CHexEdit -------------------------------------------------------------------------------

CHexEdit::CHexEdit(QWidget* parent) : QAbstractScrollArea(parent) {
    setFont(p::templateFont("Courier New", 12));
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    // Tells Qt not to erase the viewport first, which obliges paintEvent to fill the whole of it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    m_model.setColumns(true, true, true, false);
    // actionTriggered comes from user actions and not from setValue, so refresh() can set the bar
    // without calling back here. Qt emits it once sliderPosition has moved but before the value
    // follows; the refresh inside the handler therefore lets the model decide where the bar ends
    // up.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
        using S = HexEditModel::Scroll;
        // Actions without a case below, such as a jump to either end, reach the model as Other
        // together with the slider position.
        S code = S::Other;
        switch (action) {
            case QAbstractSlider::SliderSingleStepSub:
                code = S::LineUp;
                break;
            case QAbstractSlider::SliderSingleStepAdd:
                code = S::LineDown;
                break;
            case QAbstractSlider::SliderPageStepSub:
                code = S::PageUp;
                break;
            case QAbstractSlider::SliderPageStepAdd:
                code = S::PageDown;
                break;
            case QAbstractSlider::SliderMove:
                code = S::Thumb;
                break;
            default:
                break;
        }
        m_model.scroll(code, verticalScrollBar()->sliderPosition());
        refresh();
    });
}

void CHexEdit::setData(std::span<const std::uint8_t> bytes) {
    m_model.setData(bytes);
    refresh();
}

void CHexEdit::refresh() {
    const QFontMetrics metrics(font());
    // The lower bound of 1 keeps the character width and line height from ever reaching the model
    // as zero.
    m_model.setMetrics({std::max(1, metrics.horizontalAdvance(QLatin1Char('0'))),
                        std::max(1, metrics.height()), viewport()->width(), viewport()->height()});
    m_model.layout();
    // Setting a bar can trigger events that lead back here; a nested call still lays out but
    // leaves the bars to the outer one.
    if (!m_syncing) {
        m_syncing = true;
        const auto v = m_model.verticalBar();
        // The range goes before the value, because Qt clamps a value to the range in force at that
        // moment.
        verticalScrollBar()->setRange(0, v.maximum);
        verticalScrollBar()->setPageStep(std::max(1, v.page));
        verticalScrollBar()->setValue(v.value);
        verticalScrollBar()->setEnabled(v.enabled);
        const auto h = m_model.horizontalBar();
        horizontalScrollBar()->setRange(0, h.maximum);
        horizontalScrollBar()->setEnabled(h.enabled);
        m_syncing = false;
    }
    viewport()->update();
}

bool CHexEdit::event(QEvent* e) {
    // Tab belongs to the editor, not to the dialog's focus chain.
    if (e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    // Qt asks the focus widget with this event before it treats a key as a shortcut; accepting it
    // makes the key arrive as an ordinary key press.
    if (e->type() == QEvent::ShortcutOverride) {
        e->accept();  // every key is the editor's, Return and Escape too
        return true;
    }
    return QAbstractScrollArea::event(e);
}

void CHexEdit::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    refresh();
}

void CHexEdit::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Qt::white);
    painter.setFont(font());
    const HexEditModel& m = m_model;
    const int cw = m.metrics().charWidth;
    const int lh = m.metrics().lineHeight;
    const QFontMetrics metrics(font());
    const int ascent = metrics.ascent();
    const QPalette& palette = this->palette();
    const int hscroll = horizontalScrollBar()->value();
    // From here on x is in unscrolled content pixels, as the model gives it. Rows need no such
    // shift, since the model counts them from the first painted one.
    painter.translate(-hscroll, 0);
    const auto cell = [&](int x, int y, const QString& text, bool highlight) {
        if (highlight) {
            painter.fillRect(x, y, cw * static_cast<int>(text.size()), lh,
                             palette.color(QPalette::Highlight));
            painter.setPen(palette.color(QPalette::HighlightedText));
        } else {
            painter.setPen(Qt::black);
        }
        painter.drawText(x, y + ascent, text);
    };
    // Just the pane that the caret is in shows the selection. The comparison relies on the hex
    // areas standing at HexHigh or later in the model's enumeration.
    const bool hexSelection = m.selection() && m.area() >= HexEditModel::HexHigh;
    const bool textSelection = m.selection() && m.area() == HexEditModel::Text;
    for (int row = 0; row < m.paintedRows(); ++row) {
        const int y = row * lh;
        if (m.showAddress())
            cell(m.addressX(), y, QString::fromStdString(m.addressText(row)), false);
        for (int col = 0; col < m.rowWidth(); ++col) {
            const int offset = m.offsetAt(row, col);
            // A negative offset means there is no byte in this cell, and none further along the
            // row.
            if (offset < 0) break;
            const std::uint8_t byte = m.data()[static_cast<std::size_t>(offset)];
            if (m.showHex()) {
                // Two digits, a blank and the terminating zero fill the four bytes exactly. The
                // blank is part of the cell, so neighbouring selected bytes highlight without
                // gaps; with 10-pixel characters column 5 starts 150 pixels right of hexX.
                char two[4];
                std::snprintf(two, sizeof two, "%02X ", byte);
                cell(m.hexX() + 3 * col * cw, y, QString::fromLatin1(two),
                     hexSelection && m.selected(offset));
            }
            if (m.showText()) {
                cell(m.textX() + col * cw, y, QString(QLatin1Char(HexEditModel::textOf(byte))),
                     textSelection && m.selected(offset));
            }
        }
    }
    if (m.caretVisible()) {
        const p::Point c = m.caret();
        // White combined by exclusive or inverts what lies beneath, so a black digit under the
        // caret stays readable as white. It has to come after the cells are drawn.
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.fillRect(c.x, c.y, m.caretChars() * cw, lh, Qt::white);
    }
}

void CHexEdit::keyPressEvent(QKeyEvent* e) {
    using K = HexEditModel::Key;
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    std::optional<K> key;
    switch (e->key()) {
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Backtab; the model gets Tab for both and can tell them apart by
        // the shift argument.
        case Qt::Key_Backtab:
            key = K::Tab;
            break;
        case Qt::Key_PageUp:
            key = K::PageUp;
            break;
        case Qt::Key_PageDown:
            key = K::PageDown;
            break;
        case Qt::Key_Home:
            key = K::Home;
            break;
        case Qt::Key_End:
            key = K::End;
            break;
        case Qt::Key_Left:
            key = K::Left;
            break;
        case Qt::Key_Up:
            key = K::Up;
            break;
        case Qt::Key_Right:
            key = K::Right;
            break;
        case Qt::Key_Down:
            key = K::Down;
            break;
        case Qt::Key_Insert:
            key = K::Insert;
            break;
        case Qt::Key_Delete:
            key = K::Delete;
            break;
        default:
            break;
    }
    if (key) {
        m_model.key(*key, shift, ctrl);
    } else if (ctrl) {
        // Taken before the text branches, so the control characters that Ctrl with a letter can
        // produce are never typed into the data.
        switch (e->key()) {
            case Qt::Key_C:
                if (m_model.selection()) command(kCommandCopy);
                break;
            case Qt::Key_X:
                if (m_model.menuState().cut) command(kCommandCut);
                break;
            case Qt::Key_V:
                command(kCommandPaste);  // also into an empty buffer
                break;
            default:
                break;  // Ctrl+Z and the rest do nothing
        }
    } else if (e->key() == Qt::Key_Backspace) {
        // Passed on by hand, because the test for 0x20 and above in the text branch would drop it.
        m_model.character(0x08);
    } else if (!e->text().isEmpty()) {
        const QString text = e->text();
        // The first code point alone counts, and one outside Windows-1252 is ignored. The euro
        // sign, U+20AC, arrives at the model as byte 0x80.
        const char32_t c = text.toUcs4().value(0);
        if (auto byte = p::toWindows1252(c); byte && c >= 0x20) m_model.character(*byte);
    }
    e->accept();
    refresh();
}

void CHexEdit::mousePressEvent(QMouseEvent* e) {
    // An empty buffer has no byte to hit, so the press is dropped.
    if (e->button() != Qt::LeftButton || m_model.data().empty()) return;
    setFocus(Qt::MouseFocusReason);
    // The model works in content pixels: a click at x 40 with the bar at 100 is x 140 to it.
    const QPoint at = e->position().toPoint() + QPoint(horizontalScrollBar()->value(), 0);
    m_model.mouseDown(at.x(), at.y(), e->modifiers() & Qt::ShiftModifier);
    m_pressAt = e->position().toPoint();
    // A press with Shift never arms the drag start in mouseMoveEvent. m_pressAt stays in viewport
    // pixels, as does the position it is compared with.
    m_pressed = !(e->modifiers() & Qt::ShiftModifier);
    refresh();
}

void CHexEdit::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton)) return;
    // Small movements of the hand must not become a drag. With a start distance of 10, a move of 6
    // across and 5 down makes 11 and begins one; clearing m_pressed makes that happen once per
    // press.
    if (m_pressed && !m_model.dragging() &&
        (e->position().toPoint() - m_pressAt).manhattanLength() >=
            QApplication::startDragDistance()) {
        m_model.dragStart();
        m_pressed = false;
    }
    const QPoint at = e->position().toPoint() + QPoint(horizontalScrollBar()->value(), 0);
    m_model.mouseMove(at.x(), at.y());
    refresh();
}

void CHexEdit::mouseReleaseEvent(QMouseEvent*) {
    m_pressed = false;
    m_model.mouseUp();
    refresh();
}

void CHexEdit::contextMenuEvent(QContextMenuEvent* e) {
    // A menu opened by key has no mouse position to use, so it appears near the top-left corner.
    const QPoint at = e->reason() == QContextMenuEvent::Keyboard ? QPoint(5, 5) : e->pos();
    // The unique_ptr owns the menu although it also has a parent: a deleted QObject takes itself
    // off its parent's list, so it is not deleted twice.
    std::unique_ptr<QMenu> menu(p::buildMenu(hexMenu(), this));
    const HexEditModel::MenuState s = m_model.menuState();
    const std::pair<int, bool> enabled[] = {
        {kCommandUndo, s.undo},   {kCommandCut, s.cut},    {kCommandCopy, s.copy},
        {kCommandPaste, s.paste}, {kCommandDelete, s.del}, {kCommandSelectAll, s.selectAll}};
    for (QAction* a : menu->actions()) {
        for (const auto& [id, on] : enabled) {
            // Each action carries its command id as data, and an action whose id is not in the
            // table keeps its state.
            if (a->data().toInt() == id) a->setEnabled(on);
        }
    }
    // exec() gives null when the menu is dismissed, and then no command runs.
    if (QAction* chosen = menu->exec(mapToGlobal(at))) command(chosen->data().toInt());
}

void CHexEdit::command(int id) {
    switch (id) {
        case kCommandCopy:
            copy();
            break;
        case kCommandCut:
            // Tested again here because the menu and Ctrl+X both lead to this case. The copy comes
            // first, as the bytes are gone from the model after the cut.
            if (!m_model.menuState().cut) break;
            copy();
            m_model.cut();
            break;
        case kCommandPaste:
            paste();
            break;
        case kCommandDelete:
            m_model.deleteSelection();
            break;
        case kCommandSelectAll:
            m_model.selectAll();
            break;
        default:
            break;  // Undo does nothing
    }
    refresh();
}

void CHexEdit::copy() {
    const HexEditModel::Payload payload = m_model.copyPayload();
    // With nothing to copy, the clipboard keeps its former content.
    if (payload.binary.empty()) return;
    auto* mime = new QMimeData;
    // The binary form carries the bytes exactly, zeros included, for a paste back into this
    // editor; the text form serves other programs.
    mime->setData(QString::fromLatin1(kBinaryDataMime),
                  QByteArray(reinterpret_cast<const char*>(payload.binary.data()),
                             static_cast<qsizetype>(payload.binary.size())));
    mime->setText(
        QString::fromLatin1(payload.text.data(), static_cast<qsizetype>(payload.text.size())));
    // The clipboard takes ownership of mime, so it is not deleted here.
    QApplication::clipboard()->setMimeData(mime);
}

void CHexEdit::paste() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime) return;
    std::vector<std::uint8_t> block;
    // The binary form wins when both are present, since text would stop at the first zero.
    if (mime->hasFormat(QString::fromLatin1(kBinaryDataMime))) {
        const QByteArray bytes = mime->data(QString::fromLatin1(kBinaryDataMime));
        block.assign(bytes.begin(), bytes.end());
    } else if (mime->hasText()) {
        // The text alone, as its Windows-1252 bytes: a zero would end it.
        for (char32_t c : mime->text().toUcs4()) {
            if (c == 0) break;
            // A character outside Windows-1252 becomes a question mark, so each one before a zero
            // still yields one byte.
            block.push_back(p::toWindows1252(c).value_or('?'));
        }
    }
    // Reached with an empty block too, when the clipboard holds neither form.
    m_model.paste(block);
}

void CHexEdit::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    m_model.setFocus(true);
    viewport()->update();
}

void CHexEdit::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    m_model.setFocus(false);
    viewport()->update();
}

// ---- CHexDumpDialog -------------------------------------------------------------------------

CHexDumpDialog::CHexDumpDialog(p::HWND parent, const char* caption, std::uint8_t* data,
                               std::uint16_t length, std::uint32_t flags, int helpValue)
    : StdDialog(hexTemplateFor(length), parent), m_data(data), m_length(length), m_flags(flags) {
    build([](const p::ControlTemplate& c, QWidget* parent) -> QWidget* {
        // Null leaves the other controls to build(); the editor is the one control made here.
        return c.id == kHexEdit ? new CHexEdit(parent) : nullptr;
    });
    setHelp(HelpRule::UnlessMinusOne, helpValue);
    m_edit = item<CHexEdit>(kHexEdit);
    setWindowTitle(QString::fromUtf8(caption ? caption : ""));
    // The same border as in hexTemplateFor, so the row width fits the chosen template: 255 bytes
    // make 32 rows of 8, 256 bytes make 16 rows of 16.
    m_edit->model().setRowWidth(length <= 255 ? 8 : 16);
    // Copied back into a buffer of this length: an edit may not change it.
    m_edit->model().setLengthLocked(flags & ZVL_HEX_COPY_BACK);
    // A null buffer leaves the editor without data, while the label below still shows the length
    // passed in.
    if (data) m_edit->setData(std::span<const std::uint8_t>(data, length));
    item<QLabel>(kHexSizeLabel)->setText(QStringLiteral("%1 bytes").arg(length));
    auto* saveButton = item<QPushButton>(kHexSave);
    saveButton->setEnabled(flags & ZVL_HEX_SAVE);
    item<QPushButton>(kHexLoad)->setEnabled(flags & ZVL_HEX_LOAD);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    m_edit->setFocus();
}

void CHexDumpDialog::onOk() {
    // Besides the flag this needs a buffer, and m_length bounds the write. Ending the dialog in
    // another way leaves the caller's bytes as they were.
    if ((m_flags & ZVL_HEX_COPY_BACK) && m_data) m_edit->model().copyOut(m_data, m_length);
    done(1);
}

void CHexDumpDialog::save() {
    p::FileRequest request;
    request.save = true;
    request.title = "Save Data To File";
    // Description and pattern are parted by a bar, and a double bar ends the list.
    request.filter = "all Files (*.*)|*.*||";
    request.hideReadOnly = true;
    request.overwritePrompt = true;
    const auto path = p::dialogSeam().chooseFile(this, request);
    if (!path) return;
    // The format first: a cancelled question leaves an existing file as it was.
    ZVLSelItem items[] = {{"Binary", 0, 0}, {"Hexadecimal text", 1, 0}};
    // 0 means an answer was given, and the chosen entry then has its state set. A set state in the
    // second entry means hex text; otherwise the file is binary.
    if (ZVLStdDialog_SelectOneOfNItems(handle(), "Type of data", "", items, 2, 0, -1) != 0) return;
    const auto format = items[1].state ? SaveFormat::HexText : SaveFormat::Binary;
    // The bytes come from the caller's buffer. A null one gives an empty span, whatever the length
    // says.
    const std::string bytes =
        savedBytes(std::span<const std::uint8_t>(m_data, m_data ? m_length : 0), format);
    // Binary mode keeps the C library from translating line ends, which would alter raw bytes. The
    // file closes when the pointer goes out of scope.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path->c_str(), "wb"));
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
}

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialog_HexDump(HWND parent, const char* caption, uint8_t* data,
                                    uint16_t length, uint32_t flags, int32_t helpValue) {
    return guarded(1, 1, [&] {
        // Tested before the dialog is built, because Qt widgets may be created on the GUI thread
        // only. A refusal, a cancel and an exception all return 1; 0 means OK.
        if (!p::onGuiThread()) return 1;
        CHexDumpDialog dialog(parent, caption, data, length, flags, helpValue);
        return dialog.exec() == 1 ? 0 : 1;
    });
}
