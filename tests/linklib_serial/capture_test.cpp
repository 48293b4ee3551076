// The capture link over pseudo-terminals mapped as COM<n> by
// KESTRIX_PORT_DIR: through its exported functions, and through tables of
// the tests' own that report their readers and may run on a test clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_split.h"
#include "kestrix.h"
#include "serial_link.h"
#include "serial_port.h"
#include "support/frame_queue.h"
#include "support/pty_ports.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using kx::serial::ReaderEvent;
using kx::serial::SerialTable;

constexpr auto kWait = 5s;  // generous bound on every wait

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Frame = tsupport::PostedFrame;

// An owner window: post queues the frame for the test thread, after checking
// what the library hands over.
struct TestWindow : tsupport::FrameQueue {
    TestWindow() { post = &CheckedPost; }

    static void CheckedPost(KxWindow* w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        EXPECT_EQ(wParam, 0u);
        EXPECT_GT(reinterpret_cast<FrameBlock*>(lParam)->byteCount, 0);
        Post(w, message, wParam, lParam);
    }
};

// What the readers of a table report.
struct ReaderEvents : kx::serial::ReaderObserver {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::tuple<int32_t, ReaderEvent, int32_t>> seen;

    // A gate holds the reader of one handle back after its first read, as a
    // busy machine may: bytes then wait in its driver.
    int32_t gate = -1;
    bool held = false;
    bool released = false;

    void OnReaderEvent(int32_t handle, ReaderEvent event, int32_t count) override {
        std::unique_lock lock(m);
        seen.emplace_back(handle, event, count);
        cv.notify_all();
        if (handle != gate || event != ReaderEvent::Gathered || held) return;
        held = true;
        cv.notify_all();
        cv.wait_for(lock, kWait, [&] { return released; });
    }
    void Hold(int32_t handle) {
        std::lock_guard lock(m);
        gate = handle;
        held = released = false;
    }
    bool WaitHeld() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return held; });
    }
    void Release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
    // Waits for an event of this handle (with this count, unless -1).
    bool WaitFor(int32_t handle, ReaderEvent event, int32_t count = -1) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] {
            for (const auto& [h, ev, n] : seen)
                if (h == handle && ev == event && (count < 0 || n == count)) return true;
            return false;
        });
    }
};

// The silence timers' clock, moved only by the test.
struct StillClock {
    static std::atomic<int64_t>& Ns() {
        static std::atomic<int64_t> ns{0};
        return ns;
    }
    static Clock::time_point Now() {
        return Clock::time_point(std::chrono::nanoseconds(Ns().load()));
    }
    static void Advance(std::chrono::nanoseconds by) { Ns() += by.count(); }
};

struct Pty {
    int master = -1;
    std::string slave;
    int slaveFd = -1;  // kept open only to see what waits in the driver
};

// True once bytes wait in the port's driver, unread.
bool Queued(const Pty& p) {
    pollfd fd{p.slaveFd, POLLIN, 0};
    return poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
}

SerialSettings Line(uint32_t baud, uint8_t dataBits = 8, uint8_t parity = 0, uint8_t stopBits = 0,
                    int32_t rtsCts = 0, int32_t dtrDsr = 0) {
    SerialSettings s{};
    s.baudRate = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    s.rtsCtsFlow = rtsCts;
    s.dtrDsrFlow = dtrDsr;
    return s;
}

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = tsupport::MakeTempDir("kestrix-ports");
        ASSERT_FALSE(m_dir.empty());
        setenv("KESTRIX_PORT_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        m_events.Release();
        for (int32_t h : m_handles) CloseHandle(h);
        m_table.reset();
        for (auto& p : m_ptys) {
            if (p.master >= 0) close(p.master);
            if (p.slaveFd >= 0) close(p.slaveFd);
        }
        std::filesystem::remove_all(m_dir);
        unsetenv("KESTRIX_PORT_DIR");
    }

    // A pseudo-terminal mapped as COM<port>; the test speaks on its master.
    Pty& MakePort(int port, bool keepSlave = false) {
        int master = -1, slave = -1;
        const std::string name = tsupport::OpenPty(&master, &slave);
        EXPECT_FALSE(name.empty());
        if (!keepSlave) {
            close(slave);
            slave = -1;
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        EXPECT_TRUE(tsupport::LinkAsCom(name, m_dir, port));
        m_ptys.push_back(Pty{master, name, slave});
        return m_ptys.back();
    }

    // From now on Open and CloseHandle use a table of the test's own, which
    // reports to events_ and runs its timers on `clock`, instead of the
    // library's (through its exports).
    void UseOwnTable(kx::serial::ClockSource clock = &Clock::now) {
        m_table = std::make_unique<SerialTable>(clock, &m_events);
    }

    int32_t Open(int port, uint16_t mode, uint32_t timerId, const SerialSettings& s,
                 uint32_t message, TestWindow* owner = nullptr) {
        KxWindow* const window = owner ? owner : &m_window;
        const int32_t h = m_table ? m_table->Open(window, port, mode, timerId, &s)
                                  : OpenConnection(window, port, mode, timerId, &s);
        if (h != -1) {
            m_handles.push_back(h);
            if (m_table)
                EXPECT_TRUE(m_table->SetNotification(h, message));
            else
                EXPECT_EQ(EnableNotification(nullptr, h, message), 1);
        }
        return h;
    }
    int32_t CloseHandle(int32_t h) {
        std::erase(m_handles, h);
        if (m_table) return m_table->Close(h) ? 1 : 0;
        return CloseConnection(h);
    }

    static void Write(const Pty& p, const Bytes& bytes) {
        ASSERT_EQ(write(p.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    TestWindow m_window;
    std::string m_dir;
    std::deque<Pty> m_ptys;
    std::vector<int32_t> m_handles;
    ReaderEvents m_events;
    std::unique_ptr<SerialTable> m_table;  // null: the library's table
};

// Tests that watch the readers.
class ObservedCapture : public Capture {
protected:
    void SetUp() override {
        Capture::SetUp();
        UseOwnTable();
    }
};

// --- RTU: silence ends a frame ----------------------------------------------

struct SilenceCase {
    uint32_t baud;
    int intervalMs;
    int chunks;  // written this many pieces, 30 ms apart (under the interval)
};

class RtuSilence : public Capture, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(RtuSilence, DeliversOneFrameNoEarlierThanTheIntervalAfterTheLastByte) {
    const SilenceCase c = GetParam();
    const Pty& pty = MakePort(4);
    const int32_t h = Open(4, MODE_RTU, 1, Line(c.baud), WM_MASTER_FRAME);
    ASSERT_NE(h, -1);
    // Line feeds and carriage returns end no RTU frame.
    const Bytes frame = {0x01, 0x03, 0x00, 0x0A, 0x00, 0x0D, 0xA4, 0x0D};
    Clock::time_point lastWrite;
    const size_t piece = frame.size() / static_cast<size_t>(c.chunks);
    for (int i = 0; i < c.chunks; ++i) {
        if (i > 0) std::this_thread::sleep_for(30ms);  // spacing on the line, not synchronisation
        const size_t from = piece * static_cast<size_t>(i);
        const size_t to = i == c.chunks - 1 ? frame.size() : from + piece;
        lastWrite = Clock::now();
        Write(pty, Bytes(frame.begin() + static_cast<long>(from),
                         frame.begin() + static_cast<long>(to)));
    }
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, static_cast<uint32_t>(WM_MASTER_FRAME));
    EXPECT_EQ(f->bytes, frame);
    const auto after = f->postedAt - lastWrite;
    EXPECT_GE(after, std::chrono::milliseconds(c.intervalMs));
    EXPECT_LT(after, std::chrono::milliseconds(c.intervalMs) + 1500ms);
    EXPECT_FALSE(m_window.Next(30ms)) << "one frame only";
}

INSTANTIATE_TEST_SUITE_P(Bauds, RtuSilence,
                         ::testing::Values(SilenceCase{38400, 5, 1}, SilenceCase{19200, 10, 1},
                                           SilenceCase{9600, 20, 1}, SilenceCase{1200, 160, 3}),
                         [](const auto& p) { return "Baud" + std::to_string(p.param.baud); });

TEST_F(Capture, TickTimeIsWhenTheFirstBytesArrived) {
    const Pty& pty = MakePort(2);
    ASSERT_NE(Open(2, MODE_ASCII, 1, Line(9600, 7, 2), WM_MASTER_FRAME), -1);
    const uint32_t beforeFirst = KxTickCount();
    Write(pty, B(":0103"));
    std::this_thread::sleep_for(100ms);
    const uint32_t beforeLast = KxTickCount();
    Write(pty, B("000A\r\n"));
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, B(":0103000A\r\n"));
    // Counted back from the first read by the 4 characters behind the
    // first byte (1.04 ms each), as a paced line would have carried them.
    EXPECT_GE(f->tickTime + 5, beforeFirst);
    EXPECT_LT(f->tickTime, beforeLast);
}

TEST_F(Capture, PollsToASilentUnitAt38400AreFramesOfTheirOwn) {
    const Pty& pty = MakePort(1);
    ASSERT_NE(Open(1, MODE_RTU, 1, Line(38400), WM_MASTER_FRAME), -1);
    const Bytes poll = {0x07, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x6C};
    Write(pty, poll);
    std::this_thread::sleep_for(100ms);  // the master's poll period, not synchronisation
    Write(pty, poll);
    for (int i = 0; i < 2; ++i) {
        auto f = m_window.Next();
        ASSERT_TRUE(f) << "poll " << i;
        EXPECT_EQ(f->bytes, poll);
    }
}

TEST_F(ObservedCapture, LateWakeReadsTheWaitingBytesBeforeEndingTheFrame) {
    UseOwnTable(&StillClock::Now);
    const Pty& pty = MakePort(1, true);
    const int32_t h = Open(1, MODE_RTU, 1, Line(19200), WM_MASTER_FRAME);
    ASSERT_NE(h, -1);
    const Bytes head = {0x01, 0x03, 0x00}, tail = {0x64, 0x00, 0x0A, 0x84, 0x12};
    m_events.Hold(h);
    Write(pty, head);
    ASSERT_TRUE(m_events.WaitHeld());
    Write(pty, tail);  // sent within the silence, but the reader wakes late
    ASSERT_TRUE(Queued(pty));
    StillClock::Advance(1s);
    m_events.Release();
    ASSERT_TRUE(m_events.WaitFor(h, ReaderEvent::Gathered, 8));
    EXPECT_EQ(m_window.Pending(), 0u) << "bytes waited: the frame goes on";
    StillClock::Advance(1s);  // now nothing waits
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, (Bytes{0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12}));
    EXPECT_FALSE(m_window.Next(30ms));
}

// --- Both ports: a frame starting on one ends the other's --------------------

struct CrossCase {
    const char* name;
    int pendingPort;  // whose frame is unfinished when the other port starts
    uint16_t mode;
    Bytes head, tail;  // the pending frame: read, then still queued in the driver
    Bytes other;       // the frame that starts on the other port
};

void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

class CrossDelivery : public ObservedCapture, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossDelivery, PendingFrameTakesItsQueuedTailAndGoesFirst) {
    const CrossCase& c = GetParam();
    const int otherPort = 3 - c.pendingPort;
    const Pty& pending = MakePort(c.pendingPort, true);
    const Pty& other = MakePort(otherPort);
    // 1200 baud: the pending frame's own silence (160 ms) would end it much later.
    const int32_t hm = Open(1, c.mode, 1, Line(1200), WM_MASTER_FRAME);
    const int32_t hs = Open(2, c.mode, 2, Line(1200), WM_SLAVE_FRAME);
    ASSERT_NE(hm, -1);
    ASSERT_NE(hs, -1);
    const int32_t hp = c.pendingPort == 1 ? hm : hs;
    const int32_t ho = c.pendingPort == 1 ? hs : hm;
    m_events.Hold(hp);
    Write(pending, c.head);
    ASSERT_TRUE(m_events.WaitHeld());
    Write(pending, c.tail);
    ASSERT_TRUE(Queued(pending));
    const auto otherWritten = Clock::now();
    Write(other, c.other);
    // The reader wakes late: both ports hold bytes, read in one wake.
    m_events.Release();
    ASSERT_TRUE(m_events.WaitFor(ho, ReaderEvent::Gathered));

    auto first = m_window.Next();
    auto second = m_window.Next();
    ASSERT_TRUE(first && second);
    Bytes whole = c.head;
    whole.insert(whole.end(), c.tail.begin(), c.tail.end());
    const uint32_t pendingMessage = c.pendingPort == 1 ? WM_MASTER_FRAME : WM_SLAVE_FRAME;
    const uint32_t otherMessage = c.pendingPort == 1 ? WM_SLAVE_FRAME : WM_MASTER_FRAME;
    EXPECT_EQ(first->message, pendingMessage);
    EXPECT_EQ(first->bytes, whole);
    EXPECT_EQ(second->message, otherMessage);
    EXPECT_EQ(second->bytes, c.other);
    EXPECT_LE(first->tickTime, second->tickTime);
    if (c.mode == MODE_RTU) {
        EXPECT_GE(second->postedAt - otherWritten, 160ms);  // it ends by its own silence
    }
    EXPECT_FALSE(m_window.Next(30ms)) << "the tail is no frame of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Sides, CrossDelivery,
    ::testing::Values(CrossCase{"RtuPollPendingThenResponse",
                                1,
                                MODE_RTU,
                                {0x01, 0x03, 0x00},
                                {0x64, 0x00, 0x0A, 0x84, 0x12},
                                {0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B}},
                      CrossCase{"RtuResponsePendingThenPoll",
                                2,
                                MODE_RTU,
                                {0x01, 0x03, 0x02},
                                {0x00, 0x2A, 0x38, 0x5B},
                                {0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12}},
                      CrossCase{"AsciiPollPendingThenResponse", 1, MODE_ASCII, B(":0103"),
                                B("0064000A8E\r\n"), B(":010302002AD0\r\n")},
                      CrossCase{"AsciiResponsePendingThenPoll", 2, MODE_ASCII, B(":0103"),
                                B("02002AD0\r\n"), B(":01030064000A8E\r\n")}),
    [](const auto& p) { return std::string(p.param.name); });

// --- ASCII: the line feed ends a frame ------------------------------------------

TEST_F(Capture, AsciiLineFeedEndsTheFrameAndWhatFollowsBeginsTheNext) {
    const Pty& pty = MakePort(3);
    const int32_t h =
        Open(3, 2 /* any mode but 1 frames as ASCII */, 1, Line(9600, 7, 2), WM_SLAVE_FRAME);
    ASSERT_NE(h, -1);
    // A broadcast and a read in one read of the driver: two frames.
    Write(pty, B(":00060001000AEF\r\n:010300000001FB\r\n:01"));
    for (const char* expect : {":00060001000AEF\r\n", ":010300000001FB\r\n"}) {
        auto f = m_window.Next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->message, static_cast<uint32_t>(WM_SLAVE_FRAME));
        EXPECT_EQ(f->bytes, B(expect));
    }
    EXPECT_FALSE(m_window.Next(30ms)) << "\":01\" waits for its line feed";
    Write(pty, B("02\r\n"));
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, B(":0102\r\n"));
}

TEST_F(ObservedCapture, AsciiFrameWithoutLineFeedWaitsForTheOtherPort) {
    const Pty& master = MakePort(1);
    const Pty& slave = MakePort(2);
    const int32_t hm = Open(1, MODE_ASCII, 1, Line(9600, 7, 2), WM_MASTER_FRAME);
    ASSERT_NE(Open(2, MODE_ASCII, 2, Line(9600, 7, 2), WM_SLAVE_FRAME), -1);
    ASSERT_NE(hm, -1);
    Write(master, B(":0103"));
    ASSERT_TRUE(m_events.WaitFor(hm, ReaderEvent::Gathered, 5));
    EXPECT_EQ(m_window.Pending(), 0u);  // no line feed, no timer
    Write(slave, B(":01\r\n"));
    auto first = m_window.Next();
    auto second = m_window.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message, static_cast<uint32_t>(WM_MASTER_FRAME));
    EXPECT_EQ(first->bytes, B(":0103"));
    EXPECT_EQ(second->message, static_cast<uint32_t>(WM_SLAVE_FRAME));
    EXPECT_EQ(second->bytes, B(":01\r\n"));
}

TEST_F(Capture, LongFrameIsCutToFirst519AndTheLastByte) {
    struct {
        uint16_t mode;
        bool lineFeed;
    } cases[] = {{MODE_RTU, false}, {MODE_ASCII, true}};
    int port = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Pty& pty = MakePort(port);
        const int32_t h = Open(port, c.mode, 1, Line(9600), WM_MASTER_FRAME);
        ASSERT_NE(h, -1);
        Bytes sent(600);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(0x20 + i % 90);
        if (c.lineFeed) sent.back() = 0x0A;
        Write(pty, sent);
        auto f = m_window.Next();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->bytes.size(), 520u);
        EXPECT_TRUE(std::equal(f->bytes.begin(), f->bytes.begin() + 519, sent.begin()));
        EXPECT_EQ(f->bytes[519], sent.back());
        EXPECT_FALSE(m_window.Next(40ms));
        EXPECT_EQ(CloseHandle(h), 1);
        ++port;
    }
}

// --- Opening and closing ------------------------------------------------------

TEST_F(Capture, ThirdOpenFailsWithoutTouchingTheDevice) {
    MakePort(1);
    MakePort(2);
    const Pty& third = MakePort(3);
    ASSERT_NE(Open(1, MODE_RTU, 1, Line(19200), WM_MASTER_FRAME), -1);
    ASSERT_NE(Open(2, MODE_RTU, 2, Line(19200), WM_SLAVE_FRAME), -1);
    const int probe = open(third.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(probe, &before), 0);
    const SerialSettings s = Line(19200);
    EXPECT_EQ(OpenConnection(&m_window, 3, MODE_RTU, 1, &s), -1);
    int exclusive = -1;
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // still canonical: nobody set it raw
    close(probe);
}

TEST_F(Capture, OpenFailsAndLeavesTheEntryFree) {
    MakePort(1);
    MakePort(2);
    const std::string plain = m_dir + "/COM8";
    close(open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));  // not a terminal
    const struct {
        const char* name;
        int port;
        SerialSettings line;
    } cases[] = {
        {"port 0", 0, Line(9600)},         {"negative port", -3, Line(9600)},
        {"missing device", 9, Line(9600)}, {"not a terminal", 8, Line(9600)},
        {"4 data bits", 1, Line(9600, 4)}, {"9 data bits", 1, Line(9600, 9)},
        {"parity 5", 1, Line(9600, 8, 5)}, {"stop bits 3", 1, Line(9600, 8, 0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenConnection(&m_window, c.port, MODE_RTU, 1, &c.line), -1);
    }
    EXPECT_EQ(OpenConnection(&m_window, 1, MODE_RTU, 1, nullptr), -1);
    // Both entries are still free (the same port twice is a bus: see below).
    const int32_t h1 = Open(1, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME);
    ASSERT_NE(h1, -1);
    EXPECT_NE(Open(2, MODE_RTU, 2, Line(9600), WM_SLAVE_FRAME), -1);
}

TEST_F(Capture, PortHeldByAnotherProgramIsBusy) {
    const struct {
        const char* name;
        bool exclusive;  // the TIOCEXCL mark, else an advisory lock as serial tools take
    } cases[] = {{"exclusive mark", true}, {"flock", false}};
    int port = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pty& pty = MakePort(port);
        const int other = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(c.exclusive ? ioctl(other, TIOCEXCL) : flock(other, LOCK_EX | LOCK_NB), 0);
        const SerialSettings s = Line(9600);
        EXPECT_EQ(OpenConnection(&m_window, port, MODE_RTU, 1, &s), -1);
        int exclusive = -1;
        ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, c.exclusive ? 1 : 0) << "the other holder keeps its claim";
        if (c.exclusive) ioctl(other, TIOCNXCL);  // the mark outlives a pty's descriptor
        close(other);                             // gone: the port is free
        EXPECT_NE(Open(port, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME), -1);
        ++port;
    }
}

TEST_F(Capture, BytesThatWaitedBeforeTheOpenAreDiscarded) {
    const Pty& pty = MakePort(1, true);
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slaveFd, &raw), 0);
    cfmakeraw(&raw);  // as an earlier program left it: bytes are readable at once
    ASSERT_EQ(tcsetattr(pty.slaveFd, TCSANOW, &raw), 0);
    Write(pty, B(":0103stale"));
    ASSERT_TRUE(Queued(pty));
    ASSERT_NE(Open(1, MODE_ASCII, 1, Line(9600), WM_MASTER_FRAME), -1);
    Write(pty, B(":01\r\n"));
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, B(":01\r\n"));
}

TEST_F(Capture, LineSettingsReachTheDriver) {
    // A pseudo-terminal keeps every bit but the character size and parity
    // enable, which it always reports as eight bits without parity.
    const tcflag_t kept = PARODD | CMSPAR | CSTOPB | CRTSCTS;
    const struct {
        SerialSettings line;
        tcflag_t cflag;  // within `kept`
    } cases[] = {
        {Line(9600, 8, 0, 0), 0},
        {Line(19200, 7, 2, 0), 0},
        {Line(1200, 7, 1, 2), PARODD | CSTOPB},
        {Line(300, 5, 3, 1), PARODD | CMSPAR},  // 1.5 stop bits heard with one
        {Line(250000, 6, 4, 0, 1), CMSPAR | CRTSCTS},
    };
    const Pty& pty = MakePort(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.baudRate);
        const int32_t h = Open(1, MODE_RTU, 1, c.line, WM_MASTER_FRAME);
        ASSERT_NE(h, -1);
        const int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(probe, 0) << "root may open an exclusive port";
        termios t{};
        ASSERT_EQ(tcgetattr(probe, &t), 0);
        EXPECT_EQ(t.c_cflag & kept, c.cflag);
        EXPECT_EQ(kx::serial::GetBaudRate(probe), c.line.baudRate);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        // Damaged bytes come through as they were, not as 0.
        EXPECT_EQ(t.c_iflag & (INPCK | PARMRK | IGNPAR), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        close(probe);
        EXPECT_EQ(CloseHandle(h), 1);
    }
}

TEST_F(Capture, ReopenedEntryKeepsItsNotificationMessage) {
    const Pty& pty = MakePort(1);
    int32_t h = Open(1, MODE_ASCII, 1, Line(9600), WM_SLAVE_FRAME);
    ASSERT_NE(h, -1);
    EXPECT_EQ(CloseHandle(h), 1);
    const SerialSettings s = Line(9600);
    h = OpenConnection(&m_window, 1, MODE_ASCII, 1, &s);  // no EnableNotification this time
    ASSERT_NE(h, -1);
    m_handles.push_back(h);
    Write(pty, B(":01\r\n"));
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, static_cast<uint32_t>(WM_SLAVE_FRAME));
    EXPECT_EQ(f->bytes, B(":01\r\n"));
}

TEST_F(ObservedCapture, FrameWithoutNotificationMessageIsDropped) {
    const Pty& pty = MakePort(1);
    const int32_t h = Open(1, MODE_ASCII, 1, Line(9600), 0);
    ASSERT_NE(h, -1);
    Write(pty, B(":01\r\n"));
    ASSERT_TRUE(m_events.WaitFor(h, ReaderEvent::Gathered, 0));
    EXPECT_EQ(m_window.Pending(), 0u);
    ASSERT_TRUE(m_table->SetNotification(h, WM_MASTER_FRAME));
    Write(pty, B(":02\r\n"));
    auto f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, B(":02\r\n"));
}

TEST_F(Capture, CloseWhileBytesFlow) {
    const Pty& master = MakePort(1);
    const Pty& slave = MakePort(2);
    const int32_t hm = Open(1, MODE_ASCII, 1, Line(38400), WM_MASTER_FRAME);
    const int32_t hs = Open(2, MODE_RTU, 2, Line(19200), WM_SLAVE_FRAME);
    ASSERT_NE(hm, -1);
    ASSERT_NE(hs, -1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const Bytes poll = B(":010300000001FB\r\n");
        const Bytes resp = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B};
        while (!stop.load()) {
            (void)!write(master.master, poll.data(), poll.size());
            (void)!write(slave.master, resp.data(), resp.size());
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(m_window.Next());
    const auto t0 = Clock::now();
    EXPECT_EQ(CloseHandle(hm), 1);
    EXPECT_EQ(CloseHandle(hs), 1);
    EXPECT_LT(Clock::now() - t0, 2s);
    stop = true;
    writer.join();
    // Nothing arrives for a closed connection after its close returned.
    const size_t queued = m_window.Pending();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(m_window.Pending(), queued);
}

TEST_F(ObservedCapture, AdapterThatDisappearsStopsCaptureWithoutSpinning) {
    Pty& pty = MakePort(1);
    const int32_t h = Open(1, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME);
    ASSERT_NE(h, -1);
    Write(pty, Bytes{0x01, 0x03, 0x00, 0x00});
    ASSERT_TRUE(m_events.WaitFor(h, ReaderEvent::Gathered, 4));
    close(pty.master);  // the adapter is unplugged
    pty.master = -1;
    ASSERT_TRUE(m_events.WaitFor(h, ReaderEvent::PortLost));
    auto f = m_window.Next();  // the frame in hand still ends by its silence
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, (Bytes{0x01, 0x03, 0x00, 0x00}));

    const double cpu0 = CpuMs();
    std::this_thread::sleep_for(200ms);  // measuring, not synchronising
    EXPECT_LT(CpuMs() - cpu0, 40.0) << "the reader must not spin on a dead port";

    int32_t first = -1, second = -1;
    EXPECT_TRUE(m_table->Status(h, &first, &second, false));
    EXPECT_EQ(CloseHandle(h), 1);
    const Pty& fresh = MakePort(1);
    ASSERT_NE(Open(1, MODE_RTU, 1, Line(19200), WM_MASTER_FRAME), -1);
    Write(fresh, Bytes{0x11, 0x22});
    f = m_window.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, (Bytes{0x11, 0x22}));
}

TEST_F(ObservedCapture, TimerExpiryDeliversEveryEntryWithThatWindowAndIdentifier) {
    const struct {
        const char* name;
        uint32_t timerA, timerB;
        bool sameOwner;
        size_t delivered;  // by ExpireTimer(window_, 1)
    } cases[] = {
        {"shared timer", 1, 1, true, 2},
        {"other identifier", 1, 2, true, 1},
        {"other window", 1, 1, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow otherWindow;
        MakePort(1);
        MakePort(2);
        // 300 baud: the readers' own timers stay out of the way.
        const int32_t ha = Open(1, MODE_RTU, c.timerA, Line(300), WM_MASTER_FRAME);
        const int32_t hb = Open(2, MODE_RTU, c.timerB, Line(300), WM_SLAVE_FRAME,
                                c.sameOwner ? nullptr : &otherWindow);
        ASSERT_NE(ha, -1);
        ASSERT_NE(hb, -1);
        const uint8_t a[] = {0xA1, 0xA2}, b[] = {0xB1};
        ASSERT_TRUE(m_table->Gather(ha, a, sizeof a));
        ASSERT_TRUE(m_table->Gather(hb, b, sizeof b));
        m_table->ExpireTimer(&m_window, 1);
        auto first = m_window.Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bytes, (Bytes{0xA1, 0xA2}));
        if (c.delivered == 2) {
            auto second = m_window.Next();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->bytes, Bytes{0xB1});
        }
        EXPECT_EQ(m_window.Pending(), 0u);
        EXPECT_EQ(otherWindow.Pending(), 0u);
        // A close delivers the frame still in hand.
        EXPECT_EQ(CloseHandle(ha), 1);
        EXPECT_EQ(CloseHandle(hb), 1);
        if (c.delivered == 1) {
            auto last = (c.sameOwner ? m_window : otherWindow).Next();
            ASSERT_TRUE(last);
            EXPECT_EQ(last->bytes, Bytes{0xB1});
        }
        EXPECT_EQ(m_window.Pending(), 0u);
        EXPECT_EQ(otherWindow.Pending(), 0u);
    }
}

TEST_F(Capture, HandlesThatNameNothing) {
    MakePort(1);
    const int32_t h = Open(1, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME);
    ASSERT_NE(h, -1);
    EXPECT_NE(h, MBAP_SERVER_HANDLE);
    int32_t first = 7, second = 7;
    EXPECT_EQ(SlaveStatus(h, &first, &second, 1), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    const int32_t unknown = h + 1000;
    first = second = 7;
    EXPECT_EQ(SlaveStatus(unknown, &first, &second, 0), 256);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(CloseConnection(-1), 0);
    EXPECT_EQ(CloseConnection(unknown), 0);
    EXPECT_EQ(EnableNotification(nullptr, unknown, 5), 0);
    EXPECT_EQ(CloseHandle(h), 1);
    EXPECT_EQ(CloseConnection(h), 0);  // already closed
}

// --- One port on an RS-485 bus: opened for both sides ----------------------

Bytes WithCrc(Bytes body) {
    const uint16_t crc = kx::frame::Crc16(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

const Bytes kBusPoll = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
const Bytes kBusAnswer = WithCrc({0x01, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00});
const Bytes kBusPoll2 = WithCrc({0x02, 0x04, 0x00, 0x05, 0x00, 0x01});

struct Heard {
    uint32_t message;
    Bytes bytes;
};

void ExpectHeard(TestWindow& window, const std::vector<Heard>& heard) {
    for (const Heard& h : heard) {
        auto f = window.Next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->message, h.message);
        EXPECT_EQ(f->bytes, h.bytes);
    }
    EXPECT_FALSE(window.Next(30ms));
}

// Two adapters out of step: a response's tail reaches its port after the
// next poll has begun on the other (the writes' spacing is the line's).
TEST_F(Capture, TwoPortsOutOfStepKeepEveryFrameWhole) {
    const Pty& master = MakePort(1);
    const Pty& slave = MakePort(2);
    // 1200 baud: a silence of 160 ms, far beyond the spacing of the writes.
    ASSERT_NE(Open(1, MODE_RTU, 1, Line(1200), WM_MASTER_FRAME), -1);
    ASSERT_NE(Open(2, MODE_RTU, 2, Line(1200), WM_SLAVE_FRAME), -1);
    Bytes answer = {0x01, 0x04, 0x28};
    for (int i = 0; i < 40; ++i) answer.push_back(static_cast<uint8_t>(i * 7));
    answer = WithCrc(answer);
    const Bytes poll1 = WithCrc({0x01, 0x04, 0x00, 0x00, 0x00, 0x14});
    const Bytes poll2 = WithCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x19});
    const Bytes answer2 = WithCrc({0x01, 0x01, 0x04, 0x55, 0xAA, 0x0F, 0x01});
    // Frames are put in order by their first bytes' times, as each port's
    // reader takes them: the gaps leave room for a reader that a busy
    // machine wakes late.
    Write(master, poll1);
    std::this_thread::sleep_for(20ms);
    Write(slave, Bytes(answer.begin(), answer.begin() + 37));
    std::this_thread::sleep_for(20ms);
    Write(master, poll2);
    std::this_thread::sleep_for(5ms);
    Write(slave, Bytes(answer.begin() + 37, answer.end()));
    std::this_thread::sleep_for(20ms);
    Write(slave, answer2);
    ExpectHeard(m_window, {{WM_MASTER_FRAME, poll1},
                           {WM_SLAVE_FRAME, answer},
                           {WM_MASTER_FRAME, poll2},
                           {WM_SLAVE_FRAME, answer2}});
}

TEST_F(Capture, SamePortForBothSidesIsOneBusCutIntoPollsAndResponses) {
    const struct {
        const char* name;
        uint16_t mode;
        Bytes line;  // one write: the bytes arrive together
        std::vector<Heard> heard;
    } cases[] = {
        {"RTU poll, response and the next poll",
         MODE_RTU,
         Cat(Cat(kBusPoll, kBusAnswer), kBusPoll2),
         {{WM_MASTER_FRAME, kBusPoll}, {WM_SLAVE_FRAME, kBusAnswer}, {WM_MASTER_FRAME, kBusPoll2}}},
        {"RTU damaged response: kept, on the slave side",
         MODE_RTU,
         Cat(kBusPoll, Bytes{0x01, 0x03, 0x04, 0x00}),
         {{WM_MASTER_FRAME, kBusPoll}, {WM_SLAVE_FRAME, Bytes{0x01, 0x03, 0x04, 0x00}}}},
        {"ASCII lines",
         MODE_ASCII,
         B(":010300000002FA\r\n:010304002A0100CD\r\n"),
         {{WM_MASTER_FRAME, B(":010300000002FA\r\n")},
          {WM_SLAVE_FRAME, B(":010304002A0100CD\r\n")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pty& pty = MakePort(3);
        const int32_t master =
            Open(3, c.mode, 1, Line(19200, c.mode == MODE_RTU ? 8 : 7), WM_MASTER_FRAME);
        const int32_t slave =
            Open(3, c.mode, 2, Line(19200, c.mode == MODE_RTU ? 8 : 7), WM_SLAVE_FRAME);
        ASSERT_NE(master, -1);
        ASSERT_NE(slave, -1);
        EXPECT_NE(master, slave);
        EXPECT_NE(slave, MBAP_SERVER_HANDLE);
        Write(pty, c.line);
        ExpectHeard(m_window, c.heard);
        EXPECT_EQ(CloseHandle(slave), 1);
        EXPECT_EQ(CloseHandle(master), 1);
    }
}

TEST_F(ObservedCapture, BusPartsAreTimedByTheCharactersBeforeThem) {
    UseOwnTable(&StillClock::Now);  // the readers' timers never run out
    MakePort(1);
    const int32_t master = Open(1, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME);
    ASSERT_NE(Open(1, MODE_RTU, 2, Line(9600), WM_SLAVE_FRAME), -1);
    const Bytes line = Cat(Cat(kBusPoll, kBusAnswer), kBusPoll2);
    ASSERT_TRUE(m_table->Gather(master, line.data(), line.size()));
    m_table->ExpireTimer(&m_window, 1);
    std::optional<Frame> f[3];
    for (auto& one : f) {
        one = m_window.Next();
        ASSERT_TRUE(one);
    }
    // 1.042 ms a character: 8 before the response, 17 before the next poll
    // (whole milliseconds of times counted in microseconds).
    EXPECT_NEAR(f[1]->tickTime - f[0]->tickTime, 8.3, 1.0);
    EXPECT_NEAR(f[2]->tickTime - f[0]->tickTime, 17.7, 1.0);
    EXPECT_EQ(f[1]->message, static_cast<uint32_t>(WM_SLAVE_FRAME));
}

TEST_F(ObservedCapture, BusFrameCutShortWaitsOutTheLoneSilence) {
    UseOwnTable(&StillClock::Now);
    const Pty& pty = MakePort(1);
    // 9600 baud: the bus silence is 3.65 ms, the lone one 20 ms.
    const int32_t master = Open(1, MODE_RTU, 1, Line(9600), WM_MASTER_FRAME);
    ASSERT_NE(Open(1, MODE_RTU, 2, Line(9600), WM_SLAVE_FRAME), -1);
    const Bytes head(kBusPoll.begin(), kBusPoll.begin() + 5);
    const Bytes tail(kBusPoll.begin() + 5, kBusPoll.end());
    Write(pty, head);
    ASSERT_TRUE(m_events.WaitFor(master, ReaderEvent::Gathered, 5));
    StillClock::Advance(5ms);  // past the bus silence: the head is no whole frame
    ASSERT_TRUE(m_events.WaitFor(master, ReaderEvent::Stretched));
    EXPECT_EQ(m_window.Pending(), 0u);
    Write(pty, tail);
    ASSERT_TRUE(m_events.WaitFor(master, ReaderEvent::Gathered, 8));
    StillClock::Advance(5ms);  // whole now: the bus silence ends it
    ExpectHeard(m_window, {{WM_MASTER_FRAME, kBusPoll}});
    // Bytes that stay cut short go out once the lone silence has passed.
    {
        std::lock_guard lock(m_events.m);
        m_events.seen.clear();
    }
    Write(pty, head);
    ASSERT_TRUE(m_events.WaitFor(master, ReaderEvent::Gathered, 5));
    StillClock::Advance(5ms);
    ASSERT_TRUE(m_events.WaitFor(master, ReaderEvent::Stretched));
    StillClock::Advance(20ms);
    // Damaged, after a poll that waits for its answer: most likely that answer.
    ExpectHeard(m_window, {{WM_SLAVE_FRAME, head}});
}

TEST_F(Capture, ClosingOneSideOfABusLeavesTheOtherReadingAlone) {
    for (const bool closeMasterFirst : {true, false}) {
        SCOPED_TRACE(closeMasterFirst ? "master closed first" : "slave closed first");
        const Pty& pty = MakePort(2);
        const int32_t master = Open(2, MODE_RTU, 1, Line(38400), WM_MASTER_FRAME);
        const int32_t slave = Open(2, MODE_RTU, 2, Line(38400), WM_SLAVE_FRAME);
        ASSERT_NE(slave, -1);
        EXPECT_EQ(CloseHandle(closeMasterFirst ? master : slave), 1);
        const int32_t left = closeMasterFirst ? slave : master;
        // Alone, the port's frames are all its own side's, still cut apart.
        Write(pty, Cat(kBusPoll, kBusAnswer));
        const uint32_t side = closeMasterFirst ? static_cast<uint32_t>(WM_SLAVE_FRAME)
                                               : static_cast<uint32_t>(WM_MASTER_FRAME);
        ExpectHeard(m_window, {{side, kBusPoll}, {side, kBusAnswer}});
        EXPECT_EQ(CloseHandle(left), 1);
        // Released: the port opens again, and as a bus again.
        const int32_t again = Open(2, MODE_RTU, 1, Line(38400), WM_MASTER_FRAME);
        ASSERT_NE(again, -1);
        ASSERT_NE(Open(2, MODE_RTU, 2, Line(38400), WM_SLAVE_FRAME), -1);
        for (int32_t h : std::vector<int32_t>(m_handles)) EXPECT_EQ(CloseHandle(h), 1);
    }
}

}  // namespace
