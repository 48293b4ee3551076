#include "capture_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace capture {

std::string RotatedName(const std::string& path, const Rotation& rotation, uint64_t index) {
    if (rotation.maxBytes == 0) return path;
    std::string number;
    if (rotation.fileCount != 0) {
        index %= rotation.fileCount;
        const size_t width = std::to_string(rotation.fileCount - 1).size();
        number = std::to_string(index);
        number.insert(0, width - number.size(), '0');
    } else {
        number = std::to_string(index);
    }
    // The extension is what follows the last dot of the file name proper.
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!hasExtension) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

bool ShouldRotate(const Rotation& rotation, uint64_t fileBytes, uint64_t packetsInFile,
                  size_t nextBytes) {
    return rotation.maxBytes != 0 && packetsInFile != 0 &&
           fileBytes + nextBytes > rotation.maxBytes;
}

CaptureSink::~CaptureSink() = default;

FileSink::~FileSink() { Close(); }

bool FileSink::Open(const std::string& path, std::string& error) {
    Close();
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    m_path = path;
    m_size = 0;
    return true;
}

bool FileSink::Write(std::span<const uint8_t> bytes, std::string& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = m_path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            // Back to the last whole write, so that no half packet stays at the end.
            if (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
                // a device such as /dev/full has no size to cut back to
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_size += bytes.size();
    return true;
}

void FileSink::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

CaptureRecorder::CaptureRecorder(RecorderSettings settings, std::unique_ptr<CaptureSink> sink,
                                 StopHandler onStop)
    : m_settings(std::move(settings)),
      m_sink(sink ? std::move(sink) : std::make_unique<FileSink>()),
      m_onStop(std::move(onStop)) {
    if (m_settings.queueFrames == 0) m_settings.queueFrames = 1;
    m_header = FileHeader(m_settings.master, m_settings.slaves);
}

CaptureRecorder::~CaptureRecorder() { Stop(); }

bool CaptureRecorder::OpenFile(uint64_t index, std::string& error) {
    const std::string name = RotatedName(m_settings.path, m_settings.rotation, index);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status.file = name;
    }
    if (!m_sink->Open(name, error)) return false;
    m_fileIndex = index;
    m_fileBytes = 0;
    m_filePackets = 0;
    if (!m_sink->Write(m_header, error)) return false;
    m_fileBytes = m_header.size();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status.bytes += m_header.size();
    return true;
}

bool CaptureRecorder::Start(std::string& error) {
    if (m_writer.joinable() || m_stopping) {
        error = "the recording has already run";
        return false;
    }
    if (!OpenFile(0, error)) {
        m_sink->Close();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status.error = error;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.reserve(m_settings.queueFrames);
        m_recording = true;
        m_status.recording = true;
    }
    m_writer = std::thread([this] { Run(); });
    return true;
}

void CaptureRecorder::Record(Side side, int64_t timeUs, const uint8_t* bytes, size_t count,
                             bool checkOk) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_recording) return;
    if (m_pending.size() >= m_settings.queueFrames) {
        ++m_status.dropped;
        return;
    }
    if (count > FRAME_BUFFER_SIZE) count = FRAME_BUFFER_SIZE;
    m_pending.emplace_back();
    Slot& slot = m_pending.back();
    slot.timeUs = timeUs;
    slot.count = static_cast<uint16_t>(count);
    slot.side = side;
    slot.checkOk = checkOk;
    if (count != 0) std::memcpy(slot.bytes.data(), bytes, count);
    ++m_queued;
    const bool first = m_pending.size() == 1;
    lock.unlock();
    if (first) m_wake.notify_one();
}

void CaptureRecorder::Fail(const std::string& message) {
    m_sink->Close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recording = false;
        m_status.recording = false;
        m_status.error = message;
        m_finished = m_queued;  // what is still queued is given up
        m_pending.clear();
    }
    m_done.notify_all();
    if (m_onStop) m_onStop(message);
}

bool CaptureRecorder::WriteBatch(std::vector<uint8_t>& batch) {
    if (batch.empty()) return true;
    std::string error;
    if (!m_sink->Write(batch, error)) {
        Fail(error);
        return false;
    }
    m_fileBytes += batch.size();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status.bytes += batch.size();
    }
    batch.clear();
    return true;
}

void CaptureRecorder::Run() {
    std::vector<Slot> taken;
    taken.reserve(m_settings.queueFrames);
    std::vector<uint8_t> batch, block;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_pending.empty() || m_stopping; });
            if (m_pending.empty()) break;  // stopping with nothing left
            taken.swap(m_pending);
        }
        uint64_t framesInBatch = 0, framesDone = 0;
        bool ok = true;
        for (const Slot& slot : taken) {
            block.clear();
            Frame frame;
            frame.side = slot.side;
            frame.timeUs = slot.timeUs;
            frame.bytes = std::span<const uint8_t>(slot.bytes.data(), slot.count);
            frame.checkOk = slot.checkOk;
            AppendFrame(block, m_settings.mode, frame);
            if (ShouldRotate(m_settings.rotation, m_fileBytes + batch.size(), m_filePackets,
                             block.size())) {
                if (!(ok = WriteBatch(batch))) break;
                framesDone += framesInBatch;
                framesInBatch = 0;
                m_sink->Close();
                std::string error;
                if (!OpenFile(m_fileIndex + 1, error)) {
                    Fail(error);
                    ok = false;
                    break;
                }
            }
            batch.insert(batch.end(), block.begin(), block.end());
            ++m_filePackets;
            ++framesInBatch;
        }
        if (ok && (ok = WriteBatch(batch))) framesDone += framesInBatch;
        taken.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status.written += framesDone;
            if (ok) m_finished += framesDone;
        }
        m_done.notify_all();
        if (!ok) return;
    }
    m_sink->Close();
}

void CaptureRecorder::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_queued;
    m_done.wait(lock, [&] { return m_finished >= target || !m_recording; });
}

void CaptureRecorder::Stop() {
    {
        // What is queued is still written; nothing more is taken.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_recording = false;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = false;
    m_status.recording = false;
}

RecorderStatus CaptureRecorder::Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

}  // namespace capture
