// The message list's scroll model: which message is on the first line, where
// the scroll box stands, and whether the list follows the newest message.
// Qt-free so that the rules can be driven without a window.
#pragma once

#include <cstdint>

constexpr int32_t MAX_DISPLAY_MESSAGES = 500;

class ScrollModel {
public:
    // Codes of a vertical scroll event.
    enum class Code { LineUp, LineDown, PageUp, PageDown, ThumbReleased, Other };

    // Window creation: client size and line height; the box at 100, bar hidden.
    void Create(int32_t width, int32_t height, int32_t lineHeight);
    // New client size; position and bar stay until the next message or scroll.
    void Resize(int32_t width, int32_t height);

    // One message was appended. Returns how many of the oldest the list must
    // drop to stay within its limit (MAX_DISPLAY_MESSAGES unless SetLimit
    // chose another). Browsing, the lines under the user stay put: the top
    // line follows the drop.
    int32_t AddMessage();
    // The list's own count changed: added rows at the end, dropped rows at the
    // front (both already done), as AddMessage does for one.
    void AddRows(int32_t added, int32_t dropped);
    // A new count from scratch (a filter changed): keeps following, or keeps
    // the top line where it can.
    void SetCount(int32_t count);
    void SetLimit(int32_t limit) { m_limit = limit; }
    // A scroll event; false when nothing changed and no repaint is due.
    // ThumbReleased also ends HoldThumb.
    bool Scroll(Code code, int32_t thumbPosition = 0);
    // The user took hold of the scroll box: until it is released, new
    // messages move neither the list nor the box, so that the release puts
    // the list where the user let go.
    void HoldThumb() { m_thumbHeld = true; }
    bool ThumbHeld() const { return m_thumbHeld; }

    void ScrollToEnd();
    void UpdateScrollBar();

    int32_t LinesPerPage() const;
    int32_t Count() const { return m_count; }
    bool Following() const { return m_scrollPos == 100; }

    int32_t m_topLine = 0;
    int32_t m_scrollPos = 100;  // 0..100; exactly 100 follows the newest message
    int32_t m_clientWidth = 0;
    int32_t m_clientHeight = 0;
    int32_t m_lineHeight = 0;

    // What the window's scroll bar shows (range 0 to 100).
    bool m_barVisible = false;
    int32_t m_barPos = 0;

private:
    int32_t m_count = 0;  // messages in the list
    int32_t m_limit = MAX_DISPLAY_MESSAGES;
    bool m_thumbHeld = false;
};
