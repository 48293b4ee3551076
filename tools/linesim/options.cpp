#include "options.h"

#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

namespace linesim {

const char* const kUsage =
    "usage: linesim relay --dir DIR --baud B [--parity N|E|O] [--data 7|8] [--stop 1|2]"
    " [--master-tap 1] [--slave-tap 2] [--bus-tap N] [--turnaround MS] [--record FILE]"
    " [--tap-latency MS] [--slave-tap-lag MS] [--noise-after CHARS] [--seed N]\n"
    "       linesim play --dir DIR --baud B --mode rtu|ascii [--parity N|E|O] [--data 7|8]"
    " [--stop 1|2] [--master-tap 1] [--slave-tap 2] [--seed N] [--duration SECONDS]"
    " [--config-out FILE --tcp-port P] [--bus-tap N] [--turnaround MS] [--record FILE]"
    " [--tap-latency MS] [--slave-tap-lag MS] [--noise-after CHARS]\n"
    "  --bus-tap N: one tap COM<N> hearing both directions (an RS-485 bus) instead of two;\n"
    "  --turnaround MS: 0 to 50 ms from a poll's end to the response's start;\n"
    "  --record FILE: each frame's start on the taps, \"M|S <monotonic ns>\" a line\n"
    "  --tap-latency MS: 0 to 100 ms; each tap hands on its bytes at the ticks of its own\n"
    "    latency timer, as a USB adapter does; the taps' phases follow --seed;\n"
    "  --slave-tap-lag MS: 0 to 100 ms; the slaves' tap that much behind the master's;\n"
    "  --noise-after CHARS: 1 to 100; two noise bytes on the taps (not to the programs)\n"
    "    CHARS character times after each answer's last byte\n";

namespace {

// Milliseconds from 0 to `max`, fractions allowed, as nanoseconds.
bool ParseMs(std::string_view text, double max, int64_t* ns) {
    double ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size() || !(ms >= 0 && ms <= max))
        return false;
    *ns = static_cast<int64_t>(ms * 1e6);
    return true;
}

template <typename T>
bool ParseInt(std::string_view text, T min, T max, T* out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return false;
    *out = value;
    return true;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Options> {
        *error = std::move(why);
        return std::nullopt;
    };
    if (argc < 2) return fail("no command");
    Options o;
    const std::string_view command = argv[1];
    if (command == "relay")
        o.command = Command::Relay;
    else if (command == "play")
        o.command = Command::Play;
    else
        return fail("unknown command " + std::string(command));

    static const std::set<std::string_view> kCommon = {
        "--dir",         "--baud",          "--parity",      "--data",       "--stop",
        "--master-tap",  "--slave-tap",     "--bus-tap",     "--turnaround", "--record",
        "--tap-latency", "--slave-tap-lag", "--noise-after", "--seed"};
    static const std::set<std::string_view> kPlayOnly = {"--mode", "--duration", "--config-out",
                                                         "--tcp-port"};
    std::set<std::string_view> seen;
    for (int i = 2; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (!kCommon.count(name) && !(o.command == Command::Play && kPlayOnly.count(name)))
            return fail("unknown option " + std::string(name));
        if (!seen.insert(name).second) return fail("option given twice: " + std::string(name));
        if (i + 1 >= argc) return fail("missing value for " + std::string(name));
        const std::string_view value = argv[i + 1];
        bool ok = true;
        if (name == "--dir") {
            o.dir = value;
            ok = !value.empty();
        } else if (name == "--baud") {
            ok = ParseInt<uint32_t>(value, 50, 4'000'000, &o.line.baud);
        } else if (name == "--parity") {
            if (value == "N")
                o.line.parity = Parity::None;
            else if (value == "E")
                o.line.parity = Parity::Even;
            else if (value == "O")
                o.line.parity = Parity::Odd;
            else
                ok = false;
        } else if (name == "--data") {
            ok = ParseInt(value, 7, 8, &o.line.dataBits);
        } else if (name == "--stop") {
            ok = ParseInt(value, 1, 2, &o.line.stopBits);
        } else if (name == "--master-tap") {
            ok = ParseInt(value, 1, 255, &o.masterTap);
        } else if (name == "--slave-tap") {
            ok = ParseInt(value, 1, 255, &o.slaveTap);
        } else if (name == "--bus-tap") {
            int tap = 0;
            ok = ParseInt(value, 1, 255, &tap);
            o.busTap = tap;
        } else if (name == "--turnaround") {
            double ms = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            ok = ec == std::errc{} && end == value.data() + value.size() && ms >= 0 && ms <= 50;
            o.turnaroundNs = static_cast<int64_t>(ms * 1e6);
        } else if (name == "--tap-latency") {
            ok = ParseMs(value, 100, &o.tapLatencyNs);
        } else if (name == "--slave-tap-lag") {
            ok = ParseMs(value, 100, &o.slaveTapLagNs);
        } else if (name == "--noise-after") {
            int chars = 0;
            ok = ParseInt(value, 1, 100, &chars);
            o.noiseAfterChars = chars;
        } else if (name == "--record") {
            o.record = value;
            ok = !value.empty();
        } else if (name == "--mode") {
            if (value == "rtu")
                o.mode = Mode::Rtu;
            else if (value == "ascii")
                o.mode = Mode::Ascii;
            else
                ok = false;
        } else if (name == "--seed") {
            ok = ParseInt<uint64_t>(value, 0, UINT64_MAX, &o.seed);
        } else if (name == "--duration") {
            double seconds = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            ok = ec == std::errc{} && end == value.data() + value.size() && seconds > 0 &&
                 seconds < 1e7;
            o.durationSeconds = seconds;
        } else if (name == "--config-out") {
            o.configOut = value;
            ok = !value.empty();
        } else if (name == "--tcp-port") {
            ok = ParseInt<uint16_t>(value, 1, 65535, &o.tcpPort);
        }
        if (!ok) return fail("bad value for " + std::string(name) + ": " + std::string(value));
    }
    if (o.dir.empty()) return fail("--dir is required");
    if (!seen.count("--baud")) return fail("--baud is required");
    if (o.command == Command::Play && !seen.count("--mode")) return fail("--mode is required");
    if (o.masterTap == o.slaveTap) return fail("the two taps need different numbers");
    if (o.busTap && (seen.count("--master-tap") || seen.count("--slave-tap")))
        return fail("--bus-tap replaces --master-tap and --slave-tap");
    if (o.busTap && seen.count("--slave-tap-lag")) return fail("--slave-tap-lag needs two taps");
    if (seen.count("--config-out") != seen.count("--tcp-port"))
        return fail("--config-out and --tcp-port go together");
    return o;
}

}  // namespace linesim
