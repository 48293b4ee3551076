// Output that never holds up the monitor: lines wait in a bounded buffer and
// a thread of their own writes them, so a stalled reader (a full pipe, a
// terminal stopped with Ctrl-S) costs lines, never the timer or the server.
// A replay at full speed has no line to keep up with: there the one who
// writes may wait for room instead, and no line is lost.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The buffer alone, no I/O. Text goes in whole lines; a text that doesn't fit
// is dropped whole and its lines are counted. The count is reported by a
// notice line (NoticeText) queued where the lines went missing: once output
// moves again, or ahead of the next text that fits.
class LineBuffer {
public:
    // capacity: most bytes ever waiting, notices included (at least 64).
    explicit LineBuffer(size_t capacity);

    // Queues text (one or more lines, each ending in '\n'); false when it was
    // dropped.
    bool Append(std::string_view text);
    // Whether Append(text of this size) would take it now: false once
    // closed, and for a text larger than the capacity.
    bool HasRoomFor(size_t bytes) const;
    bool Closed() const { return m_closed; }
    // What waits to be written, oldest first.
    std::string_view Pending() const;
    // The first n bytes of Pending() were written.
    void Consume(size_t n);
    // Everything waiting is given up and counted as dropped; nothing more is
    // taken (the reader went away).
    void Close();

    size_t Size() const { return m_data.size() - m_head; }
    size_t Capacity() const { return m_capacity; }
    // Lines dropped so far, reported or not.
    uint64_t DroppedLines() const { return m_dropped; }
    // Lines dropped that no notice has reported yet.
    uint64_t UnreportedLines() const { return m_unreported; }

    // "! 3 lines not printed (output too slow)\n"
    static std::string NoticeText(uint64_t lines);

private:
    bool Fits(size_t bytes) const { return Size() + bytes <= m_capacity; }
    void Drop(std::string_view text);
    bool QueueNotice();

    std::string m_data;
    size_t m_head = 0;
    size_t m_capacity;
    uint64_t m_dropped = 0;
    uint64_t m_unreported = 0;
    bool m_closed = false;
};

// A LineBuffer in front of a descriptor, drained by a writer thread.
class OutputChannel {
public:
    using WriteFunction = std::function<ssize_t(int fd, const void* bytes, size_t count)>;

    // write: ::write unless a test replaces it.
    OutputChannel(int fd, size_t capacity, WriteFunction write = {});
    // A writer still stuck in a write is left behind (detached) rather than
    // waited for; call Flush first to give it time.
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // Most bytes handed to one write; the writer is woken once this much
    // waits (half the capacity of a smaller buffer).
    static constexpr size_t kChunk = 16384;
    // How often a Write waiting for room asks giveUp while no write ends.
    static constexpr std::chrono::milliseconds kGiveUpPoll{100};

    // Queues text. Dropping (the default): returns at once whatever the
    // descriptor does. Waiting for room: returns once the text is queued, the
    // reader went away, or giveUp answered true (the text is then dropped and
    // counted as when dropping).
    // The writer is woken only once a chunk waits: call Push after a batch.
    void Write(std::string_view text);
    // Hands everything queued to the writer now.
    void Push();
    // on: Write waits for room, asking giveUp (empty: never gives up) each
    // time a write ends and every kGiveUpPoll. off: Write drops again.
    void WaitForRoom(bool on, std::function<bool()> giveUp = {});
    // Pushes, then waits for everything queued to be written (or given up) as
    // long as the reader takes some of it: gives up once no write has ended
    // for limit. True when nothing is left.
    bool Flush(std::chrono::milliseconds limit);
    uint64_t DroppedLines() const;

private:
    struct State {
        explicit State(size_t capacity)
            : buffer(capacity), wakeAt(std::min(kChunk, buffer.Capacity() / 2)) {}
        std::mutex mutex;
        std::condition_variable wake;     // a chunk waits, a push or stop
        std::condition_variable drained;  // a write ended
        LineBuffer buffer;
        const size_t wakeAt;
        uint64_t writesEnded = 0;
        bool busy = false;  // the writer is inside a write
        size_t pushed = 0;  // bytes to write even short of a chunk
        bool stop = false;
    };
    // Hands everything queued to the writer; called with the lock held.
    void PushLocked();
    static void Run(std::shared_ptr<State> state, int fd, WriteFunction write);

    std::shared_ptr<State> m_state;  // shared with a writer that may outlive us
    std::thread m_writer;
    // The one who writes owns these; the writer never reads them.
    bool m_waitForRoom = false;
    std::function<bool()> m_giveUp;
};
