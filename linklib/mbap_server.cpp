// Placeholder until the server lands: no server can be opened.
#include "mbap_server.h"

namespace kx::server {
int32_t Open(KxWindow*, uint32_t, uint16_t) { return -1; }
void Stop() {}
void Shutdown() {}
int32_t SetNotification(uint32_t) { return 1; }
void Status(int32_t* first, int32_t* second, bool) {
    *first = 0;
    *second = 0;
}
intptr_t WndProc(KxWindow*, uint32_t, uintptr_t, intptr_t) { return 0; }
}  // namespace kx::server
