// The session both front ends run: what it makes of posted messages, the
// once-a-second tick, and a replay's mode and clock.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "line_capture.h"
#include "monitor_session.h"
#include "pcapng.h"
#include "support/temp_dir.h"

namespace {

using testframes::Bytes;
using testframes::Encode;
using testframes::Frame;
using Posted = MonitorSession::Posted;

struct SessionRig {
    SessionRig()
        : doc(app, "/nonexistent/tavrel-test.cfg"),
          session(doc, app, {[this] { return now; }, [this] { return tick; }}) {
        app.m_timeBase.m_startTime = 1'700'000'000;
        app.m_timeBase.m_startTick = 0;
    }

    void Master(const Bytes& body, uint32_t at) {
        session.Engine().HandleMessage(WM_MASTER_FRAME, 0, Frame(Encode(MODE_RTU, body), at));
    }
    void Slave(const Bytes& body, uint32_t at) {
        session.Engine().HandleMessage(WM_SLAVE_FRAME, 0, Frame(Encode(MODE_RTU, body), at));
    }
    std::vector<Posted> HandleAll() {
        session.TakePosted();
        std::vector<Posted> handled;
        for (Posted what{}; session.HandleNext(what);) handled.push_back(what);
        return handled;
    }
    // An ASCII recording of one read transaction, a second apart.
    std::string AsciiRecording() {
        const std::string path = (dir.Path() / "ascii.pcapng").string();
        const SerialSettings line{};
        Bytes file = capture::FileHeader({capture::TapName(1, capture::Side::Master),
                                          capture::LineDescription(MODE_ASCII, line)},
                                         {capture::TapName(2, capture::Side::Slaves),
                                          capture::LineDescription(MODE_ASCII, line)});
        const Bytes poll = Encode(MODE_ASCII, testframes::ReadPoll(1, 3, 0, 1));
        const Bytes answer = Encode(MODE_ASCII, testframes::RegisterResponse(1, 3, {7}));
        const int64_t start = 1'600'000'000'000'000;
        capture::AppendFrame(file, MODE_ASCII, {capture::Side::Master, start, poll, true});
        capture::AppendFrame(file, MODE_ASCII,
                             {capture::Side::Slaves, start + 1'000'000, answer, true});
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return path;
    }

    tsupport::ScopedTempDir dir{"tavrel-session"};
    AppState app;
    CTavrelDoc doc;
    int64_t now = 1'700'000'000;
    uint32_t tick = 0;
    MonitorSession session;
};

// The recorder's stop is the session's to tell; the engine's messages keep
// their meaning, in posting order.
TEST(Session, AStoppedCaptureIsToldApartFromEngineMessages) {
    SessionRig rig;
    KxWindow* window = rig.session.Window();
    window->post(window, capture::kCaptureStoppedMessage, 0, 0);
    window->post(window, WM_MASTER_FRAME, 0,
                 testframes::Block(Encode(MODE_RTU, testframes::ReadPoll(1, 3, 0, 1)), 10));
    window->post(window, capture::kCaptureStoppedMessage + 1, 0, 0);
    EXPECT_EQ(rig.HandleAll(),
              (std::vector<Posted>{Posted::CaptureStopped, Posted::Frame, Posted::None}));
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0] + rig.app.m_stats.m_frameCount[1], 1u);
    EXPECT_TRUE(rig.HandleAll().empty());
}

// Each tick expires stale values and ends a poll that went unanswered past
// its time-out; neither while a replay's clock is the engine's, finished or
// not, and both again once it is stopped.
TEST(Session, TheTickRunsExpiryAndTheTimeOutUnlessReplaying) {
    SessionRig rig;
    rig.doc.m_staleSeconds = 10;
    MonitorEngine& engine = rig.session.Engine();
    engine.SetAnswerTimeout(500);
    rig.Master(testframes::ReadPoll(1, 3, 0, 1), 1000);
    rig.Slave(testframes::RegisterResponse(1, 3, {5}), 1020);
    rig.Master(testframes::ReadPoll(2, 3, 0, 1), 2000);
    ASSERT_EQ(engine.m_pointDatabase.size(), 1u);

    rig.tick = 2400;
    rig.session.Tick();
    EXPECT_EQ(engine.Devices().Rows().at(1).noAnswer, 0u) << "within its time-out";
    rig.tick = 2501;
    rig.now += 11;
    std::string error;
    ASSERT_TRUE(rig.session.OpenReplay({rig.AsciiRecording()}, error)) << error;
    rig.session.Tick();
    EXPECT_EQ(engine.Devices().Rows().at(1).noAnswer, 0u) << "replaying";
    EXPECT_EQ(engine.m_pointDatabase.size(), 1u) << "replaying";
    while (rig.session.FeedReplay(INT64_MAX, 0, 16) >= 0) {}
    const size_t afterReplay = engine.m_pointDatabase.size();
    rig.session.Tick();
    EXPECT_EQ(engine.m_pointDatabase.size(), afterReplay) << "a finished replay";

    rig.session.StopReplay();
    rig.Master(testframes::ReadPoll(2, 3, 0, 1), 3000);
    rig.tick = 3501;
    rig.session.Tick();
    EXPECT_EQ(engine.m_pointDatabase.size(), 0u) << "all stale on the wall clock";
    EXPECT_GE(engine.Devices().Rows().at(1).noAnswer, 1u);
}

// The recording's mode holds while it plays; the document's comes back at
// its end, or when it is stopped before, and a second replay keeps the first
// mode saved.
TEST(Session, AReplayGivesTheModeBack) {
    for (const bool toTheEnd : {true, false}) {
        SCOPED_TRACE(toTheEnd ? "played to the end" : "stopped before");
        SessionRig rig;
        rig.doc.m_mode = MODE_RTU;
        std::string error;
        ASSERT_TRUE(rig.session.OpenReplay({rig.AsciiRecording()}, error)) << error;
        EXPECT_GE(rig.session.FeedReplay(0, 1, 16), 0);
        EXPECT_EQ(rig.doc.m_mode, MODE_ASCII);
        EXPECT_TRUE(rig.session.ReplayRunning());
        if (toTheEnd) {
            EXPECT_EQ(rig.session.FeedReplay(INT64_MAX, 0, 16), -1);
            EXPECT_FALSE(rig.session.ReplayRunning());
            EXPECT_EQ(rig.doc.m_mode, MODE_RTU);
        } else {
            // Refused: the first replay goes on, and its saved mode stays.
            EXPECT_FALSE(rig.session.OpenReplay({"/nonexistent/x.pcapng"}, error));
            EXPECT_TRUE(rig.session.ReplayRunning());
            ASSERT_TRUE(rig.session.OpenReplay({rig.AsciiRecording()}, error)) << error;
            rig.session.StopReplay();
            EXPECT_EQ(rig.doc.m_mode, MODE_RTU);
            EXPECT_FALSE(rig.session.HasReplay());
        }
        rig.session.StopReplay();
        EXPECT_EQ(rig.doc.m_mode, MODE_RTU);
    }
}

}  // namespace

// A capture shown in the window counts on its own: the line's counts wait aside and come
// back whole at Connect; the origin says which counts are shown and since when.
TEST(Session, ACaptureCountsApartFromTheLine) {
    SessionRig rig;
    using Kind = CountsOrigin::Kind;
    EXPECT_EQ(rig.session.Origin().kind, Kind::Start);
    EXPECT_EQ(rig.session.Origin().second, 1'700'000'000);
    rig.now += 5;
    rig.session.NoteConnected();  // nothing counted yet: the counts start here
    EXPECT_EQ(rig.session.Origin().kind, Kind::Connect);
    EXPECT_EQ(rig.session.Origin().second, 1'700'000'005);
    rig.Master(testframes::ReadPoll(4, 3, 0, 1), 1000);
    rig.Slave(testframes::RegisterResponse(4, 3, {5}), 1020);
    rig.now += 5;
    rig.session.NoteConnected();  // a reconnect counts on
    EXPECT_EQ(rig.session.Origin().second, 1'700'000'005);
    const MessageStatistics line = rig.app.m_stats;
    ASSERT_EQ(line.m_frameCount[1], 1u);

    std::string error;
    ASSERT_TRUE(rig.session.OpenReplay({rig.AsciiRecording()}, error)) << error;
    rig.session.BeginCaptureCounts("ascii.pcapng");
    EXPECT_EQ(rig.session.Origin().kind, Kind::Capture);
    EXPECT_EQ(rig.session.Origin().file, "ascii.pcapng");
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], 0u);
    EXPECT_TRUE(rig.session.Engine().Devices().Rows().empty());
    while (rig.session.FeedReplay(INT64_MAX, 0, 16) >= 0) {}
    // The file's own transaction, timed on its own clock: not the line's 20 ms.
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], 1u);
    EXPECT_EQ(rig.app.m_stats.m_quickestResponse, 1000u);
    ASSERT_EQ(rig.session.Engine().Devices().Rows().size(), 1u);
    EXPECT_EQ(rig.session.Engine().Devices().Rows()[0].device, 1);
    // A second capture starts afresh; the line's counts stay kept.
    rig.session.BeginCaptureCounts("again.pcapng");
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], 0u);
    rig.session.ResetCounts();  // the capture's, while it is shown
    EXPECT_EQ(rig.session.Origin().kind, Kind::Reset);

    rig.session.StopReplay();
    rig.session.EndCaptureCounts();
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], line.m_frameCount[0]);
    EXPECT_EQ(rig.app.m_stats.m_frameCount[1], line.m_frameCount[1]);
    EXPECT_EQ(rig.app.m_stats.m_quickestResponse, 20u);
    ASSERT_EQ(rig.session.Engine().Devices().Rows().size(), 1u);
    EXPECT_EQ(rig.session.Engine().Devices().Rows()[0].device, 4);
    EXPECT_EQ(rig.session.Origin().kind, Kind::Connect);
    EXPECT_EQ(rig.session.Origin().second, 1'700'000'005);
    rig.session.EndCaptureCounts();  // nothing kept: nothing changes
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], line.m_frameCount[0]);

    rig.now += 5;
    rig.session.ResetCounts();
    EXPECT_EQ(rig.session.Origin().kind, Kind::Reset);
    EXPECT_EQ(rig.session.Origin().second, 1'700'000'015);
    EXPECT_EQ(rig.app.m_stats.m_frameCount[0], 0u);
    EXPECT_TRUE(rig.session.Engine().Devices().Rows().empty());
}
