// A named point's value from its registers: pure functions over words.
#pragma once

#include <cstdint>
#include <string>

#include "profile.h"

namespace profile {

struct PointValue {
    double number = 0;  // what text reads back as (a bool: 0 or 1)
    std::string text;   // "23.4", "-17", "1", "NaN", "inf", "-inf"
    std::string json;   // the JSON value: a number, true or false; null for NaN and infinities
};

// The raw bits of a 1-, 2- or 4-word value put in order: words as the
// registers carry them, count = WordCount(type). A 16-bit value is its word.
uint64_t AssembleWords(const uint16_t* words, int count, WordOrder order);

// The point's value from its WordCount(type) words: raw * scale + offset,
// and a bool of a register its bit (or the word not 0). Text is the shortest
// that reads back the same: integers exactly while scale and offset leave
// them whole (64-bit ones too), a scaled integer with the decimals scale and
// offset give it (234 * 0.1 is "23.4"), a float32 at float precision.
PointValue DecodePoint(const NamedPoint& point, const uint16_t* words);

// Shortest text of a double and of a float that reads back the same; "NaN",
// "inf" and "-inf" for those.
std::string ShortestText(double value);
std::string ShortestText(float value);

}  // namespace profile
