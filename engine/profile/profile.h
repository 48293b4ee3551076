// A line's profile: names, types, scaling and units for the registers and
// bits of its devices, read from a YAML file. Loading checks everything a
// run relies on (names safe as topic levels, values inside the address
// space, no two multi-word values sharing a register), so that the decoding
// and publishing never meet a point they can't handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

// The point types of the point database: the read function codes.
enum class Table : uint8_t { Coil = 1, Discrete = 2, Holding = 3, Input = 4 };

enum class ValueType : uint8_t {
    Bool,
    Uint16,
    Int16,
    Uint32,
    Int32,
    Float32,
    Uint64,
    Int64,
    Float64
};

// The order of the bytes of a 32- or 64-bit value as the registers carry
// them, A being the most significant byte: ABCD big-endian, CDAB the words
// swapped, BADC the bytes of each word swapped, DCBA little-endian. For 64
// bits the same rule runs over four words (CDAB: the lowest word first).
enum class WordOrder : uint8_t { ABCD, CDAB, BADC, DCBA };

// Registers one value takes: 1, 2 or 4.
int WordCount(ValueType type);
std::string_view TableName(Table table);  // "coil", "discrete", "holding", "input"

struct NamedPoint {
    std::string name;
    Table table = Table::Holding;
    uint16_t address = 0;  // Modbus address; the point number is address + 1
    ValueType type = ValueType::Uint16;
    WordOrder order = WordOrder::ABCD;
    double scale = 1;
    double offset = 0;
    int bit = -1;  // a bool's bit of a register, 0 = least significant; -1: the whole word
    std::string unit;
};

struct NamedDevice {
    uint8_t device = 0;  // 1..247
    std::string name;    // empty: the profile names none
    std::vector<NamedPoint> points;
};

class Profile {
public:
    Profile() = default;
    explicit Profile(std::vector<NamedDevice> devices) : m_devices(std::move(devices)) {}

    const std::vector<NamedDevice>& Devices() const { return m_devices; }
    // The device's entry; nullptr when the profile has none.
    const NamedDevice* Find(uint8_t device) const;
    // The device's name; empty when the profile names none.
    std::string DeviceName(uint8_t device) const;
    size_t PointCount() const;

private:
    std::vector<NamedDevice> m_devices;
};

// The device's level in output and topics: its name, else its number.
std::string DeviceLabel(const NamedDevice& device);

// Reads a profile from YAML text. fileName goes into the errors, which read
// "FILE:LINE:COL: what is wrong" (1-based); nothing on error.
std::optional<Profile> ParseProfile(std::string_view text, const std::string& fileName,
                                    std::string& error);
// Reads the file at path; an unreadable file is "FILE: reason".
std::optional<Profile> LoadProfile(const std::string& path, std::string& error);

}  // namespace profile
