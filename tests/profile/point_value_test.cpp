// Values from words, against vectors computed independently (Python's
// struct module packed each value big-endian, then the words were put in
// each order by hand).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "point_value.h"

namespace {

using profile::DecodePoint;
using profile::NamedPoint;
using profile::ValueType;
using profile::WordOrder;

struct Case {
    ValueType type;
    WordOrder order;
    std::vector<uint16_t> words;
    const char* text;
    const char* json = nullptr;  // nullptr: the text
    double scale = 1;
    double offset = 0;
    int bit = -1;
};

const Case kCases[] = {
    // Every 32- and 64-bit type in every order.
    {ValueType::Uint32, WordOrder::ABCD, {0x1234, 0x5678}, "305419896"},
    {ValueType::Uint32, WordOrder::CDAB, {0x5678, 0x1234}, "305419896"},
    {ValueType::Uint32, WordOrder::BADC, {0x3412, 0x7856}, "305419896"},
    {ValueType::Uint32, WordOrder::DCBA, {0x7856, 0x3412}, "305419896"},
    {ValueType::Int32, WordOrder::ABCD, {0xF8A4, 0x32EB}, "-123456789"},
    {ValueType::Int32, WordOrder::CDAB, {0x32EB, 0xF8A4}, "-123456789"},
    {ValueType::Int32, WordOrder::BADC, {0xA4F8, 0xEB32}, "-123456789"},
    {ValueType::Int32, WordOrder::DCBA, {0xEB32, 0xA4F8}, "-123456789"},
    {ValueType::Float32, WordOrder::ABCD, {0x41BB, 0x3333}, "23.4"},
    {ValueType::Float32, WordOrder::CDAB, {0x3333, 0x41BB}, "23.4"},
    {ValueType::Float32, WordOrder::BADC, {0xBB41, 0x3333}, "23.4"},
    {ValueType::Float32, WordOrder::DCBA, {0x3333, 0xBB41}, "23.4"},
    {ValueType::Uint64, WordOrder::ABCD, {0x0123, 0x4567, 0x89AB, 0xCDEF}, "81985529216486895"},
    {ValueType::Uint64, WordOrder::CDAB, {0xCDEF, 0x89AB, 0x4567, 0x0123}, "81985529216486895"},
    {ValueType::Uint64, WordOrder::BADC, {0x2301, 0x6745, 0xAB89, 0xEFCD}, "81985529216486895"},
    {ValueType::Uint64, WordOrder::DCBA, {0xEFCD, 0xAB89, 0x6745, 0x2301}, "81985529216486895"},
    {ValueType::Int64, WordOrder::ABCD, {0xEEDD, 0xEF0B, 0x8216, 0x7EEB}, "-1234567890123456789"},
    {ValueType::Int64, WordOrder::CDAB, {0x7EEB, 0x8216, 0xEF0B, 0xEEDD}, "-1234567890123456789"},
    {ValueType::Int64, WordOrder::BADC, {0xDDEE, 0x0BEF, 0x1682, 0xEB7E}, "-1234567890123456789"},
    {ValueType::Int64, WordOrder::DCBA, {0xEB7E, 0x1682, 0x0BEF, 0xDDEE}, "-1234567890123456789"},
    {ValueType::Float64, WordOrder::ABCD, {0xFE41, 0xEB2D, 0x6600, 0x5835}, "-1.5e+300"},
    {ValueType::Float64, WordOrder::CDAB, {0x5835, 0x6600, 0xEB2D, 0xFE41}, "-1.5e+300"},
    {ValueType::Float64, WordOrder::BADC, {0x41FE, 0x2DEB, 0x0066, 0x3558}, "-1.5e+300"},
    {ValueType::Float64, WordOrder::DCBA, {0x3558, 0x0066, 0x2DEB, 0x41FE}, "-1.5e+300"},
    {ValueType::Uint64, WordOrder::ABCD, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615"},
    // 16 bits.
    {ValueType::Uint16, WordOrder::ABCD, {0xFFFF}, "65535"},
    {ValueType::Int16, WordOrder::ABCD, {0x8000}, "-32768"},
    {ValueType::Int16, WordOrder::ABCD, {0xFF16}, "-234"},
    // NaN, infinities and negative zero; JSON has no NaN or infinity: null.
    {ValueType::Float32, WordOrder::ABCD, {0x7FC0, 0x0000}, "NaN", "null"},
    {ValueType::Float32, WordOrder::ABCD, {0x7F80, 0x0000}, "inf", "null"},
    {ValueType::Float32, WordOrder::CDAB, {0x0000, 0xFF80}, "-inf", "null"},
    {ValueType::Float32, WordOrder::ABCD, {0x8000, 0x0000}, "-0"},
    {ValueType::Float64, WordOrder::ABCD, {0x7FF8, 0x0000, 0x0000, 0x0000}, "NaN", "null"},
    {ValueType::Float64, WordOrder::DCBA, {0x0000, 0x0000, 0x0000, 0xF0FF}, "-inf", "null"},
    {ValueType::Float64, WordOrder::ABCD, {0x8000, 0x0000, 0x0000, 0x0000}, "-0"},
    // Scale and offset: the decimals they give, no binary noise, no "-0" of an integer.
    {ValueType::Uint16, WordOrder::ABCD, {234}, "23.4", nullptr, 0.1},
    {ValueType::Int16, WordOrder::ABCD, {0xFF16}, "-23.4", nullptr, 0.1},
    {ValueType::Uint16, WordOrder::ABCD, {230}, "23", nullptr, 0.1},
    {ValueType::Int16, WordOrder::ABCD, {100}, "10", nullptr, 0.5, -40},
    {ValueType::Uint16, WordOrder::ABCD, {3}, "-39.85", nullptr, 0.05, -40},
    {ValueType::Uint16, WordOrder::ABCD, {1}, "0.001", nullptr, 0.001},
    {ValueType::Int16, WordOrder::ABCD, {0}, "0", nullptr, -1},
    {ValueType::Uint32, WordOrder::CDAB, {0x86A0, 0x0001}, "1000", nullptr, 0.01},
    {ValueType::Uint64, WordOrder::ABCD, {0, 0, 0, 100}, "10", nullptr, 0.1},
    {ValueType::Int64,
     WordOrder::ABCD,
     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE},
     "271.15",
     nullptr,
     1,
     273.15},
    {ValueType::Float32, WordOrder::ABCD, {0x41BB, 0x3333}, "234", nullptr, 10},
    {ValueType::Float32, WordOrder::ABCD, {0x41BB, 0x3333}, "-16.6", nullptr, 1, -40},
    {ValueType::Float32, WordOrder::ABCD, {0x7FC0, 0x0000}, "NaN", "null", 10, 1},
    {ValueType::Float64, WordOrder::ABCD, {0x4037, 0x6666, 0x6666, 0x6666}, "23.4"},
    // Bools: a coil's word, a register's bit, a register's word without one.
    {ValueType::Bool, WordOrder::ABCD, {1}, "1", "true"},
    {ValueType::Bool, WordOrder::ABCD, {0}, "0", "false"},
    {ValueType::Bool, WordOrder::ABCD, {0x0008}, "1", "true", 1, 0, 3},
    {ValueType::Bool, WordOrder::ABCD, {0xFFF7}, "0", "false", 1, 0, 3},
    {ValueType::Bool, WordOrder::ABCD, {0x8000}, "1", "true", 1, 0, 15},
    {ValueType::Bool, WordOrder::ABCD, {0x8000}, "0", "false", 1, 0, 0},
    {ValueType::Bool, WordOrder::ABCD, {0x0100}, "1", "true"},
};

TEST(PointValue, EveryTypeAndOrderMatchesTheIndependentVectors) {
    for (const Case& c : kCases) {
        NamedPoint point;
        point.type = c.type;
        point.order = c.order;
        point.scale = c.scale;
        point.offset = c.offset;
        point.bit = c.bit;
        ASSERT_EQ(c.words.size(), static_cast<size_t>(profile::WordCount(c.type)));
        const profile::PointValue v = DecodePoint(point, c.words.data());
        SCOPED_TRACE(c.text);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.json, c.json != nullptr ? c.json : c.text);
        if (v.text == "NaN") {
            EXPECT_TRUE(std::isnan(v.number));
        } else if (v.json != "true" && v.json != "false") {
            EXPECT_EQ(v.number, std::strtod(c.text, nullptr));
        }
    }
}

TEST(PointValue, NegativeZeroKeepsItsSignInTheNumber) {
    NamedPoint point;
    point.type = ValueType::Float32;
    const uint16_t words[] = {0x8000, 0x0000};
    EXPECT_TRUE(std::signbit(DecodePoint(point, words).number));
}

TEST(PointValue, ShortestTextReadsBackTheSame) {
    for (const double d : {0.1, 1.0 / 3, 1e-300, 123456789012345680.0, -2.5e-7}) {
        const std::string text = profile::ShortestText(d);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    }
    for (const float f : {0.1f, 23.4f, 1.0f / 3, 3.4e38f}) {
        const std::string text = profile::ShortestText(f);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
    EXPECT_EQ(profile::ShortestText(23.4f), "23.4");
}

}  // namespace
