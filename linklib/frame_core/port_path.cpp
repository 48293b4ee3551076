#include "port_path.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kx::serial {

std::string PortPath(int32_t port) {
    if (port < 1) return {};
    const std::string name = "COM" + std::to_string(port);
    if (const char* dir = std::getenv("KESTRIX_PORT_DIR"); dir != nullptr && *dir != '\0')
        return std::string(dir) + "/" + name;
    const std::string dev = "/dev/" + name;
    struct stat st {};
    if (stat(dev.c_str(), &st) == 0) return dev;
    return "/dev/ttyS" + std::to_string(port - 1);
}

}  // namespace kx::serial
