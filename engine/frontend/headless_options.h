// The headless monitor's command line: the configuration file and the
// options that set its fields for the run. Pure: no file is touched here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics_server.h"
#include "mqtt_publish.h"
#include "tavrel_doc.h"

// Exit status of the program.
constexpr int kExitStopped = 0;    // stopped by SIGINT/SIGTERM, or the window closed
constexpr int kExitCannotRun = 1;  // ports, configuration file or system
constexpr int kExitUsage = 2;      // bad command line

// Ranges of the options, also named by their error messages.
constexpr int32_t kOptionPortMin = 1, kOptionPortMax = 255;
constexpr uint32_t kOptionBaudMin = 300, kOptionBaudMax = 115200;
constexpr int32_t kOptionTcpPortMin = 1, kOptionTcpPortMax = 65535;
// The stale-data timer dialog's range.
constexpr int32_t kOptionStaleMin = 1, kOptionStaleMax = 1000;
constexpr uint32_t kOptionAnswerTimeoutMax = 60000;

struct HeadlessOptions {
    bool help = false;
    bool version = false;
    std::optional<std::string> file;  // the configuration file; none: tavrel.cfg
    std::optional<int32_t> masterPort, slavePort;
    std::optional<uint32_t> baud;
    std::optional<uint8_t> dataBits, parity, stopBits;  // parity, stopBits: SerialSettings codes
    std::optional<int32_t> rtsCtsFlow, dtrDsrFlow;      // set together by --handshake
    std::optional<int32_t> mode;                        // MODE_RTU or MODE_ASCII
    std::optional<uint16_t> tcpPort;
    std::optional<int32_t> staleSeconds;
    // For this run only, never saved: recording the line, and replaying a recording.
    std::optional<std::string> capture;       // --capture FILE.pcapng
    std::optional<uint64_t> captureBytes;     // --capture-size MB, in bytes
    std::optional<uint32_t> captureFiles;     // --capture-files N
    std::optional<std::string> replay;        // --replay FILE.pcapng
    std::optional<int> replaySpeed;           // --speed: 1, 10, or 0 for max
    bool decode = false;                      // --decode: the decoded text after each line
    bool json = false;                        // --json: one JSON object per frame instead of lines
    bool serve = false;                       // --serve: a replay's values served after its end
    bool quiet = false;                       // --quiet: nothing per frame; not with those two
    std::optional<uint32_t> answerTimeoutMs;  // --answer-timeout MS (0: the next poll only)
    std::optional<uint32_t> offlinePolls;     // --offline-polls N
    std::optional<std::string> profile;       // --profile FILE: named points, for this run only
    // Publishing to an MQTT broker, for this run only, never saved.
    std::optional<mqtt::BrokerAddress> mqttBroker;  // --mqtt URL
    std::optional<std::string> mqttUser;
    std::optional<std::string> mqttPasswordFile;  // the password itself never stands here
    std::optional<std::string> mqttPrefix;        // default mqtt::kDefaultPrefix
    std::optional<std::string> mqttLine;          // default: the configuration file's name
    std::optional<bool> mqttEveryTime;            // --mqtt-publish every (default: changes)
    std::optional<bool> mqttFrames;               // --mqtt-frames on|off (default off)
    std::optional<size_t> mqttQueue;              // --mqtt-queue N
    std::optional<std::string> mqttCaFile;        // --mqtt-ca FILE, mqtts only
    std::optional<uint32_t> mqttBackoffMs;        // --mqtt-backoff MS, the first wait
    // Prometheus metrics, for this run only.
    std::optional<metrics::ListenAddress> metrics;  // --metrics [ADDRESS:]PORT
};

struct ParsedOptions {
    HeadlessOptions options;
    std::string error;  // empty when the command line is good
};

// args: what follows --headless. Accepts "--name value" and "--name=value",
// options and FILE in any order.
ParsedOptions ParseHeadlessOptions(const std::vector<std::string>& args);

// Sets the given fields of the settings (a document's, for one). On error
// (both sides on one port) returns the message and leaves them as they were.
std::string ApplyHeadlessOptions(const HeadlessOptions& options, DocumentSettings& settings);

// The line's topic level (and the metrics' line label): --mqtt-line, else the configuration file's
// name without its folder and ".cfg" (tavrel.cfg gives "tavrel"), made safe.
std::string MqttLineName(const HeadlessOptions& options);

// The --help text for the program (window and headless); without the
// window, for the build that only monitors.
std::string UsageText(const std::string& program, bool window = true);

// "none", "odd", ... for a parity code; "1", "1.5", "2" for a stop-bits code.
std::string ParityName(uint8_t parity);
std::string StopBitsName(uint8_t stopBits);
std::string HandshakeName(const SerialSettings& serial);
