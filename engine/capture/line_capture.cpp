/*
 * Builds a recorder's settings from the document and an observer that turns the engine's messages
 * into recorder entries, with times in microseconds.
 */
#include "line_capture.h"

namespace capture {

RecorderSettings SettingsFor(const CTavrelDoc& doc, const std::string& path, Rotation rotation) {
    RecorderSettings settings;
    settings.path = path;
    // Any mode other than MODE_RTU is recorded as ASCII, in the settings and in the line's
    // description alike.
    settings.mode = doc.m_mode == MODE_RTU ? MODE_RTU : MODE_ASCII;
    const std::string line = LineDescription(settings.mode, doc.m_serial);
    settings.master = {TapName(doc.m_masterPortNumber, Side::Master), line};
    settings.slaves = {TapName(doc.m_slavePortNumber, Side::Slaves), line};
    settings.rotation = rotation;
    return settings;
}

MonitorEngine::FrameObserver RecordingObserver(CaptureRecorder& recorder) {
    // Holds a reference, not a copy; the seconds and milliseconds are joined here, 5 s and 20 ms
    // giving 5020000.
    return [&recorder](const MonitorMessage& m, bool checkOk) {
        // A replayed time at the edge of the range is held there.
        int64_t timeUs = 0;
        if (__builtin_mul_overflow(m.m_time, int64_t{1'000'000}, &timeUs) ||
            __builtin_add_overflow(timeUs, int64_t{m.m_milliseconds} * 1000, &timeUs))
            timeUs = m.m_time < 0 ? INT64_MIN : INT64_MAX;
        recorder.Record(m.m_fromMaster ? Side::Master : Side::Slaves, timeUs, m.m_bytes,
                        static_cast<size_t>(m.m_byteCount), checkOk);
    };
}

}  // namespace capture
