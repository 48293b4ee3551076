/*
 * Builds the connection's status line and counts the TCP clients of a local port from the kernel's
 * socket tables. ServiceClientCount reads the IPv4 and IPv6 tables and adds up what
 * CountEstablishedOnPort finds in each, which in turn splits rows with NextField and decodes them
 * with HexField. ConnectionStatusText takes the client count as an argument, so an unknown count
 * can simply be left out of the line.
 */
#include "connection_text.h"

#include <algorithm>
#include <fstream>
#include <sstream>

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

// A whole field of hex digits; none when it isn't one or is too long.
std::optional<uint32_t> HexField(std::string_view text) {
    // Eight hex digits fill 32 bits exactly, so the sum below can't overflow; an empty field is no
    // number rather than 0.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // "13A4" runs through 1, 19 and 314 to 5028.
        value = value * 16 + digit;
    }
    return value;
}

// The next blank-separated field of line, taken off its front.
std::string_view NextField(std::string_view& line) {
    // The returned view points into the caller's text, which must outlive it. A line with nothing
    // but blanks gives an empty field, so a short row yields empty fields instead of failing.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    // The last field has no blank after it: npos is cut down to the line's length.
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

constexpr uint32_t kTcpEstablished = 0x01;

std::string ClientsText(int clients) {
    return std::to_string(clients) + (clients == 1 ? " client" : " clients");
}

}  // namespace

int CountEstablishedOnPort(std::string_view procNetTcp, uint16_t port) {
    int count = 0;
    bool header = true;
    while (!procNetTcp.empty()) {
        const size_t end = std::min(procNetTcp.find('\n'), procNetTcp.size());
        std::string_view line = procNetTcp.substr(0, end);
        // A last line without a newline has end equal to the size, and removing one more character
        // than there is would be undefined.
        procNetTcp.remove_prefix(std::min(end + 1, procNetTcp.size()));
        if (header) {  // "  sl  local_address rem_address   st ..."
            header = false;
            continue;
        }
        // "   0: 0100007F:13A4 0100007F:9C40 01 ...": slot, local, remote, state.
        const std::string_view slot = NextField(line);
        const std::string_view local = NextField(line);
        NextField(line);  // the remote address
        const std::string_view state = NextField(line);
        if (slot.empty() || slot.back() != ':') continue;
        // The port follows the last colon; the address before it is skipped, so IPv4 and IPv6 rows
        // parse alike.
        const size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::optional<uint32_t> localPort = HexField(local.substr(colon + 1));
        const std::optional<uint32_t> stateCode = HexField(state);
        // A field that didn't parse is an empty optional, which equals no number, so such a row
        // isn't counted. Matching the local port alone leaves out the client's own row when both
        // ends are on this machine.
        if (localPort == port && stateCode == kTcpEstablished) ++count;
    }
    return count;
}

std::optional<int> ServiceClientCount(uint16_t port) {
    // Stays empty only when neither table opens, which keeps "unknown" apart from "0 clients".
    std::optional<int> count;
    for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::ostringstream text;
        text << file.rdbuf();
        count = count.value_or(0) + CountEstablishedOnPort(text.str(), port);
    }
    return count;
}

std::string LineFormatText(uint32_t baudRate, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                           int mode) {
    return std::to_string(baudRate) + " " + std::to_string(dataBits) + ParityLetter(parity) +
           StopBitsText(stopBits) + (mode == MODE_RTU ? " RTU" : " ASCII");
}

std::string ConnectionStatusText(const CTavrelDoc& doc, const ConnectionState& state,
                                 std::optional<int> clients) {
    const SerialSettings& s = doc.m_serial;
    std::string text = state.connected ? "Connected" : "Not connected";
    // The short fields first: the ports' device paths can be long, and what a
    // narrow status bar cuts off is then only the end of a path.
    text += " | " + LineFormatText(s.baudRate, s.dataBits, s.parity, s.stopBits, doc.m_mode);
    text +=
        " | Modbus/TCP " + std::to_string(doc.m_tcpPort) + (state.serverOpen ? " open" : " closed");
    // A closed server shows no count, even if one was passed in.
    if (state.serverOpen && clients.has_value()) text += ", " + ClientsText(*clients);
    // One port for both sides is an RS-485 bus: named once.
    if (doc.m_masterPortNumber == doc.m_slavePortNumber)
        text += " | " + Port("RS-485 bus", doc.m_masterPortNumber);
    else
        text += " | " + Port("master", doc.m_masterPortNumber) + ", " +
                Port("slave", doc.m_slavePortNumber);
    return text;
}
