// bench_decode [ROUNDS]
//   The cost per frame of DecodeFrame, DecodedText and FrameJson beside the
//   message line (FormatLine) that every frame gets already, for a mix of
//   polls, writes, exceptions and the longest read response, RTU and ASCII;
//   and the share of one core at the 38400-baud line's most frames on both
//   ports. Then the memory of the per-device statistics.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_stats.h"
#include "frame_decode.h"
#include "frames.h"

using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

// The most frames a 38400-baud line carries on one side: the shortest frame
// (an exception, 5 bytes) and the 3.5-character silence, 11 bits a character.
constexpr double kFramesPerSecondPerSide = 38400.0 / 11.0 / (5 + 3.5);

struct Sample {
    std::unique_ptr<MonitorMessage> message;
    Bytes bytes;
    FrameSide side;
};

double NsPerFrame(const std::vector<Sample>& samples, long rounds,
                  const std::function<size_t(const Sample&)>& work) {
    size_t sink = 0;
    const auto start = Clock::now();
    for (long r = 0; r < rounds; ++r)
        for (const Sample& s : samples) sink += work(s);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (sink == 42) std::puts("");  // keeps the work
    return ns / static_cast<double>(rounds * static_cast<long>(samples.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
    std::vector<uint16_t> registers(125);
    for (size_t i = 0; i < registers.size(); ++i) registers[i] = static_cast<uint16_t>(i * 257);
    const PendingPoll poll{true, 1, 3, 0, 125, 0};
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        std::vector<Sample> mix;
        auto add = [&](const Bytes& body, FrameSide side) {
            Sample s{std::make_unique<MonitorMessage>(), Encode(mode, body), side};
            s.message->m_fromMaster = side == FrameSide::Master;
            s.message->Attach(0, Frame(s.bytes, 10), TimeBase{1'700'000'000, 0, 0});
            mix.push_back(std::move(s));
        };
        add(ReadPoll(1, 3, 0, 125), FrameSide::Master);
        add(RegisterResponse(1, 3, registers), FrameSide::Slave);
        add(ReadPoll(2, 3, 100, 2), FrameSide::Master);
        add({2, 0x83, 2}, FrameSide::Slave);
        add({3, 16, 0, 1, 0, 2, 4, 0, 5, 0, 6}, FrameSide::Master);
        add({3, 16, 0, 1, 0, 2}, FrameSide::Slave);
        const long r = mode == MODE_RTU ? rounds : rounds / 2;
        const double line =
            NsPerFrame(mix, r, [](const Sample& s) { return s.message->FormatLine().size(); });
        const double decode = NsPerFrame(mix, r, [&](const Sample& s) {
            return DecodeFrame(s.bytes.data(), s.bytes.size(), mode, s.side, &poll, 10)
                .values.size();
        });
        std::vector<DecodedFrame> decoded;
        for (const Sample& s : mix)
            decoded.push_back(DecodeFrame(s.bytes.data(), s.bytes.size(), mode, s.side, &poll, 10));
        size_t i = 0;
        const double text = NsPerFrame(mix, r, [&](const Sample&) {
            return DecodedText(decoded[i++ % decoded.size()]).size();
        });
        i = 0;
        const double json = NsPerFrame(mix, r, [&](const Sample& s) {
            return FrameJson(decoded[i++ % decoded.size()], *s.message).size();
        });
        const double perSecond = 2 * kFramesPerSecondPerSide;
        std::printf(
            "%s, mix of 6 frames (one 125-register response): ns per frame\n"
            "  FormatLine (the line, for scale) %8.0f\n"
            "  DecodeFrame                      %8.0f\n"
            "  DecodedText                      %8.0f\n"
            "  FrameJson                        %8.0f\n"
            "  decode + text at %.0f frames/s (38400 baud, both sides): %.3f%% of one core\n",
            mode == MODE_RTU ? "RTU" : "ASCII", line, decode, text, json, perSecond,
            (decode + text) * perSecond / 1e7);
    }

    // Memory per device: what one more device's first poll allocates.
    DeviceStatistics statistics;
    DecodedFrame f;
    f.side = FrameSide::Master;
    f.checkOk = true;
    const size_t before = mallinfo2().uordblks;
    for (int device = 0; device < 256; ++device) {
        f.device = static_cast<uint8_t>(device);
        statistics.Add(f);
    }
    const size_t after = mallinfo2().uordblks;
    std::printf(
        "per-device statistics: %zu bytes a device (%zu for the response times), "
        "%zu bytes for all 256 devices\n",
        (after - before) / 256, sizeof(ResponseTimes), after - before);
    return 0;
}
