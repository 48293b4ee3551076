/*
 * Checks how bytes from a line shared by a Modbus master and its slaves are cut into frames, which
 * side each is credited to, and when each is said to have begun. Small helpers build, join and
 * damage frames, and tables of cases feed them to the splitter. A PendingPoll carries the state
 * between frames: a poll sets it and an answer clears it, so most tests start each case from a
 * fresh copy, while the ASCII steps share one on purpose. The frames take their CRC from the
 * library itself, so the split tests would not notice a consistently wrong CRC; a separate bitwise
 * version covers that.
 */
#include "bus_split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kx::frame::BusPart;
using kx::frame::PendingPoll;
using kx::frame::Side;
using Bytes = std::vector<uint8_t>;

constexpr Side M = Side::Master;
constexpr Side S = Side::Slave;

// Appends the CRC low byte first, the order RTU sends it in. For 01 03 00 00 00 02 the CRC is
// 0x0BC4, so C4 and then 0B follow. That order is also what makes the CRC over a complete frame
// come out as 0.
Bytes Rtu(Bytes body) {
    const uint16_t crc = kx::frame::Crc16(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

Bytes Join(std::initializer_list<Bytes> frames) {
    Bytes all;
    for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Flips one bit and keeps the length, so the CRC fails while the frame still spans the same bytes.
// An index past the end throws. The cases leave the device, function and byte count alone, so a
// cut can still be derived from them.
Bytes Damage(Bytes frame, size_t at) {
    frame.at(at) ^= 0x10;
    return frame;
}

// Frames of a bus with three devices.
const Bytes kPoll1 = Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});  // 2 registers
// The byte count 4 is two registers of two bytes; with 3 bytes before the data and 2 of CRC the
// frame is 9 long, the length the cases expect.
const Bytes kAnswer1 = Rtu({0x01, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00});
const Bytes kPoll2 = Rtu({0x02, 0x01, 0x00, 0x10, 0x00, 0x0A});  // 10 coils
// Ten coils need two data bytes: eight bits in 0xFF and the last two in 0x03. That gives 3 + 2 + 2
// = 7 bytes.
const Bytes kAnswer2 = Rtu({0x02, 0x01, 0x02, 0xFF, 0x03});
const Bytes kPoll3 = Rtu({0x03, 0x04, 0x00, 0x00, 0x00, 0x01});
// An exception repeats the function with its top bit set, 0x04 | 0x80 = 0x84, and has no byte
// count, so it is 5 bytes long.
const Bytes kException3 = Rtu({0x03, 0x84, 0x02});
const Bytes kWrite1 = Rtu({0x01, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02});
const Bytes kWritten1 = Rtu({0x01, 0x10, 0x00, 0x05, 0x00, 0x02});
// Device address 0 is the broadcast address. No device answers it, so it must not leave a poll
// waiting.
const Bytes kBroadcast = Rtu({0x00, 0x06, 0x00, 0x01, 0x00, 0x07});
const Bytes kSingle2 = Rtu({0x02, 0x06, 0x00, 0x01, 0x00, 0x07});  // echoed as its answer

// What one part should be. It holds no offset because the parts must follow one another without
// gaps, and the loop derives it.
struct Want {
    int32_t length;
    Side side;
    bool valid;
};

TEST(BusSplit, CutsWhereLengthsAndCrcAgreeAndNamesEachSide) {
    const PendingPoll none;
    // A poll is waiting: device 1, function 3, quantity known, 2 registers. This is the state
    // kPoll1 leaves, for cases that begin with the answer.
    const PendingPoll after1{true, 0x01, 0x03, true, 2};
    const struct {
        const char* name;
        PendingPoll pending;
        Bytes bytes;
        std::vector<Want> parts;
        bool waitingAfter;
    } cases[] = {
        {"a poll alone", none, kPoll1, {{8, M, true}}, true},
        {"its response alone", after1, kAnswer1, {{9, S, true}}, false},
        {"poll and response", none, Join({kPoll1, kAnswer1}), {{8, M, true}, {9, S, true}}, false},
        {"response and next poll",
         after1,
         Join({kAnswer1, kPoll2}),
         {{9, S, true}, {8, M, true}},
         true},
        {"two transactions",
         none,
         Join({kPoll1, kAnswer1, kPoll2, kAnswer2}),
         {{8, M, true}, {9, S, true}, {8, M, true}, {7, S, true}},
         false},
        {"polls to silent devices",
         none,
         Join({kPoll1, kPoll2, kPoll3}),
         {{8, M, true}, {8, M, true}, {8, M, true}},
         true},
        {"the same poll again: a retry, not an answer",
         none,
         Join({kPoll1, kPoll1}),
         {{8, M, true}, {8, M, true}},
         true},
        {"exception answer",
         none,
         Join({kPoll3, kException3}),
         {{8, M, true}, {5, S, true}},
         false},
        {"write and its answer",
         none,
         Join({kWrite1, kWritten1}),
         {{13, M, true}, {8, S, true}},
         false},
        {"broadcast has no answer",
         none,
         Join({kBroadcast, kPoll2, kAnswer2}),
         {{8, M, true}, {8, M, true}, {7, S, true}},
         false},
        {"an echoed write", none, Join({kSingle2, kSingle2}), {{8, M, true}, {8, S, true}}, false},
        {"another device's frame is a poll",
         after1,
         Join({kAnswer2, kPoll1}),
         {{7, M, true}, {8, M, true}},
         true},
        {"damaged response, then the next poll",
         after1,
         Join({Damage(kAnswer1, 4), kPoll2}),
         {{9, S, false}, {8, M, true}},
         true},
        {"poll, then a damaged response",
         none,
         Join({kPoll1, Damage(kAnswer1, 5)}),
         {{8, M, true}, {9, S, false}},
         false},
        {"damaged poll still names its answer",
         none,
         Join({Damage(kPoll1, 5), kAnswer1}),
         {{8, M, false}, {9, S, true}},
         false},
        {"response, then a damaged poll",
         after1,
         Join({kAnswer1, Damage(kPoll2, 3)}),
         {{9, S, true}, {8, M, false}},
         true},
        {"garbage while a poll waits: the slave's",
         after1,
         {0x55, 0xAA, 0x13, 0x00, 0x99},
         {{5, S, false}},
         false},
        {"garbage with no poll waiting: the master's",
         none,
         {0x55, 0xAA, 0x13},
         {{3, M, false}},
         false},
        {"one byte", none, {0x01}, {{1, M, false}}, false},
        {"a cut-off tail",
         none,
         Join({kPoll1, Bytes(kAnswer1.begin(), kAnswer1.begin() + 5)}),
         {{8, M, true}, {5, S, false}},
         false},
        {"nothing", none, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SplitRtu updates the poll it is given, so it gets a copy; the result is compared with
        // waitingAfter below.
        PendingPoll pending = c.pending;
        const std::vector<BusPart> parts = kx::frame::SplitRtu(c.bytes, pending);
        // Must stop here on a mismatch, as the loop indexes c.parts by the number of parts
        // returned.
        ASSERT_EQ(parts.size(), c.parts.size());
        // Running sum of the lengths. For a poll and its response the parts start at 0 and 8, and
        // the sum ends at 17, the whole input.
        int32_t offset = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i));
            EXPECT_EQ(parts[i].offset, offset);
            EXPECT_EQ(parts[i].length, c.parts[i].length);
            EXPECT_EQ(parts[i].side, c.parts[i].side);
            EXPECT_EQ(parts[i].valid, c.parts[i].valid);
            offset += parts[i].length;
        }
        EXPECT_EQ(offset, static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(pending.waiting, c.waitingAfter);
    }
}

TEST(BusSplit, WholeOnlyWhenEveryPartChecks) {
    const PendingPoll after1{true, 0x01, 0x03, true, 2};
    const struct {
        const char* name;
        Bytes bytes;
        bool whole;
    } cases[] = {
        {"poll and response", Join({kPoll1, kAnswer1}), true},
        {"response", kAnswer1, true},
        {"response cut short", Bytes(kAnswer1.begin(), kAnswer1.end() - 3), false},
        {"poll and a response cut short",
         Join({kPoll1, Bytes(kAnswer1.begin(), kAnswer1.end() - 1)}), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a poll waiting in each case. The plain response would clear that flag in
        // SplitRtu, so finding it still set shows that this call only tries the split out.
        PendingPoll pending = after1;
        EXPECT_EQ(kx::frame::SplitsWhole(c.bytes, pending), c.whole);
        EXPECT_TRUE(pending.waiting) << "the caller's poll is left as it was";
    }
}

// Bodies are given without a CRC. An answer needs the waiting poll's device and function, or that
// function with 0x80 added, and a byte count that fits a known quantity: 2 registers need 4 bytes,
// 3 would need 6, and 10 coils need 2. What does not match counts as the master's.
TEST(BusSplit, ResponseMustMatchTheWaitingPoll) {
    const struct {
        const char* name;
        PendingPoll pending;
        Bytes body;
        Side side;
    } cases[] = {
        {"right device, function, count", {true, 1, 3, true, 2}, {1, 3, 4, 0, 1, 0, 2}, S},
        {"count not for the quantity", {true, 1, 3, true, 3}, {1, 3, 4, 0, 1, 0, 2}, M},
        {"count fits when the quantity is unknown",
         {true, 1, 3, false, 0},
         {1, 3, 4, 0, 1, 0, 2},
         S},
        {"other device", {true, 2, 3, true, 2}, {1, 3, 4, 0, 1, 0, 2}, M},
        {"other function", {true, 1, 4, true, 2}, {1, 3, 4, 0, 1, 0, 2}, M},
        {"exception form", {true, 1, 4, true, 2}, {1, 0x84, 1}, S},
        {"exception of another function", {true, 1, 4, true, 2}, {1, 0x83, 1}, M},
        {"nothing waiting", {}, {1, 3, 4, 0, 1, 0, 2}, M},
        {"coils: bytes for 10 points", {true, 1, 1, true, 10}, {1, 1, 2, 0xFF, 3}, S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingPoll pending = c.pending;
        EXPECT_EQ(kx::frame::ClassifyBody(c.body, pending), c.side);
    }
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The two hex digits before the line end are the LRC, the negated sum of the bytes:
// 01+03+00+00+00+02 = 06 gives FA, and the answer's sum 33 gives CD. CE and FB are therefore
// damaged.
TEST(BusSplit, AsciiLinesAreClassifiedWhole) {
    // Shared by all steps, so their order matters. The damaged answer uses up the waiting poll,
    // which is why the damaged poll after it falls to the master; that poll is still remembered,
    // so the next line is the slave's.
    PendingPoll pending;
    const struct {
        const char* name;
        Bytes line;
        Side side;
        bool valid;
    } steps[] = {
        {"poll", Ascii(":010300000002FA\r\n"), M, true},
        {"its answer", Ascii(":010304002A0100CD\r\n"), S, true},
        {"poll again", Ascii(":010300000002FA\r\n"), M, true},
        {"damaged answer: the slave's", Ascii(":010304002A0100CE\r\n"), S, false},
        {"damaged poll: the master's", Ascii(":010300000002FB\r\n"), M, false},
        {"yet its answer is known", Ascii(":010304002A0100CD\r\n"), S, true},
        {"broadcast", Ascii(":000600010007F2\r\n"), M, true},
        {"no line end", Ascii(":0103"), M, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const BusPart part = kx::frame::ClassifyAsciiLine(s.line, pending);
        EXPECT_EQ(part.side, s.side);
        EXPECT_EQ(part.valid, s.valid);
        EXPECT_EQ(part.length, static_cast<int32_t>(s.line.size()));
    }
}

// A character is a start bit, the data bits, a parity bit if set, and 1, 1.5 or 2 stop bits for
// the codes 0, 1 and 2. Both results round to nearest: 10 bits at 9600 baud are 1042 us, and 8
// characters of 573 us are 4.584 ms, so 5 ticks. A baud rate of 0 yields 0 and leaves the time
// unchanged.
TEST(BusSplit, PartsTimedByTheCharactersBeforeThem) {
    const struct {
        SerialSettings line;
        uint32_t charUs;
        int32_t offset;
        uint32_t time;
    } cases[] = {
        {{9600, 8, 0, 0, 0, 0, 0}, 1042, 8, 1008},   // 8.3 ms
        {{19200, 8, 2, 0, 0, 0, 0}, 573, 8, 1005},   // 11 bits: 4.6 ms
        {{38400, 8, 0, 2, 0, 0, 0}, 286, 13, 1004},  // 11 bits
        {{9600, 7, 2, 1, 0, 0, 0}, 1094, 0, 1000},   // 10.5 bits
        {{0, 8, 0, 0, 0, 0, 0}, 0, 9, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.baudRate);
        EXPECT_EQ(kx::frame::CharTimeUs(c.line), c.charUs);
        EXPECT_EQ(kx::frame::PartTime(1000, c.offset, c.charUs), c.time);
    }
    EXPECT_EQ(kx::frame::PartTime(0xFFFFFFFF, 2, 1000), 1u) << "the tick wraps";
}

// Two estimates compete and the later one wins. Counting forward puts byte 8 at 1000 + 8 = 1008.
// Counting back from the read that ended at byte 17 on tick 1020, the 8 characters behind the
// part's first byte give 1012. With that read at 1009 the result would be 1001, so 1008 stands.
TEST(BusSplit, ReadsShowATurnaroundTheCountMisses) {
    using kx::frame::ReadMark;
    // 9600 baud: 1.042 ms a character; a poll of 8 bytes read at tick 1000.
    const struct {
        const char* name;
        // Each mark pairs the number of bytes read so far with the tick of that read.
        std::vector<ReadMark> reads;
        int32_t offset;
        uint32_t time;
    } cases[] = {
        {"no reads: counted", {}, 8, 1008},
        {"the answer read 3 ms after the poll", {{8, 1000}, {17, 1020}}, 8, 1012},
        {"read together: counted", {{17, 1000}}, 8, 1008},
        {"read early (a coarse tick): counted", {{8, 1000}, {17, 1009}}, 8, 1008},
        {"the poll itself keeps the frame's time", {{4, 1000}, {8, 1004}}, 0, 1000},
        {"across the wrap", {{8, 0xFFFFFFF0}, {17, 4}}, 8, 0xFFFFFFFCu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frameTime = c.reads.empty() ? 1000 : c.reads.front().tick;
        EXPECT_EQ(kx::frame::PartTime(frameTime, c.offset, 1042, c.reads), c.time);
    }
}

// The CRC one bit at a time, as Modbus defines it.
uint16_t BitwiseCrc16(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : bytes) {
        crc = static_cast<uint16_t>(crc ^ byte);
        // Bits leave from the low end, so the polynomial 0x8005 appears mirrored as 0xA001.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1);
    }
    return crc;
}

TEST(Crc16, EveryByteAfterEveryLengthAsDefined) {
    // Each byte value alone reaches each table entry from the start value;
    // the runs reach them from the states that longer frames pass through.
    for (unsigned value = 0; value < 256; ++value) {
        // Braces make a vector of one byte with this value; parentheses would make one of that
        // many zeros.
        const Bytes one{static_cast<uint8_t>(value)};
        EXPECT_EQ(kx::frame::Crc16(one), BitwiseCrc16(one)) << "byte " << value;
    }
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    uint32_t seed = 12345;
    Bytes run;
    // Compares before appending, which covers the empty run as well as length 300.
    for (size_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(kx::frame::Crc16(run), BitwiseCrc16(run)) << "length " << length;
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods.
        run.push_back(static_cast<uint8_t>(seed >> 16));
    }
    // A frame that ends in its own CRC checks to 0.
    EXPECT_EQ(kx::frame::Crc16(Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})), 0);
}

}  // namespace
