// The headless monitor with --profile on a replayed conversation: named
// values under --decode and in --json, the same output as ever around
// them, and a bad profile that stops the start before anything opens.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_files/line_fixture.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

// Device 1 answers 100, 200 from address 0; device 7 input 10 is 7; device
// 9's coils 0..15 are 0x55, 0xAA.
constexpr const char* kProfile = R"(devices:
  - device: 1
    name: boiler
    points:
      - {name: flow, table: holding, address: 0, type: int16, scale: 0.1, unit: "°C"}
      - {name: total, table: holding, address: 0, type: uint32}
      - {name: beyond, table: holding, address: 2}
  - device: 9
    points:
      - {name: pump, table: coil, address: 0}
      - {name: fan, table: coil, address: 1}
)";

struct MonitorRun {
    std::string out, err;
    int status = -1;
};

// Replays the conversation at full speed with the options and, when given,
// a profile of this text; stops the monitor once the replay has finished.
MonitorRun Replay(const std::vector<std::string>& options, const char* profileText = nullptr) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const fs::path file = tmp.Path() / "line.pcapng";
    capfix::WriteConversation(file);
    std::vector<std::string> args = {monitor.exe.string(), "--headless", "--replay",
                                     file.string(),        "--speed",    "max"};
    args.insert(args.end(), options.begin(), options.end());
    if (profileText != nullptr) {
        const fs::path profile = tmp.Path() / "line.yaml";
        std::ofstream(profile) << profileText;
        args.insert(args.end(), {"--profile", profile.string()});
    }
    args.push_back(monitor.config.string());
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child child(args, {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(),
                err.string());
    MonitorRun run;
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(err).find("tavrel: replay finished") != std::string::npos; }, 20s))
        << ReadFile(err);
    child.Signal(SIGTERM);
    run.status = child.Wait(20s).value_or(-1);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
}

// The output with the named values taken out: their lines under --decode,
// their array in --json (the test's units hold no ']').
std::string WithoutNamed(const std::string& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("    ")) continue;
        if (const size_t named = line.find(",\"named\":["); named != std::string::npos)
            line.erase(named, line.find(']', named) + 1 - named);
        // An availability event names the device the profile names.
        if (const size_t name = line.find(",\"name\":\"boiler\",\"state\"");
            line.starts_with("{\"event\":") && name != std::string::npos)
            line.erase(name, std::string_view(",\"name\":\"boiler\"").size());
        kept += line + "\n";
    }
    return kept;
}

}  // namespace

TEST(ProfileOutput, DecodeShowsTheNamedValuesUnderTheResponseThatCarriedThem) {
    const MonitorRun run = Replay({"--decode"}, kProfile);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tavrel: profile "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": 2 devices, 5 named points\n"), std::string::npos) << run.err;
    // "beyond" needs address 2, which no block holds.
    EXPECT_NE(run.out.find(", values 100 200, 12 ms\n"
                           "    boiler.flow = 10 °C\n"
                           "    boiler.total = 6553800\n"
                           "M "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n    9.pump = 1\n    9.fan = 0\nM "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("beyond"), std::string::npos) << run.out;
}

TEST(ProfileOutput, JsonCarriesANamedArrayThatPythonReads) {
    const MonitorRun run = Replay({"--json"}, kProfile);
    ASSERT_EQ(run.status, 0) << run.err;
    TempDir tmp;
    const fs::path json = tmp.Path() / "json";
    std::ofstream(json) << run.out;
    Child reader({E2E_PYTHON, "-c",
                  "import json, sys\n"
                  "for line in open(sys.argv[1], encoding='utf-8'):\n"
                  "    if line.startswith('{'):\n"
                  "        o = json.loads(line)\n"
                  "        for n in o.get('named', []):\n"
                  "            print(o['device'], n['device'], n['point'], repr(n['value']),\n"
                  "                  n['unit'])\n",
                  json.string()},
                 {}, (tmp.Path() / "read").string(), (tmp.Path() / "read.err").string());
    ASSERT_EQ(reader.Wait(20s), 0) << ReadFile(tmp.Path() / "read.err");
    EXPECT_EQ(ReadFile(tmp.Path() / "read"),
              "1 boiler flow 10 °C\n1 boiler total 6553800 \n9 9 pump True \n9 9 fan False \n");
}

// Without --profile, or with one that names nothing of this line, or with
// the named values taken out again, every byte is what it was.
TEST(ProfileOutput, WithoutNamedValuesTheOutputIsUnchanged) {
    constexpr const char* kElsewhere =
        "devices:\n  - device: 99\n    points:\n      - {name: x, table: holding, address: 0}\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--decode"}, {"--json"}}) {
        const MonitorRun plain = Replay(options);
        const MonitorRun elsewhere = Replay(options, kElsewhere);
        const MonitorRun named = Replay(options, kProfile);
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(elsewhere.out, plain.out);
        EXPECT_EQ(WithoutNamed(named.out), plain.out);
        EXPECT_EQ(options.empty(), named.out == plain.out);
    }
}

TEST(ProfileOutput, ABadProfileStopsTheStartWithItsPlaceAndOpensNothing) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const fs::path profile = tmp.Path() / "bad.yaml";
    std::ofstream(profile) << "devices:\n  - device: 1\n    points:\n"
                              "      - {name: t, table: coil, address: 1, type: int16}\n";
    const std::string configBefore = ReadFile(monitor.config);
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    const fs::path capture = tmp.Path() / "rec.pcapng";
    Child child({monitor.exe.string(), "--headless", "--profile", profile.string(), "--capture",
                 capture.string(), monitor.config.string()},
                {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()}, out.string(), err.string());
    EXPECT_EQ(child.Wait(20s), 1);
    EXPECT_EQ(ReadFile(err), profile.string() + ":4:50: a coil holds only bool\n");
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_FALSE(fs::exists(capture));
    EXPECT_EQ(ReadFile(monitor.config), configBefore);  // neither read nor saved
    const int fd = tsupport::DialLoopback(monitor.tcpPort, 1, 0ms);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
}
