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

/* The nine functions. Call them from one thread of yours (the owner's);
 * none blocks for long, raises a signal or writes a log. Handles are plain
 * numbers: a serial connection's is its port's file descriptor, the
 * server's MBAP_SERVER_HANDLE, and -1 names nothing. */

/* Opens port `port` (1 to 255: COM<port> in $KESTRIX_PORT_DIR when that is
 * set, else /dev/COM<port> when it exists, else /dev/ttyS<port-1>) for
 * listening only, with `settings` (read during the call, not kept), and
 * frames what it hears by `mode` (MODE_RTU: a silence ends a frame, set by
 * the baud rate; any other value ASCII: a line feed does). Returns the
 * connection's handle, or -1 when both of the two connections are open or
 * the port can't be opened or set. The same port opened twice is one
 * RS-485 bus: read once, polls posted by the first connection and
 * responses by the second. Each frame is posted as
 * owner->post(owner, message, 0, (intptr_t)block), where message is the one
 * EnableNotification gave (nothing is posted before that) and block a
 * FrameBlock that the receiver owns and free()s. post runs on the
 * library's reader thread: it must only queue, never call back into the
 * library. timerId tells the silence timers of one owner apart (the
 * program uses 1 for the master's port, 2 for the slaves'). `owner` must
 * stay valid until CloseConnection. */
KESTRIX_API int32_t OpenConnection(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                                   const SerialSettings* settings);
/* Starts the read-only Modbus/TCP server on `port` of every address, in a
 * thread of its own. Returns MBAP_SERVER_HANDLE once the server is
 * starting, -1 when it is open already. A start that fails later (the port
 * taken or refused) posts owner->post(owner, failureMessage, 0, 0) from the
 * server thread, unless failureMessage is 0. */
KESTRIX_API int32_t OpenTCPConnection(KxWindow* owner, uint32_t failureMessage, uint16_t port);
/* Closes a serial connection (its reader joined: nothing more is posted
 * for it once this returns) or, for MBAP_SERVER_HANDLE, stops the server
 * and drops its clients. Returns 1; 0 for an unknown handle (-1 included).
 * Frames posted before the call stay the receiver's to free. */
KESTRIX_API int32_t CloseConnection(int32_t handle);
/* Sets the message number that the connection `handle` posts its frames
 * with; `window` is not used (frames go to the owner of OpenConnection).
 * Returns 1; 0 for an unknown handle. For MBAP_SERVER_HANDLE the number is
 * stored and has no effect. */
KESTRIX_API int32_t EnableNotification(KxWindow* window, int32_t handle, uint32_t message);
/* Serves `pointCount` points of type `pointType` (COIL_STATUS to
 * INPUT_REGISTER) of device `device` (1 to 247; the low 8 bits are kept),
 * from point `firstPoint` on, out of `values`: one uint16_t per point,
 * nonzero for a coil or input that is on. firstPoint is the Modbus address
 * + 1. Only its low 16 bits are kept, so 65536 and 0 both name address
 * 65535. The array stays the caller's: the server thread reads it while
 * the block is defined, so it must live until RemoveDataBlock and the
 * caller rewrites it in place (a value read during a write may be the old
 * or the new one). Nothing is checked. Returns the block's handle, 1 to
 * MAX_DATA_BLOCKS, or 0 when all are taken. Where blocks overlap, the one
 * with the lowest handle serves. */
KESTRIX_API int32_t DefineDataBlock(int32_t device, int32_t pointType, int32_t firstPoint,
                                    int32_t pointCount, uint16_t* values);
/* Stops serving block `handle`; once it returns the server no longer reads
 * its array. Returns 1 for a handle in 1..MAX_DATA_BLOCKS, taken or not;
 * 0 otherwise. */
KESTRIX_API int32_t RemoveDataBlock(int32_t handle);
/* The two status counters of connection `handle`, written to *first and
 * *second (both 0 in this library), and set to 0 when `reset` is nonzero.
 * Returns 0; 256 for an unknown handle, writing nothing. */
KESTRIX_API uint16_t SlaveStatus(int32_t handle, int32_t* first, int32_t* second, int32_t reset);
/* The library's revision, 0x0101. */
KESTRIX_API uint16_t DLL_Revision(void);
/* The procedure of the server's own window: the library's server thread
 * runs it for the server's events. A caller has no use for it; for any
 * other window it does nothing and returns 0. */
KESTRIX_API intptr_t MBAPWndProc(KxWindow* window, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam);

#ifdef __cplusplus
}
#endif

#endif
