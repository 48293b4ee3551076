// Serial capture: the table of two listening connections.
#pragma once

#include "kestrix.h"

namespace kx::serial {

// OpenConnection: connection handle (the port's descriptor) or -1.
int32_t Open(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
             const SerialSettings* settings);
// True when one of the two entries holds this handle.
bool Owns(int32_t handle);
// 1 closed, 0 unknown handle. Joins the reader before releasing anything.
int32_t Close(int32_t handle);
// 1 set, 0 unknown handle.
int32_t SetNotification(int32_t handle, uint32_t message);
// SlaveStatus for a serial handle: false for an unknown handle.
bool Status(int32_t handle, int32_t* first, int32_t* second, bool reset);
// Library unload: close every open entry.
void CloseAll();

}  // namespace kx::serial
