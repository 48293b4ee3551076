/*
 * Decodes a point's registers into a number, a text and a JSON value. DecodePoint has
 * AssembleWords join the words into one bit pattern, reads it as the point's type, applies scale
 * and offset, and passes the printed text to Finish, which parses the number back from it so that
 * both agree. A bool skips Finish and sets its three forms itself.
 */
#include "point_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace profile {

namespace {

// Past this many decimals a scaled integer is printed in its shortest form.
constexpr int kMaxDecimals = 15;

template <typename T>
std::string Shortest(T value) {
    // Finish compares with "NaN" and "inf" letter by letter, so a change of spelling must be made
    // there too.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    // Prints at T's own precision: the float nearest 0.1 gives "0.1", while the same value as a
    // double would give "0.10000000149011612".
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Decimals of x's shortest fixed-point form; kMaxDecimals + 1 when it needs more.
int Decimals(double x) {
    if (x == std::trunc(x) && std::fabs(x) < 1e15) return 0;
    // Fixed notation can run long: 1e-300 has 300 decimals.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
    if (result.ec != std::errc()) return kMaxDecimals + 1;
    const std::string_view fixed(text, static_cast<size_t>(result.ptr - text));
    const size_t point = fixed.find('.');
    return point == std::string_view::npos ? 0 : static_cast<int>(fixed.size() - point - 1);
}

// An integer scaled: it has no more decimals than scale and offset together
// give it, so rounding to those undoes the binary error (23.400000000000002).
std::string ScaledText(double value, double scale, double offset) {
    // Scale 0.1 with offset 0.25 needs two decimals, so raw 234 becomes "23.65".
    const int decimals = std::max(Decimals(scale), Decimals(offset));
    if (!std::isfinite(value) || decimals > kMaxDecimals || std::fabs(value) >= 1e15)
        return Shortest(value);
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    std::string s(text, result.ptr);
    // Without this guard a whole "100" would be stripped to "1". With decimals, "23.50" becomes
    // "23.5" and "20.0" becomes "20".
    if (decimals > 0) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // Raw -3 with scale 0.1 and offset 0.3 leaves a tiny negative remainder that rounds to "-0.0"
    // and is stripped to "-0".
    if (s == "-0") s = "0";  // an integer has no negative zero
    return s;
}

template <typename T>
T FromBits(uint64_t bits) {
    T value;
    if constexpr (sizeof(T) == 4) {
        // AssembleWords leaves a two-word value in the low 32 bits, so those are cut out before
        // the copy.
        const uint32_t low = static_cast<uint32_t>(bits);
        std::memcpy(&value, &low, sizeof value);
    } else {
        std::memcpy(&value, &bits, sizeof value);
    }
    return value;
}

PointValue Finish(std::string text, bool finite) {
    PointValue v;
    if (finite)
        std::from_chars(text.data(), text.data() + text.size(), v.number);
    else
        v.number = text == "NaN" ? std::nan("") : text == "inf" ? HUGE_VAL : -HUGE_VAL;
    v.json = finite ? text : "null";
    // Moved last, because number and json are both taken from text.
    v.text = std::move(text);
    return v;
}

}  // namespace

std::string ShortestText(double value) { return Shortest(value); }
std::string ShortestText(float value) { return Shortest(value); }

// The float32 1.0 is 3F80 0000 in hex: it arrives as 3F80 0000 for ABCD, 0000 3F80 for CDAB, 803F
// 0000 for BADC and 0000 803F for DCBA.
uint64_t AssembleWords(const uint16_t* words, int count, WordOrder order) {
    const bool reverseWords = order == WordOrder::CDAB || order == WordOrder::DCBA;
    const bool swapBytes = order == WordOrder::BADC || order == WordOrder::DCBA;
    uint64_t bits = 0;
    for (int i = 0; i < count; ++i) {
        uint16_t w = words[reverseWords ? count - 1 - i : i];
        if (swapBytes) w = static_cast<uint16_t>((w << 8) | (w >> 8));
        bits = (bits << 16) | w;
    }
    return bits;
}

PointValue DecodePoint(const NamedPoint& point, const uint16_t* words) {
    const uint64_t bits = AssembleWords(words, WordCount(point.type), point.order);
    // Plain integers skip the double, which is exact only up to 2^53: 9007199254740993 would come
    // out as 9007199254740992.
    const bool plain = point.scale == 1 && point.offset == 0;
    int64_t whole = 0;
    switch (point.type) {
        case ValueType::Bool: {
            const bool on = point.bit >= 0 ? ((words[0] >> point.bit) & 1u) != 0 : words[0] != 0;
            PointValue v;
            v.number = on ? 1 : 0;
            v.text = on ? "1" : "0";
            v.json = on ? "true" : "false";
            return v;
        }
        case ValueType::Float32: {
            const float raw = FromBits<float>(bits);
            const float value =
                plain ? raw
                      : static_cast<float>(static_cast<double>(raw) * point.scale + point.offset);
            return Finish(Shortest(value), std::isfinite(value));
        }
        case ValueType::Float64: {
            const double raw = FromBits<double>(bits);
            const double value = plain ? raw : raw * point.scale + point.offset;
            return Finish(Shortest(value), std::isfinite(value));
        }
        // Kept apart from the other integers because whole is signed and would turn values from
        // 2^63 up negative.
        case ValueType::Uint64: {
            if (plain) return Finish(std::to_string(bits), true);
            const double value = static_cast<double>(bits) * point.scale + point.offset;
            return Finish(ScaledText(value, point.scale, point.offset), std::isfinite(value));
        }
        case ValueType::Uint16:
        case ValueType::Uint32: whole = static_cast<int64_t>(bits); break;
        // The cast brings the sign back: FFEF in hex is 65519 unsigned and -17 here.
        case ValueType::Int16: whole = static_cast<int16_t>(bits); break;
        case ValueType::Int32: whole = static_cast<int32_t>(bits); break;
        case ValueType::Int64: whole = static_cast<int64_t>(bits); break;
    }
    if (plain) return Finish(std::to_string(whole), true);
    const double value = static_cast<double>(whole) * point.scale + point.offset;
    const std::string text = ScaledText(value, point.scale, point.offset);
    return Finish(text, std::isfinite(value));
}

}  // namespace profile
