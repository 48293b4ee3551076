#include "port_diagnosis.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "port_path.h"

namespace {

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

struct DeviceGroup {
    std::string name;
    gid_t gid;
    mode_t mode;
};

// The device's group and mode; when it can't be looked at, the usual
// serial ports' group.
DeviceGroup GroupOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {"dialout", 20, 0660};
    std::vector<char> buffer(4096);
    group g{};
    group* found = nullptr;
    const bool named =
        getgrgid_r(st.st_gid, &g, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    return {named ? found->gr_name : std::to_string(st.st_gid), st.st_gid, st.st_mode};
}

std::string Busy(const std::string& device) {
    const std::vector<ProcessInfo> holders = ProcessesHolding(device);
    if (holders.empty()) return "busy: another process holds it";
    return "busy: held by " + DescribeProcesses(holders);
}

// Inodes of sockets listening on the TCP port, from /proc/net/tcp and tcp6.
std::vector<std::string> ListeningInodes(uint16_t port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0")
                inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

std::string SerialDevicePath(int32_t port) { return kx::serial::PortPath(port); }

std::string DescribeDevice(const std::string& path) {
    if (path.empty()) return "no device";
    const std::string real = RealPath(path);
    if (real.empty()) return path + " (missing)";
    if (real == path) return path;
    return path + " -> " + real;
}

std::vector<ProcessInfo> ProcessesHolding(const std::string& link) {
    std::vector<ProcessInfo> found;
    const bool socket = link.rfind("socket:[", 0) == 0;
    const std::string want = socket ? link : RealPath(link);
    if (want.empty()) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == self) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look into
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            if (ReadLink(fdDir + "/" + fd->d_name) == want) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        std::string name;
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::getline(comm, name);
        found.push_back({static_cast<pid_t>(pid), name});
    }
    ::closedir(proc);
    return found;
}

std::string DescribeProcesses(const std::vector<ProcessInfo>& processes) {
    std::string text;
    for (const ProcessInfo& p : processes) {
        if (!text.empty()) text += ", ";
        text += "process " + std::to_string(p.pid) + " (" + p.name + ")";
    }
    return text;
}

std::string PermissionAdvice(const std::string& group, gid_t gid, mode_t mode) {
    // Joining the group helps only where the group may read and write, and
    // joining root's group is never the way.
    if (gid != 0 && (mode & 060) == 060)
        return "permission denied; add your user to the group " + group + " (sudo usermod -aG " +
               group + " $USER, then log in again)";
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return "permission denied; " +
           (gid == 0 ? "the device belongs to the group root"
                     : "the device's group " + group + " may not read and write it") +
           " (mode " + octal +
           "): a udev rule with GROUP=\"dialout\", MODE=\"0660\" gives it to the group "
           "dialout, which your user joins with sudo usermod -aG dialout $USER";
}

std::string SerialFailureReason(const std::string& path) {
    if (path.empty()) return "no such port number";
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENXIO:
            case ENODEV: return "the device does not exist";
            case EACCES:
            case EPERM: {
                const DeviceGroup g = GroupOf(path);
                return PermissionAdvice(g.name, g.gid, g.mode);
            }
            case EBUSY: return Busy(path);
            default: return std::strerror(error);
        }
    }
    std::string reason;
    int exclusive = 0;
    if (::isatty(fd) != 1) {
        reason = "not a serial port";
    } else if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        reason = Busy(path);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        reason = Busy(path);
    } else {
        reason = "the port refused the line settings";
    }
    ::close(fd);  // also lets go of a lock taken above
    return reason;
}

std::string ServerFailureReason(uint16_t port, const std::string& program) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::strerror(errno);
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int result = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(s);
    if (result == 0) return {};
    if (error == EACCES || error == EPERM)
        return "ports below 1024 need a privilege: sudo setcap cap_net_bind_service=+ep " +
               program + ", or choose --tcp-port 1024 or above";
    if (error == EADDRINUSE) {
        std::vector<ProcessInfo> holders;
        for (const std::string& inode : ListeningInodes(port))
            for (const ProcessInfo& p : ProcessesHolding("socket:[" + inode + "]"))
                holders.push_back(p);
        if (holders.empty()) return "the port is in use by another program";
        return "the port is in use by " + DescribeProcesses(holders);
    }
    return std::strerror(error);
}
