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
    const int32_t dropped = m_count + 1 > m_limit ? m_count + 1 - m_limit : 0;
    AddRows(1, dropped);
    return dropped;
}

void ScrollModel::AddRows(int32_t added, int32_t dropped) {
    m_count = std::max(m_count + added - dropped, 0);
    // The message under the user stays on its line while older ones drop out; when it
    // dropped out itself, the oldest remaining takes the first line.
    if (m_thumbHeld || m_scrollPos != 100) m_topLine = std::max(m_topLine - dropped, 0);
    if (m_thumbHeld) return;
    if (m_scrollPos == 100)
        ScrollToEnd();
    else
        UpdateScrollBar();
}

void ScrollModel::SetCount(int32_t count) {
    m_count = std::max(count, 0);
    if (m_scrollPos == 100) {
        ScrollToEnd();
        if (m_count <= LinesPerPage()) m_barVisible = false;
        return;
    }
    m_topLine = std::max(std::min(m_topLine, m_count - LinesPerPage()), 0);
    UpdateScrollBar();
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
