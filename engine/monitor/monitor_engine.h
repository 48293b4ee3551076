// The monitoring engine: connections, correlation, point database, expiry.
// The desktop view and the headless monitor each own one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app_state.h"
#include "device_stats.h"
#include "frame_ptr.h"
#include "kestrix.h"
#include "monitor_message.h"
#include "point_block.h"
#include "tavrel_doc.h"

constexpr uint32_t STALE_TIMER_ID = 3;
// The end-of-frame timers of the two serial connections.
constexpr uint32_t kMasterTimerId = 1;
constexpr uint32_t kSlaveTimerId = 2;
// Posted by the library when the service port can't be bound (a window
// message number, named as the library's are).
constexpr uint32_t WM_MBAP_FAILED = 1027;
// The no-answer time-out unless set: a common master's own time-out.
constexpr uint32_t kDefaultAnswerTimeoutMs = 1000;
constexpr uint32_t kAnswerTimeoutMaxMs = 60000;

class MonitorEngine {
public:
    using CalendarClock = std::function<int64_t()>;  // whole seconds
    using MessageSink = std::function<void(std::unique_ptr<MonitorMessage>)>;
    // Sees every frame once it is attached, before it is checked and passed
    // on: the message (its side, time and bytes) and whether its check held.
    using FrameObserver = std::function<void(const MonitorMessage& message, bool checkOk)>;
    // Told when a response has refreshed a block (its values are stored) and
    // when a block expires (before it is freed). Called on the engine's
    // thread with m_pointLock held: it may only take note, never wait.
    struct PointObserver {
        std::function<void(const PointBlock& block)> refreshed;
        std::function<void(const PointBlock& block)> expired;
    };

    // A device's availability changed: after the frame that decided it, or
    // when an unanswered poll's time-out passed. time and milliseconds: the
    // deciding frame's, or the engine's clock (milliseconds 0).
    struct AvailabilityEvent {
        AvailabilityChange change;
        int64_t time = 0;
        uint16_t milliseconds = 0;
    };
    using AvailabilityObserver = std::function<void(const AvailabilityEvent& event)>;

    // window: where the library posts frames (it must stay valid while connected).
    MonitorEngine(CTavrelDoc& doc, AppState& app, KxWindow* window, CalendarClock now = {});
    ~MonitorEngine();  // Shutdown()
    MonitorEngine(const MonitorEngine&) = delete;
    MonitorEngine& operator=(const MonitorEngine&) = delete;

    // Where checked messages go ("passing the message on"); none: deleted.
    void SetMessageSink(MessageSink sink) { m_sink = std::move(sink); }
    // A recorder of the line, say; none: nobody.
    void SetFrameObserver(FrameObserver observer) { m_observer = std::move(observer); }
    // A publisher of the point database, say; none: nobody.
    void SetPointObserver(PointObserver observer) { m_pointObserver = std::move(observer); }
    // The front ends' line on each device's state; none: nobody.
    void SetAvailabilityObserver(AvailabilityObserver observer) {
        m_availabilityObserver = std::move(observer);
    }
    // Polls in a row without an answer that make a device offline.
    void SetOfflinePolls(uint32_t polls) { m_devices.SetOfflinePolls(polls); }

    // Connect with the document's settings, after the pages ran; without
    // openServer only the serial ports (a capture that serves nothing).
    struct ConnectResult {
        bool serialOpened = false;  // false: kSerialPortsFailedText
        bool masterFailed = false;  // which port it was, when serialOpened is false
        bool slaveFailed = false;
        bool serverFailed = false;  // true: kServerFailedText
    };
    ConnectResult Connect(bool openServer = true);
    // The Modbus/TCP server alone, for a replay that opens no serial port;
    // false when it could not be opened (kServerFailedText).
    bool OpenServer();
    bool ServerOpen() const { return m_serverHandle != -1; }
    bool Connected() const { return m_masterHandle != -1 && m_slaveHandle != -1; }
    void OnDisconnect();
    void Shutdown();

    // What a posted message meant to the caller. frame: the block of a frame
    // notification (PostedMessage::frame), taken over whatever happens.
    enum class Event { None, Frame, ServerFailed };
    Event HandleMessage(uint32_t message, uintptr_t wParam, FramePtr frame);
    intptr_t OnMasterFrame(uintptr_t wParam, FramePtr frame);
    intptr_t OnSlaveFrame(uintptr_t wParam, FramePtr frame);
    void ApplyResponse(const MonitorMessage& response);
    void OnStaleTimer();

    // Per-device statistics, read on the thread that handles the messages.
    const DeviceStatistics& Devices() const { return m_devices; }
    void ResetDevices() { m_devices.Reset(); }
    // Puts other's statistics in place of the engine's and hands the engine's back in it.
    void SwapDevices(DeviceStatistics& other) { std::swap(m_devices, other); }
    // A poll unanswered for longer than this counts as no answer, and its
    // late answer is timed by neither the device table nor the message
    // statistics; 0: only the next poll ends it. The default is
    // kDefaultAnswerTimeoutMs.
    void SetAnswerTimeout(uint32_t ms) { m_answerTimeoutMs = ms; }
    uint32_t AnswerTimeout() const { return m_answerTimeoutMs; }
    // Ends a pending poll whose time-out has passed at nowTick (KxTickCount()
    // or a recording's clock), so that a silent line still counts it.
    void CheckAnswerTimeout(uint32_t nowTick);

    bool HasPoints();
    using PointReader = std::function<void(const std::vector<std::unique_ptr<PointBlock>>&)>;
    // Runs read over the point database with m_pointLock held, so that a
    // reader never sees a block half refreshed or freed. read may only look:
    // it must not call the engine, keep a block or wait.
    void ReadPoints(const PointReader& read) const;
    // The Data command's snapshot: copies from the last block to the first.
    std::vector<std::unique_ptr<PointBlock>> Snapshot();
    // The engine's calendar clock, which block refresh times are read from
    // (a replay's own while its capture plays).
    int64_t Now() const { return m_now(); }

    int32_t m_masterHandle = -1;
    int32_t m_slaveHandle = -1;
    int32_t m_serverHandle = -1;

    uint32_t m_pollTime = 0;
    uint8_t m_pollDevice = 0;
    uint8_t m_pollFunction = 0;
    uint16_t m_pollFirstPoint = 0;
    uint16_t m_pollQuantity = 0;

    // Every block in it is registered; a block is removed from the registry
    // before its unique_ptr lets it go.
    std::vector<std::unique_ptr<PointBlock>> m_pointDatabase;
    mutable std::mutex m_pointLock;  // mutable: ReadPoints reads under it

private:
    void PassOn(std::unique_ptr<MonitorMessage> message);
    void TellAvailability(int64_t time, uint16_t milliseconds);
    // Gives the points that the last response wrote into refreshed (its
    // values are in m_scratch) to every other block of the same device and
    // type that covers them: the registry answers a point from whichever
    // block comes first, and each must hold the line's latest value.
    // Refresh times stay their own. Called with m_pointLock held.
    void ShareWithOverlapping(const PointBlock& refreshed);
    int Mode() const;

    // Decodes the message and moves the statistics' transaction on.
    void Decode(MonitorMessage& message, bool valid);

    DeviceStatistics m_devices;
    PendingPoll m_pending;          // for decoding and statistics; apart from m_poll*
    bool m_pendingCounted = false;  // its no answer is counted already (time-out)
    uint32_t m_answerTimeoutMs = kDefaultAnswerTimeoutMs;

    std::vector<uint16_t> m_scratch;  // GetValues decodes here, then words go out atomically

    CTavrelDoc& m_doc;
    AppState& m_app;
    KxWindow* m_window;
    CalendarClock m_now;
    MessageSink m_sink;
    FrameObserver m_observer;
    PointObserver m_pointObserver;
    AvailabilityObserver m_availabilityObserver;
    bool m_shutDown = false;
};
