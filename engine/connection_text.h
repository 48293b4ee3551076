// The window's status-bar line about the connection, without widgets.
#pragma once

#include <string>

class CTavrelDoc;

// What the connection line reads from besides the document's settings.
struct ConnectionState {
    bool connected = false;   // both serial ports open
    bool serverOpen = false;  // the Modbus/TCP server listens
};

// "Connected | master COM1 /dev/ttyS0, slave COM2 /dev/ttyS1 | 19200 8E1 RTU |
// Modbus/TCP 502 open": the ports with their devices (as DescribeDevice tells
// them), the line settings, the mode and the service port. The library does
// not tell how many clients are connected, so the line does not claim to.
std::string ConnectionStatusText(const CTavrelDoc& doc, const ConnectionState& state);
