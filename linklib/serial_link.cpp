// Placeholder until serial capture lands: every open fails.
#include "serial_link.h"

namespace kx::serial {
int32_t Open(KxWindow*, int32_t, uint16_t, uint32_t, const SerialSettings*) { return -1; }
bool Owns(int32_t) { return false; }
int32_t Close(int32_t) { return 0; }
int32_t SetNotification(int32_t, uint32_t) { return 0; }
bool Status(int32_t, int32_t*, int32_t*, bool) { return false; }
void CloseAll() {}
}  // namespace kx::serial
