// Helpers of the end-to-end tests: a child process, files, waiting for a
// condition, and a monitor of their own with its configuration file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/temp_dir.h"
#include "tavrel_doc.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testframes::FreePort;

using Clock = std::chrono::steady_clock;

// A child process, killed and reaped when the test lets go of it.
class Child {
public:
    // out/err: files for standard output and error ("" keeps ours); pipeOut
    // gives a pipe to read standard output from instead.
    Child(std::vector<std::string> args, std::vector<std::string> env, const std::string& out,
          const std::string& err, bool pipeOut = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (pipeOut) {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        } else if (!out.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (!err.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        for (const std::string& e : env) environment.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipeOut) {
            close(pipeFds[1]);
            m_out = pipeFds[0];
        }
    }
    ~Child() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    // The piped output's read end (-1 without one).
    int OutFd() const { return m_out; }
    pid_t Pid() const { return m_pid; }
    void Signal(int signo) {
        if (m_pid > 0 && !m_status) kill(m_pid, signo);
    }
    // The exit status once the child ended within limit.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (m_status) return m_status;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        const auto end = Clock::now() + limit;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd, POLLIN, 0};
            if (pidfd < 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) usleep(10'000);
        }
        if (pidfd >= 0) close(pidfd);
        return m_status;
    }
    // Reads the piped output until a line equal to want arrives.
    bool WaitForLine(const std::string& want, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::string buffer;
        while (Clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t pos; (pos = buffer.find('\n')) != std::string::npos;) {
                if (buffer.substr(0, pos) == want) return true;
                buffer.erase(0, pos + 1);
            }
        }
        return false;
    }

    // Reads the piped output until its end (the child closed it) within limit.
    bool ReadAll(std::string* text, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            text->append(chunk, static_cast<size_t>(n));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::optional<int> m_status;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Retries check until it holds or time runs out; true when it held.
template <class Check>
bool Eventually(Check check, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!check()) {
        if (Clock::now() > end) return false;
        usleep(20'000);
    }
    return true;
}

class TempDir : public tsupport::ScopedTempDir {
public:
    TempDir() : ScopedTempDir("tavrel-e2e") {}
};

// A copy of the monitor in its own folder, so that the tavrel.cfg it saves
// beside itself is this test's alone; and a configuration file for it.
struct MonitorSetup {
    fs::path exe, config;
    uint16_t tcpPort;
};

// slavePort 1, the master's own: one adapter on an RS-485 bus.
inline MonitorSetup PrepareMonitor(const fs::path& dir, uint32_t baud, int mode,
                                   int32_t slavePort = 2) {
    MonitorSetup setup;
    fs::create_directories(dir / "bin");
    setup.exe = dir / "bin" / "tavrel";
    fs::copy_file(E2E_TAVREL, setup.exe);
    setup.config = dir / "monitor.cfg";
    setup.tcpPort = FreePort();
    AppState app;
    CTavrelDoc doc(app, (dir / "unused.cfg").string());
    doc.m_masterPortNumber = 1;
    doc.m_slavePortNumber = slavePort;
    doc.m_tcpPort = setup.tcpPort;
    doc.m_serial = SerialSettings{baud, 8, 0, 0, 0, 0, 0};
    doc.m_mode = mode;
    doc.m_staleSeconds = 1;
    std::string error;
    EXPECT_TRUE(doc.SaveFile(setup.config.string(), &error)) << error;
    return setup;
}

}  // namespace e2e
