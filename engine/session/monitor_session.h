// One monitoring run's engine side, the same for the window and the headless
// monitor: the queue the library posts into, the engine on its clock, the
// recorder of the line and the replay of a recording. The front end keeps
// its own loop: it waits on WakeFd(), calls TakePosted() and HandleNext(),
// calls Tick() once a second and, while ReplayRunning(), FeedReplay(); and it
// says what happened in its own way (a message box, a line on stderr).
// Everything here runs on the front end's thread; only the library's and
// the recorder's threads post into the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_recorder.h"
#include "capture_replay.h"
#include "event_queue.h"
#include "line_capture.h"
#include "monitor_engine.h"

class MonitorSession {
public:
    // Milliseconds, as the library's frame ticks (KxTickCount).
    using TickClock = std::function<uint32_t()>;
    struct Clocks {
        MonitorEngine::CalendarClock now;  // none: the system's calendar
        TickClock tick;                    // none: KxTickCount
    };

    // What HandleNext handled.
    enum class Posted {
        None,            // an engine message that asks nothing of the front end
        Frame,           // a frame went through the engine
        ServerFailed,    // the service port could not be bound
        CaptureStopped,  // the recording stopped on a failure (RecordingStatus says why)
    };

    // doc and app outlive the session. queue: where the library posts; none:
    // the session's own. A front end whose server thread may post after the
    // shutdown (it ends only with the library) passes one that is never
    // destroyed.
    MonitorSession(CTavrelDoc& doc, AppState& app, Clocks clocks = {}, EventQueue* queue = nullptr);
    // Shuts the engine down (serial, server, blocks), then stops a recording.
    ~MonitorSession();
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    // The engine's clock is the replay's (the second of its last frame fed)
    // from OpenReplay until StopReplay, even once it has finished, so that
    // what it left is not expired at once by the wall clock; else clocks.now.
    MonitorEngine& Engine() { return *m_engine; }
    const MonitorEngine& Engine() const { return *m_engine; }
    KxWindow* Window() { return m_queue.Window(); }
    // Readable while posted messages wait; -1 when the queue has none.
    int WakeFd() const { return m_queue.Fd(); }

    // Moves what was posted so far behind what is still waiting, in order.
    void TakePosted();
    // Handles the first waiting message; false when none waits. One at a
    // time, so that a front end that opens a modal loop on one (which may
    // call TakePosted again) keeps the order.
    bool HandleNext(Posted& what);
    // Shuts the engine down; a recording goes on until StopRecording.
    void Shutdown();

    // The once-a-second work: the stale timer and the answer time-out on
    // clocks.tick. Nothing while a replay's clock is the engine's: a replay
    // expires on its own clock, and its polls end with its frames.
    void Tick();

    // Records every frame the engine takes until StopRecording (a running
    // recording stops first); false with the reason when the file cannot be
    // written. A failure later stops it and posts CaptureStopped.
    bool StartRecording(const capture::RecorderSettings& settings, std::string& error);
    void StopRecording();
    bool Recording() const;
    // The last recording's status; a default one when none was started.
    capture::RecorderStatus RecordingStatus() const;
    bool HasRecorder() const { return m_recorder != nullptr; }
    void FlushRecording();

    // Opens files for a replay through the engine (see capture::Replayer);
    // false with the reason when one cannot be opened, and the replay before
    // stays. stopFd: readable when a wait for a FIFO's writer is to end (-1:
    // none). The document's mode is saved for StopReplay unless a replay
    // still owes it back.
    bool OpenReplay(const std::vector<std::string>& files, std::string& error, int stopFd = -1);
    // Feeds what is due by elapsedUs (see Replayer::Feed); -1 at the end,
    // when the saved mode is given back.
    int64_t FeedReplay(int64_t elapsedUs, int speed, size_t maxFrames);
    // Ends the replay: the mode back if the end did not give it yet, and the
    // wall clock is the engine's again.
    void StopReplay();
    bool HasReplay() const { return m_replayer != nullptr; }
    bool ReplayRunning() const { return m_replayer != nullptr && !m_replayer->Finished(); }
    const capture::Replayer* Replay() const { return m_replayer.get(); }

    // The counts (the message statistics and the device table) and since when
    // they run. The origin starts as the program's start (taken from clocks.now).
    const CountsOrigin& Origin() const { return m_origin; }
    // The line is connected: the counts start here if nothing was counted before.
    void NoteConnected();
    // Both counts back to zero now (the statistics dialog's Reset).
    void ResetCounts();
    // A capture file is shown: it gets counts of its own from zero, and the
    // line's are kept aside (once: a second capture starts afresh again).
    void BeginCaptureCounts(const std::string& file);
    // Back to the line: its counts, and their origin, as they were kept.
    void EndCaptureCounts();
    bool ShowsCaptureCounts() const { return m_lineCountsKept; }

private:
    void GiveModeBack();
    bool NothingCounted() const;

    CTavrelDoc& m_doc;
    AppState& m_app;
    MonitorEngine::CalendarClock m_now;
    TickClock m_tick;
    // Declared in this order so that the engine closes every connection
    // before the replay, the recorder (which posts) and the queue go.
    std::unique_ptr<EventQueue> m_ownQueue;
    EventQueue& m_queue;
    std::deque<PostedMessage> m_pending;  // taken from m_queue, not yet handled
    std::unique_ptr<capture::CaptureRecorder> m_recorder;
    std::unique_ptr<capture::Replayer> m_replayer;
    int32_t m_modeBeforeReplay = MODE_RTU;
    bool m_modeOwed = false;  // a replay has not given m_modeBeforeReplay back yet
    std::unique_ptr<MonitorEngine> m_engine;
    CountsOrigin m_origin;
    // The line's counts while a capture's are shown.
    bool m_lineCountsKept = false;
    MessageStatistics m_lineStats;
    DeviceStatistics m_lineDevices;
    CountsOrigin m_lineOrigin;
};
