/*
 * Turns the command line Wireshark gives a capture program into one request and builds the texts
 * that answer its questions about interface, link type, settings and filter. ParseArgs sorts the
 * arguments into actions, options of the interface and line settings; the last are gathered and
 * handed to ParseHeadlessOptions together, so a capture accepts the same values as the monitor.
 * ConfigText goes the other way: it offers those same words as choices and marks the current
 * settings as defaults, so that what the dialog sends back parses again. No state is kept between
 * calls, and the texts are returned, not printed.
 */
#include "extcap_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "pcapng.h"
#include "port_diagnosis.h"

namespace extcap {

namespace {

// The line settings, passed on to the headless options' parser.
constexpr const char* kLineOptions[] = {"--master-port", "--slave-port", "--baud", "--data-bits",
                                        "--parity",      "--stop-bits",  "--mode"};

// An action is compared with the whole argument, so it takes no value: "--capture=x" does not
// match and ends as an unknown option. Several names may share one action, as --help and -h do.
struct ActionFlag {
    const char* name;
    Action action;
};
constexpr ActionFlag kActions[] = {
    {"--help", Action::Help},        {"-h", Action::Help},
    {"--version", Action::Version},  {"--extcap-interfaces", Action::Interfaces},
    {"--extcap-dlts", Action::Dlts}, {"--extcap-config", Action::Config},
    {"--capture", Action::Capture},
};

// Options of the interface itself, each with a value.
struct ValueOption {
    const char* name;
    // Points at a variable of the running ParseArgs call, so a table of these must not outlive
    // that call.
    std::string* field;
};

// Looks at the name only; the value is judged later by ParseHeadlessOptions. A name added to
// kLineOptions must therefore be one that parser takes with a value.
bool IsLineOption(const std::string& name) {
    return std::find_if(std::begin(kLineOptions), std::end(kLineOptions),
                        [&](const char* o) { return name == o; }) != std::end(kLineOptions);
}

// Braces end a field of a sentence and a line ends the sentence: neither
// may stand in a text Wireshark shows.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '{') c = '(';
        if (c == '}') c = ')';
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative, count as below 0x20 and turn into spaces.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return text;
}

// value is written into the sentence as it stands, so it must hold no braces or line ends; display
// passes through Field first.
struct Value {
    std::string value;
    std::string display;
};

// One argument with its values, the first equal to chosen marked as the default.
std::string Argument(int number, const std::string& head, const std::vector<Value>& values,
                     const std::string& chosen) {
    // The number ties the value lines to their argument: number 2 gives "arg {number=2}..." and
    // then lines such as "value {arg=2}{value=9600}{display=9600}".
    std::string text = "arg {number=" + std::to_string(number) + "}" + head + "\n";
    bool marked = false;
    for (const Value& v : values) {
        text += "value {arg=" + std::to_string(number) + "}{value=" + v.value +
                "}{display=" + Field(v.display) + "}";
        // When no value equals chosen, no line is marked and the argument simply has no default.
        if (!marked && v.value == chosen) {
            text += "{default=true}";
            marked = true;
        }
        text += "\n";
    }
    return text;
}

// Saved ports that are not in the list are added before sorting, so the dialog can still show them
// as defaults while their device is unplugged. With ports 1 and 4 found and both saved ports 3,
// the result is COM1, "COM3: not found", COM4.
std::vector<Value> PortValues(const std::vector<PortChoice>& ports, int32_t saved1,
                              int32_t saved2) {
    std::vector<PortChoice> all = ports;
    for (int32_t saved : {saved1, saved2}) {
        // Searches the growing list, not ports, so two equal saved ports (one adapter on a bus)
        // add one entry.
        const bool listed = std::any_of(all.begin(), all.end(),
                                        [&](const PortChoice& p) { return p.port == saved; });
        if (!listed && saved >= kOptionPortMin && saved <= kOptionPortMax)
            all.push_back({saved, "not found"});
    }
    std::sort(all.begin(), all.end(),
              [](const PortChoice& a, const PortChoice& b) { return a.port < b.port; });
    std::vector<Value> values;
    for (const PortChoice& p : all)
        values.push_back(
            {std::to_string(p.port), "COM" + std::to_string(p.port) + ": " + p.device});
    return values;
}

bool IsDigits(const std::string& text) {
    // all_of is true for an empty text, so emptiness is tested first; otherwise a bare "/dev/ttyS"
    // would pass as a numbered slot.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A ttyS slot the kernel keeps without a UART behind it reports type 0.
bool IsEmptyUartSlot(const std::string& device) {
    char resolved[PATH_MAX];
    // The path may be a link, and only the real device name tells a ttyS slot. A path that cannot
    // be resolved is not called empty.
    if (::realpath(device.c_str(), resolved) == nullptr) return false;
    const std::string real = resolved;
    const std::string prefix = "/dev/ttyS";
    // The rest must be a number: "/dev/ttyS4" goes on, while "/dev/ttyUSB0" fails the prefix and
    // "/dev/ttySAC0" fails the digits.
    if (real.rfind(prefix, 0) != 0 || !IsDigits(real.substr(prefix.size()))) return false;
    // Position 5 skips "/dev/", so "/dev/ttyS4" reads /sys/class/tty/ttyS4/type.
    std::ifstream type("/sys/class/tty/" + real.substr(5) + "/type");
    std::string value;
    // A type that cannot be read counts as not empty: in doubt the port stays on offer.
    return static_cast<bool>(type >> value) && value == "0";
}

std::string Joined(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

ParsedRequest ParseArgs(const std::vector<std::string>& args) {
    ParsedRequest parsed;
    Request& r = parsed.request;
    std::string filter, config, version;
    bool hasFilter = false, hasConfig = false, hasVersion = false;
    std::vector<std::string> line;
    // Clears the request along with setting the error, so a caller never gets a half-filled one. r
    // stays valid, as it refers to the member that is assigned.
    auto fail = [&](std::string error) {
        parsed.error = std::move(error);
        parsed.request = Request{};
        return parsed;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const size_t equals = arg.find('=');
        // Without '=' the position is npos, and substr then gives the whole argument.
        const std::string name = arg.substr(0, equals);
        const auto flag = std::find_if(std::begin(kActions), std::end(kActions),
                                       [&](const ActionFlag& f) { return arg == f.name; });
        if (flag != std::end(kActions)) {
            // Repeating one action is accepted; only two different ones clash.
            if (r.action != Action::None && r.action != flag->action)
                return fail(
                    "only one of --extcap-interfaces, --extcap-dlts, --extcap-config "
                    "and --capture may be given");
            r.action = flag->action;
            continue;
        }
        const ValueOption values[] = {
            {"--extcap-interface", &r.interface},  {"--fifo", &r.fifo},
            {"--extcap-control-in", &r.controlIn}, {"--extcap-control-out", &r.controlOut},
            {"--extcap-capture-filter", &filter},  {"--config", &config},
            {"--extcap-version", &version},
        };
        const auto option = std::find_if(std::begin(values), std::end(values),
                                         [&](const ValueOption& v) { return name == v.name; });
        const bool lineOption = IsLineOption(name);
        if (option == std::end(values) && !lineOption)
            return fail(arg.empty() || arg[0] != '-' ? "unexpected argument \"" + arg + "\""
                                                     : "unknown option " + name);
        std::string value;
        // Only the first '=' splits, so "--fifo=/tmp/a=b" gives "/tmp/a=b". A separate value is
        // taken as it stands, even when it starts with a dash.
        if (equals != std::string::npos)
            value = arg.substr(equals + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else if (name == "--extcap-version")
            value.clear();  // Wireshark's own version, which may be left out
        else
            return fail(name + " needs a value");
        // Must come before option is dereferenced: for a line setting, option is the end of the
        // table. Name and value are stored as two arguments, so "--baud=9600" and "--baud 9600"
        // reach the parser alike.
        if (lineOption) {
            line.push_back(name);
            line.push_back(value);
            continue;
        }
        *option->field = value;
        // Remembered apart from the text, because an option given with an empty value still counts
        // as given.
        hasFilter = hasFilter || option->field == &filter;
        hasConfig = hasConfig || option->field == &config;
        hasVersion = hasVersion || option->field == &version;
    }
    if (!line.empty()) {
        // Ranges and words are checked here, and the parser's own error text is passed on
        // unchanged.
        ParsedOptions options = ParseHeadlessOptions(line);
        if (!options.error.empty()) return fail(options.error);
        r.line = options.options;
    }
    if (hasFilter) r.captureFilter = filter;
    if (hasConfig) {
        if (config.empty()) return fail("--config needs a file name");
        r.config = config;
    }
    if (hasVersion) r.extcapVersion = version;
    // Reached only when no action was named. The filter goes first: with both a filter and a
    // version given, the action becomes FilterCheck, and the next line then leaves it alone.
    if (r.action == Action::None && hasFilter) r.action = Action::FilterCheck;
    if (r.action == Action::None && hasVersion) r.action = Action::Interfaces;
    // The other actions need no interface name, and None passes without an error, leaving the
    // caller to see that nothing was asked.
    const bool aboutInterface = r.action == Action::Dlts || r.action == Action::Config ||
                                r.action == Action::FilterCheck || r.action == Action::Capture;
    if (aboutInterface) {
        if (r.interface.empty())
            return fail("--extcap-interface " + std::string(kInterface) + " is needed");
        if (r.interface != kInterface)
            return fail("no interface " + r.interface + " here: this program has " + kInterface);
    }
    if (r.action == Action::Capture && r.fifo.empty()) return fail("--capture needs --fifo PATH");
    return parsed;
}

std::string InterfacesText(const std::string& version) {
    return "extcap {version=" + Field(version) + "}\n" + "interface {value=" + kInterface +
           "}{display=" + kInterfaceDisplay + "}\n";
}

std::string DltsText() {
    return "dlt {number=" + std::to_string(capture::kLinkTypeUpperPdu) +
           "}{name=WIRESHARK_UPPER_PDU}{display=Modbus RTU frames (exported PDUs)}\n";
}

std::string ConfigText(const DocumentSettings& settings, const std::vector<PortChoice>& ports,
                       const std::string& configHint) {
    const SerialSettings& s = settings.m_serial;
    const std::vector<Value> portValues =
        PortValues(ports, settings.m_masterPortNumber, settings.m_slavePortNumber);
    std::vector<Value> bauds;
    std::vector<uint32_t> rates = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    // A saved rate outside the usual ones joins the list in its place, so it can be the default:
    // 14400 lands between 9600 and 19200. One outside the accepted range is left out, since the
    // parser would refuse it when sent back.
    if (s.baudRate >= kOptionBaudMin && s.baudRate <= kOptionBaudMax &&
        std::find(rates.begin(), rates.end(), s.baudRate) == rates.end()) {
        rates.push_back(s.baudRate);
        std::sort(rates.begin(), rates.end());
    }
    for (uint32_t rate : rates) bauds.push_back({std::to_string(rate), std::to_string(rate)});
    const std::vector<Value> dataBits = {{"7", "7"}, {"8", "8"}};
    const std::vector<Value> parities = {
        {"none", "None"}, {"odd", "Odd"}, {"even", "Even"}, {"mark", "Mark"}, {"space", "Space"}};
    const std::vector<Value> stopBits = {{"1", "1"}, {"1.5", "1.5"}, {"2", "2"}};
    const std::vector<Value> modes = {{"rtu", "RTU"}, {"ascii", "ASCII"}};

    std::string text;
    text += Argument(0,
                     "{call=--master-port}{display=Master port}{type=selector}"
                     "{tooltip=The port that hears the master's polls}",
                     portValues, std::to_string(settings.m_masterPortNumber));
    text += Argument(1,
                     "{call=--slave-port}{display=Slave port}{type=selector}"
                     "{tooltip=The port that hears the slaves' responses; the master port "
                     "again for one RS-485 adapter hearing both sides of a bus}",
                     portValues, std::to_string(settings.m_slavePortNumber));
    text += Argument(2, "{call=--baud}{display=Baud rate}{type=selector}", bauds,
                     std::to_string(s.baudRate));
    text += Argument(3, "{call=--data-bits}{display=Data bits}{type=selector}", dataBits,
                     std::to_string(s.dataBits));
    // ParityName gives a word from the parser's own table. A code it does not know becomes a text
    // such as "code 9", which equals no choice, so no default is marked.
    text += Argument(4, "{call=--parity}{display=Parity}{type=selector}", parities,
                     ParityName(s.parity));
    text += Argument(5, "{call=--stop-bits}{display=Stop bits}{type=selector}", stopBits,
                     StopBitsName(s.stopBits));
    text += Argument(6, "{call=--mode}{display=Transmission mode}{type=radio}", modes,
                     settings.m_mode == MODE_RTU ? "rtu" : "ascii");
    text +=
        "arg {number=7}{call=--config}{display=Settings file}{type=fileselect}"
        "{tooltip=The monitor's tavrel.cfg that the settings above start from (it is "
        "never written); none chosen: " +
        Field(configHint) + "}\n";
    return text;
}

std::string FilterCheckText(const std::string& filter) {
    // A filter of spaces and tabs counts as none, and the empty answer means it is valid.
    if (filter.find_first_not_of(" \t") == std::string::npos) return {};
    return "A serial line takes no capture filter: use a display filter such as "
           "mbrtu.unit_id == 3\n";
}

std::vector<PortChoice> AvailablePorts() {
    std::vector<PortChoice> ports;
    for (int32_t port = kOptionPortMin; port <= kOptionPortMax; ++port) {
        const std::string path = SerialDevicePath(port);
        struct stat st {};
        // stat follows links, so a link to a character device counts as one. The slot test comes
        // last, as it reads further files.
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || IsEmptyUartSlot(path))
            continue;
        ports.push_back({port, DescribeDevice(path)});
    }
    return ports;
}

std::string FindProgramDir(const std::string& selfDir,
                           const std::vector<std::string>& programDirs) {
    for (const std::string& dir : programDirs) {
        // A relative folder is joined to selfDir, not to the current directory, which could be
        // anywhere when another program starts this one.
        const std::string full = !dir.empty() && dir[0] == '/' ? dir : Joined(selfDir, dir);
        if (::access(Joined(full, "tavrel").c_str(), X_OK) != 0) continue;
        char resolved[PATH_MAX];
        // Resolving removes links and ".." parts; if that fails, the unresolved path still serves.
        const std::string found = ::realpath(full.c_str(), resolved) != nullptr ? resolved : full;
        return found.back() == '/' ? found : found + '/';
    }
    return {};
}

std::string UsageText(const std::string& path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string program = path.substr(path.rfind('/') + 1);
    return "Usage: " + program + " --extcap-interfaces | --extcap-dlts | --extcap-config\n" +
           "       " + program + " --capture --extcap-interface " + kInterface +
           " --fifo PATH [OPTION...]\n" + "       " + program + " --help | --version\n" +
           R"(
Wireshark's capture program for a Modbus serial line: Wireshark runs it from
its extcap folder and lists the interface "tavrel" (Modbus serial line).
It opens the line's ports as the monitor tavrel does, listening only, and
writes every frame to Wireshark as it is captured, dissected as Modbus RTU
with its side (master or slaves) and its check.

The settings start from the monitor's tavrel.cfg (never written); these
change them for the capture:
  --master-port N   port that hears the master, COM<N>: 1 to 255
  --slave-port N    port that hears the slaves (the master's own for one
                    RS-485 adapter on the bus)
  --baud B          300 to 115200
  --data-bits D     7 or 8
  --parity P        none, odd, even, mark or space
  --stop-bits S     1, 1.5 or 2
  --mode M          rtu or ascii
  --config FILE     the settings file to start from

In tshark: tshark -i tavrel -o extcap.tavrel.masterport:1 -o
extcap.tavrel.slaveport:2 ... (each option's name without dashes).

Exit status: 0 stopped (by Wireshark, a signal or a closed pipe), 1 could
not capture (the reason is on standard error), 2 bad arguments.
)";
}

}  // namespace extcap
