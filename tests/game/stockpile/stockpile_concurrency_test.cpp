// Eight group threads move their stacks into one stockpile and one workshop
// (and some back out) at once, through the items module's transfers: the
// stockpile's slots, count and revision stay whole. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/threading.h"
#include "game/world/group_guard.h"
#include "game/workshop/workshops.h"
#include "stockpile_test_support.h"

namespace tamrik {
namespace {

// Each thread's stacks get their own column of the stockpile, so the width matches the number of
// stacks a thread moves; a thread's row is its group index minus one.
constexpr s64 STACKS_PER_THREAD = 24;
constexpr s64 STOCKPILE_WIDTH = STACKS_PER_THREAD;

TEST_F(StockpileTest, GroupThreadsFillOneStockpileAndOneWorkshopAtOnce) {
    make_a_chunk_in_every_group();
    // The end tile is exclusive, so the area is 24 columns by CHUNK_GROUP_COUNT rows: one tile for
    // every pair of thread and stack, and no two threads ever aim at the same tile.
    Stockpile* pile = create_stockpile_in_world(player_id{1}, tile_in_group(1, 2, 2),
                                                tile_in_group(1, 2 + STOCKPILE_WIDTH, 2 + CHUNK_GROUP_COUNT));
    ASSERT_NE(pile, nullptr);
    const stockpile_id pile_id = pile->id;
    const u64 revision_before = pile->revision;
    const BlockSpawnResult placed = spawn_workshop(player_id{1}, tile_in_group(2, 20, 20), WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(placed.ok);
    const block_id workshop_id = placed.id;

    // wrong counts any refused spawn, record or transfer; stored follows the stacks left in the
    // stockpile, so it can be checked against the slots afterwards.
    std::atomic<s64> wrong{0};
    std::atomic<s64> stored{0};
    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        threads.push_back(start_thread("mover", [&, g] {
            ChunkGroup& group = group_slot(g);
            group_guard_begin_run(group);
            for (s64 i = 0; i < STACKS_PER_THREAD; ++i) {
                OwnGroupUnit unit(group);
                const ItemSpawnResult log = spawn_log(tile_in_group(g, 3, 3), 1 + i, player_id{g});
                if (!log.ok) {
                    wrong.fetch_add(1);
                    continue;
                }
                if (!record_item_spawn_committed_change(log)) wrong.fetch_add(1);
                // Stacks whose i divides by three (0, 3, ..., 21, eight per thread) go to the
                // workshop instead and never touch the stockpile.
                if (i % 3 == 0) {
                    if (!transfer_item_between_owners(log.id, item_owner_workshop(workshop_id), tile_in_group(2, 20, 20))) {
                        wrong.fetch_add(1);
                    }
                    continue;
                }
                const world_tile tile = tile_in_group(1, 2 + i, 2 + static_cast<s64>(g) - 1);
                if (!transfer_item_between_owners(log.id, stockpile_item_owner(pile_id), tile)) {
                    wrong.fetch_add(1);
                    continue;
                }
                stored.fetch_add(1);
                // Every fourth goes back out to its own group's ground.
                if (i % 4 == 1) {
                    // Of i = 1, 5, 9, 13, 17 and 21, only 1, 5, 13 and 17 reach here because 9 and
                    // 21 went to the workshop. That leaves 24 - 8 - 4 = 12 stacks per thread in
                    // the stockpile.
                    if (!transfer_item_between_owners(log.id, item_owner_chunk_group(group.id), tile_in_group(g, 4, 4))) {
                        wrong.fetch_add(1);
                    } else {
                        stored.fetch_sub(1);
                    }
                }
            }
            group_guard_end_run();
        }));
    }
    for (Thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    pile = find_stockpile_by_id(pile_id);
    s64 in_use = 0;
    for (const ItemSlot& slot : pile->item_slots.slots) in_use += slot.state != ITEM_SLOT_STATE::NONE ? 1 : 0;
    // The stored count must match both the slots not in state NONE and the running tally, which
    // fails if concurrent stores lost or double-counted a slot.
    EXPECT_EQ(pile->current, in_use);
    EXPECT_EQ(pile->current, stored.load());
    EXPECT_GT(pile->revision, revision_before);
    const Workshop* workshop = get_workshop_globally_raw(workshop_id);
    ASSERT_NE(workshop, nullptr);
    // (24 + 2) / 3 rounds up to eight, the number of stacks each group sends to the workshop, and
    // the workshop holds one slot for each.
    EXPECT_EQ(static_cast<s64>(workshop->item_slots.slots.size()), CHUNK_GROUP_COUNT * ((STACKS_PER_THREAD + 2) / 3));
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
