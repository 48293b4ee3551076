/* A C caller that asks for the POSIX clock gets the tick helper too. */
#define _POSIX_C_SOURCE 199309L
#include "kestrix.h"

uint32_t HeaderPosixTick(void);
uint32_t HeaderPosixTick(void) { return KxTickCount(); }
