#include "pty_end.h"

#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linesim {

std::unique_ptr<PtyEnd> PtyEnd::Create(const std::string& linkPath, std::string* error) {
    std::unique_ptr<PtyEnd> end(new PtyEnd);
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    if (openpty(&end->m_master, &end->m_slave, nullptr, nullptr, nullptr) != 0)
        return fail("openpty");
    for (int fd : {end->m_master, end->m_slave}) {
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return fail("fcntl");
    }
    // Raw before anything passes: no echo back into the relay, no CR/LF games.
    termios tio{};
    if (tcgetattr(end->m_slave, &tio) != 0) return fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(end->m_slave, TCSANOW, &tio) != 0) return fail("tcsetattr");

    char name[PATH_MAX];
    if (ttyname_r(end->m_slave, name, sizeof name) != 0) return fail("ttyname");
    end->m_slaveName = name;

    end->m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (end->m_watch < 0) return fail("inotify_init1");
    if (inotify_add_watch(end->m_watch, name, IN_OPEN | IN_CLOSE) < 0)
        return fail("inotify_add_watch");

    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return fail(linkPath);
        }
        if (unlink(linkPath.c_str()) != 0) return fail(linkPath);
    }
    if (symlink(name, linkPath.c_str()) != 0) return fail(linkPath);
    end->m_link = linkPath;
    return end;
}

PtyEnd::~PtyEnd() {
    if (!m_link.empty()) {
        // Only our own link: a newer run may have replaced it.
        char target[PATH_MAX];
        const ssize_t n = readlink(m_link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == m_slaveName)
            unlink(m_link.c_str());
    }
    for (int fd : {m_watch, m_slave, m_master}) {
        if (fd >= 0) close(fd);
    }
}

size_t PtyEnd::WriteOrDrop(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // full (EAGAIN) or gone: drop the rest
        }
    }
    return done;
}

void PtyEnd::OnWatch() {
    alignas(inotify_event) char buf[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = read(m_watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if (ev->mask & IN_OPEN) ++m_opens;
            if (ev->mask & IN_CLOSE) {
                --m_opens;
                closed = true;
            }
            if (ev->mask & IN_Q_OVERFLOW) m_opens = 0;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (m_opens < 0) m_opens = 0;
    if (closed && m_opens == 0) ioctl(m_slave, TIOCNXCL);
}

}  // namespace linesim
