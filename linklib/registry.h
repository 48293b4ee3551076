// Data-block registry: an index of (device, type, point range) onto arrays
// that the application owns and rewrites while the server reads them.
#pragma once

#include <cstdint>

#include "kestrix.h"

namespace kx {

int32_t RegistryDefine(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                       uint16_t* values);
int32_t RegistryRemove(int32_t handle);
// Clears every entry (library load and tests).
void RegistryReset();

}  // namespace kx
