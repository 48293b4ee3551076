// A byte archive with the layout of tavrel.cfg: little-endian integers and
// length-prefixed 8-bit text. Loading never reads past the end of its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CArchive {
public:
    static CArchive ForLoading(std::vector<uint8_t> data);
    static CArchive ForStoring();

    bool IsLoading() const { return m_loading; }
    bool IsStoring() const { return !m_loading; }
    // False once a load has run past the end; every later load also fails.
    bool Ok() const { return m_ok; }
    const std::vector<uint8_t>& Data() const { return m_data; }

    CArchive& operator<<(int32_t v);
    CArchive& operator<<(uint16_t v);
    CArchive& operator<<(const std::string& text);
    CArchive& operator>>(int32_t& v);
    CArchive& operator>>(uint16_t& v);
    CArchive& operator>>(std::string& text);
    void Write(const void* bytes, size_t n);
    void Read(void* bytes, size_t n);

private:
    explicit CArchive(bool loading) : m_loading(loading) {}
    bool m_loading;
    bool m_ok = true;
    size_t m_pos = 0;
    std::vector<uint8_t> m_data;
};
