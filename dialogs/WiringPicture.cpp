#include "WiringPicture.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {

// The drawing is laid out on this grid and scaled to the target rectangle.
constexpr qreal kWidth = 420;
constexpr qreal kHeight = 230;

constexpr qreal kBoxTop = 30, kBoxHeight = 100, kBoxWidth = 96;
constexpr qreal kMasterLeft = 12, kSlaveLeft = kWidth - 12 - kBoxWidth;
constexpr qreal kMasterRight = kMasterLeft + kBoxWidth;
// Line ends, top to bottom: master RXD/TXD/GND face slave TXD/RXD/GND.
constexpr qreal kRowUpper = 68, kRowMiddle = 92, kRowGnd = 116;

constexpr qreal kPcLeft = 140, kPcTop = 162, kPcWidth = 140, kPcHeight = 56;
constexpr qreal kTapA = 170, kTapGnd = 210, kTapB = 250;
constexpr qreal kHop = 5;

void DrawBox(QPainter& p, qreal left, const QString& caption, const QString& label,
             const QStringList& ends, bool endsOnRight) {
    const QRectF box(left, kBoxTop, kBoxWidth, kBoxHeight);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(QColor(236, 240, 248));
    p.drawRect(box);

    QFont font = p.font();
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(left, 8, kBoxWidth, 20), Qt::AlignCenter, caption);
    p.drawText(QRectF(left, kBoxTop + 4, kBoxWidth, 22), Qt::AlignCenter, label);
    font.setBold(false);
    p.setFont(font);

    const qreal rows[] = {kRowUpper, kRowMiddle, kRowGnd};
    for (int i = 0; i < 3; ++i) {
        const QRectF cell(left + 6, rows[i] - 10, kBoxWidth - 12, 20);
        p.drawText(cell, (endsOnRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                   ends[i]);
    }
}

void DrawJoint(QPainter& p, QPointF at, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(at, 3.2, 3.2);
}

// One adapter on a two-wire RS-485 bus: it hears the master and every slave
// on A and B, and shares their signal ground.
void DrawBus(QPainter& p) {
    constexpr qreal kLeft = 70, kRight = 408;
    const qreal rows[] = {kRowUpper, kRowMiddle, kRowGnd};
    const char* names[] = {"A (D-)", "B (D+)", "GND (0 V)"};
    const QColor colours[] = {QColor(200, 0, 0), QColor(0, 90, 200), Qt::black};
    QFont font = p.font();
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(colours[i], 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(kLeft, rows[i]), QPointF(kRight, rows[i]));
        p.setPen(Qt::black);
        p.drawText(QRectF(0, rows[i] - 10, kLeft - 4, 20), Qt::AlignRight | Qt::AlignVCenter,
                   names[i]);
    }
    // The devices hang from the bus: master and two slaves.
    const struct {
        qreal left;
        const char* name;
    } devices[] = {{84, "Master"}, {200, "Slave 1"}, {316, "Slave 2"}};
    for (const auto& d : devices) {
        const QRectF box(d.left, 8, 84, 30);
        p.setPen(QPen(Qt::black, 1.5));
        p.setBrush(QColor(236, 240, 248));
        p.drawRect(box);
        p.drawText(box, Qt::AlignCenter, d.name);
        for (int i = 0; i < 3; ++i) {
            const qreal x = d.left + 18 + 24 * i;
            p.setPen(QPen(colours[i], 1.6));
            p.drawLine(QPointF(x, box.bottom()), QPointF(x, rows[i]));
            DrawJoint(p, {x, rows[i]}, colours[i]);
        }
    }
    // The PC's adapter taps the same three lines.
    const qreal taps[] = {176, 196, 300};  // clear of the devices' drops
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(colours[i], 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(taps[i], rows[i]), QPointF(taps[i], kPcTop));
        DrawJoint(p, {taps[i], rows[i]}, colours[i]);
    }
    const QRectF pc(kPcLeft, kPcTop, kPcWidth + 80, kPcHeight);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(QColor(236, 240, 248));
    p.drawRect(pc);
    font.setPixelSize(10);
    p.setFont(font);
    p.drawText(QRectF(taps[0] - 24, kPcTop + 3, 48, 14), Qt::AlignCenter, "A");
    p.drawText(QRectF(taps[1] - 24, kPcTop + 3, 48, 14), Qt::AlignCenter, "B");
    p.drawText(QRectF(taps[2] - 24, kPcTop + 3, 48, 14), Qt::AlignCenter, "GND");
    font.setPixelSize(12);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(kPcLeft, kPcTop + 20, kPcWidth + 80, kPcHeight - 22), Qt::AlignCenter,
               "PC: one RS-485 adapter");
}

}  // namespace

void DrawWiring(QPainter& painter, const QRect& rect, WiringHighlight highlight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, Qt::white);

    const qreal scale = std::min(rect.width() / kWidth, rect.height() / kHeight);
    painter.translate(rect.x() + (rect.width() - kWidth * scale) / 2,
                      rect.y() + (rect.height() - kHeight * scale) / 2);
    painter.scale(scale, scale);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);

    if (highlight == WiringHighlight::Bus) {
        DrawBus(painter);
        painter.restore();
        return;
    }

    const QColor plain(Qt::black);
    const QColor red(Qt::red);
    const QColor masterTx = highlight == WiringHighlight::Master ? red : plain;
    const QColor slaveTx = highlight == WiringHighlight::Slave ? red : plain;

    DrawBox(painter, kMasterLeft, "Master", "DCS", {"RXD", "TXD", "GND"}, true);
    DrawBox(painter, kSlaveLeft, "Slave", "PLC", {"TXD", "RXD", "GND"}, false);

    painter.setPen(plain);
    painter.drawText(QRectF(kMasterRight, kBoxTop + 4, kSlaveLeft - kMasterRight, 22),
                     Qt::AlignCenter, "Asynchronous RS-232");

    auto line = [&](const QColor& colour, QPointF from, QPointF to) {
        painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(from, to);
    };
    // Slave TXD to master RXD, master TXD to slave RXD, GND to GND.
    line(slaveTx, {kSlaveLeft, kRowUpper}, {kMasterRight, kRowUpper});
    line(masterTx, {kMasterRight, kRowMiddle}, {kSlaveLeft, kRowMiddle});
    line(plain, {kMasterRight, kRowGnd}, {kSlaveLeft, kRowGnd});

    // The PC's taps: Port A hears the slave, Port B the master, both share GND.
    // A tap hops over the lines it crosses without joining them.
    auto tap = [&](const QColor& colour, qreal x, qreal from,
                   std::initializer_list<qreal> crossings) {
        QPainterPath path({x, from});
        for (qreal y : crossings) {
            path.lineTo(x, y - kHop);
            path.arcTo(QRectF(x - kHop, y - kHop, 2 * kHop, 2 * kHop), 90, -180);
        }
        path.lineTo(x, kPcTop);
        painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    tap(slaveTx, kTapA, kRowUpper, {kRowMiddle, kRowGnd});
    tap(masterTx, kTapB, kRowMiddle, {kRowGnd});
    line(plain, {kTapGnd, kRowGnd}, {kTapGnd, kPcTop});
    DrawJoint(painter, {kTapA, kRowUpper}, slaveTx);
    DrawJoint(painter, {kTapB, kRowMiddle}, masterTx);
    DrawJoint(painter, {kTapGnd, kRowGnd}, plain);

    const QRectF pc(kPcLeft, kPcTop, kPcWidth, kPcHeight);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.setBrush(QColor(236, 240, 248));
    painter.drawRect(pc);
    painter.setPen(plain);
    font.setPixelSize(10);
    painter.setFont(font);
    painter.drawText(QRectF(kTapA - 24, kPcTop + 3, 48, 14), Qt::AlignCenter, "Port A");
    painter.drawText(QRectF(kTapGnd - 20, kPcTop + 3, 40, 14), Qt::AlignCenter, "GND");
    painter.drawText(QRectF(kTapB - 24, kPcTop + 3, 48, 14), Qt::AlignCenter, "Port B");
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRectF(kPcLeft, kPcTop + 22, kPcWidth, kPcHeight - 24), Qt::AlignCenter, "PC");
    painter.restore();
}

CWiringPicture::CWiringPicture(WiringHighlight highlight, QWidget* parent)
    : QFrame(parent), m_highlight(highlight) {}

QSize CWiringPicture::sizeHint() const {
    const int frame = 2 * frameWidth();
    return {static_cast<int>(kWidth) + frame, static_cast<int>(kHeight) + frame};
}

QSize CWiringPicture::minimumSizeHint() const { return sizeHint(); }

void CWiringPicture::SetHighlight(WiringHighlight highlight) {
    if (highlight == m_highlight) return;
    m_highlight = highlight;
    update();
}

void CWiringPicture::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    DrawWiring(painter, contentsRect(), m_highlight);
}
