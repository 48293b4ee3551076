// Why a serial port or the service port could not be opened, told in words.
// The library answers only -1; these look again at the device or the port
// after the fact, from outside the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The device the library opens as port n: COM<n> in $KESTRIX_PORT_DIR when
// that is set, else /dev/COM<n> when it exists, else /dev/ttyS<n-1>.
// Empty for n < 1. (The library's own naming, from its port_path.h.)
std::string SerialDevicePath(int32_t port);

// "path" or "path -> /dev/real" for a link, "path (missing)" when absent,
// "no device" for an empty path.
std::string DescribeDevice(const std::string& path);

struct ProcessInfo {
    pid_t pid;
    std::string name;  // /proc/<pid>/comm
};
// Other processes with a descriptor on the file (by /proc/*/fd), or on the
// socket inode when link is "socket:[inode]". Only processes we may look
// into are found.
std::vector<ProcessInfo> ProcessesHolding(const std::string& link);
// "process 1234 (minicom)", several joined by ", ".
std::string DescribeProcesses(const std::vector<ProcessInfo>& processes);

// Opens the device as the library would and tells what stands in the way:
// missing, busy (and by whom), permission (and which group), not a serial
// port; when nothing does, the line settings are the likely reason.
std::string SerialFailureReason(const std::string& path);
// What to do about a device the user may not open, from its group and mode:
// join the group where that helps, else give the device to a group.
std::string PermissionAdvice(const std::string& group, gid_t gid, mode_t mode);

// Binds the service port as the server would and tells why that fails:
// in use (and by whom), below 1024 without the capability; empty when the
// port can be bound now.
std::string ServerFailureReason(uint16_t port, const std::string& program);
