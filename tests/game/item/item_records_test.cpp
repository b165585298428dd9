// The item locator index against a plain map: inserts, replacements and
// removals (which shift later entries back into the gap) in any order, and
// growth of the shards' tables, leave every id findable exactly when the map
// has it.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "game/item/item_records.h"

namespace tamrik {
namespace {

// Walks through the basic contract: an overwrite keeps the size at 2, a second removal of the same
// id reports false, and clear leaves the index usable again.
TEST(ItemLocatorIndex, FindsWhatWasSetAndNothingElse) {
    ItemLocatorIndex index;
    EXPECT_FALSE(index.find(item_id{1}));
    index.set(item_id{1}, ItemLocator{chunk_group_id{3}, 12});
    index.set(item_id{2}, ItemLocator{chunk_group_id{8}, 0});
    EXPECT_EQ(index.find(item_id{1}), (ItemLocator{chunk_group_id{3}, 12}));
    EXPECT_EQ(index.find(item_id{2}), (ItemLocator{chunk_group_id{8}, 0}));
    index.set(item_id{1}, ItemLocator{chunk_group_id{4}, 7});
    EXPECT_EQ(index.find(item_id{1}), (ItemLocator{chunk_group_id{4}, 7}));
    EXPECT_EQ(index.size(), 2);
    EXPECT_TRUE(index.remove(item_id{1}));
    EXPECT_FALSE(index.remove(item_id{1}));
    EXPECT_FALSE(index.find(item_id{1}));
    EXPECT_EQ(index.size(), 1);
    // No stack carries id 0 or a negative index.
    index.set(item_id{}, ItemLocator{chunk_group_id{1}, 1});
    index.set(item_id{9}, ItemLocator{chunk_group_id{1}, -1});
    EXPECT_FALSE(index.find(item_id{}));
    EXPECT_FALSE(index.find(item_id{9}));
    // Still 1: neither refused entry was stored, and only id 2 remains.
    EXPECT_EQ(index.size(), 1);
    index.clear();
    EXPECT_EQ(index.size(), 0);
    EXPECT_FALSE(index.find(item_id{2}));
    index.set(item_id{2}, ItemLocator{chunk_group_id{1}, 5});
    EXPECT_EQ(index.find(item_id{2}), (ItemLocator{chunk_group_id{1}, 5}));
}

// Two draws in three set an id and one removes it; each removal's result must match whether the
// map held the id. Every 997 operations all 5000 ids are checked both ways, so a removal that
// loses a later entry in its run shows up as a missing id.
TEST(ItemLocatorIndex, AgreesWithAMapThroughRandomChanges) {
    constexpr int OPERATIONS = 200000;
    // Few enough ids that removals often hit entries inside probe runs.
    constexpr u64 ID_RANGE = 5000;
    ItemLocatorIndex index;
    std::unordered_map<u64, ItemLocator> model;
    std::mt19937_64 random(20240611);
    for (int op = 0; op < OPERATIONS; ++op) {
        const u64 id = 1 + random() % ID_RANGE;
        if (random() % 3 == 0) {
            EXPECT_EQ(index.remove(item_id{id}), model.erase(id) == 1);
        } else {
            // Indices 0 to 99999 are never negative, so every set here is stored.
            const ItemLocator locator{chunk_group_id{1 + random() % 8}, static_cast<s64>(random() % 100000)};
            index.set(item_id{id}, locator);
            model[id] = locator;
        }
        if (op % 997 == 0) {
            for (u64 probe = 1; probe <= ID_RANGE; ++probe) {
                const auto found = model.find(probe);
                const std::optional<ItemLocator> answer = index.find(item_id{probe});
                ASSERT_EQ(answer.has_value(), found != model.end()) << "id " << probe << " after " << op;
                if (answer) {
                    ASSERT_EQ(*answer, found->second) << "id " << probe;
                }
            }
            ASSERT_EQ(index.size(), static_cast<s64>(model.size()));
        }
    }
}

// 100000 entries force the shards' tables to grow. id * 1000003 reaches about 1.0e11 at the top,
// beyond 32 bits, so a truncated index shows as a mismatch.
TEST(ItemLocatorIndex, LargeIndicesAndManyEntriesSurviveGrowth) {
    constexpr u64 ENTRIES = 100000;
    ItemLocatorIndex index;
    for (u64 id = 1; id <= ENTRIES; ++id) {
        index.set(item_id{id}, ItemLocator{chunk_group_id{id % 8 + 1}, static_cast<s64>(id * 1000003)});
    }
    EXPECT_EQ(index.size(), static_cast<s64>(ENTRIES));
    for (u64 id = 1; id <= ENTRIES; ++id) {
        ASSERT_EQ(index.find(item_id{id}), (ItemLocator{chunk_group_id{id % 8 + 1}, static_cast<s64>(id * 1000003)}));
    }
}

}  // namespace
}  // namespace tamrik
