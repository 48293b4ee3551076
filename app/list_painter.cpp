/*
 * Draws the visible part of a message list in one of three layouts: one line per message, decoded
 * columns, or text wrapped over several rows. Paint chooses the layout. In each of them a position
 * in page.shown gives a sequence number, which finds the row in page.rows and tells whether it is
 * selected. Scrolling, columns, font and selection all arrive in Page. Fills go down before text,
 * since later drawing covers earlier. VisibleWidth measures the page in the two unwrapped layouts
 * without drawing.
 */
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

namespace {

// Before each line: the side's letter and the fault marker, then a blank.
constexpr int kGutterChars = 3;
// Text starts this far inside its cell.
constexpr int kCellPadding = 4;
const QColor kMasterInk(0, 0, 255);
const QColor kSlaveInk(0, 0, 0);
const QColor kFaultMark(200, 0, 0);
const QColor kMarkerInk(80, 80, 80);
const QColor kMarkerFill(232, 232, 232);
const QColor kSelectedFill(196, 218, 255);
const QColor kCheckErrorFill(255, 214, 214);
const QColor kExceptionFill(255, 228, 190);
const QColor kNoAnswerFill(255, 246, 186);

QString LineText(const RowStore& rows, const ListRow& row) {
    return QString::fromStdString(rows.FormatLine(row));
}

const QColor& InkOf(const ListRow& row) {
    // A row without the FromMaster flag gets the slave's ink.
    return row.Has(ListRow::FromMaster) ? kMasterInk : kSlaveInk;
}

// The whole row's colour by its outcome; none for a sound one.
const QColor* FillOf(const ListRow& row) {
    // The order decides which colour wins: a row that fails its check and also carries Exception
    // gets kCheckErrorFill. The pointers lead to constants of this namespace, so they stay valid
    // after the return.
    if (row.IsMarker()) return &kMarkerFill;
    if (!row.Has(ListRow::CheckOk)) return &kCheckErrorFill;
    if (row.Has(ListRow::Exception)) return &kExceptionFill;
    if (row.outcome == TransactionOutcome::NoAnswer) return &kNoAnswerFill;
    return nullptr;
}

}  // namespace

void ListPainter::Paint(QPainter& painter, const QRect& area, const Page& page) const {
    // The decoded view ignores wrap. PaintWrapped gets no area: a message may take several rows
    // there, so a pixel height alone does not tell which message it belongs to.
    if (page.wrap && !page.showDecoded) {
        PaintWrapped(painter, page);
        return;
    }
    const int32_t lineHeight = page.scroll.m_lineHeight;
    // The line height is a divisor just below.
    if (lineHeight <= 0) return;
    const int32_t lines = page.scroll.LinesPerPage();
    const int64_t count = page.shown.Count(page.rows);
    const int32_t first = std::max(area.top() / lineHeight, 0);
    const int32_t last = std::min(area.bottom() / lineHeight, lines - 1);
    for (int32_t i = first; i <= last; ++i) {
        // Widened to 64 bits before adding, so a large m_topLine cannot overflow. Positions past
        // the end of the list are skipped, which leaves those lines blank.
        const int64_t position = int64_t{page.scroll.m_topLine} + i;
        if (position < 0 || position >= count) continue;
        const int64_t seq = page.shown.SeqAt(page.rows, position);
        const ListRow& row = page.rows.At(seq);
        if (page.showDecoded)
            PaintColumns(painter, row, seq, i * lineHeight, page);
        else
            PaintLine(painter, row, seq, i * lineHeight, page);
    }
}

int ListPainter::VisibleWidth(const Page& page) const {
    // The right edge of the last column; both lists must have at least one entry.
    if (page.showDecoded) return page.columns.x.back() + page.columns.width.back();
    // One advance for every character of the fixed font, with its fraction: whole pixels
    // would fall short on a long line.
    const double charWidth = QFontMetricsF(page.font).horizontalAdvance(QLatin1Char('0'));
    const int32_t lines = page.scroll.LinesPerPage();
    const int64_t count = page.shown.Count(page.rows);
    int widest = 0;
    for (int32_t i = 0; i < lines; ++i) {
        const int64_t position = int64_t{page.scroll.m_topLine} + i;
        if (position < 0 || position >= count) continue;
        const ListRow& row = page.rows.At(page.shown.SeqAt(page.rows, position));
        // Every character has one width: the text's length tells its width.
        const int chars =
            row.IsMarker() ? kGutterChars + row.byteCount : kGutterChars + 13 + 4 * row.byteCount;
        // The length is worked out without building the text, so it has to change along with the
        // layout FormatLine gives. A message of 8 bytes makes 3 + 13 + 32 = 48 characters; at 7.2
        // pixels each that is 345.6, rounded up to 346.
        widest = std::max(widest, static_cast<int>(std::ceil(chars * charWidth)));
    }
    return widest;
}

// Takes the first two character cells from x; the third stays blank. Returns with the row's ink as
// the pen, and PaintLine draws its text relying on that.
void ListPainter::PaintGutter(QPainter& painter, const Page& page, const ListRow& row, int x,
                              int y) const {
    const int lineHeight = page.scroll.m_lineHeight;
    const QFontMetrics metrics(page.font);
    const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    // drawText takes the baseline, not the top of the line.
    const int baseline = y + metrics.ascent();
    const bool master = row.Has(ListRow::FromMaster);
    painter.setPen(InkOf(row));
    // The side by letter as well as by colour, and a fault by a marker as well.
    painter.drawText(x, baseline, master ? QStringLiteral("M") : QStringLiteral("S"));
    if (row.IsFault()) {
        painter.fillRect(QRect(x + charWidth, y, charWidth, lineHeight), kFaultMark);
        painter.setPen(Qt::white);
        painter.drawText(x + charWidth, baseline, QStringLiteral("!"));
        painter.setPen(InkOf(row));
    }
}

void ListPainter::PaintLine(QPainter& painter, const ListRow& row, int64_t seq, int y,
                            const Page& page) const {
    const QFontMetrics metrics(page.font);
    const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    const int baseline = y + metrics.ascent();
    // Only the text moves with horizontal scrolling; the selection fill spans the client width
    // from 0.
    const int x = -page.xOffset;
    const int lineHeight = page.scroll.m_lineHeight;
    if (page.selection.Contains(seq))
        painter.fillRect(QRect(0, y, page.scroll.m_clientWidth, lineHeight), kSelectedFill);
    if (row.IsMarker()) {
        painter.setPen(kMarkerInk);
        // A marker has no gutter but keeps its indent, so its text lines up with the messages.
        painter.drawText(x + kGutterChars * charWidth, baseline, LineText(page.rows, row));
        return;
    }
    PaintGutter(painter, page, row, x, y);
    painter.drawText(x + kGutterChars * charWidth, baseline, LineText(page.rows, row));
}

void ListPainter::PaintColumns(QPainter& painter, const ListRow& row, int64_t seq, int y,
                               const Page& page) const {
    const int lineHeight = page.scroll.m_lineHeight;
    const QFontMetrics metrics(page.font);
    const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    const int baseline = y + metrics.ascent();
    const int width = page.scroll.m_clientWidth;
    const bool selected = page.selection.Contains(seq);
    // Selection replaces the outcome's colour; the fault mark is drawn later and still shows.
    if (selected)
        painter.fillRect(QRect(0, y, width, lineHeight), kSelectedFill);
    else if (const QColor* fill = FillOf(row))
        painter.fillRect(QRect(0, y, width, lineHeight), *fill);
    const ColumnTexts texts = RowColumns(page.rows, seq);
    const Columns& columns = page.columns;
    auto cell = [&](Column column) {
        const auto c = static_cast<size_t>(column);
        return QRect(columns.x[c] - page.xOffset, y, columns.width[c], lineHeight);
    };
    auto text = [&](Column column, int indent = 0) {
        // A column 60 wide leaves 52 for text, less any indent. A column too narrow for its
        // padding draws nothing.
        const QRect box = cell(column).adjusted(kCellPadding + indent, 0, -kCellPadding, 0);
        if (box.width() <= 0) return;
        const QString full = QString::fromStdString(texts[static_cast<size_t>(column)]);
        painter.drawText(box.left(), baseline,
                         metrics.elidedText(full, Qt::ElideRight, box.width()));
    };
    if (row.IsMarker()) {
        painter.setPen(kMarkerInk);
        text(Column::Number);
        // The marker's text runs across the columns after the number.
        const QRect from = cell(Column::Time);
        const QString marker = QString::fromStdString(texts[static_cast<size_t>(Column::Data)]);
        // Not elided, because this text is meant to run past its cell.
        painter.drawText(from.left() + kCellPadding, baseline,
                         QStringLiteral("— ") + marker + QStringLiteral(" —"));
        return;
    }
    painter.setPen(InkOf(row));
    // The fault marker before the number.
    const QRect number = cell(Column::Number);
    if (row.IsFault()) {
        const QRect mark(number.left() + kCellPadding, y, charWidth, lineHeight);
        painter.fillRect(mark, kFaultMark);
        painter.setPen(Qt::white);
        painter.drawText(mark.left(), baseline, QStringLiteral("!"));
        painter.setPen(InkOf(row));
    }
    // Indented by two characters with or without a fault, so the numbers stay aligned.
    text(Column::Number, 2 * charWidth);
    // Column values serve as indexes into the texts, x and width, so they must run without gaps up
    // to kColumnCount.
    for (size_t c = static_cast<size_t>(Column::Time); c < kColumnCount; ++c)
        text(static_cast<Column>(c));
}

void ListPainter::PaintWrapped(QPainter& painter, const Page& page) const {
    const QFontMetrics metrics(page.font);
    const int charWidth = std::max(metrics.horizontalAdvance(QLatin1Char('0')), 1);
    const ScrollModel& scroll = page.scroll;
    const int32_t lineHeight = scroll.m_lineHeight;
    const int32_t lines = scroll.LinesPerPage();
    const int64_t count = page.shown.Count(page.rows);
    if (lineHeight <= 0 || lines <= 0 || count == 0) return;
    const double advance = QFontMetricsF(page.font).horizontalAdvance(QLatin1Char('0'));
    // A width of 800 at 8 pixels a character gives 100 - 3 - 1 = 96. The minimum of 8 also keeps
    // the step in rowsOf above zero, without which its loop would never end.
    const int perRow =
        std::max(static_cast<int>(scroll.m_clientWidth / advance) - kGutterChars - 1, 8);
    // Cuts a message into pieces: 200 characters at 96 a row become 96, 96 and 8.
    auto rowsOf = [&](int64_t position) {
        const QString text =
            LineText(page.rows, page.rows.At(page.shown.SeqAt(page.rows, position)));
        QStringList rows;
        for (qsizetype at = 0; at < text.size(); at += perRow) rows << text.mid(at, perRow);
        return rows;
    };
    // Following: laid out upwards from the newest message, so that it is always in view;
    // browsing: downwards from the first visible message.
    std::vector<std::pair<int64_t, QStringList>> shown;
    int32_t rows = 0;
    if (scroll.Following()) {
        for (int64_t position = count - 1; position >= 0 && rows < lines; --position) {
            QStringList pieces = rowsOf(position);
            rows += static_cast<int32_t>(pieces.size());
            // Put in front, so the list stays oldest first although it is filled from the newest.
            shown.insert(shown.begin(), {position, std::move(pieces)});
        }
    } else {
        // m_topLine counts messages here, not wrapped rows.
        for (int64_t position = std::max(scroll.m_topLine, 0); position < count && rows < lines;
             ++position) {
            QStringList pieces = rowsOf(position);
            rows += static_cast<int32_t>(pieces.size());
            shown.emplace_back(position, std::move(pieces));
        }
    }
    // Following, the oldest shown message may start above the window.
    int32_t row = scroll.Following() ? std::min(lines - rows, 0) : 0;
    for (const auto& [position, pieces] : shown) {
        const int64_t seq = page.shown.SeqAt(page.rows, position);
        const ListRow& message = page.rows.At(seq);
        const bool selected = page.selection.Contains(seq);
        for (qsizetype piece = 0; piece < pieces.size(); ++piece, ++row) {
            // Rows above the window are still counted, which keeps the later ones in place.
            if (row < 0) continue;
            // While browsing, the last message may be cut off at the bottom.
            if (row >= lines) return;
            const int y = row * lineHeight;
            if (selected)
                painter.fillRect(QRect(0, y, scroll.m_clientWidth, lineHeight), kSelectedFill);
            // The gutter on the message's first row only; the rows after it go on its text.
            if (piece == 0 && !message.IsMarker()) PaintGutter(painter, page, message, 0, y);
            // Set for each piece, since the gutter, which also sets the pen, is drawn for the
            // first piece at most.
            painter.setPen(message.IsMarker() ? kMarkerInk : InkOf(message));
            painter.drawText(kGutterChars * charWidth, y + metrics.ascent(), pieces[piece]);
        }
    }
}
