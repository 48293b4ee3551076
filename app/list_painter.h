// Paints the message list: as columns under the header (View > Decoded) or
// each message as its plain line of text, which may wrap onto as many rows
// as it needs. Knows nothing of the window around it: the view hands it the
// rows, what is shown and selected, the scroll state and the columns'
// places, and paints what it asks into its own painter. Only the visible
// rows are looked at, whatever the list's length.
#pragma once

#include <QFont>
#include <QRect>
#include <array>

#include "list_rows.h"
#include "scroll_model.h"

class QPainter;

class ListPainter {
public:
    // Where each column stands, in the list's coordinates (before the sideways offset).
    struct Columns {
        std::array<int, kColumnCount> x{};
        std::array<int, kColumnCount> width{};
    };
    // What the list shows and how: in the fixed-width font, the scroll
    // model's lines and client size, from the first pixel column shown (the
    // sideways bar's value).
    struct Page {
        const QFont& font;
        const RowStore& rows;
        const ShownRows& shown;
        const ScrollModel& scroll;
        const RowSelection& selection;
        const Columns& columns;
        int xOffset = 0;
        bool showDecoded = true;  // the columns; off: the plain lines
        bool wrap = false;        // the plain lines only
    };

    // Paints the lines that meet area (the background is the caller's).
    void Paint(QPainter& painter, const QRect& area, const Page& page) const;
    // Widest visible line of the plain lines, for the sideways bar (the columns: their sum).
    int VisibleWidth(const Page& page) const;

private:
    void PaintGutter(QPainter& painter, const Page& page, const ListRow& row, int x, int y) const;
    void PaintLine(QPainter& painter, const ListRow& row, int64_t seq, int y,
                   const Page& page) const;
    void PaintColumns(QPainter& painter, const ListRow& row, int64_t seq, int y,
                      const Page& page) const;
    void PaintWrapped(QPainter& painter, const Page& page) const;
};
