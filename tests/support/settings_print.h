// Settings values in gtest's messages, field by field.
#pragma once

#include <ostream>

#include "tavrel_doc.h"

inline void PrintTo(const DocumentSettings& s, std::ostream* out) {
    const SerialSettings& serial = s.m_serial;
    *out << "{ports " << s.m_masterPortNumber << "/" << s.m_slavePortNumber << ", tcp "
         << s.m_tcpPort << ", mode " << s.m_mode << ", stale " << s.m_staleSeconds << ", serial "
         << serial.baudRate << " " << int{serial.dataBits} << " " << int{serial.parity} << " "
         << int{serial.stopBits} << " pad " << int{serial.pad} << " flow " << serial.rtsCtsFlow
         << "/" << serial.dtrDsrFlow << "}";
}
