// Paints the message list: each message as one line (gutter, text and the
// decoded column) or, wrapped, on as many rows as it needs. Knows nothing of
// the window around it: the view hands it the messages, the scroll state and
// the sideways offset, and paints what it asks into its own painter.
#pragma once

#include <QFont>
#include <QRect>
#include <deque>
#include <memory>

#include "monitor_message.h"
#include "scroll_model.h"

class QPainter;

class ListPainter {
public:
    using Messages = std::deque<std::unique_ptr<MonitorMessage>>;

    // What the list shows and how: in the fixed-width font, the scroll
    // model's lines and client size, from the first pixel column shown (the
    // sideways bar's value).
    struct Page {
        const QFont& font;
        const Messages& messages;
        const ScrollModel& scroll;
        int xOffset = 0;
        bool showDecoded = true;
        bool wrap = false;
    };

    // Paints the lines that meet area (the background is the caller's).
    void Paint(QPainter& painter, const QRect& area, const Page& page) const;
    // Widest visible line (gutter, text and decoded column), for the sideways bar.
    int VisibleWidth(const Page& page) const;

private:
    // The side's letter and, for a failed check or an exception, the marker.
    void PaintGutter(QPainter& painter, const Page& page, const MonitorMessage& message, int x,
                     int y) const;
    void PaintLine(QPainter& painter, const MonitorMessage& message, int y, const Page& page) const;
    void PaintWrapped(QPainter& painter, const Page& page) const;
};
