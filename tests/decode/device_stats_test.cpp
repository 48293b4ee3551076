// Per-device statistics: percentiles against a plain sorted reference, and
// a scripted conversation through the engine with known outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "device_stats.h"
#include "engine_fixture.h"

using namespace testframes;

namespace {

double NearestRank(std::vector<uint32_t> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

}  // namespace

TEST(ResponseTimes, PercentilesWithinTheStatedErrorOfASortedReference) {
    std::mt19937 random(14);
    struct Case {
        const char* name;
        std::vector<uint32_t> times;
    };
    std::vector<Case> cases = {{"one", {37}}, {"constant", std::vector<uint32_t>(500, 12)}};
    Case uniform{"uniform below the exact limit", {}};
    for (int i = 0; i < 5000; ++i) uniform.times.push_back(random() % 128);
    Case wide{"log-uniform up to 60 s", {}};
    std::uniform_real_distribution<double> exponent(0, std::log(60000.0));
    for (int i = 0; i < 5000; ++i)
        wide.times.push_back(static_cast<uint32_t>(std::exp(exponent(random))));
    Case tail{"fast, with a slow tail and one beyond the top", {}};
    for (int i = 0; i < 990; ++i) tail.times.push_back(static_cast<uint32_t>(8 + random() % 5));
    for (int i = 0; i < 9; ++i) tail.times.push_back(static_cast<uint32_t>(900 + random() % 400));
    tail.times.push_back(200000);
    cases.push_back(uniform);
    cases.push_back(wide);
    cases.push_back(tail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseTimes times;
        for (const uint32_t t : c.times) times.Add(t);
        EXPECT_EQ(times.Count(), c.times.size());
        EXPECT_EQ(times.Min(), *std::min_element(c.times.begin(), c.times.end()));
        EXPECT_EQ(times.Max(), *std::max_element(c.times.begin(), c.times.end()));
        for (const double p : {0.01, 0.25, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
            const double exact = NearestRank(c.times, p);
            const double got = times.Percentile(p);
            if (exact < ResponseTimes::kExactLimitMs)
                EXPECT_EQ(got, exact) << p;
            else if (exact < ResponseTimes::kTopMs)
                EXPECT_LE(std::abs(got - exact), exact / 128) << p;
            else
                EXPECT_EQ(got, times.Max()) << p;  // beyond the top: the exact max
        }
        // The plot's bars hold every time, between edges that rise.
        const ResponseHistogram h = times.Histogram();
        ASSERT_EQ(h.edgesMs.size(), h.counts.size() + 1);
        uint64_t total = 0;
        for (const uint64_t n : h.counts) total += n;
        EXPECT_EQ(total, c.times.size());
        EXPECT_TRUE(std::is_sorted(h.edgesMs.begin(), h.edgesMs.end()));
        EXPECT_LE(h.edgesMs.front(), times.Min());
    }
}

TEST(ResponseTimes, BucketsTileTheRange) {
    for (uint32_t ms = 0; ms < ResponseTimes::kTopMs; ++ms) {
        const size_t b = ResponseTimes::BucketOf(ms);
        ASSERT_LT(b, ResponseTimes::kBucketCount);
        ASSERT_LE(ResponseTimes::BucketLow(b), ms);
        ASSERT_LT(ms, ResponseTimes::BucketLow(b) + ResponseTimes::BucketWidth(b));
        // The bucket's width stays within 1/64 of what it holds.
        ASSERT_LE(ResponseTimes::BucketWidth(b) * 64, std::max<uint32_t>(ms, 64)) << ms;
    }
    EXPECT_EQ(ResponseTimes::BucketOf(ResponseTimes::kTopMs), ResponseTimes::kBucketCount - 1);
    EXPECT_EQ(ResponseTimes::BucketOf(UINT32_MAX), ResponseTimes::kBucketCount - 1);
}

// Every outcome of a transaction, on its own device, through the engine.
TEST(DeviceStatistics, ScriptedConversation) {
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        SCOPED_TRACE(mode == MODE_RTU ? "RTU" : "ASCII");
        EngineFixture f(mode);
        f.engine.SetAnswerTimeout(500);
        // Device 1 answers four times in 20 ms.
        for (const uint32_t t : {1000u, 2000u, 3000u, 4000u}) f.ReadRegisters(1, 0, {5}, t);
        // Device 2: two exceptions of code 2 and one of code 4, 5 ms each.
        for (const uint8_t code : {uint8_t{2}, uint8_t{2}, uint8_t{4}}) {
            f.Master(ReadPoll(2, 3, 0, 1), 50000);
            f.Slave({2, 0x83, code}, 50005);
        }
        // Device 3: a poll followed by a poll, the second one answered.
        f.Master(ReadPoll(3, 4, 0, 1), 60000);
        f.Master(ReadPoll(3, 4, 0, 1), 60100);
        f.Slave(RegisterResponse(3, 4, {1}), 60140);
        // Device 4: the time-out passes on a silent line, then the late answer.
        f.Master(ReadPoll(4, 1, 0, 8), 70000);
        f.engine.CheckAnswerTimeout(70500);  // not yet
        EXPECT_EQ(f.engine.Devices().Rows().back().noAnswer, 0u);
        f.engine.CheckAnswerTimeout(70501);
        f.engine.CheckAnswerTimeout(70900);  // counted once
        f.Slave(BitResponse(4, 1, {0xFF}), 71000);
        // Device 5: late without a time-out check, then a garbled answer.
        f.Master(ReadPoll(5, 3, 0, 1), 80000);
        f.Slave(RegisterResponse(5, 3, {1}), 80600);
        f.Master(ReadPoll(5, 3, 0, 1), 81000);
        Bytes bad = Encode(mode, RegisterResponse(5, 3, {1}));
        bad[bad.size() - 3] ^= 1;
        f.SlaveRaw(bad, 81010);
        // Device 6 is polled and device 7 answers: no answer for 6, nothing for 7.
        f.Master(ReadPoll(6, 3, 0, 1), 90000);
        f.Slave(RegisterResponse(7, 3, {1}), 90010);
        // None of these names a device for sure: a broadcast expects no answer, 250 is no
        // device's address, and the address byte of a garbled frame may be any byte.
        f.Master({0, 6, 0, 1, 0, 2}, 95000);
        Bytes badPoll = Encode(mode, ReadPoll(8, 3, 0, 1));
        badPoll[badPoll.size() - 3] ^= 1;
        f.MasterRaw(badPoll, 96000);
        f.Master(ReadPoll(250, 3, 0, 1), 97000);
        f.Slave(RegisterResponse(250, 3, {1}), 97010);
        Bytes stray = Encode(mode, RegisterResponse(9, 3, {1}));
        stray[stray.size() - 3] ^= 1;
        f.SlaveRaw(stray, 98000);

        struct Row {
            uint8_t device;
            uint64_t polls, answered, exceptions, noAnswer, checkErrors, timed;
            double min, median, p95, max;
        };
        const Row expected[] = {
            {1, 4, 4, 0, 0, 0, 4, 20, 20, 20, 20}, {2, 3, 0, 3, 0, 0, 3, 5, 5, 5, 5},
            {3, 2, 1, 0, 1, 0, 1, 40, 40, 40, 40}, {4, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
            {5, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0},     {6, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        };
        const std::vector<DeviceRow> rows = f.engine.Devices().Rows();
        ASSERT_EQ(rows.size(), std::size(expected));
        for (size_t i = 0; i < rows.size(); ++i) {
            const DeviceRow& r = rows[i];
            const Row& e = expected[i];
            SCOPED_TRACE(static_cast<int>(e.device));
            EXPECT_EQ(r.device, e.device);
            EXPECT_EQ(r.polls, e.polls);
            EXPECT_EQ(r.answered, e.answered);
            EXPECT_EQ(r.exceptions, e.exceptions);
            EXPECT_EQ(r.noAnswer, e.noAnswer);
            EXPECT_EQ(r.checkErrors, e.checkErrors);
            EXPECT_EQ(r.timedResponses, e.timed);
            EXPECT_EQ(r.minMs, e.min);
            EXPECT_EQ(r.medianMs, e.median);
            EXPECT_EQ(r.p95Ms, e.p95);
            EXPECT_EQ(r.maxMs, e.max);
        }
        ASSERT_EQ(rows[1].exceptionsByCode.size(), 2u);
        EXPECT_EQ(rows[1].exceptionsByCode[0].code, 2);
        EXPECT_EQ(rows[1].exceptionsByCode[0].count, 2u);
        EXPECT_EQ(rows[1].exceptionsByCode[1].code, 4);
        EXPECT_EQ(rows[1].exceptionsByCode[1].count, 1u);
        const LineCounts& line = f.engine.Devices().Line();
        EXPECT_EQ(line.broadcasts, 1u);
        EXPECT_EQ(line.otherAddresses, 1u);
        EXPECT_EQ(line.checkErrors, 2u);

        // The messages carry what the engine decoded: device 4's late answer.
        const auto late = std::find_if(f.shown.begin(), f.shown.end(), [](const auto& m) {
            return !m->m_fromMaster && m->Decoded().device == 4;
        });
        ASSERT_NE(late, f.shown.end());
        EXPECT_EQ((*late)->Decoded().outcome, TransactionOutcome::NoAnswer);
        EXPECT_EQ((*late)->Decoded().responseTimeMs, 1000u);
        EXPECT_EQ((*late)->Decoded().values, std::vector<uint16_t>(8, 1));
        // The points the seed's pairing keeps are unchanged by it.
        EXPECT_NE(f.Find(4, 1, 1, 8), nullptr);

        const std::string table = DeviceTableText(f.engine.Devices());
        EXPECT_NE(table.find("Device State      Polls Answered"), std::string::npos) << table;
        EXPECT_NE(table.find(" 2:2 4:1"), std::string::npos) << table;
        EXPECT_NE(table.find("Broadcast polls (device 0, no answer expected): 1\n"),
                  std::string::npos)
            << table;
        EXPECT_NE(table.find("\n     4 unknown        1        0          0         1        0     "
                             "   -        -"),
                  std::string::npos)
            << table;
    }
}

TEST(DeviceStatistics, TableAndHistogramOfNoDevice) {
    DeviceStatistics none;
    EXPECT_EQ(DeviceTableText(none), "Devices: none seen\n");
    EXPECT_TRUE(none.Histogram(1).counts.empty());
}

namespace {

// One device's line as steps, each 100 ms after the one before, under a
// 50 ms answer time-out:
//   p  a poll of device 5       a  its answer, 20 ms on       e  an exception answer
//   x  an answer that fails its check                         b  a poll that fails its check
//   t  the time-out checked past the poll                     l  an answer 80 ms on (late)
//   o  device 6 answers instead                               B  a broadcast
//   w  the time-out checked too early for an answer that came in time
struct AvailabilityCase {
    const char* steps;
    uint32_t offlinePolls;
    std::vector<Availability> changes;  // of device 5, in order
};

std::vector<AvailabilityChange> RunSteps(EngineFixture& f, const char* steps) {
    std::vector<AvailabilityChange> seen;
    f.engine.SetAvailabilityObserver(
        [&](const MonitorEngine::AvailabilityEvent& e) { seen.push_back(e.change); });
    uint32_t t = 1000, polled = 0;
    for (const char* s = steps; *s != '\0'; ++s, t += 100) {
        switch (*s) {
            case 'p':
                f.Master(ReadPoll(5, 3, 0, 1), t);
                polled = t;
                break;
            case 'a': f.Slave(RegisterResponse(5, 3, {1}), polled + 20); break;
            case 'e': f.Slave({5, 0x83, 2}, polled + 20); break;
            case 'l': f.Slave(RegisterResponse(5, 3, {1}), polled + 80); break;
            case 'o': f.Slave(RegisterResponse(6, 3, {1}), polled + 20); break;
            case 't': f.engine.CheckAnswerTimeout(polled + 51); break;
            case 'w':
                f.engine.CheckAnswerTimeout(polled + 51);
                f.Slave(RegisterResponse(5, 3, {1}), polled + 40);
                break;
            case 'x': {
                Bytes bad = Encode(f.Mode(), RegisterResponse(5, 3, {1}));
                bad[bad.size() - 3] ^= 1;
                f.SlaveRaw(bad, polled + 20);
                break;
            }
            case 'b': {
                Bytes bad = Encode(f.Mode(), ReadPoll(5, 3, 0, 1));
                bad[bad.size() - 3] ^= 1;
                f.MasterRaw(bad, t);
                break;
            }
            case 'B': f.Master({0, 6, 0, 1, 0, 2}, t); break;
            default: ADD_FAILURE() << "step " << *s;
        }
    }
    return seen;
}

}  // namespace

TEST(DeviceAvailability, OnlineAtAnAnswerOfflineAfterPollsInARowWithout) {
    using A = Availability;
    const AvailabilityCase cases[] = {
        {"pa", 3, {A::Online}},
        {"pe", 3, {A::Online}},                  // an exception is an answer
        {"ppp", 3, {}},                          // the third miss is not known yet
        {"pppp", 3, {A::Offline}},               // never heard, and dead from the start
        {"pppt", 3, {A::Offline}},               // the time-out decides the third
        {"papppp", 3, {A::Online, A::Offline}},  //
        {"pappppppa", 3, {A::Online, A::Offline, A::Online}},
        {"papppapppa", 3, {A::Online}},  // misses in a row only
        {"pxpxpxp", 3, {}},              // a spoiled answer counts nothing
        {"bbbbbpa", 3, {A::Online}},     // nor does a spoiled poll
        {"pbpbpb", 3, {A::Offline}},     // ... but the poll before it went unanswered
        {"BBBBBB", 3, {}},               // a broadcast expects no answer
        {"pBpBpB", 3, {A::Offline}},
        {"popopo", 3, {A::Offline}},     // another device's answer is none
        {"plplpl", 3, {A::Offline}},     // nor is one after the time-out
        {"ptlptlptl", 3, {A::Offline}},  // counted once, at the time-out
        {"pap", 1, {A::Online}},
        {"papt", 1, {A::Online, A::Offline}},
        {"papp", 1, {A::Online, A::Offline}},
        {"ppw", 2, {A::Offline, A::Online}},  // the answer came in time after all
        {"ppppppppppppppppppppppppppppppppppppppppppppppppp", 50, {}},
    };
    for (const AvailabilityCase& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + " N=" + std::to_string(c.offlinePolls));
        EngineFixture f;
        f.engine.SetAnswerTimeout(50);
        f.engine.SetOfflinePolls(c.offlinePolls);
        std::vector<Availability> got;
        for (const AvailabilityChange& change : RunSteps(f, c.steps)) {
            EXPECT_EQ(change.device, 5);
            got.push_back(change.state);
            if (change.state == A::Offline) {
                EXPECT_EQ(change.missedPolls, c.offlinePolls);
            }
        }
        EXPECT_EQ(got, c.changes);
        const A last = c.changes.empty() ? A::Unknown : c.changes.back();
        EXPECT_EQ(f.engine.Devices().State(5), last);
        // The device table shows the same state, and a reset of its counts keeps it.
        for (const DeviceRow& row : f.engine.Devices().Rows())
            if (row.device == 5) {
                EXPECT_EQ(row.state, last);
            }
        f.engine.ResetDevices();
        EXPECT_EQ(f.engine.Devices().State(5), last);
    }
}

TEST(DeviceAvailability, EventsComeBehindTheirFrameWithItsTimeOrTheEnginesClock) {
    EngineFixture f;
    f.engine.SetAnswerTimeout(500);
    f.engine.SetOfflinePolls(1);
    std::vector<std::pair<MonitorEngine::AvailabilityEvent, size_t>> events;
    f.engine.SetAvailabilityObserver([&](const MonitorEngine::AvailabilityEvent& e) {
        events.push_back({e, f.shown.size()});
    });
    f.Master(ReadPoll(5, 3, 0, 1), 1000);
    f.Slave(RegisterResponse(5, 3, {1}), 1234);
    f.Master(ReadPoll(5, 3, 0, 1), 2000);
    f.now = 1'700'000'777;
    f.engine.CheckAnswerTimeout(2501);
    ASSERT_EQ(events.size(), 2u);
    // Online behind the answer that decided it, at the answer's time.
    EXPECT_EQ(events[0].first.change.state, Availability::Online);
    EXPECT_EQ(events[0].second, 2u);
    EXPECT_EQ(events[0].first.time, f.shown[1]->m_time);
    EXPECT_EQ(events[0].first.milliseconds, 234);
    // Offline when the time-out passed, on the engine's clock.
    EXPECT_EQ(events[1].first.change.state, Availability::Offline);
    EXPECT_EQ(events[1].first.time, 1'700'000'777);
    EXPECT_EQ(events[1].first.milliseconds, 0);
}
