// The serial device under a capture connection: naming, opening for
// exclusive listening and setting the line.
#pragma once

#include <cstdint>
#include <string>

#include "kestrix.h"
#include "port_path.h"

namespace kx::serial {

// Opens the device for exclusive listening with the given line settings.
// Returns the descriptor (never -1 or MBAP_SERVER_HANDLE) or -1, having
// undone everything, when the device is missing, busy or refuses a setting.
int OpenPort(const std::string& path, const SerialSettings& settings);

// True when the driver hands received bytes on as they come: a
// pseudo-terminal, or an adapter that took the low-latency mode (without it
// a USB adapter holds bytes back for up to 16 ms).
bool DeliversPromptly(int fd);

// Purges, releases the exclusive hold and closes.
void ClosePort(int fd);

// Moves a descriptor that took the server's handle number to another
// number; any other descriptor is returned as it is. -1 when that fails.
int AvoidReservedHandle(int fd);

// Line speed through termios2, for any rate (serial_baud.cpp: the kernel's
// termios2 header cannot share a unit with <termios.h>).
bool SetBaudRate(int fd, uint32_t baudRate);
// The rate the driver reports, or 0 when it cannot be read.
uint32_t GetBaudRate(int fd);

}  // namespace kx::serial
