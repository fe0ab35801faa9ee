/*
 * Paints a push button as Qt does, or by hand as a coloured face inside bevel lines. The
 * hand-painted way needs the owner-draw flag fixed at construction and a colour given through
 * setColour, whose update() queues the repaint. The face and edge shades come from one call of
 * buttonColours. Paint order matters: the face goes down first, the edges over it, the caption
 * last.
 */
#include "ColorButton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "LookAndFeel.h"
#include "zv/platform/window_qt.h"

namespace zv::stddlg {

CColorButton::CColorButton(const QString& text, bool ownerDrawn, QWidget* parent)
    : QPushButton(text, parent), m_ownerDrawn(ownerDrawn) {}

void CColorButton::setColour(platform::COLORREF colour) {
    m_colour = colour;
    m_colourOn = true;
    update();
}

void CColorButton::paintEvent(QPaintEvent* event) {
    if (!m_ownerDrawn || !m_colourOn) {
        QPushButton::paintEvent(event);
        return;
    }
    using platform::toQColor;
    const ButtonColours c = buttonColours(m_colour);
    QPainter p(this);
    const QRect item = rect();
    p.fillRect(item.adjusted(2, 2, -2, -2), toQColor(c.face));
    const auto line = [&p](platform::COLORREF colour, QPoint a, QPoint b, QPoint d) {
        p.setPen(toQColor(colour));
        p.drawLine(a, b);
        p.drawLine(b, d);
    };
    const int r = item.right();
    const int b = item.bottom();
    if (isDown()) {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.state |= QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_FrameButtonBevel, &option, &p, this);
        if (hasFocus()) {
            p.setPen(Qt::DotLine);
            // drawRect with a one-pixel pen reaches one pixel past the rectangle's width and
            // height, so -5 here ends where -4 would for a fill: in a 75-pixel width the dots run
            // from 4 to 70.
            p.drawRect(item.adjusted(4, 4, -5, -5));
        }
    } else {
        // Covers the face filled above with the shadow shade, so it has to come before the lines.
        if (!isEnabled()) p.fillRect(item.adjusted(2, 2, -2, -2), toQColor(c.shadow));
        // From the bottom-left corner up and across; then the bottom-right lines inside.
        line(c.outerTopLeft, {0, b}, {0, 0}, {r, 0});
        line(c.innerTopLeft, {1, b - 1}, {1, 1}, {r - 1, 1});
        line(c.shadow, {2, b - 2}, {r - 2, b - 2}, {r - 2, 2});
        line(c.outerBottomRight, {1, b - 1}, {r - 1, b - 1}, {r - 1, 1});
        if (isEnabled() && hasFocus()) {
            p.setPen(Qt::DotLine);
            p.drawRect(item.adjusted(4, 4, -5, -5));
        }
    }
    const QString caption = text();
    if (isEnabled()) {
        p.setPen(Qt::black);
        p.drawText(item.adjusted(4, 4, -4, -4),
                   Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, caption);
    } else {
        // Embossed, as the system draws disabled text.
        p.setPen(Qt::white);
        p.drawText(item.translated(1, 1), Qt::AlignCenter | Qt::TextShowMnemonic, caption);
        p.setPen(QColor(0x64, 0x64, 0x64));
        p.drawText(item, Qt::AlignCenter | Qt::TextShowMnemonic, caption);
    }
}

}  // namespace zv::stddlg
