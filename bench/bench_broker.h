// A mosquitto broker of the bench's own on 127.0.0.1, quiet, for as long as
// the object lives.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/temp_dir.h"

namespace benchbroker {

// Runs a child broker whose lifetime is tied to the object. The constructor writes a configuration
// into a temporary directory, spawns the process on a free port and dials that port before it
// returns. m_pid then links the rest: Freeze signals that process, and the destructor ends it and
// collects it.
class Broker {
public:
    explicit Broker(const char* name) : m_dir(name), m_port(tsupport::FreePort()) {
        const std::string conf = (m_dir.Path() / "mosquitto.conf").string();
        // The unnamed stream closes at the end of this statement, so the whole file is on disk
        // before the broker is spawned.
        std::ofstream(conf) << "listener " << m_port << " 127.0.0.1\npersistence false\n"
                            << "allow_anonymous true\nuser " << getpwuid(geteuid())->pw_name
                            << "\n";
        std::vector<std::string> args = {"/usr/sbin/mosquitto", "-c", conf};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change or go away before the
        // spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn(&m_pid, argv[0], &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        const int fd = tsupport::DialLoopback(m_port, 500, std::chrono::milliseconds(10));
        if (fd >= 0) close(fd);
    }
    ~Broker() {
        kill(m_pid, SIGTERM);
        // Waits for the exit so that no zombie stays behind and m_dir, destroyed after this body,
        // outlives the process using it.
        waitpid(m_pid, nullptr, 0);
    }
    uint16_t Port() const { return m_port; }
    // Stops it answering (connections stay open), or lets it go on.
    void Freeze(bool frozen) const { kill(m_pid, frozen ? SIGSTOP : SIGCONT); }

private:
    tsupport::ScopedTempDir m_dir;
    uint16_t m_port;
    pid_t m_pid = -1;
};

}  // namespace benchbroker
