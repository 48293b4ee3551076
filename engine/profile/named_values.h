// Named values as the line refreshes and expires the point database's
// blocks: a value is computed only from fresh words, those of blocks that
// have not expired, and a value split across two blocks once both are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "point_block.h"
#include "point_value.h"
#include "profile.h"

namespace profile {

struct NamedValue {
    const NamedDevice* device = nullptr;  // into the profile, which outlives the value
    const NamedPoint* point = nullptr;
    PointValue value;
};

// The words of the live blocks, fed with what the engine's point observer
// sees, and the named values each refresh carries.
class NamedValues {
public:
    explicit NamedValues(std::shared_ptr<const Profile> profile);

    // A block of points (firstPoint counts from 1) was refreshed with these
    // values: appends every named value that touches the block and whose
    // words are all fresh now, in the profile's order.
    void Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint, const uint16_t* values,
                   int32_t count, std::vector<NamedValue>& carried);
    // The block expired: appends every named point that touches it and had
    // a value before, but now lacks a fresh word (another live block may
    // still cover it).
    void Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                 std::vector<NamedValue>& lost);
    // Appends every named value whose words are all fresh, in the profile's order.
    void Current(std::vector<NamedValue>& values) const;

private:
    using BlockKey = std::tuple<uint8_t, uint8_t, int32_t, int32_t>;  // device, type, first, count
    // device, type and address in one: (device << 40) | (type << 32) | address.
    static uint64_t WordKey(uint8_t device, uint8_t pointType, int32_t address) {
        return uint64_t{device} << 40 | uint64_t{pointType} << 32 | static_cast<uint32_t>(address);
    }
    struct Word {
        uint16_t value = 0;
        int32_t cover = 0;  // live blocks holding it
    };
    struct Indexed {
        const NamedDevice* device;
        const NamedPoint* point;
    };
    // The named points of device and type that touch addresses [first, end).
    template <typename Visit>
    void Touching(uint8_t device, uint8_t pointType, int32_t first, int32_t end, Visit visit) const;
    bool Fresh(const Indexed& named) const;
    std::optional<PointValue> Compute(const Indexed& named) const;

    std::shared_ptr<const Profile> m_profile;
    // Per device and type, the points by address (multi-word ones at their first).
    std::map<std::pair<uint8_t, uint8_t>, std::multimap<int32_t, Indexed>> m_index;
    std::set<BlockKey> m_blocks;
    std::unordered_map<uint64_t, Word> m_words;
};

// One named value of a device from the point database, and the age in
// seconds of its oldest word's block; nothing while a word isn't fresh.
struct NamedReading {
    PointValue value;
    int64_t ageSeconds = 0;
};
std::optional<NamedReading> ReadNamed(uint8_t device, const NamedPoint& point,
                                      const std::vector<std::unique_ptr<PointBlock>>& blocks,
                                      int64_t now);

// "boiler.flow_temperature = 23.4 °C" (no unit: no space after the value).
std::string NamedLine(const NamedValue& named);
// "named":[{"device":"boiler","point":"flow_temperature","value":23.4,"unit":"°C"}],
// a device without a name as its number in a string; "unit" "" when there is none.
std::string NamedJson(const std::vector<NamedValue>& named);

}  // namespace profile
