// Moves between holders, tiles and pools: what each kind of move changes and
// publishes, what a refused one leaves (the stack where it was, its old
// revision, nothing published), the sweep of world stacks into their group,
// re-pooling, drops, and the assertions of broken publication.
#include <gtest/gtest.h>

#include "item_test_support.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;

// Every group gets a chunk, so moves can cross between pools.
class ItemMoveTest : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
    }

    // Always spawns a log stack owned by player 7. Any other requested type is set afterwards,
    // which spawning does not see.
    static item_id lying(u64 group, s64 x, s64 y = 1, Type type = &type::Log, s64 count = 4) {
        const ItemSpawnResult result = spawn_item_in_world<Log>(tile_in_group(group, x, y), count, player_id{7});
        EXPECT_TRUE(result.ok);
        if (type != &type::Log) get_item(result.id)->item_type = type;
        return result.id;
    }

    // Every journal emptied, so a test sees what one move records.
    static void forget_changes() {
        // Clears the global journal, every group's journal and the stockpile publication counter.
        clear_committed_change_journal(global_committed_changes());
        for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
        test_stockpiles().published_updates = 0;
    }

    // Adds up the changes recorded in the global journal and in every group's journal.
    static s64 recorded_count() {
        s64 count = static_cast<s64>(global_committed_changes()->changes.size());
        for (const ChunkGroup& group : world_tilemap().groups) count += static_cast<s64>(group.committed_changes.changes.size());
        return count;
    }
};

// Same holder, new tile. The locator and the slot index stay as they were, the position moves, the
// revision goes from 1 to 2, one MOVE is recorded, and no stockpile is published.
TEST_F(ItemMoveTest, SameHolderOtherTileChangesOnlyThePosition) {
    const item_id id = lying(1, 2);
    const ItemLocator before = *get_item_locator(id);
    const ItemPlacement placement_before = group_slot(1).item_pool.placements[0];
    forget_changes();
    ASSERT_TRUE(transfer_item_between_owners(id, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1, 9, 9)));
    EXPECT_EQ(*get_item_locator(id), before);
    EXPECT_EQ(group_slot(1).item_pool.placements[0].slot_index, placement_before.slot_index);
    EXPECT_EQ(get_item_pos(id), tile_in_group(1, 9, 9));
    EXPECT_EQ(get_item(id)->revision, 2u);
    const CommittedWorldChange* change = recorded_item_change(id);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, Op::MOVE);
    EXPECT_EQ(change->revision, 2u);
    EXPECT_EQ(test_stockpiles().published_updates, 0);
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(ItemMoveTest, WithinOneStockpileTheOldTileEmptiesAndTheStockpilePublishesOnce) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(2, 10, 10), tile_in_group(2, 13, 12));
    const ItemOwner pile = stockpile_item_owner(stockpile->id);
    const item_id id = lying(2, 1);
    // First brings the stack into the pile, so the move measured below happens entirely within the
    // pile.
    ASSERT_TRUE(transfer_item_between_owners(id, pile, tile_in_group(2, 10, 10)));
    forget_changes();
    const u64 revision = stockpile->revision;
    ASSERT_TRUE(transfer_item_between_owners(id, pile, tile_in_group(2, 12, 11)));
    const ItemSlot& old_tile = stockpile->item_slots.slots[0];
    EXPECT_EQ(old_tile.stack_id, item_id{});
    EXPECT_EQ(old_tile.state, ITEM_SLOT_STATE::NONE);
    // The expected indices fit slots laid out row by row, three wide. Tile (12, 11) is row 1,
    // column 2, which is slot 5.
    EXPECT_EQ(stockpile->item_slots.slots[5].stack_id, id);
    EXPECT_EQ(get_item_pos(id), tile_in_group(2, 12, 11));
    // A move within the pile leaves its stack count unchanged, but the pile still publishes once
    // and its revision rises by one.
    EXPECT_EQ(stockpile->current, 1);
    EXPECT_EQ(test_stockpiles().published_updates, 1);
    EXPECT_EQ(stockpile->revision, revision + 1);
    EXPECT_EQ(recorded_item_change(id)->operation, Op::MOVE);
    EXPECT_EQ(item_links_fault(), "");
}

// Even with no slot change, the move bumps the stack's revision, records a MOVE and publishes the
// pile once.
TEST_F(ItemMoveTest, AStockpileStackMovedToItsOwnTileChangesOnlyItsRevision) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(2, 10, 10), tile_in_group(2, 13, 12));
    const ItemOwner pile = stockpile_item_owner(stockpile->id);
    const item_id id = lying(2, 1);
    ASSERT_TRUE(transfer_item_between_owners(id, pile, tile_in_group(2, 11, 10)));
    const ItemSlot tile_before = stockpile->item_slots.slots[1];
    const u64 revision = get_item(id)->revision;
    forget_changes();
    ASSERT_TRUE(transfer_item_between_owners(id, pile, tile_in_group(2, 11, 10)));
    const ItemSlot& tile_after = stockpile->item_slots.slots[1];
    EXPECT_EQ(tile_after.stack_id, tile_before.stack_id);
    EXPECT_EQ(tile_after.pool_index, tile_before.pool_index);
    EXPECT_EQ(tile_after.state, tile_before.state);
    EXPECT_EQ(get_item(id)->revision, revision + 1);
    EXPECT_EQ(recorded_item_change(id)->operation, Op::MOVE);
    EXPECT_EQ(test_stockpiles().published_updates, 1);
}

// The refused move must leave the source untouched whether the target pool is the same one or a
// different one.
TEST_F(ItemMoveTest, ATransferIntoAnOccupiedStockpileTileLeavesTheStackAtItsSource) {
    // The stockpile lies in group 3; the moving stack comes from group 3 (one
    // pool) or group 4 (two pools).
    for (const u64 source_group : {3u, 4u}) {
        SCOPED_TRACE(sprint("from group %", source_group));
        // The state is reset every iteration, so each source group starts from the same world.
        reset_item_state_for_test();
        make_a_chunk_in_every_group();
        Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(3, 10, 10), tile_in_group(3, 12, 11));
        const ItemOwner pile = stockpile_item_owner(stockpile->id);
        const item_id blocker = lying(3, 1);
        ASSERT_TRUE(transfer_item_between_owners(blocker, pile, tile_in_group(3, 10, 10)));
        const item_id other = lying(source_group, 2);
        const item_id id = lying(source_group, 5, 6);
        const ItemLocator locator = *get_item_locator(id);
        const u64 revision = get_item(id)->revision;
        const u64 stockpile_revision = stockpile->revision;
        forget_changes();

        EXPECT_FALSE(transfer_item_between_owners(id, pile, tile_in_group(3, 10, 10)));
        EXPECT_EQ(get_item_owner(id)->kind, OWNER_KIND::CHUNK_GROUP);
        EXPECT_EQ(get_item_owner(id)->key, source_group);
        EXPECT_EQ(get_item_pos(id), tile_in_group(source_group, 5, 6));
        EXPECT_EQ(get_item(id)->revision, revision);
        EXPECT_EQ(get_item_locator(id)->pool_id, locator.pool_id);
        EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, blocker);
        EXPECT_EQ(stockpile->revision, stockpile_revision);
        EXPECT_EQ(recorded_count(), 0);
        EXPECT_EQ(test_stockpiles().published_updates, 0);
        // The other stack in the source pool must survive the refusal untouched.
        EXPECT_NE(get_item(other), nullptr);
        EXPECT_EQ(item_links_fault(), "");
    }
}

// The tile is refused both by the capture alone and by the full transfer, and neither one records
// a change.
TEST_F(ItemMoveTest, ATileOutsideTheStockpileIsRefusedAtTheCapture) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(3, 10, 10), tile_in_group(3, 12, 11));
    const item_id id = lying(3, 1);
    EXPECT_FALSE(capture_item_owner_transfer(id, stockpile_item_owner(stockpile->id), tile_in_group(3, 20, 20)));
    forget_changes();
    EXPECT_FALSE(transfer_item_between_owners(id, stockpile_item_owner(stockpile->id), tile_in_group(3, 20, 20)));
    EXPECT_EQ(get_item_pos(id), tile_in_group(3, 1));
    EXPECT_EQ(recorded_count(), 0);
}

// Moving leaves pool 1 at index 0, so `last` takes its place there. In pool 2, `moving` is
// appended after `resident` at index 1.
TEST_F(ItemMoveTest, AStackChangingGroupIsRepooled) {
    const item_id moving = lying(1, 1);
    const item_id last = lying(1, 2);
    const item_id resident = lying(2, 3);
    forget_changes();
    ASSERT_TRUE(transfer_item_between_owners(moving, item_owner_chunk_group(chunk_group_id{2}), tile_in_group(2, 7)));
    EXPECT_EQ(*get_item_locator(moving), (ItemLocator{chunk_group_id{2}, 1}));
    EXPECT_EQ(*get_item_locator(last), (ItemLocator{chunk_group_id{1}, 0}));
    EXPECT_EQ(*get_item_locator(resident), (ItemLocator{chunk_group_id{2}, 0}));
    EXPECT_TRUE(validate_item_pool(chunk_group_id{1}));
    EXPECT_TRUE(validate_item_pool(chunk_group_id{2}));
    // Published in the journal of the group that holds it now.
    EXPECT_NE(find_committed_world_change(&group_slot(2).committed_changes, CommittedWorldObjectKind::ITEM,
                                          moving.value, 0),
              nullptr);
    EXPECT_EQ(item_links_fault(), "");
}

// With KEEP_ITEM_POSITION, the stack keeps the tile it had when its holder changed.
TEST_F(ItemMoveTest, KeepingThePositionAndTheTileAtTheOrigin) {
    Elf* elf = make_elf(tile_in_group(1, 20, 20));
    const item_id id = lying(1, 3, 4);
    ASSERT_TRUE(transfer_item_between_owners(id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    EXPECT_EQ(get_item_owner(id)->kind, OWNER_KIND::ENTITY);
    EXPECT_EQ(get_item_pos(id), tile_in_group(1, 3, 4));
    // (0, 0) is a tile like any other: a stockpile there takes a stack.
    Stockpile* stockpile = make_test_stockpile(player_id{7}, world_tile{0, 0}, world_tile{2, 2});
    ASSERT_TRUE(transfer_item_between_owners(id, stockpile_item_owner(stockpile->id), world_tile{0, 0}));
    EXPECT_EQ(get_item_pos(id), (world_tile{0, 0}));
    EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, id);
    // The move to (5, 5) first, so the return to (0, 0) is a real position change and not a kept
    // one.
    ASSERT_TRUE(transfer_item_between_owners(id, item_owner_chunk_group(chunk_group_id{1}), world_tile{5, 5}));
    ASSERT_TRUE(transfer_item_between_owners(id, item_owner_chunk_group(chunk_group_id{1}), world_tile{0, 0}));
    EXPECT_EQ(get_item_pos(id), (world_tile{0, 0}));
    EXPECT_EQ(item_links_fault(), "");
}

// The pool follows the group of the holder's location: the elf in group 2, the workshop in group
// 3, and so on.
TEST_F(ItemMoveTest, EveryHolderKindTakesAndGivesBack) {
    Elf* elf = make_elf(tile_in_group(2, 4));
    Workshop* workshop = place_block<Workshop>(tile_in_group(3, 5));
    Exchange* exchange = place_block<Exchange>(tile_in_group(4, 6));
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(5, 1, 1), tile_in_group(5, 4, 4));
    const item_id id = lying(1, 1);
    struct Step {
        ItemOwner target;
        ItemTargetTile tile;
        u64 pool;
    };
    const Step steps[] = {
        {item_owner_entity(elf->id), KEEP_ITEM_POSITION, 2},
        {item_owner_workshop(workshop->id), tile_in_group(3, 5), 3},
        {item_owner_exchange(exchange->id), tile_in_group(4, 6), 4},
        {stockpile_item_owner(stockpile->id), tile_in_group(5, 2, 2), 5},
        {item_owner_entity(elf->id), tile_in_group(2, 4), 2},
        {item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1, 8), 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(sprint("%", step.target));
        ASSERT_TRUE(transfer_item_between_owners(id, step.target, step.tile));
        EXPECT_TRUE(item_owner_equal(*get_item_owner(id), step.target));
        EXPECT_EQ(get_item_locator(id)->pool_id.value, step.pool);
        EXPECT_EQ(item_links_fault(), "");
    }
    // After the stack leaves, no pile tile still names it and the pile's count is back to 0.
    for (const ItemSlot& tile : stockpile->item_slots.slots) EXPECT_EQ(tile.stack_id, item_id{});
    EXPECT_EQ(stockpile->current, 0);
}

// Each refusal happens before anything changes, which the single revision of 1 at the end
// confirms.
TEST_F(ItemMoveTest, RefusedBeforeAnyChange) {
    const item_id id = lying(1, 1);
    EXPECT_FALSE(transfer_item_between_owners(item_id{4242}, item_owner_chunk_group(chunk_group_id{1}), KEEP_ITEM_POSITION));
    EXPECT_FALSE(transfer_item_between_owners(id, item_owner_entity(entity_id{4242}), KEEP_ITEM_POSITION));
    EXPECT_FALSE(transfer_item_between_owners(id, item_owner_workshop(block_id{4242}), KEEP_ITEM_POSITION));
    EXPECT_FALSE(transfer_item_between_owners(id, stockpile_item_owner(stockpile_id{4242}), tile_in_group(1)));
    // A transactional transfer without a publisher is refused.
    EXPECT_FALSE(transfer_item_between_owners_transactional(id, item_owner_chunk_group(chunk_group_id{2}),
                                                            tile_in_group(2), nullptr));
    // A world holder whose group is not active.
    EXPECT_FALSE(move_item_between_owners(id, item_owner_chunk_group(chunk_group_id{9}), tile_in_group(1)));
    // A stockpile whose first tile lies in no loaded chunk cannot be published.
    Stockpile* adrift = make_test_stockpile(player_id{7}, world_tile{-5, 1}, world_tile{3, 3});
    EXPECT_FALSE(transfer_item_between_owners(id, stockpile_item_owner(adrift->id), world_tile{1, 1}));
    EXPECT_EQ(adrift->current, 0);
    EXPECT_EQ(get_item_pos(id), tile_in_group(1, 1));
    EXPECT_EQ(get_item(id)->revision, 1u);
    EXPECT_EQ(item_links_fault(), "");
}

// A publisher that always refuses, so the transfer has to roll back.
bool refuse(ItemStack*) { return false; }

TEST_F(ItemMoveTest, ARefusedPublicationPutsEverythingBack) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(6, 10, 10), tile_in_group(6, 12, 11));
    stockpile->item_slots.slots[1].state = ITEM_SLOT_STATE::RESERVED;
    const item_id id = lying(5, 3);
    // A distinctive revision, so the rollback can be seen restoring it instead of leaving a bumped
    // value.
    get_item(id)->revision = 9;
    const ItemSlot slot_before = *get_item_slot_raw(id);
    forget_changes();
    EXPECT_FALSE(transfer_item_between_owners_transactional(id, stockpile_item_owner(stockpile->id),
                                                            tile_in_group(6, 11, 10), &refuse));
    EXPECT_EQ(get_item(id)->revision, 9u);
    EXPECT_TRUE(item_owner_equal(*get_item_owner(id), item_owner_chunk_group(chunk_group_id{5})));
    const ItemSlot* slot = get_item_slot_raw(id);
    EXPECT_EQ(slot->pos, slot_before.pos);
    EXPECT_EQ(slot->index, slot_before.index);
    EXPECT_EQ(slot->state, slot_before.state);
    // The haul's promise on the target tile is back.
    EXPECT_EQ(stockpile->item_slots.slots[1].state, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(stockpile->item_slots.slots[1].stack_id, item_id{});
    EXPECT_EQ(recorded_count(), 0);
    EXPECT_EQ(test_stockpiles().published_updates, 0);
    EXPECT_EQ(item_links_fault(), "");
}

// A publisher that loses the stack it was handed, so nothing can be restored.
bool lose_and_refuse(ItemStack* stack) {
    (void)remove_item_from_owner(stack->id);
    return false;
}

TEST_F(ItemMoveTest, BrokenPublicationStopsTheProcess) {
    const item_id id = lying(1, 1);
    // Captures the assertion text instead of letting it end the test process.
    std::string text = assertion_text([&] {
        (void)transfer_item_between_owners_transactional(id, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1, 2),
                                                         &lose_and_refuse);
    });
    EXPECT_NE(text.find(sprint("item transfer publication rollback failed stack=%", id)), std::string::npos) << text;

    Stockpile* source_pile = make_test_stockpile(player_id{7}, tile_in_group(2, 10, 10), tile_in_group(2, 12, 11));
    Stockpile* target_pile = make_test_stockpile(player_id{7}, tile_in_group(2, 20, 10), tile_in_group(2, 22, 11));
    const item_id stored = lying(2, 1);
    ASSERT_TRUE(transfer_item_between_owners(stored, stockpile_item_owner(source_pile->id), tile_in_group(2, 10, 10)));
    // Stockpile publication is refused from here until the end of the test. Leaving a pile
    // therefore trips the source assertion, and entering one trips the target assertion.
    test_stockpiles().refuse_updates = true;
    text = assertion_text([&] {
        (void)transfer_item_between_owners(stored, item_owner_chunk_group(chunk_group_id{2}), tile_in_group(2, 3));
    });
    EXPECT_NE(text.find(sprint("source stockpile transfer publication failed stockpile=% stack=%", source_pile->id,
                               stored)),
              std::string::npos)
        << text;
    const item_id other = lying(2, 4);
    text = assertion_text(
        [&] { (void)transfer_item_between_owners(other, stockpile_item_owner(target_pile->id), tile_in_group(2, 21, 10)); });
    EXPECT_NE(text.find(sprint("target stockpile transfer publication failed stockpile=% stack=%", target_pile->id, other)),
              std::string::npos)
        << text;
}

// A stack already lying in its own group stays put when the group is swept.
TEST_F(ItemMoveTest, MigrationSweepsWorldStacksIntoTheGroupTheyLieIn) {
    const item_id home = lying(1, 1);
    migrate_items_out(group_slot(1));
    EXPECT_EQ(get_item_locator(home)->pool_id, chunk_group_id{1});

    // Two stacks of group 1 now lying in group 3's chunk (their holder moved
    // them without changing group), one staying.
    const item_id first = lying(1, 2);
    const item_id second = lying(1, 3);
    ASSERT_TRUE(move_item_between_owners(first, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(3, 4)));
    ASSERT_TRUE(move_item_between_owners(second, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(3, 5)));
    forget_changes();
    migrate_items_out(group_slot(1));
    for (const item_id id : {first, second}) {
        EXPECT_TRUE(item_owner_equal(*get_item_owner(id), item_owner_chunk_group(chunk_group_id{3})));
        EXPECT_EQ(get_item_locator(id)->pool_id, chunk_group_id{3});
        // The sweep changes the holder to group 3 and records a MOVE.
        EXPECT_EQ(get_item(id)->revision, 2u);
        EXPECT_EQ(recorded_item_change(id)->operation, Op::MOVE);
    }
    EXPECT_EQ(get_item_locator(home)->pool_id, chunk_group_id{1});
    // Only `home` is left in group 1's world storage.
    EXPECT_EQ(group_slot(1).world_item_slots.slots.size(), 1u);
    EXPECT_EQ(item_links_fault(), "");
}

// Re-pooling changes the pool only. The holder, its slot, the revision and the journals are all
// left as they were.
TEST_F(ItemMoveTest, RepoolingKeepsHolderSlotAndRevision) {
    Elf* elf = make_elf(tile_in_group(4, 4));
    const item_id id = lying(4, 1);
    ASSERT_TRUE(transfer_item_between_owners(id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    const ItemSlot* slot = get_item_slot_raw(id);
    const u64 revision = get_item(id)->revision;
    // Moving a stack to the pool it is already in still succeeds.
    EXPECT_TRUE(migrate_item_stack_to_pool(id, chunk_group_id{4}));
    forget_changes();
    // Re-pooled as its carrier's migration to another group does.
    ASSERT_TRUE(migrate_item_stack_to_pool(id, chunk_group_id{6}));
    EXPECT_EQ(*get_item_locator(id), (ItemLocator{chunk_group_id{6}, 0}));
    EXPECT_EQ(get_item_slot_raw(id), slot);
    EXPECT_EQ(slot->pool_id, chunk_group_id{6});
    EXPECT_EQ(get_item(id)->revision, revision);
    EXPECT_EQ(recorded_count(), 0);
    EXPECT_TRUE(validate_item_pool(chunk_group_id{4}));
    EXPECT_TRUE(validate_item_pool(chunk_group_id{6}));
    // An unknown stack and an inactive group are both refused.
    EXPECT_FALSE(migrate_item_stack_to_pool(item_id{4242}, chunk_group_id{6}));
    EXPECT_FALSE(migrate_item_stack_to_pool(id, chunk_group_id{9}));
}

// A live carrier drops the stack at its own tile (6, 7), and the asked tile is ignored. The
// reservation is released.
TEST_F(ItemMoveTest, DroppingACarriedStack) {
    Elf* elf = make_elf(tile_in_group(2, 6, 7));
    const item_id carried = lying(2, 1);
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    get_item(carried)->state = ITEM_STATE::RESERVED;
    forget_changes();
    ASSERT_TRUE(drop_entity_item_to_world(carried, tile_in_group(2, 30, 30)));
    EXPECT_EQ(get_item_pos(carried), tile_in_group(2, 6, 7));
    EXPECT_EQ(get_item(carried)->state, ITEM_STATE::NONE);
    EXPECT_EQ(recorded_item_change(carried)->operation, Op::MOVE);

    // A dead carrier drops at the fallback tile, in whichever group that is.
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    // A carrier marked destroyed drops at the given fallback tile, and the stack is re-pooled to
    // that tile's group.
    elf->lifecycle_state = ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(drop_entity_item_to_world(carried, tile_in_group(3, 9, 9)));
    EXPECT_EQ(get_item_pos(carried), tile_in_group(3, 9, 9));
    EXPECT_EQ(get_item_locator(carried)->pool_id, chunk_group_id{3});

    // Stacks held by anything but an entity are not dropped.
    Workshop* workshop = place_block<Workshop>(tile_in_group(3, 2));
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_workshop(workshop->id), tile_in_group(3, 2)));
    // A stack held by a workshop is not dropped, and neither is a stack lying in the world. The
    // refusal leaves their revisions unchanged.
    EXPECT_FALSE(drop_entity_item_to_world(carried, tile_in_group(3, 1)));
    const item_id on_ground = lying(3, 4);
    const u64 revision = get_item(on_ground)->revision;
    EXPECT_FALSE(drop_entity_item_to_world(on_ground, tile_in_group(3, 1)));
    EXPECT_EQ(get_item(on_ground)->revision, revision);
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(ItemMoveTest, AFailedDropStillPublishesTheReleasedReservation) {
    Elf* elf = make_elf(tile_in_group(2, 6, 7));
    const item_id carried = lying(2, 1);
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    ItemStack* stack = get_item(carried);
    stack->state = ITEM_STATE::RESERVED;
    const u64 revision = stack->revision;
    forget_changes();
    // The carrier's entry is gone: its storage cannot be found, the transfer fails.
    world_tilemap().entity_index.erase(elf->id);
    EXPECT_FALSE(drop_entity_item_to_world(carried, tile_in_group(2, 9, 9)));
    EXPECT_EQ(stack->state, ITEM_STATE::NONE);
    EXPECT_EQ(stack->revision, revision + 1);
    const CommittedWorldChange* change = recorded_item_change(carried);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, Op::UPDATE);
    EXPECT_EQ(change->revision, revision + 1);
    // Without a reservation to release, a failed drop changes nothing.
    forget_changes();
    // This time nothing is reserved, so the failed drop bumps nothing and records nothing.
    EXPECT_FALSE(drop_entity_item_to_world(carried, tile_in_group(2, 9, 9)));
    EXPECT_EQ(stack->revision, revision + 1);
    EXPECT_EQ(recorded_count(), 0);
    // Puts the index entry back, so the elf can be found again after this check.
    world_tilemap().entity_index[elf->id] = chunk_group_id{2};
}

}  // namespace
}  // namespace tamrik
