/*
 * Tests the path of a Modbus TCP request from received bytes to response. RequestStream collects
 * bytes and cuts them into frames, CheckFrame decides whether a frame is complete, and
 * ProcessRequest looks the points up in a registry and builds the answer. Small helpers build
 * request frames and unpack responses, so that most cases are rows of input and expected output.
 * Wire addresses count from 0 while registry points count from 1, so address 0 is point 1 and
 * address 65535 is point 65536. A stream is used in a fixed cycle: Room, Filled, then Take until
 * it no longer reports Complete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "mbap_request.h"
#include "registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one request and returns just the bytes that ProcessRequest reports as written. A returned
// length of 0 gives an empty vector, which the tests read as "no answer".
Bytes Process(const Bytes& request, const kx::Registry& registry) {
    std::array<uint8_t, kx::kMbapBufferSize> response{};
    const size_t length = kx::ProcessRequest(request, registry, response);
    return Bytes(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(length));
}

// MBAP header with the length taken from the PDU.
Bytes Frame(uint16_t transaction, uint16_t protocol, uint8_t unit, const Bytes& pdu) {
    // The length field counts the unit byte as well as the PDU, hence the 1. A read request has a
    // PDU of 5 bytes, so its length field is 6 and the whole frame has 12 bytes.
    const size_t length = pdu.size() + 1;
    Bytes frame = {static_cast<uint8_t>(transaction >> 8),
                   static_cast<uint8_t>(transaction),
                   static_cast<uint8_t>(protocol >> 8),
                   static_cast<uint8_t>(protocol),
                   static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length),
                   unit};
    for (uint8_t b : pdu) frame.push_back(b);
    return frame;
}

// Builds a read request with high bytes first. The transaction is fixed at 0x0102, which is why
// expected answers to these requests begin with 0x01, 0x02.
Bytes Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t quantity) {
    return Frame(0x0102, 0, unit,
                 {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                  static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)});
}

// Gives unit 17 one block for each of the four readable types, plus a second holding register
// block. The two holding blocks touch: points 1 to 10 and 11 to 15, or addresses 0 to 14.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_registry.Define(17, HOLDING_REGISTER, 1, 10, m_registers);
        m_registry.Define(17, COIL_STATUS, 1, 10, m_coils);
        m_registry.Define(17, INPUT_REGISTER, 1, 10, m_inputs);
        m_registry.Define(17, INPUT_STATUS, 1, 10, m_coils);
        m_registry.Define(17, HOLDING_REGISTER, 11, 5, m_more);
    }
    uint16_t m_registers[10] = {0x1234, 0xABCD, 3, 4, 5, 6, 7, 8, 9, 0xFF00};
    // Packed with the first coil in the lowest bit, these ten values become the bytes 0x01 and
    // 0x03.
    uint16_t m_coils[10] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    uint16_t m_inputs[10] = {0x0A0B, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t m_more[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
    // Declared after the arrays, so it is destroyed before them and the arrays outlive the
    // registry that was given their addresses.
    kx::Registry m_registry;
};

TEST_F(RequestTest, AnswersEachFunctionClass) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes response;
    };
    // A normal answer holds the unit, function, byte count and data; one register gives a length
    // field of 2 + 1 + 2 = 5. An exception has length 3, the function with its top bit set, and a
    // code. The quantity is judged before the lookup: 126 registers would also leave the blocks,
    // but the expected code is 3 and not 2. Writes (5, 6, 15, 16) get code 2 even when the PDU is
    // cut short or the unit has no blocks. Other functions and truncated reads get no answer.
    const std::vector<Case> cases = {
        {"one holding register", Read(17, 3, 0, 1), {0x01, 0x02, 0, 0, 0, 5, 17, 3, 2, 0x12, 0x34}},
        {"registers across adjacent blocks",
         Read(17, 3, 9, 2),
         {0x01, 0x02, 0, 0, 0, 7, 17, 3, 4, 0xFF, 0x00, 0x11, 0x11}},
        {"input register", Read(17, 4, 0, 1), {0x01, 0x02, 0, 0, 0, 5, 17, 4, 2, 0x0A, 0x0B}},
        {"ten coils", Read(17, 1, 0, 10), {0x01, 0x02, 0, 0, 0, 5, 17, 1, 2, 0x01, 0x03}},
        {"discrete inputs from offset",
         Read(17, 2, 8, 2),
         {0x01, 0x02, 0, 0, 0, 4, 17, 2, 1, 0x03}},
        {"zero registers", Read(17, 3, 0, 0), {0x01, 0x02, 0, 0, 0, 3, 17, 3, 0}},
        {"zero coils", Read(17, 1, 0, 0), {0x01, 0x02, 0, 0, 0, 3, 17, 1, 0}},
        {"point outside every block", Read(17, 3, 14, 2), {0x01, 0x02, 0, 0, 0, 3, 17, 0x83, 2}},
        {"coil past the block", Read(17, 1, 9, 2), {0x01, 0x02, 0, 0, 0, 3, 17, 0x81, 2}},
        {"unit that has no blocks", Read(4, 3, 0, 1), {0x01, 0x02, 0, 0, 0, 3, 4, 0x83, 2}},
        {"type without blocks of the range",
         Read(17, 4, 10, 1),
         {0x01, 0x02, 0, 0, 0, 3, 17, 0x84, 2}},
        {"address 65535 outside every block",
         Read(17, 3, 65535, 1),
         {0x01, 0x02, 0, 0, 0, 3, 17, 0x83, 2}},
        {"126 registers", Read(17, 3, 0, 126), {0x01, 0x02, 0, 0, 0, 3, 17, 0x83, 3}},
        {"2001 coils", Read(17, 1, 0, 2001), {0x01, 0x02, 0, 0, 0, 3, 17, 0x81, 3}},
        {"write single register",
         Frame(0x7788, 0x0505, 9, {6, 0, 1, 0, 3}),
         {0x77, 0x88, 0x05, 0x05, 0, 3, 9, 0x86, 2}},
        {"write single coil", Frame(1, 0, 17, {5, 0, 0, 0xFF, 0}), {0, 1, 0, 0, 0, 3, 17, 0x85, 2}},
        {"write multiple coils", Frame(1, 0, 17, {15}), {0, 1, 0, 0, 0, 3, 17, 0x8F, 2}},
        {"write multiple registers",
         Frame(1, 0, 17, {16, 0, 0, 0, 1, 2, 0, 7}),
         {0, 1, 0, 0, 0, 3, 17, 0x90, 2}},
        {"protocol identifier echoed",
         Frame(0xBEEF, 0x1234, 17, {3, 0, 1, 0, 1}),
         {0xBE, 0xEF, 0x12, 0x34, 0, 5, 17, 3, 2, 0xAB, 0xCD}},
        {"diagnostics unanswered", Frame(1, 0, 17, {8, 0, 0, 0x12, 0x34}), {}},
        {"encapsulated transport unanswered", Frame(1, 0, 17, {43, 14, 1, 0}), {}},
        {"function 0 unanswered", Frame(1, 0, 17, {0, 0, 0, 0, 1}), {}},
        {"function 0x83 unanswered", Frame(1, 0, 17, {0x83, 0, 0, 0, 1}), {}},
        {"read without quantity dropped", Frame(1, 0, 17, {3, 0, 0, 0}), {}},
        {"read without address dropped", Frame(1, 0, 17, {3}), {}},
        {"no function code", Frame(1, 0, 17, {}), {}},
        {"length field of 0", {0, 1, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Process(c.request, m_registry), c.response) << c.name;
    }
}

TEST_F(RequestTest, ReadsTheLargestQuantitiesInFull) {
    uint16_t bits[2000], words[125];
    // A period of 3 does not divide 8, so neighbouring bytes of the packed answer differ and a
    // misplaced byte is noticed.
    for (int i = 0; i < 2000; ++i) bits[i] = static_cast<uint16_t>(i % 3 == 0);
    // The high byte is the register's index and the low byte is 7, so both the order of registers
    // and the order of bytes are checked. The largest value, 0x7C07, still fits in 16 bits.
    for (int i = 0; i < 125; ++i) words[i] = static_cast<uint16_t>(0x0100 * i + 7);
    kx::Registry big;
    big.Define(1, COIL_STATUS, 1, 2000, bits);
    big.Define(1, HOLDING_REGISTER, 1001, 125, words);

    const Bytes bitAnswer = Process(Read(1, 1, 0, 2000), big);
    ASSERT_EQ(bitAnswer.size(), 9u + 250u);
    // The length field covers unit, function, byte count and 250 data bytes: 3 + 250 = 253.
    EXPECT_EQ(bitAnswer[4] << 8 | bitAnswer[5], 253);
    EXPECT_EQ(bitAnswer[8], 250);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ((bitAnswer[9 + i / 8] >> (i % 8)) & 1, i % 3 == 0) << i;

    // Address 1000 is point 1001, the first point of the register block. 125 registers of 2 bytes
    // fill the same 250 data bytes as 2000 coils.
    const Bytes wordAnswer = Process(Read(1, 3, 1000, 125), big);
    ASSERT_EQ(wordAnswer.size(), 9u + 250u);
    EXPECT_EQ(wordAnswer[8], 250);
    for (int i = 0; i < 125; ++i) {
        ASSERT_EQ(wordAnswer[9 + 2 * i] << 8 | wordAnswer[10 + 2 * i], words[i]) << i;
    }
}

TEST_F(RequestTest, UnusedHighBitsOfTheLastByteAreZero) {
    // The block has one coil more than the request asks for, and that coil is non-zero. If it
    // leaked into the answer, the last byte would be 0x07 and not 0x03.
    uint16_t ones[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7};
    kx::Registry all;
    all.Define(1, COIL_STATUS, 1, 11, ones);
    EXPECT_EQ(Process(Read(1, 1, 0, 10), all),
              (Bytes{0x01, 0x02, 0, 0, 0, 5, 1, 1, 2, 0xFF, 0x03}));
}

// The values a read response carries, one word per point; empty for an
// exception or a response of the wrong shape.
std::vector<uint16_t> Values(const Bytes& response, uint16_t quantity) {
    // An exception is also 9 bytes long, so the size alone cannot tell it apart; the top bit of
    // the function byte does.
    if (response.size() < 9 || (response[7] & 0x80) != 0) return {};
    std::vector<uint16_t> values;
    // Functions 1 and 2 carry eight points per byte, lowest bit first: point j = 9 is bit 1 of
    // byte 10. Registers take two bytes each, high byte first. The at() calls throw if the
    // response is shorter than the quantity implies, where plain indexing would read past its end.
    for (size_t j = 0; j < quantity; ++j) {
        if (response[7] <= 2) {
            values.push_back(static_cast<uint16_t>(response.at(9 + j / 8) >> (j % 8) & 1));
        } else {
            values.push_back(
                static_cast<uint16_t>(response.at(9 + 2 * j) << 8 | response.at(10 + 2 * j)));
        }
    }
    return values;
}

TEST(RequestRange, ServesEveryPointUpToAddress65535AndNothingPast) {
    // Blocks as the master's polls define them: address + 1 as first point.
    uint16_t registers[6], inputs[125], coils[2000], discrete[8];
    for (int i = 0; i < 6; ++i) registers[i] = static_cast<uint16_t>(0x7000 + i);
    for (int i = 0; i < 125; ++i) inputs[i] = static_cast<uint16_t>(0x0100 + i);
    // Index 1999 is not a multiple of 3, so it is set separately. That makes the coil at address
    // 65535 a 1, which cannot be mistaken for an untouched zero bit.
    for (int i = 0; i < 2000; ++i) coils[i] = static_cast<uint16_t>(i % 3 == 0 || i == 1999);
    for (int i = 0; i < 8; ++i) discrete[i] = static_cast<uint16_t>(i % 2);
    uint16_t lone[1] = {0xBEEF}, low[5] = {1, 2, 3, 4, 5};
    kx::Registry registry;
    // Each of the four blocks of unit 1 ends exactly at point 65536: here 65531 + 6 - 1. Address
    // 65535 is therefore the last element of each array.
    registry.Define(1, HOLDING_REGISTER, 65531, 6, registers);
    registry.Define(1, INPUT_REGISTER, 65412, 125, inputs);
    registry.Define(1, COIL_STATUS, 63537, 2000, coils);
    registry.Define(1, INPUT_STATUS, 65529, 8, discrete);
    registry.Define(2, HOLDING_REGISTER, 65536, 1, lone);  // kept as 0
    registry.Define(2, HOLDING_REGISTER, 1, 5, low);       // what a wrap would reach

    // Copies the half-open range from begin to end, so from(registers, 3, 6) gives elements 3, 4
    // and 5.
    const auto from = [](const uint16_t* words, int begin, int end) {
        return std::vector<uint16_t>(words + begin, words + end);
    };
    struct Case {
        const char* name;
        uint8_t unit, function;
        uint16_t address, quantity;
        std::vector<uint16_t> values;  // empty: the exception below
        // 0 marks a row that expects a normal response. This tells a successful read of 0 points
        // apart from a refused one, since both have empty values.
        uint8_t exception;
    };
    // For the coils, array index is address minus 63536, so address 65528 is index 1992. The read
    // of unit 2 at 65535 for 2 points is the one that would find a register at point 1 if
    // addresses wrapped; it must fail with code 2. Asking for 126 registers there gives code 3,
    // because the quantity limit comes before the range.
    const std::vector<Case> cases = {
        {"register 65535 of a block of six", 1, 3, 65535, 1, {0x7005}, 0},
        {"the master's own read 65530 x6", 1, 3, 65530, 6, from(registers, 0, 6), 0},
        {"tail of a block 65533 x3", 1, 3, 65533, 3, from(registers, 3, 6), 0},
        {"input registers 65411 x125", 1, 4, 65411, 125, from(inputs, 0, 125), 0},
        {"input register 65535", 1, 4, 65535, 1, {0x017C}, 0},
        {"coils 63536 x2000", 1, 1, 63536, 2000, from(coils, 0, 2000), 0},
        {"coil 65535", 1, 1, 65535, 1, {1}, 0},
        {"last byte of coils 65528 x8", 1, 1, 65528, 8, from(coils, 1992, 2000), 0},
        {"discrete inputs 65528 x8", 1, 2, 65528, 8, from(discrete, 0, 8), 0},
        {"one-point block at 65535", 2, 3, 65535, 1, {0xBEEF}, 0},
        {"0 points at 65535", 1, 3, 65535, 0, {}, 0},
        {"registers 65535 x2 run past the end", 2, 3, 65535, 2, {}, 2},
        {"registers 65530 x7 run past the end", 1, 3, 65530, 7, {}, 2},
        {"input registers 65412 x125 run past the end", 1, 4, 65412, 125, {}, 2},
        {"coils 63537 x2000 run past the end", 1, 1, 63537, 2000, {}, 2},
        {"too many registers at 65535", 1, 3, 65535, 126, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes response = Process(Read(c.unit, c.function, c.address, c.quantity), registry);
        if (c.exception != 0) {
            EXPECT_EQ(response, (Bytes{0x01, 0x02, 0, 0, 0, 3, c.unit,
                                       static_cast<uint8_t>(c.function | 0x80), c.exception}));
            continue;
        }
        // Bits are rounded up to whole bytes: 8 coils need 1 byte, 9 would need 2, and 0 points
        // need none.
        const size_t data = c.function <= 2 ? (c.quantity + 7u) / 8u : 2u * c.quantity;
        EXPECT_EQ(response.size(), 9 + data);
        // A response of the wrong size has already been recorded as a failure. Going on could
        // index past its end.
        if (response.size() != 9 + data) continue;
        EXPECT_EQ(response[7], c.function);
        EXPECT_EQ(response[8], static_cast<uint8_t>(data));
        // Values also returns an empty vector for a malformed response, so for 0 points it is the
        // size and function checks above that prove the answer is a proper one.
        EXPECT_EQ(Values(response, c.quantity), c.values);
    }
}

// A complete frame is 6 bytes plus its length field, and bytes beyond it belong to the next
// request: with 14 bytes gathered the reported length stays 12. The limit is 524 bytes, so a
// length field of 518 may still complete while 519 is refused at once, without waiting for the
// rest. In states other than Complete the length is 0.
TEST(Framing, WaitsForTheWholeFrameAndRefusesOversize) {
    struct Case {
        Bytes gathered;
        kx::FrameState state;
        size_t length;
    };
    const std::vector<Case> cases = {
        {{}, kx::FrameState::NeedMore, 0},
        {{0, 1, 0, 0, 0, 6}, kx::FrameState::NeedMore, 0},
        {{0, 1, 0, 0, 0, 6, 1}, kx::FrameState::NeedMore, 0},
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0}, kx::FrameState::NeedMore, 0},
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, kx::FrameState::Complete, 12},
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0, 2}, kx::FrameState::Complete, 12},
        {{0, 1, 0, 0, 0, 0, 9}, kx::FrameState::Complete, 6},
        {{0, 1, 0, 0, 0x02, 0x06, 1}, kx::FrameState::NeedMore, 0},  // 518 + 6 fits
        {{0, 1, 0, 0, 0x02, 0x07, 1}, kx::FrameState::Oversize, 0},
        {{0, 1, 0, 0, 0x03, 0xE8, 1}, kx::FrameState::Oversize, 0},  // 1000
    };
    for (const Case& c : cases) {
        // The empty case passes size 0, and data() of an empty vector may be null, so CheckFrame
        // has to decide from the size without reading.
        const kx::FrameCheck check = kx::CheckFrame(c.gathered.data(), c.gathered.size());
        EXPECT_EQ(check.state, c.state) << c.gathered.size();
        EXPECT_EQ(check.length, c.length) << c.gathered.size();
    }
}

// Feeds `bytes` to the stream in reads of at most `read` bytes (0: as much
// as fits) and takes what each read completes. Returns the requests taken;
// `last` is the state of the last Take.
std::vector<Bytes> Feed(kx::RequestStream& stream, const Bytes& bytes, size_t read,
                        kx::FrameState& last) {
    std::vector<Bytes> taken;
    last = kx::FrameState::NeedMore;
    for (size_t at = 0; at < bytes.size() && last != kx::FrameState::Oversize;) {
        const std::span<uint8_t> room = stream.Room();
        EXPECT_FALSE(room.empty()) << "no room while waiting for more";
        // Without room, n would be 0 and the loop would never advance, so a full buffer ends the
        // feed after the failure is recorded.
        if (room.empty()) break;
        // A read is limited by the requested size, by the free room and by the bytes left. Filled
        // must then be told exactly the number copied.
        const size_t n = std::min({read == 0 ? room.size() : read, room.size(), bytes.size() - at});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        stream.Filled(n);
        at += n;
        // Every request of one read stays in place until the next read.
        std::vector<std::span<const uint8_t>> spans;
        // One read can complete several requests, so Take is repeated until it reports NeedMore or
        // Oversize. Oversize also ends the outer loop, and the remaining bytes are not fed.
        for (;;) {
            const kx::RequestStream::Next next = stream.Take();
            last = next.state;
            if (next.state != kx::FrameState::Complete) break;
            spans.push_back(next.request);
        }
        // The copies are made only after the last Take. If Take moved the buffered bytes, the
        // earlier spans would show wrong contents here.
        for (auto span : spans) taken.emplace_back(span.begin(), span.end());
    }
    return taken;
}

Bytes Joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Requests of different lengths back to back, among them one with length 0
// (a header that is cut short) and one of the largest size that fits.
std::vector<Bytes> MixedRequests() {
    Bytes largest = Frame(5, 0, 1, Bytes(kx::kMbapBufferSize - kx::kMbapHeaderSize, 3));
    return {Read(1, 3, 0, 1), Frame(2, 0, 9, {8, 0, 0}), Bytes{0, 3, 0, 0, 0, 0}, Read(4, 1, 7, 2),
            largest,          Read(6, 4, 0, 125)};
}

// The result must not depend on how the bytes are split into reads. When each read takes all it
// can, the first one fills the 524 byte buffer with four short requests (40 bytes) and the start
// of the largest. The largest can be completed only if the room of those 40 bytes becomes usable
// again.
TEST(RequestStream, TakesEveryRequestInOrderWhereverTheReadsCut) {
    const std::vector<Bytes> requests = MixedRequests();
    const Bytes stream = Joined(requests);
    // One read of everything that fits, reads of every size up to 30 bytes,
    // and reads of one byte less and more than a request.
    for (size_t read : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7},
                        size_t{11}, size_t{12}, size_t{13}, size_t{29}, size_t{523}}) {
        kx::RequestStream s;
        kx::FrameState last;
        EXPECT_EQ(Feed(s, stream, read, last), requests) << "reads of " << read;
        EXPECT_EQ(last, kx::FrameState::NeedMore);
        // Nothing may be left over, since the bytes end exactly at the end of a request.
        EXPECT_EQ(s.Count(), 0u);
    }
    // Two reads, cut at every position of the first three requests.
    const size_t firstThree = requests[0].size() + requests[1].size() + requests[2].size();
    // The first three requests have 12, 10 and 6 bytes, so the cuts run from 1 to 27 and fall
    // inside headers, inside bodies and on the borders at 12 and 22.
    for (size_t cut = 1; cut < firstThree; ++cut) {
        kx::RequestStream s;
        kx::FrameState last;
        std::vector<Bytes> taken = Feed(s, Bytes(stream.begin(), stream.begin() + cut), 0, last);
        // The same stream object continues, so the part of a request left by the first call has to
        // survive into this one.
        const std::vector<Bytes> rest = Feed(s, Bytes(stream.begin() + cut, stream.end()), 0, last);
        taken.insert(taken.end(), rest.begin(), rest.end());
        EXPECT_EQ(taken, requests) << "cut at " << cut;
    }
}

TEST(RequestStream, KeepsAPartialRequestAndRefusesAnImpossibleLength) {
    const Bytes one = Read(1, 3, 0, 1);
    const Bytes oversize = {0, 9, 0, 0, 0x02, 0x07, 1, 3, 0, 0, 0, 1};  // 519 + 6
    struct Case {
        const char* name;
        Bytes stream;
        size_t requests;
        kx::FrameState last;
        size_t pending;
    };
    Bytes full;  // 43 requests and the start of a 44th fill the buffer exactly
    // 43 requests of 12 bytes are 516 bytes, and 8 more make 524.
    for (int i = 0; i < 43; ++i) full.insert(full.end(), one.begin(), one.end());
    full.insert(full.end(), one.begin(), one.begin() + 8);
    // The pending number is what Count reports after the feed. A refused frame is not consumed: in
    // the last row 36 bytes go in, 12 are taken, and the oversize frame stays with everything
    // behind it, 24 bytes.
    const std::vector<Case> cases = {
        {"header cut", Bytes(one.begin(), one.begin() + 6), 0, kx::FrameState::NeedMore, 6},
        {"request and a partial one", Joined({one, Bytes(one.begin(), one.begin() + 9)}), 1,
         kx::FrameState::NeedMore, 9},
        {"buffer full", full, 43, kx::FrameState::NeedMore, 8},
        {"oversize alone", oversize, 0, kx::FrameState::Oversize, 12},
        {"oversize after a request", Joined({one, oversize, one}), 1, kx::FrameState::Oversize, 24},
    };
    for (const Case& c : cases) {
        kx::RequestStream s;
        kx::FrameState last;
        EXPECT_EQ(Feed(s, c.stream, 0, last).size(), c.requests) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
        EXPECT_EQ(s.Count(), c.pending) << c.name;
    }

    // The partial request is completed by the next read; a cleared stream
    // starts again at a header.
    kx::RequestStream s;
    kx::FrameState last;
    Feed(s, full, 0, last);
    // The 43 taken requests no longer occupy space; only the 8 bytes of the partial one reduce the
    // room.
    EXPECT_EQ(s.Room().size(), kx::kMbapBufferSize - 8);
    // The missing 4 bytes complete the request, and it must equal the original although it arrived
    // in two reads.
    EXPECT_EQ(Feed(s, Bytes(one.begin() + 8, one.end()), 0, last), std::vector<Bytes>{one});
    Feed(s, oversize, 0, last);
    ASSERT_EQ(last, kx::FrameState::Oversize);
    // The 12 refused bytes are still held at this point. Clear drops them, so that the next bytes
    // are read as a new header and not queued behind the refused one.
    s.Clear();
    EXPECT_EQ(Feed(s, one, 0, last), std::vector<Bytes>{one});
}

}  // namespace
