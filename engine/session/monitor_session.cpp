/*
 * Runs a session around the engine: posted messages move from the queue into a local backlog and
 * reach the engine one at a time, while a recorder may observe its frames and a replayer may feed
 * it recorded ones. An open replayer also switches the engine's clock to the replay's second and
 * makes Tick do nothing. The document's mode and the line's counts are set aside once before a
 * replay or capture takes over, and a flag for each ensures they are given back once.
 */
#include "monitor_session.h"

#include <ctime>
#include <utility>

MonitorSession::MonitorSession(CTavrelDoc& doc, AppState& app, Clocks clocks, EventQueue* queue)
    : m_doc(doc),
      m_app(app),
      m_now(std::move(clocks.now)),
      m_tick(std::move(clocks.tick)),
      m_ownQueue(queue == nullptr ? std::make_unique<EventQueue>() : nullptr),
      m_queue(queue == nullptr ? *m_ownQueue : *queue) {
    // Both clocks are filled in before the engine is built, because its clock lambda and the
    // origin below call m_now, and calling an empty std::function throws.
    if (!m_now) m_now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    if (!m_tick) m_tick = [] { return KxTickCount(); };
    m_engine = std::make_unique<MonitorEngine>(doc, app, m_queue.Window(), [this] {
        return m_replayer != nullptr ? m_replayer->Second() : m_now();
    });
    m_origin.second = m_now();
}

MonitorSession::~MonitorSession() {
    m_engine->Shutdown();
    if (m_recorder) m_recorder->Stop();
}

void MonitorSession::TakePosted() {
    for (PostedMessage& posted : m_queue.TakeAll()) m_pending.push_back(std::move(posted));
}

bool MonitorSession::HandleNext(Posted& what) {
    if (m_pending.empty()) return false;
    // Taken off the backlog before it is handled, so a nested call made during the handling moves
    // on to the next message.
    PostedMessage posted = std::move(m_pending.front());
    m_pending.pop_front();
    // The recorder's message is the session's own: the engine never sees it.
    if (posted.message == capture::kCaptureStoppedMessage) {
        what = Posted::CaptureStopped;
        return true;
    }
    switch (m_engine->HandleMessage(posted.message, posted.wParam, std::move(posted.frame))) {
        case MonitorEngine::Event::Frame: what = Posted::Frame; break;
        case MonitorEngine::Event::ServerFailed: what = Posted::ServerFailed; break;
        case MonitorEngine::Event::None: what = Posted::None; break;
    }
    return true;
}

void MonitorSession::Shutdown() { m_engine->Shutdown(); }

void MonitorSession::Tick() {
    if (m_replayer != nullptr) return;
    m_engine->OnStaleTimer();
    // A poll on a silent line: no answer once its time-out has passed.
    m_engine->CheckAnswerTimeout(m_tick());
}

bool MonitorSession::StartRecording(const capture::RecorderSettings& settings, std::string& error) {
    StopRecording();
    // On the writer thread: only a post; the front end says why.
    auto recorder = std::make_unique<capture::CaptureRecorder>(
        settings, nullptr, [queue = &m_queue](const std::string&) {
            queue->Post(capture::kCaptureStoppedMessage, 0, 0);
        });
    if (!recorder->Start(error)) return false;
    // Replaced only after a successful start; on failure the previous recorder, already stopped,
    // stays and RecordingStatus still reports on it.
    m_recorder = std::move(recorder);
    m_engine->SetFrameObserver(capture::RecordingObserver(*m_recorder));
    return true;
}

void MonitorSession::StopRecording() {
    if (m_recorder == nullptr) return;
    // Detached before the stop, so that the engine hands no frame to a recorder that is closing.
    m_engine->SetFrameObserver({});
    m_recorder->Stop();
}

bool MonitorSession::Recording() const {
    return m_recorder != nullptr && m_recorder->Status().recording;
}

capture::RecorderStatus MonitorSession::RecordingStatus() const {
    return m_recorder != nullptr ? m_recorder->Status() : capture::RecorderStatus{};
}

void MonitorSession::FlushRecording() {
    if (m_recorder != nullptr) m_recorder->Flush();
}

bool MonitorSession::OpenReplay(const std::vector<std::string>& files, std::string& error,
                                int stopFd) {
    auto replayer = std::make_unique<capture::Replayer>(m_doc, m_app);
    replayer->SetStopFd(stopFd);
    if (!replayer->Open(files, error)) return false;
    // If an earlier replay has not given the mode back, m_doc.m_mode may be that replay's own, so
    // the value saved first is kept.
    if (!m_modeOwed) m_modeBeforeReplay = m_doc.m_mode;
    m_modeOwed = true;
    m_replayer = std::move(replayer);
    return true;
}

int64_t MonitorSession::FeedReplay(int64_t elapsedUs, int speed, size_t maxFrames) {
    if (m_replayer == nullptr) return -1;
    const int64_t due = m_replayer->Feed(*m_engine, elapsedUs, speed, maxFrames);
    if (due < 0) GiveModeBack();
    return due;
}

void MonitorSession::StopReplay() {
    GiveModeBack();
    m_replayer.reset();
}

void MonitorSession::GiveModeBack() {
    if (!m_modeOwed) return;
    m_doc.m_mode = m_modeBeforeReplay;
    m_modeOwed = false;
}

bool MonitorSession::NothingCounted() const {
    const MessageStatistics& s = m_app.m_stats;
    const LineCounts& line = m_engine->Devices().Line();
    return s.m_frameCount[0] == 0 && s.m_frameCount[1] == 0 && m_engine->Devices().Rows().empty() &&
           line.broadcasts == 0 && line.otherAddresses == 0 && line.checkErrors == 0;
}

void MonitorSession::NoteConnected() {
    // While a capture is shown, m_origin belongs to the capture and must not move. A reconnect
    // after anything was counted keeps the older origin, since the counts still include what came
    // before it.
    if (m_lineCountsKept || !NothingCounted()) return;
    m_origin = CountsOrigin{CountsOrigin::Kind::Connect, m_now(), {}};
}

void MonitorSession::ResetCounts() {
    m_app.m_stats.ResetStatistics();
    m_engine->ResetDevices();
    m_origin = CountsOrigin{CountsOrigin::Kind::Reset, m_now(), {}};
}

void MonitorSession::BeginCaptureCounts(const std::string& file) {
    if (!m_lineCountsKept) {
        m_lineStats = m_app.m_stats;
        m_lineOrigin = m_origin;
        // Emptied first because the swap hands this table to the engine and leaves the line's
        // table here. A second capture skips this block, or it would overwrite the line's counts
        // with the first capture's.
        m_lineDevices.Reset();
        m_engine->SwapDevices(m_lineDevices);
        m_lineCountsKept = true;
    }
    m_app.m_stats.ResetStatistics();
    m_engine->ResetDevices();
    m_origin = CountsOrigin{CountsOrigin::Kind::Capture, m_now(), file};
}

void MonitorSession::EndCaptureCounts() {
    if (!m_lineCountsKept) return;
    m_app.m_stats = m_lineStats;
    // The swap returns the line's table to the engine and leaves the capture's here, which the
    // reset then drops.
    m_engine->SwapDevices(m_lineDevices);
    m_lineDevices.Reset();
    m_origin = m_lineOrigin;
    m_lineCountsKept = false;
}
