// What the test slaves hold and the test masters poll, shared by the peers
// and the test so that every side agrees on one table.
#pragma once

#include <cstdint>

namespace e2e {

constexpr int kUnit = 17;
constexpr int kCoilAddress = 0, kCoilCount = 10;
constexpr int kInputBitAddress = 10, kInputBitCount = 12;
constexpr int kHoldingAddress = 100, kHoldingCount = 10;
constexpr int kInputRegAddress = 200, kInputRegCount = 5;

inline uint8_t CoilValue(int address) { return address % 3 == 0 ? 1 : 0; }
inline uint8_t InputBitValue(int address) { return static_cast<uint8_t>(address % 2); }
inline uint16_t HoldingValue(int address) { return static_cast<uint16_t>(1000 + address * 7); }
inline uint16_t InputRegValue(int address) { return static_cast<uint16_t>(0xA000 + address); }

}  // namespace e2e
