// The headless monitor's decoded output on a replayed conversation: --json
// objects that python's json reads, --decode lines under the frame lines,
// --answer-timeout, the device table on SIGUSR1, and --quiet.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_files/line_fixture.h"
#include "e2e_support.h"
#include "support/net.h"

namespace {

using namespace e2e;

struct MonitorRun {
    std::string out, err;
    int status = -1;
};

// Replays the conversation at full speed with the extra options, asks for
// the statistics once it has finished (--serve keeps it up), then stops the
// monitor.
MonitorRun Replay(int mode, const std::vector<std::string>& options) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, mode);
    const fs::path file = tmp.Path() / "line.pcapng";
    const testframes::Bytes bytes = capfix::FileOf(mode, capfix::Conversation());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::vector<std::string> args = {
        monitor.exe.string(), "--headless", "--replay", file.string(), "--speed", "max", "--serve"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(monitor.config.string());
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child child(args, {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(),
                err.string());
    MonitorRun run;
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(err).find("tavrel: replay finished") != std::string::npos; }, 20s))
        << ReadFile(err);
    child.Signal(SIGUSR1);
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(out).find("Device State      Polls") != std::string::npos; }, 20s));
    child.Signal(SIGTERM);
    run.status = child.Wait(20s).value_or(-1);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class DecodedOutput : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(DecodedOutput, JsonObjectsReadBackWithTheirOutcomes) {
    const int mode = GetParam();
    const MonitorRun run = Replay(mode, {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    TempDir tmp;
    const fs::path json = tmp.Path() / "json";
    std::ofstream(json) << run.out;
    // The frames' objects are whole lines; the statistics follow them.
    Child reader({E2E_PYTHON, "-c",
                  "import json, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    if line.startswith('{'):\n"
                  "        o = json.loads(line)\n"
                  "        if o.get('event') == 'availability':\n"
                  "            print('event', o['device'], o['state'], o['time'][:11],\n"
                  "                  'name' in o)\n"
                  "            continue\n"
                  "        print(o['side'][0], o['device'], o['function'], o['outcome'],\n"
                  "              o.get('response_ms', '-'), len(bytes.fromhex(o['raw'])))\n",
                  json.string()},
                 {}, (tmp.Path() / "read").string(), (tmp.Path() / "read.err").string());
    ASSERT_EQ(reader.Wait(20s), 0) << ReadFile(tmp.Path() / "read.err");
    const std::vector<std::string> got = Lines(ReadFile(tmp.Path() / "read"));
    const std::vector<capfix::LineFrame> frames = capfix::Conversation();
    // Answers come 12.345 ms after their polls: 12 or 13 ms on the tick clock.
    const char* outcomes[] = {"pending", "answered", "pending", "answered",
                              "pending", "answered", "pending", "exception",
                              "pending", "answered", "pending", "check error"};
    // Each device that answers goes online, in an event right behind its answer
    // (an exception is one; the spoiled answer is none), on the recording's day.
    const std::string online = " online " + Lines(run.out)[0].substr(9, 11) + " False";
    ASSERT_EQ(got.size(), frames.size() + 5) << run.out;
    size_t at = 0;
    for (size_t i = 0; i < frames.size(); ++i, ++at) {
        const capfix::LineFrame& f = frames[i];
        if (i > 0 && (outcomes[i - 1] == std::string("answered") ||
                      outcomes[i - 1] == std::string("exception"))) {
            EXPECT_EQ(got[at], "event " + std::to_string(frames[i - 1].body[0]) + online) << i;
            ++at;
        }
        const bool master = f.side == capture::Side::Master;
        const bool timed = !master && !f.corrupt;
        std::string expected =
            std::string(master ? "m " : "s ") + std::to_string(f.body[0]) + " " +
            std::to_string(f.body[1] & 0x7F) + " " + outcomes[i] + " " +
            (timed ? std::to_string(f.timeUs / 1000 - frames[i - 1].timeUs / 1000) : "-") + " " +
            std::to_string(capfix::OnLine(mode, f).size());
        EXPECT_EQ(got[at], expected) << i;
    }
}

TEST_P(DecodedOutput, DecodedLinesFollowTheirFrameLinesAndTheTimeOutCounts) {
    const int mode = GetParam();
    const MonitorRun run =
        Replay(mode, {"--decode", "--answer-timeout", "5", "--offline-polls", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 24u) << run.out;
    for (size_t i = 0; i < 24; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(lines[i].starts_with(i % 4 == 0 ? "M " : "S ")) << lines[i];
        EXPECT_TRUE(lines[i + 1].starts_with("  ")) << lines[i + 1];
    }
    EXPECT_EQ(lines[1], "  dev 1 Read Holding Registers (3): address 0 (point 1), quantity 2");
    EXPECT_EQ(
        lines[3],
        "  dev 1 Read Holding Registers (3) response: address 0 (point 1), quantity 2, values "
        "100 200, 12 ms, after the answer time-out");
    EXPECT_TRUE(lines[23].starts_with("  check failed: dev 4")) << lines[23];
    // 12 ms answers under a 5 ms time-out: each counts as no answer.
    const size_t table = run.out.find("Device State      Polls");
    ASSERT_NE(table, std::string::npos);
    const std::string rows = run.out.substr(table);
    EXPECT_NE(rows.find("\n     1 offline        1        0          0         1        0 "),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("\n     4 unknown        1        0          0         0        1 "),
              std::string::npos)
        << rows;
    // Each late answer is a poll without one: offline at the first; device
    // 4's spoiled answer counts for nothing.
    EXPECT_NE(run.err.find("tavrel: device 1 offline (1 poll without an answer)\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("tavrel: device 4 "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(" online\n"), std::string::npos) << run.err;
    // The statistics keep the same time-out: none of those answers is timed.
    EXPECT_NE(run.out.find("Quickest: 0\nLongest: 0\nAverage: 0.00\n"), std::string::npos)
        << run.out;
}

// A service's journal: no frame lines, but the summary and both statistics
// (at SIGUSR1 and at the stop) with the frames counted as without --quiet.
TEST_P(DecodedOutput, QuietPrintsNoFramesButTheSummaryAndTheStatistics) {
    const int mode = GetParam();
    const MonitorRun quiet = Replay(mode, {"--quiet"});
    const MonitorRun loud = Replay(mode, {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(quiet.err.find("tavrel: configuration "), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("tavrel: replay finished: 12 frames"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("tavrel: quiet: no line per frame"), std::string::npos) << quiet.err;
    EXPECT_EQ(loud.err.find("tavrel: quiet"), std::string::npos) << loud.err;
    // Without the frame lines the two runs write the same statistics and tables.
    std::string loudRest;
    size_t frameLines = 0;
    for (const std::string& line : Lines(loud.out)) {
        if (line.starts_with("M ") || line.starts_with("S ")) {
            ++frameLines;
            continue;
        }
        loudRest += line + "\n";
    }
    EXPECT_EQ(frameLines, capfix::Conversation().size()) << loud.out;
    EXPECT_EQ(quiet.out, loudRest);
    const std::string polls = "Total Number of Polls by Master:";
    const size_t first = quiet.out.find(polls);
    ASSERT_NE(first, std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find(polls, first + 1), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("Device State      Polls"), std::string::npos) << quiet.out;
}

// For a script: without --serve the replay ends by itself after its file,
// with the statistics and status 0; with it, the monitor stays to serve.
TEST(ReplayEnd, EndsAfterTheFileUnlessServing) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const fs::path file = tmp.Path() / "line.pcapng";
    capfix::WriteConversation(file);
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    for (const bool serve : {false, true}) {
        std::vector<std::string> args = {monitor.exe.string(), "--headless", "--replay",
                                         file.string(), "--json"};
        if (serve) args.push_back("--serve");
        args.push_back(monitor.config.string());
        Child child(args, {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(),
                    err.string());
        if (!serve) {
            ASSERT_EQ(child.Wait(20s), 0) << ReadFile(err);
        } else {
            ASSERT_TRUE(Eventually(
                [&] { return ReadFile(err).find("tavrel: replay finished") != std::string::npos; },
                20s))
                << ReadFile(err);
            // Still serving: the configured port answers.
            const int client = tsupport::ConnectLoopback(monitor.tcpPort);
            EXPECT_GE(client, 0) << ReadFile(err);
            if (client >= 0) close(client);
            child.Signal(SIGTERM);
            ASSERT_EQ(child.Wait(20s), 0) << ReadFile(err);
        }
        const std::string said = ReadFile(err), printed = ReadFile(out);
        const size_t finished = said.find("tavrel: replay finished: 12 frames\n");
        EXPECT_NE(finished, std::string::npos) << said;
        EXPECT_NE(printed.find("Total Number of Polls by Master:"), std::string::npos) << printed;
    }
}

// A configuration that can't be saved is named at start; the run goes on and
// ends with status 1, the statistics printed all the same.
TEST(ReplayEnd, UnsavableConfigurationIsNamedAtStartAndEndsWithStatusOne) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const fs::path file = tmp.Path() / "line.pcapng";
    capfix::WriteConversation(file);
    // No write bit: refused by the save, root's too.
    fs::permissions(monitor.config, fs::perms::owner_read | fs::perms::group_read);
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child child({monitor.exe.string(), "--headless", "--replay", file.string(), "--quiet",
                 monitor.config.string()},
                {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(), err.string());
    EXPECT_EQ(child.Wait(20s), 1) << ReadFile(err);
    const std::string said = ReadFile(err);
    const std::string refused =
        "Permission denied while accessing " + monitor.config.string() + ".";
    const size_t atStart = said.find("tavrel: the configuration will not be saved: " + refused);
    EXPECT_LT(atStart, said.find("tavrel: replay finished")) << said;
    EXPECT_GT(said.rfind(refused), said.find("tavrel: replay finished")) << said;  // and at the end
    EXPECT_NE(ReadFile(out).find("Total Number of Polls by Master:"), std::string::npos);
}

// Installed where the user may not write (as /usr/bin), a run without FILE
// keeps its settings in ~/.config/tavrel, in a folder of the user's alone,
// and none beside the program. Root may write anywhere: it runs as nobody.
TEST(InstalledSettings, SavedUnderTheUsersConfigFolder) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const fs::path file = tmp.Path() / "line.pcapng", home = tmp.Path() / "home";
    capfix::WriteConversation(file);
    fs::create_directories(home);
    const fs::path bin = monitor.exe.parent_path();
    // env(1): these go before the inherited ones.
    std::vector<std::string> args = {"/usr/bin/env",     "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=", monitor.exe.string(),
                                     "--headless",       "--replay",
                                     file.string(),      "--quiet",
                                     "--tcp-port",       std::to_string(monitor.tcpPort)};
    if (geteuid() == 0) {
        const uid_t nobody = 65534;
        ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    fs::permissions(tmp.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child child(args, {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(),
                err.string());
    EXPECT_EQ(child.Wait(20s), 0) << ReadFile(err);
    const fs::path saved = home / ".config" / "tavrel" / "tavrel.cfg";
    EXPECT_NE(
        ReadFile(err).find("tavrel: configuration " + saved.string() + " (new file: defaults)\n"),
        std::string::npos)
        << ReadFile(err);
    EXPECT_TRUE(fs::is_regular_file(saved));
    EXPECT_EQ(fs::status(saved.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(bin / "tavrel.cfg"));
    fs::permissions(bin, fs::perms::owner_all, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(Modes, DecodedOutput, ::testing::Values(MODE_RTU, MODE_ASCII),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == MODE_RTU ? "Rtu" : "Ascii");
                         });
