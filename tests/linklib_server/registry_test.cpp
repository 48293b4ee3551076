/*
 * Checks the block registry against a deliberately simple model. The first tests pin down handle
 * allocation, removal and how oversized field values are cut down. The table-driven and random
 * tests then define the same blocks in a registry and in a plain vector, ask ReferenceLookup about
 * each point in turn, and require Read to agree both on success and on the values. The comparison
 * depends on blocks being defined in vector order in a fresh registry, because the earlier entry
 * answers where blocks overlap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "registry.h"

namespace {

// Handles start at 1, so 0 can report a full table. Handle 7 is freed before 5, yet 5 is handed
// out first, which shows that reuse follows the lowest number and not the order of removal.
TEST(Registry, HandsOutHandlesInOrderAndReusesTheLowestFree) {
    kx::Registry registry;
    uint16_t values[1] = {0};
    for (int32_t i = 1; i <= MAX_DATA_BLOCKS; ++i) {
        ASSERT_EQ(registry.Define(1, 3, i, 1, values), i);
    }
    EXPECT_EQ(registry.Define(1, 3, 1, 1, values), 0);

    EXPECT_TRUE(registry.Remove(7));
    EXPECT_TRUE(registry.Remove(5));
    EXPECT_EQ(registry.Define(1, 3, 1, 1, values), 5);
    EXPECT_EQ(registry.Define(1, 3, 1, 1, values), 7);
    EXPECT_EQ(registry.Define(1, 3, 1, 1, values), 0);
}

TEST(Registry, RemoveAcceptsOnlyHandlesInRange) {
    kx::Registry registry;
    for (int32_t handle : {0, 251, -1, 100000}) EXPECT_FALSE(registry.Remove(handle)) << handle;
    EXPECT_TRUE(registry.Remove(1));  // already free
    EXPECT_TRUE(registry.Remove(250));
}

// Define still returns handle 1 for type 0, but the entry counts as free: a read of type 0 fails
// and the next Define receives handle 1 again.
TEST(Registry, PointTypeZeroIsStoredAsFree) {
    kx::Registry registry;
    uint16_t values[4] = {1, 2, 3, 4};
    EXPECT_EQ(registry.Define(1, 0, 1, 4, values), 1);
    uint16_t out[1];
    EXPECT_FALSE(registry.Read(1, 0, 1, 1, out));
    EXPECT_EQ(registry.Define(1, 3, 1, 4, values), 1);
}

TEST(Registry, KeepsOnlyTheLowBitsOfEachField) {
    kx::Registry registry;
    uint16_t values[2] = {0xAAAA, 0xBBBB};
    // Device and type keep 8 bits, first point and count keep 16: 0x105 becomes 5, 0x203 becomes
    // 3, 0x10007 becomes 7 and 0x10002 becomes 2. The read below therefore uses the reduced
    // numbers.
    ASSERT_EQ(registry.Define(0x105, 0x203, 0x10007, 0x10002, values), 1);
    uint16_t out[2];
    ASSERT_TRUE(registry.Read(5, 3, 7, 2, out));
    EXPECT_EQ(out[1], 0xBBBB);
}

struct Block {
    int device, type, first, count;
};

// A point answered by the first entry in index order that covers it. Points
// run from 1 to 65536 (addresses 0 to 65535); a first point of 0 is 65536.
bool ReferenceLookup(const std::vector<Block>& blocks,
                     const std::vector<std::vector<uint16_t>>& arrays, int device, int type,
                     int32_t point, uint16_t* value) {
    // A requested point 0 is refused here, although a block whose first point is 0 starts at
    // 65536. The two zeros must not be treated alike.
    if (point < 1 || point > 65536) return false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.type == 0 || b.device != device || b.type != type) continue;
        // Both 0 and 65536 leave remainder 0 and are mapped to 65536, the one point that does not
        // fit in 16 bits.
        const int32_t first = b.first % 65536 == 0 ? 65536 : b.first % 65536;
        // With a count of 0 the upper bound is first - 1, so an empty block matches no point. A
        // block starting at 65530 with count 10 reaches 65539 on paper, but the check at the top
        // cuts it off at 65536.
        if (first <= point && point <= first + b.count - 1) {
            *value = arrays[i][static_cast<size_t>(point - first)];
            return true;
        }
    }
    return false;
}

TEST(Registry, ReadsWhatAScanPerPointWouldAnswer) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        int device, type;
        int32_t first;
        uint16_t count;
    };
    const std::vector<Case> cases = {
        {"adjacent blocks join", {{1, 3, 1, 10}, {1, 3, 11, 10}}, 1, 3, 5, 11},
        {"lower entry wins on overlap", {{1, 3, 5, 10}, {1, 3, 1, 20}}, 1, 3, 1, 20},
        {"point past the end", {{1, 3, 1, 10}}, 1, 3, 1, 11},
        {"empty block covers nothing", {{1, 3, 1, 0}}, 1, 3, 1, 1},
        {"other device", {{3, 3, 1, 10}}, 4, 3, 1, 1},
        {"other type", {{1, 3, 1, 10}}, 1, 4, 1, 1},
        {"no wrap inside a block", {{1, 3, 65530, 10}}, 1, 3, 65535, 3},
        {"block end past 65535", {{1, 3, 65530, 10}}, 1, 3, 65534, 2},
        {"block ends at the last point", {{1, 3, 65531, 6}}, 1, 3, 65531, 6},
        {"last point alone", {{1, 3, 65531, 6}}, 1, 3, 65536, 1},
        {"first point 0 is the last point", {{1, 3, 0, 1}}, 1, 3, 65536, 1},
        {"first point 65536 is the last point", {{1, 3, 65536, 1}}, 1, 3, 65536, 1},
        {"last point across two blocks", {{1, 3, 65531, 5}, {1, 3, 0, 1}}, 1, 3, 65531, 6},
        {"no point 0 before point 1", {{1, 3, 0, 1}, {1, 3, 1, 5}}, 1, 3, 0, 2},
        {"request past the last point", {{1, 3, 65531, 6}, {1, 3, 1, 5}}, 1, 3, 65535, 3},
        {"block past the last point", {{1, 3, 0, 3}}, 1, 3, 65536, 2},
        {"hole between blocks", {{1, 1, 1, 8}, {1, 1, 10, 8}}, 1, 1, 1, 17},
        {"bit limit", {{1, 1, 1, 1000}, {1, 1, 1001, 1000}}, 1, 1, 1, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx::Registry registry;
        std::vector<std::vector<uint16_t>> arrays;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // The extra element keeps the array non-empty, so data() has an element to point at
            // even for a block of count 0.
            arrays.emplace_back(c.blocks[i].count + 1);
            for (size_t k = 0; k < arrays.back().size(); ++k) {
                // The value encodes block and offset: the third value of block 1 is 1002. An
                // answer taken from the wrong overlapping block therefore shows up in the
                // comparison.
                arrays.back()[k] = static_cast<uint16_t>(i * 1000 + k);
            }
        }
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const Block& b = c.blocks[i];
            registry.Define(b.device, b.type, b.first, b.count, arrays[i].data());
        }
        std::vector<uint16_t> out(c.count), expected(c.count);
        // Starts as true, so a request for 0 points is expected to succeed. One uncovered point
        // makes the whole request fail.
        bool all = true;
        for (uint16_t j = 0; j < c.count; ++j) {
            all &= ReferenceLookup(c.blocks, arrays, c.device, c.type, c.first + j, &expected[j]);
        }
        const bool found =
            registry.Read(static_cast<uint8_t>(c.device), static_cast<uint8_t>(c.type), c.first,
                          c.count, out.data());
        EXPECT_EQ(found, all);
        // The output is compared only after a successful read; what a failed Read leaves in the
        // buffer is not checked.
        if (found && all) {
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(Registry, RandomLayoutsMatchTheScanPerPoint) {
    // The fixed seed gives the same layouts on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        kx::Registry registry;
        std::vector<Block> blocks;
        std::vector<std::vector<uint16_t>> arrays;
        const int blockCount = 1 + static_cast<int>(random() % MAX_DATA_BLOCKS);
        const int base = round % 3 == 0 ? 65400 : 0;  // some layouts straddle the wrap
        for (int i = 0; i < blockCount; ++i) {
            // Braces evaluate their items from left to right, which keeps the order of the random
            // draws fixed. With base 65400, first points run from 65400 to 65535 and then from 0
            // to 163.
            Block b{1 + static_cast<int>(random() % 2), 3 + static_cast<int>(random() % 2),
                    (base + static_cast<int>(random() % 300)) % 65536,
                    static_cast<int>(random() % 40)};
            blocks.push_back(b);
            arrays.emplace_back(b.count + 1);
            for (auto& v : arrays.back()) v = static_cast<uint16_t>(random());
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            registry.Define(blocks[i].device, blocks[i].type, blocks[i].first, blocks[i].count,
                            arrays[i].data());
        }
        for (int query = 0; query < 20; ++query) {
            // Points 1 to 65536, as a request's address + 1.
            const int32_t first = (base + static_cast<int>(random() % 320)) % 65536 + 1;
            const auto count = static_cast<uint16_t>(random() % 126);
            std::vector<uint16_t> out(count), expected(count);
            bool all = true;
            for (uint16_t j = 0; j < count; ++j) {
                // Queries ask only for device 1 and type 3, so blocks of device 2 or type 4 are
                // there to be skipped.
                all &= ReferenceLookup(blocks, arrays, 1, 3, first + j, &expected[j]);
            }
            ASSERT_EQ(registry.Read(1, 3, first, count, out.data()), all);
            if (all) {
                ASSERT_EQ(out, expected);
            }
        }
    }
}

// Two blocks cover the same points. The lower handle answers until it is removed, then the second
// block shows through, and after its removal the read fails.
TEST(Registry, RemovedBlockNoLongerAnswers) {
    kx::Registry registry;
    uint16_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    const int32_t first = registry.Define(1, 3, 1, 4, a);
    const int32_t second = registry.Define(1, 3, 1, 4, b);
    uint16_t out[4];
    ASSERT_TRUE(registry.Read(1, 3, 1, 4, out));
    EXPECT_EQ(out[0], 1);
    registry.Remove(first);
    ASSERT_TRUE(registry.Read(1, 3, 1, 4, out));
    EXPECT_EQ(out[0], 5);
    registry.Remove(second);
    EXPECT_FALSE(registry.Read(1, 3, 1, 4, out));
}

}  // namespace
