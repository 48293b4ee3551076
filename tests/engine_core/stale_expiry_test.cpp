// Stale-data expiry with an injected calendar clock.
#include <vector>

#include "engine_fixture.h"

using namespace testframes;

namespace {

struct Tick {
    int64_t at;  // clock, seconds after the refresh
    int32_t staleSeconds;
    bool kept;
};
struct Case {
    const char* name;
    std::vector<Tick> ticks;
};

TEST(StaleExpiry, AgeAgainstStaleTime) {
    const std::vector<Case> cases = {
        {"10 s stays, 11 s goes", {{0, 10, true}, {10, 10, true}, {11, 10, false}}},
        {"clock set back an hour",
         {{-3600, 10, true}, {-1, 10, true}, {10, 10, true}, {11, 10, false}}},
        {"clock set forward", {{3600, 10, false}}},
        {"stale time cut from 1000 to 1", {{5, 1000, true}, {1, 1, true}, {5, 1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        const int64_t refreshed = f.now;
        f.ReadRegisters(1, 0, {42});
        ASSERT_EQ(f.engine.m_pointDatabase.size(), 1u);
        for (const Tick& t : c.ticks) {
            SCOPED_TRACE(t.at);
            f.now = refreshed + t.at;
            f.doc.m_staleSeconds = t.staleSeconds;
            f.engine.OnStaleTimer();
            EXPECT_EQ(f.engine.m_pointDatabase.size(), t.kept ? 1u : 0u);
        }
    }
}

TEST(StaleExpiry, TwoOfThreeGoInOnePass) {
    EngineFixture f;
    f.ReadRegisters(1, 0, {1});
    f.now += 5;
    f.ReadRegisters(2, 0, {2});
    f.now -= 5;
    f.ReadRegisters(3, 0, {3});
    const int32_t keptHandle = f.engine.m_pointDatabase[1]->m_handle;
    f.now += 11;
    f.engine.OnStaleTimer();
    ASSERT_EQ(f.engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(f.engine.m_pointDatabase[0]->m_device, 2);
    EXPECT_EQ(f.engine.m_pointDatabase[0]->m_handle, keptHandle);
}

TEST(StaleExpiry, RefreshedEverySecondNeverExpires) {
    EngineFixture f;
    for (int second = 0; second < 30; ++second) {
        f.ReadRegisters(1, 0, {static_cast<uint16_t>(second)});
        f.now += 1;
        f.engine.OnStaleTimer();
    }
    ASSERT_EQ(f.engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(f.engine.m_pointDatabase[0]->LoadValue(0), 29);
}

TEST(StaleExpiry, EmptyDatabaseReadsNoClock) {
    EngineFixture f;
    f.engine.OnStaleTimer();
    EXPECT_EQ(f.clockReads, 0);
}

// The served values go once the block is stale, and a new response serves them again.
TEST(StaleExpiry, ClientSeesExpiryAndRebirth) {
    EngineFixture f;
    const uint16_t port = FreePort();
    ASSERT_EQ(OpenTCPConnection(&f.queue, WM_MBAP_FAILED, port), MBAP_SERVER_HANDLE);
    f.engine.m_serverHandle = MBAP_SERVER_HANDLE;
    TcpClient client(port);
    ASSERT_TRUE(client.Connect());

    f.ReadRegisters(1, 0, {42});
    EXPECT_EQ(client.Registers(1, 0, 1), (std::vector<uint16_t>{42}));
    f.now += 11;
    f.engine.OnStaleTimer();
    EXPECT_TRUE(client.Registers(1, 0, 1).empty());
    EXPECT_EQ(client.Errno(), kIllegalAddress);
    f.ReadRegisters(1, 0, {43});
    EXPECT_EQ(client.Registers(1, 0, 1), (std::vector<uint16_t>{43}));
}

}  // namespace
