#include "monitor_engine.h"

#include <algorithm>
#include <ctime>
#include <new>
#include <optional>
#include <utility>

namespace {

void AddResponseTime(MessageStatistics& stats, uint32_t t) {
    if (stats.m_quickestResponse == 0 || stats.m_quickestResponse > t) stats.m_quickestResponse = t;
    if (stats.m_longestResponse < t) stats.m_longestResponse = t;
    const double n = stats.m_timedResponses;
    stats.m_averageResponse =
        static_cast<float>((n * static_cast<double>(stats.m_averageResponse) + t) / (n + 1.0));
    ++stats.m_timedResponses;
}

}  // namespace

MonitorEngine::MonitorEngine(CTavrelDoc& doc, AppState& app, KxWindow* window, CalendarClock now)
    : m_doc(doc), m_app(app), m_window(window), m_now(std::move(now)) {
    if (!m_now) m_now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // The registry holds no more than this, and neither does the database:
    // appending then never reallocates or throws.
    m_pointDatabase.reserve(MAX_DATA_BLOCKS);
}

MonitorEngine::~MonitorEngine() { Shutdown(); }

int MonitorEngine::Mode() const { return m_doc.m_mode == MODE_RTU ? MODE_RTU : MODE_ASCII; }

MonitorEngine::ConnectResult MonitorEngine::Connect(bool openServer) {
    ConnectResult result;
    const auto mode = static_cast<uint16_t>(Mode());
    m_masterHandle =
        OpenConnection(m_window, m_doc.m_masterPortNumber, mode, kMasterTimerId, &m_doc.m_serial);
    m_slaveHandle =
        OpenConnection(m_window, m_doc.m_slavePortNumber, mode, kSlaveTimerId, &m_doc.m_serial);
    if (m_masterHandle == -1 || m_slaveHandle == -1) {
        result.masterFailed = m_masterHandle == -1;
        result.slaveFailed = m_slaveHandle == -1;
        OnDisconnect();
        return result;
    }
    result.serialOpened = true;
    EnableNotification(m_window, m_masterHandle, WM_MASTER_FRAME);
    EnableNotification(m_window, m_slaveHandle, WM_SLAVE_FRAME);
    m_pollTime = 0;
    // The device table's pending poll goes with it: both views start the line afresh.
    m_pending = PendingPoll{};
    m_pendingCounted = false;
    if (openServer && m_serverHandle == -1) result.serverFailed = !OpenServer();
    return result;
}

bool MonitorEngine::OpenServer() {
    if (m_serverHandle != -1) return true;
    // Asking for WM_MBAP_FAILED: a port that can't be bound must not pass as served.
    m_serverHandle = OpenTCPConnection(m_window, WM_MBAP_FAILED, m_doc.m_tcpPort);
    return m_serverHandle != -1;
}

void MonitorEngine::OnDisconnect() {
    if (m_masterHandle != -1) CloseConnection(m_masterHandle);
    m_masterHandle = -1;
    if (m_slaveHandle != -1) CloseConnection(m_slaveHandle);
    m_slaveHandle = -1;
}

void MonitorEngine::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    OnDisconnect();
    if (m_serverHandle != -1) CloseConnection(m_serverHandle);
    m_serverHandle = -1;
    std::lock_guard<std::mutex> lock(m_pointLock);
    for (const std::unique_ptr<PointBlock>& block : m_pointDatabase) {
        if (block->m_handle != 0) RemoveDataBlock(block->m_handle);
        block->m_handle = 0;
    }
    m_pointDatabase.clear();  // the server reads none of the arrays any more
}

MonitorEngine::Event MonitorEngine::HandleMessage(uint32_t message, uintptr_t wParam,
                                                  FramePtr frame) {
    switch (message) {
        case WM_MASTER_FRAME: OnMasterFrame(wParam, std::move(frame)); return Event::Frame;
        case WM_SLAVE_FRAME: OnSlaveFrame(wParam, std::move(frame)); return Event::Frame;
        case WM_MBAP_FAILED:
            // The library has closed the server already; the next Connect asks again.
            if (m_serverHandle == -1) return Event::None;
            m_serverHandle = -1;
            return Event::ServerFailed;
        default: return Event::None;
    }
}

intptr_t MonitorEngine::OnMasterFrame(uintptr_t wParam, FramePtr frame) {
    ++m_app.m_stats.m_frameCount[0];
    std::unique_ptr<MonitorMessage> message(new (std::nothrow) MonitorMessage);
    if (message == nullptr) return 0;  // the frame goes with it
    message->m_fromMaster = true;
    if (!message->Attach(wParam, std::move(frame), m_app.m_timeBase)) return 0;
    const int mode = Mode();
    const bool valid = message->IsValid(mode);
    if (m_observer) m_observer(*message, valid);
    Decode(*message, valid);
    if (valid) {
        m_pollTime = message->m_tickTime;
        m_pollDevice = message->GetDevice(mode);
        m_pollFunction = message->GetFunction(mode);
        if (m_pollFunction < 5) {
            m_pollFirstPoint = message->GetFirstPoint(mode);
            m_pollQuantity = message->GetQuantity(mode);
        }
    } else {
        ++m_app.m_stats.m_crcErrorCount[0];
        m_pollTime = 0;
    }
    const int64_t time = message->m_time;
    const auto milliseconds = static_cast<uint16_t>(message->m_milliseconds);
    PassOn(std::move(message));
    TellAvailability(time, milliseconds);
    return 0;
}

intptr_t MonitorEngine::OnSlaveFrame(uintptr_t wParam, FramePtr frame) {
    MessageStatistics& stats = m_app.m_stats;
    ++stats.m_frameCount[1];
    std::unique_ptr<MonitorMessage> message(new (std::nothrow) MonitorMessage);
    if (message == nullptr) {
        m_pollTime = 0;
        return 0;
    }
    message->m_fromMaster = false;
    if (!message->Attach(wParam, std::move(frame), m_app.m_timeBase)) return 0;
    const int mode = Mode();
    const bool valid = message->IsValid(mode);
    if (m_observer) m_observer(*message, valid);
    Decode(*message, valid);
    if (!valid) {
        ++stats.m_crcErrorCount[1];
    } else if (m_pollTime != 0 && message->GetDevice(mode) == m_pollDevice &&
               message->GetFunction(mode) == m_pollFunction) {
        ApplyResponse(*message);
        // Timed by the device table's rule: a late answer counts as no answer there, and a
        // response stamped before its poll has no time; both still pair and apply.
        const std::optional<uint32_t> t = ResponseTimeMs(m_pollTime, message->m_tickTime);
        if (t && !AnswerTooLate(*t, m_answerTimeoutMs)) AddResponseTime(stats, *t);
    }
    m_pollTime = 0;  // every slave frame ends the transaction
    const int64_t time = message->m_time;
    const auto milliseconds = static_cast<uint16_t>(message->m_milliseconds);
    PassOn(std::move(message));
    TellAvailability(time, milliseconds);
    return 0;
}

void MonitorEngine::ApplyResponse(const MonitorMessage& response) {
    // After teardown nothing may register again: nobody would remove it.
    if (m_shutDown) return;
    if (m_pollFunction < 1 || m_pollFunction > 4) return;
    const int mode = Mode();
    if (!response.HasResponseData(mode, m_pollFunction, m_pollQuantity)) return;

    if (m_scratch.size() < m_pollQuantity) m_scratch.resize(m_pollQuantity);
    response.GetValues(mode, m_pollFunction, m_pollQuantity, m_scratch.data());

    std::lock_guard<std::mutex> lock(m_pointLock);
    PointBlock* block = nullptr;
    for (const std::unique_ptr<PointBlock>& candidate : m_pointDatabase) {
        if (candidate->m_device == m_pollDevice && candidate->m_pointType == m_pollFunction &&
            candidate->m_firstPoint == m_pollFirstPoint &&
            candidate->m_pointCount == m_pollQuantity) {
            block = candidate.get();
            break;
        }
    }
    if (block == nullptr) {
        std::unique_ptr<PointBlock> fresh(new (std::nothrow) PointBlock(
            m_pollDevice, m_pollFunction, m_pollFirstPoint, m_pollQuantity));
        if (fresh == nullptr || !fresh->AllocateValues()) return;
        // Filled before it is published: a client never reads the zeros of
        // a new array, only values the slave reported.
        for (int32_t i = 0; i < fresh->m_pointCount; ++i) fresh->StoreValue(i, m_scratch[i]);
        fresh->m_handle = DefineDataBlock(m_pollDevice, m_pollFunction, m_pollFirstPoint,
                                          m_pollQuantity, fresh->m_values);
        if (fresh->m_handle == 0) return;  // registry full
        fresh->m_lastRefresh = m_now();
        m_pointDatabase.push_back(std::move(fresh));
        ShareWithOverlapping(*m_pointDatabase.back());
        if (m_pointObserver.refreshed) m_pointObserver.refreshed(*m_pointDatabase.back());
        return;
    }
    block->m_lastRefresh = m_now();
    for (int32_t i = 0; i < block->m_pointCount; ++i) block->StoreValue(i, m_scratch[i]);
    ShareWithOverlapping(*block);
    if (m_pointObserver.refreshed) m_pointObserver.refreshed(*block);
}

void MonitorEngine::ShareWithOverlapping(const PointBlock& refreshed) {
    // Ranges as the registry sees them, without 16-bit wrap-around.
    const int32_t first = refreshed.FirstPointNumber();
    const int32_t end = first + refreshed.m_pointCount;
    for (const std::unique_ptr<PointBlock>& other : m_pointDatabase) {
        if (other.get() == &refreshed || other->m_device != refreshed.m_device ||
            other->m_pointType != refreshed.m_pointType)
            continue;
        const int32_t otherFirst = other->FirstPointNumber();
        const int32_t lo = std::max(first, otherFirst);
        const int32_t hi = std::min(end, otherFirst + other->m_pointCount);
        for (int32_t point = lo; point < hi; ++point)
            other->StoreValue(point - otherFirst, m_scratch[static_cast<size_t>(point - first)]);
    }
}

void MonitorEngine::OnStaleTimer() {
    if (m_pointDatabase.empty()) return;
    const int64_t now = m_now();
    std::lock_guard<std::mutex> lock(m_pointLock);
    const int64_t staleSeconds = m_doc.m_staleSeconds;  // read anew at every event
    for (size_t i = m_pointDatabase.size(); i-- > 0;) {
        PointBlock& block = *m_pointDatabase[i];
        const int64_t age = now - block.m_lastRefresh;
        if (age > staleSeconds) {
            if (m_pointObserver.expired) m_pointObserver.expired(block);
            RemoveDataBlock(block.m_handle);
            block.m_handle = 0;
            // Freed only now: the server no longer reads the array.
            m_pointDatabase.erase(m_pointDatabase.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void MonitorEngine::Decode(MonitorMessage& message, bool valid) {
    const bool master = message.m_fromMaster;
    const FrameSide side = master ? FrameSide::Master : FrameSide::Slave;
    message.m_decoded =
        DecodeFrame(message.m_bytes, static_cast<size_t>(message.m_byteCount), Mode(), side,
                    master ? nullptr : &m_pending, message.m_tickTime, m_answerTimeoutMs);
    DecodedFrame& frame = message.m_decoded;
    frame.checkOk = valid;  // the engine's verdict, the one the counts use
    const bool open = m_pending.active && !m_pendingCounted;
    if (master) {
        // A poll after an unanswered one: that one got no answer.
        if (open) m_devices.AddNoAnswer(m_pending.device);
        m_devices.Add(frame);
        m_pending = PendingPoll{};
        m_pendingCounted = false;
        if (valid && !frame.broadcast) {
            m_pending.active = true;
            m_pending.device = frame.device;
            m_pending.function = frame.function;
            m_pending.address = frame.address;
            m_pending.quantity = frame.quantity;
            m_pending.tick = message.m_tickTime;
        }
        return;
    }
    if (!valid) {
        // A garbled answer fails the pending poll's transaction; outside one,
        // its address byte names no device for sure.
        if (open)
            m_devices.AddCheckError(m_pending.device);
        else
            m_devices.AddLineCheckError();
    } else if (frame.hasPoll) {
        const bool late = frame.outcome == TransactionOutcome::NoAnswer;
        // The check counts by the clock of now, a frame by its first byte: an answer that
        // began in time can be posted after the check counted it. It was answered after all.
        if (m_pendingCounted && !late) m_devices.WithdrawNoAnswer(m_pending.device);
        // A late answer counted as no answer already when its time-out passed.
        if (!(late && m_pendingCounted)) m_devices.Add(frame);
    } else if (open) {
        m_devices.AddNoAnswer(m_pending.device);  // some other device's or function's frame
    }
    m_pending.active = false;  // every slave frame ends the transaction
}

void MonitorEngine::CheckAnswerTimeout(uint32_t nowTick) {
    if (!m_pending.active || m_pendingCounted || m_answerTimeoutMs == 0) return;
    const std::optional<uint32_t> waited = ResponseTimeMs(m_pending.tick, nowTick);
    if (!waited || !AnswerTooLate(*waited, m_answerTimeoutMs)) return;
    m_devices.AddNoAnswer(m_pending.device);
    m_pendingCounted = true;  // still matched, so that a late answer decodes as such
    TellAvailability(m_now(), 0);
}

void MonitorEngine::TellAvailability(int64_t time, uint16_t milliseconds) {
    if (!m_devices.HasAvailabilityChanges()) return;
    // After the frame went on: a front end shows the change behind it.
    for (const AvailabilityChange& change : m_devices.TakeAvailabilityChanges())
        if (m_availabilityObserver) m_availabilityObserver({change, time, milliseconds});
}

bool MonitorEngine::HasPoints() {
    std::lock_guard<std::mutex> lock(m_pointLock);
    return !m_pointDatabase.empty();
}

void MonitorEngine::ReadPoints(const PointReader& read) const {
    std::lock_guard<std::mutex> lock(m_pointLock);
    read(m_pointDatabase);
}

std::vector<std::unique_ptr<PointBlock>> MonitorEngine::Snapshot() {
    std::vector<std::unique_ptr<PointBlock>> copies;
    std::lock_guard<std::mutex> lock(m_pointLock);
    copies.reserve(m_pointDatabase.size());
    for (size_t i = m_pointDatabase.size(); i-- > 0;) {
        std::unique_ptr<PointBlock> copy = m_pointDatabase[i]->Copy();
        if (copy != nullptr) copies.push_back(std::move(copy));
    }
    return copies;
}

void MonitorEngine::PassOn(std::unique_ptr<MonitorMessage> message) {
    if (m_sink) m_sink(std::move(message));
}
