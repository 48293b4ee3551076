// The decoder against libmodbus: its RTU master asks and its slave answers,
// each on a pseudo-terminal; the test carries every frame across and decodes
// it. The expected fields are the calls' own arguments and the slave's map.
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame_decode.h"
#include "kestrix.h"
#include "support/pty_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Both ends use this address: the slave is set to it, and so is the master for each call that is
// not a broadcast.
constexpr int kDevice = 17;

// How long an RTU frame of libmodbus is, once enough of it has come.
size_t RtuLength(const Bytes& b, bool request) {
    // Zero means the length is not known yet. The address and function bytes must be in before
    // anything can be told.
    if (b.size() < 2) return 0;
    const uint8_t fn = b[1];
    // Adds the byte count found at index `at` to the bytes around the data, CRC included. An
    // answer carrying three registers has a count of 6, so 5 + 6 = 11 bytes. Until the count byte
    // itself has come the result stays 0.
    auto counted = [&](size_t at, size_t fixed) { return b.size() > at ? fixed + b[at] : 0; };
    // An exception answer has no byte count: address, function with the top bit set, code and two
    // CRC bytes.
    if (!request && (fn & 0x80) != 0) return 5;
    switch (fn) {
        case 1:
        case 2:
        case 3:
        case 4: return request ? 8 : counted(2, 5);
        case 5:
        case 6: return 8;
        case 15:
        case 16: return request ? counted(6, 9) : 8;
        case 17: return request ? 4 : counted(2, 5);
        case 22: return 10;
        case 23: return request ? counted(10, 13) : counted(2, 5);
        // An unlisted function never gets a length, so ReadFrame goes on byte by byte until its
        // wait runs out and returns an empty frame.
        default: return 0;
    }
}

// One frame from a pseudo-terminal's master side; empty when none comes in
// time (a guard against a hang, not a wait for anything).
Bytes ReadFrame(int fd, bool request) {
    Bytes b;
    for (;;) {
        const size_t want = RtuLength(b, request);
        if (want != 0 && b.size() >= want) return b;
        pollfd p{fd, POLLIN, 0};
        // The limit of 5 s holds for each wait, not for the whole frame. A time-out and an error
        // both end in an empty frame, which the test asserts against.
        if (poll(&p, 1, 5000) <= 0) return {};
        uint8_t chunk[300];
        // One byte at a time while the length is unknown, then exactly the rest, so no byte of a
        // following frame is taken. The longest length RtuLength can give is 13 + 255 = 268, which
        // fits the chunk.
        const ssize_t n = read(fd, chunk, want == 0 ? 1 : want - b.size());
        if (n <= 0) return {};
        b.insert(b.end(), chunk, chunk + n);
    }
}

// One libmodbus call and what the decoder must make of its two frames. An address of -1 marks a
// poll that names no range.
struct Call {
    const char* name;
    std::function<int(modbus_t*)> run;  // libmodbus's answer: -1 for an exception
    bool broadcast;
    // Expected of the poll, then of the answer: address, quantity, values.
    int address, quantity;
    // What the poll itself carries: the values written, or the AND and OR masks of a mask write.
    // Empty for a plain read.
    std::vector<uint16_t> pollValues;
    int exception;  // of the answer, 0: none
    std::vector<uint16_t> answerValues;
};

}  // namespace

TEST(Decode, EveryFunctionLibmodbusSpeaks) {
    // Ten bits spill into a second byte, so the padding bits there must not turn up as values.
    const uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    const uint16_t regs[3] = {0, 0x8000, 0xFFFF};
    const std::vector<uint16_t> bitValues(bits, bits + 10), regValues(regs, regs + 3);
    uint8_t bitsIn[64];
    uint16_t regsIn[16];
    uint8_t id[64];
    // The order matters, since the calls share one map: coils 19 to 28 are read before a later
    // call overwrites them. The broadcast comes last because of the time-out it leaves behind.
    const std::vector<Call> calls = {
        {"read coils",
         [&](modbus_t* m) { return modbus_read_bits(m, 19, 10, bitsIn); },
         false,
         19,
         10,
         {},
         0,
         {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {"read discrete inputs",
         [&](modbus_t* m) { return modbus_read_input_bits(m, 196, 3, bitsIn); },
         false,
         196,
         3,
         {},
         0,
         {1, 0, 0}},
        {"read holding registers",
         [&](modbus_t* m) { return modbus_read_registers(m, 107, 3, regsIn); },
         false,
         107,
         3,
         {},
         0,
         {107, 108, 109}},
        {"read input registers",
         [&](modbus_t* m) { return modbus_read_input_registers(m, 8, 1, regsIn); },
         false,
         8,
         1,
         {},
         0,
         {1008}},
        {"write single coil",
         [](modbus_t* m) { return modbus_write_bit(m, 172, 1); },
         false,
         172,
         1,
         {1},
         0,
         {1}},
        {"write single register",
         [](modbus_t* m) { return modbus_write_register(m, 1, 3); },
         false,
         1,
         1,
         {3},
         0,
         {3}},
        {"write multiple coils",
         [&](modbus_t* m) { return modbus_write_bits(m, 19, 10, bits); },
         false,
         19,
         10,
         bitValues,
         0,
         {}},
        {"write multiple registers",
         [&](modbus_t* m) { return modbus_write_registers(m, 1, 3, regs); },
         false,
         1,
         3,
         regValues,
         0,
         {}},
        {"mask write register",
         [](modbus_t* m) { return modbus_mask_write_register(m, 4, 0xF2, 0x25); },
         false,
         4,
         1,
         {0xF2, 0x25},
         0,
         {0xF2, 0x25}},
        {"read/write registers",
         [&](modbus_t* m) {
             // Writes three registers at 50 and reads two at 200. The range expected of the poll
             // is the one read, while its values are the ones written.
             return modbus_write_and_read_registers(m, 50, 3, regs, 200, 2, regsIn);
         },
         false,
         200,
         2,
         regValues,
         0,
         {200, 201}},
        {"report server id",
         [&](modbus_t* m) { return modbus_report_slave_id(m, sizeof id, id); },
         false,
         -1,
         -1,
         {},
         0,
         {}},
        {"read past the map",
         [&](modbus_t* m) { return modbus_read_registers(m, 600, 2, regsIn); },
         false,
         600,
         2,
         {},
         2,
         {}},
        {"broadcast write",
         [](modbus_t* m) { return modbus_write_register(m, 7, 9); },
         true,
         7,
         1,
         {9},
         0,
         {}},
    };

    int masterSide, masterPts, slaveSide, slavePts;
    const std::string masterPath = tsupport::OpenPty(&masterSide, &masterPts);
    const std::string slavePath = tsupport::OpenPty(&slaveSide, &slavePts);
    ASSERT_FALSE(masterPath.empty());
    ASSERT_FALSE(slavePath.empty());
    modbus_t* slave = modbus_new_rtu(slavePath.c_str(), 38400, 'N', 8, 1);
    ASSERT_NE(slave, nullptr);
    modbus_set_slave(slave, kDevice);
    ASSERT_EQ(modbus_connect(slave), 0);
    // Addresses 0 to 499 exist in each table, so the read at 600 gets exception 2.
    modbus_mapping_t* map = modbus_mapping_new(500, 500, 500, 500);
    for (int i = 0; i < 500; ++i) {
        // Each table gets its own pattern, so an answer from the wrong table or address shows.
        // Discrete input 196 is 1 because 196 % 3 is 1, and input register 8 holds 1008.
        map->tab_bits[i] = static_cast<uint8_t>(i % 2);
        map->tab_input_bits[i] = static_cast<uint8_t>(i % 3 == 1);
        map->tab_registers[i] = static_cast<uint16_t>(i);
        map->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
    }
    // Sized before the thread starts. The thread writes one slot per call, and the slots are read
    // after the join, so no lock is needed.
    std::vector<int> answers(calls.size(), 0);
    // The libmodbus calls block until their answer arrives, so the master needs its own thread
    // while this one carries the frames.
    std::thread master([&] {
        modbus_t* m = modbus_new_rtu(masterPath.c_str(), 38400, 'N', 8, 1);
        if (m == nullptr || modbus_connect(m) != 0) return;
        modbus_set_response_timeout(m, 5, 0);
        for (size_t i = 0; i < calls.size(); ++i) {
            // The shortened time-out of a broadcast is not set back, so any call placed after one
            // would run with it too.
            modbus_set_slave(m, calls[i].broadcast ? MODBUS_BROADCAST_ADDRESS : kDevice);
            // This libmodbus waits for an answer to a broadcast too: none comes.
            if (calls[i].broadcast) modbus_set_response_timeout(m, 0, 1000);
            answers[i] = calls[i].run(m);
        }
        modbus_close(m);
        modbus_free(m);
    });

    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        SCOPED_TRACE(c.name);
        const Bytes poll = ReadFrame(masterSide, true);
        ASSERT_FALSE(poll.empty());
        ASSERT_EQ(write(slaveSide, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
        uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
        // Takes the poll off the slave's line, CRC included, hence the same length as was written.
        // The reply then works on the map and sends the answer.
        const int got = modbus_receive(slave, request);
        ASSERT_EQ(got, static_cast<int>(poll.size()));
        modbus_reply(slave, request, got, map);

        const DecodedFrame p =
            DecodeFrame(poll.data(), poll.size(), MODE_RTU, FrameSide::Master, nullptr, 100);
        EXPECT_TRUE(p.checkOk);
        EXPECT_TRUE(p.wellFormed);
        EXPECT_EQ(p.broadcast, c.broadcast);
        EXPECT_EQ(p.device, c.broadcast ? 0 : kDevice);
        EXPECT_EQ(p.hasRange, c.address >= 0);
        if (c.address >= 0) {
            EXPECT_EQ(p.address, c.address);
            EXPECT_EQ(p.quantity, c.quantity);
        }
        EXPECT_EQ(p.values, c.pollValues);
        // Waiting for an answer here would run into ReadFrame's time-out and fail the test.
        if (c.broadcast) continue;  // nobody answers

        const Bytes answer = ReadFrame(slaveSide, false);
        ASSERT_FALSE(answer.empty());
        // The master's call returns once it has this answer, and only then does the next poll go
        // out.
        ASSERT_EQ(write(masterSide, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        // Built from the decoded poll, not from the table. The answer to the coil read holds two
        // data bytes, 16 bits, and it takes the poll's quantity to cut them to 10 values.
        const PendingPoll pending{true, p.device, p.function, p.address, p.quantity, 100};
        const DecodedFrame a =
            DecodeFrame(answer.data(), answer.size(), MODE_RTU, FrameSide::Slave, &pending, 103);
        EXPECT_TRUE(a.checkOk);
        EXPECT_TRUE(a.wellFormed);
        EXPECT_TRUE(a.hasPoll);
        // Holds for the exception too: its frame carries 0x83, yet the decoded function must be
        // the poll's 3.
        EXPECT_EQ(a.function, p.function);
        EXPECT_EQ(a.isException, c.exception != 0);
        EXPECT_EQ(a.exceptionCode, c.exception);
        EXPECT_EQ(a.values, c.answerValues);
        // The poll was stamped 100 and the answer 103.
        EXPECT_EQ(a.responseTimeMs, 3u);
    }
    master.join();
    for (size_t i = 0; i < calls.size(); ++i)
        if (!calls[i].broadcast) {
            // The master's own verdict must agree with the table. A broadcast is left out, as its
            // call fails for want of an answer.
            EXPECT_EQ(answers[i] == -1, calls[i].exception != 0) << calls[i].name;
        }
    modbus_mapping_free(map);
    modbus_close(slave);
    modbus_free(slave);
    for (const int fd : {masterSide, masterPts, slaveSide, slavePts}) close(fd);
}
