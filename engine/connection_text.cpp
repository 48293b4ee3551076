/*
 * Formats the connection state, both ports, the line settings and the service port as one line of
 * text. ConnectionStatusText reads the document and the two state flags, local helpers turn codes
 * and port numbers into words, and nothing is kept between calls.
 */
#include "connection_text.h"

#include "port_diagnosis.h"
#include "tavrel_doc.h"

namespace {

char ParityLetter(uint8_t parity) {
    switch (parity) {
        case 0: return 'N';
        case 1: return 'O';
        case 2: return 'E';
        case 3: return 'M';
        case 4: return 'S';
        default: return '?';
    }
}

// The argument is a code, not a count: 0 means one stop bit and 1 means 1.5.
const char* StopBitsText(uint8_t stopBits) {
    switch (stopBits) {
        case 0: return "1";
        case 1: return "1.5";
        case 2: return "2";
        default: return "?";
    }
}

std::string Port(const char* side, int32_t port) {
    return std::string(side) + " COM" + std::to_string(port) + " " +
           DescribeDevice(SerialDevicePath(port));
}

}  // namespace

std::string ConnectionStatusText(const CTavrelDoc& doc, const ConnectionState& state) {
    const SerialSettings& s = doc.m_serial;
    std::string text = state.connected ? "Connected" : "Not connected";
    text += " | " + Port("master", doc.m_masterPortNumber) + ", " +
            Port("slave", doc.m_slavePortNumber);
    // The document's defaults give "9600 8O1 RTU"; a mode other than MODE_RTU reads as ASCII.
    text += " | " + std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) +
            ParityLetter(s.parity) + StopBitsText(s.stopBits) + " " +
            (doc.m_mode == MODE_RTU ? "RTU" : "ASCII");
    text +=
        " | Modbus/TCP " + std::to_string(doc.m_tcpPort) + (state.serverOpen ? " open" : " closed");
    return text;
}
