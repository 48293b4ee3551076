// Pseudo-terminals that the link library opens as COM<n> through KESTRIX_PORT_DIR.
#pragma once

#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.h"

namespace tsupport {

// A new pseudo-terminal; the slave's path, or empty on failure.
inline std::string OpenPty(int* master, int* slave, const termios* mode = nullptr) {
    char name[256] = {};
    if (openpty(master, slave, name, mode, nullptr) != 0) return {};
    return name;
}

// Points dir/COM<port> at target, replacing an older link.
inline bool LinkAsCom(const std::string& target, const std::string& dir, int port) {
    const std::string link = dir + "/COM" + std::to_string(port);
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

// COM1 and COM2 on two pseudo-terminals in a folder of their own, made the
// library's port folder; the line's bytes go into the masters.
class PtyPortPair {
public:
    explicit PtyPortPair(const std::string& tag = "tavrel-ports") : m_dir(MakeTempDir(tag)) {
        for (int i = 0; i < 2; ++i) {
            const std::string name = OpenPty(&m_master[i], &m_slave[i]);
            if (!name.empty()) LinkAsCom(name, m_dir, i + 1);
        }
        setenv("KESTRIX_PORT_DIR", m_dir.c_str(), 1);
    }
    ~PtyPortPair() {
        for (int i = 0; i < 2; ++i) {
            if (m_master[i] >= 0) close(m_master[i]);
            if (m_slave[i] >= 0) close(m_slave[i]);
        }
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
        unsetenv("KESTRIX_PORT_DIR");
    }
    PtyPortPair(const PtyPortPair&) = delete;
    PtyPortPair& operator=(const PtyPortPair&) = delete;

    const std::string& Dir() const { return m_dir; }
    // The master side of port 1 (what the master sends) or 2 (the slaves).
    int Master(int port) const { return m_master[port - 1]; }
    bool Send(int port, const std::vector<uint8_t>& bytes) const {
        return write(Master(port), bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    }
    // What pulling a USB adapter does: the device and every handle on it go.
    void Unplug(int port) {
        const int i = port - 1;
        if (m_master[i] >= 0) close(m_master[i]);
        if (m_slave[i] >= 0) close(m_slave[i]);
        m_master[i] = m_slave[i] = -1;
        unlink((m_dir + "/COM" + std::to_string(port)).c_str());
    }

private:
    std::string m_dir;
    int m_master[2] = {-1, -1};
    int m_slave[2] = {-1, -1};
};

}  // namespace tsupport
