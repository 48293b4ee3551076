#include "scroll_model.h"

#include <algorithm>

void ScrollModel::Create(int32_t width, int32_t height, int32_t lineHeight) {
    m_clientWidth = width;
    m_clientHeight = height;
    m_lineHeight = lineHeight;
    m_scrollPos = 100;
    m_barVisible = false;
}

void ScrollModel::Resize(int32_t width, int32_t height) {
    m_clientWidth = width;
    m_clientHeight = height;
}

int32_t ScrollModel::LinesPerPage() const {
    if (m_lineHeight <= 0 || m_clientHeight <= 0) return 0;
    return m_clientHeight / m_lineHeight;
}

int32_t ScrollModel::AddMessage() {
    ++m_count;
    int32_t dropped = 0;
    // m_topLine is left alone: while browsing a full list the lines move up.
    while (m_count > MAX_DISPLAY_MESSAGES) {
        --m_count;
        ++dropped;
    }
    if (m_thumbHeld) return dropped;
    if (m_scrollPos == 100)
        ScrollToEnd();
    else
        UpdateScrollBar();
    return dropped;
}

void ScrollModel::ScrollToEnd() {
    const int32_t page = LinesPerPage();
    if (m_count <= page) {
        m_topLine = 0;
        return;
    }
    m_topLine = m_count - page;
    m_barPos = m_scrollPos;
    m_barVisible = true;
}

void ScrollModel::UpdateScrollBar() {
    const int32_t page = LinesPerPage();
    if (m_count <= page) {
        m_barVisible = false;
        return;
    }
    m_scrollPos = static_cast<int32_t>(static_cast<double>(m_topLine) /
                                       static_cast<double>(m_count - page) * 100.0);
    m_barPos = m_scrollPos;
    m_barVisible = true;
}

bool ScrollModel::Scroll(Code code, int32_t thumbPosition) {
    if (code == Code::ThumbReleased) m_thumbHeld = false;
    if (m_count == 0) return false;
    const int32_t page = LinesPerPage();
    switch (code) {
        case Code::LineUp: m_topLine -= 1; break;
        case Code::LineDown: m_topLine += 1; break;
        case Code::PageUp: m_topLine -= page; break;
        case Code::PageDown: m_topLine += page; break;
        case Code::ThumbReleased: {
            const float q = static_cast<float>(thumbPosition / 100.0);
            m_topLine = static_cast<int32_t>(static_cast<float>(m_count - page) * q);
            break;
        }
        case Code::Other: break;
    }
    m_topLine = std::max(std::min(m_topLine, m_count - page), 0);
    UpdateScrollBar();
    return true;
}
