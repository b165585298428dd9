// The stockpile table: geometry, creation and its undo, removal, the choice
// of a tile and of a stockpile, the id counter, and slot stores through the
// items module's transfers.
#include <gtest/gtest.h>

#include "stockpile_test_support.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;

// Areas take the end tile as exclusive, so (10, 20) to (13, 22) is 3 by 2. Slots run along each
// row first, so (11, 21) has index (21 - 20) * 3 + (11 - 10) = 4.
TEST_F(StockpileTest, SlotsStandForTheirTilesInRowMajorOrder) {
    make_grouped_chunk(chunk_key{0, 0});
    Stockpile* s = create_stockpile_in_world(player_id{1}, world_tile{10, 20}, world_tile{13, 22});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stockpile_width(s), 3);
    EXPECT_EQ(stockpile_height(s), 2);
    EXPECT_EQ(s->capacity, 6);
    EXPECT_EQ(s->revision, 1u);
    EXPECT_EQ(s->current, 0);
    const world_tile tiles[] = {{10, 20}, {11, 20}, {12, 20}, {10, 21}, {11, 21}, {12, 21}};
    ASSERT_EQ(s->item_slots.slots.size(), 6u);
    for (s64 i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const ItemSlot& slot = s->item_slots.slots[static_cast<std::size_t>(i)];
        EXPECT_EQ(slot.pos, tiles[i]);
        EXPECT_EQ(slot.index, i);
        EXPECT_EQ(slot.state, ITEM_SLOT_STATE::NONE);
        EXPECT_EQ(slot.owner.kind, OWNER_KIND::STOCKPILE);
        EXPECT_EQ(slot.owner.key, s->id.value);
        // A fresh slot holds no pool entry.
        EXPECT_EQ(slot.pool_index, -1);
        EXPECT_EQ(stockpile_slot_index(s, tiles[i]), i);
    }
    // Each of these lies just past one edge: x 13 and y 22 are the exclusive ends, and x 9 and y
    // 19 are one before the start.
    for (const world_tile outside : {world_tile{13, 20}, world_tile{9, 20}, world_tile{10, 22}, world_tile{10, 19}}) {
        EXPECT_EQ(stockpile_slot_index(s, outside), -1);
    }
    // A null stockpile gives index -1 and width 0 rather than failing.
    EXPECT_EQ(stockpile_slot_index(nullptr, tiles[0]), -1);
    EXPECT_EQ(stockpile_width(nullptr), 0);
}

TEST_F(StockpileTest, CreationPublishesOnceAndAnEmptyAreaStillSpendsItsId) {
    ChunkGroup* group = make_grouped_chunk(chunk_key{0, 0});
    // A zero-width area and a zero-height area are both refused, yet each draws an id, so the
    // first real stockpile gets id 3.
    EXPECT_EQ(create_stockpile_in_world(player_id{1}, world_tile{4, 4}, world_tile{4, 9}), nullptr);
    EXPECT_EQ(create_stockpile_in_world(player_id{1}, world_tile{4, 4}, world_tile{8, 4}), nullptr);
    EXPECT_EQ(stockpile_count(), 0);
    Stockpile* s = create_stockpile_in_world(player_id{1}, world_tile{4, 4}, world_tile{6, 6});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id.value, 3u);
    EXPECT_EQ(find_stockpile_by_id(s->id), s);
    ASSERT_EQ(group->committed_changes.changes.size(), 1u);
    // One CREATE record at revision 1 goes into the journal of the group that holds the area.
    EXPECT_EQ(group->committed_changes.changes[0], change_of(CommittedWorldObjectKind::STOCKPILE, Op::CREATE, 3, 1));
    // A stockpile outside every loaded chunk publishes into the global journal.
    Stockpile* far = create_stockpile_in_world(player_id{1}, world_tile{5000, 5000}, world_tile{5001, 5001});
    ASSERT_NE(far, nullptr);
    EXPECT_NE(find_committed_world_change(global_committed_changes(), CommittedWorldObjectKind::STOCKPILE, 4, 0),
              nullptr);
}

TEST_F(StockpileTest, ARefusedCreatePublicationIsUndone) {
    make_grouped_chunk(chunk_key{0, 0});
    // The counter wraps to 0 after its last id; a stockpile of id 0 cannot be published.
    bump_next_stockpile_id(stockpile_id{~u64{0} - 1});
    ASSERT_NE(create_stockpile_in_world(player_id{1}, world_tile{1, 1}, world_tile{2, 2}), nullptr);
    EXPECT_EQ(next_stockpile_id(), 0u);
    // This create draws id 0, fails to publish and is undone, leaving only the first stockpile.
    EXPECT_EQ(create_stockpile_in_world(player_id{1}, world_tile{3, 3}, world_tile{4, 4}), nullptr);
    EXPECT_EQ(stockpile_count(), 1);
    EXPECT_EQ(find_stockpile_by_id(stockpile_id{0}), nullptr);
}

// A reserved slot does not block removal, but a stored stack does, and the hook hears only
// removals that succeed.
TEST_F(StockpileTest, RemovalIsRefusedOnlyByAStoredStack) {
    make_grouped_chunk(chunk_key{0, 0});
    static std::vector<u64> heard;
    heard.clear();
    stockpile_removal_hook() = [](stockpile_id id) { heard.push_back(id.value); };
    Stockpile* reserved = create_stockpile_in_world(player_id{1}, world_tile{1, 1}, world_tile{3, 3});
    Stockpile* occupied = create_stockpile_in_world(player_id{1}, world_tile{5, 1}, world_tile{7, 3});
    // Slot 2 of the 2 by 2 area is tile (1, 2), and reserving it counts toward current.
    ItemSlot slot = reserved->item_slots.slots[2];
    slot.state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(stockpile_store_slot_in_memory(reserved, slot));
    EXPECT_EQ(reserved->current, 1);
    ItemStack log = create_item_stack(&type::Log, 3, item_id{}, player_id{1});
    // Attaching straight into the stockpile at (6, 2) stores the stack in a slot, so that slot is
    // occupied.
    ASSERT_TRUE(attach_item_stack_mutation(&log, stockpile_item_owner(occupied->id), world_tile{6, 2}, 0, true).ok);
    EXPECT_EQ(occupied->current, 1);

    const stockpile_id occupied_id = occupied->id;
    EXPECT_FALSE(remove_stockpile_from_world(occupied_id));
    EXPECT_NE(find_stockpile_by_id(occupied_id), nullptr);
    EXPECT_TRUE(remove_stockpile_from_world(reserved->id));
    // Id 1 is the stockpile just removed, so removing it again fails, just like the unknown id 99.
    EXPECT_FALSE(remove_stockpile_from_world(stockpile_id{1}));
    EXPECT_FALSE(remove_stockpile_from_world(stockpile_id{99}));
    // Only the successful removal of id 1 reached the hook.
    EXPECT_EQ(heard, std::vector<u64>{1});
    EXPECT_EQ(stockpile_count(), 1);
}

TEST_F(StockpileTest, TheNextTileIsTheFirstFreeSlot) {
    make_grouped_chunk(chunk_key{0, 0});
    // Two tiles in one row: (1, 1) and (2, 1).
    Stockpile* s = create_stockpile_in_world(player_id{1}, world_tile{1, 1}, world_tile{3, 2});
    const stockpile_id id = s->id;
    EXPECT_EQ(get_next_stockpile_tile(id), world_tile(1, 1));
    ItemSlot slot = s->item_slots.slots[0];
    slot.state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(stockpile_store_slot_in_memory(s, slot));
    EXPECT_EQ(get_next_stockpile_tile(id), world_tile(2, 1));
    slot = s->item_slots.slots[1];
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(stockpile_store_slot_in_memory(s, slot));
    // With both slots taken there is no next tile, current equals capacity, and the full stockpile
    // is not chosen as best.
    EXPECT_EQ(get_next_stockpile_tile(id), std::nullopt);
    EXPECT_EQ(s->current, s->capacity);
    EXPECT_EQ(find_best_stockpile_for_owner(player_id{1}, world_tile{1, 1}), nullptr);
    // A tile outside is refused; freeing a slot makes it the next tile again.
    slot.pos = world_tile{3, 1};
    EXPECT_FALSE(stockpile_store_slot_in_memory(s, slot));
    slot = s->item_slots.slots[0];
    slot.state = ITEM_SLOT_STATE::NONE;
    ASSERT_TRUE(stockpile_store_slot_in_memory(s, slot));
    EXPECT_EQ(get_next_stockpile_tile(id), world_tile(1, 1));
    // Slot 1 is still occupied, so current drops to 1.
    EXPECT_EQ(s->current, 1);
    EXPECT_EQ(get_next_stockpile_tile(stockpile_id{42}), std::nullopt);
}

// Each case empties the table, creates the areas in order, and asks for player 1's best stockpile
// from one tile.
TEST_F(StockpileTest, TheBestStockpileIsTheNearestFirstFreeTileWithTiesToTheLowerId) {
    make_grouped_chunk(chunk_key{0, 0});
    const struct {
        const char* name;
        std::vector<std::pair<world_tile, world_tile>> areas;  // created in order: ids 1, 2, ...
        player_id other_owner_of;                             // id whose owner is player 2 (0: none)
        world_tile from;
        u64 expected;  // 0: none
    } cases[] = {
        {"nearer wins", {{{20, 20}, {22, 22}}, {{5, 5}, {6, 6}}}, player_id{}, world_tile{4, 4}, 2},
        {"equal distance, lower id", {{{10, 5}, {11, 6}}, {{0, 5}, {1, 6}}}, player_id{}, world_tile{5, 5}, 1},
        {"equal distance, created in the other order", {{{0, 5}, {1, 6}}, {{10, 5}, {11, 6}}}, player_id{},
         world_tile{5, 5}, 1},
        // The distance goes to the first free tile, not to the nearest one.
        {"first free tile counts", {{{0, 0}, {30, 2}}, {{12, 0}, {13, 1}}}, player_id{}, world_tile{29, 1}, 2},
        {"other owner skipped", {{{5, 5}, {6, 6}}, {{20, 20}, {21, 21}}}, player_id{1}, world_tile{4, 4}, 2},
        {"none of the owner", {{{5, 5}, {6, 6}}}, player_id{1}, world_tile{4, 4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the table also restarts ids at 1, so the areas get ids 1, 2 and so on in
        // order.
        deinit_authoritative_stockpiles();
        for (const auto& [start, end] : c.areas) {
            // The stockpile about to take the id named by other_owner_of goes to player 2. Id 0 is
            // never drawn here, so 0 leaves every area to player 1.
            const player_id owner = next_stockpile_id() == c.other_owner_of.value ? player_id{2} : player_id{1};
            ASSERT_NE(create_stockpile_in_world(owner, start, end), nullptr);
        }
        // In the first-free-tile case, stockpile 1 covers (29, 1) itself, but its first free tile
        // is (0, 0), 29 columns away. Stockpile 2's first tile (12, 0) is nearer, so stockpile 2
        // wins.
        Stockpile* best = find_best_stockpile_for_owner(player_id{1}, c.from);
        EXPECT_EQ(best ? best->id.value : 0u, c.expected);
    }
}

// Bumping with a loaded id leaves the next id at the larger of the counter and that id plus one.
// Counter 3 with loaded 7 gives 8, counter 10 with 7 stays 10, and 7 with 7 gives 8.
TEST_F(StockpileTest, TheIdCounterRisesAboveLoadedIdsAndStartsAgainAfterTheReset) {
    const struct {
        u64 counter;
        u64 loaded;
        u64 expected;
    } cases[] = {{3, 7, 8}, {10, 7, 10}, {7, 7, 8}, {1, 0, 1}};
    for (const auto& c : cases) {
        deinit_authoritative_stockpiles();
        // Bumping to counter - 1 makes the counter itself the next id, as the assert below checks.
        bump_next_stockpile_id(stockpile_id{c.counter - 1});
        ASSERT_EQ(next_stockpile_id(), c.counter);
        bump_next_stockpile_id(stockpile_id{c.loaded});
        EXPECT_EQ(next_stockpile_id(), c.expected) << c.counter << " " << c.loaded;
    }
    make_grouped_chunk(chunk_key{0, 0});
    create_stockpile_in_world(player_id{1}, world_tile{1, 1}, world_tile{2, 2});
    // Resetting empties the table and restarts the counter, so the same area gets id 1 again.
    deinit_authoritative_stockpiles();
    EXPECT_EQ(stockpile_count(), 0);
    Stockpile* s = create_stockpile_in_world(player_id{1}, world_tile{1, 1}, world_tile{2, 2});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id.value, 1u);
}

TEST_F(StockpileTest, TransfersInAndOutStoreTheTileSlotRecountAndPublish) {
    make_a_chunk_in_every_group();
    // A 2 by 1 area in which (11, 10) is slot 1.
    Stockpile* s = create_stockpile_in_world(player_id{1}, tile_in_group(2, 10, 10), tile_in_group(2, 12, 11));
    const stockpile_id id = s->id;
    // Spawned on group 3's ground, outside the stockpile.
    const ItemSpawnResult log = spawn_log(tile_in_group(3), 5, player_id{1});
    ASSERT_TRUE(log.ok);
    clear_journals();
    // Storing raises the revision from 1 to 2 and records exactly one STOCKPILE UPDATE at that
    // revision.
    ASSERT_TRUE(transfer_item_between_owners(log.id, stockpile_item_owner(id), tile_in_group(2, 11, 10)));
    s = find_stockpile_by_id(id);
    EXPECT_EQ(s->current, 1);
    EXPECT_EQ(s->revision, 2u);
    const ItemSlot& slot = s->item_slots.slots[1];
    EXPECT_EQ(slot.stack_id, log.id);
    EXPECT_EQ(slot.state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(stockpile_changes(),
              std::vector<CommittedWorldChange>{change_of(CommittedWorldObjectKind::STOCKPILE, Op::UPDATE, id.value, 2)});
    EXPECT_EQ(item_links_fault(), "");

    // Moving the stack back to group 3's ground frees the slot, clears its stack id and raises the
    // revision again.
    ASSERT_TRUE(transfer_item_between_owners(log.id, item_owner_chunk_group(group_slot(3).id), tile_in_group(3)));
    EXPECT_EQ(s->current, 0);
    EXPECT_EQ(s->revision, 3u);
    EXPECT_EQ(s->item_slots.slots[1].state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(s->item_slots.slots[1].stack_id.value, 0u);
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
