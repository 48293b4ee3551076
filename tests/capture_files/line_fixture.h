// A short line conversation in both modes, with good and failed checks, and
// the helpers that write it to a capture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_recorder.h"
#include "frames.h"
#include "pcapng.h"

namespace capfix {

using testframes::Bytes;

struct LineFrame {
    capture::Side side;
    Bytes body;    // address and PDU
    bool corrupt;  // the check is spoiled on the line
    int64_t timeUs;
};

// Polls and answers: reads of each kind, an exception, a write of several
// registers, and a spoiled answer; unit ids vary.
inline std::vector<LineFrame> Conversation() {
    using capture::Side;
    const int64_t t0 = 1'700'000'000'000'000;  // 2023-11-14 22:13:20 UTC
    std::vector<LineFrame> frames = {
        {Side::Master, testframes::ReadPoll(1, 3, 0, 2), false, 0},
        {Side::Slaves, testframes::RegisterResponse(1, 3, {100, 200}), false, 0},
        {Side::Master, testframes::ReadPoll(7, 4, 10, 1), false, 0},
        {Side::Slaves, testframes::RegisterResponse(7, 4, {7}), false, 0},
        {Side::Master, testframes::ReadPoll(9, 1, 0, 16), false, 0},
        {Side::Slaves, testframes::BitResponse(9, 1, {0x55, 0xAA}), false, 0},
        {Side::Master, testframes::ReadPoll(2, 3, 5, 1), false, 0},
        {Side::Slaves, Bytes{2, 0x83, 0x02}, false, 0},
        {Side::Master, Bytes{3, 16, 0, 1, 0, 1, 2, 0x12, 0x34}, false, 0},
        {Side::Slaves, Bytes{3, 16, 0, 1, 0, 1}, false, 0},
        {Side::Master, testframes::ReadPoll(4, 3, 0, 1), false, 0},
        {Side::Slaves, testframes::RegisterResponse(4, 3, {0xBEEF}), true, 0},
    };
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i].timeUs = t0 + static_cast<int64_t>(i) * 12'345;
    return frames;
}

// Unit 58 is ':'. A read of one of its registers whose answer's CRC ends
// in 0x0A, a line feed: RTU bytes that begin and end as ASCII characters do.
inline std::vector<LineFrame> Unit58Exchange(int64_t timeUs, uint16_t* value = nullptr) {
    uint16_t v = 0;
    while (testframes::Rtu(testframes::RegisterResponse(58, 3, {v})).back() != 0x0A) ++v;
    if (value != nullptr) *value = v;
    return {
        {capture::Side::Master, testframes::ReadPoll(58, 3, 0, 1), false, timeUs},
        {capture::Side::Slaves, testframes::RegisterResponse(58, 3, {v}), false, timeUs + 15'000}};
}

// The frame as the line carried it in the mode, its check spoiled when asked.
inline Bytes OnLine(int mode, const LineFrame& frame) {
    Bytes bytes = testframes::Encode(mode, frame.body);
    if (frame.corrupt) {
        if (mode == MODE_RTU)
            bytes.back() ^= 0xFF;
        else
            bytes[bytes.size() - 3] =
                bytes[bytes.size() - 3] == '0' ? '1' : '0';  // the LRC's second digit
    }
    return bytes;
}

inline capture::Interface Tap(int32_t port, capture::Side side, int mode) {
    SerialSettings line{19200, 8, 2, 0, 0, 0, 0};
    return {capture::TapName(port, side), capture::LineDescription(mode, line)};
}

// A whole file of the conversation as the recorder writes it.
inline Bytes FileOf(int mode, const std::vector<LineFrame>& frames) {
    Bytes out = capture::FileHeader(Tap(1, capture::Side::Master, mode),
                                    Tap(2, capture::Side::Slaves, mode));
    for (const LineFrame& f : frames) {
        const Bytes bytes = OnLine(mode, f);
        capture::AppendFrame(out, mode, {f.side, f.timeUs, bytes, !f.corrupt});
    }
    return out;
}

// The RTU conversation recorded into path, for a monitor to replay.
inline void WriteConversation(const std::filesystem::path& path) {
    const Bytes file = FileOf(MODE_RTU, Conversation());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

// A file as ad-hoc serial sniffers write it: LINKTYPE_USER0, no interface
// name or description, no direction flags; each frame's bytes as given.
inline Bytes RawUserFile(const std::vector<Bytes>& frames, int64_t t0, int64_t stepUs) {
    Bytes out = capture::SectionHeaderBlock("test");
    const Bytes tap = capture::InterfaceBlock(capture::kLinkTypeUser0, {});
    out.insert(out.end(), tap.begin(), tap.end());
    for (size_t i = 0; i < frames.size(); ++i)
        capture::AppendEnhancedPacket(out,
                                      {0, t0 + static_cast<int64_t>(i) * stepUs, 0, frames[i], {}});
    return out;
}

// Records the conversation through the recorder, as the monitor would.
// Empty, or why the recording could not start.
inline std::string Record(const std::filesystem::path& path, int mode,
                          const std::vector<LineFrame>& frames, capture::Rotation rotation = {}) {
    capture::RecorderSettings s;
    s.path = path;
    s.mode = mode;
    s.master = Tap(1, capture::Side::Master, mode);
    s.slaves = Tap(2, capture::Side::Slaves, mode);
    s.rotation = rotation;
    capture::CaptureRecorder recorder(s);
    std::string error;
    if (!recorder.Start(error)) return error.empty() ? "no start" : error;
    for (const auto& f : frames) {
        const Bytes bytes = OnLine(mode, f);
        recorder.Record(f.side, f.timeUs, bytes.data(), bytes.size(), !f.corrupt);
    }
    return {};
}

// Blocks in either byte order, for files as other writers make them.
struct Writer {
    bool big = false;
    Bytes out;
    void U16(uint32_t v) {
        if (big)
            out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
    void U32(uint32_t v) {
        if (big) {
            U16(v >> 16);
            U16(v & 0xFFFF);
        } else {
            U16(v & 0xFFFF);
            U16(v >> 16);
        }
    }
    void Raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
    void Pad() {
        while (out.size() % 4) out.push_back(0);
    }
    void Option(uint16_t code, const Bytes& value) {
        U16(code);
        U16(uint16_t(value.size()));
        Raw(value);
        Pad();
    }
    // type, then body from fill, then both lengths.
    template <class F>
    void Block(uint32_t type, F fill) {
        const size_t start = out.size();
        U32(type);
        U32(0);
        fill();
        const uint32_t length = uint32_t(out.size() - start + 4);
        U32(length);
        Writer w{big, {}};
        w.U32(length);
        std::copy(w.out.begin(), w.out.end(), out.begin() + long(start) + 4);
    }
    void Section() {
        Block(0x0A0D0D0A, [&] {
            U32(0x1A2B3C4D);
            U16(1);
            U16(0);
            U32(0xFFFFFFFF);
            U32(0xFFFFFFFF);
        });
    }
    void Idb(uint16_t link, const std::string& name, int tsresol = -1, int64_t tsoffset = 0) {
        Block(1, [&] {
            U16(link);
            U16(0);
            U32(0);
            Option(2, Bytes(name.begin(), name.end()));
            if (tsresol >= 0) Option(9, {uint8_t(tsresol)});
            if (tsoffset != 0) {
                Writer w{big, {}};
                w.U32(uint32_t(uint64_t(tsoffset) >> (big ? 32 : 0)));
                w.U32(uint32_t(uint64_t(tsoffset) >> (big ? 0 : 32)));
                Option(14, w.out);
            }
            Option(0, {});
        });
    }
    void Epb(uint32_t iface, uint64_t units, const Bytes& data, int flags = -1) {
        Block(6, [&] {
            U32(iface);
            U32(uint32_t(units >> 32));
            U32(uint32_t(units));
            U32(uint32_t(data.size()));
            U32(uint32_t(data.size()));
            Raw(data);
            Pad();
            if (flags >= 0) {
                Writer w{big, {}};
                w.U32(uint32_t(flags));
                Option(2, w.out);
                Option(0, {});
            }
        });
    }
};

// A poll stamped where 224192 µs later is INT64_MIN µs (by its interface's
// offset) and its answer at INT64_MAX µs: the two ends of the range.
inline Bytes RangeEndsFile() {
    Writer w;
    w.Section();
    w.Idb(147, "master", 6, -9'223'372'036'855);
    w.Idb(147, "slaves", 6);
    w.Epb(0, 224'192, testframes::Rtu(testframes::ReadPoll(1, 3, 0, 1)));
    w.Epb(1, uint64_t{INT64_MAX}, testframes::Rtu(testframes::RegisterResponse(1, 3, {9})));
    return w.out;
}

}  // namespace capfix
