/* Kestrix: serial capture of a Modbus line, data-block registry and a
 * read-only Modbus/TCP server.  Plain C interface; every layout is fixed. */
#ifndef KESTRIX_H
#define KESTRIX_H

#include <stdint.h>
#include <time.h>

#if defined(KESTRIX_BUILD)
#define KESTRIX_API __attribute__((visibility("default")))
#else
#define KESTRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MBAP_SERVER_HANDLE 8050
#define MAX_DATA_BLOCKS 250
#define FRAME_BUFFER_SIZE 520

/* Point types: equal to the Modbus function code that reads them. */
#define COIL_STATUS 1
#define INPUT_STATUS 2
#define HOLDING_REGISTER 3
#define INPUT_REGISTER 4

/* Frame notifications posted to the owner window. */
#define WM_MASTER_FRAME 1025
#define WM_SLAVE_FRAME 1026

/* TransmissionMode: 1 is RTU, every other value ASCII. */
#define MODE_ASCII 0
#define MODE_RTU 1

typedef struct KxWindow KxWindow;
struct KxWindow { /* the owner window: a target that queues messages for one thread */
    void (*post)(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
};

typedef struct SerialSettings { /* 16 bytes, little-endian, stored raw in tavrel.cfg */
    uint32_t baudRate;
    uint8_t dataBits;
    uint8_t parity;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    uint8_t stopBits; /* 0 one, 1 one and a half, 2 two */
    uint8_t pad;
    int32_t rtsCtsFlow;
    int32_t dtrDsrFlow;
} SerialSettings;

/* One calloc'd block of byteCount + 8 bytes; the receiver frees it. */
typedef struct FrameBlock {
    int32_t byteCount;
    uint32_t tickTime;
    uint8_t bytes[1];
} FrameBlock;

#ifdef __cplusplus
static_assert(sizeof(SerialSettings) == 16, "SerialSettings is stored raw");
#else
_Static_assert(sizeof(SerialSettings) == 16, "SerialSettings is stored raw");
#endif

/* Milliseconds of CLOCK_MONOTONIC, wrapping at 2^32: the tick of tickTime.
 * It needs the POSIX clock, which <time.h> declares only when asked for
 * (for instance with _POSIX_C_SOURCE 199309L); a strict ISO C caller goes
 * without it. */
#ifdef CLOCK_MONOTONIC
static inline uint32_t KxTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}
#endif

KESTRIX_API int32_t OpenConnection(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                                   const SerialSettings* settings);
KESTRIX_API int32_t OpenTCPConnection(KxWindow* owner, uint32_t failureMessage, uint16_t port);
KESTRIX_API int32_t CloseConnection(int32_t handle);
KESTRIX_API int32_t EnableNotification(KxWindow* window, int32_t handle, uint32_t message);
/* firstPoint is the Modbus address + 1. Only its low 16 bits are kept, so
 * 65536 and 0 both name address 65535. */
KESTRIX_API int32_t DefineDataBlock(int32_t device, int32_t pointType, int32_t firstPoint,
                                    int32_t pointCount, uint16_t* values);
KESTRIX_API int32_t RemoveDataBlock(int32_t handle);
KESTRIX_API uint16_t SlaveStatus(int32_t handle, int32_t* first, int32_t* second, int32_t reset);
KESTRIX_API uint16_t DLL_Revision(void);
KESTRIX_API intptr_t MBAPWndProc(KxWindow* window, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam);

#ifdef __cplusplus
}
#endif

#endif
