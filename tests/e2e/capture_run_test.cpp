// Recording a live line to pcapng and replaying it: tshark reads what the
// monitor recorded as the monitor saw it, and a replay at full speed gives
// the same lines, statistics and served values as the live run; rotation, a
// full disk and a killed run.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "capture_files/line_fixture.h"
#include "capture_files/tshark.h"
#include "capture_recorder.h"
#include "e2e_support.h"
#include "engine_fixture.h"
#include "monitor_message.h"
#include "pcapng.h"
#include "tavrel_doc.h"

namespace {

using namespace e2e;
using testframes::TcpClient;

// One frame line of the monitor's output.
struct FrameLine {
    bool master = false;
    bool bad = false;
    std::vector<uint8_t> bytes;
};

std::vector<FrameLine> FrameLines(const std::string& text) {
    std::vector<FrameLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("M ", 0) != 0 && line.rfind("S ", 0) != 0) continue;
        FrameLine f;
        f.master = line[0] == 'M';
        f.bad = line.ends_with(" BAD-CRC") || line.ends_with(" BAD-LRC");
        for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1))
            f.bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(at + 1, 2), nullptr, 16)));
        lines.push_back(f);
    }
    return lines;
}

// Unit and function of a frame as the line carried it.
std::pair<int, int> UnitAndFunction(int mode, const std::vector<uint8_t>& bytes) {
    if (mode == MODE_RTU) return {bytes.at(0), bytes.at(1) & 0x7F};
    return {HexToByte(&bytes.at(1)), HexToByte(&bytes.at(3)) & 0x7F};
}

// The reads the master made that a client can ask again: device, function,
// first point, quantity.
using ReadPoll = std::tuple<int, int, int, int>;

std::set<ReadPoll> ReadPolls(int mode, const std::vector<FrameLine>& lines) {
    std::set<ReadPoll> polls;
    for (const FrameLine& f : lines) {
        if (!f.master || f.bad) continue;
        std::vector<uint8_t> body = f.bytes;
        if (mode != MODE_RTU) {
            body.clear();
            for (size_t i = 1; i + 1 < f.bytes.size() - 2; i += 2)
                body.push_back(HexToByte(&f.bytes[i]));
        }
        if (body.size() < 6 || body[1] < 1 || body[1] > 4) continue;
        polls.insert({body[0], body[1], body[2] << 8 | body[3], body[4] << 8 | body[5]});
    }
    return polls;
}

// What the server answers to each read: the values, or the error.
std::map<ReadPoll, std::string> Served(uint16_t port, const std::set<ReadPoll>& polls) {
    TcpClient client(port);
    std::map<ReadPoll, std::string> served;
    if (!client.Connect()) return served;
    for (const ReadPoll& p : polls) {
        const auto [unit, function, first, count] = p;
        std::string text;
        if (function >= 3) {
            for (uint16_t v : client.Registers(unit, first, count, function == 4))
                text += std::to_string(v) + " ";
        } else {
            for (uint8_t v : client.Bits(unit, first, count, function == 2))
                text += std::to_string(v);
        }
        served[p] = text.empty() ? "error " + std::to_string(client.Errno()) : text;
    }
    return served;
}

// The line's frames as tshark dissects them, against the monitor's lines.
void ExpectTsharkAgrees(const fs::path& file, int mode, const std::vector<FrameLine>& lines) {
    const auto run =
        capfix::Tshark(file.string(), {"frame.protocols", "frame.packet_flags_direction",
                                       "frame.packet_flags_crc_error", "mbrtu.unit_id",
                                       "modbus.func_code", "modbus.request_frame"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.rows.size(), lines.size());
    size_t paired = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const auto& row = run.rows[i];
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[1], lines[i].master ? "0x00000002" : "0x00000001");
        EXPECT_EQ(row[2], lines[i].bad ? "1" : "0");
        // A frame the monitor saw broken (a busy machine can split one) is
        // recorded as it was: flagged, not necessarily Modbus to tshark.
        if (lines[i].bad) {
            EXPECT_EQ(row[0].rfind("exported_pdu:", 0), 0u) << row[0];
            if (mode != MODE_RTU) {
                EXPECT_EQ(row[0], "exported_pdu:data");
            }
            continue;
        }
        EXPECT_EQ(row[0], "exported_pdu:mbrtu:modbus");
        const auto [unit, function] = UnitAndFunction(mode, lines[i].bytes);
        EXPECT_EQ(row[3], std::to_string(unit));
        EXPECT_EQ(row[4], std::to_string(function));
        if (!row[5].empty()) {
            ++paired;
            EXPECT_FALSE(lines[i].master);
            EXPECT_TRUE(lines[std::stoul(row[5]) - 1].master) << "answers pair with a poll";
        }
    }
    EXPECT_GT(paired, lines.size() / 4) << "requests pair with responses";
}

struct LineCase {
    const char* name;
    int mode;
    uint32_t baud;
};

class CaptureRun : public ::testing::TestWithParam<LineCase> {};

// A live run on the simulated line, recorded; then the recording replayed
// at full speed by a second run.
TEST_P(CaptureRun, ReplayGivesTheLiveRunsLinesStatisticsAndValues) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
    const LineCase& c = GetParam();
    TempDir tmp;
    const fs::path line = tmp.Path() / "line", config = tmp.Path() / "line.cfg";
    fs::create_directories(line);
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), c.baud, c.mode);
    Child sim({E2E_LINESIM, "play", "--dir", line.string(), "--baud", std::to_string(c.baud),
               "--mode", c.mode == MODE_RTU ? "rtu" : "ascii", "--duration", "3", "--config-out",
               config.string(), "--tcp-port", std::to_string(monitor.tcpPort)},
              {}, "", (tmp.Path() / "linesim.err").string(), /*pipeOut=*/true);
    ASSERT_TRUE(sim.WaitForLine("ready", 10s)) << ReadFile(tmp.Path() / "linesim.err");

    // A long stale time: nothing expires between the end and the reads.
    const fs::path file = tmp.Path() / "line.pcapng";
    const fs::path out = tmp.Path() / "live.out", err = tmp.Path() / "live.err";
    Child live({monitor.exe.string(), "--headless", "--stale", "1000", "--capture", file.string(),
                config.string()},
               {"KESTRIX_PORT_DIR=" + line.string()}, out.string(), err.string());
    ASSERT_TRUE(sim.Wait(20s).has_value());
    // The line is quiet: wait for the monitor's last line (no new one for
    // half a second, on a loaded machine too).
    size_t seen = 0;
    auto changed = Clock::now();
    Eventually(
        [&] {
            const size_t now = ReadFile(out).size();
            if (std::exchange(seen, now) != now) changed = Clock::now();
            return now > 0 && Clock::now() - changed > 500ms;
        },
        10s);
    std::vector<FrameLine> lines = FrameLines(ReadFile(out));
    ASSERT_GT(lines.size(), 40u) << ReadFile(err);
    const std::set<ReadPoll> polls = ReadPolls(c.mode, lines);
    ASSERT_GT(polls.size(), 3u);
    const auto liveServed = Served(monitor.tcpPort, polls);
    live.Signal(SIGTERM);
    ASSERT_EQ(live.Wait(20s), 0) << ReadFile(err);
    const std::string liveOut = ReadFile(out);
    EXPECT_NE(ReadFile(err).find("tavrel: recording to " + file.string() + "\n"), std::string::npos)
        << ReadFile(err);

    lines = FrameLines(liveOut);
    ExpectTsharkAgrees(file, c.mode, lines);

    const std::string configBefore = ReadFile(config);
    const fs::path replayOut = tmp.Path() / "replay.out", replayErr = tmp.Path() / "replay.err";
    Child replay({monitor.exe.string(), "--headless", "--stale", "1000", "--replay", file.string(),
                  "--speed", "max", "--serve", config.string()},
                 {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, replayOut.string(),
                 replayErr.string());
    const std::string finished =
        "tavrel: replay finished: " + std::to_string(lines.size()) + " frames\n";
    ASSERT_TRUE(
        Eventually([&] { return ReadFile(replayErr).find(finished) != std::string::npos; }, 20s))
        << ReadFile(replayErr);
    EXPECT_EQ(Served(monitor.tcpPort, polls), liveServed);
    replay.Signal(SIGTERM);
    ASSERT_EQ(replay.Wait(20s), 0) << ReadFile(replayErr);
    // The same text in the same order, the statistics at the end included.
    EXPECT_EQ(ReadFile(replayOut), liveOut);
    EXPECT_EQ(ReadFile(config), configBefore) << "the replay options are not saved";
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureRun,
                         ::testing::Values(LineCase{"Rtu38400", MODE_RTU, 38400},
                                           LineCase{"Ascii19200", MODE_ASCII, 19200}),
                         [](const ::testing::TestParamInfo<LineCase>& p) {
                             return std::string(p.param.name);
                         });

// Starts `linesim play` for seconds on line (RTU, 38400 baud), writing the
// monitor's configuration for tcpPort.
Child PlayLine(const fs::path& line, const fs::path& config, uint16_t tcpPort, int seconds) {
    return Child({E2E_LINESIM, "play", "--dir", line.string(), "--baud", "38400", "--mode", "rtu",
                  "--duration", std::to_string(seconds), "--config-out", config.string(),
                  "--tcp-port", std::to_string(tcpPort)},
                 {}, "", "", /*pipeOut=*/true);
}

size_t TsharkModbusRows(const fs::path& file) {
    const auto run =
        capfix::Tshark(file.string(), {"frame.protocols", "frame.packet_flags_crc_error"});
    EXPECT_EQ(run.status, 0) << file;
    for (const auto& row : run.rows) {
        // The tap may open mid-frame: a flagged fragment need not dissect.
        if (row.at(1) == "1") continue;
        EXPECT_EQ(row.at(0), "exported_pdu:mbrtu:modbus") << file;
    }
    return run.rows.size();
}

// The disk fills (a file-size limit on the monitor): the recording stops
// with a message, the file reads up to its last packet, and monitoring
// goes on: frames printed, values served.
TEST(CaptureFaults, AFullDiskStopsTheRecordingAndMonitoringGoesOn) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
    TempDir tmp;
    const fs::path line = tmp.Path() / "line", config = tmp.Path() / "line.cfg";
    fs::create_directories(line);
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 38400, MODE_RTU);
    Child sim = PlayLine(line, config, monitor.tcpPort, 4);
    ASSERT_TRUE(sim.WaitForLine("ready", 10s));
    // Standard output a pipe: the limit is for files only.
    const fs::path file = tmp.Path() / "full.pcapng", err = tmp.Path() / "err";
    Child live({"/usr/bin/prlimit", "--fsize=3000", "--", monitor.exe.string(), "--headless",
                "--stale", "1000", "--capture", file.string(), config.string()},
               {"KESTRIX_PORT_DIR=" + line.string()}, "", err.string(), /*pipeOut=*/true);
    // Said once, then the file and the reason.
    const std::string stopped = "tavrel: recording stopped: " + file.string() + ": ";
    ASSERT_TRUE(Eventually([&] { return ReadFile(err).find(stopped) != std::string::npos; }, 20s))
        << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("; monitoring goes on\n"), std::string::npos) << ReadFile(err);
    // Device 3's holding registers 100-119, which linesim polls.
    TcpClient client(monitor.tcpPort);
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(Eventually([&] { return client.Registers(3, 99, 20).size() == 20; }, 10s));
    ASSERT_TRUE(sim.Wait(20s).has_value());
    live.Signal(SIGTERM);
    std::string out;
    ASSERT_TRUE(live.ReadAll(&out, 20s));
    EXPECT_EQ(live.Wait(20s), 0) << ReadFile(err);
    EXPECT_LE(fs::file_size(file), 3000u);
    const size_t recorded = TsharkModbusRows(file);
    EXPECT_GT(recorded, 5u);
    EXPECT_GT(FrameLines(out).size(), recorded + 20) << "frames printed after the stop";
}

// A run killed while recording into a rotated set: the set is named as
// tcpdump names it, each file reads up to its last whole packet, and a
// replay of the set plays every frame tshark reads.
TEST(CaptureFaults, AKilledRunLeavesARotatedSetThatReadsAndReplays) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
    TempDir tmp;
    const fs::path line = tmp.Path() / "line", config = tmp.Path() / "line.cfg";
    fs::create_directories(line);
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 38400, MODE_RTU);
    Child sim = PlayLine(line, config, monitor.tcpPort, 20);
    ASSERT_TRUE(sim.WaitForLine("ready", 10s));
    const fs::path file = tmp.Path() / "run.pcapng", out = tmp.Path() / "out",
                   err = tmp.Path() / "err";
    Child live({monitor.exe.string(), "--headless", "--capture", file.string(), "--capture-size",
                "1", "--capture-files", "3", config.string()},
               {"KESTRIX_PORT_DIR=" + line.string()}, out.string(), err.string());
    const fs::path first = tmp.Path() / "run0.pcapng";
    EXPECT_TRUE(Eventually([&] { return FrameLines(ReadFile(out)).size() > 30; }, 10s));
    live.Signal(SIGKILL);
    ASSERT_TRUE(live.Wait(20s).has_value());
    EXPECT_NE(ReadFile(err).find("tavrel: recording to " + first.string() + "\n"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_FALSE(fs::exists(file));
    const size_t recorded = TsharkModbusRows(first);
    EXPECT_GT(recorded, 20u);

    const fs::path replayErr = tmp.Path() / "replay.err";
    Child replay({monitor.exe.string(), "--headless", "--tcp-port", std::to_string(FreePort()),
                  "--replay", file.string(), "--speed", "max", config.string()},
                 {}, "/dev/null", replayErr.string());
    EXPECT_TRUE(Eventually(
        [&] {
            return ReadFile(replayErr).find("tavrel: replay finished: " + std::to_string(recorded) +
                                            " frames\n") != std::string::npos;
        },
        20s))
        << ReadFile(replayErr);
    replay.Signal(SIGINT);
    EXPECT_EQ(replay.Wait(20s), 0);
}

// Files that cannot be used end the run at once, before any port opens.
TEST(CaptureFaults, FilesThatCannotBeUsedStopTheRunAtStart) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    const fs::path err = tmp.Path() / "err", missing = tmp.Path() / "missing.pcapng";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--capture", (tmp.Path() / "no" / "x.pcapng").string()}, "tavrel: cannot record: "},
        {{"--replay", missing.string()},
         "tavrel: cannot replay " + missing.string() + ": no such file\n"},
        {{"--replay", tmp.Path().string()},
         "tavrel: cannot replay " + tmp.Path().string() + ": not a regular file\n"},
    };
    for (const auto& [options, said] : cases) {
        std::vector<std::string> args = {monitor.exe.string(), "--headless"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(monitor.config.string());
        Child tavrel(args, {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
        EXPECT_EQ(tavrel.Wait(20s), 1) << said;
        EXPECT_NE(ReadFile(err).find(said), std::string::npos) << ReadFile(err);
        EXPECT_EQ(ReadFile(err).find("Could not Open Serial Ports!"), std::string::npos);
    }
}

// Replays that wait: on a FIFO no writer has opened, and for a second
// frame due 2^63 microseconds after the first. A stop signal ends either
// at once, and the run ends as ever: statistics, status 0.
TEST(CaptureFaults, AReplayThatWaitsEndsOnAStopSignal) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    const fs::path fifo = tmp.Path() / "line.fifo", ends = tmp.Path() / "ends.pcapng";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        const testframes::Bytes file = capfix::RangeEndsFile();
        std::ofstream(ends, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    struct Case {
        fs::path file;
        std::string waiting;  // in the output once the replay waits
        std::string ended;
    };
    const Case cases[] = {
        {fifo, "stale-data time", fifo.string() + ": stopped while waiting for input\n"},
        {ends, "tavrel: replaying ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
        Child tavrel({monitor.exe.string(), "--headless", "--tcp-port", std::to_string(FreePort()),
                      "--replay", c.file.string(), "--speed", "1", monitor.config.string()},
                     {}, out.string(), err.string());
        ASSERT_TRUE(
            Eventually([&] { return ReadFile(err).find(c.waiting) != std::string::npos; }, 20s))
            << ReadFile(err);
        tavrel.Signal(SIGTERM);
        EXPECT_EQ(tavrel.Wait(5s), 0) << ReadFile(err);
        EXPECT_NE(ReadFile(err).find(c.ended), std::string::npos) << ReadFile(err);
        EXPECT_NE(ReadFile(out).find("Average:"), std::string::npos) << "the statistics";
    }
}

// A rotated set of more files than the monitor may open, one of them lost:
// the replay names the gap, plays every other file and saves the
// configuration at the end.
TEST(CaptureFaults, ASetLargerThanTheFileLimitReplaysAndNamesItsGap) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    constexpr int kFiles = 200;  // each of one frame, under a limit of 64 descriptors
    std::vector<capfix::LineFrame> frames;
    for (int k = 0; k < kFiles; k += 2) {
        const int64_t at = 1'700'000'000'000'000 + int64_t{k} * 10'000;
        frames.push_back({capture::Side::Master, testframes::ReadPoll(1, 3, 0, 1), false, at});
        frames.push_back({capture::Side::Slaves, testframes::RegisterResponse(1, 3, {uint16_t(k)}),
                          false, at + 5'000});
    }
    const fs::path set = tmp.Path() / "run.pcapng";
    ASSERT_EQ(capfix::Record(set, MODE_RTU, frames, {1, 0}), "");
    ASSERT_TRUE(fs::remove(tmp.Path() / "run100.pcapng"));
    const fs::path config = tmp.Path() / "new.cfg", err = tmp.Path() / "err";
    Child tavrel(
        {"/usr/bin/prlimit", "--nofile=64", "--", monitor.exe.string(), "--headless", "--tcp-port",
         std::to_string(FreePort()), "--replay", set.string(), "--speed", "max", config.string()},
        {}, "/dev/null", err.string());
    const std::string finished =
        "tavrel: replay finished: " + std::to_string(kFiles - 1) + " frames\n";
    ASSERT_TRUE(Eventually([&] { return ReadFile(err).find(finished) != std::string::npos; }, 20s))
        << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("tavrel: missing from the set: " +
                                 (tmp.Path() / "run100.pcapng").string() + "\n"),
              std::string::npos)
        << ReadFile(err);
    tavrel.Signal(SIGTERM);
    EXPECT_EQ(tavrel.Wait(20s), 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(err).find("Too many open files"), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(fs::exists(config)) << "the configuration is saved at the end";
}

}  // namespace
