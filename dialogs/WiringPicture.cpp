#include "WiringPicture.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {

// The drawing is laid out on this grid and scaled to the target rectangle.
constexpr qreal WIDTH = 420;
constexpr qreal HEIGHT = 230;

constexpr qreal BOX_TOP = 30, BOX_HEIGHT = 100, BOX_WIDTH = 96;
constexpr qreal MASTER_LEFT = 12, SLAVE_LEFT = WIDTH - 12 - BOX_WIDTH;
constexpr qreal MASTER_RIGHT = MASTER_LEFT + BOX_WIDTH;
// Line ends, top to bottom: master RXD/TXD/GND face slave TXD/RXD/GND.
constexpr qreal ROW_UPPER = 68, ROW_MIDDLE = 92, ROW_GND = 116;

constexpr qreal PC_LEFT = 140, PC_TOP = 162, PC_WIDTH = 140, PC_HEIGHT = 56;
constexpr qreal TAP_A = 170, TAP_GND = 210, TAP_B = 250;
constexpr qreal HOP = 5;

void DrawBox(QPainter& p, qreal left, const QString& caption, const QString& label,
             const QStringList& ends, bool endsOnRight) {
    const QRectF box(left, BOX_TOP, BOX_WIDTH, BOX_HEIGHT);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(QColor(236, 240, 248));
    p.drawRect(box);

    QFont font = p.font();
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(left, 8, BOX_WIDTH, 20), Qt::AlignCenter, caption);
    p.drawText(QRectF(left, BOX_TOP + 4, BOX_WIDTH, 22), Qt::AlignCenter, label);
    font.setBold(false);
    p.setFont(font);

    const qreal rows[] = {ROW_UPPER, ROW_MIDDLE, ROW_GND};
    for (int i = 0; i < 3; ++i) {
        const QRectF cell(left + 6, rows[i] - 10, BOX_WIDTH - 12, 20);
        p.drawText(cell, (endsOnRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                   ends[i]);
    }
}

void DrawJoint(QPainter& p, QPointF at, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(at, 3.2, 3.2);
}

}  // namespace

void DrawWiring(QPainter& painter, const QRect& rect, WiringHighlight highlight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, Qt::white);

    const qreal scale = std::min(rect.width() / WIDTH, rect.height() / HEIGHT);
    painter.translate(rect.x() + (rect.width() - WIDTH * scale) / 2,
                      rect.y() + (rect.height() - HEIGHT * scale) / 2);
    painter.scale(scale, scale);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);

    const QColor plain(Qt::black);
    const QColor red(Qt::red);
    const QColor masterTx = highlight == WiringHighlight::Master ? red : plain;
    const QColor slaveTx = highlight == WiringHighlight::Slave ? red : plain;

    DrawBox(painter, MASTER_LEFT, "Master", "DCS", {"RXD", "TXD", "GND"}, true);
    DrawBox(painter, SLAVE_LEFT, "Slave", "PLC", {"TXD", "RXD", "GND"}, false);

    painter.setPen(plain);
    painter.drawText(QRectF(MASTER_RIGHT, BOX_TOP + 4, SLAVE_LEFT - MASTER_RIGHT, 22),
                     Qt::AlignCenter, "Asynchronous RS-232");

    auto line = [&](const QColor& colour, QPointF from, QPointF to) {
        painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(from, to);
    };
    // Slave TXD to master RXD, master TXD to slave RXD, GND to GND.
    line(slaveTx, {SLAVE_LEFT, ROW_UPPER}, {MASTER_RIGHT, ROW_UPPER});
    line(masterTx, {MASTER_RIGHT, ROW_MIDDLE}, {SLAVE_LEFT, ROW_MIDDLE});
    line(plain, {MASTER_RIGHT, ROW_GND}, {SLAVE_LEFT, ROW_GND});

    // The PC's taps: Port A hears the slave, Port B the master, both share GND.
    // A tap hops over the lines it crosses without joining them.
    auto tap = [&](const QColor& colour, qreal x, qreal from, std::initializer_list<qreal> crossings) {
        QPainterPath path({x, from});
        for (qreal y : crossings) {
            path.lineTo(x, y - HOP);
            path.arcTo(QRectF(x - HOP, y - HOP, 2 * HOP, 2 * HOP), 90, -180);
        }
        path.lineTo(x, PC_TOP);
        painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    tap(slaveTx, TAP_A, ROW_UPPER, {ROW_MIDDLE, ROW_GND});
    tap(masterTx, TAP_B, ROW_MIDDLE, {ROW_GND});
    line(plain, {TAP_GND, ROW_GND}, {TAP_GND, PC_TOP});
    DrawJoint(painter, {TAP_A, ROW_UPPER}, slaveTx);
    DrawJoint(painter, {TAP_B, ROW_MIDDLE}, masterTx);
    DrawJoint(painter, {TAP_GND, ROW_GND}, plain);

    const QRectF pc(PC_LEFT, PC_TOP, PC_WIDTH, PC_HEIGHT);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.setBrush(QColor(236, 240, 248));
    painter.drawRect(pc);
    painter.setPen(plain);
    font.setPixelSize(10);
    painter.setFont(font);
    painter.drawText(QRectF(TAP_A - 24, PC_TOP + 3, 48, 14), Qt::AlignCenter, "Port A");
    painter.drawText(QRectF(TAP_GND - 20, PC_TOP + 3, 40, 14), Qt::AlignCenter, "GND");
    painter.drawText(QRectF(TAP_B - 24, PC_TOP + 3, 48, 14), Qt::AlignCenter, "Port B");
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRectF(PC_LEFT, PC_TOP + 22, PC_WIDTH, PC_HEIGHT - 24), Qt::AlignCenter,
                     "PC");
    painter.restore();
}

CWiringPicture::CWiringPicture(WiringHighlight highlight, QWidget* parent)
    : QFrame(parent), m_highlight(highlight) {}

QSize CWiringPicture::sizeHint() const {
    const int frame = 2 * frameWidth();
    return {static_cast<int>(WIDTH) + frame, static_cast<int>(HEIGHT) + frame};
}

QSize CWiringPicture::minimumSizeHint() const { return sizeHint(); }

void CWiringPicture::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    DrawWiring(painter, contentsRect(), m_highlight);
}
