// Recording the line to pcapng files: a bounded queue and a writer thread in
// front of a file sink, so that the capture side never waits on the disk,
// with tcpdump-style rotation (-C size, -W count).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pcapng.h"

namespace capture {

// Rotation: a new file once the current one would pass maxBytes (0: never),
// at most fileCount files kept, the oldest overwritten (0: no limit).
struct Rotation {
    uint64_t maxBytes = 0;
    uint32_t fileCount = 0;
};

// The name of the index-th file of a recording (0 the first). Without
// rotation the path itself; with it the number goes before the extension,
// so that the files keep it: run.pcapng gives run0.pcapng, run1.pcapng...
// With a file count the number cycles through 0..count-1, padded to the
// width of count-1 (run00.pcapng...run15.pcapng for 16) so that names sort.
std::string RotatedName(const std::string& path, const Rotation& rotation, uint64_t index);

// Whether a block of nextBytes goes to a new file: the current one holds
// fileBytes of which some packets, and would pass the limit. A file always
// takes its first packet, however large.
bool ShouldRotate(const Rotation& rotation, uint64_t fileBytes, uint64_t packetsInFile,
                  size_t nextBytes);

// Where the bytes go. Called from the writer thread only.
class CaptureSink {
public:
    virtual ~CaptureSink();
    // Creates or empties the file; false with the reason.
    virtual bool Open(const std::string& path, std::string& error) = 0;
    // All the bytes or false with the reason; after a failure the file ends
    // with the last whole write, as far as the file system allows.
    virtual bool Write(std::span<const uint8_t> bytes, std::string& error) = 0;
    virtual void Close() = 0;
};

// The sink over POSIX files: write(2) of each batch, no buffering of its
// own, so that a killed run leaves every packet written before it in the file.
class FileSink : public CaptureSink {
public:
    ~FileSink() override;
    bool Open(const std::string& path, std::string& error) override;
    bool Write(std::span<const uint8_t> bytes, std::string& error) override;
    void Close() override;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
};

struct RecorderSettings {
    std::string path;
    int mode = MODE_RTU;
    Interface master;  // {TapName(port, Side::Master), LineDescription(mode, settings)}
    Interface slaves;
    Rotation rotation;
    size_t queueFrames = 4096;  // frames waiting for the writer; more are dropped
};

struct RecorderStatus {
    bool recording = false;  // false once stopped or failed
    uint64_t written = 0;    // frames in the files
    uint64_t dropped = 0;    // frames lost to a full queue
    uint64_t bytes = 0;      // bytes written, over all files
    std::string file;        // the file being written, or the last one
    std::string error;       // why the recording stopped, if it failed
};

class CaptureRecorder {
public:
    // Runs once, on the writer thread, when a write or an open fails; the
    // message names the file and the reason. It must not call Stop().
    using StopHandler = std::function<void(const std::string& message)>;

    explicit CaptureRecorder(RecorderSettings settings, std::unique_ptr<CaptureSink> sink = nullptr,
                             StopHandler onStop = {});
    // Writes what is queued, then closes.
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // Opens the first file and writes its header here, so that a path that
    // cannot be written fails at once; then starts the writer thread.
    bool Start(std::string& error);

    // Queues one frame (its first byte's time in microseconds since 1970,
    // at most FRAME_BUFFER_SIZE bytes kept). Never waits on the disk: with
    // the queue full the frame is dropped and counted. Does nothing unless
    // recording. Any thread.
    void Record(Side side, int64_t timeUs, const uint8_t* bytes, size_t count, bool checkOk);

    // Waits until every frame queued so far is written or the recording
    // has stopped.
    void Flush();
    // Writes what is queued and closes the file; the recorder stays stopped.
    void Stop();

    RecorderStatus Status() const;

private:
    struct Slot {
        int64_t timeUs;
        uint16_t count;
        Side side;
        bool checkOk;
        std::array<uint8_t, FRAME_BUFFER_SIZE> bytes;
    };

    void Run();
    bool OpenFile(uint64_t index, std::string& error);  // writer side
    void Fail(const std::string& message);
    bool WriteBatch(std::vector<uint8_t>& batch);

    RecorderSettings m_settings;
    std::unique_ptr<CaptureSink> m_sink;
    StopHandler m_onStop;
    std::vector<uint8_t> m_header;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // to the writer: frames or stop
    std::condition_variable m_done;  // from the writer: a batch is written
    std::vector<Slot> m_pending;     // guarded; capacity queueFrames
    bool m_recording = false;
    bool m_stopping = false;
    uint64_t m_queued = 0;    // frames accepted into m_pending, ever
    uint64_t m_finished = 0;  // of them, written or given up
    RecorderStatus m_status;  // guarded, but for recording

    // Writer thread only.
    uint64_t m_fileIndex = 0;
    uint64_t m_fileBytes = 0;
    uint64_t m_filePackets = 0;
    std::thread m_writer;
};

}  // namespace capture
