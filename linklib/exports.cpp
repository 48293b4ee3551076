// The nine exports, load and unload, and the one instance of each part of
// the library behind them.
#include <new>

#include "kestrix.h"
#include "mbap_server.h"
#include "registry.h"
#include "serial_link.h"

namespace {

struct Library {
    kx::Registry registry;
    kx::serial::SerialTable serial;
    kx::server::Server server{registry};
};

// Built once, in static storage, and never destroyed: static destructors may
// run before the unload below, which still stops the server thread that reads
// the registry. Static rather than heap storage leaves a leak checker nothing
// to report once the library is unloaded.
Library& TheLibrary() {
    alignas(Library) static unsigned char storage[sizeof(Library)];
    static Library* library = new (storage) Library;
    return *library;
}

__attribute__((constructor)) void KestrixLoad() { TheLibrary(); }

__attribute__((destructor)) void KestrixUnload() {
    Library& library = TheLibrary();
    library.serial.CloseAll();
    library.server.Shutdown();
}

}  // namespace

extern "C" {

int32_t OpenConnection(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                       const SerialSettings* settings) {
    return TheLibrary().serial.Open(owner, port, mode, timerId, settings);
}

int32_t OpenTCPConnection(KxWindow* owner, uint32_t failureMessage, uint16_t port) {
    return TheLibrary().server.Open(owner, failureMessage, port);
}

int32_t CloseConnection(int32_t handle) {
    if (handle == MBAP_SERVER_HANDLE) {
        TheLibrary().server.Stop();
        return 1;
    }
    if (handle == -1) return 0;
    return TheLibrary().serial.Close(handle) ? 1 : 0;
}

int32_t EnableNotification(KxWindow* /*window*/, int32_t handle, uint32_t message) {
    if (handle == MBAP_SERVER_HANDLE) {
        TheLibrary().server.SetNotification(message);
        return 1;
    }
    if (handle == -1) return 0;
    return TheLibrary().serial.SetNotification(handle, message) ? 1 : 0;
}

int32_t DefineDataBlock(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                        uint16_t* values) {
    return TheLibrary().registry.Define(device, pointType, firstPoint, pointCount, values);
}

int32_t RemoveDataBlock(int32_t handle) { return TheLibrary().registry.Remove(handle) ? 1 : 0; }

uint16_t SlaveStatus(int32_t handle, int32_t* first, int32_t* second, int32_t reset) {
    if (handle == MBAP_SERVER_HANDLE) {
        TheLibrary().server.Status(first, second, reset != 0);
        return 0;
    }
    if (handle == -1) return 256;
    return TheLibrary().serial.Status(handle, first, second, reset != 0) ? 0 : 256;
}

uint16_t DLL_Revision(void) { return 0x0101; }

intptr_t MBAPWndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return TheLibrary().server.WndProc(window, message, wParam, lParam);
}

}  // extern "C"
