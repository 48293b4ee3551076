// Placeholder until the registry lands.
#include "registry.h"

namespace kx {
int32_t RegistryDefine(int32_t, int32_t, int32_t, int32_t, uint16_t*) { return 0; }
int32_t RegistryRemove(int32_t) { return 0; }
void RegistryReset() {}
}  // namespace kx
