// The command line of linesim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line.h"

namespace linesim {

enum class Command { Relay, Play };

struct Options {
    Command command = Command::Relay;
    std::string dir;
    LineSettings line;
    Mode mode = Mode::Rtu;
    int masterTap = 1;
    int slaveTap = 2;
    uint64_t seed = 1;
    std::optional<double> durationSeconds;
    std::string configOut;
    uint16_t tcpPort = 0;
};

extern const char* const kUsage;

// nullopt with a reason in *error when the line is not acceptable.
// Only parses; whether DIR exists is checked by the caller.
std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error);

}  // namespace linesim
