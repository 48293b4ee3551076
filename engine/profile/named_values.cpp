/*
 * Keeps the words of the live blocks and computes named values from them. The constructor indexes
 * the profile's points by device and table; Refreshed stores a block's words and computes the
 * points that touch it, and Expired drops the words no block covers any more and reports the
 * points that lost one. m_blocks and the cover counts in m_words change together, or words would
 * outlive their blocks. ReadNamed reads one point straight from point blocks without this state,
 * and NamedLine and NamedJson print values.
 */
#include "named_values.h"

#include <algorithm>
#include <utility>

#include "frame_decode.h"

namespace profile {

namespace {

// The widest value reaches this far back from an address it covers.
constexpr int32_t kMaxReach = 3;

}  // namespace

NamedValues::NamedValues(std::shared_ptr<const Profile> profile) : m_profile(std::move(profile)) {
    // The index points into the profile, which m_profile keeps alive. Several points may share an
    // address, such as bits of one register, hence a multimap.
    for (const NamedDevice& device : m_profile->Devices())
        for (const NamedPoint& point : device.points)
            m_index[{device.device, static_cast<uint8_t>(point.table)}].emplace(
                point.address, Indexed{&device, &point});
}

template <typename Visit>
void NamedValues::Touching(uint8_t device, uint8_t pointType, int32_t first, int32_t end,
                           Visit visit) const {
    const auto table = m_index.find({device, pointType});
    if (table == m_index.end()) return;
    // A four-word value at 7 covers 7 to 10, so for a block starting at 10 the search begins at 7.
    for (auto it = table->second.lower_bound(first - kMaxReach);
         it != table->second.end() && it->first < end; ++it) {
        // For that same block a two-word value at 7 ends before 10 and is passed over.
        if (it->first + WordCount(it->second.point->type) <= first) continue;
        visit(it->second);
    }
}

bool NamedValues::Fresh(const Indexed& named) const {
    const uint8_t type = static_cast<uint8_t>(named.point->table);
    for (int i = 0; i < WordCount(named.point->type); ++i)
        if (m_words.count(WordKey(named.device->device, type, named.point->address + i)) == 0)
            return false;
    return true;
}

std::optional<PointValue> NamedValues::Compute(const Indexed& named) const {
    const uint8_t type = static_cast<uint8_t>(named.point->table);
    uint16_t words[4] = {};
    for (int i = 0; i < WordCount(named.point->type); ++i) {
        const auto word =
            m_words.find(WordKey(named.device->device, type, named.point->address + i));
        if (word == m_words.end()) return std::nullopt;
        words[i] = word->second.value;
    }
    return DecodePoint(*named.point, words);
}

void NamedValues::Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint,
                            const uint16_t* values, int32_t count,
                            std::vector<NamedValue>& carried) {
    if (count <= 0) return;
    // Block points count from 1, profile addresses from 0: point 101 is address 100.
    const int32_t first = firstPoint - 1;
    // A block that is already live must not raise the cover again, since a single expiry takes it
    // away however often it was refreshed.
    const bool known = !m_blocks.emplace(device, pointType, first, count).second;
    for (int32_t i = 0; i < count; ++i) {
        Word& word = m_words[WordKey(device, pointType, first + i)];
        word.value = values[i];
        if (!known) ++word.cover;
    }
    // Runs after the whole block is stored, so a multi-word value never mixes this block's new
    // words with its old ones.
    Touching(device, pointType, first, first + count, [&](const Indexed& named) {
        if (std::optional<PointValue> value = Compute(named))
            carried.push_back({named.device, named.point, std::move(*value)});
    });
}

void NamedValues::Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                          std::vector<NamedValue>& lost) {
    const int32_t first = firstPoint - 1;
    // A block that isn't live added nothing to the cover counts, so it must not lower them.
    if (m_blocks.erase({device, pointType, first, count}) == 0) return;
    // Gathered before the words go: afterwards Fresh could not tell a value just lost from one
    // that was never there.
    std::vector<Indexed> hadValue;
    Touching(device, pointType, first, first + count, [&](const Indexed& named) {
        if (Fresh(named)) hadValue.push_back(named);
    });
    for (int32_t i = 0; i < count; ++i) {
        const auto word = m_words.find(WordKey(device, pointType, first + i));
        // With blocks 0 to 9 and 5 to 14 live, expiry of the first removes words 0 to 4 and leaves
        // 5 to 9 with a cover of 1.
        if (word != m_words.end() && --word->second.cover <= 0) m_words.erase(word);
    }
    for (const Indexed& named : hadValue)
        if (!Fresh(named)) lost.push_back({named.device, named.point, {}});
}

void NamedValues::Current(std::vector<NamedValue>& values) const {
    for (const NamedDevice& device : m_profile->Devices())
        for (const NamedPoint& point : device.points)
            if (std::optional<PointValue> value = Compute({&device, &point}))
                values.push_back({&device, &point, std::move(*value)});
}

std::optional<NamedReading> ReadNamed(uint8_t device, const NamedPoint& point,
                                      const std::vector<std::unique_ptr<PointBlock>>& blocks,
                                      int64_t now) {
    uint16_t words[4] = {};
    int64_t oldest = now;
    for (int i = 0; i < WordCount(point.type); ++i) {
        // Points count from 1 in the database.
        const int32_t number = point.address + i + 1;
        const PointBlock* from = nullptr;
        for (const std::unique_ptr<PointBlock>& block : blocks) {
            if (block->m_device != device ||
                block->m_pointType != static_cast<uint8_t>(point.table))
                continue;
            const int32_t firstNumber = block->FirstPointNumber();
            // A block from 1 with 10 points holds 1 to 10; 11 is past it.
            if (number < firstNumber || number >= firstNumber + block->m_pointCount) continue;
            // Overlapping blocks hold the same latest words; the freshest says the age.
            if (from == nullptr || block->m_lastRefresh > from->m_lastRefresh) from = block.get();
        }
        // One word without a block is enough to give no reading.
        if (from == nullptr) return std::nullopt;
        words[i] = from->LoadValue(number - from->FirstPointNumber());
        oldest = std::min(oldest, from->m_lastRefresh);
    }
    return NamedReading{DecodePoint(point, words), std::max<int64_t>(now - oldest, 0)};
}

std::string NamedLine(const NamedValue& named) {
    std::string line =
        DeviceLabel(*named.device) + "." + named.point->name + " = " + named.value.text;
    if (!named.point->unit.empty()) line += " " + named.point->unit;
    return line;
}

std::string NamedJson(const std::vector<NamedValue>& named) {
    std::string out = "\"named\":[";
    for (size_t i = 0; i < named.size(); ++i) {
        if (i != 0) out += ',';
        out += "{\"device\":";
        AppendJsonString(out, DeviceLabel(*named[i].device));
        out += ",\"point\":";
        AppendJsonString(out, named[i].point->name);
        out += ",\"value\":";
        // Goes in unquoted, as it is JSON already: 23.4, true or null.
        out += named[i].value.json;
        out += ",\"unit\":";
        AppendJsonString(out, named[i].point->unit);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace profile
