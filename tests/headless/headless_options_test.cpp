// The headless command line as a table of good and bad values, and the
// output line of a frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "headless_options.h"
#include "headless_text.h"
#include "port_diagnosis.h"
#include "support/settings_print.h"

namespace {

using Args = std::vector<std::string>;

// A document with the defaults, as a configuration file that has them.
struct Doc {
    AppState app;
    CTavrelDoc doc{app, "/nonexistent/unused.cfg"};
};

// What the arguments change in settings that start from the defaults.
struct GoodCase {
    Args args;
    std::function<void(DocumentSettings&)> change;
};

TEST(HeadlessOptions, GoodValuesSetTheirFieldsOnly) {
    const std::vector<GoodCase> cases = {
        {{"--master-port", "3"}, [](DocumentSettings& s) { s.m_masterPortNumber = 3; }},
        {{"--slave-port=255"}, [](DocumentSettings& s) { s.m_slavePortNumber = 255; }},
        {{"--baud", "300"}, [](DocumentSettings& s) { s.m_serial.baudRate = 300; }},
        {{"--baud", "38400"}, [](DocumentSettings& s) { s.m_serial.baudRate = 38400; }},
        {{"--data-bits", "7"}, [](DocumentSettings& s) { s.m_serial.dataBits = 7; }},
        {{"--parity", "EVEN"}, [](DocumentSettings& s) { s.m_serial.parity = 2; }},
        {{"--parity", "none"}, [](DocumentSettings& s) { s.m_serial.parity = 0; }},
        {{"--parity", "space"}, [](DocumentSettings& s) { s.m_serial.parity = 4; }},
        {{"--stop-bits", "2"}, [](DocumentSettings& s) { s.m_serial.stopBits = 2; }},
        {{"--stop-bits", "1.5"}, [](DocumentSettings& s) { s.m_serial.stopBits = 1; }},
        {{"--handshake", "rts-cts"},
         [](DocumentSettings& s) {
             s.m_serial.rtsCtsFlow = 1;
             s.m_serial.dtrDsrFlow = 0;
         }},
        {{"--handshake", "both"},
         [](DocumentSettings& s) {
             s.m_serial.rtsCtsFlow = 1;
             s.m_serial.dtrDsrFlow = 1;
         }},
        {{"--mode", "ascii"}, [](DocumentSettings& s) { s.m_mode = MODE_ASCII; }},
        {{"--tcp-port", "65535"}, [](DocumentSettings& s) { s.m_tcpPort = 65535; }},
        {{"--stale", "1000"}, [](DocumentSettings& s) { s.m_staleSeconds = 1000; }},
        // For the run only: no setting changes.
        {{"--capture", "x.pcapng", "--capture-size", "5", "--capture-files=3"},
         [](DocumentSettings&) {}},
        {{"--replay", "r.pcapng", "--speed", "max"}, [](DocumentSettings&) {}},
        {{"--decode", "--json", "--answer-timeout", "250"}, [](DocumentSettings&) {}},
        {{"--mqtt",
          "mqtts://broker:8884",
          "--mqtt-user",
          "u",
          "--mqtt-password-file",
          "pw",
          "--mqtt-prefix",
          "site/hall",
          "--mqtt-line",
          "east",
          "--mqtt-publish",
          "every",
          "--mqtt-frames",
          "on",
          "--mqtt-queue",
          "5",
          "--mqtt-ca",
          "ca.pem",
          "--mqtt-backoff",
          "10"},
         [](DocumentSettings&) {}},
        // The example of the command line, all at once, with the file among them.
        {{"--master-port", "1", "--slave-port", "2", "--baud", "19200", "my.cfg", "--parity",
          "even", "--mode", "rtu", "--tcp-port", "5020", "--stale", "10"},
         [](DocumentSettings& s) {
             s.m_masterPortNumber = 1;
             s.m_slavePortNumber = 2;
             s.m_serial.baudRate = 19200;
             s.m_serial.parity = 2;
             s.m_mode = MODE_RTU;
             s.m_tcpPort = 5020;
             s.m_staleSeconds = 10;
         }},
    };
    for (const GoodCase& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        const ParsedOptions parsed = ParseHeadlessOptions(c.args);
        ASSERT_EQ(parsed.error, "") << what;
        Doc d;
        d.doc.m_tcpPort = 1502;
        // Every field that no option named keeps its value.
        DocumentSettings expected = d.doc.Settings();
        c.change(expected);
        ASSERT_EQ(ApplyHeadlessOptions(parsed.options, d.doc), "") << what;
        EXPECT_EQ(d.doc.Settings(), expected) << what;
        EXPECT_EQ(d.doc.m_serial.pad, 0) << what;
    }
    EXPECT_EQ(ParseHeadlessOptions({"--baud", "19200", "my.cfg"}).options.file, "my.cfg");
    EXPECT_FALSE(ParseHeadlessOptions({"--baud", "19200"}).options.file.has_value());
}

TEST(HeadlessOptions, BadValuesNameTheOptionAndItsRange) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--master-port", "0"}, "--master-port must be a whole number from 1 to 255, not \"0\""},
        {{"--slave-port", "256"}, "--slave-port must be a whole number from 1 to 255, not \"256\""},
        {{"--master-port", "-1"}, "--master-port must be a whole number from 1 to 255, not \"-1\""},
        {{"--baud", "299"}, "--baud must be a whole number from 300 to 115200, not \"299\""},
        {{"--baud", "115201"}, "--baud must be a whole number from 300 to 115200, not \"115201\""},
        {{"--baud", "9600x"}, "--baud must be a whole number from 300 to 115200, not \"9600x\""},
        {{"--baud", "99999999999999999999"},
         "--baud must be a whole number from 300 to 115200, not \"99999999999999999999\""},
        {{"--data-bits", "6"}, "--data-bits must be 7 or 8, not \"6\""},
        {{"--parity", "e"}, "--parity must be none, odd, even, mark or space, not \"e\""},
        {{"--stop-bits", "3"}, "--stop-bits must be 1, 1.5 or 2, not \"3\""},
        {{"--handshake", "xon"}, "--handshake must be none, rts-cts, dtr-dsr or both, not \"xon\""},
        {{"--mode", "tcp"}, "--mode must be rtu or ascii, not \"tcp\""},
        {{"--tcp-port", "0"}, "--tcp-port must be a whole number from 1 to 65535, not \"0\""},
        {{"--tcp-port", "65536"},
         "--tcp-port must be a whole number from 1 to 65535, not \"65536\""},
        {{"--stale", "0"}, "--stale must be a whole number from 1 to 1000 (seconds), not \"0\""},
        {{"--stale="}, "--stale must be a whole number from 1 to 1000 (seconds), not \"\""},
        {{"--stale"}, "--stale needs a value: a whole number from 1 to 1000 (seconds)"},
        {{"--capture", "c", "--capture-size", "0"},
         "--capture-size must be a whole number from 1 to 1000000 (millions of bytes), not \"0\""},
        {{"--capture", "c", "--capture-size", "1000001"},
         "--capture-size must be a whole number from 1 to 1000000 (millions of bytes), not "
         "\"1000001\""},
        {{"--capture", "c", "--capture-files", "0"},
         "--capture-files must be a whole number from 1 to 100000, not \"0\""},
        {{"--capture="}, "--capture must be a file name, not \"\""},
        {{"--replay", "r", "--speed", "2"}, "--speed must be 1, 10 or max, not \"2\""},
        {{"--capture-size", "5"}, "--capture-size needs --capture FILE"},
        {{"--capture-files", "5"}, "--capture-files needs --capture FILE"},
        {{"--speed", "max"}, "--speed needs --replay FILE"},
        {{"--capture", "same", "--replay", "same"},
         "--capture and --replay must name two different files"},
        {{"--answer-timeout", "60001"},
         "--answer-timeout must be a whole number from 0 to 60000 (milliseconds), not \"60001\""},
        {{"--answer-timeout", "1s"},
         "--answer-timeout must be a whole number from 0 to 60000 (milliseconds), not \"1s\""},
        {{"--offline-polls", "0"},
         "--offline-polls must be a whole number from 1 to 1000, not \"0\""},
        {{"--offline-polls", "1001"},
         "--offline-polls must be a whole number from 1 to 1000, not \"1001\""},
        {{"--mqtt", "tcp://b"},
         "--mqtt must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: the URL must start with "
         "mqtt:// or mqtts://"},
        // A password in the URL is refused, and not repeated in the message.
        {{"--mqtt", "mqtt://u:hunter2@b"},
         "--mqtt must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: the URL must not hold a user "
         "or password (use --mqtt-user and --mqtt-password-file)"},
        {{"--mqtt", "mqtt://b", "--mqtt-line", "a/#"},
         "--mqtt-line must be one topic level (printable, no /, + or #, not starting with $), not "
         "\"a/#\""},
        {{"--mqtt", "mqtt://b", "--mqtt-prefix", "a/+"},
         "--mqtt-prefix must be topic levels joined by / (printable, no + or #, not starting with "
         "$), not \"a/+\""},
        {{"--mqtt", "mqtt://b", "--mqtt-publish", "always"},
         "--mqtt-publish must be changes or every, not \"always\""},
        {{"--mqtt", "mqtt://b", "--mqtt-queue", "0"},
         "--mqtt-queue must be a whole number from 1 to 1000000, not \"0\""},
        {{"--mqtt", "mqtt://b", "--mqtt-backoff", "9"},
         "--mqtt-backoff must be a whole number from 10 to 60000 (milliseconds), not \"9\""},
        {{"--mqtt-queue", "5"}, "--mqtt-queue needs --mqtt URL"},
        {{"--mqtt-line", "x"}, "--mqtt-line needs --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", "pw"},
         "--mqtt-password-file needs --mqtt-user"},
        {{"--mqtt", "mqtt://b", "--mqtt-ca", "ca.pem"}, "--mqtt-ca needs an mqtts:// URL"},
        {{"--quiet", "--decode"},
         "--quiet and --decode cannot go together: --quiet prints no frames"},
        {{"--json", "x.cfg", "--quiet"},
         "--quiet and --json cannot go together: --quiet prints no frames"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"a.cfg", "b.cfg"}, "only one configuration file may be given (a.cfg, b.cfg)"},
        // A good value before the bad one is not kept either.
        {{"--baud", "9600", "--parity", "x"},
         "--parity must be none, odd, even, mark or space, not \"x\""},
    };
    for (const auto& [args, error] : cases) {
        const ParsedOptions parsed = ParseHeadlessOptions(args);
        EXPECT_EQ(parsed.error, error) << ::testing::PrintToString(args);
        EXPECT_FALSE(parsed.options.baud.has_value()) << ::testing::PrintToString(args);
    }
}

TEST(HeadlessOptions, CaptureAndReplayValues) {
    const HeadlessOptions o = ParseHeadlessOptions({"--capture", "run.pcapng", "--capture-size",
                                                    "1000000", "--capture-files", "100000",
                                                    "--replay", "in.pcapng", "--speed", "10"})
                                  .options;
    EXPECT_EQ(o.capture, "run.pcapng");
    EXPECT_EQ(o.captureBytes, 1'000'000'000'000u);
    EXPECT_EQ(o.captureFiles, 100000u);
    EXPECT_EQ(o.replay, "in.pcapng");
    EXPECT_EQ(o.replaySpeed, 10);
    EXPECT_EQ(ParseHeadlessOptions({"--replay", "in", "--speed", "max"}).options.replaySpeed, 0);
    EXPECT_FALSE(ParseHeadlessOptions({"--replay", "in"}).options.replaySpeed.has_value());
}

TEST(HeadlessOptions, DecodeJsonAndAnswerTimeout) {
    const HeadlessOptions none = ParseHeadlessOptions({}).options;
    EXPECT_FALSE(none.decode);
    EXPECT_FALSE(none.json);
    EXPECT_FALSE(none.answerTimeoutMs.has_value());
    const HeadlessOptions o =
        ParseHeadlessOptions({"--json", "x.cfg", "--decode", "--answer-timeout=0"}).options;
    EXPECT_TRUE(o.decode);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.answerTimeoutMs, 0u);
    EXPECT_EQ(o.file, "x.cfg");
    EXPECT_EQ(ParseHeadlessOptions({"--answer-timeout", "60000"}).options.answerTimeoutMs, 60000u);
    EXPECT_FALSE(none.offlinePolls.has_value());
    EXPECT_EQ(ParseHeadlessOptions({"--offline-polls=1"}).options.offlinePolls, 1u);
    EXPECT_EQ(ParseHeadlessOptions({"--offline-polls", "1000"}).options.offlinePolls, 1000u);
}

TEST(HeadlessLine, AvailabilityOnStandardErrorAndInJson) {
    struct Case {
        AvailabilityChange change;
        std::string name;
        const char* line;
        const char* json;
    };
    const Case cases[] = {
        {{4, Availability::Offline, 3},
         "",
         "tavrel: device 4 offline (3 polls without an answer)\n",
         R"({"event":"availability","device":4,"state":"offline","time":"2023-11-14T22:13:20.045Z"})"},
        {{4, Availability::Online, 0},
         "",
         "tavrel: device 4 online\n",
         R"({"event":"availability","device":4,"state":"online","time":"2023-11-14T22:13:20.045Z"})"},
        {{247, Availability::Offline, 1},
         "boiler",
         "tavrel: device 247 (boiler) offline (1 poll without an answer)\n",
         R"({"event":"availability","device":247,"name":"boiler","state":"offline","time":"2023-11-14T22:13:20.045Z"})"},
        // A name is text from outside: quoted as JSON wants it.
        {{1, Availability::Online, 0},
         "a\"b\\c\x01",
         "tavrel: device 1 (a\"b\\c\x01) online\n",
         R"({"event":"availability","device":1,"name":"a\"b\\c\u0001","state":"online","time":"2023-11-14T22:13:20.045Z"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AvailabilityLine(c.change, c.name), c.line);
        EXPECT_EQ(AvailabilityJson(c.change, c.name, 1'700'000'000, 45),
                  std::string(c.json) + "\n");
    }
}

// --quiet goes with everything but the other per-frame outputs; publishing
// frames to a broker is not output.
TEST(HeadlessOptions, QuietGoesWithAllButTheFrameOutputs) {
    EXPECT_FALSE(ParseHeadlessOptions({}).options.quiet);
    const std::vector<Args> good = {
        {"--quiet"},
        {"x.cfg", "--quiet", "--baud", "19200"},
        {"--quiet", "--mqtt", "mqtt://b", "--mqtt-frames", "on", "--capture", "c.pcapng"},
        {"--replay", "r.pcapng", "--speed", "max", "--quiet"},
    };
    for (const Args& args : good) {
        const ParsedOptions parsed = ParseHeadlessOptions(args);
        EXPECT_EQ(parsed.error, "") << ::testing::PrintToString(args);
        EXPECT_TRUE(parsed.options.quiet) << ::testing::PrintToString(args);
    }
}

TEST(HeadlessOptions, MqttValuesAndTheLineName) {
    const HeadlessOptions o =
        ParseHeadlessOptions({"--mqtt=mqtt://10.1.2.3", "--mqtt-frames", "off", "--mqtt-publish",
                              "changes", "/etc/tavrel/line-2.cfg"})
            .options;
    ASSERT_TRUE(o.mqttBroker.has_value());
    EXPECT_EQ(o.mqttBroker->host, "10.1.2.3");
    EXPECT_EQ(o.mqttBroker->port, 1883);
    EXPECT_EQ(o.mqttFrames, false);
    EXPECT_EQ(o.mqttEveryTime, false);
    EXPECT_FALSE(o.mqttQueue.has_value());
    // The line's topic level: given, else the configuration file's name, made safe.
    const std::vector<std::pair<Args, std::string>> lines = {
        {{"--mqtt", "mqtt://b", "--mqtt-line", "east"}, "east"},
        {{"--mqtt", "mqtt://b", "/etc/tavrel/line-2.cfg"}, "line-2"},
        {{"--mqtt", "mqtt://b", "plant+#.CFG"}, "plant__"},
        {{"--mqtt", "mqtt://b", "noext"}, "noext"},
        {{"--mqtt", "mqtt://b"}, "tavrel"},
    };
    for (const auto& [args, line] : lines) {
        const ParsedOptions parsed = ParseHeadlessOptions(args);
        ASSERT_EQ(parsed.error, "") << ::testing::PrintToString(args);
        EXPECT_EQ(MqttLineName(parsed.options), line) << ::testing::PrintToString(args);
    }
}

TEST(HeadlessOptions, BothSidesOnOnePortAreABus) {
    Doc d;
    const ParsedOptions parsed = ParseHeadlessOptions({"--slave-port", "1", "--baud", "19200"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(ApplyHeadlessOptions(parsed.options, d.doc), "");
    EXPECT_EQ(d.doc.m_masterPortNumber, 1);
    EXPECT_EQ(d.doc.m_slavePortNumber, 1);
    EXPECT_EQ(d.doc.m_serial.baudRate, 19200u);
}

// The summary keeps its line per side and says when the two are one bus.
TEST(HeadlessSummary, OnePortForBothSidesIsSaidToBeABus) {
    const std::string busLine = "tavrel: RS-485 bus on COM";
    const struct {
        int32_t master, slave;
        std::string bus;  // the bus line, or empty for none
    } cases[] = {
        {1, 2, ""},
        {2, 1, ""},
        {7, 7, "tavrel: RS-485 bus on COM7: one port hears master and slaves\n"},
        {255, 255, "tavrel: RS-485 bus on COM255: one port hears master and slaves\n"},
    };
    for (const auto& c : cases) {
        Doc d;
        d.doc.m_masterPortNumber = c.master;
        d.doc.m_slavePortNumber = c.slave;
        const std::string text = SettingsSummary(d.doc, "");
        SCOPED_TRACE(text);
        const std::string side = "tavrel: slave side COM" + std::to_string(c.slave) + ", device ";
        const size_t slaveLine = text.find(side);
        ASSERT_NE(slaveLine, std::string::npos);
        EXPECT_NE(text.find("tavrel: master side COM" + std::to_string(c.master) + ", device "),
                  std::string::npos);
        if (c.bus.empty()) {
            EXPECT_EQ(text.find(busLine), std::string::npos);
        } else {
            // Right after the slave side's line.
            EXPECT_EQ(text.find(c.bus), text.find('\n', slaveLine) + 1);
        }
    }
}

TEST(HeadlessOptions, HelpAndVersionAreRecognisedAnywhere) {
    EXPECT_TRUE(ParseHeadlessOptions({"x.cfg", "--help"}).options.help);
    EXPECT_TRUE(ParseHeadlessOptions({"-h"}).options.help);
    EXPECT_TRUE(ParseHeadlessOptions({"--version"}).options.version);
    for (const bool window : {true, false}) {
        const std::string usage = UsageText("tavrel", window);
        for (const char* word :
             {"--master-port", "--handshake", "--stale", "--decode", "--json", "--answer-timeout",
              "--quiet", "--mqtt URL", "--mqtt-password-file", "BAD-CRC", "NO_COLOR", "Exit status",
              "  2  bad command line", "~/.config/tavrel/tavrel.cfg"})
            EXPECT_NE(usage.find(word), std::string::npos) << word;
        // The build without the window never offers it.
        EXPECT_EQ(usage.find("window opens") != std::string::npos, window);
        EXPECT_EQ(usage.find("has no window") != std::string::npos, !window);
        // It reads in an 80-column terminal.
        std::istringstream lines(usage);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

// A message as the engine hands it to the printer.
std::unique_ptr<MonitorMessage> Message(const testframes::Bytes& bytes, bool master) {
    auto m = std::make_unique<MonitorMessage>();
    m->m_fromMaster = master;
    m->Attach(0, testframes::Frame(bytes, 0), TimeBase{});
    return m;
}

TEST(HeadlessLine, SideAndFailedCheckShowWithAndWithoutColour) {
    using namespace testframes;
    Bytes badRtu = Rtu(ReadPoll(1, 3, 0, 1));
    badRtu.back() ^= 0xFF;
    Bytes badAscii = Ascii(ReadPoll(1, 3, 0, 1));
    badAscii[3] = 'F';
    struct Case {
        Bytes bytes;
        bool master;
        int mode;
        bool colour;
        std::string head, tail;
    };
    const std::vector<Case> cases = {
        {Rtu(ReadPoll(1, 3, 0, 1)), true, MODE_RTU, false, "M ", "]\n"},
        {Rtu(ReadPoll(1, 3, 0, 1)), true, MODE_RTU, true, "\033[34mM ", "]\033[0m\n"},
        {badRtu, false, MODE_RTU, false, "S ", "] BAD-CRC\n"},
        {badRtu, true, MODE_RTU, true, "\033[34mM ", "] BAD-CRC\033[0m\n"},
        {badRtu, false, MODE_RTU, true, "S ", "] BAD-CRC\n"},
        {Ascii(ReadPoll(1, 3, 0, 1)), false, MODE_ASCII, false, "S ", "]\n"},
        {badAscii, false, MODE_ASCII, false, "S ", "[0a] BAD-LRC\n"},
    };
    for (const Case& c : cases) {
        const std::string line = HeadlessLine(*Message(c.bytes, c.master), c.mode, c.colour);
        EXPECT_EQ(line.substr(0, c.head.size()), c.head) << line;
        ASSERT_GE(line.size(), c.tail.size());
        EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << line;
        EXPECT_EQ(line.find("BAD-") != std::string::npos, c.tail.find("BAD-") != std::string::npos)
            << line;
    }
}

// The lines stay as they were without the options; --decode adds the
// decoded text below, --json writes JSON alone.
TEST(HeadlessLine, DecodedAndJsonOutput) {
    using namespace testframes;
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        const Bytes bytes = Encode(mode, ReadPoll(7, 4, 9, 2));
        const std::unique_ptr<MonitorMessage> m = Message(bytes, true);
        m->m_decoded = DecodeFrame(m->m_bytes, bytes.size(), mode, FrameSide::Master, nullptr, 0);
        const std::string line = HeadlessLine(*m, mode, true);
        EXPECT_EQ(HeadlessFrameOutput(*m, mode, true, false, false), line);
        EXPECT_EQ(HeadlessFrameOutput(*m, mode, true, true, false),
                  line + "  dev 7 Read Input Registers (4): address 9 (point 10), quantity 2\n");
        const std::string json = HeadlessFrameOutput(*m, mode, true, true, true);
        EXPECT_EQ(json.find('\033'), std::string::npos);
        EXPECT_EQ(json.find('\n'), json.size() - 1);
        EXPECT_EQ(json.substr(0, 1), "{");
    }
}

// A failed open names each side's port once; a bus is one port, named once as the bus.
TEST(HeadlessFailureDetails, EachPortOnceABusAsTheBus) {
    const std::string dir = "/nonexistent/tavrel-ports";  // every device is missing
    setenv("KESTRIX_PORT_DIR", dir.c_str(), 1);
    const auto missing = [&dir](const std::string& side, int port) {
        const std::string n = std::to_string(port);
        return side + " COM" + n + ", device " + dir + "/COM" + n + ": the device does not exist\n";
    };
    const struct {
        int32_t master, slave;
        bool masterFailed, slaveFailed;
        std::string expected;
    } cases[] = {
        {1, 2, true, true, missing("master side", 1) + missing("slave side", 2)},
        {1, 2, false, true, missing("slave side", 2)},
        {1, 2, true, false, missing("master side", 1)},
        {3, 3, true, true, missing("RS-485 bus", 3)},
        {3, 3, true, false, missing("RS-485 bus", 3)},
        {3, 3, false, true, missing("RS-485 bus", 3)},
        {3, 3, false, false, ""},
    };
    for (const auto& c : cases) {
        Doc d;
        d.doc.m_masterPortNumber = c.master;
        d.doc.m_slavePortNumber = c.slave;
        EXPECT_EQ(SerialFailureDetails(d.doc, c.masterFailed, c.slaveFailed), c.expected)
            << c.master << "/" << c.slave << " " << c.masterFailed << c.slaveFailed;
    }
    Doc bus;
    bus.doc.m_masterPortNumber = bus.doc.m_slavePortNumber = 4;
    EXPECT_EQ(SerialFailureText(bus.doc, true, true),
              "Could not Open Serial Ports!\n" + missing("RS-485 bus", 4));
    unsetenv("KESTRIX_PORT_DIR");
}

}  // namespace

TEST(PortDiagnosis, PermissionAdviceJoinsAGroupOnlyWhereThatOpensTheDevice) {
    struct Case {
        const char* group;
        gid_t gid;
        mode_t mode;
        const char* advice;
    };
    const Case cases[] = {
        {"dialout", 20, 020660,
         "permission denied; add your user to the group dialout (sudo usermod -aG dialout $USER, "
         "then log in again)"},
        // A pty: its group may only write.
        {"tty", 5, 020620,
         "permission denied; the device's group tty may not read and write it (mode 0620): a "
         "udev rule with GROUP=\"dialout\", MODE=\"0660\" gives it to the group dialout, which "
         "your user joins with sudo usermod -aG dialout $USER"},
        {"root", 0, 020660,
         "permission denied; the device belongs to the group root (mode 0660): a udev rule with "
         "GROUP=\"dialout\", MODE=\"0660\" gives it to the group dialout, which your user joins "
         "with sudo usermod -aG dialout $USER"},
    };
    for (const Case& c : cases) EXPECT_EQ(PermissionAdvice(c.group, c.gid, c.mode), c.advice);
}
