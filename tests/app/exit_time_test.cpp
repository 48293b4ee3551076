// The program as a user runs it: from the window closing to the process gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The program copied into dir (its tavrel.cfg goes beside it), started on the
// offscreen platform with standard error into dir/err; its pid, or -1.
pid_t StartProgram(const std::string& dir) {
    const std::string exe = dir + "/tavrel";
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Looked at again until it idles (a few times, so that a pause in start-up doesn't pass).
bool WaitIdle(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int idleLooks = 0;
    while (idleLooks < 5 && Clock::now() < deadline) {
        idleLooks = Idle(pid) ? idleLooks + 1 : 0;
        usleep(20'000);
    }
    return idleLooks == 5;
}

// The exit status, or -1 when it has not ended by the limit (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopExit, ProcessEndsSoonAfterTheWindowCloses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own work at exit (the leak check, reports on Qt's uninstrumented
    // painting threads) is what this would time, and it changes the exit status.
    GTEST_SKIP() << "timed in the plain build";
#endif
    const std::string dir = tsupport::MakeTempDir("tavrel-exit");
    const pid_t pid = StartProgram(dir);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitIdle(pid)) << "the window never came up";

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

// Settings that can't be saved: said in a box at start; SIGTERM then ends the
// program without waiting for anyone to answer it, the failure on standard
// error and in the exit status.
TEST(DesktopExit, UnsavableSettingsEndWithStatusOneAtSigtermWithoutWaiting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "exit status checked in the plain build";
#endif
    const std::string dir = tsupport::MakeTempDir("tavrel-unsaved");
    const std::string config = dir + "/tavrel.cfg";
    {
        std::ofstream out(config, std::ios::binary);
        const unsigned char defaults[] = {
            0x00, 0x00, 0x00, 0x04, 0x31, 0x2E, 0x30, 0x32, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
            0x00, 0x00, 0xF6, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x08, 0x01,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
        out.write(reinterpret_cast<const char*>(defaults), sizeof defaults);
    }
    ASSERT_EQ(chmod(config.c_str(), 0444), 0);  // refused by the save, root's too
    const pid_t pid = StartProgram(dir);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitIdle(pid)) << "the window never came up";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 1);
    std::ifstream err(dir + "/err");
    const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("Permission denied while accessing " + config + "."), std::string::npos)
        << said;
    std::filesystem::remove_all(dir);
}

}  // namespace
