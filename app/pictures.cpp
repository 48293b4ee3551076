#include "pictures.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kPictureWidth = 64;
constexpr int kPictureHeight = 15;

QPixmap BlankPicture() {
    QPixmap picture(kPictureWidth, kPictureHeight);
    picture.fill(Qt::transparent);
    return picture;
}

}  // namespace

QPixmap ProgramIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A screen with two traces: blue for the master, black for the slaves.
    painter.setPen(QPen(QColor(40, 40, 40), s / 32.0));
    painter.setBrush(QColor(250, 250, 250));
    painter.drawRoundedRect(QRectF(s * 0.06, s * 0.12, s * 0.88, s * 0.70), s * 0.08, s * 0.08);
    painter.setBrush(QColor(60, 60, 60));
    painter.drawRect(QRectF(s * 0.38, s * 0.82, s * 0.24, s * 0.10));
    auto trace = [&](qreal y, const QColor& colour) {
        QPainterPath path;
        path.moveTo(s * 0.14, y);
        const qreal step = s * 0.09;
        qreal x = s * 0.14;
        for (int i = 0; i < 8; ++i) {
            const qreal level = (i % 2 == 0) ? y - s * 0.09 : y;
            path.lineTo(x, level);
            x += step;
            path.lineTo(x, level);
        }
        painter.setPen(QPen(colour, s / 16.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    trace(s * 0.40, QColor(0, 0, 255));
    trace(s * 0.66, QColor(0, 0, 0));
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128}) icon.addPixmap(ProgramIconPixmap(size));
    return icon;
}

QPixmap WordPicture(const QString& word) {
    QPixmap picture = BlankPicture();
    QPainter painter(&picture);
    QFont font = painter.font();
    font.setPixelSize(12);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, kPictureWidth, kPictureHeight), Qt::AlignCenter, word);
    return picture;
}

QPixmap QuestionPicture() {
    QPixmap picture = BlankPicture();
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(15);
    font.setBold(true);
    painter.setFont(font);
    // Yellow with a dark edge so that it reads on a light button face.
    QPainterPath path;
    const QFontMetrics metrics(font);
    const QString mark = QStringLiteral("?");
    const int x = (kPictureWidth - metrics.horizontalAdvance(mark)) / 2;
    path.addText(x, metrics.ascent() - (metrics.height() - kPictureHeight) / 2, font, mark);
    painter.setPen(QPen(QColor(110, 90, 0), 1.0));
    painter.setBrush(QColor(255, 255, 0));
    painter.drawPath(path);
    return picture;
}
