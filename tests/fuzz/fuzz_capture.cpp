// Capture files for replay come from anywhere: the reader must stop cleanly
// on any bytes, give only frames it can stand behind, and what it gives must
// survive being recorded again. The replay's clock takes any stamps it gives.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture_replay.h"
#include "pcapng.h"

namespace {

// The clock of a replay whose first frame was stamped firstUs.
void CheckReplayClock(int64_t firstUs, int64_t recordUs) {
    const int64_t atOne = capture::ReplayDueUs(firstUs, recordUs, 1);
    const int64_t atTen = capture::ReplayDueUs(firstUs, recordUs, 10);
    if (atOne < 0 || atTen < 0 || atTen > atOne || (recordUs > firstUs) != (atOne > 0))
        std::abort();
    if (capture::ReplayDueUs(firstUs, recordUs, 0) != 0) std::abort();
    const TimeBase base = capture::ReplayTimeBase(recordUs);
    if (base.m_startMilliseconds < 0 || base.m_startMilliseconds > 999) std::abort();
    static_cast<void>(capture::ReplayTick(firstUs, recordUs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    capture::CaptureReader reader = capture::CaptureReader::FromBytes({data, size});
    capture::Record record;
    size_t count = 0;
    int64_t firstUs = 0;
    while (reader.Next(record)) {
        if (record.bytes.empty() || record.bytes.size() > FRAME_BUFFER_SIZE) std::abort();
        if (record.side == capture::Side::Unknown)
            std::abort();                  // guessed when the file does not tell
        if (++count > size) std::abort();  // every frame costs bytes of the file
        if (count == 1) firstUs = record.timeUs;
        CheckReplayClock(firstUs, record.timeUs);

        // Recorded again as RTU, it reads back the same.
        if (record.ascii || record.timeUs < 0) continue;
        const capture::Interface tap{"t", ""};
        std::vector<uint8_t> file = capture::FileHeader(tap, tap);
        capture::AppendFrame(file, MODE_RTU,
                             {record.side, record.timeUs, record.bytes, !record.checkFailed});
        capture::CaptureReader again = capture::CaptureReader::FromBytes(file);
        capture::Record back;
        if (!again.Next(back) || back.bytes != record.bytes || back.side != record.side ||
            back.timeUs != record.timeUs || back.checkFailed != record.checkFailed)
            std::abort();
        if (again.Next(back) || again.End() != capture::ReadEnd::Clean) std::abort();
    }
    if (reader.End() == capture::ReadEnd::None) std::abort();
    return 0;
}
