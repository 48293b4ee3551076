// The line simulator as a child process, on a port folder of its own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.h"

namespace tsupport {

// Runs `exe COMMAND --dir DIR ARGS...` (args: the command first, then its
// options) with its standard output on a pipe; stops it with SIGTERM at the
// latest when it goes out of scope, and removes DIR.
class LinesimProcess {
public:
    LinesimProcess(const std::string& exe, std::vector<std::string> args,
                   const std::string& tag = "linesim-test")
        : m_dir(MakeTempDir(tag)) {
        args.insert(args.begin() + (args.empty() ? 0 : 1), {"--dir", m_dir});
        args.insert(args.begin(), exe);
        // Built before the fork: the child only duplicates and executes.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (m_dir.empty() || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_stdout = out[0];
        if (m_pid > 0) m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~LinesimProcess() {
        if (m_pid > 0) Stop();
        if (m_stdout >= 0) close(m_stdout);
        if (m_pidfd >= 0) close(m_pidfd);
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    LinesimProcess(const LinesimProcess&) = delete;
    LinesimProcess& operator=(const LinesimProcess&) = delete;

    // True once the tool printed its ready line (its ports are in place).
    bool WaitReady() {
        using Clock = std::chrono::steady_clock;
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_stdout >= 0 && got.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char c[64];
                const ssize_t n = read(m_stdout, c, sizeof c);
                if (n <= 0) return false;
                got.append(c, static_cast<size_t>(n));
            }
        }
        return got == "ready\n";
    }
    // Exit status after SIGTERM, -1 if it did not end in time (then killed).
    int Stop() {
        if (m_pid <= 0) return -1;
        kill(m_pid, SIGTERM);
        pollfd p{m_pidfd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Dir() const { return m_dir; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_pidfd = -1;
};

}  // namespace tsupport
