// Recording wired to the engine: what a recording of the document's line is
// made of and the engine's frame observer that records. Shared by both front
// ends; the replay is in capture_replay.h.
#pragma once

#include <cstdint>
#include <string>

#include "capture_recorder.h"
#include "monitor_engine.h"
#include "tavrel_doc.h"

namespace capture {

// Posted to a front end's queue by the recorder's writer thread when the
// recording stops on a failure (its status then says why).
constexpr uint32_t kCaptureStoppedMessage = 1100;

// The settings of a recording of the document's line into path.
RecorderSettings SettingsFor(const CTavrelDoc& doc, const std::string& path, Rotation rotation);

// An engine observer that queues every frame into the recorder (which must
// outlive the engine's use of it).
MonitorEngine::FrameObserver RecordingObserver(CaptureRecorder& recorder);

}  // namespace capture
