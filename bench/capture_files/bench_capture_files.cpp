// bench_capture_files [TRANSACTIONS [KEEP_DIR]]
//   1. the encoder alone: ns per frame, RTU and ASCII;
//   2. the engine taking poll/answer pairs, without and with a recorder as
//      its frame observer (as both front ends record) writing to a file (in
//      /tmp): wall time of the engine's thread and CPU of the whole process
//      (the writer thread included), per frame;
//   3. the reader: frames per second from the file just written.
// With KEEP_DIR the recordings stay there (rtu.pcapng, ascii.pcapng), for
// timing a replay through the program.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_recorder.h"
#include "event_queue.h"
#include "frames.h"
#include "line_capture.h"
#include "monitor_engine.h"
#include "support/temp_dir.h"

using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

capture::RecorderSettings Settings(const std::string& path, int mode) {
    SerialSettings line{19200, 8, 2, 0, 0, 0, 0};
    capture::RecorderSettings s;
    s.path = path;
    s.mode = mode;
    s.master = {capture::TapName(1, capture::Side::Master), capture::LineDescription(mode, line)};
    s.slaves = {capture::TapName(2, capture::Side::Slaves), capture::LineDescription(mode, line)};
    return s;
}

void Encoder(int mode, long frames) {
    const Bytes poll = Encode(mode, ReadPoll(1, 3, 0, 10));
    const Bytes answer = Encode(mode, RegisterResponse(1, 3, std::vector<uint16_t>(10, 7)));
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    const auto start = Clock::now();
    size_t bytes = 0;
    for (long k = 0; k < frames; ++k) {
        out.clear();
        const bool master = k % 2 == 0;
        capture::AppendFrame(out, mode,
                             {master ? capture::Side::Master : capture::Side::Slaves, k * 1000,
                              master ? poll : answer, true});
        bytes += out.size();
    }
    const double s = Seconds(Clock::now() - start);
    std::printf("encoder %-5s %8.0f ns/frame  (%zu bytes a pair in the file)\n",
                mode == MODE_RTU ? "RTU" : "ASCII", 1e9 * s / static_cast<double>(frames),
                2 * bytes / static_cast<size_t>(frames));
}

// The engine's work on poll/answer pairs, recording each frame or not.
void Engine(int mode, long transactions, const std::string& path, bool record) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/bench.cfg");
    doc.m_mode = mode;
    EventQueue queue;
    MonitorEngine engine(doc, app, &queue);
    std::vector<Bytes> polls, answers;
    for (uint16_t b = 0; b < 50; ++b) {
        polls.push_back(Encode(mode, ReadPoll(1, 3, static_cast<uint16_t>(b * 10), 10)));
        answers.push_back(Encode(mode, RegisterResponse(1, 3, std::vector<uint16_t>(10, b))));
    }
    std::unique_ptr<capture::CaptureRecorder> recorder;
    if (record) {
        recorder = std::make_unique<capture::CaptureRecorder>(Settings(path, mode));
        std::string error;
        if (!recorder->Start(error)) {
            std::printf("cannot record: %s\n", error.c_str());
            std::exit(1);
        }
        engine.SetFrameObserver(capture::RecordingObserver(*recorder));
    }
    uint32_t tick = 1;
    Clock::duration waited{};
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    for (long k = 0; k < transactions; ++k) {
        const size_t b = static_cast<size_t>(k % 50);
        engine.HandleMessage(WM_MASTER_FRAME, 0, Frame(polls[b], tick));
        engine.HandleMessage(WM_SLAVE_FRAME, 0, Frame(answers[b], tick + 5));
        tick += 10;
        // Paced so that the queue is never the limit; the wait is not the
        // engine's cost (a line delivers far slower than this loop), so it is
        // taken out of the engine's wall time, not out of the CPU time.
        if (recorder && k % 1000 == 999) {
            const auto flushStart = Clock::now();
            recorder->Flush();
            waited += Clock::now() - flushStart;
        }
    }
    const double wall = Seconds(Clock::now() - start - waited);
    if (recorder) recorder->Stop();
    const double cpu = CpuSeconds() - cpu0;
    const double frames = 2.0 * static_cast<double>(transactions);
    std::printf("engine  %-5s %-14s %7.0f ns/frame on its thread, %7.0f ns/frame CPU (all threads)",
                mode == MODE_RTU ? "RTU" : "ASCII", record ? "recording" : "not recording",
                1e9 * wall / frames, 1e9 * cpu / frames);
    if (recorder) {
        const auto status = recorder->Status();
        std::printf(", %llu written, %llu dropped", static_cast<unsigned long long>(status.written),
                    static_cast<unsigned long long>(status.dropped));
    }
    std::printf("\n");
}

void Reader(const std::string& path) {
    std::string error;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    auto reader = capture::OpenCaptureReader(path, error);
    if (!reader) {
        std::printf("cannot read: %s\n", error.c_str());
        return;
    }
    capture::Record r;
    long n = 0;
    while (reader->Next(r)) ++n;
    const double s = Seconds(Clock::now() - start), cpu = CpuSeconds() - cpu0;
    std::printf(
        "reader  %ld frames (%.1f MB) in %.3f s: %.2f million frames/s, %.0f ns CPU/frame\n", n,
        static_cast<double>(std::filesystem::file_size(path)) / 1e6, s,
        static_cast<double>(n) / s / 1e6, 1e9 * cpu / static_cast<double>(n));
}

}  // namespace

int main(int argc, char** argv) {
    const long transactions = argc > 1 ? std::atol(argv[1]) : 500'000;
    tsupport::ScopedTempDir dir("bench-capture-files");
    for (const int mode : {MODE_RTU, MODE_ASCII}) Encoder(mode, 2 * transactions);
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        const std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2]) : dir.Path();
        const std::string path =
            (folder / (mode == MODE_RTU ? "rtu.pcapng" : "ascii.pcapng")).string();
        Engine(mode, transactions, path, false);
        Engine(mode, transactions, path, true);
        Reader(path);
    }
    return 0;
}
