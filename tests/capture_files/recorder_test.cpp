// The recorder: frames reach the file in order, a stalled disk drops frames
// instead of stalling capture, a full disk stops the recording once and
// leaves a readable file, rotation names and keeps files as tcpdump does,
// and a killed run leaves every whole packet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "capture_recorder.h"
#include "line_capture.h"
#include "line_fixture.h"
#include "support/temp_dir.h"
#include "tshark.h"

using capfix::Bytes;
using capture::CaptureRecorder;
using capture::Rotation;
using capture::Side;

namespace {

// A sink in memory that can be held inside Write and told to fail.
struct SinkState {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes bytes;
    int writes = 0;
    int failAtWrite = -1;  // this write (0 the header) fails with ENOSPC
    bool hold = false;     // Write waits while set
    bool inWrite = false;
};

class MemorySink : public capture::CaptureSink {
public:
    explicit MemorySink(std::shared_ptr<SinkState> state) : m_state(std::move(state)) {}
    bool Open(const std::string&, std::string&) override { return true; }
    bool Write(std::span<const uint8_t> bytes, std::string& error) override {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->inWrite = true;
        m_state->changed.notify_all();
        m_state->changed.wait(lock, [&] { return !m_state->hold; });
        m_state->inWrite = false;
        if (m_state->writes++ == m_state->failAtWrite) {
            error = "memory: No space left on device";
            return false;
        }
        m_state->bytes.insert(m_state->bytes.end(), bytes.begin(), bytes.end());
        return true;
    }
    void Close() override {}

private:
    std::shared_ptr<SinkState> m_state;
};

capture::RecorderSettings Settings(const std::string& path, int mode = MODE_RTU) {
    capture::RecorderSettings s;
    s.path = path;
    s.mode = mode;
    s.master = capfix::Tap(1, Side::Master, mode);
    s.slaves = capfix::Tap(2, Side::Slaves, mode);
    return s;
}

// Frame i of a long run: alternating poll and answer, stamped i ms apart.
Bytes NthFrame(size_t i) {
    return testframes::Rtu(i % 2 == 0 ? testframes::ReadPoll(1, 3, uint16_t(i), 1)
                                      : testframes::RegisterResponse(1, 3, {uint16_t(i)}));
}
void RecordNth(CaptureRecorder& recorder, size_t i) {
    const Bytes f = NthFrame(i);
    recorder.Record(i % 2 ? Side::Slaves : Side::Master, 1'700'000'000'000'000 + int64_t(i) * 1000,
                    f.data(), f.size(), true);
}

std::vector<capture::Record> ReadFile(const std::filesystem::path& path,
                                      capture::ReadEnd* end = nullptr) {
    std::string error;
    auto reader = capture::OpenCaptureReader(path, error);
    EXPECT_TRUE(reader) << error;
    std::vector<capture::Record> out;
    if (!reader) return out;
    capture::Record r;
    while (reader->Next(r)) out.push_back(r);
    if (end) *end = reader->End();
    return out;
}

size_t IndexOf(const capture::Record& r) {
    return size_t((r.timeUs - 1'700'000'000'000'000) / 1000);
}

}  // namespace

TEST(Recorder, WritesEveryFrameInOrder) {
    tsupport::ScopedTempDir dir("tavrel-rec");
    const auto path = dir.Path() / "line.pcapng";
    {
        CaptureRecorder recorder(Settings(path));
        std::string error;
        ASSERT_TRUE(recorder.Start(error)) << error;
        for (size_t i = 0; i < 1000; ++i) RecordNth(recorder, i);
        recorder.Flush();
        const auto status = recorder.Status();
        EXPECT_TRUE(status.recording);
        EXPECT_EQ(status.written, 1000u);
        EXPECT_EQ(status.dropped, 0u);
        EXPECT_EQ(status.bytes, std::filesystem::file_size(path));
        EXPECT_EQ(status.file, path.string());
    }
    capture::ReadEnd end;
    const auto records = ReadFile(path, &end);
    EXPECT_EQ(end, capture::ReadEnd::Clean);
    ASSERT_EQ(records.size(), 1000u);
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(IndexOf(records[i]), i);
        ASSERT_EQ(records[i].bytes, NthFrame(i));
        ASSERT_EQ(records[i].side, i % 2 ? Side::Slaves : Side::Master);
    }
}

// The writer held inside a write: capture goes on, the queue fills, the
// rest is dropped and counted, and nothing queued is lost.
TEST(Recorder, AStalledDiskDropsFramesAndNeverStallsCapture) {
    auto state = std::make_shared<SinkState>();
    auto settings = Settings("mem");
    settings.queueFrames = 50;
    CaptureRecorder recorder(settings, std::make_unique<MemorySink>(state));
    std::string error;
    ASSERT_TRUE(recorder.Start(error)) << error;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->hold = true;
    }
    RecordNth(recorder, 0);
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->inWrite; });
    }
    for (size_t i = 1; i <= 55; ++i) RecordNth(recorder, i);  // returns with the writer still held
    EXPECT_EQ(recorder.Status().dropped, 5u);
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->hold = false;
    }
    state->changed.notify_all();
    recorder.Flush();
    EXPECT_EQ(recorder.Status().written, 51u);
    RecordNth(recorder, 56);
    recorder.Stop();
    const auto records = [&] {
        std::lock_guard<std::mutex> lock(state->mutex);
        capture::CaptureReader reader = capture::CaptureReader::FromBytes(state->bytes);
        std::vector<capture::Record> out;
        capture::Record r;
        while (reader.Next(r)) out.push_back(r);
        return out;
    }();
    ASSERT_EQ(records.size(), 52u);
    for (size_t i = 0; i < 51; ++i) EXPECT_EQ(IndexOf(records[i]), i);
    EXPECT_EQ(IndexOf(records[51]), 56u);
}

// A write that fails stops the recording once, with the reason; recording
// calls go on harmlessly and what was written still reads.
TEST(Recorder, AFullDiskStopsTheRecordingOnceAndCaptureGoesOn) {
    auto state = std::make_shared<SinkState>();
    state->failAtWrite = 2;  // header, one batch, then the disk is full
    std::atomic<int> stops{0};
    std::string message;
    std::mutex messageLock;
    CaptureRecorder recorder(Settings("mem"), std::make_unique<MemorySink>(state),
                             [&](const std::string& m) {
                                 std::lock_guard<std::mutex> lock(messageLock);
                                 message = m;
                                 ++stops;
                             });
    std::string error;
    ASSERT_TRUE(recorder.Start(error)) << error;
    RecordNth(recorder, 0);
    recorder.Flush();
    RecordNth(recorder, 1);
    recorder.Flush();  // returns: the recording stopped
    for (size_t i = 2; i < 100; ++i) RecordNth(recorder, i);
    recorder.Flush();
    const auto status = recorder.Status();
    EXPECT_FALSE(status.recording);
    EXPECT_EQ(status.written, 1u);
    EXPECT_EQ(status.dropped, 0u);  // not recording is not dropping
    // The reason alone: each front end says that the recording stopped.
    EXPECT_EQ(status.error, "memory: No space left on device");
    recorder.Stop();
    EXPECT_EQ(stops.load(), 1);
    {
        std::lock_guard<std::mutex> lock(messageLock);
        EXPECT_EQ(message, status.error);
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    capture::CaptureReader reader = capture::CaptureReader::FromBytes(state->bytes);
    capture::Record r;
    EXPECT_TRUE(reader.Next(r));
    EXPECT_FALSE(reader.Next(r));
    EXPECT_EQ(reader.End(), capture::ReadEnd::Clean);
}

// A replay recorded again: times at the ends of the range are held there,
// not wrapped round to the other end.
TEST(Recorder, TheEnginesObserverHoldsTimesAtTheEndsOfTheRange) {
    auto state = std::make_shared<SinkState>();
    CaptureRecorder recorder(Settings("mem"), std::make_unique<MemorySink>(state));
    std::string error;
    ASSERT_TRUE(recorder.Start(error)) << error;
    const auto observe = capture::RecordingObserver(recorder);
    MonitorMessage m;
    ASSERT_TRUE(m.Attach(0, testframes::Frame(NthFrame(0), 0), TimeBase{}));
    m.m_fromMaster = true;
    struct Case {
        int64_t seconds;
        int32_t milliseconds;
        int64_t timeUs;
    };
    constexpr int64_t kLast = INT64_MAX / 1'000'000;  // 9223372036854.775807 s
    const Case cases[] = {{kLast, 775, kLast * 1'000'000 + 775'000},
                          {kLast, 776, INT64_MAX},
                          {kLast + 1, 0, INT64_MAX}};
    for (const Case& c : cases) {
        m.m_time = c.seconds;
        m.m_milliseconds = c.milliseconds;
        observe(m, true);
    }
    recorder.Flush();
    std::lock_guard<std::mutex> lock(state->mutex);
    capture::CaptureReader reader = capture::CaptureReader::FromBytes(state->bytes);
    for (const Case& c : cases) {
        capture::Record r;
        ASSERT_TRUE(reader.Next(r));
        EXPECT_EQ(r.timeUs, c.timeUs) << c.seconds << "." << c.milliseconds;
    }
}

TEST(Recorder, AFileThatCannotBeWrittenFailsAtStart) {
    for (const char* path : {"/dev/full", "/nonexistent/dir/line.pcapng"}) {
        CaptureRecorder recorder(Settings(path));
        std::string error;
        EXPECT_FALSE(recorder.Start(error)) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_FALSE(recorder.Status().recording);
        RecordNth(recorder, 0);  // harmless
    }
}

// A real file on which the system refuses more bytes mid-run (a file size
// limit stands in for a full disk: the same short write, then an error):
// the file is cut back to its last whole packet and the process goes on.
TEST(Recorder, ARealWriteFailureLeavesTheFileEndingWithAWholePacket) {
    tsupport::ScopedTempDir dir("tavrel-rec");
    const auto path = dir.Path() / "line.pcapng";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3000, 3000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::atomic<int> stops{0};
        auto settings = Settings(path);
        settings.queueFrames = 8;
        CaptureRecorder recorder(settings, nullptr, [&](const std::string&) { ++stops; });
        std::string error;
        if (!recorder.Start(error)) _exit(10);
        for (size_t i = 0; i < 500; ++i) {
            RecordNth(recorder, i);
            recorder.Flush();  // small batches, so that one of them is cut short
        }
        const bool stopped = !recorder.Status().recording;
        recorder.Stop();
        _exit(stopped && stops.load() == 1 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    capture::ReadEnd end;
    const auto records = ReadFile(path, &end);
    EXPECT_EQ(end, capture::ReadEnd::Clean);
    EXPECT_GT(records.size(), 20u);
    EXPECT_LE(std::filesystem::file_size(path), 3000u);
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(IndexOf(records[i]), i);
    const auto run = capfix::Tshark(path, {"frame.number", "mbrtu.unit_id"});
    EXPECT_EQ(run.status, 0);  // no complaint of a cut packet
    EXPECT_EQ(run.rows.size(), records.size());
}

TEST(Rotation, NamesAsTcpdumpNumbersThem) {
    struct Case {
        const char* path;
        Rotation rotation;
        uint64_t index;
        const char* name;
    };
    const Case cases[] = {
        {"run.pcapng", {0, 0}, 7, "run.pcapng"},  // no rotation: the name itself
        {"run.pcapng", {1000, 0}, 0, "run0.pcapng"},
        {"run.pcapng", {1000, 0}, 12, "run12.pcapng"},
        {"/d/run.pcapng", {1000, 16}, 3, "/d/run03.pcapng"},
        {"/d/run.pcapng", {1000, 16}, 19, "/d/run03.pcapng"},  // the ring wraps
        {"/d/run.pcapng", {1000, 10}, 9, "/d/run9.pcapng"},
        {"/d/run", {1000, 3}, 4, "/d/run1"},
        {"/d.x/run", {1000, 0}, 2, "/d.x/run2"},  // a dot in a folder is no extension
        {"/d/.hidden", {1000, 0}, 2, "/d/.hidden2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture::RotatedName(c.path, c.rotation, c.index), c.name) << c.path;

    EXPECT_FALSE(capture::ShouldRotate({0, 0}, 1u << 30, 5, 100));
    EXPECT_FALSE(capture::ShouldRotate({1000, 0}, 900, 5, 100));
    EXPECT_TRUE(capture::ShouldRotate({1000, 0}, 901, 5, 100));
    EXPECT_FALSE(
        capture::ShouldRotate({1000, 0}, 200, 0, 5000));  // a file's first packet always goes in
}

TEST(Rotation, KeepsTheNewestFilesEachWholeAndWithinTheLimit) {
    for (const uint32_t count : {0u, 3u}) {
        SCOPED_TRACE(count);
        tsupport::ScopedTempDir dir("tavrel-rot");
        auto settings = Settings(dir.Path() / "run.pcapng");
        settings.rotation = {600, count};
        {
            CaptureRecorder recorder(settings);
            std::string error;
            ASSERT_TRUE(recorder.Start(error)) << error;
            for (size_t i = 0; i < 60; ++i) RecordNth(recorder, i);
        }
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            files.push_back(e.path());
        if (count != 0) {
            ASSERT_EQ(files.size(), 3u);
            for (const char* name : {"run0.pcapng", "run1.pcapng", "run2.pcapng"})
                EXPECT_TRUE(std::filesystem::exists(dir.Path() / name)) << name;
        } else {
            ASSERT_GT(files.size(), 3u);
        }
        // Every file whole and within the limit; their frames follow one another.
        std::vector<size_t> seen;
        for (const auto& f : files) {
            EXPECT_LE(std::filesystem::file_size(f), 600u) << f;
            capture::ReadEnd end;
            const auto records = ReadFile(f, &end);
            EXPECT_EQ(end, capture::ReadEnd::Clean) << f;
            EXPECT_FALSE(records.empty()) << f;
            for (const auto& r : records) seen.push_back(IndexOf(r));
        }
        std::sort(seen.begin(), seen.end());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 59u);
        for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1);
        if (count == 0) {
            EXPECT_EQ(seen.front(), 0u);
        }
    }
}

// A run killed while it writes: everything up to the last whole packet reads.
TEST(Recorder, AKilledRunLeavesEveryWholePacket) {
    tsupport::ScopedTempDir dir("tavrel-kill");
    const auto path = dir.Path() / "line.pcapng";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        CaptureRecorder recorder(Settings(path));
        std::string error;
        if (!recorder.Start(error)) _exit(10);
        // Paced so that the queue never fills: every frame is due in the file.
        for (size_t i = 0;; ++i) {
            RecordNth(recorder, i);
            if (i % 100 == 99) recorder.Flush();
            if (i == 2099 && write(ready[1], "r", 1) != 1) _exit(11);
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    capture::ReadEnd end;
    const auto records = ReadFile(path, &end);
    EXPECT_TRUE(end == capture::ReadEnd::Clean || end == capture::ReadEnd::Truncated);
    ASSERT_GE(records.size(), 2100u);
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(IndexOf(records[i]), i);
    const auto run = capfix::Tshark(path, {"frame.number", "mbrtu.unit_id"});
    EXPECT_EQ(run.rows.size(), records.size());
    for (const auto& row : run.rows) ASSERT_EQ(row.at(1), "1");
}
