// The three links of a pooled stack (pool entry, slot, locator): adding and
// swap-removing keep them, the lookups follow them, and the validation names
// the first broken one in its own words.
#include <gtest/gtest.h>

#include <limits>

#include "item_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// The fixture gives each test the base item setup plus a chunk in every group, so groups 1 through
// 8 have pools while group 9 does not; the "no such pool" and "missing pool" cases depend on that
// gap.
class ItemPoolTest : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
    }

    // A stack of the kind added straight to the pool under the holder.
    static item_id add_stack(u64 pool, ItemOwner owner, world_tile pos, Type type = &type::Log, s64 count = 5,
                             player_id player = player_id{7}) {
        // The id that create_item_stack gave the stack is returned even when the add is refused.
        // EXPECT_TRUE records the failure without stopping, so the test keeps running after a
        // refused add.
        const ItemStack stack = create_item_stack(type, count, item_id{}, player);
        // Only owner and pos are filled in here. The add itself writes state, pool_id and
        // pool_index, as the first test checks.
        ItemSlot slot;
        slot.owner = owner;
        slot.pos = pos;
        // The pool is named separately from the owner. For a carried or stored stack, the owner's
        // own storage receives the slot, but the stack entry still goes into this pool.
        EXPECT_TRUE(item_pool_add(chunk_group_id{pool}, stack, slot));
        return stack.id;
    }

    // The owner is the chunk group itself, so the stack lies on the ground and its slot goes into
    // the group's world_item_slots. x picks the tile inside the group.
    static item_id add_lying(u64 pool, s64 x = 1) {
        return add_stack(pool, item_owner_chunk_group(chunk_group_id{pool}), tile_in_group(pool, x));
    }

    // The reference lets tests read the pool's parallel stacks and placements vectors directly.
    static ItemPool& pool(u64 id) { return group_slot(id).item_pool; }
};

TEST_F(ItemPoolTest, AddLinksStackSlotAndLocator) {
    // This is the first stack in group 3, so its entry lands at stack_index 0 and the slot's
    // backlink must read pool 3, index 0.
    const item_id id = add_lying(3, 4);
    const std::optional<ItemLocator> locator = get_item_locator(id);
    ASSERT_TRUE(locator);
    EXPECT_EQ(*locator, (ItemLocator{chunk_group_id{3}, 0}));
    const ItemSlot* slot = get_item_slot_raw(id);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(slot->pool_id, chunk_group_id{3});
    EXPECT_EQ(slot->pool_index, 0);
    EXPECT_EQ(slot->pos, tile_in_group(3, 4));
    EXPECT_EQ(get_item_owner(id)->kind, OWNER_KIND::CHUNK_GROUP);
    EXPECT_EQ(get_item_pos(id), tile_in_group(3, 4));
    // An empty string from item_links_fault means no link among pool entry, slot and locator is
    // broken.
    EXPECT_EQ(item_links_fault(), "");
}

// c sits at index 2, the last entry, so it is popped without moving anything. a and b keep indices
// 0 and 1.
TEST_F(ItemPoolTest, RemovingTheLastStackTouchesNoOtherLink) {
    const item_id a = add_lying(1, 1);
    const item_id b = add_lying(1, 2);
    const item_id c = add_lying(1, 3);
    ASSERT_TRUE(remove_item_from_owner(c));
    EXPECT_EQ(pool(1).stacks.size(), 2u);
    EXPECT_EQ(pool(1).placements.size(), 2u);
    EXPECT_EQ(get_item_locator(a), (ItemLocator{chunk_group_id{1}, 0}));
    EXPECT_EQ(get_item_locator(b), (ItemLocator{chunk_group_id{1}, 1}));
    // Once removed, the stack has neither a locator nor a raw lookup result.
    EXPECT_FALSE(get_item_locator(c));
    EXPECT_EQ(get_item_raw(c), nullptr);
    EXPECT_EQ(item_links_fault(), "");
}

// This is a swap-remove. Removing a at index 0 moves c from index 2 into index 0, so both c's
// locator and its slot's pool_index must change to 0. b at index 1 is untouched.
TEST_F(ItemPoolTest, RemovingFromTheMiddleMovesTheLastStackIntoTheGap) {
    const item_id a = add_lying(1, 1);
    const item_id b = add_lying(1, 2);
    const item_id c = add_lying(1, 3);
    ASSERT_TRUE(remove_item_from_owner(a));
    EXPECT_EQ(pool(1).stacks[0].id, c);
    EXPECT_EQ(get_item_locator(c), (ItemLocator{chunk_group_id{1}, 0}));
    ASSERT_NE(get_item_raw(c), nullptr);
    const ItemSlot* slot = get_item_slot_raw(c);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->pool_index, 0);
    EXPECT_EQ(slot->pos, tile_in_group(1, 3));
    EXPECT_NE(get_item_raw(b), nullptr);
    // validate_item_pool walks all of pool 1 and must pass after the move.
    EXPECT_TRUE(validate_item_pool(chunk_group_id{1}));
    EXPECT_EQ(item_links_fault(), "");
}

// The elf's slot vector also swap-removes. Dropping the first slot moves the third slot into slot
// 0, so the placement for the third stack must be repointed to slot_index 0 while the second stays
// at slot 1.
TEST_F(ItemPoolTest, SlotRemovalFromTheMiddleRepointsThePlacementOfTheMovedSlot) {
    Elf* elf = make_elf(tile_in_group(2, 5));
    const ItemOwner carrier = item_owner_entity(elf->id);
    const item_id first = add_stack(2, carrier, tile_in_group(2, 5));
    const item_id second = add_stack(2, carrier, tile_in_group(2, 5));
    const item_id third = add_stack(2, carrier, tile_in_group(2, 5));
    ASSERT_TRUE(remove_item_from_owner(first));
    ASSERT_EQ(elf->item_slots.slots.size(), 2u);
    EXPECT_EQ(elf->item_slots.slots[0].stack_id, third);
    const ItemLocator third_at = *get_item_locator(third);
    // Placements are indexed by stack index, and each one holds the slot_index into the owner's
    // storage.
    EXPECT_EQ(pool(2).placements[static_cast<std::size_t>(third_at.stack_index)].slot_index, 0);
    // The pointer comparisons show that the slot lookup follows the placement into the elf's own
    // vector.
    EXPECT_EQ(get_item_slot_raw(third), &elf->item_slots.slots[0]);
    EXPECT_EQ(get_item_slot_raw(second), &elf->item_slots.slots[1]);
    EXPECT_EQ(item_links_fault(), "");
}

// A stockpile has one slot per tile. Removal clears that slot where it sits instead of shrinking
// the vector, so the vector keeps its six slots.
TEST_F(ItemPoolTest, StockpileSlotRemovalEmptiesTheTileSlotInPlace) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(4, 2, 2), tile_in_group(4, 5, 4));
    const item_id id = add_stack(4, stockpile_item_owner(stockpile->id), tile_in_group(4, 3, 3));
    EXPECT_EQ(stockpile->current, 1);
    // The tile's slot index is looked up so the slot pointer can be compared before removal and
    // the slot read after it.
    const s64 index = test_stockpile_slot_index(stockpile, tile_in_group(4, 3, 3));
    EXPECT_EQ(get_item_slot_raw(id), &stockpile->item_slots.slots[static_cast<std::size_t>(index)]);

    ASSERT_TRUE(remove_item_from_owner(id));
    ASSERT_EQ(stockpile->item_slots.slots.size(), 6u);
    // The cleared slot loses its stack, state and pool links but keeps the tile position it stands
    // for.
    const ItemSlot& emptied = stockpile->item_slots.slots[static_cast<std::size_t>(index)];
    EXPECT_EQ(emptied.stack_id, item_id{});
    EXPECT_EQ(emptied.state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(emptied.pool_id, chunk_group_id{});
    EXPECT_EQ(emptied.pool_index, -1);
    EXPECT_EQ(emptied.pos, tile_in_group(4, 3, 3));
    // The arriving stack's slot replaced the tile slot whole, its number (0) included.
    EXPECT_EQ(emptied.index, 0);
    // current counts the stockpile's occupied tiles: 1 after the add, 0 after the removal.
    EXPECT_EQ(stockpile->current, 0);
    EXPECT_EQ(item_links_fault(), "");
}

// Each case must be refused with no trace. Pool 1 keeps its stack count, group 1's world slots
// still hold only the lying stack, the stockpile's first tile still holds on_tile, and the locator
// index keeps its size.
TEST_F(ItemPoolTest, RefusedAddsChangeNothing) {
    const item_id pooled = add_lying(1);
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(1, 10, 10), tile_in_group(1, 12, 11));
    // This stack takes tile (10,10), which is stockpile slot 0. That is why the "stockpile tile
    // taken" case below is refused.
    const item_id on_tile = add_stack(1, stockpile_item_owner(stockpile->id), tile_in_group(1, 10, 10));

    struct Case {
        const char* name;
        u64 pool;
        item_id id;
        ItemOwner owner;
        world_tile pos;
    };
    // The cases, in order: an empty id; an id already in pool 1; pool 9, which has none; entity
    // 4242, which does not exist; tile (10,10), already holding on_tile; and tile (20,20), which
    // lies outside the stockpile.
    const Case cases[] = {
        {"id 0", 1, item_id{}, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1)},
        {"id already pooled", 1, pooled, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1)},
        {"no such pool", 9, item_id{900}, item_owner_chunk_group(chunk_group_id{1}), tile_in_group(1)},
        {"no such holder", 1, item_id{901}, item_owner_entity(entity_id{4242}), tile_in_group(1)},
        {"stockpile tile taken", 1, item_id{902}, stockpile_item_owner(stockpile->id), tile_in_group(1, 10, 10)},
        {"outside the stockpile", 1, item_id{903}, stockpile_item_owner(stockpile->id), tile_in_group(1, 20, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole pool is copied, but only its stack count is compared afterwards.
        const ItemPool before = pool(1);
        const std::vector<ItemSlot> tiles_before = stockpile->item_slots.slots;
        const s64 located = world_tilemap().item_locator_index.size();
        ItemStack stack = create_item_stack(&type::Log, 3, c.id, player_id{7});
        // The id is set again after creation so that each case carries exactly the id it names,
        // the "id 0" case included.
        stack.id = c.id;
        ItemSlot slot;
        slot.owner = c.owner;
        slot.pos = c.pos;
        EXPECT_FALSE(item_pool_add(chunk_group_id{c.pool}, stack, slot));
        EXPECT_EQ(pool(1).stacks.size(), before.stacks.size());
        // The stack on the stockpile tile has its slot in the stockpile's storage, so group 1's
        // world slots hold only the one slot for pooled.
        EXPECT_EQ(group_slot(1).world_item_slots.slots.size(), 1u);
        EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, on_tile);
        EXPECT_EQ(world_tilemap().item_locator_index.size(), located);
    }
    EXPECT_EQ(item_links_fault(), "");
}

// Unlike the taken tile in the refusal test, a RESERVED tile slot accepts a stack and turns
// OCCUPIED. A tile slot whose stack_id already equals the incoming stack's id is accepted as well.
TEST_F(ItemPoolTest, StockpileTileReservedOrHoldingTheSameStackIsAccepted) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(1, 10, 10), tile_in_group(1, 12, 11));
    // Slot 0 is tile (10,10), the stockpile's first corner, and slot 1 is tile (11,10) next to it.
    stockpile->item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    const item_id reserved_tile = add_stack(1, stockpile_item_owner(stockpile->id), tile_in_group(1, 10, 10));
    EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, reserved_tile);
    EXPECT_EQ(stockpile->item_slots.slots[0].state, ITEM_SLOT_STATE::OCCUPIED);

    // A tile slot that already names the incoming stack (a haul's promise).
    stockpile->item_slots.slots[1].stack_id = item_id{555};
    ItemStack stack = create_item_stack(&type::Log, 2, item_id{555}, player_id{7});
    ItemSlot slot;
    slot.owner = stockpile_item_owner(stockpile->id);
    slot.pos = tile_in_group(1, 11, 10);
    // The add goes through even though slot 1's stack_id is already set, because that id matches
    // the stack being added.
    EXPECT_TRUE(item_pool_add(chunk_group_id{1}, stack, slot));
    EXPECT_EQ(item_links_fault(), "");
}

// The raw lookups ignore a DESTROYED state, while get_item, get_item_slot and get_item_pos treat
// it as absent. get_item_owner still answers for the destroyed stack.
TEST_F(ItemPoolTest, DestroyedStacksAreSeenOnlyByTheRawLookups) {
    const item_id id = add_lying(5, 6);
    get_item_raw(id)->state = ITEM_STATE::DESTROYED;
    EXPECT_NE(get_item_raw(id), nullptr);
    EXPECT_NE(get_item_slot_raw(id), nullptr);
    EXPECT_TRUE(get_item_owner(id));
    EXPECT_EQ(get_item_pos_raw(id), tile_in_group(5, 6));
    EXPECT_EQ(get_item(id), nullptr);
    EXPECT_EQ(get_item_slot(id), nullptr);
    EXPECT_FALSE(get_item_pos(id));
    // RESERVED alone is no reason to hide a stack.
    get_item_raw(id)->state = ITEM_STATE::RESERVED;
    EXPECT_NE(get_item(id), nullptr);
}

// a's locator is redirected to index 1, which holds b. A raw lookup that lands on an entry with
// another id returns null instead of handing back b.
TEST_F(ItemPoolTest, ALocatorPointingAtAnotherStackFindsNothing) {
    const item_id a = add_lying(1, 1);
    const item_id b = add_lying(1, 2);
    // Only the locator changes. Both pool entries and both slots stay as they were.
    set_item_locator(a, ItemLocator{chunk_group_id{1}, 1});
    EXPECT_EQ(get_item_raw(a), nullptr);
    EXPECT_EQ(get_item_slot_raw(a), nullptr);
    EXPECT_NE(get_item_raw(b), nullptr);
    // The walk goes over the stacks: a's own entry is what it reports.
    test::LogCapture capture;
    EXPECT_FALSE(validate_item_pool(chunk_group_id{1}));
    ASSERT_EQ(capture.size(), 1);
    EXPECT_EQ(capture.texts()[0], tprint("item.pool invalid: locator mismatch pool=1 stack_index=0 stack=% type=Log "
                                         "locator_pool=1 locator_index=1",
                                         a));
}

// Each case damages exactly one link and expects exactly one error line. That line must be flagged
// critical and carry the items topic.
TEST_F(ItemPoolTest, ValidationNamesTheFirstBrokenRule) {
    struct Case {
        const char* name;
        void (*damage)(item_id id);
        const char* line;  // % is the stack id
    };
    const Case cases[] = {
        {"missing locator", [](item_id id) { remove_item_locator(id); },
         "item.pool invalid: missing locator pool=1 stack_index=0 stack=% type=Log"},
        {"locator mismatch", [](item_id id) { set_item_locator(id, ItemLocator{chunk_group_id{2}, 0}); },
         "item.pool invalid: locator mismatch pool=1 stack_index=0 stack=% type=Log locator_pool=2 locator_index=0"},
        {"missing owner storage",
         [](item_id) { group_slot(1).item_pool.placements[0].owner = item_owner_entity(entity_id{999}); },
         "item.pool invalid: missing owner storage pool=1 stack_index=0 stack=% type=Log owner=(ENTITY, 999) "
         "slot_index=0"},
        {"placement slot out of range", [](item_id) { group_slot(1).item_pool.placements[0].slot_index = 7; },
         "item.pool invalid: placement slot out of range pool=1 stack_index=0 stack=% type=Log owner=(CHUNK_GROUP, 1) "
         "slot_index=7 storage_slots=1"},
        {"slot backlink mismatch", [](item_id) { group_slot(1).world_item_slots.slots[0].pool_index = 3; },
         "item.pool invalid: slot backlink mismatch pool=1 stack_index=0 stack=% type=Log owner=(CHUNK_GROUP, 1) "
         "slot_index=0 slot_stack=% slot_pool=1 slot_pool_index=3 slot_state=OCCUPIED slot_pos=(1, 1)"},
        {"count mismatch", [](item_id) { group_slot(1).item_pool.placements.push_back(ItemPlacement{}); },
         "item.pool invalid: count mismatch pool=1 stacks=1 placements=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset and the rebuilt chunks give every case a fresh pool 1 whose single stack sits
        // at index 0 in slot 0. Without the reset, the damage from earlier cases would carry over.
        reset_item_state_for_test();
        make_a_chunk_in_every_group();
        const item_id id = add_lying(1, 1);
        c.damage(id);
        test::LogCapture capture;
        EXPECT_FALSE(validate_item_pool(chunk_group_id{1}));
        const std::vector<test::CapturedLine> lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The id is passed twice because the backlink line names the stack in two places: the
        // entry and the slot's stack.
        EXPECT_EQ(lines[0].text, tprint(c.line, id, id));
        EXPECT_TRUE(lines[0].is_error());
        // Masking with the critical and topic bits makes the check ignore any other flag bits on
        // the line.
        EXPECT_EQ(lines[0].user_flags & (LOG_CRITICAL | LOG_TOPIC_BITS), LOG_CRITICAL | LOG_TOPIC_ITEMS);
    }
    test::LogCapture capture;
    // An absent pool yields a line that names only the pool.
    EXPECT_FALSE(validate_item_pool(chunk_group_id{9}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"item.pool invalid: missing pool pool=9"});
}

// A stockpile service that loses the pool links of what it stores.
bool store_without_pool_links(Stockpile* stockpile, const ItemSlot& slot) {
    // The slot arrives as a const reference, so a copy is damaged. Setting its pool_index to -1
    // breaks the slot's backlink to its pool entry.
    ItemSlot damaged = slot;
    damaged.pool_index = -1;
    return test_store_stockpile_slot(stockpile, damaged);
}

// With the damaging store service installed, the add completes and then fails its own validation.
// It logs a line describing the incoming stack and raises an assertion naming the pool and stack.
TEST_F(ItemPoolTest, AnAddThatBreaksItsPoolLogsItsOwnLineAndStops) {
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(1, 10, 10), tile_in_group(1, 12, 11));
    // The service table entry is swapped for the function above, so the stockpile stores slots
    // whose backlinks are broken.
    item_stockpile_services().stockpile_store_slot_in_memory = &store_without_pool_links;
    const ItemStack stack = create_item_stack(&type::Berry, 4, item_id{77}, player_id{7});
    ItemSlot slot;
    slot.owner = stockpile_item_owner(stockpile->id);
    slot.pos = tile_in_group(1, 11, 10);
    test::LogCapture capture;
    // assertion_text runs the add and returns the assertion's message. The add's own result is
    // discarded.
    const std::string assertion = assertion_text([&] { (void)item_pool_add(chunk_group_id{1}, stack, slot); });
    EXPECT_NE(assertion.find("item pool 1 broken after add stack=77"), std::string::npos) << assertion;
    // slot_index=1 because (11,10) is the stockpile's second tile slot. pool_stack_index=0 because
    // this is pool 1's first stack.
    EXPECT_TRUE(capture.contains(
        "item.pool add validation failed incoming_stack=77 type=Berry owner=(STOCKPILE, 1) pos=(11, 10) slot_index=1 "
        "stack_count=4 pool=1 pool_stack_index=0"));
}

// After the reset, only chunk (0,0) is grouped, so only group 1 has a pool. Group 2's pool and
// storage resolve to null, yet a chunk-group owner still maps to pool 2, since that id is read
// from the owner itself.
TEST_F(ItemPoolTest, AnInactiveGroupsPoolIsUnreachable) {
    reset_item_state_for_test();
    make_grouped_chunk(chunk_key{0, 0});
    EXPECT_NE(get_item_pool(chunk_group_id{1}), nullptr);
    EXPECT_EQ(get_item_pool(chunk_group_id{2}), nullptr);
    EXPECT_EQ(resolve_item_slot_storage(item_owner_chunk_group(chunk_group_id{2})), nullptr);
    EXPECT_EQ(item_pool_id_for_owner(item_owner_chunk_group(chunk_group_id{2}), world_tile{}),
              std::optional<chunk_group_id>{chunk_group_id{2}});
}

// Each holder kind maps to a pool. A chunk group maps to itself. Elves, workshops and exchanges
// map to the group of their tile. A stockpile maps to the group of the queried tile, so the
// stockpile spanning groups 3 to 5 yields 3 or 4 depending on the tile. Unknown holders, tiles
// outside the stockpile and the NONE kind yield no pool.
TEST_F(ItemPoolTest, PoolOfEachHolderKind) {
    Elf* elf = make_elf(tile_in_group(6, 3));
    Workshop* workshop = place_block<Workshop>(tile_in_group(7, 4));
    Exchange* exchange = place_block<Exchange>(tile_in_group(8, 4));
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(3, 1, 1), tile_in_group(5, 1, 2));
    const world_tile anywhere = tile_in_group(1);
    struct Case {
        ItemOwner owner;
        world_tile tile;
        std::optional<u64> pool;
    };
    const Case cases[] = {
        {item_owner_chunk_group(chunk_group_id{4}), anywhere, 4},
        {item_owner_entity(elf->id), anywhere, 6},
        {item_owner_entity(entity_id{4242}), anywhere, std::nullopt},
        {item_owner_workshop(workshop->id), anywhere, 7},
        {item_owner_exchange(exchange->id), anywhere, 8},
        {item_owner_workshop(block_id{4242}), anywhere, std::nullopt},
        {stockpile_item_owner(stockpile->id), tile_in_group(3, 1, 1), 3},
        {stockpile_item_owner(stockpile->id), tile_in_group(4, 1, 1), 4},
        {stockpile_item_owner(stockpile->id), world_tile{-500, -500}, std::nullopt},
        {ItemOwner{OWNER_KIND::NONE, 1}, anywhere, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tprint("%", c.owner));
        const std::optional<chunk_group_id> pool = item_pool_id_for_owner(c.owner, c.tile);
        ASSERT_EQ(pool.has_value(), c.pool.has_value());
        if (pool) {
            EXPECT_EQ(pool->value, *c.pool);
        }
    }
    // resolve_item_slot_storage returns each holder's own slot storage, or the group's world slots
    // for a chunk-group owner.
    EXPECT_EQ(resolve_item_slot_storage(item_owner_entity(elf->id)), &elf->item_slots);
    EXPECT_EQ(resolve_item_slot_storage(item_owner_workshop(workshop->id)), &workshop->item_slots);
    EXPECT_EQ(resolve_item_slot_storage(item_owner_exchange(exchange->id)), &exchange->item_slots);
    EXPECT_EQ(resolve_item_slot_storage(stockpile_item_owner(stockpile->id)), &stockpile->item_slots);
    EXPECT_EQ(resolve_item_slot_storage(item_owner_chunk_group(chunk_group_id{5})), &group_slot(5).world_item_slots);
    // Destroyed holders keep their storage.
    elf->lifecycle_state = ENTITY_STATE::DESTROYED;
    workshop->state |= BLOCK_STATE::DESTROYED;
    EXPECT_EQ(resolve_item_slot_storage(item_owner_entity(elf->id)), &elf->item_slots);
    EXPECT_EQ(resolve_item_slot_storage(item_owner_workshop(workshop->id)), &workshop->item_slots);
}

// Incrementing past the u64 maximum wraps to 1 rather than 0, and counting then resumes normally.
// A null stack must be tolerated.
TEST_F(ItemPoolTest, RevisionBumpWrapsToOne) {
    ItemStack stack;
    stack.revision = std::numeric_limits<u64>::max();
    bump_item_stack_revision(&stack);
    EXPECT_EQ(stack.revision, 1u);
    bump_item_stack_revision(&stack);
    EXPECT_EQ(stack.revision, 2u);
    bump_item_stack_revision(nullptr);
}

// Clearing removes every slot and every stack those slots hold, even when the last slot holds no
// stack. The lying stack kept in the same pool must survive.
TEST_F(ItemPoolTest, ClearingAStorageEmptiesItWhateverItsLastSlotHolds) {
    Exchange* exchange = place_block<Exchange>(tile_in_group(2, 4));
    const ItemOwner holder = item_owner_exchange(exchange->id);
    for (int i = 0; i < 3; ++i) add_stack(2, holder, tile_in_group(2, 4));
    ItemSlot empty;
    empty.owner = holder;
    // This trailing slot has an owner but no stack, so clearing meets an empty last slot.
    exchange->item_slots.slots.push_back(empty);
    const item_id kept = add_lying(2);
    clear_item_slot_storage(&exchange->item_slots);
    EXPECT_TRUE(exchange->item_slots.slots.empty());
    ASSERT_EQ(pool(2).stacks.size(), 1u);
    EXPECT_EQ(pool(2).stacks[0].id, kept);
    EXPECT_EQ(item_links_fault(), "");

    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(2, 10, 10), tile_in_group(2, 12, 11));
    add_stack(2, stockpile_item_owner(stockpile->id), tile_in_group(2, 11, 10));
    // A stockpile's tile slots are removed entirely by clearing, not just emptied in place as a
    // single removal does. Pool 2 keeps only the lying stack.
    clear_item_slot_storage(&stockpile->item_slots);
    EXPECT_TRUE(stockpile->item_slots.slots.empty());
    EXPECT_EQ(pool(2).stacks.size(), 1u);
    // A null storage must be tolerated.
    clear_item_slot_storage(nullptr);
}

// The recorders find the committed-changes list of the pool that holds the stack, here group 6's
// list, and file the change under the item kind and the stack's id.
TEST_F(ItemPoolTest, TheRecordersFindTheStacksPool) {
    const item_id id = add_lying(6);
    ItemStack* stack = get_item_raw(id);
    bump_item_stack_revision(stack);
    ASSERT_TRUE(record_item_committed_change(stack, CommittedWorldOperation::UPDATE));
    EXPECT_NE(find_committed_world_change(&group_slot(6).committed_changes, CommittedWorldObjectKind::ITEM, id.value, 0),
              nullptr);
    Elf* elf = make_elf(tile_in_group(6, 9));
    const item_id carried = add_stack(6, item_owner_entity(elf->id), tile_in_group(6, 2));
    // Publishing the elf moves its carried slot to its tile and republishes the stack.
    EXPECT_EQ(synchronize_authoritative_entity_item_positions(elf), 1);
    EXPECT_EQ(get_item_pos(carried), tile_in_group(6, 9));
    // A revision of 2 shows the stack was republished when its position changed.
    EXPECT_EQ(get_item_raw(carried)->revision, 2u);
    ItemSpawnResult spawned = spawn_log(tile_in_group(6, 3), 4, player_id{7});
    EXPECT_TRUE(record_item_spawn_committed_change(spawned));
}

// The three stacks (one carried in group 3, two lying in groups 3 and 5) give three locator
// entries. A world reset must drop every locator entry and empty each group's pool and world
// slots.
TEST_F(ItemPoolTest, AWorldResetDropsPoolsAndEveryLocatorEntry) {
    Elf* elf = make_elf(tile_in_group(3, 3));
    add_stack(3, item_owner_entity(elf->id), tile_in_group(3, 3));
    add_lying(3);
    add_lying(5);
    ASSERT_EQ(world_tilemap().item_locator_index.size(), 3);
    reset_tilemap_chunk_group_storage();
    EXPECT_EQ(world_tilemap().item_locator_index.size(), 0);
    for (const ChunkGroup& group : world_tilemap().groups) {
        EXPECT_TRUE(group.item_pool.stacks.empty());
        EXPECT_TRUE(group.item_pool.placements.empty());
        EXPECT_TRUE(group.world_item_slots.slots.empty());
    }
}

}  // namespace
}  // namespace tamrik
