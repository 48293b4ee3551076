#include "list_painter.h"

#include <QColor>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "frame_decode.h"

namespace {

// Before each line: the side's letter and the fault marker, then a blank.
constexpr int kGutterChars = 3;
// The decoded column starts after the line of an eight-byte poll (time and 8 bytes, 45
// characters) and two blanks, or two blanks after a longer line.
constexpr int kDecodedColumnChars = 47;
constexpr int kGapChars = 2;
const QColor kMasterInk(0, 0, 255);
const QColor kSlaveInk(0, 0, 0);
const QColor kFaultMark(200, 0, 0);

QString LineText(const MonitorMessage& message) {
    return QString::fromStdString(message.FormatLine());
}

QString DecodedColumnText(const MonitorMessage& message) {
    return QString::fromStdString(DecodedText(message.Decoded()));
}

const QColor& InkOf(const MonitorMessage& message) {
    return message.m_fromMaster != 0 ? kMasterInk : kSlaveInk;
}

}  // namespace

void ListPainter::Paint(QPainter& painter, const QRect& area, const Page& page) const {
    if (page.wrap) {
        PaintWrapped(painter, page);
        return;
    }
    const int32_t lineHeight = page.scroll.m_lineHeight;
    if (lineHeight <= 0) return;
    const int32_t lines = page.scroll.LinesPerPage();
    const auto count = static_cast<int32_t>(page.messages.size());
    const int32_t first = std::max(area.top() / lineHeight, 0);
    const int32_t last = std::min(area.bottom() / lineHeight, lines - 1);
    for (int32_t i = first; i <= last; ++i) {
        const int32_t index = page.scroll.m_topLine + i;
        if (index < 0 || index >= count) continue;
        PaintLine(painter, *page.messages[static_cast<size_t>(index)], i * lineHeight, page);
    }
}

int ListPainter::VisibleWidth(const Page& page) const {
    // One advance for every character of the fixed font, with its fraction: whole pixels
    // would fall short on a long line.
    const double charWidth = QFontMetricsF(page.font).horizontalAdvance(QLatin1Char('0'));
    const int32_t lines = page.scroll.LinesPerPage();
    const auto count = static_cast<int32_t>(page.messages.size());
    int widest = 0;
    for (int32_t i = 0; i < lines; ++i) {
        const int32_t index = page.scroll.m_topLine + i;
        if (index < 0 || index >= count) continue;
        const MonitorMessage& message = *page.messages[static_cast<size_t>(index)];
        // Every character has one width: the text's length tells its width.
        int chars = kGutterChars + 13 + 4 * message.m_byteCount;
        if (page.showDecoded)
            chars = std::max(chars + kGapChars, kGutterChars + kDecodedColumnChars) +
                    static_cast<int>(DecodedText(message.Decoded()).size());
        widest = std::max(widest, static_cast<int>(std::ceil(chars * charWidth)));
    }
    return widest;
}

void ListPainter::PaintGutter(QPainter& painter, const Page& page, const MonitorMessage& message,
                              int x, int y) const {
    const int lineHeight = page.scroll.m_lineHeight;
    const QFontMetrics metrics(page.font);
    const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    const int baseline = y + metrics.ascent();
    const bool master = message.m_fromMaster != 0;
    painter.setPen(InkOf(message));
    // The side by letter as well as by colour, and a fault by a marker as well.
    painter.drawText(x, baseline, master ? QStringLiteral("M") : QStringLiteral("S"));
    if (DecodedIsFault(message.Decoded())) {
        painter.fillRect(QRect(x + charWidth, y, charWidth, lineHeight), kFaultMark);
        painter.setPen(Qt::white);
        painter.drawText(x + charWidth, baseline, QStringLiteral("!"));
        painter.setPen(InkOf(message));
    }
}

void ListPainter::PaintLine(QPainter& painter, const MonitorMessage& message, int y,
                            const Page& page) const {
    const QFontMetrics metrics(page.font);
    const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    const int baseline = y + metrics.ascent();
    const int x = -page.xOffset;
    PaintGutter(painter, page, message, x, y);
    const QString text = LineText(message);
    const int textX = x + kGutterChars * charWidth;
    painter.drawText(textX, baseline, text);
    if (!page.showDecoded) return;
    const double advance = QFontMetricsF(page.font).horizontalAdvance(QLatin1Char('0'));
    const int column = std::max(
        textX +
            static_cast<int>(std::ceil((static_cast<double>(text.size()) + kGapChars) * advance)),
        x + static_cast<int>(std::ceil((kGutterChars + kDecodedColumnChars) * advance)));
    painter.drawText(column, baseline, DecodedColumnText(message));
}

void ListPainter::PaintWrapped(QPainter& painter, const Page& page) const {
    const QFontMetrics metrics(page.font);
    const int charWidth = std::max(metrics.horizontalAdvance(QLatin1Char('0')), 1);
    const ScrollModel& scroll = page.scroll;
    const int32_t lineHeight = scroll.m_lineHeight;
    const int32_t lines = scroll.LinesPerPage();
    const auto count = static_cast<int32_t>(page.messages.size());
    if (lineHeight <= 0 || lines <= 0 || count == 0) return;
    const double advance = QFontMetricsF(page.font).horizontalAdvance(QLatin1Char('0'));
    const int perRow =
        std::max(static_cast<int>(scroll.m_clientWidth / advance) - kGutterChars - 1, 8);
    auto rowsOf = [&](const MonitorMessage& message) {
        QString text = LineText(message);
        if (page.showDecoded) text += QStringLiteral("  ") + DecodedColumnText(message);
        QStringList rows;
        for (qsizetype at = 0; at < text.size(); at += perRow) rows << text.mid(at, perRow);
        return rows;
    };
    // Following: laid out upwards from the newest message, so that it is always in view;
    // browsing: downwards from the first visible message.
    std::vector<std::pair<int32_t, QStringList>> shown;
    int32_t rows = 0;
    if (scroll.Following()) {
        for (int32_t index = count - 1; index >= 0 && rows < lines; --index) {
            QStringList pieces = rowsOf(*page.messages[static_cast<size_t>(index)]);
            rows += static_cast<int32_t>(pieces.size());
            shown.insert(shown.begin(), {index, std::move(pieces)});
        }
    } else {
        for (int32_t index = std::max(scroll.m_topLine, 0); index < count && rows < lines;
             ++index) {
            QStringList pieces = rowsOf(*page.messages[static_cast<size_t>(index)]);
            rows += static_cast<int32_t>(pieces.size());
            shown.emplace_back(index, std::move(pieces));
        }
    }
    // Following, the oldest shown message may start above the window.
    int32_t row = scroll.Following() ? std::min(lines - rows, 0) : 0;
    for (const auto& [index, pieces] : shown) {
        const MonitorMessage& message = *page.messages[static_cast<size_t>(index)];
        for (qsizetype piece = 0; piece < pieces.size(); ++piece, ++row) {
            if (row < 0) continue;
            if (row >= lines) return;
            const int y = row * lineHeight;
            // The gutter on the message's first row only; the rows after it go on its text.
            if (piece == 0) PaintGutter(painter, page, message, 0, y);
            painter.setPen(InkOf(message));
            painter.drawText(kGutterChars * charWidth, y + metrics.ascent(), pieces[piece]);
        }
    }
}
