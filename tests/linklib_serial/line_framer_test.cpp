// The framer on hand-timed reads: two ports out of step, late wakes, frames
// glued within one silence, and the times parts are given.
#include "line_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_core.h"

namespace {

using kx::frame::LineFrame;
using kx::frame::LineFramer;
using kx::frame::PortRole;
using kx::frame::Side;
using Bytes = std::vector<uint8_t>;

constexpr int kMaster = 0, kSlave = 1;

Bytes Rtu(Bytes body) {
    const uint16_t crc = kx::frame::Crc16(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// A read of 20 input registers and its 45-byte answer; a read of 25 coils
// and its 9-byte answer.
const Bytes kPoll1 = Rtu({0x01, 0x04, 0x00, 0x00, 0x00, 0x14});
Bytes Answer1() {
    Bytes body = {0x01, 0x04, 0x28};
    for (int i = 0; i < 40; ++i) body.push_back(static_cast<uint8_t>(i * 7));
    return Rtu(body);
}
const Bytes kAnswer1 = Answer1();
const Bytes kPoll2 = Rtu({0x01, 0x01, 0x00, 0x00, 0x00, 0x19});
const Bytes kAnswer2 = Rtu({0x01, 0x01, 0x04, 0x55, 0xAA, 0x0F, 0x01});

// One read of one port, at a time in microseconds.
struct Step {
    uint64_t atUs;
    int port;
    Bytes bytes;
};

// Plays reads as the capture link does: each port's silence runs from its
// last read, and runs out before any later read.
std::vector<LineFrame> Play(LineFramer& framer, const std::vector<Step>& steps,
                            uint64_t silenceUs) {
    std::vector<LineFrame> out;
    uint64_t last[2] = {0, 0};
    auto expire = [&](uint64_t until) {
        for (;;) {
            int port = -1;
            for (int p = 0; p < 2; ++p)
                if (framer.Gathering(p) && last[p] + silenceUs <= until &&
                    (port < 0 || last[p] < last[port]))
                    port = p;
            if (port < 0) return;
            framer.SilenceEnded(port);
        }
    };
    for (const Step& s : steps) {
        expire(s.atUs);
        framer.Read(s.port, s.bytes, s.atUs);
        last[s.port] = s.atUs;
    }
    expire(UINT64_MAX / 2);
    for (LineFrame& f : framer.TakeReady()) out.push_back(std::move(f));
    return out;
}

struct Heard {
    int port;
    Bytes bytes;
};

void ExpectFrames(const std::vector<LineFrame>& got, const std::vector<Heard>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].port, want[i].port);
        EXPECT_EQ(got[i].bytes, want[i].bytes);
        if (i > 0) {
            EXPECT_GE(got[i].timeUs, got[i - 1].timeUs) << "times never run backwards";
        }
    }
}

LineFramer TwoPorts(uint32_t charTimeUs, bool ascii = false) {
    LineFramer framer;
    framer.Open(kMaster, PortRole::Own, ascii, charTimeUs);
    framer.Open(kSlave, PortRole::Own, ascii, charTimeUs);
    return framer;
}

uint32_t CharUs(uint32_t baud, uint8_t dataBits = 8, uint8_t parity = 0) {
    SerialSettings s{};
    s.baudRate = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    return kx::frame::CharTimeUs(s);
}

// Two adapters with their own latency: the tail of one side's frame comes
// after the other side's next frame has begun.
TEST(LineFramer, PortsOutOfStepKeepEveryFrameWholeInTheOrderOfFirstBytes) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<Heard> heard;
    } cases[] = {
        {"response tail after the next poll",
         {{0, kMaster, kPoll1},
          {4000, kSlave, Slice(kAnswer1, 0, 37)},
          {6000, kMaster, kPoll2},
          {6500, kSlave, Slice(kAnswer1, 37, 45)},
          {10500, kSlave, kAnswer2}},
         {{kMaster, kPoll1}, {kSlave, kAnswer1}, {kMaster, kPoll2}, {kSlave, kAnswer2}}},
        {"poll tail after its response",
         {{0, kMaster, Slice(kPoll2, 0, 6)},
          {3000, kSlave, kAnswer2},
          {3500, kMaster, Slice(kPoll2, 6, 8)},
          {9000, kMaster, kPoll1},
          {14000, kSlave, kAnswer1}},
         {{kMaster, kPoll2}, {kSlave, kAnswer2}, {kMaster, kPoll1}, {kSlave, kAnswer1}}},
        {"a tail that never comes ends by its own silence",
         {{0, kMaster, kPoll1},
          {4000, kSlave, Slice(kAnswer1, 0, 37)},
          {6000, kMaster, kPoll2},
          {30000, kSlave, kAnswer2}},
         {{kMaster, kPoll1},
          {kSlave, Slice(kAnswer1, 0, 37)},
          {kMaster, kPoll2},
          {kSlave, kAnswer2}}},
    };
    for (const uint32_t baud : {19200u, 38400u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
            LineFramer framer = TwoPorts(CharUs(baud));
            const uint64_t silenceUs = kx::frame::SilenceIntervalMs(baud) * 1000ull;
            ExpectFrames(Play(framer, c.steps, silenceUs), c.heard);
        }
    }
}

TEST(LineFramer, DamagedFrameIsStillEndedByTheOtherPort) {
    LineFramer framer = TwoPorts(CharUs(19200));
    const Bytes junk = {0x01, 0x65, 0x42};  // no function Modbus knows: no length to wait for
    framer.Read(kSlave, junk, 0);
    framer.Read(kMaster, kPoll1, 2000);
    const std::vector<LineFrame> out = framer.TakeReady();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, junk);
}

// A late wake finds both ports holding bytes, with no telling which came first.
TEST(LineFramer, OneWakeOnBothPortsPutsAPollBeforeTheAnswerItMakesSenseOf) {
    const Bytes exception = Rtu({0x01, 0x81, 0x02});
    const struct {
        const char* name;
        Bytes master, slave;
        std::vector<Heard> heard;
    } cases[] = {
        {"its answer", kPoll2, kAnswer2, {{kMaster, kPoll2}, {kSlave, kAnswer2}}},
        {"its exception", kPoll2, exception, {{kMaster, kPoll2}, {kSlave, exception}}},
        {"the answer to the poll before",
         kPoll2,
         kAnswer1,
         {{kSlave, kAnswer1}, {kMaster, kPoll2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer = TwoPorts(CharUs(38400));
        framer.Read(kMaster, kPoll1, 0);
        framer.SilenceEnded(kMaster);
        (void)framer.TakeReady();
        framer.ReadTogether(c.master, c.slave, 20000);
        framer.SilenceEnded(kMaster);
        framer.SilenceEnded(kSlave);
        ExpectFrames(framer.TakeReady(), c.heard);
    }
}

TEST(LineFramer, OneWakeAfterAWholePollTakesItsAnswerBeforeTheNextPoll) {
    // The poll was read alone; the reader wakes late to find the start of
    // its answer on one port and the next poll on the other.
    LineFramer framer = TwoPorts(CharUs(1200));
    framer.Read(kMaster, kPoll1, 0);
    framer.ReadTogether(kPoll2, Slice(kAnswer1, 0, 37), 8000);
    framer.Read(kSlave, Slice(kAnswer1, 37, 45), 8500);
    framer.Read(kSlave, kAnswer2, 12500);
    framer.SilenceEnded(kMaster);
    framer.SilenceEnded(kSlave);
    ExpectFrames(framer.TakeReady(),
                 {{kMaster, kPoll1}, {kSlave, kAnswer1}, {kMaster, kPoll2}, {kSlave, kAnswer2}});
}

// The master's adapter lags: its poll reaches the monitor after the first
// bytes of the answer, but before the answer's last.
TEST(LineFramer, AnswerHeardBeforeItsLaggingPollGoesAfterIt) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<Heard> heard;
    } cases[] = {
        {"poll heard while the answer came in",
         {{1000, kSlave, Slice(kAnswer1, 0, 20)},
          {3000, kMaster, kPoll1},
          {4000, kSlave, Slice(kAnswer1, 20, 45)}},
         {{kMaster, kPoll1}, {kSlave, kAnswer1}}},
        {"poll heard after the answer: a poll of its own",
         {{1000, kSlave, Slice(kAnswer1, 0, 20)},
          {4000, kSlave, Slice(kAnswer1, 20, 45)},
          {30000, kMaster, kPoll1}},
         {{kSlave, kAnswer1}, {kMaster, kPoll1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer = TwoPorts(CharUs(38400));
        ExpectFrames(Play(framer, c.steps, 5000), c.heard);
    }
}

// Frames the line separated but one silence of the table gathered.
TEST(LineFramer, FramesWithinOneSilenceAreCutByLengthsAndChecks) {
    const uint32_t charUs = CharUs(38400);
    std::vector<Step> polls;
    const Bytes silent = Rtu({0x07, 0x03, 0x00, 0x00, 0x00, 0x01});
    uint64_t at = 1000000;
    for (int i = 0; i < 96; ++i) {
        polls.push_back({at, kMaster, silent});
        at += 1800 + static_cast<uint64_t>(i % 4) * 900;  // 1.8 to 4.5 ms apart
    }
    LineFramer framer = TwoPorts(charUs);
    const std::vector<LineFrame> out = Play(framer, polls, 5000);
    ASSERT_EQ(out.size(), 96u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].bytes, silent);
        // Each by its own characters: its read less the 7 behind its first byte.
        EXPECT_EQ(out[i].timeUs, polls[i].atUs - 7 * charUs) << i;
    }

    const Bytes noise = {0xFF, 0x00};
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<Heard> heard;
    } cases[] = {
        {"noise after an answer",
         {{0, kMaster, kPoll2}, {5000, kSlave, kAnswer2}, {6600, kSlave, noise}},
         {{kMaster, kPoll2}, {kSlave, kAnswer2}, {kSlave, noise}}},
        {"a poll and its answer on one port",
         {{0, kMaster, kPoll2}, {900, kMaster, kAnswer2}},
         {{kMaster, kPoll2}, {kMaster, kAnswer2}}},
        {"a damaged frame stays one",
         {{0, kMaster, Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}}},
         {{kMaster, Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer f = TwoPorts(charUs);
        ExpectFrames(Play(f, c.steps, 5000), c.heard);
    }

    // Broadcast writes 5 to 9 characters apart at 9600.
    const uint32_t slow = CharUs(9600);
    std::vector<Step> writes;
    at = 0;
    for (int i = 0; i < 20; ++i) {
        writes.push_back(
            {at, kMaster, Rtu({0x00, 0x06, 0x00, static_cast<uint8_t>(i), 0x00, 0x01})});
        at += 8 * slow + (5 + static_cast<uint64_t>(i % 5)) * slow;
    }
    LineFramer broadcast = TwoPorts(slow);
    EXPECT_EQ(Play(broadcast, writes, 20000).size(), 20u);
}

TEST(LineFramer, PartsOfOneReadAreTimedBackFromItAndNeverRunBackwards) {
    // Bus at 38400: an answer in one read 20 ms after its poll, the next
    // poll 0.3 ms behind it in the same silence, its answer 5 ms later.
    const uint32_t charUs = CharUs(38400);
    LineFramer bus;
    bus.Open(0, PortRole::Bus, false, charUs);
    const std::vector<Step> steps = {
        {1000000, 0, kPoll1}, {1020000, 0, kAnswer1}, {1020300, 0, kPoll2}, {1025300, 0, kAnswer2}};
    const std::vector<LineFrame> out = Play(bus, steps, 1750);
    ASSERT_EQ(out.size(), 4u);
    const Side sides[] = {Side::Master, Side::Slave, Side::Master, Side::Slave};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].bytes, steps[i].bytes);
        EXPECT_EQ(out[i].side, sides[i]);
    }
    for (size_t i = 1; i < 4; ++i) EXPECT_GE(out[i].timeUs, out[i - 1].timeUs);
    EXPECT_GT(out[3].timeUs, out[2].timeUs) << "the second poll's answer comes after it";
    EXPECT_LE(out[2].timeUs, 1020300u) << "never later than the read that brought it";

    // ASCII at 9600 7E1: a poll and its answer in one read.
    const Bytes poll = B(":010300000002FA\r\n"), answer = B(":010304002A0100CD\r\n");
    const uint32_t asciiUs = CharUs(9600, 7, 2);
    LineFramer ascii;
    ascii.Open(0, PortRole::Bus, true, asciiUs);
    ascii.Read(0, Cat(poll, answer), 2000000);
    const std::vector<LineFrame> lines = ascii.TakeReady();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].bytes, poll);
    EXPECT_EQ(lines[1].side, Side::Slave);
    EXPECT_EQ(lines[1].timeUs - lines[0].timeUs, poll.size() * asciiUs)
        << "the answer starts once the poll's characters have passed";
    EXPECT_EQ(lines[1].timeUs, 2000000u - (answer.size() - 1) * asciiUs);
}

// A late wake may find more than the buffer holds: it is cut as it goes in.
TEST(LineFramer, ReadLongerThanTheBufferKeepsEveryFrame) {
    const Bytes line = B(":010300000002FA\r\n");
    Bytes lines, polls;
    for (int i = 0; i < 100; ++i) lines.insert(lines.end(), line.begin(), line.end());
    for (int i = 0; i < 96; ++i) polls.insert(polls.end(), kPoll2.begin(), kPoll2.end());
    for (const bool ascii : {true, false}) {
        SCOPED_TRACE(ascii ? "ASCII" : "RTU");
        LineFramer framer = TwoPorts(CharUs(38400), ascii);
        framer.Read(kMaster, ascii ? lines : polls, 1000000);
        framer.SilenceEnded(kMaster);
        const std::vector<LineFrame> out = framer.TakeReady();
        ASSERT_EQ(out.size(), ascii ? 100u : 96u);
        for (const LineFrame& f : out) EXPECT_EQ(f.bytes, ascii ? line : kPoll2);
        EXPECT_EQ(out.back().timeUs, 1000000u - (out.back().bytes.size() - 1) * CharUs(38400));
    }
}

TEST(LineFramer, CloseDeliversWhatIsInHand) {
    LineFramer framer = TwoPorts(CharUs(300));
    framer.Read(kMaster, Slice(kPoll1, 0, 5), 0);
    framer.Close(kMaster);
    const std::vector<LineFrame> out = framer.TakeReady();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Slice(kPoll1, 0, 5));
}

}  // namespace
