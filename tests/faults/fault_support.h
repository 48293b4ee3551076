// Helpers of the fault and load tests: pseudo-terminal ports that can be
// unplugged, a free TCP port, process CPU time and a child tavrel process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/net.h"
#include "support/pty_ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace faults {

using Bytes = std::vector<uint8_t>;

inline std::string TempDir(const char* tag) {
    return tsupport::MakeTempDir(std::string("tavrel-") + tag);
}

using tsupport::FreePort;

inline double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// COM1 and COM2 on pseudo-terminals, already the library's port folder.
using PtyPorts = tsupport::PtyPortPair;

// A child process with its standard output and error read through pipes.
class Child {
public:
    Child(const std::string& exe, const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int sig) { kill(m_pid, sig); }
    // Exit status, or 128 + signal.
    int Wait() {
        int status = 0;
        // Keeps reading meanwhile: a child blocked on a full pipe would never end.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            Drain(m_out, m_outText, 10);
            Drain(m_err, m_errText, 0);
        }
        m_reaped = true;
        Drain(m_out, m_outText, 0);
        Drain(m_err, m_errText, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits for a line of standard output that contains text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_outText.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Drain(m_out, m_outText, static_cast<int>(left.count())))
                return m_outText.find(text) != std::string::npos;
        }
        return true;
    }
    const std::string& Errors() const { return m_errText; }
    const std::string& Output() const { return m_outText; }

private:
    // Reads what is there (waiting up to timeoutMs for something); false at end or time-out.
    static bool Drain(int fd, std::string& into, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        bool any = false;
        while (poll(&p, 1, any ? 0 : timeoutMs) > 0) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return any;
            into.append(buf, static_cast<size_t>(n));
            any = true;
        }
        return any;
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText, m_errText;
};

}  // namespace faults
