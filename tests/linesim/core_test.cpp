#include <gtest/gtest.h>

#include <array>
#include <set>

#include "line.h"
#include "monitor_message.h"
#include "options.h"
#include "player.h"
#include "script.h"
#include "support/frame_block.h"
#include "tap_timing.h"

using namespace linesim;

namespace {

constexpr uint32_t kWizardBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};

// The monitor's own check of a captured frame.
bool MonitorAccepts(Mode mode, const std::vector<uint8_t>& frame) {
    MonitorMessage m;
    m.Attach(0, AdoptFrame(tsupport::FrameBlockOf(frame)), TimeBase{});
    return m.IsValid(mode == Mode::Rtu ? MODE_RTU : MODE_ASCII) == 1;
}

}  // namespace

TEST(LineTiming, CharacterTime) {
    struct Case {
        LineSettings line;
        int bits;
        int64_t ns;
    };
    const Case cases[] = {
        {{9600, 8, Parity::None, 1}, 10, 1'041'666}, {{19200, 8, Parity::Odd, 1}, 11, 572'916},
        {{300, 7, Parity::Even, 2}, 11, 36'666'666}, {{38400, 8, Parity::None, 1}, 10, 260'416},
        {{1200, 7, Parity::Even, 2}, 11, 9'166'666}, {{4800, 8, Parity::Even, 2}, 12, 2'500'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baud);
        EXPECT_EQ(BitsPerChar(c.line), c.bits);
        EXPECT_EQ(CharTimeNs(c.line), c.ns);
    }
}

TEST(LineTiming, GapsOutlastTheMonitorsSilenceAtEveryBaud) {
    for (uint32_t baud : kWizardBauds) {
        for (Mode mode : {Mode::Rtu, Mode::Ascii}) {
            SCOPED_TRACE(baud);
            const LineSettings line{baud, 8, Parity::Even, 1};
            const int64_t silence = MonitorSilenceNs(baud);
            EXPECT_GT(InterFrameGapNs(line), silence + 5'000'000);
            EXPECT_GE(InterFrameGapNs(line), CharTimeNs(line) * 7 / 2);

            // Same side: each frame starts after the previous one on that side
            // has ended and the monitor's silence has passed.
            Conversation talk(line, mode, 7);
            int64_t lastEnd[2] = {INT64_MIN / 2, INT64_MIN / 2};
            int64_t pollEnd = 0;
            for (int t = 0; t < 30; ++t) {
                for (const Event& e : talk.NextTransaction()) {
                    const int s = e.side == Side::Master ? 0 : 1;
                    EXPECT_GT(e.atNs - lastEnd[s], silence);
                    const int64_t end =
                        e.atNs + static_cast<int64_t>(e.frame.size()) * CharTimeNs(line);
                    if (s == 1) {
                        // A response follows its poll after the turnaround only.
                        EXPECT_GE(e.atNs - pollEnd, CharTimeNs(line) * 7 / 2);
                        EXPECT_LT(e.atNs - pollEnd, 10'000'000 + CharTimeNs(line) * 4);
                    } else {
                        EXPECT_GT(e.atNs - std::max(lastEnd[0], lastEnd[1]), silence);
                        pollEnd = end;
                    }
                    lastEnd[s] = end;
                }
            }
        }
    }
}

TEST(Frames, RtuAndAsciiChecksAsTheMonitorSeesThem) {
    const std::vector<uint8_t> poll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(RtuFrame(poll),
              (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));

    const std::vector<uint8_t> read1 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const std::string ascii = ":010300000001FB\r\n";
    EXPECT_EQ(AsciiFrame(read1), std::vector<uint8_t>(ascii.begin(), ascii.end()));

    const std::vector<std::vector<uint8_t>> pdus = {{0x11, 0x01, 0x02, 0xCD, 0x6B},
                                                    {0xF7, 0x83, 0x02},
                                                    {0x02, 0x04, 0x04, 0xFF, 0x00, 0xAB, 0xCD}};
    for (const auto& pdu : pdus) {
        EXPECT_TRUE(MonitorAccepts(Mode::Rtu, RtuFrame(pdu)));
        const auto a = AsciiFrame(pdu);
        EXPECT_TRUE(MonitorAccepts(Mode::Ascii, a));
        EXPECT_EQ(a.size(), pdu.size() * 2 + 5);
        for (size_t i = 1; i + 2 < a.size(); ++i)
            EXPECT_TRUE(isdigit(a[i]) || (a[i] >= 'A' && a[i] <= 'F'));
    }
}

TEST(Pacer, BytesComeOutOneCharacterApartAndQueueWhileBusy) {
    Pacer p(1000);
    const uint8_t a[] = {1, 2, 3};
    p.Push(a, 10'000);
    const uint8_t b[] = {4};
    p.Push(b, 10'500);  // line still busy with the first three: waits
    std::vector<uint8_t> out;
    p.TakeDue(10'999, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.NextDue(), 11'000);
    p.TakeDue(12'000, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    p.TakeDue(14'000, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(p.NextDue());
    p.Push(b, 50'000);  // after a silence: starts at once
    EXPECT_EQ(p.NextDue(), 51'000);
}

TEST(Pacer, BusTapHearsBothDirectionsInTheWiresOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes[2];
        std::vector<int64_t> dues[2];
        std::vector<uint8_t> heard;
    };
    const Case cases[] = {
        {"poll then answer", {{1, 2}, {3, 4}}, {{10, 20}, {30, 40}}, {1, 2, 3, 4}},
        {"answer then the next poll", {{5, 6}, {3, 4}}, {{50, 60}, {30, 40}}, {3, 4, 5, 6}},
        {"interleaved: the master first at equal times",
         {{1, 2}, {3, 4}},
         {{10, 30}, {10, 20}},
         {1, 3, 4, 2}},
        {"one side only", {{}, {7}}, {{}, {70}}, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MergeByDue(c.bytes, c.dues), c.heard);
    }
}

TEST(Pacer, FrameStartsWhereADirectionWasQuiet) {
    FrameStarts starts(1000);
    // due times: a frame of three, a gap of 1.5 characters (still the same
    // frame), then a gap of more.
    const struct {
        int64_t due;
        std::optional<int64_t> start;
    } steps[] = {{5000, 4000}, {6000, {}}, {7000, {}}, {8500, {}}, {10001, 9001}};
    for (const auto& s : steps) EXPECT_EQ(starts.Note(s.due), s.start) << s.due;
}

TEST(TapTiming, AdapterHandsBytesOnAtItsTicks) {
    struct Case {
        const char* name;
        int64_t latency, phase, lag;
        std::vector<std::pair<int64_t, int64_t>> dueToRelease;
    };
    const Case cases[] = {
        {"none: at once", 0, 0, 0, {{5, 5}, {-3, -3}}},
        {"lag only", 0, 0, 700, {{5, 705}, {1000, 1700}}},
        {"ticks every 1000 from 250",
         1000,
         250,
         0,
         {{250, 250}, {251, 1250}, {1249, 1250}, {-800, -750}, {-749, 250}}},
        {"lag then the next tick", 1000, 0, 300, {{700, 1000}, {701, 2000}, {0, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TapDelay delay(c.latency, c.phase, c.lag);
        for (const auto& [due, release] : c.dueToRelease)
            EXPECT_EQ(delay.ReleaseAt(due), release) << due;
    }

    // A frame paced over two ticks comes out as two chunks.
    TapDelay delay(1000, 0, 0);
    const uint8_t bytes[] = {1, 2, 3, 4};
    const int64_t dues[] = {400, 800, 1200, 1600};
    delay.Push(bytes, dues);
    std::vector<uint8_t> out;
    delay.TakeReady(999, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(delay.NextRelease(), 1000);
    delay.TakeReady(1000, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    delay.TakeReady(5000, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(delay.NextRelease());
}

TEST(TapTiming, TapsPhasesAreIndependentAndFollowTheSeed) {
    constexpr int64_t kLatency = 16'000'000;
    std::set<int64_t> masterPhases;
    int apart = 0;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        const int64_t m = TapPhaseNs(seed, 0, kLatency), s = TapPhaseNs(seed, 1, kLatency);
        EXPECT_TRUE(m >= 0 && m < kLatency && s >= 0 && s < kLatency) << seed;
        EXPECT_EQ(m, TapPhaseNs(seed, 0, kLatency));
        masterPhases.insert(m);
        apart += std::abs(m - s) > kLatency / 20;
    }
    EXPECT_GT(masterPhases.size(), 45u);
    EXPECT_GT(apart, 40);
    EXPECT_EQ(TapPhaseNs(7, 1, 0), 0);
}

TEST(TapTiming, NoiseFollowsEachFrameAfterTheGap) {
    constexpr int64_t kChar = 100;
    struct Step {
        std::vector<uint8_t> bytes;
        std::vector<int64_t> dues;
        int64_t now;
        std::vector<uint8_t> heard;
        std::vector<int64_t> heardDues;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Noise 5 characters after the end: the last byte due at 300 ends the
    // frame, the noise starts at 800 and its two bytes are due at 900 and 1000.
    const Case cases[] = {
        {"after the frame, once its last byte is due",
         {{{1, 2, 3}, {100, 200, 300}, 300, {1, 2, 3}, {100, 200, 300}},
          {{}, {}, 999, {}, {}},
          {{}, {}, 1000, {0xA, 0xB}, {900, 1000}},
          {{}, {}, 5000, {}, {}}}},
        {"the frame went on within the gap: after its new end",
         {{{1, 2}, {100, 200}, 200, {1, 2}, {100, 200}},
          {{3}, {650}, 650, {3}, {650}},
          {{}, {}, 1350, {0xA, 0xB}, {1250, 1350}}}},
        {"the next frame started before the noise: no noise for that gap",
         {{{1}, {100}, 100, {1}, {100}}, {{2}, {650}, 650, {2}, {650}}}},
        {"the next frame was due later in the same batch: noise first",
         {{{1, 2}, {100, 2000}, 2000, {1, 0xA, 0xB, 2}, {100, 700, 800, 2000}},
          {{}, {}, 2700, {0xA, 0xB}, {2600, 2700}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoiseAfterFrames noise(kChar, 5 * kChar, {0xA, 0xB});
        for (const Step& step : c.steps) {
            std::vector<uint8_t> bytes = step.bytes;
            std::vector<int64_t> dues = step.dues;
            noise.Feed(bytes, dues, step.now);
            EXPECT_EQ(bytes, step.heard) << step.now;
            EXPECT_EQ(dues, step.heardDues) << step.now;
        }
    }
    NoiseAfterFrames noise(kChar, 5 * kChar, {0xA, 0xB});
    EXPECT_FALSE(noise.NextDue());
    std::vector<uint8_t> bytes = {1};
    std::vector<int64_t> dues = {100};
    noise.Feed(bytes, dues, 100);
    EXPECT_EQ(noise.NextDue(), 800);
}

TEST(Script, TurnaroundIsThePollsEndToTheAnswersStart) {
    const LineSettings line{19200, 8, Parity::Even, 1};
    for (const int64_t turnaround : {int64_t{0}, int64_t{1'000'000}, int64_t{20'000'000}}) {
        Conversation talk(line, Mode::Rtu, 3, turnaround);
        int answered = 0;
        for (int t = 0; t < 20; ++t) {
            const std::vector<Event> events = talk.NextTransaction();
            if (events.size() < 2) continue;
            const int64_t pollEnd =
                events[0].atNs + static_cast<int64_t>(events[0].frame.size()) * CharTimeNs(line);
            EXPECT_EQ(events[1].atNs - pollEnd, turnaround);
            ++answered;
        }
        EXPECT_GT(answered, 10);
    }
}

// The play loop's core on a clock that follows its wake times exactly, and on
// clocks that jump: a process stopped for a while, a wake a few ms late. After
// a jump the line must go on (a next wake shortly after), and by any moment
// the taps must have carried the same bytes as on the exact clock.
TEST(Player, LineGoesOnAfterTheClockJumps) {
    constexpr int64_t kMs = 1'000'000;
    constexpr int64_t kStart = 5'000 * kMs;  // time zero of the run on the clock
    struct Case {
        LineSettings line;
        Mode mode;
        std::vector<int64_t> jumps;  // clock steps past the wake time asked for; 0: on time
    };
    const Case cases[] = {
        {{19200, 8, Parity::Even, 1}, Mode::Rtu, {0, 0, 1'000 * kMs, 0, 0, 0}},  // stopped for 1 s
        {{19200, 8, Parity::Even, 1}, Mode::Rtu, {3 * kMs, 37 * kMs, 0, 250 * kMs}},  // late wakes
        {{9600, 8, Parity::None, 1},
         Mode::Ascii,
         {0, 10'000 * kMs, 1, 0, 2'000 * kMs}},  // 10 s, then 2 s
        {{300, 7, Parity::Even, 2}, Mode::Rtu, {0, 0, 5'000 * kMs, 0}},
    };
    constexpr int64_t kEnd = kStart + 20'000 * kMs;
    constexpr int64_t kLongestQuiet = 5'000 * kMs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baud);
        // Runs to `kEnd`, calling again at each wake plus the next jump, and
        // returns what each tap carried.
        auto run = [&](const std::vector<int64_t>& jumps) {
            Player player(c.line, c.mode, 11, kStart);
            std::vector<uint8_t> taps[2], out[2];
            int64_t now = kStart;
            size_t calls = 0;
            while (now < kEnd) {
                for (auto& o : out) o.clear();
                const int64_t wake = player.Advance(now, out);
                EXPECT_GT(wake, now);
                // The longest quiet time is an unanswered poll's wait, a few
                // seconds at most even at 300 baud.
                EXPECT_LT(wake, now + kLongestQuiet) << "call " << calls;
                if (wake <= now || wake >= now + kLongestQuiet) return std::array{taps[0], taps[1]};
                for (int d = 0; d < 2; ++d)
                    taps[d].insert(taps[d].end(), out[d].begin(), out[d].end());
                const int64_t jump = jumps.empty() ? 0 : jumps[calls++ % jumps.size()];
                now = std::min(kEnd, wake + jump);
            }
            for (auto& o : out) o.clear();
            player.Advance(kEnd, out);
            for (int d = 0; d < 2; ++d) taps[d].insert(taps[d].end(), out[d].begin(), out[d].end());
            return std::array{taps[0], taps[1]};
        };
        const auto exact = run({});
        const auto jumped = run(c.jumps);
        EXPECT_GT(exact[0].size(), 50u);
        EXPECT_GT(exact[1].size(), 50u);
        EXPECT_EQ(jumped[0], exact[0]);
        EXPECT_EQ(jumped[1], exact[1]);
    }
}

TEST(Script, HoldsEveryKindOfEventWithChecksAsMarked) {
    for (Mode mode : {Mode::Rtu, Mode::Ascii}) {
        Conversation talk({19200, 8, Parity::Even, 1}, mode, 3);
        std::set<EventKind> kinds;
        std::set<std::pair<int, int>> reads;  // (device, function) answered
        bool badSide[2] = {false, false};
        std::vector<uint16_t> counters;
        int64_t last = -1;
        for (int t = 0; t < 200; ++t) {
            const auto events = talk.NextTransaction();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front().side, Side::Master);
            for (const Event& e : events) {
                EXPECT_GT(e.atNs, last);
                last = e.atNs;
                kinds.insert(e.kind);
                EXPECT_EQ(MonitorAccepts(mode, e.frame), !e.badCheck);
                if (e.badCheck) badSide[e.side == Side::Master ? 0 : 1] = true;
                if (e.kind == EventKind::UnansweredPoll) {
                    EXPECT_EQ(events.size(), 1u);
                }
                if (e.badCheck || mode != Mode::Rtu) continue;
                if (e.kind == EventKind::ExceptionReply) {
                    EXPECT_EQ(e.frame.size(), 5u);
                    EXPECT_EQ(e.frame[1] & 0x80, 0x80);
                    EXPECT_EQ(e.frame[2], 2);
                }
                if (e.kind == EventKind::ReadResponse) {
                    reads.insert({e.frame[0], e.frame[1]});
                    EXPECT_EQ(e.frame.size(), size_t{e.frame[2]} + 5);
                    if (e.frame[0] == 1 && e.frame[1] == 3)
                        counters.push_back(uint16_t(e.frame[3] << 8 | e.frame[4]));
                }
                if (e.kind == EventKind::WriteEcho) {
                    EXPECT_TRUE(e.frame[1] == 6 || e.frame[1] == 16);
                }
            }
        }
        EXPECT_EQ(kinds.size(), 6u);
        EXPECT_TRUE(badSide[0] && badSide[1]);
        if (mode == Mode::Rtu) {
            EXPECT_EQ(reads,
                      (std::set<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}, {2, 4}, {3, 3}}));
            ASSERT_GE(counters.size(), 2u);
            EXPECT_NE(counters.front(), counters.back());  // values move
        }
    }
}

TEST(Script, SameSeedSameConversation) {
    Conversation a({9600, 8, Parity::None, 1}, Mode::Rtu, 42),
        b({9600, 8, Parity::None, 1}, Mode::Rtu, 42);
    for (int t = 0; t < 50; ++t) {
        const auto ea = a.NextTransaction(), eb = b.NextTransaction();
        ASSERT_EQ(ea.size(), eb.size());
        for (size_t i = 0; i < ea.size(); ++i) {
            EXPECT_EQ(ea[i].frame, eb[i].frame);
            EXPECT_EQ(ea[i].atNs, eb[i].atNs);
        }
    }
}

TEST(Options, AcceptsTheDocumentedLinesAndRefusesTheRest) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
    };
    const Case cases[] = {
        {{"relay", "--dir", "/tmp", "--baud", "9600"}, true},
        {{"relay", "--dir", "/tmp", "--baud", "19200", "--parity", "O", "--data", "7", "--stop",
          "2", "--master-tap", "3", "--slave-tap", "4"},
         true},
        {{"play", "--dir", "/tmp", "--baud", "38400", "--mode", "ascii", "--seed", "9",
          "--duration", "1.5", "--config-out", "/tmp/x.cfg", "--tcp-port", "5020"},
         true},
        {{"relay", "--dir", "/tmp"}, false},                                     // no baud
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--mode", "rtu"}, false},  // play only
        {{"play", "--dir", "/tmp", "--baud", "9600"}, false},                    // no mode
        {{"play", "--dir", "/tmp", "--baud", "9600", "--mode", "binary"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "96x0"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--parity", "M"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--data", "9"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--slave-tap", "1"},
         false},  // same as master tap
        {{"relay", "--dir", "/tmp", "--baud"}, false},
        {{"play", "--dir", "/tmp", "--baud", "9600", "--mode", "rtu", "--config-out", "/tmp/x"},
         false},
        {{"play", "--dir", "/tmp", "--baud", "9600", "--mode", "rtu", "--duration", "-1"}, false},
        {{"serve", "--dir", "/tmp", "--baud", "9600"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--bus-tap", "3", "--turnaround", "0"}, true},
        {{"play", "--dir", "/tmp", "--baud", "9600", "--mode", "rtu", "--bus-tap", "1",
          "--turnaround", "50", "--record", "/tmp/r"},
         true},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--turnaround", "50.5"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--turnaround", "-1"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--bus-tap", "3", "--master-tap", "3"},
         false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--bus-tap", "0"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "38400", "--tap-latency", "16", "--slave-tap-lag",
          "2.5", "--noise-after", "5", "--seed", "3"},
         true},
        {{"play", "--dir", "/tmp", "--baud", "9600", "--mode", "rtu", "--bus-tap", "1",
          "--tap-latency", "1", "--noise-after", "100"},
         true},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--tap-latency", "100.5"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--tap-latency", "-1"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--slave-tap-lag", "x"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--bus-tap", "1", "--slave-tap-lag", "1"},
         false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--noise-after", "0"}, false},
        {{"relay", "--dir", "/tmp", "--baud", "9600", "--noise-after", "101"}, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"linesim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string error;
        const auto o = ParseOptions(static_cast<int>(argv.size()), argv.data(), &error);
        EXPECT_EQ(o.has_value(), c.ok) << c.args[0] << " ... " << c.args.back() << ": " << error;
    }
    std::vector<const char*> argv = {"linesim", "relay", "--dir",    "/d",
                                     "--baud",  "19200", "--parity", "O"};
    std::string error;
    const auto o = ParseOptions(static_cast<int>(argv.size()), argv.data(), &error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->line.baud, 19200u);
    EXPECT_EQ(o->line.parity, Parity::Odd);
    EXPECT_EQ(o->masterTap, 1);
    EXPECT_EQ(o->slaveTap, 2);
    EXPECT_EQ(o->tapLatencyNs, 0);
    EXPECT_EQ(o->slaveTapLagNs, 0);
    EXPECT_FALSE(o->noiseAfterChars);

    argv = {"linesim",       "relay", "--dir",           "/d", "--baud",        "9600",
            "--tap-latency", "0.5",   "--slave-tap-lag", "16", "--noise-after", "5"};
    const auto skewed = ParseOptions(static_cast<int>(argv.size()), argv.data(), &error);
    ASSERT_TRUE(skewed) << error;
    EXPECT_EQ(skewed->tapLatencyNs, 500'000);
    EXPECT_EQ(skewed->slaveTapLagNs, 16'000'000);
    EXPECT_EQ(skewed->noiseAfterChars, 5);
}
