/*
 * Turns recorded captures back into frames for a MonitorEngine, timed by the recording's stamps
 * instead of the wall clock. The option parsers and the clock arithmetic are free functions
 * without state. Replayer::Open must succeed first: it orders the sources and reads ahead to
 * settle the transmission mode. Feed then pulls one record at a time through Advance into m_next,
 * holds it there until it is due, and hands it on as a frame block. Sources are played strictly
 * forward, so one Replayer plays its set once.
 */
#include "capture_replay.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "frame_core.h"
#include "frame_ptr.h"

namespace capture {

namespace {

// Both bounds are inclusive. from_chars takes no leading blank or plus sign and reports overflow
// as an error; comparing at with end refuses a tail, so "10MB" fails instead of reading as 10.
std::optional<uint64_t> WholeNumber(std::string_view text, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < low || value > high)
        return std::nullopt;
    return value;
}

// Division in C++ truncates toward zero, so stamps before 1970 need a correction: -1500 / 1000 is
// -1 with a remainder, and taking one off gives -2.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Frames read at the start to tell the recording's mode.
constexpr size_t kModeLookahead = 64;

// The first frame's tick: the engine takes a poll stamped 0 for no poll at all.
constexpr uint32_t kTickOrigin = 1;

int64_t FloorSeconds(int64_t us) { return us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0); }

// Empty for an end that needs no mention, which ReaderReport takes as the sign to write no line.
std::string EndText(ReadEnd end) {
    switch (end) {
        case ReadEnd::Truncated: return "cut short";
        case ReadEnd::Damaged: return "damaged";
        case ReadEnd::Stopped: return "stopped while waiting for input";
        default: return "";
    }
}

}  // namespace

std::optional<uint64_t> ParseCaptureSize(std::string_view text) {
    const auto mb = WholeNumber(text, 1, 1'000'000);
    if (!mb) return std::nullopt;
    // At most 10^12, far inside 64 bits.
    return *mb * 1'000'000u;
}

std::optional<uint32_t> ParseCaptureFiles(std::string_view text) {
    const auto n = WholeNumber(text, 1, 100'000);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// Matches whole texts, so "2" and "01" are refused. Max comes back as a present 0: test the
// optional itself, not its value.
std::optional<int> ParseReplaySpeed(std::string_view text) {
    if (text == "max") return 0;
    if (text == "1") return 1;
    if (text == "10") return 10;
    return std::nullopt;
}

TimeBase ReplayTimeBase(int64_t firstUs) {
    // Flooring twice keeps the milliseconds within 0 to 999 before 1970 too: -1500 us is -2 ms,
    // giving second -1 and millisecond 998.
    const int64_t ms = FloorDiv(firstUs, 1000);
    TimeBase base;
    base.m_startTime = FloorDiv(ms, 1000);
    base.m_startMilliseconds = static_cast<int32_t>(ms - base.m_startTime * 1000);
    base.m_startTick = 0;
    return base;
}

// Stamps 1999 and 2000 us give tick 1 although they lie 1 us apart, because the base already shows
// the first as millisecond 1. The tick wraps after 2^32 ms, about 49.7 days.
uint32_t ReplayTick(int64_t firstUs, int64_t recordUs) {
    // Whole milliseconds of each, so that the difference adds up exactly;
    // wraps as the line's tick does.
    return static_cast<uint32_t>(
        static_cast<uint64_t>(FloorDiv(recordUs, 1000) - FloorDiv(firstUs, 1000)));
}

int64_t ReplayDueUs(int64_t firstUs, int64_t recordUs, int speed) {
    // This return also keeps the divisor below from being zero and the unsigned subtraction from
    // wrapping.
    if (speed <= 0 || recordUs <= firstUs) return 0;
    // Unsigned: the span between any two stamps fits, and is held at the limit.
    const uint64_t span = (static_cast<uint64_t>(recordUs) - static_cast<uint64_t>(firstUs)) /
                          static_cast<uint64_t>(speed);
    return span > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(span);
}

// A frame that states its mode adds nothing to the looks. One that neither looks ASCII nor passes
// the RTU check casts no vote.
void ModeTally::Count(const Record& record) {
    if (record.mode != LineMode::Unknown) {
        ++(record.mode == LineMode::Ascii ? m_statedAscii : m_statedRtu);
        return;
    }
    if (record.ascii)
        ++m_lookAscii;
    else if (ChecksAsRtu(record.bytes))
        ++m_lookRtu;
}

bool ModeTally::Ascii() const {
    // One stated frame outweighs any number of looks: 1 stated RTU against 50 that look ASCII
    // gives RTU.
    if (m_statedRtu + m_statedAscii != 0) return m_statedAscii > m_statedRtu;
    return m_lookAscii > m_lookRtu;
}

std::vector<std::string> ReplayFiles(const std::string& path, std::vector<std::string>* gaps) {
    namespace fs = std::filesystem;
    // With the error_code overloads a missing or unreadable directory yields an empty list instead
    // of an exception.
    std::error_code ec;
    if (fs::exists(path, ec)) return {path};
    const fs::path whole(path);
    const std::string stem = whole.stem().string(), ext = whole.extension().string();
    // A bare file name has an empty parent, which cannot be listed; its set is looked up in "."
    // instead.
    const fs::path dir = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
    std::vector<std::string> files;
    std::vector<std::pair<uint64_t, std::string>> numbers;  // value and digits
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test comes first: it leaves at least one character for the number and keeps
        // stem and extension from overlapping in a short name.
        if (name.size() <= stem.size() + ext.size() || name.rfind(stem, 0) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string number = name.substr(stem.size(), name.size() - stem.size() - ext.size());
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        files.push_back((dir / name).string());
        // 18 digits stay below 10^18, so stoull cannot throw. A file with a longer number is still
        // played but takes no part in the gap search.
        if (number.size() <= 18) numbers.emplace_back(std::stoull(number), number);
    }
    // Text order puts run10 before run2 where numbers are not padded; Open settles the playing
    // order by time.
    std::sort(files.begin(), files.end());
    if (gaps != nullptr) {
        // Numbers missing between the lowest and the highest: a file lost
        // from the middle of the recording (the oldest ones may be gone).
        std::sort(numbers.begin(), numbers.end());
        // Pads to the digits of the file below the gap, so between run0007 and run0009 the missing
        // one is run0008.
        const auto name = [&](uint64_t n, size_t width) {
            std::string digits = std::to_string(n);
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
            return (dir / (stem + digits + ext)).string();
        };
        for (size_t k = 1; k < numbers.size(); ++k) {
            const auto& [low, lowDigits] = numbers[k - 1];
            const uint64_t high = numbers[k].first;
            // Skips neighbours and also equal values, such as run1 beside run01.
            if (high <= low + 1) continue;
            const size_t width = lowDigits.size();
            gaps->push_back(high == low + 2
                                ? name(low + 1, width)
                                : name(low + 1, width) + " to " + name(high - 1, width));
        }
    }
    return files;
}

std::string Replayer::ReaderReport(const std::string& path, const CaptureReader& r) {
    std::string report;
    const std::string end = EndText(r.End());
    if (!end.empty())
        report += path + ": " + end + (r.Error().empty() ? "" : ": " + r.Error()) + "\n";
    if (r.Skipped() > 0)
        report +=
            path + ": " + std::to_string(r.Skipped()) + " packets skipped (no Modbus frame)\n";
    if (r.Cut() > 0)
        report += path + ": " + std::to_string(r.Cut()) + " packets longer than " +
                  std::to_string(FRAME_BUFFER_SIZE) + " bytes, kept as their first " +
                  std::to_string(FRAME_BUFFER_SIZE - 1) + " bytes and the last\n";
    if (r.BadTimes() > 0)
        report +=
            path + ": " + std::to_string(r.BadTimes()) + " packets skipped (a time out of range)\n";
    return report;
}

bool Replayer::Open(const std::vector<std::string>& paths, std::string& error) {
    if (paths.empty()) {
        error = "no such file";
        return false;
    }
    // Each file is opened for its first frame's time and closed again: only
    // the one being played stays open, so that a set may hold more files
    // than the process may open. A lone file stays open (it may be a FIFO).
    const bool lone = paths.size() == 1;
    for (const std::string& path : paths) {
        Source source;
        source.path = path;
        source.reader = OpenCaptureReader(path, error, m_stopFd);
        if (source.reader == nullptr) return false;
        // A file without a frame is kept as a source, so that Advance still reaches its end and
        // its report.
        if (Record first; source.reader->Next(first)) {
            source.hasFrames = true;
            source.firstUs = first.timeUs;
            // A stream cannot be read twice, so the record just taken is saved. In a set the file
            // is reopened later and yields it again.
            if (lone) source.ahead.push_back(std::move(first));
        }
        if (!lone) source.reader.reset();
        m_sources.push_back(std::move(source));
    }
    // A file without frames still goes into the end report; it sorts last.
    std::stable_sort(m_sources.begin(), m_sources.end(), [](const Source& a, const Source& b) {
        if (a.hasFrames != b.hasFrames) return a.hasFrames;
        return a.hasFrames && a.firstUs < b.firstUs;
    });
    Source& first = m_sources.front();
    if (first.reader == nullptr && !(first.reader = OpenCaptureReader(first.path, error, m_stopFd)))
        return false;
    // On a stream this waits until 64 frames have come, or its end or the stop.
    for (Record r; first.ahead.size() < kModeLookahead && first.reader->Next(r);)
        first.ahead.push_back(std::move(r));
    // Counted here once; Advance counts just the records it reads itself, not those it takes from
    // ahead.
    for (const Record& r : first.ahead) m_mode.Count(r);
    return true;
}

bool Replayer::Advance() {
    for (; m_current < m_sources.size(); ++m_current) {
        Source& source = m_sources[m_current];
        if (!source.ahead.empty()) {
            m_next = std::move(source.ahead.front());
            source.ahead.pop_front();
            return true;
        }
        if (source.done) continue;
        // No reader yet: a file of a set whose turn has just come.
        if (source.reader == nullptr) {
            std::string why;
            source.reader = OpenCaptureReader(source.path, why, m_stopFd);
            // A file that has gone since Open costs its own frames; the reason goes into the end
            // report and the next source plays.
            if (source.reader == nullptr) {
                source.report = why + "\n";
                source.done = true;
                continue;
            }
        }
        if (source.reader->Next(m_next)) {
            m_mode.Count(m_next);
            return true;
        }
        // The report reads the reader's counters, so it must be made before the reader is
        // released.
        source.report = ReaderReport(source.path, *source.reader);
        source.reader.reset();
        source.done = true;
    }
    return false;
}

int64_t Replayer::Feed(MonitorEngine& engine, int64_t elapsedUs, int speed, size_t maxFrames) {
    for (size_t fed = 0; fed < maxFrames; ++fed) {
        // A record not yet due stays in m_next between calls, and m_haveNext keeps Advance from
        // overwriting it.
        if (!m_haveNext && !(m_haveNext = Advance())) {
            m_finished = true;
            return -1;
        }
        // The base must stand before the first block reaches the engine. The origin is added to
        // base and block alike and cancels out: a frame 250 ms in carries tick 251 against a start
        // tick of 1.
        if (!m_started) {
            m_started = true;
            m_firstUs = m_next.timeUs;
            m_app.m_timeBase = ReplayTimeBase(m_firstUs);
            m_app.m_timeBase.m_startTick += kTickOrigin;
            m_second = FloorSeconds(m_firstUs);
        }
        const int64_t due = ReplayDueUs(m_firstUs, m_next.timeUs, speed);
        if (due > elapsedUs) return due;
        m_haveNext = false;
        // The recording's clock: values expire as they did on the line,
        // checked before the frame that starts the new second refreshes any.
        if (const int64_t second = FloorSeconds(m_next.timeUs); second > m_second) {
            m_second = second;
            engine.OnStaleTimer();
        }
        // Set again for each frame, since the majority may shift as more frames are counted.
        m_doc.m_mode = m_mode.Ascii() ? MODE_ASCII : MODE_RTU;
        const auto count = static_cast<int32_t>(std::min<size_t>(m_next.bytes.size(), INT32_MAX));
        FramePtr block(kx::frame::MakeFrameBlock(
            m_next.bytes.data(), count, ReplayTick(m_firstUs, m_next.timeUs) + kTickOrigin));
        if (block == nullptr) continue;  // an empty record
        ++m_frames;
        if (m_next.side == Side::Slaves)
            engine.OnSlaveFrame(0, std::move(block));
        else
            engine.OnMasterFrame(0, std::move(block));
    }
    // The frame limit was reached: returning the time passed in tells the caller that more may be
    // due at once.
    return elapsedUs;
}

std::string Replayer::EndReport() const {
    std::string report;
    for (const Source& source : m_sources) report += source.report;
    return report;
}

}  // namespace capture
