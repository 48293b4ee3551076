#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_core.h"
#include "serial_port.h"

namespace {

using kx::frame::FrameBuffer;

TEST(SilenceInterval, IsTheTimeOf192000BitsRoundedUpAndAtLeast2Ms) {
    const struct {
        uint32_t baud, ms;
    } cases[] = {{300, 640}, {600, 320},  {1200, 160},  {2400, 80},  {4800, 40},
                 {9600, 20}, {19200, 10}, {38400, 5},   {110, 1746}, {14400, 14},
                 {57600, 4}, {115200, 2}, {1000000, 2}, {0, 192000}};
    for (const auto& c : cases)
        EXPECT_EQ(kx::frame::SilenceIntervalMs(c.baud), c.ms) << "baud " << c.baud;
}

TEST(FrameBuffer, CommitKeepsCountAndFindsTheFirstLineFeed) {
    const struct {
        const char* name;
        int32_t start;
        size_t n;
        int lfAt;  // position of a line feed in the added bytes, -1 none
        int32_t count;
        int32_t lineLength;
    } cases[] = {
        {"short", 0, 8, -1, 8, 0},
        {"fills to 520", 515, 5, -1, 520, 0},
        {"full: a byte overwrites the last place", 520, 1, -1, 520, 0},
        {"line feed ends the line", 0, 17, 16, 17, 17},
        {"bytes after the line feed are not the line's", 0, 20, 16, 20, 17},
        {"line feed behind gathered bytes", 10, 5, 2, 15, 13},
        {"line feed in the last place", 519, 1, 0, 520, 520},
        {"line feed overwriting the last place", 520, 1, 0, 520, 520},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBuffer f;
        f.Commit(static_cast<size_t>(c.start));  // gathered before
        auto room = f.Room();
        ASSERT_EQ(room.size(), static_cast<size_t>(std::max(1, FRAME_BUFFER_SIZE - c.start)));
        ASSERT_GE(room.size(), c.n);
        std::memset(room.data(), 'x', c.n);
        if (c.lfAt >= 0) room[static_cast<size_t>(c.lfAt)] = 0x0A;
        f.Commit(c.n);
        EXPECT_EQ(f.Count(), c.count);
        EXPECT_EQ(f.LineLength(), c.lineLength);
    }
}

TEST(FrameBuffer, DropMovesTheRestToTheFrontAsTheNextFrame) {
    FrameBuffer f;
    const char sent[] = ":01\r\n:0203\r\n:04";
    const size_t n = sizeof sent - 1;
    std::memcpy(f.Room().data(), sent, n);
    f.Commit(n);
    f.SetFrameTime(7);
    ASSERT_EQ(f.LineLength(), 5);
    f.Drop(5, 9);
    EXPECT_EQ(f.FrameTime(), 9u);
    ASSERT_EQ(f.LineLength(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.Bytes()), 7), ":0203\r\n");
    f.Drop(7, 9);
    EXPECT_EQ(f.LineLength(), 0);
    ASSERT_EQ(f.Count(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.Bytes()), 3), ":04");
    EXPECT_EQ(f.Room().size(), static_cast<size_t>(FRAME_BUFFER_SIZE - 3));
}

TEST(FrameBuffer, LongFrameKeepsFirst519AndTheLastByte) {
    FrameBuffer f;
    uint8_t next = 0;
    for (int i = 0; i < 700; ++i) {  // one byte per read: the worst case
        auto room = f.Room();
        ASSERT_FALSE(room.empty());
        room[0] = next++;
        f.Commit(1);
    }
    ASSERT_EQ(f.Count(), 520);
    EXPECT_EQ(f.Room().size(), 1u);
    for (int i = 0; i < 519; ++i)
        ASSERT_EQ(f.Bytes()[static_cast<size_t>(i)], static_cast<uint8_t>(i));
    EXPECT_EQ(f.Bytes()[519], static_cast<uint8_t>(699));
    EXPECT_EQ(f.Take(), 520);
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.Room().size(), static_cast<size_t>(FRAME_BUFFER_SIZE));
}

TEST(FrameBlock, LayoutIsCountTickThenBytes) {
    const uint8_t bytes[] = {0x01, 0x03, 0x00};
    FrameBlock* b = kx::frame::MakeFrameBlock(bytes, 3, 0xFFFFFFF0u);
    ASSERT_NE(b, nullptr);
    const auto* raw = reinterpret_cast<const uint8_t*>(b);
    const uint8_t expect[] = {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0x01, 0x03, 0x00};
    EXPECT_EQ(std::memcmp(raw, expect, sizeof expect), 0);
    std::free(b);
    EXPECT_EQ(kx::frame::MakeFrameBlock(bytes, 0, 1), nullptr);
}

TEST(PortPath, MapsNumbersToDevices) {
    const char* saved = std::getenv("KESTRIX_PORT_DIR");
    const std::string keep = saved != nullptr ? saved : "";
    setenv("KESTRIX_PORT_DIR", "/tmp/ports", 1);
    EXPECT_EQ(kx::serial::PortPath(3), "/tmp/ports/COM3");
    EXPECT_EQ(kx::serial::PortPath(0), "");
    EXPECT_EQ(kx::serial::PortPath(-2), "");
    unsetenv("KESTRIX_PORT_DIR");
    EXPECT_EQ(kx::serial::PortPath(977), "/dev/ttyS976");  // no /dev/COM977
    EXPECT_EQ(kx::serial::PortPath(1).substr(0, 5), "/dev/");
    if (saved != nullptr) setenv("KESTRIX_PORT_DIR", keep.c_str(), 1);
}

TEST(ReservedHandle, DescriptorTakingTheServerNumberIsMoved) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur <= MBAP_SERVER_HANDLE) {
        if (lim.rlim_max <= MBAP_SERVER_HANDLE) GTEST_SKIP() << "descriptor limit below 8051";
        rlimit raised = lim;
        raised.rlim_cur = MBAP_SERVER_HANDLE + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, MBAP_SERVER_HANDLE), MBAP_SERVER_HANDLE);
    const int moved = kx::serial::AvoidReservedHandle(MBAP_SERVER_HANDLE);
    EXPECT_GE(moved, 0);
    EXPECT_NE(moved, MBAP_SERVER_HANDLE);
    EXPECT_EQ(fcntl(MBAP_SERVER_HANDLE, F_GETFD), -1);  // original closed
    EXPECT_NE(fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(kx::serial::AvoidReservedHandle(null), null);
    close(moved);
    close(null);
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
