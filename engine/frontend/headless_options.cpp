/*
 * Parses the command line of the headless monitor, checks which options go together, lays the
 * given ones over loaded settings and writes the usage text. Parsing is driven by two tables:
 * kFlagOptions for options without a value and SettingOptions for those with one, each entry
 * carrying the text of what it allows and the function that checks and stores it.
 * ParseHeadlessOptions walks the arguments and then checks combinations; ApplyHeadlessOptions
 * comes after it, once settings are loaded, and copies only what was given. The tables of words
 * serve both ways: ChoiceOf turns a word into its code, and ParityName, StopBitsName and
 * HandshakeName turn codes back into the same words.
 */
#include "headless_options.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

#include "capture_replay.h"
#include "device_stats.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Digits only, within low..high.
std::optional<int64_t> WholeNumberIn(const std::string& text, int64_t low, int64_t high) {
    // Twelve digits at most keep the sum below far from overflowing int64_t. Leading zeros count
    // towards the limit: "007" is 7, but thirteen digits are refused whatever their value.
    if (text.empty() || text.size() > 12) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        // Signs, spaces, a decimal point and trailing text all fail here, so "+5" and "5 " are no
        // numbers.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// name must be written in lower case, as ChoiceOf lowers only the text it is given.
struct Choice {
    const char* name;
    int value;
};

// Case does not matter: "EVEN" becomes "even" and gives 2 from kParity. An unknown word gives
// nullopt, not a default code.
std::optional<int> ChoiceOf(const std::string& text, const std::vector<Choice>& choices) {
    const std::string want = Lower(text);
    for (const Choice& c : choices)
        if (want == c.name) return c.value;
    return std::nullopt;
}

std::string ChoiceList(const std::vector<Choice>& choices) {
    std::string list;
    for (size_t i = 0; i < choices.size(); ++i) {
        // The last name is joined with "or", the others with commas: two choices read "7 or 8",
        // five read "none, odd, even, mark or space".
        if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
        list += choices[i].name;
    }
    return list;
}

// These codes are stored in the settings as they are, and ParityName reads them back through this
// table, so a changed number changes the meaning of settings already saved.
const std::vector<Choice> kParity = {
    {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
const std::vector<Choice> kStopBits = {{"1", 0}, {"1.5", 1}, {"2", 2}};
const std::vector<Choice> kDataBits = {{"7", 7}, {"8", 8}};
// Bit 0: RTS/CTS, bit 1: DTR/DSR.
const std::vector<Choice> kHandshake = {{"none", 0}, {"rts-cts", 1}, {"dtr-dsr", 2}, {"both", 3}};
const std::vector<Choice> kMode = {{"rtu", MODE_RTU}, {"ascii", MODE_ASCII}};
const std::vector<Choice> kMqttPublish = {{"changes", 0}, {"every", 1}};
const std::vector<Choice> kOnOff = {{"on", 1}, {"off", 0}};

using Setter = std::function<bool(const std::string& value, HeadlessOptions& options)>;

// One row of the table of options with a value. set returns false when it refuses the value, and
// ReadSetting then builds the error from name and allowed, so allowed must read well after "must
// be".
struct SettingOption {
    const char* name;
    std::string allowed;  // for the error message
    Setter set;
};

// The returned function holds copies of the limits and of store, so it stays usable after this
// call ends. store runs only for a number within the limits, which is why the narrowing casts in
// the table lose nothing as long as the limits fit the field.
Setter NumberSetter(int64_t low, int64_t high,
                    std::function<void(HeadlessOptions&, int64_t)> store) {
    return [=](const std::string& value, HeadlessOptions& o) {
        const auto n = WholeNumberIn(value, low, high);
        if (n) store(o, *n);
        return n.has_value();
    };
}

Setter ChoiceSetter(const std::vector<Choice>& choices,
                    std::function<void(HeadlessOptions&, int)> store) {
    // choices is held by reference, not copied: it must be one of the tables above, which live as
    // long as the program. A temporary list would be gone by the time the setter runs.
    return [&choices, store](const std::string& value, HeadlessOptions& o) {
        const auto c = ChoiceOf(value, choices);
        if (c) store(o, *c);
        return c.has_value();
    };
}

// Takes the field as a pointer to member, so one setter serves each plain text option. An empty
// text is refused, as in "--capture=", and the field then stays unset.
Setter PathSetter(std::optional<std::string> HeadlessOptions::*field) {
    return [field](const std::string& value, HeadlessOptions& o) {
        if (value.empty()) return false;
        o.*field = value;
        return true;
    };
}

std::string Range(int64_t low, int64_t high) {
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// Built at the first call and kept from then on. Being local to the function, it is made only when
// asked for, and the word tables it reads are filled by the time the parser runs.
const std::vector<SettingOption>& SettingOptions() {
    static const std::vector<SettingOption> options = {
        {"--master-port", Range(kOptionPortMin, kOptionPortMax),
         NumberSetter(
             kOptionPortMin, kOptionPortMax,
             [](HeadlessOptions& o, int64_t n) { o.masterPort = static_cast<int32_t>(n); })},
        {"--slave-port", Range(kOptionPortMin, kOptionPortMax),
         NumberSetter(
             kOptionPortMin, kOptionPortMax,
             [](HeadlessOptions& o, int64_t n) { o.slavePort = static_cast<int32_t>(n); })},
        {"--baud", Range(kOptionBaudMin, kOptionBaudMax),
         NumberSetter(kOptionBaudMin, kOptionBaudMax,
                      [](HeadlessOptions& o, int64_t n) { o.baud = static_cast<uint32_t>(n); })},
        {"--data-bits", ChoiceList(kDataBits),
         ChoiceSetter(kDataBits,
                      [](HeadlessOptions& o, int c) { o.dataBits = static_cast<uint8_t>(c); })},
        {"--parity", ChoiceList(kParity),
         ChoiceSetter(kParity,
                      [](HeadlessOptions& o, int c) { o.parity = static_cast<uint8_t>(c); })},
        {"--stop-bits", ChoiceList(kStopBits),
         ChoiceSetter(kStopBits,
                      [](HeadlessOptions& o, int c) { o.stopBits = static_cast<uint8_t>(c); })},
        {"--handshake", ChoiceList(kHandshake),
         ChoiceSetter(kHandshake,
                      [](HeadlessOptions& o, int c) {
                          // Both fields are set for each choice, so "none" (0) turns off flow
                          // control that the loaded settings had on. "dtr-dsr" is 2: bit 0 is
                          // clear and bit 1 is set, which gives 0 and 1.
                          o.rtsCtsFlow = (c & 1) != 0 ? 1 : 0;
                          o.dtrDsrFlow = (c & 2) != 0 ? 1 : 0;
                      })},
        {"--mode", ChoiceList(kMode),
         ChoiceSetter(kMode, [](HeadlessOptions& o, int c) { o.mode = c; })},
        {"--tcp-port", Range(kOptionTcpPortMin, kOptionTcpPortMax),
         NumberSetter(kOptionTcpPortMin, kOptionTcpPortMax,
                      [](HeadlessOptions& o, int64_t n) { o.tcpPort = static_cast<uint16_t>(n); })},
        {"--stale", Range(kOptionStaleMin, kOptionStaleMax) + " (seconds)",
         NumberSetter(
             kOptionStaleMin, kOptionStaleMax,
             [](HeadlessOptions& o, int64_t n) { o.staleSeconds = static_cast<int32_t>(n); })},
        {"--capture", "a file name", PathSetter(&HeadlessOptions::capture)},
        {"--capture-size", "a whole number from 1 to 1000000 (millions of bytes)",
         [](const std::string& value, HeadlessOptions& o) {
             // A refused value leaves the field empty, and has_value reports that as the failure.
             // The same pattern serves the other options whose parser returns an optional.
             o.captureBytes = capture::ParseCaptureSize(value);
             return o.captureBytes.has_value();
         }},
        {"--capture-files", "a whole number from 1 to 100000",
         [](const std::string& value, HeadlessOptions& o) {
             o.captureFiles = capture::ParseCaptureFiles(value);
             return o.captureFiles.has_value();
         }},
        {"--replay", "a file name", PathSetter(&HeadlessOptions::replay)},
        {"--profile", "a file name", PathSetter(&HeadlessOptions::profile)},
        {"--answer-timeout",
         "a whole number from 0 to " + std::to_string(kOptionAnswerTimeoutMax) + " (milliseconds)",
         NumberSetter(
             0, kOptionAnswerTimeoutMax,
             [](HeadlessOptions& o, int64_t n) { o.answerTimeoutMs = static_cast<uint32_t>(n); })},
        {"--offline-polls", Range(1, kOfflinePollsMax),
         NumberSetter(
             1, kOfflinePollsMax,
             [](HeadlessOptions& o, int64_t n) { o.offlinePolls = static_cast<uint32_t>(n); })},
        {"--speed", "1, 10 or max",
         [](const std::string& value, HeadlessOptions& o) {
             o.replaySpeed = capture::ParseReplaySpeed(value);
             return o.replaySpeed.has_value();
         }},
        {"--metrics", "[ADDRESS:]PORT (PORT 1 to 65535; ADDRESS IPv4, or IPv6 in brackets)",
         [](const std::string& value, HeadlessOptions& o) {
             o.metrics = metrics::ParseListenAddress(value);
             return o.metrics.has_value();
         }},
        {"--mqtt", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]",
         [](const std::string& value, HeadlessOptions& o) {
             // A setter can only answer yes or no, so the reason is dropped here; ReadSetting
             // parses the URL again to get it for the message.
             std::string ignored;
             o.mqttBroker = mqtt::ParseBrokerUrl(value, ignored);
             return o.mqttBroker.has_value();
         }},
        {"--mqtt-user", "a user name", PathSetter(&HeadlessOptions::mqttUser)},
        {"--mqtt-password-file", "a file name", PathSetter(&HeadlessOptions::mqttPasswordFile)},
        {"--mqtt-prefix", "topic levels joined by / (printable, no + or #, not starting with $)",
         [](const std::string& value, HeadlessOptions& o) {
             // Checked before storing, so a prefix that reaches the options has already passed the
             // topic rules.
             if (!mqtt::IsSafeTopicPrefix(value)) return false;
             o.mqttPrefix = value;
             return true;
         }},
        {"--mqtt-line", "one topic level (printable, no /, + or #, not starting with $)",
         [](const std::string& value, HeadlessOptions& o) {
             if (!mqtt::IsSafeTopicLevel(value)) return false;
             o.mqttLine = value;
             return true;
         }},
        {"--mqtt-publish", ChoiceList(kMqttPublish),
         ChoiceSetter(kMqttPublish, [](HeadlessOptions& o, int c) { o.mqttEveryTime = c == 1; })},
        {"--mqtt-frames", ChoiceList(kOnOff),
         ChoiceSetter(kOnOff, [](HeadlessOptions& o, int c) { o.mqttFrames = c == 1; })},
        {"--mqtt-queue", Range(1, static_cast<int64_t>(mqtt::kQueueBoundMax)),
         NumberSetter(1, static_cast<int64_t>(mqtt::kQueueBoundMax),
                      [](HeadlessOptions& o, int64_t n) { o.mqttQueue = static_cast<size_t>(n); })},
        {"--mqtt-ca", "a file name", PathSetter(&HeadlessOptions::mqttCaFile)},
        {"--mqtt-backoff", Range(mqtt::kFirstBackoffMinMs, mqtt::kMaxBackoffMs) + " (milliseconds)",
         NumberSetter(
             mqtt::kFirstBackoffMinMs, mqtt::kMaxBackoffMs,
             [](HeadlessOptions& o, int64_t n) { o.mqttBackoffMs = static_cast<uint32_t>(n); })},
    };
    return options;
}

// Options without a value, each setting its field; the whole argument must match.
struct FlagOption {
    const char* name;
    bool HeadlessOptions::*field;
};

constexpr FlagOption kFlagOptions[] = {
    {"--help", &HeadlessOptions::help},       {"-h", &HeadlessOptions::help},
    {"--version", &HeadlessOptions::version}, {"--decode", &HeadlessOptions::decode},
    {"--json", &HeadlessOptions::json},       {"--quiet", &HeadlessOptions::quiet},
    {"--serve", &HeadlessOptions::serve},
};

// Compares the whole argument, so "--quiet=1" is not found here, goes on to ReadSetting and is
// reported as an unknown option. The pointer refers to the constant table and stays valid.
const FlagOption* FindFlag(const std::string& arg) {
    for (const FlagOption& flag : kFlagOptions)
        if (arg == flag.name) return &flag;
    return nullptr;
}

// One "--name value" or "--name=value" at args[i] (i moves past a separate
// value); the error, or empty.
std::string ReadSetting(const std::vector<std::string>& args, size_t& i, HeadlessOptions& o) {
    const std::string& arg = args[i];
    const size_t equals = arg.find('=');
    // With no '=' the position is npos and the name is the whole argument; otherwise only the
    // first '=' splits, so a value may itself hold one.
    const std::string name = arg.substr(0, equals);
    const auto entry = std::find_if(SettingOptions().begin(), SettingOptions().end(),
                                    [&](const SettingOption& s) { return name == s.name; });
    if (entry == SettingOptions().end()) return "unknown option " + name;
    std::string value;
    // "--name=" counts as a value, an empty one, which the setter then judges. A separate value is
    // taken even if it looks like an option: "--parity --json" is refused as a parity, and --json
    // is not read as a flag.
    if (equals != std::string::npos)
        value = arg.substr(equals + 1);
    else if (i + 1 < args.size())
        value = args[++i];
    else
        return name + " needs a value: " + entry->allowed;
    if (entry->set(value, o)) return {};
    std::string reason;
    // Reached only after the setter refused the value, so this second parse fails too and fills
    // reason.
    if (name == "--mqtt" && !mqtt::ParseBrokerUrl(value, reason))
        // The URL may hold a password: its text is not repeated.
        return "--mqtt must be " + entry->allowed + ": the URL " + reason;
    return name + " must be " + entry->allowed + ", not \"" + value + "\"";
}

// Options that need another, or exclude one; the first error, or empty.
std::string CombinationError(const HeadlessOptions& o) {
    // When both are given without --capture, only --capture-size is named; the user meets one
    // error at a time.
    if (!o.capture && (o.captureBytes || o.captureFiles))
        return std::string(o.captureBytes ? "--capture-size" : "--capture-files") +
               " needs --capture FILE";
    if (!o.replay && o.replaySpeed) return "--speed needs --replay FILE";
    if (!o.replay && o.serve) return "--serve needs --replay FILE";
    // Both ask for output per frame, which --quiet turns off.
    if (o.quiet && (o.decode || o.json))
        return std::string("--quiet and ") + (o.decode ? "--decode" : "--json") +
               " cannot go together: --quiet prints no frames";
    if (o.capture && o.replay && *o.capture == *o.replay)
        return "--capture and --replay must name two different files";
    if (!o.mqttBroker) {
        // Each field is optional, so "given" is told apart from a value that equals the default:
        // --mqtt-frames off without --mqtt is refused too. An option that only makes sense with a
        // broker needs a row here.
        const std::pair<bool, const char*> mqttOnly[] = {
            {o.mqttUser.has_value(), "--mqtt-user"},
            {o.mqttPasswordFile.has_value(), "--mqtt-password-file"},
            {o.mqttPrefix.has_value(), "--mqtt-prefix"},
            {o.mqttLine.has_value(), "--mqtt-line"},
            {o.mqttEveryTime.has_value(), "--mqtt-publish"},
            {o.mqttFrames.has_value(), "--mqtt-frames"},
            {o.mqttQueue.has_value(), "--mqtt-queue"},
            {o.mqttCaFile.has_value(), "--mqtt-ca"},
            {o.mqttBackoffMs.has_value(), "--mqtt-backoff"}};
        for (const auto& [given, name] : mqttOnly)
            if (given) return std::string(name) + " needs --mqtt URL";
        // Returns before the checks below, which look inside mqttBroker and need it to be set.
        return {};
    }
    if (o.mqttPasswordFile && !o.mqttUser) return "--mqtt-password-file needs --mqtt-user";
    if (o.mqttCaFile && !o.mqttBroker->tls) return "--mqtt-ca needs an mqtts:// URL";
    return {};
}

// A code outside the table, such as 9 from a settings file, gives "code 9" instead of an empty
// text, so it can still be shown.
std::string ChoiceName(const std::vector<Choice>& choices, int value) {
    for (const Choice& c : choices)
        if (c.value == value) return c.name;
    return "code " + std::to_string(value);
}

}  // namespace

// Expects the arguments without the program's name, which would otherwise be taken as the
// configuration file. --headless is in neither table, so it must be removed beforehand or it comes
// back as an unknown option.
ParsedOptions ParseHeadlessOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    HeadlessOptions& o = parsed.options;
    bool onlyFiles = false;
    // Stops at the first error, so the message is about the leftmost bad argument. ReadSetting may
    // move i past a separate value.
    for (size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are file names, not options. After "--" everything is
        // one, so "-- -line.cfg" names the file "-line.cfg".
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            if (o.file)
                parsed.error =
                    "only one configuration file may be given (" + *o.file + ", " + arg + ")";
            // Also runs after the error above, which does no harm: the options are reset at the
            // end whenever there is an error.
            o.file = arg;
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (const FlagOption* flag = FindFlag(arg)) {
            o.*(flag->field) = true;
        } else {
            parsed.error = ReadSetting(args, i, o);
        }
    }
    // Skipped after an earlier error, so that the first one is kept and half-read options are not
    // judged.
    if (parsed.error.empty()) parsed.error = CombinationError(o);
    // With an error the caller gets default options, never those read before it.
    if (!parsed.error.empty()) parsed.options = HeadlessOptions{};
    return parsed;
}

// Options not given leave the loaded settings as they are. Ranges were checked while parsing, so
// values go in unchecked here. Options for one run only, such as capture, replay and the MQTT
// ones, are not copied, which keeps them out of the saved configuration.
std::string ApplyHeadlessOptions(const HeadlessOptions& o, DocumentSettings& settings) {
    DocumentSettings next = settings;
    if (o.masterPort) next.m_masterPortNumber = *o.masterPort;
    if (o.slavePort) next.m_slavePortNumber = *o.slavePort;
    // Equal ports are one adapter on an RS-485 bus, hearing both sides.
    if (o.baud) next.m_serial.baudRate = *o.baud;
    if (o.dataBits) next.m_serial.dataBits = *o.dataBits;
    if (o.parity) next.m_serial.parity = *o.parity;
    if (o.stopBits) next.m_serial.stopBits = *o.stopBits;
    if (o.rtsCtsFlow) next.m_serial.rtsCtsFlow = *o.rtsCtsFlow;
    if (o.dtrDsrFlow) next.m_serial.dtrDsrFlow = *o.dtrDsrFlow;
    if (o.mode) next.m_mode = *o.mode;
    if (o.tcpPort) next.m_tcpPort = *o.tcpPort;
    if (o.staleSeconds) next.m_staleSeconds = *o.staleSeconds;
    settings = next;
    return {};
}

std::string MqttLineName(const HeadlessOptions& o) {
    // Used unchanged: the option's setter has already checked it as a topic level.
    if (o.mqttLine) return *o.mqttLine;
    std::string name = o.file.value_or("tavrel.cfg");
    // Drops the folders. With no slash, npos + 1 wraps to 0 and the name stays whole.
    name = name.substr(name.rfind('/') + 1);
    constexpr std::string_view kSuffix = ".cfg";
    // The ending is compared in lower case: "/etc/Line1.CFG" gives "Line1". The name must be
    // longer than the ending, so a file called just ".cfg" keeps its name and does not become an
    // empty level.
    if (name.size() > kSuffix.size() && Lower(name.substr(name.size() - kSuffix.size())) == kSuffix)
        name.resize(name.size() - kSuffix.size());
    // Comes last, because a file name may hold characters a topic level may not, such as + or #.
    return mqtt::SafeTopicLevel(name);
}

std::string ParityName(uint8_t parity) { return ChoiceName(kParity, parity); }

std::string StopBitsName(uint8_t stopBits) { return ChoiceName(kStopBits, stopBits); }

std::string HandshakeName(const SerialSettings& serial) {
    // Packs the two fields into the bits kHandshake uses, the reverse of the --handshake setter.
    // Any non-zero field counts as on, so the result is 0 to 3 and has a name: RTS/CTS alone is 1,
    // "rts-cts"; both are 3, "both".
    const int bits = (serial.rtsCtsFlow != 0 ? 1 : 0) | (serial.dtrDsrFlow != 0 ? 2 : 0);
    return ChoiceName(kHandshake, bits);
}

// window tells whether this build can open the desktop window; it changes the first usage lines
// and the part about FILE and the settings, while the options are the same. path may be a full
// path, of which only the last part is shown.
std::string UsageText(const std::string& path, bool window) {
    const std::string program = path.substr(path.rfind('/') + 1);
    std::string text;
    if (window) {
        text += "Usage: " + program + " [FILE]\n";
        text += "       " + program + " --headless [OPTION...] [FILE]\n";
    } else {
        text += "Usage: " + program + " [--headless] [OPTION...] [FILE]\n";
    }
    text += "       " + program + " --help | --version\n";
    // The raw text starts with a line break, which makes the blank line after the usage lines.
    text += R"(
Listens to a Modbus serial line (RTU or ASCII) through two serial ports and
serves the values it hears as a read-only Modbus/TCP server.

On a two-wire RS-485 bus one port hears master and slaves alike: give the
same port as --master-port and --slave-port, and wire its adapter's A (D-,
sometimes marked "-") to the bus's A line, B (D+, "+") to B, and its ground
to the bus's signal ground (0 V, "GND" or "C"), never to a cable shield that
carries current. Makers disagree on the names: if every frame fails its
check, swap A and B. Leave the adapter's terminating resistor off unless it
sits at an end of the bus.

)";
    // The settings' place, said once for both kinds of run.
    const char* place = R"(tavrel.cfg
beside the program when its folder is the user's to write and outside /usr
(a build tree), else $XDG_CONFIG_HOME/tavrel/tavrel.cfg
(~/.config/tavrel/tavrel.cfg), which takes over a tavrel.cfg beside the
program while it is the only one.
)";
    // Both branches end their own lead-in with a colon and then add place, so the sentence about
    // the settings' location has to fit after either.
    if (window) {
        text += R"(Without --headless the desktop window opens; FILE is read as File > Open
reads it, and the settings are saved to the user's settings: )";
        text += place;
        text += R"(
--headless monitors without a display. FILE is its configuration file, read
at start and saved back at the end (without FILE: the user's settings, as
above; a FILE that does not exist yet starts from the defaults and is
created). A configuration that cannot be saved is named at start.
)";
    } else {
        text += R"(This build has no window: every run monitors without a display, and
--headless may be left out. FILE is the configuration file, read at start
and saved back at the end; a FILE that does not exist yet starts from the
defaults and is created. A configuration that cannot be saved is named at
start. Without FILE the settings are the user's: )";
        text += place;
        // Makes the blank line before the options. The other branch needs none here, as its last
        // text already ends with a full line and the options follow it directly.
        text += "\n";
    }
    // Limits and defaults are typed out here and do not follow the constants or the tables: a
    // changed range, word or option has to be changed in this text too. The order follows what is
    // saved: first the options ApplyHeadlessOptions copies, then those for one run.
    text += R"(These options set the configuration for this run and are saved with it:
  --master-port N   port that hears the master, COM<N>: 1 to 255
  --slave-port N    port that hears the slaves: 1 to 255; the master's own
                    port is one RS-485 adapter hearing both sides of a bus
  --baud B          300 to 115200
  --data-bits D     7 or 8
  --parity P        none, odd, even, mark or space
  --stop-bits S     1, 1.5 or 2
  --handshake H     none, rts-cts, dtr-dsr or both
  --mode M          rtu or ascii
  --tcp-port P      Modbus/TCP service port: 1 to 65535
  --stale S         stale-data time in seconds: 1 to 1000
These are for this run only and are not saved:
  --capture FILE    record the line to FILE (pcapng, for Wireshark)
  --capture-size MB start a new file every MB million bytes (FILE0, FILE1...)
  --capture-files N keep N files at most, overwriting the oldest
  --replay FILE     open no serial port: play a recording (this program's or
                    another tool's, Modbus RTU or raw RTU frames) through the
                    monitor and serve its values while it plays; at its end
                    "tavrel: replay finished" and the statistics go out and
                    the run ends with status 0. A FILE that does not exist
                    names the rotated set FILE0, FILE1...
  --serve           with --replay: after the end, keep serving the values
                    until SIGINT or SIGTERM
  --speed S         replay speed: 1 (as recorded), 10 or max (default 1)
  --decode          after each line, a line with the frame decoded: device,
                    function, range, values, exception, response time
  --json            instead of the lines, one JSON object per frame: its
                    decoded fields, the bytes in hex and the times
  --quiet           no line per frame (for a service's journal); the summary,
                    messages and statistics still print; not with --decode
                    or --json
  --answer-timeout MS
                    a poll unanswered for MS milliseconds counts as no answer
                    (0 to 60000; 0: only the next poll ends it; default 1000)
  --offline-polls N a device is offline after N polls in a row without an
                    answer (1 to 1000, default 3), and online again at its
                    next answer (an exception is one); each change goes to
                    standard error as "tavrel: device 4 offline", to --json
                    as an availability event and to MQTT
  --profile FILE    names, types, scaling and units of the line's points
                    (YAML); --decode, --json and MQTT show the named values
                    a response carried; a bad FILE stops the start with its
                    line and column
  --mqtt URL        publish to an MQTT broker: mqtt://HOST[:PORT] (1883) or
                    mqtts://HOST[:PORT] (8883, the broker's certificate is
                    checked against the system's CA certificates or --mqtt-ca)
  --mqtt-user NAME  user name for the broker
  --mqtt-password-file FILE
                    the password is FILE's first line; FILE must not be
                    readable or writable by other users
  --mqtt-prefix P   first topic levels (default tavrel)
  --mqtt-line NAME  the line's topic level (default: FILE's name without .cfg)
  --mqtt-publish W  changes (a point's value when it changed) or every (each
                    time a response refreshes it); default changes
  --mqtt-frames F   on: every frame also goes to PREFIX/LINE/frames as the JSON
                    object --json writes (default off)
  --mqtt-queue N    messages held while the broker is slow or gone, 1 to
                    1000000 (default 10000); past that the oldest are dropped
  --mqtt-ca FILE    CA certificates (PEM) that sign the broker's certificate
  --mqtt-backoff MS first wait before reconnecting, doubled up to 60 s
                    (10 to 60000, default 1000)
  --metrics [ADDRESS:]PORT
                    serve Prometheus metrics at http://ADDRESS:PORT/metrics
                    (every address without ADDRESS; IPv6 in brackets): the
                    counts of frames, check errors, polls, answers,
                    exceptions and response times per device, labelled with
                    the line's name as --mqtt-line gives it
Values go retained to PREFIX/LINE/DEVICE/TYPE/POINT (TYPE: coil, discrete,
holding or input; POINT: Modbus address + 1) and are cleared (an empty
retained message) when their block expires; PREFIX/LINE/status is online,
or offline, and PREFIX/LINE/DEVICE/availability is online or offline.
With --profile, named values also go retained, as plain text,
to PREFIX/LINE/DEVICE/NAME (DEVICE: the profile's name of the device, else
its address), cleared the same way.
A summary of the settings goes to standard error at start. Each captured
frame is one line on standard output: "M " (master side) or "S " (slave
side), time, bytes, and " BAD-CRC" or " BAD-LRC" at the end when its check
failed; on a terminal master lines are blue unless NO_COLOR is set. Lines a
slow reader cannot take are dropped, and "! N lines not printed" follows
once output moves again; a replay at --speed max waits for the reader
instead and drops none. kill -USR1 prints the statistics and the table of
devices (polls, answers, exceptions, no answers, check errors, response
times); SIGINT or SIGTERM
stop, save the configuration and print the statistics.

Exit status:
  0  stopped by SIGINT or SIGTERM (headless), a replay's end, or the window
     was closed
  1  could not run: a serial port, the configuration file, or the system;
     or the configuration could not be saved (the reason is on standard error)
  2  bad command line
)";
    return text;
}
