// Named values as blocks refresh and expire: fresh words only, values split
// across two blocks, and the texts of --decode and --json.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "named_values.h"

namespace {

using profile::NamedValue;
using profile::NamedValues;

// Tables are named by the function code that reads them: 3 for holding registers here, 1 for coils
// further down.
constexpr uint8_t kHolding = 3;

// Addresses in the profile are zero-based, while Refreshed and Expired take point numbers, one
// higher: energy at address 9 uses points 10 and 11. Device 2 has no name, so its number stands in
// for it in the texts.
std::shared_ptr<const profile::Profile> Line() {
    std::string error;
    auto p = profile::ParseProfile(R"(devices:
  - device: 1
    name: boiler
    points:
      - {name: flow, table: holding, address: 0, type: int16, scale: 0.1, unit: "°C"}
      - {name: energy, table: holding, address: 9, type: uint32, order: CDAB, unit: kWh}
      - {name: alarm, table: holding, address: 12, type: bool, bit: 3}
      - {name: pump, table: coil, address: 5}
  - device: 2
    points:
      - {name: speed, table: holding, address: 0}
)",
                                   "line.yaml", error);
    EXPECT_TRUE(p) << error;
    return std::make_shared<const profile::Profile>(std::move(*p));
}

std::vector<std::string> Lines(const std::vector<NamedValue>& values) {
    std::vector<std::string> lines;
    for (const NamedValue& v : values) lines.push_back(profile::NamedLine(v));
    return lines;
}

// Gives the bare point names without device or value, for tests that care only about which values
// were carried or lost.
std::vector<std::string> Names(const std::vector<NamedValue>& values) {
    std::vector<std::string> names;
    for (const NamedValue& v : values) names.push_back(v.point->name);
    return names;
}

TEST(NamedValues, ARefreshCarriesTheValuesInsideItsBlock) {
    NamedValues named(Line());
    std::vector<NamedValue> carried;
    const uint16_t words[] = {234, 1, 2, 3, 4, 5, 6, 7, 8, 0x86A0};  // points 1..10
    // Ten words from point 1 cover addresses 0 to 9. flow is 234 times 0.1, which is 23.4. Results
    // are appended to carried, so the caller clears it between steps.
    named.Refreshed(1, kHolding, 1, words, 10, carried);
    // energy needs address 10 as well: not yet.
    EXPECT_EQ(Lines(carried), std::vector<std::string>{"boiler.flow = 23.4 °C"});
    carried.clear();
    // Device 2's block of the same range carries only device 2's point.
    named.Refreshed(2, kHolding, 1, words, 1, carried);
    EXPECT_EQ(Lines(carried), std::vector<std::string>{"2.speed = 234"});
}

TEST(NamedValues, AValueSplitAcrossTwoBlocksNeedsBothFresh) {
    NamedValues named(Line());
    std::vector<NamedValue> carried, lost;
    const uint16_t first[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86A0};  // addresses 0..9
    // CDAB puts the low word first: 0x86A0 at address 9 and 0x0001 at address 10 make 0x000186A0,
    // which is 100000. At address 12, 0x0008 has bit 3 set, so alarm is 1.
    const uint16_t second[] = {0x0001, 0, 0x0008};                 // addresses 10..12
    named.Refreshed(1, kHolding, 1, first, 10, carried);
    carried.clear();
    // This block holds only the high word of energy; the low word comes from the block refreshed
    // before it.
    named.Refreshed(1, kHolding, 11, second, 3, carried);
    EXPECT_EQ(Lines(carried),
              (std::vector<std::string>{"boiler.energy = 100000 kWh", "boiler.alarm = 1"}));
    // The first block again: energy comes with it, from both.
    carried.clear();
    named.Refreshed(1, kHolding, 1, first, 10, carried);
    EXPECT_EQ(Names(carried), (std::vector<std::string>{"flow", "energy"}));
    // The second expires: energy and alarm are lost; flow is not touched.
    named.Expired(1, kHolding, 11, 3, lost);
    EXPECT_EQ(Names(lost), (std::vector<std::string>{"energy", "alarm"}));
    // The first refreshed alone computes energy no more.
    carried.clear();
    named.Refreshed(1, kHolding, 1, first, 10, carried);
    EXPECT_EQ(Names(carried), std::vector<std::string>{"flow"});
    // Expiring what is not live, twice, loses nothing.
    lost.clear();
    // This block was already removed above, so there is nothing left to lose a second time.
    named.Expired(1, kHolding, 11, 3, lost);
    EXPECT_TRUE(lost.empty());
}

TEST(NamedValues, AWordAnotherLiveBlockStillHoldsStaysFresh) {
    NamedValues named(Line());
    std::vector<NamedValue> carried, lost;
    const uint16_t words[] = {234, 7};
    named.Refreshed(1, kHolding, 1, words, 2, carried);  // addresses 0..1
    // A second block of a different length at the same start: address 0 now has two holders,
    // address 1 only one.
    named.Refreshed(1, kHolding, 1, words, 1, carried);  // address 0 alone
    // Address 1 loses its only holder, but no point lies there, and address 0 is still held by the
    // shorter block.
    named.Expired(1, kHolding, 1, 2, lost);
    EXPECT_TRUE(lost.empty());
    // The last holder of address 0 goes, and only now is flow reported lost.
    named.Expired(1, kHolding, 1, 1, lost);
    EXPECT_EQ(Names(lost), std::vector<std::string>{"flow"});
}

TEST(NamedValues, ReadFromThePointDatabaseWithTheAgeOfTheOldestWord) {
    const auto line = Line();
    std::vector<std::unique_ptr<PointBlock>> blocks;
    const auto add = [&](uint16_t firstPoint, std::vector<uint16_t> values, int64_t refreshed) {
        auto block = std::make_unique<PointBlock>(1, kHolding, firstPoint,
                                                  static_cast<int32_t>(values.size()));
        // A failed ASSERT here leaves only the lambda, so the block is not added but the test goes
        // on.
        ASSERT_TRUE(block->AllocateValues());
        for (size_t i = 0; i < values.size(); ++i)
            block->StoreValue(static_cast<int32_t>(i), values[i]);
        block->m_lastRefresh = refreshed;
        blocks.push_back(std::move(block));
    };
    const profile::NamedDevice& boiler = *line->Find(1);
    // Refreshed at 100 and read at 104, so flow is 4 seconds old.
    add(1, {234, 0, 0, 0, 0, 0, 0, 0, 0, 0x86A0}, 100);
    EXPECT_EQ(profile::ReadNamed(1, boiler.points[0], blocks, 104)->value.text, "23.4");
    EXPECT_EQ(profile::ReadNamed(1, boiler.points[0], blocks, 104)->ageSeconds, 4);
    EXPECT_FALSE(profile::ReadNamed(1, boiler.points[1], blocks, 104));  // half of it
    // The high word is 1 second old and the low word 4, so the combined value reports 4.
    add(11, {0x0001}, 103);
    const auto energy = profile::ReadNamed(1, boiler.points[1], blocks, 104);
    ASSERT_TRUE(energy);
    EXPECT_EQ(energy->value.text, "100000");
    EXPECT_EQ(energy->ageSeconds, 4);
    EXPECT_FALSE(profile::ReadNamed(2, boiler.points[0], blocks, 104));  // another device
}

TEST(NamedValues, JsonOfTheCarriedValues) {
    NamedValues named(Line());
    std::vector<NamedValue> carried;
    // As int16 this is 65302 - 65536 = -234, and so -23.4 for flow; speed reads the same word
    // unsigned as 65302.
    const uint16_t words[] = {0xFF16};
    named.Refreshed(1, kHolding, 1, words, 1, carried);
    named.Refreshed(2, kHolding, 1, words, 1, carried);
    const uint16_t bit[] = {1};
    // Function 1 and point 6 are the coil at address 5. carried is not cleared between the three
    // calls, so the JSON lists all three values in call order. The coil is true in JSON but 1 in
    // the text line.
    named.Refreshed(1, 1, 6, bit, 1, carried);
    EXPECT_EQ(profile::NamedJson(carried),
              "\"named\":[{\"device\":\"boiler\",\"point\":\"flow\",\"value\":-23.4,\"unit\":"
              "\"°C\"},{\"device\":\"2\",\"point\":\"speed\",\"value\":65302,\"unit\":\"\"},"
              "{\"device\":\"boiler\",\"point\":\"pump\",\"value\":true,\"unit\":\"\"}]");
    EXPECT_EQ(Lines(carried).back(), "boiler.pump = 1");
}

}  // namespace
