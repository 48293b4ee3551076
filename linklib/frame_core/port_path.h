// Which device the library opens as port n, shared with the program so that
// its failure texts name the same device.
#pragma once

#include <cstdint>
#include <string>

namespace kx::serial {

// Device path of port n (n >= 1): COM<n> in $KESTRIX_PORT_DIR when that is
// set; otherwise /dev/COM<n> when it exists, else /dev/ttyS<n-1>.
// Empty for n < 1.
std::string PortPath(int32_t port);

}  // namespace kx::serial
