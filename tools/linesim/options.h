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
    // One tap carrying both directions, as an RS-485 bus does, instead of two.
    std::optional<int> busTap;
    // Poll end to response start; unset: the player's own, the relay none.
    std::optional<int64_t> turnaroundNs;
    // Each frame's start on the taps, one line each: "M|S <monotonic ns>".
    std::string record;
    // Each tap hands on its bytes at the ticks of a latency timer of this
    // period, as a USB adapter does; the taps' phases follow --seed.
    int64_t tapLatencyNs = 0;
    // The slaves' tap a fixed time behind the master's, as a slower adapter.
    int64_t slaveTapLagNs = 0;
    // Two noise bytes on the taps this many characters after each answer.
    std::optional<int> noiseAfterChars;
};

extern const char* const kUsage;

// nullopt with a reason in *error when the line is not acceptable.
// Only parses; whether DIR exists is checked by the caller.
std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error);

}  // namespace linesim
