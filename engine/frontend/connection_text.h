// The window's status-bar line about the connection, without widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CTavrelDoc;

// What the connection line reads from besides the document's settings.
struct ConnectionState {
    bool connected = false;   // both serial ports open
    bool serverOpen = false;  // the Modbus/TCP server listens
};

// "19200 8E1 RTU": the rate, data bits, parity letter, stop bits and mode, as
// the status bar and the list's Connected marker show a line.
std::string LineFormatText(uint32_t baudRate, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                           int mode);

// "Connected | master COM1 /dev/ttyS0, slave COM2 /dev/ttyS1 | 19200 8E1 RTU |
// Modbus/TCP 502 open": the ports with their devices (as DescribeDevice tells
// them; "RS-485 bus COM1 ..." once when both are one port), the line
// settings, the mode and the service port; "open, 2 clients"
// ("1 client") when the server is open and clients (the Modbus/TCP clients
// connected) is known.
std::string ConnectionStatusText(const CTavrelDoc& doc, const ConnectionState& state,
                                 std::optional<int> clients = std::nullopt);

// The library does not tell how many clients it serves, so the program
// counts them itself: established TCP sockets whose local port is port, in
// the text of /proc/net/tcp or tcp6 (header line first). Lines that don't
// parse are skipped.
int CountEstablishedOnPort(std::string_view procNetTcp, uint16_t port);
// The count over /proc/self/net/tcp and tcp6; none when neither can be read.
// They list the whole network namespace, so this is right as long as only
// this process has sockets on the service port there: its server holds the
// port.
std::optional<int> ServiceClientCount(uint16_t port);
