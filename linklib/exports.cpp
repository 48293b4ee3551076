// The nine exports, load and unload.
#include "kestrix.h"
#include "mbap_server.h"
#include "registry.h"
#include "serial_link.h"

namespace {

__attribute__((constructor)) void KestrixLoad() { kx::RegistryReset(); }

__attribute__((destructor)) void KestrixUnload() {
    kx::serial::CloseAll();
    kx::server::Shutdown();
}

}  // namespace

extern "C" {

int32_t OpenConnection(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                       const SerialSettings* settings) {
    return kx::serial::Open(owner, port, mode, timerId, settings);
}

int32_t OpenTCPConnection(KxWindow* owner, uint32_t failureMessage, uint16_t port) {
    return kx::server::Open(owner, failureMessage, port);
}

int32_t CloseConnection(int32_t handle) {
    if (handle == MBAP_SERVER_HANDLE) {
        kx::server::Stop();
        return 1;
    }
    if (handle == -1) return 0;
    return kx::serial::Close(handle);
}

int32_t EnableNotification(KxWindow* /*window*/, int32_t handle, uint32_t message) {
    if (handle == MBAP_SERVER_HANDLE) return kx::server::SetNotification(message);
    if (handle == -1) return 0;
    return kx::serial::SetNotification(handle, message);
}

int32_t DefineDataBlock(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                        uint16_t* values) {
    return kx::RegistryDefine(device, pointType, firstPoint, pointCount, values);
}

int32_t RemoveDataBlock(int32_t handle) { return kx::RegistryRemove(handle); }

uint16_t SlaveStatus(int32_t handle, int32_t* first, int32_t* second, int32_t reset) {
    if (handle == MBAP_SERVER_HANDLE) {
        kx::server::Status(first, second, reset != 0);
        return 0;
    }
    if (handle == -1) return 256;
    return kx::serial::Status(handle, first, second, reset != 0) ? 0 : 256;
}

uint16_t DLL_Revision(void) { return 0x0101; }

intptr_t MBAPWndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return kx::server::WndProc(window, message, wParam, lParam);
}

}  // extern "C"
