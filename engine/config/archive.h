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
    CArchive& operator<<(uint32_t v);
    CArchive& operator<<(uint16_t v);
    CArchive& operator<<(uint8_t v);
    CArchive& operator<<(const std::string& text);
    CArchive& operator>>(int32_t& v);
    CArchive& operator>>(uint32_t& v);
    CArchive& operator>>(uint16_t& v);
    CArchive& operator>>(uint8_t& v);
    CArchive& operator>>(std::string& text);
    void Write(const void* bytes, size_t n);
    // Past the end: fills with zeros and marks the archive failed.
    void Read(void* bytes, size_t n);
    // Bytes still to load; 0 once a load has failed.
    size_t Remaining() const;

private:
    explicit CArchive(bool loading) : m_loading(loading) {}
    uint32_t ReadLength(bool markerAllowed, bool* wide);
    bool m_loading;
    bool m_ok = true;
    size_t m_pos = 0;
    std::vector<uint8_t> m_data;
};
