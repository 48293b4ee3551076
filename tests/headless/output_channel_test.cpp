// The bounded output: a full buffer drops whole lines and counts them, the
// count follows once output moves, and a writer stuck in the kernel never
// holds up the one who writes, unless told to wait for room; the writer is
// woken once per chunk, not per line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_channel.h"

namespace {

std::string Line(char c, size_t length) { return std::string(length - 1, c) + "\n"; }

// Writes everything pending, as a reader that has caught up would.
std::string DrainAll(LineBuffer& buffer) {
    std::string out;
    while (buffer.Size() > 0) {
        const std::string_view pending = buffer.Pending();
        out.append(pending);
        buffer.Consume(pending.size());
    }
    return out;
}

TEST(LineBuffer, FullBufferDropsWholeLinesAndCountsThem) {
    LineBuffer buffer(100);
    EXPECT_TRUE(buffer.Append(Line('a', 40)));
    EXPECT_TRUE(buffer.Append(Line('b', 40)));
    EXPECT_FALSE(buffer.Append(Line('c', 40)));   // 120 > 100
    EXPECT_FALSE(buffer.Append("d1\nd2\nd3\n"));  // would fit alone, not with the notice
    EXPECT_EQ(buffer.Size(), 80u) << "nothing of a dropped line is kept";
    EXPECT_EQ(buffer.DroppedLines(), 4u);
    EXPECT_EQ(buffer.UnreportedLines(), 4u);
    EXPECT_EQ(buffer.Pending(), Line('a', 40) + Line('b', 40));
}

TEST(LineBuffer, NoticeFollowsOnceOutputMoves) {
    LineBuffer buffer(100);
    buffer.Append(Line('a', 60));
    buffer.Append(Line('b', 60));
    buffer.Append(Line('c', 60));
    ASSERT_EQ(buffer.DroppedLines(), 2u);

    // A partial write moves output: the notice goes in behind what waits.
    buffer.Consume(10);
    EXPECT_EQ(buffer.UnreportedLines(), 0u);
    EXPECT_TRUE(buffer.Append("next\n"));
    EXPECT_EQ(DrainAll(buffer),
              Line('a', 60).substr(10) + "! 2 lines not printed (output too slow)\n" + "next\n");
    EXPECT_EQ(LineBuffer::NoticeText(1), "! 1 line not printed (output too slow)\n");
}

TEST(LineBuffer, NoticeGoesAheadOfTheNextLineThatFits) {
    LineBuffer buffer(100);
    buffer.Append(Line('a', 30));
    EXPECT_FALSE(buffer.Append(Line('b', 90)));  // too long for the room left
    // No output has moved, but a short line fits with the notice: the notice
    // marks the gap.
    EXPECT_TRUE(buffer.Append("c\n"));
    EXPECT_EQ(DrainAll(buffer), Line('a', 30) + LineBuffer::NoticeText(1) + "c\n");
    // Reported once only.
    buffer.Append("d\n");
    EXPECT_EQ(DrainAll(buffer), "d\n");
}

TEST(LineBuffer, StaysWithinItsCapacityUnderEndlessInput) {
    LineBuffer buffer(4096);
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 100; ++i) buffer.Append(Line('x', 37));
        ASSERT_LE(buffer.Size(), buffer.Capacity());
        buffer.Consume(7);  // a trickle of output
    }
    EXPECT_GT(buffer.DroppedLines(), 0u);
    EXPECT_LE(buffer.Size(), buffer.Capacity());
}

TEST(LineBuffer, ClosedBufferTakesNothingMore) {
    LineBuffer buffer(100);
    buffer.Append("a\nb\n");
    buffer.Close();
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_FALSE(buffer.Append("c\n"));
    EXPECT_EQ(buffer.DroppedLines(), 3u);
    buffer.Consume(0);
    EXPECT_EQ(buffer.Size(), 0u) << "no notice into a closed output";
}

// A descriptor that takes nothing until the test opens it, as a pipe nobody
// reads or a terminal stopped with Ctrl-S; once open, at most `most` bytes a
// write (a slow reader), or the error given (a reader that went away).
class Gate {
public:
    explicit Gate(size_t most = SIZE_MAX, int error = 0) : m_most(most), m_error(error) {}
    ssize_t Write(const void* bytes, size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_writesStarted;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        if (m_error != 0) {
            errno = m_error;
            return -1;
        }
        count = std::min(count, m_most);
        m_written.append(static_cast<const char*>(bytes), count);
        return static_cast<ssize_t>(count);
    }
    void WaitForWriter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_writesStarted > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::string Written() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }

private:
    const size_t m_most;
    const int m_error;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_writesStarted = 0;
    std::string m_written;
};

// Set once by the channel's one who writes, awaited by the test.
class Flag {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

// Dropping, and waiting for room once the wait is given up (a stop asked
// for): the same lines kept, dropped and reported.
class StalledReader : public ::testing::TestWithParam<bool> {};

TEST_P(StalledReader, WritesNeverWaitForIt) {
    Gate gate;
    {
        OutputChannel channel(-1, 1000,
                              [&](int, const void* b, size_t c) { return gate.Write(b, c); });
        if (GetParam()) channel.WaitForRoom(true, [] { return true; });
        channel.Write("first\n");
        channel.Push();
        gate.WaitForWriter();  // the writer is now stuck in its write
        // Far more than fits: every call returns while the writer is stuck.
        for (int i = 0; i < 10000; ++i) channel.Write(Line('x', 20));
        const uint64_t dropped = channel.DroppedLines();
        EXPECT_GT(dropped, 9000u);
        EXPECT_FALSE(channel.Flush(std::chrono::milliseconds(0)));

        gate.Open();
        ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));
        channel.Write("after\n");
        ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));

        const std::string out = gate.Written();
        const std::string notice = LineBuffer::NoticeText(dropped);
        ASSERT_NE(out.find(notice), std::string::npos) << out.substr(0, 200);
        EXPECT_EQ(out.rfind("first\n", 0), 0u);
        EXPECT_EQ(out.substr(out.size() - notice.size() - 6), notice + "after\n")
            << "the count follows the lines that were kept, ahead of newer ones";
    }
}

INSTANTIATE_TEST_SUITE_P(OutputChannel, StalledReader, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "GivenUpWait" : "Dropping";
                         });

TEST(OutputChannel, AReaderThatWentAwayEndsOutputNotTheWriter) {
    int writes = 0;
    OutputChannel channel(-1, 1000, [&](int, const void*, size_t) {
        ++writes;
        errno = EPIPE;
        return ssize_t{-1};
    });
    channel.Write("a\n");
    ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));
    channel.Write("b\n");
    EXPECT_TRUE(channel.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(writes, 1) << "no further write after EPIPE";
    EXPECT_EQ(channel.DroppedLines(), 2u);
}

// Waiting for room: a reader far slower than the one who writes (nothing at
// first, then a few bytes a write) still gets every line, in order; and one
// that goes away ends the wait.
TEST(OutputChannel, WaitingForRoomLosesNoLine) {
    struct Case {
        const char* name;
        int error;  // of the writes once the gate opens
    };
    for (const Case& c : {Case{"slow reader", 0}, Case{"reader gone", EPIPE}}) {
        SCOPED_TRACE(c.name);
        Gate gate(7, c.error);
        Flag waited;
        OutputChannel channel(-1, 256,
                              [&](int, const void* b, size_t n) { return gate.Write(b, n); });
        channel.WaitForRoom(true, [&] {
            waited.Set();  // asked only when the buffer is full
            return false;
        });
        std::string expected;
        for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
        std::thread producer([&] {
            for (int i = 0; i < 2000; ++i) channel.Write("line " + std::to_string(i) + "\n");
            waited.Set();  // or it never had to wait
        });
        waited.Wait();
        gate.Open();
        producer.join();
        ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));
        if (c.error == 0) {
            EXPECT_EQ(channel.DroppedLines(), 0u);
            EXPECT_EQ(gate.Written(), expected);
        } else {
            EXPECT_EQ(channel.DroppedLines(), 2000u);
            EXPECT_EQ(gate.Written(), "");
        }
    }
}

// The writer's wakes, counted by its writes: none until a chunk waits or a
// push, one for a push of less, one a chunk beyond.
TEST(OutputChannel, TheWriterIsWokenOncePerChunkNotPerLine) {
    std::mutex mutex;
    std::vector<size_t> writes;
    auto written = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return writes;
    };
    OutputChannel channel(-1, 1 << 20, [&](int, const void*, size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back(n);
        return static_cast<ssize_t>(n);
    });
    const std::string line = Line('x', 40);
    for (int i = 0; i < 100; ++i) channel.Write(line);
    EXPECT_TRUE(written().empty()) << "woken before a chunk waits";
    channel.Push();
    ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(written(), std::vector<size_t>{4000});

    const size_t lines = 10 * OutputChannel::kChunk / line.size();
    for (size_t i = 0; i < lines; ++i) channel.Write(line);
    channel.Push();
    ASSERT_TRUE(channel.Flush(std::chrono::seconds(10)));
    const std::vector<size_t> all = written();
    size_t bytes = 0;
    for (size_t n : all) bytes += n;
    EXPECT_EQ(bytes, 4000 + lines * line.size());
    EXPECT_LE(all.size(), 1 + lines * line.size() / OutputChannel::kChunk + 1)
        << "whole chunks, and one short write for the push";
}

}  // namespace
