// Serial capture: the table of two listening connections, read by one
// thread that gathers their frames and posts them to the owner window.
#pragma once

#include <poll.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "kestrix.h"
#include "line_framer.h"

namespace kx::serial {

using Clock = std::chrono::steady_clock;
// The clock the silence timers run on. The readers still sleep in real
// time; a clock that jumps shows at their next wake.
using ClockSource = Clock::time_point (*)();

enum class ReaderEvent {
    Gathered,   // bytes were read; count is the frame's count afterwards
    PortLost,   // the device hung up or failed; the reader no longer reads it
    Stretched,  // bus: the silence ran out on bytes that aren't whole frames yet
};

// Told of each reader event, on the reader thread and outside the capture
// lock: while a call runs, neither port is read (bytes wait in the drivers,
// as after a late wake).
class ReaderObserver {
public:
    virtual void OnReaderEvent(int32_t /*handle*/, ReaderEvent /*event*/, int32_t /*count*/) {}

protected:
    ~ReaderObserver() = default;
};

// One connection of the table.
struct TableEntry {
    // Written under the table's control lock.
    int32_t handle = -1;
    int32_t status[2]{};

    // Under the table's capture lock.
    bool live = false;
    int fd = -1;
    bool lost = false;  // hung up or failed: no longer read
    KxWindow* owner = nullptr;
    uint32_t timerId = 0;
    uint32_t message = 0;  // kept across close and reopen
    Clock::duration silence{};
    bool ascii = false;
    std::optional<Clock::time_point> deadline;  // the silence timer

    // A bus: both entries on one port. The reading entry (opened first)
    // posts polls as its own frames and responses as its partner's.
    int32_t port = 0;
    int partner = -1;               // the other entry's index while they share the port
    bool reads = false;             // the reader reads this entry's port
    Clock::duration loneSilence{};  // the silence when the port is not shared
    Clock::duration busSilence{};
    bool stretched = false;  // the frame's silence was stretched to the lone one
    uint32_t charTimeUs = 0;
};

class SerialTable {
public:
    // The observer (null for none) must outlive the table.
    explicit SerialTable(ClockSource clock = &Clock::now, ReaderObserver* observer = nullptr);
    // Closes every open entry.
    ~SerialTable();
    SerialTable(const SerialTable&) = delete;
    SerialTable& operator=(const SerialTable&) = delete;

    // OpenConnection: connection handle (the port's descriptor) or -1.
    // A port already open in the other entry makes a bus (one RS-485
    // adapter hears both sides): the port is read once, by the first entry,
    // with that entry's mode and settings; polls are posted as its frames
    // and responses as this one's, under a descriptor of their own.
    int32_t Open(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                 const SerialSettings* settings);
    // False for an unknown handle. Joins the reader before releasing anything.
    // Closing one entry of a bus leaves the other reading the port alone.
    bool Close(int32_t handle);
    // False for an unknown handle.
    bool SetNotification(int32_t handle, uint32_t message);
    // SlaveStatus for a serial handle: false for an unknown handle.
    bool Status(int32_t handle, int32_t* first, int32_t* second, bool reset);
    // Library unload: close every open entry.
    void CloseAll();

    // For tests, which cannot make both entries hold a frame through the
    // line: adds bytes to an open connection's frame as a read would,
    // without the rule of the other port or a timer (false for an unknown
    // handle), and fires the silence timer (owner, timerId), which delivers
    // the frame of every entry that has both.
    bool Gather(int32_t handle, const uint8_t* bytes, size_t n);
    void ExpireTimer(KxWindow* owner, uint32_t timerId);

private:
    int Find(int32_t handle) const;
    void Expire(KxWindow* owner, uint32_t timerId);
    bool Stretch(int index);
    void PostReady();

    // The reader's steps, on each wake.
    static constexpr size_t kReadSize = 4096;  // the driver's queue, as the port is set up
    using Buffers = std::array<std::array<uint8_t, kReadSize>, 2>;
    struct WakeEvents {  // what the observer is told once the lock is let go
        struct Event {
            int32_t handle;
            ReaderEvent event;
            int32_t count;
        } list[4];
        int count = 0;
        void Add(int32_t handle, ReaderEvent event, int32_t n) {
            list[count++] = {handle, event, n};
        }
    };
    std::optional<Clock::time_point> Watch(pollfd (&fds)[3]) const;
    void ReadPorts(const pollfd (&fds)[3], Buffers& buffers, size_t (&got)[2], WakeEvents& events);
    void RunTimers(const size_t (&got)[2], Clock::time_point now, WakeEvents& events);
    void ReaderLoop();
    void CloseEntry(int index);
    int32_t OpenOnBus(int index, KxWindow* owner, uint32_t timerId);
    void StopReader();
    bool StartReader();

    const ClockSource m_clock;
    ReaderObserver& m_observer;
    std::mutex m_control;  // open, close, the reader's start and stop, lookups by handle
    std::mutex m_capture;  // see serial_link.cpp
    TableEntry m_entries[2];
    frame::LineFramer m_framer;  // under the capture lock
    int m_wakeFd = -1;           // wakes the reader to stop
    std::thread m_reader;
    std::atomic<bool> m_running{false};
};

}  // namespace kx::serial
