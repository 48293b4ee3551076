// Poll/response pairing and the message statistics, driven by frame sequences.
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "frame_decode.h"
#include "statistics_text.h"

using namespace testframes;

namespace {

enum class Side { Master, Slave, BadMaster, BadSlave };
struct Step {
    Side side;
    Bytes body;
    uint32_t tick;
};
struct Expect {
    uint32_t polls, responses, masterErrors, slaveErrors;
    uint32_t quickest, longest, timed;
    float mean;
    size_t blocks;
};
struct Case {
    const char* name;
    std::vector<Step> steps;
    Expect expect;
};

const Bytes kPoll = ReadPoll(1, 3, 100, 2);
const Bytes kAnswer = RegisterResponse(1, 3, {7, 8});

std::vector<Case> Cases() {
    return {
        {"response after 42 ms",
         {{Side::Master, kPoll, 1000}, {Side::Slave, kAnswer, 1042}},
         {1, 1, 0, 0, 42, 42, 1, 42.0f, 1}},
        {"42, 30 and 60 ms",
         {{Side::Master, kPoll, 1000},
          {Side::Slave, kAnswer, 1042},
          {Side::Master, kPoll, 2000},
          {Side::Slave, kAnswer, 2030},
          {Side::Master, kPoll, 3000},
          {Side::Slave, kAnswer, 3060}},
         {3, 3, 0, 0, 30, 60, 3, 44.0f, 1}},
        {"bad check on the response ends the transaction",
         {{Side::Master, kPoll, 1000},
          {Side::BadSlave, kAnswer, 1010},
          {Side::Slave, kAnswer, 1020}},
         {1, 2, 0, 1, 0, 0, 0, 0.0f, 0}},
        {"answer from another device",
         {{Side::Master, kPoll, 1000},
          {Side::Slave, RegisterResponse(2, 3, {7, 8}), 1010},
          {Side::Slave, kAnswer, 1020}},
         {1, 2, 0, 0, 0, 0, 0, 0.0f, 0}},
        {"exception response",
         {{Side::Master, kPoll, 1000}, {Side::Slave, {1, 0x83, 2}, 1010}},
         {1, 1, 0, 0, 0, 0, 0, 0.0f, 0}},
        {"two polls, timed from the second",
         {{Side::Master, ReadPoll(1, 3, 0, 2), 1000},
          {Side::Master, kPoll, 1500},
          {Side::Slave, kAnswer, 1525}},
         {2, 1, 0, 0, 25, 25, 1, 25.0f, 1}},
        {"0 ms counts as none for the quickest",
         {{Side::Master, kPoll, 1000},
          {Side::Slave, kAnswer, 1000},
          {Side::Master, kPoll, 2000},
          {Side::Slave, kAnswer, 2005}},
         {2, 2, 0, 0, 5, 5, 2, 2.5f, 1}},
        {"bad poll drops the pending one",
         {{Side::Master, kPoll, 1000},
          {Side::BadMaster, kPoll, 1005},
          {Side::Slave, kAnswer, 1020}},
         {2, 1, 1, 0, 0, 0, 0, 0.0f, 0}},
        {"write is timed but stores nothing",
         {{Side::Master, {1, 6, 0, 10, 0, 99}, 1000}, {Side::Slave, {1, 6, 0, 10, 0, 99}, 1015}},
         {1, 1, 0, 0, 15, 15, 1, 15.0f, 0}},
        {"response with no poll", {{Side::Slave, kAnswer, 1000}}, {0, 1, 0, 0, 0, 0, 0, 0.0f, 0}},
        {"tick counter wraps between poll and response",
         {{Side::Master, kPoll, 0xFFFFFFF0u}, {Side::Slave, kAnswer, 0x10u}},
         {1, 1, 0, 0, 32, 32, 1, 32.0f, 1}},
    };
}

Bytes Corrupt(Bytes frame) {
    frame[frame.size() - 3] ^= 0x01;  // a data byte (RTU) or an LRC character (ASCII)
    return frame;
}

class Correlation : public ::testing::TestWithParam<int> {};

TEST_P(Correlation, FrameSequences) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        EngineFixture f(GetParam());
        for (const Step& s : c.steps) {
            switch (s.side) {
                case Side::Master: f.Master(s.body, s.tick); break;
                case Side::Slave: f.Slave(s.body, s.tick); break;
                case Side::BadMaster: f.MasterRaw(Corrupt(Encode(f.Mode(), s.body)), s.tick); break;
                case Side::BadSlave: f.SlaveRaw(Corrupt(Encode(f.Mode(), s.body)), s.tick); break;
            }
        }
        const MessageStatistics& st = f.Stats();
        EXPECT_EQ(st.m_frameCount[0], c.expect.polls);
        EXPECT_EQ(st.m_frameCount[1], c.expect.responses);
        EXPECT_EQ(st.m_crcErrorCount[0], c.expect.masterErrors);
        EXPECT_EQ(st.m_crcErrorCount[1], c.expect.slaveErrors);
        EXPECT_EQ(st.m_quickestResponse, c.expect.quickest);
        EXPECT_EQ(st.m_longestResponse, c.expect.longest);
        EXPECT_EQ(st.m_timedResponses, c.expect.timed);
        EXPECT_FLOAT_EQ(st.m_averageResponse, c.expect.mean);
        EXPECT_EQ(f.engine.m_pointDatabase.size(), c.expect.blocks);
        EXPECT_EQ(f.engine.m_pollTime, 0u) << "every sequence ends on a slave frame";
        // Every frame, checked or not, is passed on once, in order, with its side.
        ASSERT_EQ(f.shown.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const bool master =
                c.steps[i].side == Side::Master || c.steps[i].side == Side::BadMaster;
            EXPECT_EQ(f.shown[i]->m_fromMaster, master ? 1 : 0);
            EXPECT_EQ(f.shown[i]->m_tickTime, c.steps[i].tick);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Correlation, ::testing::Values(MODE_RTU, MODE_ASCII),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == MODE_RTU ? "Rtu" : "Ascii");
                         });

TEST(CorrelationPoll, ValidPollIsRecordedAndConnectClears) {
    EngineFixture f;
    f.Master(ReadPoll(7, 4, 99, 12), 5000);
    EXPECT_EQ(f.engine.m_pollTime, 5000u);
    EXPECT_EQ(f.engine.m_pollDevice, 7);
    EXPECT_EQ(f.engine.m_pollFunction, 4);
    EXPECT_EQ(f.engine.m_pollFirstPoint, 100);
    EXPECT_EQ(f.engine.m_pollQuantity, 12);
    // A write keeps first point and quantity of the read before it.
    f.Master({7, 6, 0, 1, 0, 2}, 6000);
    EXPECT_EQ(f.engine.m_pollFunction, 6);
    EXPECT_EQ(f.engine.m_pollFirstPoint, 100);
    EXPECT_EQ(f.engine.m_pollQuantity, 12);
}

TEST(CorrelationPoll, FrozenDisplayStillCountsAndApplies) {
    EngineFixture f;
    f.engine.SetMessageSink({});  // the frozen view deletes every message
    f.ReadRegisters(1, 100, {11, 22, 33});
    EXPECT_EQ(f.Stats().m_frameCount[0], 1u);
    EXPECT_EQ(f.Stats().m_frameCount[1], 1u);
    EXPECT_EQ(f.Stats().m_timedResponses, 1u);
    ASSERT_NE(f.Find(1, 3, 101, 3), nullptr);
    EXPECT_EQ(f.Values(f.Find(1, 3, 101, 3)), (std::vector<uint16_t>{11, 22, 33}));
    EXPECT_TRUE(f.shown.empty());
}

TEST(CorrelationPoll, NotificationWithoutFrameIsCountedOnly) {
    EngineFixture f;
    f.Master(kPoll, 1000);
    f.engine.HandleMessage(WM_SLAVE_FRAME, 0, nullptr);
    f.engine.HandleMessage(WM_MASTER_FRAME, 0, nullptr);
    EXPECT_EQ(f.Stats().m_frameCount[0], 2u);
    EXPECT_EQ(f.Stats().m_frameCount[1], 1u);
    EXPECT_EQ(f.Stats().m_crcErrorCount[1], 0u);
    EXPECT_EQ(f.shown.size(), 1u);
}

TEST(CorrelationPoll, ResetStatisticsZeroesAll) {
    EngineFixture f;
    f.Master(kPoll, 1000);
    f.SlaveRaw({1, 2}, 1010);
    f.ReadRegisters(1, 100, {1, 2});
    f.app.m_stats.ResetStatistics();
    const MessageStatistics zero{};
    EXPECT_EQ(std::memcmp(&f.Stats(), &zero, sizeof zero), 0);
}

}  // namespace

// The no-answer time-out, applied alike by the device table and the statistics: a late
// answer is no answer in both, and neither times it nor an answer stamped before its poll.
TEST(CorrelationTimeout, DeviceTableAndStatisticsAgree) {
    constexpr uint32_t kPollTick = 10000;
    constexpr uint32_t kNone = 0;  // no time-out check before the answer
    struct Case {
        const char* name;
        uint32_t timeoutMs;
        uint32_t checkAt;   // a time-out check on the clock of now, or kNone
        bool checkCounts;   // that check counted the poll as unanswered
        uint32_t answerAt;  // the answer's stamp
        bool answered;      // else no answer
        uint32_t timedMs;   // its time in both views; kNone: not timed
    };
    const Case cases[] = {
        {"on time", 500, kNone, false, kPollTick + 20, true, 20},
        {"at the limit", 500, kNone, false, kPollTick + 500, true, 500},
        {"at the limit, posted after the check", 500, kPollTick + 501, true, kPollTick + 500, true,
         500},
        {"late", 500, kNone, false, kPollTick + 501, false, kNone},
        {"late, after the check", 500, kPollTick + 501, true, kPollTick + 1512, false, kNone},
        {"no time-out", 0, kPollTick + 5000, false, kPollTick + 1512, true, 1512},
        {"stamped before its poll", 500, kNone, false, kPollTick - 7, true, kNone},
        {"checked on a clock behind the poll", 500, kPollTick - 7, false, kPollTick + 20, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        f.engine.SetAnswerTimeout(c.timeoutMs);
        f.Master(kPoll, kPollTick);
        if (c.checkAt != kNone) f.engine.CheckAnswerTimeout(c.checkAt);
        EXPECT_EQ(f.engine.Devices().Rows().at(0).noAnswer, c.checkCounts ? 1u : 0u);
        f.Slave(kAnswer, c.answerAt);

        const DeviceRow row = f.engine.Devices().Rows().at(0);
        const MessageStatistics& st = f.Stats();
        EXPECT_EQ(row.polls, 1u);
        EXPECT_EQ(row.answered, c.answered ? 1u : 0u);
        EXPECT_EQ(row.noAnswer, c.answered ? 0u : 1u);
        const bool timed = c.timedMs != kNone;
        EXPECT_EQ(row.timedResponses, timed ? 1u : 0u);
        EXPECT_EQ(st.m_timedResponses, timed ? 1u : 0u);
        EXPECT_EQ(row.maxMs, c.timedMs);
        EXPECT_EQ(st.m_quickestResponse, c.timedMs);
        EXPECT_EQ(st.m_longestResponse, c.timedMs);
        EXPECT_FLOAT_EQ(st.m_averageResponse, static_cast<float>(c.timedMs));
        // Late or untimed, the answer still pairs: its values are stored.
        EXPECT_NE(f.Find(1, 3, 101, 2), nullptr);
        ASSERT_EQ(f.shown.size(), 2u);
        EXPECT_EQ(f.shown[1]->Decoded().hasResponseTime, c.answerAt >= kPollTick);
    }
}

// A response stamped before its poll: no negative or wrapped time in any text.
TEST(CorrelationTimeout, BackwardsStampShowsNoTime) {
    EngineFixture f;
    f.engine.SetAnswerTimeout(0);  // no limit to hide a wrapped difference behind
    const auto times = [&f] {
        const std::string report = StatisticsReport(f.Stats());
        return report.substr(report.find("Quickest"));
    };
    f.Master(kPoll, 5000);
    f.Slave(kAnswer, 4993);
    EXPECT_EQ(times(), "Quickest: 0\nLongest: 0\nAverage: 0.00\n");
    ASSERT_EQ(f.shown.size(), 2u);
    EXPECT_EQ(DecodedText(f.shown[1]->Decoded()),
              "dev 1 Read Holding Registers (3) response: address 100 (point 101), quantity 2, "
              "values 7 8");
    const std::string table = DeviceTableText(f.engine.Devices());
    EXPECT_NE(table.find("        -        -        -        -        - "), std::string::npos)
        << table;
    // The next transaction is timed as ever.
    f.ReadRegisters(1, 100, {7, 8}, 6000);
    EXPECT_EQ(times(), "Quickest: 20\nLongest: 20\nAverage: 20.00\n");
}
