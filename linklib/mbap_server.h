// Modbus/TCP server transport: one thread, up to 16 clients.
#pragma once

#include "kestrix.h"

namespace kx::server {

// OpenTCPConnection: MBAP_SERVER_HANDLE or -1.
int32_t Open(KxWindow* owner, uint32_t failureMessage, uint16_t port);
// CloseConnection(8050): asks the server thread to stop and returns at once.
void Stop();
// Library unload: stop the server and join its thread.
void Shutdown();
int32_t SetNotification(uint32_t message);
void Status(int32_t* first, int32_t* second, bool reset);
intptr_t WndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace kx::server
