// Replaying recordings through an engine: expiry on the recording's clock,
// pacing at each speed, a rotated set in time order, and the mode of an
// ASCII recording that starts inside a frame.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture_recorder.h"
#include "capture_replay.h"
#include "event_queue.h"
#include "line_capture.h"
#include "line_fixture.h"
#include "support/temp_dir.h"

using capfix::Bytes;
using capture::Side;

namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000;  // microseconds

// A read of one holding register of device at second s after kT0.
void Read(std::vector<capfix::LineFrame>& frames, uint8_t device, uint16_t value, double s) {
    const auto at = kT0 + static_cast<int64_t>(s * 1e6);
    frames.push_back({Side::Master, testframes::ReadPoll(device, 3, 0, 1), false, at});
    frames.push_back(
        {Side::Slaves, testframes::RegisterResponse(device, 3, {value}), false, at + 15'000});
}

// An engine fed by a replay, on the replay's clock.
struct ReplayRig {
    explicit ReplayRig(int32_t staleSeconds)
        : doc(app, "/nonexistent/tavrel-test.cfg"),
          replayer(doc, app),
          engine(doc, app, &queue, [this] { return replayer.Second(); }) {
        doc.m_staleSeconds = staleSeconds;
        engine.SetMessageSink([this](std::unique_ptr<MonitorMessage> m) {
            lines.push_back(m->FormatLine());
            times.push_back(m->m_time * 1000 + m->m_milliseconds);
        });
    }
    bool Open(const std::vector<std::string>& paths) {
        std::string error;
        const bool ok = replayer.Open(paths, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    std::vector<uint16_t> Value(uint8_t device) {
        for (const auto& b : engine.m_pointDatabase)
            if (b->m_device == device) return {b->LoadValue(0)};
        return {};
    }

    AppState app;
    CTavrelDoc doc;
    EventQueue queue;
    capture::Replayer replayer;
    MonitorEngine engine;
    std::vector<std::string> lines;
    std::vector<int64_t> times;
};

// At full speed, values expire by the recording's seconds, as on the line:
// device 1 falls silent and goes after the stale time; device 2 is polled
// each second and stays.
TEST(Replay, ExpiryFollowsTheRecordingsClock) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    std::vector<capfix::LineFrame> frames;
    Read(frames, 1, 11, 0);
    for (int s = 0; s <= 6; ++s) Read(frames, 2, static_cast<uint16_t>(20 + s), s + 0.5);
    ASSERT_EQ(capfix::Record(dir.Path() / "r.pcapng", MODE_RTU, frames), "");

    ReplayRig rig(3);
    ASSERT_TRUE(rig.Open({(dir.Path() / "r.pcapng").string()}));
    EXPECT_EQ(rig.replayer.Feed(rig.engine, 0, 0, 1000), -1);
    EXPECT_TRUE(rig.replayer.Finished());
    EXPECT_EQ(rig.replayer.Frames(), frames.size());
    EXPECT_EQ(rig.Value(1), std::vector<uint16_t>{}) << "silent 6 s, stale time 3 s";
    EXPECT_EQ(rig.Value(2), std::vector<uint16_t>{26});
    EXPECT_EQ(rig.replayer.Second(), kT0 / 1'000'000 + 6);
    EXPECT_EQ(rig.app.m_stats.m_timedResponses, 8u);
}

TEST(Replay, FramesAreDueAtTheRecordingsSpacingOverTheSpeed) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    std::vector<capfix::LineFrame> frames;
    Read(frames, 1, 1, 0);
    Read(frames, 1, 2, 2);  // polled 2 s after the first
    ASSERT_EQ(capfix::Record(dir.Path() / "r.pcapng", MODE_RTU, frames), "");
    struct Case {
        int speed;
        int64_t secondPollDueUs;
    };
    for (const Case c : {Case{1, 2'000'000}, Case{10, 200'000}}) {
        SCOPED_TRACE(c.speed);
        ReplayRig rig(100);
        ASSERT_TRUE(rig.Open({(dir.Path() / "r.pcapng").string()}));
        EXPECT_EQ(rig.replayer.Feed(rig.engine, 0, c.speed, 1000), 15'000 / c.speed);
        EXPECT_EQ(rig.lines.size(), 1u);
        EXPECT_EQ(rig.replayer.Feed(rig.engine, 15'000 / c.speed, c.speed, 1000),
                  c.secondPollDueUs);
        EXPECT_EQ(rig.Value(1), std::vector<uint16_t>{1});
        EXPECT_EQ(rig.replayer.Feed(rig.engine, c.secondPollDueUs, c.speed, 1), c.secondPollDueUs)
            << "one frame at most, the next one is due now";
        EXPECT_EQ(rig.replayer.Feed(rig.engine, INT64_MAX, c.speed, 1000), -1);
        EXPECT_EQ(rig.Value(1), std::vector<uint16_t>{2});
    }
}

// Two files kept of a rotation that went round: names no longer follow
// time, the replay does; ReplayFiles finds the set from the recording's name.
TEST(Replay, ARotatedSetPlaysInTimeOrder) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    std::vector<capfix::LineFrame> frames;
    for (int s = 0; s < 30; ++s) Read(frames, 1, static_cast<uint16_t>(s), s * 0.1);
    const auto path = dir.Path() / "run.pcapng";
    ASSERT_EQ(capfix::Record(path, MODE_RTU, frames, {1200, 2}), "");
    const std::vector<std::string> files = capture::ReplayFiles(path.string());
    ASSERT_EQ(files, (std::vector<std::string>{(dir.Path() / "run0.pcapng").string(),
                                               (dir.Path() / "run1.pcapng").string()}));
    EXPECT_EQ(capture::ReplayFiles((dir.Path() / "run1.pcapng").string()),
              std::vector<std::string>{(dir.Path() / "run1.pcapng").string()});
    EXPECT_TRUE(capture::ReplayFiles((dir.Path() / "other.pcapng").string()).empty());

    ReplayRig rig(100);
    ASSERT_TRUE(rig.Open(files));
    rig.replayer.Feed(rig.engine, 0, 0, 1000);
    ASSERT_GT(rig.times.size(), 4u);
    EXPECT_TRUE(std::is_sorted(rig.times.begin(), rig.times.end()));
    EXPECT_EQ(rig.Value(1), std::vector<uint16_t>{29}) << "the newest file ends the replay";
    EXPECT_EQ(rig.replayer.EndReport(), "");
}

// A recording that begins inside an ASCII frame: the fragment reads back as
// plain bytes, and the replay is ASCII all the same.
TEST(Replay, AnAsciiRecordingThatStartsInsideAFrameStaysAscii) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    std::vector<capfix::LineFrame> frames;
    Read(frames, 5, 55, 0.5);
    const auto path = dir.Path() / "a.pcapng";
    {
        capture::RecorderSettings s;
        s.path = path;
        s.mode = MODE_ASCII;
        s.master = capfix::Tap(1, Side::Master, MODE_ASCII);
        s.slaves = capfix::Tap(2, Side::Slaves, MODE_ASCII);
        capture::CaptureRecorder recorder(s);
        std::string error;
        ASSERT_TRUE(recorder.Start(error)) << error;
        const Bytes tail = {'0', '3', '8', '7', '\r', '\n'};
        recorder.Record(Side::Slaves, kT0, tail.data(), tail.size(), false);
        for (const auto& f : frames) {
            const Bytes bytes = capfix::OnLine(MODE_ASCII, f);
            recorder.Record(f.side, f.timeUs, bytes.data(), bytes.size(), true);
        }
    }
    ReplayRig rig(100);
    rig.doc.m_mode = MODE_RTU;
    ASSERT_TRUE(rig.Open({path.string()}));
    rig.replayer.Feed(rig.engine, 0, 0, 1000);
    EXPECT_EQ(rig.doc.m_mode, MODE_ASCII);
    EXPECT_EQ(rig.Value(5), std::vector<uint16_t>{55});
    EXPECT_EQ(rig.app.m_stats.m_crcErrorCount[1], 1u);
}

// The mode is the recording's: what its interfaces say, else what most of
// its frames look like. A unit 58 answer whose CRC ends in a line feed looks
// like ASCII on its own and must not turn an RTU replay to ASCII.
TEST(Replay, TheModeIsTheRecordingsNotOneFramesLook) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    uint16_t value58 = 0;
    const auto exchange = capfix::Unit58Exchange(kT0, &value58);
    const auto recorded = dir.Path() / "recorded.pcapng";
    ASSERT_EQ(capfix::Record(recorded, MODE_RTU, exchange), "");
    const auto raw = [&](const char* name, const std::vector<Bytes>& frames) {
        const auto path = dir.Path() / name;
        const Bytes file = capfix::RawUserFile(frames, kT0, 15'000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return path;
    };
    const auto onLine = [](int mode, const std::vector<capfix::LineFrame>& fs) {
        std::vector<Bytes> frames;
        for (const auto& f : fs) frames.push_back(capfix::OnLine(mode, f));
        return frames;
    };
    const std::vector<Bytes> rtu = onLine(MODE_RTU, exchange);
    // The unit 58 answer spoiled on the line but still ':' to '\n', then a good read.
    std::vector<Bytes> spoiled = rtu;
    spoiled[1][spoiled[1].size() - 2] ^= 0xFF;
    std::vector<capfix::LineFrame> more;
    Read(more, 1, 11, 1);
    for (const Bytes& b : onLine(MODE_RTU, more)) spoiled.push_back(b);
    // An ASCII read after the end of a frame that the recording's start cut.
    std::vector<capfix::LineFrame> read5;
    Read(read5, 5, 55, 0);
    std::vector<Bytes> ascii = {{'0', '3', '8', '7', '\r', '\n'}};
    for (const Bytes& b : onLine(MODE_ASCII, read5)) ascii.push_back(b);
    struct Case {
        const char* what;
        std::filesystem::path path;
        int mode;
        uint8_t unit;
        uint16_t value;
        uint32_t checksFailed;
    };
    const Case cases[] = {
        {"recorded RTU", recorded, MODE_RTU, 58, value58, 0},
        {"raw RTU", raw("raw-rtu.pcap", rtu), MODE_RTU, 58, value58, 0},
        {"raw RTU, the frame that looks ASCII spoiled", raw("raw-spoiled.pcap", spoiled), MODE_RTU,
         1, 11, 1},
        {"raw ASCII, starting inside a frame", raw("raw-ascii.pcap", ascii), MODE_ASCII, 5, 55, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayRig rig(100);
        rig.doc.m_mode = c.mode == MODE_RTU ? MODE_ASCII : MODE_RTU;
        ASSERT_TRUE(rig.Open({c.path.string()}));
        EXPECT_EQ(rig.replayer.Feed(rig.engine, 0, 0, 1000), -1);
        EXPECT_EQ(rig.doc.m_mode, c.mode);
        EXPECT_EQ(rig.Value(c.unit), std::vector<uint16_t>{c.value});
        EXPECT_EQ(rig.app.m_stats.m_crcErrorCount[0] + rig.app.m_stats.m_crcErrorCount[1],
                  c.checksFailed);
    }
}

// Stamps at both ends of the range, at the line's own speed: the second
// frame is due after the longest wait there is, and plays when it comes.
TEST(Replay, StampsAtTheEndsOfTheRangePlayInOrder) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    const Bytes file = capfix::RangeEndsFile();
    const auto path = dir.Path() / "ends.pcapng";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    ReplayRig rig(100);
    ASSERT_TRUE(rig.Open({path.string()}));
    EXPECT_EQ(rig.replayer.Feed(rig.engine, 0, 1, 1000), INT64_MAX);
    EXPECT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.replayer.Feed(rig.engine, INT64_MAX, 1, 1000), -1);
    EXPECT_EQ(rig.replayer.Frames(), 2u);
    EXPECT_EQ(rig.replayer.EndReport(), "");
}

// Packets of 1 MiB and 15 MiB play as the line's capture keeps a frame
// that long, its first 519 bytes and the last, and the end report says so:
// the replay's memory stays within the reader's one block.
TEST(Replay, AnOverLongPacketIsCutAsTheLinesCaptureCutsAFrame) {
    tsupport::ScopedTempDir dir("tavrel-replay");
    const auto path = dir.Path() / "long.pcap";
    {
        std::vector<Bytes> frames;
        for (const size_t size : {size_t{1} << 20, size_t{15} << 20}) {
            Bytes frame(size, 0x11);
            frame[0] = 1;
            frame[1] = 3;
            frame.back() = 0x5A;
            frames.push_back(std::move(frame));
        }
        const Bytes file = capfix::RawUserFile(frames, kT0, 15'000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const auto replay = [&](ReplayRig& rig) {
        if (!rig.Open({path.string()})) return false;
        rig.replayer.Feed(rig.engine, 0, 0, 1000);
        return rig.replayer.Finished();
    };
    {
        ReplayRig rig(100);
        std::vector<std::pair<int32_t, uint8_t>> kept;
        rig.engine.SetMessageSink([&](std::unique_ptr<MonitorMessage> m) {
            kept.emplace_back(m->m_byteCount, m->m_bytes[m->m_byteCount - 1]);
        });
        ASSERT_TRUE(replay(rig));
        EXPECT_EQ(kept, (std::vector<std::pair<int32_t, uint8_t>>{{520, 0x5A}, {520, 0x5A}}));
        EXPECT_EQ(rig.replayer.EndReport(),
                  path.string() +
                      ": 2 packets longer than 520 bytes, kept as their first 519 bytes and the "
                      "last\n");
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The same replay, its lines formatted, in a child whose peak is measured
    // against what the test holds now.
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    const long residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    const pid_t child = fork();
    if (child == 0) {
        ReplayRig rig(100);
        _exit(replay(rig) && rig.lines.size() == 2 ? 0 : 1);
    }
    int status = 0;
    rusage used{};
    ASSERT_EQ(wait4(child, &status, 0, &used), child);
    EXPECT_EQ(status, 0);
    EXPECT_LT(used.ru_maxrss - residentKb, 48 * 1024) << "kB for the replay";
#endif
}

TEST(Replay, OpenRefusesWhatIsNoFile) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel-test.cfg");
    capture::Replayer replayer(doc, app);
    std::string error;
    EXPECT_FALSE(replayer.Open({}, error));
    EXPECT_EQ(error, "no such file");
    EXPECT_FALSE(replayer.Open({"/nonexistent/x.pcapng"}, error));
    EXPECT_EQ(error, "/nonexistent/x.pcapng: No such file or directory");
    tsupport::ScopedTempDir dir("tavrel-replay");
    EXPECT_FALSE(replayer.Open({dir.Path().string()}, error));
    EXPECT_EQ(error, dir.Path().string() + ": not a regular file");
}

// Numbers missing inside a set are named as the set names its files; the
// oldest files gone from the front of a set are no gap.
TEST(Replay, ASetNamesTheFilesMissingFromIt) {
    struct Case {
        std::vector<const char*> names;
        std::vector<std::string> gaps;
    };
    const Case cases[] = {
        {{"run0.pcapng", "run1.pcapng", "run3.pcapng"}, {"run2.pcapng"}},
        {{"run00.pcapng", "run01.pcapng", "run05.pcapng", "run07.pcapng"},
         {"run02.pcapng to run04.pcapng", "run06.pcapng"}},
        {{"run9.pcapng", "run11.pcapng"}, {"run10.pcapng"}},
        {{"run5.pcapng", "run6.pcapng", "other3.pcapng"}, {}},
    };
    for (const Case& c : cases) {
        tsupport::ScopedTempDir dir("tavrel-replay");
        for (const char* name : c.names) std::ofstream(dir.Path() / name) << "x";
        std::vector<std::string> gaps;
        capture::ReplayFiles((dir.Path() / "run.pcapng").string(), &gaps);
        std::vector<std::string> want;
        for (std::string gap : c.gaps) {
            if (const size_t to = gap.find(" to "); to != std::string::npos)
                gap.insert(to + 4, dir.Path().string() + "/");
            want.push_back(dir.Path().string() + "/" + gap);
        }
        EXPECT_EQ(gaps, want) << c.names.front();
    }
}

}  // namespace
