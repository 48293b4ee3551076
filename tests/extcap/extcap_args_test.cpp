// Wireshark's arguments to the capture program and the sentences it answers
// with, line for line as Wireshark parses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extcap_args.h"
#include "support/temp_dir.h"
#include "tavrel_doc.h"

namespace {

using extcap::Action;
using extcap::ParseArgs;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(ExtcapArgs, TakesWiresharksCallsAndTheLineSettings) {
    struct Case {
        std::vector<std::string> args;
        Action action;
    };
    const Case cases[] = {
        {{"--extcap-interfaces", "--extcap-version=4.0"}, Action::Interfaces},
        {{"--extcap-version=4.0"}, Action::Interfaces},
        {{"--extcap-dlts", "--extcap-interface", "tavrel"}, Action::Dlts},
        {{"--extcap-config", "--extcap-interface=tavrel"}, Action::Config},
        {{"--extcap-capture-filter", "", "--extcap-interface", "tavrel"}, Action::FilterCheck},
        {{"--capture", "--extcap-interface", "tavrel", "--fifo", "/tmp/f"}, Action::Capture},
        {{"--help"}, Action::Help},
        {{"--version"}, Action::Version},
        {{}, Action::None},
    };
    for (const Case& c : cases) {
        const extcap::ParsedRequest parsed = ParseArgs(c.args);
        EXPECT_EQ(parsed.error, "") << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.request.action, c.action) << testing::PrintToString(c.args);
    }

    // A capture as Wireshark starts it, with the settings its dialog holds.
    const extcap::ParsedRequest capture = ParseArgs({"--capture",
                                                     "--extcap-interface",
                                                     "tavrel",
                                                     "--fifo",
                                                     "/tmp/wireshark_extcap_tavrel",
                                                     "--extcap-control-out",
                                                     "/tmp/out",
                                                     "--extcap-control-in",
                                                     "/tmp/in",
                                                     "--master-port",
                                                     "4",
                                                     "--slave-port=7",
                                                     "--baud",
                                                     "19200",
                                                     "--data-bits",
                                                     "7",
                                                     "--parity",
                                                     "EVEN",
                                                     "--stop-bits",
                                                     "1.5",
                                                     "--mode",
                                                     "ascii",
                                                     "--config",
                                                     "/etc/tavrel/line1.cfg"});
    ASSERT_EQ(capture.error, "");
    const extcap::Request& r = capture.request;
    EXPECT_EQ(r.fifo, "/tmp/wireshark_extcap_tavrel");
    EXPECT_EQ(r.controlIn, "/tmp/in");
    EXPECT_EQ(r.controlOut, "/tmp/out");
    EXPECT_EQ(r.config, "/etc/tavrel/line1.cfg");
    EXPECT_FALSE(r.captureFilter.has_value());
    EXPECT_EQ(r.line.masterPort, 4);
    EXPECT_EQ(r.line.slavePort, 7);
    EXPECT_EQ(r.line.baud, 19200u);
    EXPECT_EQ(r.line.dataBits, 7);
    EXPECT_EQ(r.line.parity, 2);
    EXPECT_EQ(r.line.stopBits, 1);
    EXPECT_EQ(r.line.mode, MODE_ASCII);
    EXPECT_FALSE(r.line.tcpPort.has_value());
}

TEST(ExtcapArgs, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--extcap-dlts"}, "--extcap-interface tavrel is needed"},
        {{"--extcap-config", "--extcap-interface", "udpdump"},
         "no interface udpdump here: this program has tavrel"},
        {{"--capture", "--extcap-interface", "tavrel"}, "--capture needs --fifo PATH"},
        {{"--capture", "--extcap-dlts", "--extcap-interface", "tavrel"},
         "only one of --extcap-interfaces, --extcap-dlts, --extcap-config and --capture may be "
         "given"},
        {{"--capture", "--extcap-interface", "tavrel", "--fifo"}, "--fifo needs a value"},
        {{"--extcap-config", "--extcap-interface", "tavrel", "--baud", "115201"},
         "--baud must be a whole number from 300 to 115200, not \"115201\""},
        {{"--extcap-config", "--extcap-interface", "tavrel", "--mode=tcp"},
         "--mode must be rtu or ascii, not \"tcp\""},
        // The headless monitor's other options are not the capture's.
        {{"--capture", "--extcap-interface", "tavrel", "--fifo", "f", "--tcp-port", "502"},
         "unknown option --tcp-port"},
        {{"--capture", "--extcap-interface", "tavrel", "--fifo", "f", "line.cfg"},
         "unexpected argument \"line.cfg\""},
        {{"--extcap-config", "--extcap-interface", "tavrel", "--config="},
         "--config needs a file name"},
    };
    for (const Case& c : cases) {
        const extcap::ParsedRequest parsed = ParseArgs(c.args);
        EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.request.action, Action::None);
    }
}

TEST(ExtcapSentences, InterfaceAndLinkTypeAreWhatWiresharkParses) {
    EXPECT_EQ(Lines(extcap::InterfacesText("1.2")),
              (std::vector<std::string>{"extcap {version=1.2}",
                                        "interface {value=tavrel}{display=Modbus serial line}"}));
    // The recorder's link type for both taps: exported PDUs (252).
    EXPECT_EQ(Lines(extcap::DltsText()),
              (std::vector<std::string>{"dlt {number=252}{name=WIRESHARK_UPPER_PDU}"
                                        "{display=Modbus RTU frames (exported PDUs)}"}));
}

TEST(ExtcapSentences, TheSettingsDialogDefaultsToTheSavedSettings) {
    DocumentSettings saved;
    saved.m_masterPortNumber = 4;
    saved.m_slavePortNumber = 9;  // not found on the system
    saved.m_serial = SerialSettings{14400, 7, 2, 2, 0, 0, 0};
    saved.m_mode = MODE_ASCII;
    const std::vector<extcap::PortChoice> ports = {{4, "/dev/COM4 -> /dev/ttyUSB0"},
                                                   {1, "/dev/ttyS0"}};
    const std::vector<std::string> expected = {
        "arg {number=0}{call=--master-port}{display=Master port}{type=selector}{tooltip=The port "
        "that hears the master's polls}",
        "value {arg=0}{value=1}{display=COM1: /dev/ttyS0}",
        "value {arg=0}{value=4}{display=COM4: /dev/COM4 -> /dev/ttyUSB0}{default=true}",
        "value {arg=0}{value=9}{display=COM9: not found}",
        "arg {number=1}{call=--slave-port}{display=Slave port}{type=selector}{tooltip=The port "
        "that hears the slaves' responses; the master port again for one RS-485 adapter hearing "
        "both sides of a bus}",
        "value {arg=1}{value=1}{display=COM1: /dev/ttyS0}",
        "value {arg=1}{value=4}{display=COM4: /dev/COM4 -> /dev/ttyUSB0}",
        "value {arg=1}{value=9}{display=COM9: not found}{default=true}",
        "arg {number=2}{call=--baud}{display=Baud rate}{type=selector}",
        "value {arg=2}{value=300}{display=300}",
        "value {arg=2}{value=600}{display=600}",
        "value {arg=2}{value=1200}{display=1200}",
        "value {arg=2}{value=2400}{display=2400}",
        "value {arg=2}{value=4800}{display=4800}",
        "value {arg=2}{value=9600}{display=9600}",
        "value {arg=2}{value=14400}{display=14400}{default=true}",
        "value {arg=2}{value=19200}{display=19200}",
        "value {arg=2}{value=38400}{display=38400}",
        "value {arg=2}{value=57600}{display=57600}",
        "value {arg=2}{value=115200}{display=115200}",
        "arg {number=3}{call=--data-bits}{display=Data bits}{type=selector}",
        "value {arg=3}{value=7}{display=7}{default=true}",
        "value {arg=3}{value=8}{display=8}",
        "arg {number=4}{call=--parity}{display=Parity}{type=selector}",
        "value {arg=4}{value=none}{display=None}",
        "value {arg=4}{value=odd}{display=Odd}",
        "value {arg=4}{value=even}{display=Even}{default=true}",
        "value {arg=4}{value=mark}{display=Mark}",
        "value {arg=4}{value=space}{display=Space}",
        "arg {number=5}{call=--stop-bits}{display=Stop bits}{type=selector}",
        "value {arg=5}{value=1}{display=1}",
        "value {arg=5}{value=1.5}{display=1.5}",
        "value {arg=5}{value=2}{display=2}{default=true}",
        "arg {number=6}{call=--mode}{display=Transmission mode}{type=radio}",
        "value {arg=6}{value=rtu}{display=RTU}",
        "value {arg=6}{value=ascii}{display=ASCII}{default=true}",
        "arg {number=7}{call=--config}{display=Settings file}{type=fileselect}{tooltip=The "
        "monitor's tavrel.cfg that the settings above start from (it is never written); none "
        "chosen: /home/u/.config/tavrel/tavrel.cfg}",
    };
    EXPECT_EQ(Lines(extcap::ConfigText(saved, ports, "/home/u/.config/tavrel/tavrel.cfg")),
              expected);

    // Braces and line ends would end a field or the sentence.
    const std::string odd = extcap::ConfigText(DocumentSettings{}, {{1, "/dev/{x}\n"}}, "/a}b");
    EXPECT_NE(odd.find("{display=COM1: /dev/(x) }"), std::string::npos) << odd;
    EXPECT_NE(odd.find("none chosen: /a)b}\n"), std::string::npos) << odd;
    EXPECT_EQ(Lines(odd).size(),
              Lines(extcap::ConfigText(DocumentSettings{}, {{1, "x"}}, "x")).size());
}

TEST(ExtcapSentences, ACaptureFilterIsRefusedWithOneLine) {
    EXPECT_EQ(extcap::FilterCheckText(""), "");
    EXPECT_EQ(extcap::FilterCheckText("  "), "");
    const std::string refused = extcap::FilterCheckText("port 502");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.find('\n'), refused.size() - 1);
}

// The monitor's folder, whose settings the capture reads as the monitor
// would (the choice itself is the configuration's own, tested there).
TEST(ExtcapConfigPath, FindsTheMonitorsFolder) {
    tsupport::ScopedTempDir tmp("tavrel-extcap-dir");
    const std::filesystem::path self = tmp.Path() / "extcap", app = tmp.Path() / "app";
    std::filesystem::create_directories(self);
    std::filesystem::create_directories(app);
    EXPECT_EQ(extcap::FindProgramDir(self.string(), {"../app", "/nowhere"}), "");
    std::ofstream(app / "tavrel") << "#!/bin/sh\n";
    EXPECT_EQ(extcap::FindProgramDir(self.string(), {"../app"}), "");  // not a program
    std::filesystem::permissions(app / "tavrel", std::filesystem::perms::owner_all);
    const std::string found = std::filesystem::canonical(app).string() + "/";
    EXPECT_EQ(extcap::FindProgramDir(self.string(), {"/nowhere", "../app"}), found);
    EXPECT_EQ(extcap::FindProgramDir("/elsewhere", {app.string()}), found);
    EXPECT_EQ(ConfigPlaceOf(found).readPath.rfind(found, 0), 0u);  // a build tree: beside it
}

}  // namespace
