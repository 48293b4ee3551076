// The bounded output: a full buffer drops whole lines and counts them, the
// count follows once output moves, and a writer stuck in the kernel never
// holds up the one who writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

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
// reads or a terminal stopped with Ctrl-S.
class Gate {
public:
    ssize_t Write(const void* bytes, size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_writesStarted;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_writesStarted = 0;
    std::string m_written;
};

TEST(OutputChannel, WritesNeverWaitForAStalledReader) {
    Gate gate;
    {
        OutputChannel channel(-1, 1000,
                              [&](int, const void* b, size_t c) { return gate.Write(b, c); });
        channel.Write("first\n");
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

}  // namespace
