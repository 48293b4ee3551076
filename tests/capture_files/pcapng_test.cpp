// The pcapng encoder and the capture reader, over bytes: round trips in both
// modes, cut and damaged files, files as other tools write them, and the
// replay clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture_replay.h"
#include "line_fixture.h"

using capfix::Bytes;
using capture::CaptureReader;
using capture::ReadEnd;
using capture::Record;
using capture::Side;

namespace {

std::vector<Record> ReadAll(const Bytes& file, ReadEnd* end = nullptr,
                            uint64_t* skipped = nullptr) {
    CaptureReader reader = CaptureReader::FromBytes(file);
    std::vector<Record> records;
    Record r;
    while (reader.Next(r)) records.push_back(r);
    if (end) *end = reader.End();
    if (skipped) *skipped = reader.Skipped();
    return records;
}

Bytes Chars(const std::string& s) { return Bytes(s.begin(), s.end()); }

using capfix::Writer;

// The name unpadded, as some writers leave it.
Bytes UpperPdu(const std::string& dissector, const Bytes& frame) {
    Bytes out;
    for (const int b : {0, 12, 0, int(dissector.size())}) out.push_back(uint8_t(b));
    for (const char c : dissector) out.push_back(uint8_t(c));
    for (int i = 0; i < 4; ++i) out.push_back(0);
    for (const uint8_t b : frame) out.push_back(b);
    return out;
}

}  // namespace

// What the recorder writes reads back as the line carried it, in both modes.
TEST(CaptureRoundTrip, EveryFrameComesBackAsTheLineCarriedIt) {
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        SCOPED_TRACE(mode == MODE_RTU ? "RTU" : "ASCII");
        const auto frames = capfix::Conversation();
        ReadEnd end;
        uint64_t skipped = 99;
        const auto records = ReadAll(capfix::FileOf(mode, frames), &end, &skipped);
        EXPECT_EQ(end, ReadEnd::Clean);
        EXPECT_EQ(skipped, 0u);
        ASSERT_EQ(records.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].side, frames[i].side);
            EXPECT_EQ(records[i].timeUs, frames[i].timeUs);
            EXPECT_EQ(records[i].bytes, capfix::OnLine(mode, frames[i]));
            EXPECT_EQ(records[i].checkFailed, frames[i].corrupt);
            EXPECT_EQ(records[i].ascii, mode == MODE_ASCII);
            EXPECT_EQ(records[i].mode,
                      mode == MODE_ASCII ? capture::LineMode::Ascii : capture::LineMode::Rtu);
        }
    }
}

TEST(CaptureReading, TheModeComesFromTheInterfaceDescription) {
    using capture::LineMode;
    const std::pair<const char*, LineMode> cases[] = {
        {"Modbus RTU, 19200 baud, 8 data bits, even parity, 1 stop bit", LineMode::Rtu},
        {"Modbus ASCII, 9600 baud", LineMode::Ascii},
        {"modbus-ascii tap", LineMode::Ascii},
        {"virtual port", LineMode::Unknown},  // a word, not three letters
        {"RTU/ASCII gateway", LineMode::Unknown},
        {"", LineMode::Unknown},
    };
    for (const auto& [text, mode] : cases)
        EXPECT_EQ(capture::ModeFromDescription(text), mode) << text;
}

// Characters a comment must not carry raw come back exactly.
TEST(CaptureRoundTrip, OddAsciiFramesKeepEveryByte) {
    const std::vector<Bytes> lines = {
        Chars(":0103\\x00\r\n"),             // a backslash and what looks like an escape
        Bytes{':', 0x00, 0xFF, 0x7F, '\n'},  // NUL, high and DEL bytes, no CR
        Chars(":01030000000AF2\r\n"),        // good
        Chars(":zz\r\n"),                    // not hex
    };
    Bytes file = capture::FileHeader(capfix::Tap(1, Side::Master, MODE_ASCII),
                                     capfix::Tap(2, Side::Slaves, MODE_ASCII));
    for (size_t i = 0; i < lines.size(); ++i)
        capture::AppendFrame(file, MODE_ASCII, {Side::Master, int64_t(i), lines[i], true});
    const auto records = ReadAll(file);
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(records[i].bytes, lines[i]) << i;

    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
    const std::string escaped = capture::EscapeComment(all);
    EXPECT_EQ(escaped.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(capture::UnescapeComment(escaped), all);
}

TEST(CaptureEncoding, AsciiDecodesOnlyWhenWholeAndChecked) {
    struct Case {
        const char* chars;
        bool decodes;
        Bytes binary;
    };
    const Case cases[] = {
        {":010300000002FA\r\n", true, {1, 3, 0, 0, 0, 2}},
        {":010300000002fa\r\n", true, {1, 3, 0, 0, 0, 2}},  // lower case is still hex
        {":010300000002FB\r\n", false, {}},                 // LRC off by one
        {":010300000002F\r\n", false, {}},                  // odd digit count
        {":0103000000G2FA\r\n", false, {}},                 // not a digit
        {":010300000002FA\n", false, {}},                   // no CR
        {"010300000002FA\r\n", false, {}},                  // no colon
        {":01FF\r\n", false, {}},  // shorter than address, function and LRC
        {":0100FF\r\n", true, {1, 0}},
    };
    for (const Case& c : cases) {
        Bytes binary;
        EXPECT_EQ(capture::DecodeAscii(Chars(c.chars), binary), c.decodes) << c.chars;
        if (c.decodes) {
            EXPECT_EQ(binary, c.binary) << c.chars;
        }
    }
}

// A file cut anywhere gives every packet before the cut: a killed recording.
TEST(CaptureReading, ACutFileGivesEveryWholePacketBeforeTheCut) {
    const auto frames = capfix::Conversation();
    const Bytes file = capfix::FileOf(MODE_RTU, frames);
    // Where each block ends, and which of them are packets.
    std::vector<size_t> blockEnds, ends;
    for (size_t at = 0; at < file.size();) {
        at += file[at + 4] | file[at + 5] << 8;
        blockEnds.push_back(at);
        if (blockEnds.size() > 3) ends.push_back(at);  // after the section and two interfaces
    }
    ASSERT_EQ(ends.size(), frames.size());
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        ReadEnd end;
        const auto records = ReadAll(Bytes(file.begin(), file.begin() + long(cut)), &end);
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        ASSERT_EQ(records.size(), whole) << cut;
        const bool boundary = std::find(blockEnds.begin(), blockEnds.end(), cut) != blockEnds.end();
        EXPECT_EQ(end, boundary ? ReadEnd::Clean : ReadEnd::Truncated) << cut;
    }
}

TEST(CaptureReading, DamageStopsReadingWhereItIs) {
    const Bytes good = capfix::FileOf(MODE_RTU, capfix::Conversation());
    const size_t header = capture::FileHeader(capfix::Tap(1, Side::Master, MODE_RTU),
                                              capfix::Tap(2, Side::Slaves, MODE_RTU))
                              .size();
    const size_t second =
        header + (good[header + 4] | good[header + 5] << 8);  // the second packet's block
    const size_t secondEnd = second + (good[second + 4] | good[second + 5] << 8);
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        size_t recordsBefore;
    };
    const Case cases[] = {
        {"not a capture at all", 0, 0x42, 0},
        {"length not a multiple of 4", second + 4, 0x1F, 1},
        {"length below a block's minimum", second + 4, 8, 1},
        {"length far past any frame", second + 7, 0x7F, 1},
        {"trailing length differs", secondEnd - 4, 0x55, 1},
        {"section header without byte-order mark", 8, 0x00, 0},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        file[c.offset] = c.value;
        ReadEnd end;
        EXPECT_EQ(ReadAll(file, &end).size(), c.recordsBefore) << c.what;
        EXPECT_EQ(end, ReadEnd::Damaged) << c.what;
    }
    ReadEnd end;
    EXPECT_TRUE(ReadAll({}, &end).empty());
    EXPECT_EQ(end, ReadEnd::Truncated);  // an empty file: a run killed before its header
}

// Files from other tools: classic pcap of raw RTU in either byte order and
// resolution, pcapng big-endian with sides told by interface names, with
// nanosecond stamps, unknown dissectors and a second section.
TEST(CaptureReading, ReadsWhatOtherToolsWrite) {
    const Bytes poll = testframes::Rtu(testframes::ReadPoll(1, 3, 0, 2));
    const Bytes answer = testframes::Rtu(testframes::RegisterResponse(1, 3, {5, 6}));
    const Bytes poll2 = testframes::Rtu(testframes::ReadPoll(1, 3, 0, 2));

    for (const bool big : {false, true}) {
        for (const bool nano : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + (nano ? " ns" : " us"));
            Writer w{big, {}};
            w.U32(nano ? 0xA1B23C4D : 0xA1B2C3D4);
            w.U16(2);
            w.U16(4);
            w.U32(0);
            w.U32(0);
            w.U32(65535);
            w.U32(147);
            int n = 0;
            for (const Bytes* frame : {&poll, &answer, &poll2}) {
                w.U32(1'700'000'000 + uint32_t(n));
                w.U32(nano ? 250'000'000u : 250'000u);
                w.U32(uint32_t(frame->size()));
                w.U32(uint32_t(frame->size()));
                w.Raw(*frame);
                ++n;
            }
            ReadEnd end;
            const auto records = ReadAll(w.out, &end);
            EXPECT_EQ(end, ReadEnd::Clean);
            ASSERT_EQ(records.size(), 3u);
            EXPECT_EQ(records[1].bytes, answer);
            EXPECT_EQ(records[1].timeUs, 1'700'000'001'250'000);
            // No direction in the file: poll, its answer, the next poll.
            EXPECT_EQ(records[0].side, Side::Master);
            EXPECT_EQ(records[1].side, Side::Slaves);
            EXPECT_EQ(records[2].side, Side::Master);
        }
    }

    Writer w{true, {}};
    w.Section();
    w.Idb(252, "ttyUSB0 master tap", 9);
    w.Idb(252, "ttyUSB1 SLAVE tap", 9);
    w.Epb(0, 1'700'000'000'123'456'789ull, UpperPdu("mbrtu", poll));
    w.Epb(1, 1'700'000'000'223'456'789ull, UpperPdu("mbrtu", answer));
    w.Epb(1, 1'700'000'000'323'456'789ull, UpperPdu("sip", answer));    // skipped
    w.Epb(5, 1'700'000'000'323'456'789ull, UpperPdu("mbrtu", answer));  // no such interface
    w.Section();                                                        // numbering starts again
    w.Idb(162, "capture");
    w.Epb(0, 1'700'000'001'000'000ull, answer, capture::kFlagInbound | capture::kFlagCrcError);
    w.Idb(1, "eth0");  // Ethernet: skipped
    w.Epb(1, 1'700'000'001'000'000ull, answer);
    ReadEnd end;
    uint64_t skipped = 0;
    const auto records = ReadAll(w.out, &end, &skipped);
    EXPECT_EQ(end, ReadEnd::Clean);
    EXPECT_EQ(skipped, 3u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].side, Side::Master);
    EXPECT_EQ(records[0].timeUs, 1'700'000'000'123'456);
    EXPECT_EQ(records[1].side, Side::Slaves);
    EXPECT_EQ(records[1].bytes, answer);
    EXPECT_EQ(records[2].side, Side::Slaves);
    EXPECT_TRUE(records[2].checkFailed);
    EXPECT_EQ(records[2].timeUs, 1'700'000'001'000'000);
}

// Times from an interface's offset at and past the ends of int64
// microseconds: the last that fit read exactly, the others are skipped and
// counted, in either byte order.
TEST(CaptureReading, TimesBeyondTheRangeAreSkippedAndCounted) {
    const Bytes poll = testframes::Rtu(testframes::ReadPoll(1, 3, 0, 2));
    constexpr int64_t kEarliestSecond = -9'223'372'036'855;  // INT64_MIN µs is 224192 µs after it
    struct Case {
        const char* what;
        int64_t offsetSeconds;
        uint64_t units;  // microseconds
        bool fits;
        int64_t timeUs;
    };
    const Case cases[] = {
        {"offset 2^62 s", int64_t{1} << 62, 0, false, 0},
        {"offset -2^62 s", -(int64_t{1} << 62), 0, false, 0},
        {"the latest", 0, uint64_t{INT64_MAX}, true, INT64_MAX},
        {"past the latest", 0, uint64_t{INT64_MAX} + 1, false, 0},
        {"the earliest", kEarliestSecond, 224'192, true, INT64_MIN},
        {"before the earliest", kEarliestSecond, 224'191, false, 0},
        {"an offset back before 1970", -2, 1'500'000, true, -500'000},
    };
    for (const bool big : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (big ? ", big-endian" : ""));
            Writer w{big, {}};
            w.Section();
            w.Idb(147, "master", 6, c.offsetSeconds);
            w.Epb(0, c.units, poll);
            CaptureReader reader = CaptureReader::FromBytes(w.out);
            Record r;
            EXPECT_EQ(reader.Next(r), c.fits);
            if (c.fits) {
                EXPECT_EQ(r.timeUs, c.timeUs);
            }
            EXPECT_FALSE(reader.Next(r));
            EXPECT_EQ(reader.End(), ReadEnd::Clean);
            EXPECT_EQ(reader.BadTimes(), c.fits ? 0u : 1u);
        }
    }
}

// A packet longer than a frame buffer reads as the line's capture keeps
// such a frame: its first 519 bytes and the last; raw and as "mbrtu" bytes.
TEST(CaptureReading, AnOverLongFrameIsKeptAsTheLinesCaptureKeepsIt) {
    const auto frameOf = [](size_t size) {
        Bytes frame(size, '0');
        frame.front() = ':';
        frame.back() = '\n';
        frame[FRAME_BUFFER_SIZE - 1] = 'X';  // the last byte kept from the front
        return frame;
    };
    for (const size_t size :
         {size_t{FRAME_BUFFER_SIZE}, size_t{FRAME_BUFFER_SIZE + 1}, size_t{70'000}}) {
        SCOPED_TRACE(size);
        const Bytes frame = frameOf(size);
        Writer w;
        w.Section();
        w.Idb(147, "raw");
        w.Idb(252, "upper");
        w.Epb(0, 1, frame);
        w.Epb(1, 2, UpperPdu("mbrtu", frame));
        CaptureReader reader = CaptureReader::FromBytes(w.out);
        const bool cut = size > FRAME_BUFFER_SIZE;
        Bytes want(frame.begin(), frame.begin() + (cut ? FRAME_BUFFER_SIZE - 1 : long(size)));
        if (cut) want.push_back(frame.back());
        Record r;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(reader.Next(r)) << i;
            EXPECT_EQ(r.bytes, want) << i;
        }
        EXPECT_EQ(reader.Cut(), cut ? 2u : 0u);
    }
}

TEST(CaptureReading, GuessesTheSideFromTheConversation) {
    using testframes::Rtu;
    const Bytes poll = Rtu(testframes::ReadPoll(1, 3, 0, 2));
    struct Case {
        const char* what;
        Side previous;
        Bytes before, frame;
        bool ascii;
        Side want;
    };
    const Case cases[] = {
        {"answer to the poll", Side::Master, poll, Rtu(testframes::RegisterResponse(1, 3, {1, 2})),
         false, Side::Slaves},
        {"exception to the poll", Side::Master, poll, Rtu({1, 0x83, 2}), false, Side::Slaves},
        {"poll to another unit", Side::Master, poll, Rtu(testframes::ReadPoll(2, 3, 0, 2)), false,
         Side::Master},
        {"the same poll again, unanswered", Side::Master, poll, poll, false, Side::Master},
        {"after an answer", Side::Slaves, poll, poll, false, Side::Master},
        {"first frame", Side::Unknown, {}, poll, false, Side::Master},
        {"ASCII answer", Side::Master, testframes::Ascii({1, 3, 0, 0, 0, 1}),
         testframes::Ascii({1, 3, 2, 0, 9}), true, Side::Slaves},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture::GuessSide(c.previous, c.before, c.frame, c.ascii), c.want) << c.what;
}

TEST(CaptureReplay, OptionsAndTheRecordingsClock) {
    EXPECT_EQ(capture::ParseCaptureSize("10"), 10'000'000u);
    EXPECT_EQ(capture::ParseCaptureFiles("16"), 16u);
    for (const char* bad : {"", "0", "-1", "1.5", "10MB", "1000001"})
        EXPECT_FALSE(capture::ParseCaptureSize(bad)) << bad;
    for (const char* bad : {"", "0", "x", "100001"})
        EXPECT_FALSE(capture::ParseCaptureFiles(bad)) << bad;
    EXPECT_EQ(capture::ParseReplaySpeed("1"), 1);
    EXPECT_EQ(capture::ParseReplaySpeed("10"), 10);
    EXPECT_EQ(capture::ParseReplaySpeed("max"), 0);
    EXPECT_FALSE(capture::ParseReplaySpeed("2"));

    EXPECT_EQ(capture::ReplayDueUs(1'000'000, 3'000'000, 1), 2'000'000);
    EXPECT_EQ(capture::ReplayDueUs(1'000'000, 3'000'000, 10), 200'000);
    EXPECT_EQ(capture::ReplayDueUs(1'000'000, 3'000'000, 0), 0);
    EXPECT_EQ(capture::ReplayDueUs(3'000'000, 1'000'000, 1), 0);
    // Stamps at the ends of the range: the span is held at the limit.
    EXPECT_EQ(capture::ReplayDueUs(INT64_MIN, INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(capture::ReplayDueUs(INT64_MIN, INT64_MAX, 10), int64_t(UINT64_MAX / 10));
    EXPECT_EQ(capture::ReplayDueUs(-1, INT64_MAX, 1), INT64_MAX);

    // A frame stamped with the replay tick shows the recorded time once attached.
    const int64_t first = 1'700'000'000'999'500;
    const TimeBase base = capture::ReplayTimeBase(first);
    for (const int64_t t : {first, first + 600, first + 86'400'000'000 + 1'234}) {
        MonitorMessage message;
        ASSERT_EQ(
            message.Attach(0, testframes::Frame({1, 2, 3, 4}, capture::ReplayTick(first, t)), base),
            true);
        EXPECT_EQ(message.m_time * 1000 + message.m_milliseconds, t / 1000) << t;
    }
}
