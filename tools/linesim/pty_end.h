// One pseudo-terminal standing in for a serial port, reached through a
// symlink. The tool keeps the slave side open (raw) itself, so writes to the
// master side never fail while nobody has the link open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace linesim {

class PtyEnd {
public:
    // Makes the pty and the link `linkPath` -> /dev/pts/N. A stale symlink
    // is replaced; any other file in the way is an error.
    static std::unique_ptr<PtyEnd> Create(const std::string& linkPath, std::string* error);
    ~PtyEnd();
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;

    // Non-blocking master side: what the program on the link wrote, and
    // where the bytes it is to hear go.
    int MasterFd() const { return m_master; }
    // Readable when someone opened or closed the slave side.
    int WatchFd() const { return m_watch; }

    // Writes what the pty takes now; the rest is dropped, as a receiver
    // that isn't reading loses bytes. Returns the number written.
    size_t WriteOrDrop(std::span<const uint8_t> bytes);
    // Handles the open/close notes. A program that took the port exclusively
    // (TIOCEXCL) and closed it leaves the flag on the pty, which our own open
    // slave fd keeps alive; clear it once the last other user has gone, so
    // the port can be opened again.
    void OnWatch();

private:
    PtyEnd() = default;
    int m_master = -1;
    int m_slave = -1;
    int m_watch = -1;
    int m_opens = 0;  // opens of the slave side by others not yet closed
    std::string m_slaveName;
    std::string m_link;
};

}  // namespace linesim
