// The headless monitor's command line: the configuration file and the
// options that set its fields for the run. Pure: no file is touched here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrel_doc.h"

// Exit status of the program.
constexpr int EXIT_STOPPED = 0;     // stopped by SIGINT/SIGTERM, or the window closed
constexpr int EXIT_CANNOT_RUN = 1;  // ports, configuration file or system
constexpr int EXIT_USAGE = 2;       // bad command line

// Ranges of the options, also named by their error messages.
constexpr int32_t OPTION_PORT_MIN = 1, OPTION_PORT_MAX = 255;
constexpr uint32_t OPTION_BAUD_MIN = 300, OPTION_BAUD_MAX = 38400;
constexpr int32_t OPTION_TCP_PORT_MIN = 1, OPTION_TCP_PORT_MAX = 65535;
// The stale-data timer dialog's range.
constexpr int32_t OPTION_STALE_MIN = 1, OPTION_STALE_MAX = 1000;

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
};

struct ParsedOptions {
    HeadlessOptions options;
    std::string error;  // empty when the command line is good
};

// args: what follows --headless. Accepts "--name value" and "--name=value",
// options and FILE in any order.
ParsedOptions ParseHeadlessOptions(const std::vector<std::string>& args);

// Sets the given fields on doc. On error (both sides on one port) returns the
// message and leaves doc as it was.
std::string ApplyHeadlessOptions(const HeadlessOptions& options, CTavrelDoc& doc);

// The --help text for the program (window and headless).
std::string UsageText(const std::string& program);

// "none", "odd", ... for a parity code; "1", "1.5", "2" for a stop-bits code.
std::string ParityName(uint8_t parity);
std::string StopBitsName(uint8_t stopBits);
std::string HandshakeName(const SerialSettings& serial);
