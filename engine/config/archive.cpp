/*
 * Serialises integers and length-prefixed strings to and from a byte vector held in memory, least
 * significant byte first. Storing appends to the end of the vector; loading walks it with m_pos,
 * and the typed operators all go through Write or Read. Values carry no type tags, so they must be
 * read in the order and widths they were written. Failure is sticky: once m_ok drops, later reads
 * yield zeros or empty text, so a caller can check after a whole run of reads.
 */
#include "archive.h"

#include <cstring>

CArchive CArchive::ForLoading(std::vector<uint8_t> data) {
    CArchive ar(true);
    ar.m_data = std::move(data);
    return ar;
}

CArchive CArchive::ForStoring() { return CArchive(false); }

void CArchive::Write(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_data.insert(m_data.end(), p, p + n);
}

void CArchive::Read(void* bytes, size_t n) {
    // m_pos advances only after a length check, so this subtraction cannot wrap. A short read
    // consumes nothing and zeroes the whole destination.
    if (!m_ok || m_data.size() - m_pos < n) {
        m_ok = false;
        std::memset(bytes, 0, n);
        return;
    }
    std::memcpy(bytes, m_data.data() + m_pos, n);
    m_pos += n;
}

size_t CArchive::Remaining() const { return m_ok ? m_data.size() - m_pos : 0; }

CArchive& CArchive::operator<<(int32_t v) { return *this << static_cast<uint32_t>(v); }

CArchive& CArchive::operator<<(uint32_t v) {
    // Shifts make the layout independent of the host: 0x12345678 is stored as 78 56 34 12.
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Write(b, sizeof b);
    return *this;
}

CArchive& CArchive::operator<<(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Write(b, sizeof b);
    return *this;
}

CArchive& CArchive::operator<<(uint8_t v) {
    Write(&v, 1);
    return *this;
}

CArchive& CArchive::operator>>(int32_t& v) {
    uint32_t u = 0;
    *this >> u;
    v = static_cast<int32_t>(u);
    return *this;
}

CArchive& CArchive::operator>>(uint32_t& v) {
    uint8_t b[4];
    Read(b, sizeof b);
    // Each byte is widened before shifting; otherwise one of 0x80 or more, shifted by 24, would
    // reach the sign bit of int.
    v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
        static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return *this;
}

CArchive& CArchive::operator>>(uint16_t& v) {
    uint8_t b[2];
    Read(b, sizeof b);
    v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return *this;
}

CArchive& CArchive::operator>>(uint8_t& v) {
    Read(&v, 1);
    return *this;
}

CArchive& CArchive::operator<<(const std::string& text) {
    const size_t n = text.size();
    // A length of 0xFFFE takes the 32-bit form because ReadLength would take it for the wide-text
    // marker. 254 is stored as FE, 255 as FF FF 00.
    if (n < 0xFF) {
        *this << static_cast<uint8_t>(n);
    } else if (n < 0xFFFE) {
        *this << uint8_t{0xFF} << static_cast<uint16_t>(n);
    } else {
        *this << uint8_t{0xFF} << uint16_t{0xFFFF} << static_cast<uint32_t>(n);
    }
    Write(text.data(), n);
    return *this;
}

// Length after the first byte: one byte, or 0xFF and 16 bits, or 0xFF 0xFFFF and 32 bits.
// With markerAllowed, 0xFFFE after 0xFF announces 16-bit characters and a second prefix.
uint32_t CArchive::ReadLength(bool markerAllowed, bool* wide) {
    uint8_t b = 0;
    *this >> b;
    if (b < 0xFF) return b;
    uint16_t w = 0;
    *this >> w;
    if (w == 0xFFFE && markerAllowed) {
        *wide = true;
        // FF FE FF 03 announces three units, six bytes. A second marker counts as a plain length,
        // which limits the recursion to one level.
        return ReadLength(false, wide);
    }
    if (w < 0xFFFF) return w;
    uint32_t d = 0;
    *this >> d;
    return d;
}

CArchive& CArchive::operator>>(std::string& text) {
    text.clear();
    bool wide = false;
    const uint32_t n = ReadLength(true, &wide);
    // A truncated prefix can come back as length 0, just like empty text; only m_ok tells them
    // apart.
    if (!m_ok) return *this;
    // In 32 bits, doubling 0x80000000 units would wrap to 0 and pass the check below.
    const uint64_t bytes = uint64_t{n} * (wide ? 2u : 1u);
    // Check before reserving: a corrupt prefix may announce gigabytes.
    if (bytes > Remaining()) {
        m_ok = false;
        return *this;
    }
    const uint8_t* p = m_data.data() + m_pos;
    m_pos += static_cast<size_t>(bytes);
    if (!wide) {
        text.assign(reinterpret_cast<const char*>(p), n);
        return *this;
    }
    // 16-bit text into ISO-8859-1: units up to 255 map to that byte, any other
    // character (a surrogate pair counting as one) becomes '?'.
    text.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t unit = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
        if (unit <= 0xFF) {
            text += static_cast<char>(unit);
            continue;
        }
        text += '?';
        // An unpaired high surrogate leaves the next unit to be converted on its own.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n) {
            const uint16_t next = static_cast<uint16_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) ++i;
        }
    }
    return *this;
}
