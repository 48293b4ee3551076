// The point database against the library's real registry and server: what a
// Modbus/TCP client gets after each transaction on the line.
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "engine_fixture.h"

using namespace testframes;

namespace {

// Each test owns the process's server for its run (ctest runs tests apart).
class PointDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = FreePort();
        ASSERT_EQ(OpenTCPConnection(&m_f.queue, WM_MBAP_FAILED, m_port), MBAP_SERVER_HANDLE);
        m_f.engine.m_serverHandle = MBAP_SERVER_HANDLE;  // the engine closes it at shutdown
        m_client = std::make_unique<TcpClient>(m_port);
        ASSERT_TRUE(m_client->Connect());
    }
    void TearDown() override {
        m_client.reset();
        m_f.engine.Shutdown();
    }

    EngineFixture m_f;
    uint16_t m_port = 0;
    std::unique_ptr<TcpClient> m_client;
};

TEST_F(PointDatabase, TenRegistersAreServedAndRefreshed) {
    const std::vector<uint16_t> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFF};
    m_f.ReadRegisters(1, 100, first);
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), 1u);
    PointBlock* block = m_f.Find(1, 3, 101, 10);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block->m_handle, 1);
    EXPECT_EQ(block->m_lastRefresh, m_f.now);
    EXPECT_EQ(m_client->Registers(1, 100, 10), first);
    // Outside the block, another unit, another type: nothing is served.
    EXPECT_TRUE(m_client->Registers(1, 110, 1).empty());
    EXPECT_EQ(m_client->Errno(), kIllegalAddress);
    EXPECT_TRUE(m_client->Registers(1, 99, 2).empty());
    EXPECT_TRUE(m_client->Registers(2, 100, 1).empty());
    EXPECT_TRUE(m_client->Registers(1, 100, 1, /*input=*/true).empty());

    const int32_t handle = block->m_handle;
    m_f.now += 3;
    const std::vector<uint16_t> second{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    m_f.ReadRegisters(1, 100, second, 5000);
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(block->m_handle, handle);
    EXPECT_EQ(block->m_lastRefresh, m_f.now);
    EXPECT_EQ(m_client->Registers(1, 100, 10), second);
}

TEST_F(PointDatabase, DifferentQuantitiesMakeSeparateBlocks) {
    m_f.ReadRegisters(1, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    m_f.ReadRegisters(1, 100, {51, 52, 53, 54, 55});
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), 2u);
    EXPECT_EQ(m_f.engine.m_pointDatabase[0]->m_pointCount, 10);
    EXPECT_EQ(m_f.engine.m_pointDatabase[1]->m_pointCount, 5);
    EXPECT_NE(m_f.engine.m_pointDatabase[0]->m_handle, m_f.engine.m_pointDatabase[1]->m_handle);
}

TEST_F(PointDatabase, BitsAndInputRegisters) {
    m_f.Master(ReadPoll(3, 1, 0, 3), 100);
    m_f.Slave(BitResponse(3, 1, {0x05}), 110);
    m_f.Master(ReadPoll(3, 2, 20, 10), 200);
    m_f.Slave(BitResponse(3, 2, {0xA5, 0x02}), 210);
    m_f.Master(ReadPoll(3, 4, 7, 2), 300);
    m_f.Slave(RegisterResponse(3, 4, {0x1234, 0xFEDC}), 310);

    ASSERT_NE(m_f.Find(3, 1, 1, 3), nullptr);
    EXPECT_EQ(m_f.Values(m_f.Find(3, 1, 1, 3)), (std::vector<uint16_t>{1, 0, 1}));
    EXPECT_EQ(m_client->Bits(3, 0, 3), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(m_client->Bits(3, 20, 10, /*input=*/true),
              (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(m_client->Registers(3, 7, 2, /*input=*/true),
              (std::vector<uint16_t>{0x1234, 0xFEDC}));
    EXPECT_TRUE(m_client->Registers(3, 7, 2).empty())
        << "input registers are not holding registers";
}

TEST_F(PointDatabase, ShortResponseChangesNothing) {
    m_f.ReadRegisters(1, 100, {1, 2, 3});
    const Bytes full = RegisterResponse(1, 3, {9, 9, 9});
    const Bytes shortBody(full.begin(), full.end() - 1);
    m_f.Master(ReadPoll(1, 3, 100, 3), 2000);
    m_f.Slave(shortBody, 2010);  // a valid frame, one byte short of the values polled
    m_f.Master(ReadPoll(1, 3, 200, 3), 3000);
    m_f.Slave(shortBody, 3010);
    EXPECT_EQ(m_f.engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(m_client->Registers(1, 100, 3), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(m_f.Stats().m_timedResponses, 3u) << "still timed: it matched the poll";
}

TEST_F(PointDatabase, ZeroPointPollMakesAnEmptyRegisteredBlock) {
    m_f.Master(ReadPoll(1, 3, 100, 0), 100);
    m_f.Slave({1, 3, 0}, 110);
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(m_f.engine.m_pointDatabase[0]->m_pointCount, 0);
    EXPECT_GE(m_f.engine.m_pointDatabase[0]->m_handle, 1);
}

TEST_F(PointDatabase, FullRegistryCreatesNothingMore) {
    for (uint16_t i = 0; i < MAX_DATA_BLOCKS; ++i)
        m_f.ReadRegisters(1, static_cast<uint16_t>(i * 2), {i});
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), static_cast<size_t>(MAX_DATA_BLOCKS));
    m_f.ReadRegisters(2, 0, {77});
    EXPECT_EQ(m_f.engine.m_pointDatabase.size(), static_cast<size_t>(MAX_DATA_BLOCKS));
    EXPECT_EQ(m_f.Find(2, 3, 1, 1), nullptr);
    EXPECT_TRUE(m_client->Registers(2, 0, 1).empty());
    EXPECT_EQ(m_client->Registers(1, 498, 1), (std::vector<uint16_t>{249}));
    // Once one expires, the same poll gets its block.
    m_f.engine.m_pointDatabase[0]->m_lastRefresh -= 100;
    m_f.engine.OnStaleTimer();
    m_f.ReadRegisters(2, 0, {77});
    EXPECT_EQ(m_client->Registers(2, 0, 1), (std::vector<uint16_t>{77}));
}

TEST_F(PointDatabase, ShutdownUnregistersEverything) {
    m_f.ReadRegisters(1, 100, {5});
    m_f.ReadRegisters(2, 100, {6});
    m_client.reset();
    m_f.engine.Shutdown();
    EXPECT_TRUE(m_f.engine.m_pointDatabase.empty());
    EXPECT_EQ(m_f.engine.m_serverHandle, -1);
    // Every entry of the registry is free again.
    std::vector<uint16_t> scratch(1);
    std::vector<int32_t> handles;
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i)
        handles.push_back(DefineDataBlock(9, 3, 1, 1, scratch.data()));
    EXPECT_NE(handles.back(), 0);
    for (int32_t h : handles) RemoveDataBlock(h);
}

// Polls of overlapping ranges make separate blocks; the registry answers a
// point from the first block that covers it, so every block must carry the
// newest value of each of its points.
TEST_F(PointDatabase, OverlappingBlocksServeTheNewestWords) {
    m_f.ReadRegisters(1, 0, {1});                                       // registers 0-0
    m_f.ReadRegisters(1, 0, {2, 3});                                    // 0-1
    m_f.ReadRegisters(1, 0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13});        // 0-9
    m_f.ReadRegisters(1, 5, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29});  // 5-14
    m_f.ReadRegisters(2, 0, {500, 501});                                // another device
    m_f.Master(ReadPoll(1, 4, 0, 2), 1000);                             // another type
    m_f.Slave(RegisterResponse(1, 4, {600, 601}), 1020);
    PointBlock* small = m_f.Find(1, 3, 1, 1);
    PointBlock* pair = m_f.Find(1, 3, 1, 2);
    PointBlock* ten = m_f.Find(1, 3, 1, 10);
    PointBlock* high = m_f.Find(1, 3, 6, 10);
    ASSERT_TRUE(small && pair && ten && high);
    // The 5-14 poll has already given the 0-9 block its registers 5-9.
    EXPECT_EQ(m_f.Values(ten), (std::vector<uint16_t>{4, 5, 6, 7, 8, 20, 21, 22, 23, 24}));

    struct Step {
        uint16_t address;
        std::vector<uint16_t> values;
        std::vector<uint16_t> small, pair, ten, high;
    };
    const Step steps[] = {
        {0,
         {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         {1000},
         {1000, 1001},
         {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         {1005, 1006, 1007, 1008, 1009, 25, 26, 27, 28, 29}},
        {0,
         {999},
         {999},
         {999, 1001},
         {999, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         {1005, 1006, 1007, 1008, 1009, 25, 26, 27, 28, 29}},
        {5,
         {70, 71, 72, 73, 74, 75, 76, 77, 78, 79},
         {999},
         {999, 1001},
         {999, 1001, 1002, 1003, 1004, 70, 71, 72, 73, 74},
         {70, 71, 72, 73, 74, 75, 76, 77, 78, 79}},
    };
    const int64_t createdAt = m_f.now;
    for (const Step& step : steps) {
        m_f.now += 2;
        m_f.ReadRegisters(1, step.address, step.values);
        EXPECT_EQ(m_f.Values(small), step.small);
        EXPECT_EQ(m_f.Values(pair), step.pair);
        EXPECT_EQ(m_f.Values(ten), step.ten);
        EXPECT_EQ(m_f.Values(high), step.high);
    }
    // Only the block polled is refreshed: the others still expire on time.
    EXPECT_EQ(pair->m_lastRefresh, createdAt);
    EXPECT_EQ(ten->m_lastRefresh, createdAt + 2);
    EXPECT_EQ(small->m_lastRefresh, createdAt + 4);
    EXPECT_EQ(high->m_lastRefresh, createdAt + 6);
    EXPECT_EQ(m_f.Values(m_f.Find(2, 3, 1, 2)), (std::vector<uint16_t>{500, 501}));
    EXPECT_EQ(m_f.Values(m_f.Find(1, 4, 1, 2)), (std::vector<uint16_t>{600, 601}));

    // What a client is served: register 0 from the first block, the rest
    // from whichever covers them first.
    EXPECT_EQ(m_client->Registers(1, 0, 15),
              (std::vector<uint16_t>{999, 1001, 1002, 1003, 1004, 70, 71, 72, 73, 74, 75, 76, 77,
                                     78, 79}));
    EXPECT_EQ(m_client->Registers(1, 0, 2, /*input=*/true), (std::vector<uint16_t>{600, 601}));
}

TEST_F(PointDatabase, OverlappingCoilBlocksShareTheirBits) {
    m_f.Master(ReadPoll(1, 1, 0, 16), 100);
    m_f.Slave(BitResponse(1, 1, {0xFF, 0xFF}), 110);
    m_f.Master(ReadPoll(1, 1, 4, 3), 200);
    m_f.Slave(BitResponse(1, 1, {0x02}), 210);  // coils 4, 5, 6: off, on, off
    EXPECT_EQ(m_client->Bits(1, 0, 16),
              (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// A random run of overlapping polls of one device: after every response,
// every word of every block is the line's latest value of its point, and a
// client reading each block's range at the end gets exactly those.
TEST_F(PointDatabase, RandomOverlappingPollsNeverServeAnOlderValue) {
    std::mt19937 random(20240517);
    std::map<int, uint16_t> latest;  // register address -> last value on the line
    uint16_t next = 1;
    for (int transaction = 0; transaction < 300; ++transaction) {
        const auto address = static_cast<uint16_t>(random() % 16);
        const auto count = static_cast<uint16_t>(1 + random() % 10);
        std::vector<uint16_t> values;
        for (uint16_t i = 0; i < count; ++i) {
            values.push_back(next);
            latest[address + i] = next++;
        }
        m_f.ReadRegisters(1, address, values, 1000 + 100 * static_cast<uint32_t>(transaction));
        for (const std::unique_ptr<PointBlock>& b : m_f.engine.m_pointDatabase)
            for (int32_t i = 0; i < b->m_pointCount; ++i)
                ASSERT_EQ(b->LoadValue(i), latest[b->m_firstPoint - 1 + i])
                    << "block at " << b->m_firstPoint - 1 << " x" << b->m_pointCount
                    << ", transaction " << transaction;
    }
    ASSERT_GT(m_f.engine.m_pointDatabase.size(), 20u);
    for (const std::unique_ptr<PointBlock>& b : m_f.engine.m_pointDatabase) {
        std::vector<uint16_t> expected;
        for (int32_t i = 0; i < b->m_pointCount; ++i)
            expected.push_back(latest[b->m_firstPoint - 1 + i]);
        EXPECT_EQ(m_client->Registers(1, b->m_firstPoint - 1, b->m_pointCount), expected)
            << "block at " << b->m_firstPoint - 1 << " x" << b->m_pointCount;
    }
}

// Blocks that end at the last Modbus address, 65535 (point 65536, which the
// 16-bit first point of a block at that address keeps as 0): each point the
// line carried is served until it goes stale, and nothing past the end is.
TEST_F(PointDatabase, BlocksEndingAtTheLastAddressAreServedUntilStale) {
    const auto range = [](uint16_t base, int count) {
        std::vector<uint16_t> v;
        for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(base + i));
        return v;
    };
    const std::vector<uint16_t> holding = range(0x7000, 6), inputs = range(0x0100, 125);
    m_f.ReadRegisters(1, 65530, holding);
    m_f.Master(ReadPoll(1, 4, 65411, 125), 2000);
    m_f.Slave(RegisterResponse(1, 4, inputs), 2100);
    Bytes coilBytes(250);
    std::vector<uint8_t> coils;
    for (int i = 0; i < 2000; ++i) {
        const bool on = i % 3 == 0 || i == 1999;
        coils.push_back(on ? 1 : 0);
        if (on) coilBytes[i / 8] = static_cast<uint8_t>(coilBytes[i / 8] | 1 << (i % 8));
    }
    m_f.Master(ReadPoll(1, 1, 63536, 2000), 3000);
    m_f.Slave(BitResponse(1, 1, coilBytes), 3100);
    m_f.ReadRegisters(2, 65535, {0xBEEF}, 4000);  // a block of the last register alone
    m_f.ReadRegisters(2, 0, {1, 2}, 5000);        // what a wrap past 65535 would reach
    ASSERT_NE(m_f.Find(1, 3, 65531, 6), nullptr);
    ASSERT_NE(m_f.Find(2, 3, 0, 1), nullptr);
    ASSERT_EQ(m_f.engine.m_pointDatabase.size(), 5u);

    EXPECT_EQ(m_client->Registers(1, 65535, 1), (std::vector<uint16_t>{0x7005}));
    EXPECT_EQ(m_client->Registers(1, 65530, 6), holding) << "the master's own read";
    EXPECT_EQ(m_client->Registers(1, 65411, 125, /*input=*/true), inputs);
    EXPECT_EQ(m_client->Registers(1, 65535, 1, /*input=*/true), (std::vector<uint16_t>{0x017C}));
    EXPECT_EQ(m_client->Bits(1, 63536, 2000), coils);
    EXPECT_EQ(m_client->Bits(1, 65535, 1), (std::vector<uint8_t>{1}));
    EXPECT_EQ(m_client->Registers(2, 65535, 1), (std::vector<uint16_t>{0xBEEF}));
    for (const auto& [unit, address, count] : {std::tuple{1, 65530, 7}, std::tuple{2, 65535, 2}}) {
        EXPECT_TRUE(m_client->Registers(unit, address, count).empty()) << address << " x" << count;
        EXPECT_EQ(m_client->Errno(), kIllegalAddress);
    }

    // The register alone and the block of six overlap at 65535: whichever
    // the line refreshed last, both serve its value.
    m_f.ReadRegisters(1, 65535, {0xAAAA}, 6000);
    EXPECT_EQ(m_client->Registers(1, 65530, 6),
              (std::vector<uint16_t>{0x7000, 0x7001, 0x7002, 0x7003, 0x7004, 0xAAAA}));
    m_f.ReadRegisters(1, 65530, range(0x7100, 6), 7000);
    EXPECT_EQ(m_f.Values(m_f.Find(1, 3, 0, 1)), (std::vector<uint16_t>{0x7105}));

    m_f.now += m_f.doc.m_staleSeconds + 1;
    m_f.engine.OnStaleTimer();
    ASSERT_TRUE(m_f.engine.m_pointDatabase.empty());
    EXPECT_TRUE(m_client->Registers(1, 65535, 1).empty());
    EXPECT_EQ(m_client->Errno(), kIllegalAddress);
    EXPECT_TRUE(m_client->Registers(2, 65535, 1).empty());
    EXPECT_TRUE(m_client->Bits(1, 65535, 1).empty());
}

TEST(PointBlockCopy, CopiesValuesIntoItsOwnMemory) {
    PointBlock block(4, 3, 11, 3);
    ASSERT_TRUE(block.AllocateValues());
    block.m_handle = 17;
    block.StoreValue(0, 5);
    block.StoreValue(2, 9);
    std::unique_ptr<PointBlock> copy(block.Copy());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->m_handle, 0);
    EXPECT_EQ(copy->m_device, 4);
    EXPECT_EQ(copy->m_firstPoint, 11);
    EXPECT_NE(copy->m_values, block.m_values);
    EXPECT_EQ((std::vector<uint16_t>{copy->LoadValue(0), copy->LoadValue(1), copy->LoadValue(2)}),
              (std::vector<uint16_t>{5, 0, 9}));
}

TEST(PointBlockCopy, SnapshotRunsFromLastToFirst) {
    EngineFixture f;
    f.ReadRegisters(1, 0, {1});
    f.ReadRegisters(2, 0, {2});
    auto snapshot = f.engine.Snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0]->m_device, 2);
    EXPECT_EQ(snapshot[1]->LoadValue(0), 1);
    EXPECT_TRUE(f.engine.HasPoints());
}

// A reader on another thread (the Devices dock, a publisher) sees each block
// whole: never one half refreshed, nor one freed while it reads.
TEST(PointReading, ReadPointsSeesWholeBlocksWhileResponsesAndExpiryRun) {
    EngineFixture f;
    constexpr int kRounds = 400;
    std::atomic<bool> done{false};
    std::thread line([&] {
        for (int round = 0; round < kRounds; ++round) {
            const auto word = static_cast<uint16_t>(round);
            f.ReadRegisters(1, 0, std::vector<uint16_t>(8, word));
            f.ReadRegisters(2, 0, std::vector<uint16_t>(8, word));
            if (round % 2 == 0) continue;  // refreshed in place, then expired
            f.now += 1000;
            f.engine.OnStaleTimer();
        }
        done = true;
    });
    bool torn = false;
    while (!done) {
        f.engine.ReadPoints([&](const std::vector<std::unique_ptr<PointBlock>>& database) {
            for (const std::unique_ptr<PointBlock>& block : database) {
                for (int32_t i = 1; i < block->m_pointCount; ++i)
                    torn = torn || block->LoadValue(i) != block->LoadValue(0);
            }
        });
    }
    line.join();
    EXPECT_FALSE(torn);
    EXPECT_TRUE(f.engine.m_pointDatabase.empty());
}

}  // namespace
