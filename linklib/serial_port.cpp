#include "serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kx::serial {

namespace {

// The character-format bits this connection asks for, and which of them
// the driver must keep for the settings to count as accepted.
struct LineFlags {
    tcflag_t set = 0;
    tcflag_t checked = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
};

bool LineFlagsFor(const SerialSettings& s, LineFlags* out) {
    tcflag_t c = 0;
    switch (s.dataBits) {
        case 5: c |= CS5; break;
        case 6: c |= CS6; break;
        case 7: c |= CS7; break;
        case 8: c |= CS8; break;
        default: return false;
    }
    switch (s.parity) {
        case 0: break;
        case 1: c |= PARENB | PARODD; break;
        case 2: c |= PARENB; break;
        case 3: c |= PARENB | CMSPAR | PARODD; break;  // mark
        case 4: c |= PARENB | CMSPAR; break;           // space
        default: return false;
    }
    // One and a half stop bits cannot be set here; a receiver samples one
    // stop bit either way, so such a line is heard correctly with one.
    switch (s.stopBits) {
        case 0:
        case 1: break;
        case 2: c |= CSTOPB; break;
        default: return false;
    }
    if (s.rtsCtsFlow != 0) c |= CRTSCTS;
    out->set = c;
    return true;
}

// A pseudo-terminal carries bytes, not characters: its driver refuses any
// size but eight bits and any parity, so it is asked for neither.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;  // Unix98 pty slaves
}

bool ConfigureLine(int fd, const SerialSettings& s) {
    LineFlags line;
    if (!LineFlagsFor(s, &line)) return false;
    if (IsPseudoTerminal(fd)) line.set = (line.set & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    // No parity check by the driver: it would hand a damaged byte over as 0.
    // Bytes go to the program as they came, and the frame's CRC or LRC
    // catches the damage.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | PARMRK | INPCK);
    tio.c_cflag &= ~line.checked;
    tio.c_cflag |= line.set | CLOCAL | CREAD;
    // VMIN 1 makes an empty non-blocking read fail with EAGAIN, so that a
    // read of 0 bytes means the line has hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    if (!SetBaudRate(fd, s.baudRate)) return false;

    // tcsetattr succeeds when any part was taken: check what stuck.
    struct termios now {};
    if (tcgetattr(fd, &now) != 0) return false;
    if ((now.c_cflag & line.checked) != line.set) return false;
    const uint32_t rate = GetBaudRate(fd);
    const uint32_t slack = s.baudRate / 50;  // drivers round to what the clock divides
    if (rate + slack < s.baudRate || rate > s.baudRate + slack) return false;

    // RTS follows the handshake when there is one; DTR/DSR handshake has no
    // form here, so DTR is held on either way. Pseudo-terminals have no
    // modem lines and refuse the call.
    int lines = TIOCM_DTR | (s.rtsCtsFlow != 0 ? 0 : TIOCM_RTS);
    if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    return true;
}

// USB adapters otherwise hold received bytes back for up to 16 ms, longer
// than the silence that ends a frame at 19200 baud. Best effort.
void AskLowLatency(int fd) {
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace

bool DeliversPromptly(int fd) {
    if (IsPseudoTerminal(fd)) return true;
    struct serial_struct ss {};
    return ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) != 0;
}

int AvoidReservedHandle(int fd) {
    if (fd != MBAP_SERVER_HANDLE) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    close(fd);
    return moved;
}

int OpenPort(const std::string& path, const SerialSettings& settings) {
    if (path.empty()) return -1;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    fd = AvoidReservedHandle(fd);
    if (fd < 0) return -1;

    // No sharing: refuse a port somebody holds exclusively (root could open
    // it regardless) or has locked, as serial tools do with flock, then hold
    // it so ourselves. The lock goes with the descriptor.
    int exclusive = 0;
    if (isatty(fd) != 1 || ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive != 0 ||
        flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        close(fd);  // not ours to release
        return -1;
    }
    if (!ConfigureLine(fd, settings)) {
        ClosePort(fd);
        return -1;
    }
    AskLowLatency(fd);
    // Purge what arrived before the line was set up.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void ClosePort(int fd) {
    tcflush(fd, TCIOFLUSH);
    // The exclusive mark can outlive our descriptor (a pseudo-terminal's
    // slave lives as long as its master): drop it before closing.
    (void)ioctl(fd, TIOCNXCL);
    close(fd);
}

}  // namespace kx::serial
