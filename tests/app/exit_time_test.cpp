// The program as a user runs it: from the window closing to the process gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The line of /proc/<pid>/status that starts with key, without the key.
std::string StatusField(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

// Up and waiting for events: it catches SIGTERM (the closer is installed just before the
// window's loop runs) and sleeps.
bool Idle(pid_t pid) {
    const std::string caught = StatusField(pid, "SigCgt:");
    if (caught.empty()) return false;
    const unsigned long long mask = std::stoull(caught, nullptr, 16);
    return (mask & (1ull << (SIGTERM - 1))) != 0 &&
           StatusField(pid, "State:").find('S') != std::string::npos;
}

constexpr auto kExitBound = std::chrono::milliseconds(200);

TEST(DesktopExit, ProcessEndsSoonAfterTheWindowCloses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own work at exit (the leak check, reports on Qt's uninstrumented
    // painting threads) is what this would time, and it changes the exit status.
    GTEST_SKIP() << "timed in the plain build";
#endif
    const std::string dir = tsupport::MakeTempDir("tavrel-exit");
    const std::string exe = dir + "/tavrel";  // its tavrel.cfg goes beside it
    std::filesystem::copy_file(TAVREL_EXE, exe);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + dir,
                                    "XDG_CONFIG_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("HOME=", 0) != 0 &&
            entry.rfind("XDG_", 0) != 0)
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, envp.data()), 0);

    // Looked at again until it idles (a few times, so that a pause in start-up doesn't pass).
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int idleLooks = 0;
    while (idleLooks < 5 && Clock::now() < deadline) {
        idleLooks = Idle(pid) ? idleLooks + 1 : 0;
        usleep(20'000);
    }
    ASSERT_EQ(idleLooks, 5) << "the window never came up";

    const auto closed = Clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);  // closes the window as File > Exit does
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = Clock::now() - closed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, kExitBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(std::filesystem::exists(dir + "/tavrel.cfg")) << "saved on the way out";
    std::filesystem::remove_all(dir);
}

}  // namespace
