// A replay at full speed into a reader far slower than the monitor: every
// frame's line arrives and none is reported lost, the statistics follow at
// the end.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture_files/line_fixture.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

size_t FrameLineCount(const std::string& text) {
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("M ", 0) == 0 || line.rfind("S ", 0) == 0) ++count;
    return count;
}

TEST(ReplayOutput, AtFullSpeedASlowReaderGetsEveryLine) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    // Far more output than the pipe and the monitor's buffer hold.
    std::vector<capfix::LineFrame> frames;
    for (int round = 0; round < 2500; ++round) {
        for (capfix::LineFrame f : capfix::Conversation()) {
            f.timeUs += int64_t{round} * 200'000;
            frames.push_back(f);
        }
    }
    const fs::path file = tmp.Path() / "long.pcapng", err = tmp.Path() / "err";
    // Written whole, as the recorder writes it: its queue may shed frames
    // handed to it this fast.
    {
        const testframes::Bytes bytes = capfix::FileOf(MODE_RTU, frames);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    Child replay({monitor.exe.string(), "--headless", "--tcp-port", std::to_string(FreePort()),
                  "--replay", file.string(), "--speed", "max", monitor.config.string()},
                 {}, "", err.string(), /*pipeOut=*/true);
    ASSERT_TRUE(replay.Started());
    const std::string finished =
        "tavrel: replay finished: " + std::to_string(frames.size()) + " frames\n";
    // The replay ends by itself after its file, with the statistics.
    std::string text;
    auto lastOutput = Clock::now();
    for (;;) {
        pollfd p{replay.OutFd(), POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready <= 0) {
            ASSERT_LT(Clock::now() - lastOutput, 20s) << "no output: " << ReadFile(err);
            continue;
        }
        char chunk[2048];
        const ssize_t n = read(replay.OutFd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        lastOutput = Clock::now();
        // The reader's cost per read, as a script's: what makes it slow.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(replay.Wait(20s), 0) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find(finished), std::string::npos) << ReadFile(err);
    EXPECT_EQ(FrameLineCount(text), frames.size());
    EXPECT_EQ(text.find("\n! "), std::string::npos) << "lines reported lost";
    const size_t statistics = text.find("Total Number of Polls by Master:");
    ASSERT_NE(statistics, std::string::npos)
        << text.substr(text.size() - std::min<size_t>(text.size(), 300));
    EXPECT_EQ(FrameLineCount(text.substr(statistics)), 0u) << "statistics after the last frame";
}

}  // namespace
