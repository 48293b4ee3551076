// Replaying a capture through the engine: the options' values and the
// recording's clock as pure functions, and the replay of recorded files
// through an engine on the recording's own clock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "monitor_engine.h"
#include "monitor_message.h"
#include "pcapng.h"
#include "tavrel_doc.h"

namespace capture {

// --capture-size MB: a whole number of millions of bytes, as tcpdump's -C,
// 1 to 1000000; the limit in bytes.
std::optional<uint64_t> ParseCaptureSize(std::string_view text);
// --capture-files N: 1 to 100000.
std::optional<uint32_t> ParseCaptureFiles(std::string_view text);
// --speed 1|10|max: the factor, 0 for max.
std::optional<int> ParseReplaySpeed(std::string_view text);

// The time base that makes a frame block stamped ReplayTick(firstUs, t)
// show the time t (to the millisecond) once the engine attaches it.
TimeBase ReplayTimeBase(int64_t firstUs);
uint32_t ReplayTick(int64_t firstUs, int64_t recordUs);

// When a record is due, in microseconds of wall time after the replay's
// start: the recording's own spacing divided by the speed, at most
// INT64_MAX; 0 at max (and for a record stamped before the first).
int64_t ReplayDueUs(int64_t firstUs, int64_t recordUs, int speed);

// The files a replay of path reads: path itself when it exists, else the
// rotated set that a recording into path made (path's stem, a number, its
// extension: run0.pcapng, run1.pcapng...), in name order. Empty: none.
// With gaps, each run of numbers missing between the lowest and the highest
// goes there, named as the set names its files: "dir/run2.pcapng", or
// "dir/run2.pcapng to dir/run5.pcapng".
std::vector<std::string> ReplayFiles(const std::string& path,
                                     std::vector<std::string>* gaps = nullptr);

// A replay's transmission mode, from the frames read so far: what the file
// states, by majority; where it states nothing, how the frames look
// (LooksAscii counts as ASCII, ChecksAsRtu as RTU), by majority, RTU on a
// tie. No single frame decides.
class ModeTally {
public:
    void Count(const Record& record);
    bool Ascii() const;

private:
    uint64_t m_statedRtu = 0;
    uint64_t m_statedAscii = 0;
    uint64_t m_lookRtu = 0;
    uint64_t m_lookAscii = 0;
};

// Feeds recorded frames to an engine as the line did. The engine's clock is
// to be Second(), the recording's second of the last frame fed, so that
// stale-data expiry follows the recording: Feed runs the engine's stale
// timer once whenever a frame starts a later second.
class Replayer {
public:
    Replayer(CTavrelDoc& doc, AppState& app) : m_doc(doc), m_app(app) {}

    // A descriptor that turns readable when the replay is to stop: a FIFO or
    // a pipe waits for its writer together with it (see OpenCaptureReader).
    // Before Open; -1, the default, for none.
    void SetStopFd(int fd) { m_stopFd = fd; }

    // Opens the files and orders them by their first frame's time; false with
    // the reason when one cannot be opened. Only the file being played stays
    // open. The transmission mode is the recording's (see ModeTally), told
    // from the first frames before any is fed, so that a cut frame at the
    // start (which reads as plain bytes) is still taken as ASCII characters
    // in an ASCII recording.
    bool Open(const std::vector<std::string>& paths, std::string& error);

    // Feeds every frame due by elapsedUs (wall time since the replay began)
    // at speed (0: max, every frame is due at once), at most maxFrames of
    // them. Returns the elapsed time at which the next frame is due, or -1
    // once every file has been read.
    int64_t Feed(MonitorEngine& engine, int64_t elapsedUs, int speed, size_t maxFrames);

    bool Finished() const { return m_finished; }
    int64_t Second() const { return m_second; }
    uint64_t Frames() const { return m_frames; }
    // After the end: how each file ended, one line each when one did not end
    // cleanly, skipped or cut packets ("run1.pcapng: cut short: ..."), or
    // could not be opened again; else empty.
    std::string EndReport() const;

private:
    struct Source {
        std::string path;
        std::unique_ptr<CaptureReader> reader;  // while its frames are read
        std::deque<Record> ahead;               // read, not fed yet
        bool hasFrames = false;
        int64_t firstUs = 0;
        bool done = false;   // read to its end
        std::string report;  // its lines of the end report, once done
    };
    bool Advance();  // m_next holds the next record; false at the end
    static std::string ReaderReport(const std::string& path, const CaptureReader& reader);

    CTavrelDoc& m_doc;
    AppState& m_app;
    int m_stopFd = -1;
    std::vector<Source> m_sources;
    size_t m_current = 0;
    bool m_haveNext = false;
    bool m_started = false;
    Record m_next;
    int64_t m_firstUs = 0;
    int64_t m_second = 0;
    ModeTally m_mode;
    uint64_t m_frames = 0;
    bool m_finished = false;
};

}  // namespace capture
