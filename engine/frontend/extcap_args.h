// The capture program for Wireshark (tavrel-extcap): the arguments Wireshark
// gives it and the sentences it answers with (its interface, link type and
// settings dialog), as Wireshark's extcap interface defines them. Pure, but
// for AvailablePorts and FindProgramDir, which look at the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "headless_options.h"
#include "tavrel_doc.h"

namespace extcap {

constexpr const char* kInterface = "tavrel";
constexpr const char* kInterfaceDisplay = "Modbus serial line";

enum class Action {
    None,         // nothing asked: the usage text, a usage error
    Help,         // --help
    Version,      // --version
    Interfaces,   // --extcap-interfaces (or --extcap-version alone)
    Dlts,         // --extcap-dlts
    Config,       // --extcap-config
    FilterCheck,  // --extcap-capture-filter without --capture: Wireshark checks a filter
    Capture,      // --capture
};

struct Request {
    Action action = Action::None;
    std::string interface;                     // --extcap-interface
    std::optional<std::string> extcapVersion;  // --extcap-version: Wireshark's
    std::string fifo;                          // --fifo
    std::string controlIn, controlOut;         // --extcap-control-in, --extcap-control-out
    std::optional<std::string> captureFilter;  // --extcap-capture-filter
    std::optional<std::string> config;         // --config FILE: the settings to start from
    // The line settings given: --master-port, --slave-port, --baud,
    // --data-bits, --parity, --stop-bits, --mode, as the headless monitor
    // takes them.
    HeadlessOptions line;
};

struct ParsedRequest {
    Request request;
    std::string error;  // empty when the arguments are good
};

// Takes "--name value" and "--name=value". One action at most; those about
// the interface need --extcap-interface tavrel, a capture --fifo too.
ParsedRequest ParseArgs(const std::vector<std::string>& args);

// --extcap-interfaces: the program's version and its one interface.
std::string InterfacesText(const std::string& version);
// --extcap-dlts: the link type the recorder writes for both taps.
std::string DltsText();

// A serial port the library can open: its number and its device as
// DescribeDevice tells it.
struct PortChoice {
    int32_t port = 0;
    std::string device;
};

// --extcap-config: one argument per line setting, each defaulting to the
// settings given. The port selectors offer ports, and the settings' own
// ports when they are not among them. configHint: the settings file used
// when none is chosen, named in the settings file's tooltip.
std::string ConfigText(const DocumentSettings& settings, const std::vector<PortChoice>& ports,
                       const std::string& configHint);

// Wireshark's check of a capture filter: empty for none (valid), else the
// one line it shows. A serial line has no capture filter.
std::string FilterCheckText(const std::string& filter);

// The ports 1 to 255 whose device exists and is a character device; a
// legacy UART slot (ttyS) that the kernel reports without a chip is left out.
std::vector<PortChoice> AvailablePorts();

// The folder of the program tavrel, ending in '/', whose settings the
// capture starts from: the first of programDirs (relative ones taken from
// selfDir, this program's folder) that holds it; empty when none does.
std::string FindProgramDir(const std::string& selfDir, const std::vector<std::string>& programDirs);

// The usage text for people who run the program by hand.
std::string UsageText(const std::string& program);

}  // namespace extcap
