/*
 * Paints the card reader pictures from a table of looks. readerPicture finds the row for a number
 * and paints from back to front: card, body, slot, then a keypad with or without a display, or a
 * lamp. Most measures are fractions of the picture's width and height, so one routine serves both
 * sizes in the table. Nothing is cached; a call paints the picture anew.
 */
#include "reader_pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace zvdialog {
namespace {

// One row per picture: its size in pixels and the parts to paint. Since isReaderPicture and
// readerPicture both search the table through lookOf, a number added there is known to both.
struct Look {
    int number;
    int width;
    int height;
    bool keypad;
    bool display;
    bool cardInside;
    QColor body;
};

// 102 a plain reader waiting for a card, 103 a reader with keypad and display, 104 a keypad
// reader, 105 a reader with the card inside, 107 the larger keypad reader with a wide display.
const Look kLooks[] = {
    {102, 135, 115, false, false, false, QColor(70, 80, 95)},
    {103, 135, 115, true, true, false, QColor(55, 65, 85)},
    {104, 135, 115, true, false, false, QColor(60, 70, 90)},
    {105, 135, 115, false, false, true, QColor(70, 80, 95)},
    {107, 117, 111, true, true, false, QColor(40, 45, 60)},
};

// The result points into the static table, so it stays valid and is not to be freed; nullptr means
// an unknown number.
const Look* lookOf(int number) {
    for (const Look& l : kLooks) {
        if (l.number == number) return &l;
    }
    return nullptr;
}

void drawCard(QPainter& p, const QRectF& card) {
    QLinearGradient face(card.topLeft(), card.bottomRight());
    face.setColorAt(0, QColor(40, 110, 200));
    face.setColorAt(1, QColor(20, 60, 140));
    p.setPen(QPen(QColor(15, 40, 90), 1));
    p.setBrush(face);
    p.drawRoundedRect(card, 4, 4);
    const QRectF chip(card.left() + card.width() * 0.15, card.top() + card.height() * 0.3,
                      card.width() * 0.22, card.height() * 0.3);
    p.setBrush(QColor(225, 190, 70));
    p.setPen(QPen(QColor(150, 120, 30), 1));
    p.drawRoundedRect(chip, 2, 2);
    p.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
    p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
}

}  // namespace

bool isReaderPicture(int number) { return lookOf(number) != nullptr; }

QPixmap readerPicture(int number) {
    const Look* look = lookOf(number);
    if (!look) return {};
    QPixmap pixmap(look->width, look->height);
    pixmap.fill(Qt::white);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = look->width;
    const double h = look->height;

    // The card sits above the slot, or mostly inside it.
    const QRectF card(w * 0.25, look->cardInside ? h * 0.22 : h * 0.02, w * 0.5, h * 0.32);
    // Painted before the body, which then covers the card's lower edge: at height 115 the card
    // ends at 39.1 and the body starts at 34.5.
    if (!look->cardInside) drawCard(p, card);

    const QRectF body(w * 0.08, h * 0.3, w * 0.84, h * 0.66);
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    shade.setColorAt(0, look->body.lighter(140));
    shade.setColorAt(1, look->body);
    p.setPen(QPen(look->body.darker(160), 1.5));
    p.setBrush(shade);
    p.drawRoundedRect(body, 10, 10);

    const QRectF slot(w * 0.2, body.top() + h * 0.04, w * 0.6, h * 0.035);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(15, 15, 20));
    p.drawRoundedRect(slot, 2, 2);
    if (look->cardInside) {
        p.save();
        // The clip ends at the middle of the slot, so the card seems to vanish into it: at height
        // 115 it spans 25.3 to 62.1 but shows only down to 41.1. Without the restore the lamp
        // further down would be cut off too.
        p.setClipRect(QRectF(0, 0, w, slot.center().y()));
        drawCard(p, card);
        p.restore();
    }

    double top = slot.bottom() + h * 0.05;
    if (look->display) {
        const QRectF display(w * 0.2, top, w * 0.6, h * 0.14);
        p.setBrush(QColor(150, 190, 120));
        p.setPen(QPen(QColor(30, 40, 30), 1));
        p.drawRect(display);
        top = display.bottom() + h * 0.04;
    }
    if (look->keypad) {
        const double keyW = w * 0.12;
        // Four rows share the space from top to a margin above the body's lower edge, each giving
        // up 2 pixels as a gap. For 104 that is (110.4 - 48.9 - 6.9) / 4 - 2, about 11.7; in 103
        // the display moves top to 69.6, which leaves about 6.5.
        const double keyH = (body.bottom() - top - h * 0.06) / 4.0 - 2;
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 3; ++col) {
                const QRectF key(w * 0.27 + col * (keyW + 3), top + row * (keyH + 2), keyW, keyH);
                p.setBrush(QColor(215, 215, 220));
                p.setPen(QPen(QColor(90, 90, 100), 0.8));
                p.drawRoundedRect(key, 2, 2);
            }
        }
        // The confirmation and cancel keys beside the digits.
        const QRectF ok(w * 0.27 + 3 * (keyW + 3) + 2, top, keyW, keyH);
        // Only the brush changes here; the outline is still the pen of the last digit key.
        p.setBrush(QColor(60, 170, 70));
        p.drawRoundedRect(ok, 2, 2);
        p.setBrush(QColor(200, 50, 50));
        p.drawRoundedRect(ok.translated(0, keyH + 2), 2, 2);
    } else {
        // A lamp that shows the reader is powered.
        p.setBrush(QColor(60, 200, 80));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(w * 0.8, body.bottom() - h * 0.1), h * 0.03, h * 0.03);
    }
    return pixmap;
}

}  // namespace zvdialog
