// Spawning: fresh ids from the shared counter, merges into the same player's
// lying stack, the refusals with their errors and what each leaves behind,
// the shortcuts' parameter orders, and undoing an unpublished spawn.
#include <gtest/gtest.h>

#include <limits>

#include "item_test_support.h"

namespace tamrik {
namespace {

// The largest s64 count. A lying stack of MAX_COUNT - 4 takes a merge of 4 exactly, but a merge of
// 5 would pass this bound.
constexpr s64 MAX_COUNT = std::numeric_limits<s64>::max();

// Runs the shared ItemTest reset first, which clears committed-change state, installs the test
// stockpile table and puts the item id counter at OBJECT_FIRST_ID. Only then does it fill the
// world, so that tile_in_group tiles in every test have a group to land in.
class ItemSpawnTest : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
    }
};

// Merging needs the same kind, tile and player and a stack lying in the world. Here 10 + 5 gives
// 15 in one stack at revision 2. Player 8's 5 logs on the same tile make a second stack.
TEST_F(ItemSpawnTest, MergesIntoTheSamePlayersLyingStackAndAddsForAnother) {
    const world_tile tile = tile_in_group(2, 4, 4);
    const ItemSpawnResult first = spawn_log(tile, 10, player_id{7});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.operation, ItemSpawnOperation::CREATE);
    // A freshly created stack starts at revision 1. A merge then raises the existing stack's
    // revision, not a new one's.
    EXPECT_EQ(first.revision, 1u);

    const ItemSpawnResult merged = spawn_log(tile, 5, player_id{7});
    ASSERT_TRUE(merged.ok);
    EXPECT_EQ(merged.operation, ItemSpawnOperation::UPDATE);
    EXPECT_EQ(merged.id, first.id);
    EXPECT_EQ(merged.revision, 2u);
    EXPECT_EQ(get_item(first.id)->count, 15);
    EXPECT_EQ(group_slot(2).item_pool.stacks.size(), 1u);

    const ItemSpawnResult other = spawn_log(tile, 5, player_id{8});
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.operation, ItemSpawnOperation::CREATE);
    EXPECT_NE(other.id, first.id);
    EXPECT_EQ(group_slot(2).item_pool.stacks.size(), 2u);
    // Another kind or another tile is never merged into.
    EXPECT_EQ(spawn_berry(tile, 1, player_id{7}).operation, ItemSpawnOperation::CREATE);
    EXPECT_EQ(spawn_log(tile_in_group(2, 4, 5), 1, player_id{7}).operation, ItemSpawnOperation::CREATE);
    // An empty string means every pool validates, every pooled stack sits in exactly one OCCUPIED
    // slot, and the locator index holds exactly the pooled stacks.
    EXPECT_EQ(item_links_fault(), "");
}

// A RESERVED stack still takes the merge (2 + 3 = 5). Once it is DESTROYED, the same spawn creates
// a new stack with a new id instead.
TEST_F(ItemSpawnTest, DestroyedStacksAreNotMergedIntoReservedOnesAre) {
    const world_tile tile = tile_in_group(1, 3, 3);
    const ItemSpawnResult reserved = spawn_berry(tile, 2, player_id{7});
    get_item(reserved.id)->state = ITEM_STATE::RESERVED;
    EXPECT_EQ(spawn_berry(tile, 3, player_id{7}).id, reserved.id);
    EXPECT_EQ(get_item(reserved.id)->count, 5);

    get_item(reserved.id)->state = ITEM_STATE::DESTROYED;
    const ItemSpawnResult fresh = spawn_berry(tile, 3, player_id{7});
    EXPECT_EQ(fresh.operation, ItemSpawnOperation::CREATE);
    EXPECT_NE(fresh.id, reserved.id);
}

// MAX_COUNT - 4 + 5 would overflow, so the refusal returns an empty id, revision 0 and operation
// NONE. The lying stack keeps its count and revision 1, and the pool still holds one stack.
TEST_F(ItemSpawnTest, AMergePastTheLargestCountIsRefusedUntouched) {
    const world_tile tile = tile_in_group(3, 2, 2);
    const ItemSpawnResult lying = spawn_gold(player_id{7}, tile, MAX_COUNT - 4);
    ASSERT_TRUE(lying.ok);
    const ItemSpawnResult refused = spawn_gold(player_id{7}, tile, 5);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, ItemSpawnError::COUNT_OVERFLOW);
    EXPECT_EQ(refused.id, item_id{});
    EXPECT_EQ(refused.revision, 0u);
    EXPECT_EQ(refused.operation, ItemSpawnOperation::NONE);
    EXPECT_EQ(get_item(lying.id)->count, MAX_COUNT - 4);
    EXPECT_EQ(get_item(lying.id)->revision, 1u);
    EXPECT_EQ(group_slot(3).item_pool.stacks.size(), 1u);

    const ItemSpawnResult exact = spawn_gold(player_id{7}, tile, 4);
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(get_item(lying.id)->count, MAX_COUNT);
}

// Each row is refused before a stack is built, so takes_an_id is false throughout. The item
// counter must read the same before and after each spawn.
TEST_F(ItemSpawnTest, RefusalsNameTheirErrorAndTakeNoIdBeforeTheStackIsMade) {
    struct Case {
        const char* name;
        world_tile tile;
        s64 count;
        ItemSpawnError error;
        bool takes_an_id;
    };
    const Case cases[] = {
        {"count 0", tile_in_group(1), 0, ItemSpawnError::INVALID_COUNT, false},
        {"negative count", tile_in_group(1), -3, ItemSpawnError::INVALID_COUNT, false},
        {"chunk not loaded", world_tile{-5000, -5000}, 4, ItemSpawnError::MISSING_CHUNK_GROUP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read per case, since a case that drew an id would otherwise shift the baseline of the
        // next.
        const u64 counter = object_id_counters().item.load();
        const ItemSpawnResult result = spawn_flour(c.tile, c.count, player_id{7});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(object_id_counters().item.load(), counter + (c.takes_an_id ? 1 : 0));
    }
    // No refusal in the table leaves a stack in any pool.
    EXPECT_EQ(pooled_stack_count(), 0);
}

// Checks attach refusals in this order: null stack and zero id give INVALID_ID; count 0 gives
// INVALID_COUNT; a null group, an unloaded tile or an entity holder no set-up created gives
// MISSING_CHUNK_GROUP; a tile of group 5 offered to group 4 gives CHUNK_GROUP_MISMATCH.
TEST_F(ItemSpawnTest, AttachRefusals) {
    const world_tile tile = tile_in_group(4, 5, 5);
    ChunkGroup* group = &group_slot(4);
    // Built with a fresh id from the counter but not yet attached. Each copy below changes one
    // field of it.
    ItemStack stack = create_item_stack(&type::Log, 3, item_id{}, player_id{7});

    EXPECT_EQ(attach_item_stack_mutation(nullptr, item_owner_chunk_group(group->id), tile, 0, true).error,
              ItemSpawnError::INVALID_ID);
    ItemStack without_id = stack;
    without_id.id = item_id{};
    EXPECT_EQ(attach_item_stack_mutation(&without_id, item_owner_chunk_group(group->id), tile, 0, true).error,
              ItemSpawnError::INVALID_ID);
    ItemStack empty = stack;
    empty.count = 0;
    EXPECT_EQ(attach_item_stack_mutation(&empty, item_owner_chunk_group(group->id), tile, 0, true).error,
              ItemSpawnError::INVALID_COUNT);
    EXPECT_EQ(attach_item_to_world(nullptr, &stack, tile).error, ItemSpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(attach_item_to_world(group, &stack, world_tile{-5000, 0}).error, ItemSpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(attach_item_to_world(group, &stack, tile_in_group(5)).error, ItemSpawnError::CHUNK_GROUP_MISMATCH);
    EXPECT_EQ(attach_item_stack_mutation(&stack, item_owner_entity(entity_id{4242}), tile, 0, true).error,
              ItemSpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(pooled_stack_count(), 0);

    // A revision of 0 is raised to 1 even by a refused attach.
    ItemStack zero = stack;
    zero.revision = 0;
    // The refusal still comes after the revision is raised from 0 to 1, as the next line checks.
    EXPECT_EQ(attach_item_stack_mutation(&zero, item_owner_entity(entity_id{4242}), tile, 0, true).error,
              ItemSpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(zero.revision, 1u);

    ASSERT_TRUE(attach_item_to_world(group, &stack, tile).ok);
    // The same id again: refused before anything is written.
    ItemStack again = stack;
    EXPECT_EQ(attach_item_to_world(group, &again, tile_in_group(4, 9, 9)).error, ItemSpawnError::IDENTITY_CONFLICT);
    EXPECT_EQ(pooled_stack_count(), 1);
}

// An exchange and an elf each keep two separate Bread stacks of the same player and kind, both
// CREATE, in two slots. The stockpile holds one stack per tile slot, so a second stack for the
// same tile is refused.
TEST_F(ItemSpawnTest, HoldersOtherThanTheWorldNeverMerge) {
    Exchange* exchange = place_block<Exchange>(tile_in_group(5, 6));
    Elf* elf = make_elf(tile_in_group(5, 8));
    Stockpile* stockpile = make_test_stockpile(player_id{7}, tile_in_group(5, 10, 10), tile_in_group(5, 12, 11));
    const ItemOwner holders[] = {item_owner_exchange(exchange->id), item_owner_entity(elf->id)};
    for (const ItemOwner holder : holders) {
        // Names the holder in any failure, since both holders run the same loop.
        SCOPED_TRACE(sprint("%", holder));
        for (int i = 0; i < 2; ++i) {
            ItemStack stack = create_item_stack(&type::Bread, 2, item_id{}, player_id{7});
            const ItemSpawnResult result = attach_item_stack_mutation(&stack, holder, tile_in_group(5, 6), 0, true);
            ASSERT_TRUE(result.ok);
            EXPECT_EQ(result.operation, ItemSpawnOperation::CREATE);
        }
        EXPECT_EQ(resolve_item_slot_storage(holder)->slots.size(), 2u);
    }
    // A stockpile takes one stack per tile slot, whose storage does not grow.
    ItemStack first = create_item_stack(&type::Bread, 2, item_id{}, player_id{7});
    const ItemSpawnResult stored =
        attach_item_stack_mutation(&first, stockpile_item_owner(stockpile->id), tile_in_group(5, 11, 10), 0, true);
    // Prints the error code as a number when the store fails, since ItemSpawnError is an enum.
    ASSERT_TRUE(stored.ok) << static_cast<int>(stored.error);
    EXPECT_EQ(stored.operation, ItemSpawnOperation::CREATE);
    ItemStack second = create_item_stack(&type::Bread, 2, item_id{}, player_id{7});
    EXPECT_EQ(
        attach_item_stack_mutation(&second, stockpile_item_owner(stockpile->id), tile_in_group(5, 11, 10), 0, true).error,
        ItemSpawnError::STORAGE_INSERT_FAILED);
    EXPECT_EQ(item_links_fault(), "");
}

// With the strict flag false, player 8's logs merge into player 7's lying stack: 3 + 4 = 7. The
// caller's stack id is rewritten to the lying stack's id.
TEST_F(ItemSpawnTest, NonStrictAttachSkipsThePlayerTest) {
    const world_tile tile = tile_in_group(1, 2, 2);
    const ItemSpawnResult lying = spawn_log(tile, 3, player_id{7});
    ItemStack other = create_item_stack(&type::Log, 4, item_id{}, player_id{8});
    const ItemSpawnResult merged =
        attach_item_stack_mutation(&other, item_owner_chunk_group(chunk_group_id{1}), tile, 0, false);
    EXPECT_EQ(merged.operation, ItemSpawnOperation::UPDATE);
    EXPECT_EQ(other.id, lying.id);
    EXPECT_EQ(get_item(lying.id)->count, 7);
}

TEST_F(ItemSpawnTest, IdCounterAndGivenIds) {
    // next_item_id hands out the stored value and then advances, so 20 is returned and 21 is left.
    object_id_counters().item.store(20);
    EXPECT_EQ(next_item_id(), item_id{20});
    EXPECT_EQ(object_id_counters().item.load(), 21u);
    // A given id at or above the counter lifts the counter to one past it (500 gives 501). The
    // given id 10, being lower, leaves the counter alone.
    EXPECT_EQ(create_item_stack(&type::Log, 1, item_id{500}, player_id{}).id, item_id{500});
    EXPECT_EQ(object_id_counters().item.load(), 501u);
    EXPECT_EQ(create_item_stack(&type::Log, 1, item_id{10}, player_id{}).id, item_id{10});
    EXPECT_EQ(object_id_counters().item.load(), 501u);
    const ItemStack fresh = create_item_stack(&type::Axe, 1, item_id{}, player_id{3});
    // The next fresh id continues from 501, leaving the counter at 502.
    EXPECT_EQ(fresh.id, item_id{501});
    EXPECT_EQ(fresh.revision, 1u);
    EXPECT_EQ(fresh.state, ITEM_STATE::NONE);
    EXPECT_EQ(fresh.object_type, &type::ItemStack);
    // A merge spends the id it took.
    spawn_log(tile_in_group(1), 1, player_id{7});
    spawn_log(tile_in_group(1), 1, player_id{7});
    EXPECT_EQ(object_id_counters().item.load(), 504u);
}

// Codes 1 to 11 map both ways in the listed order. Codes 0 and 12 have no name. Name lookup is
// case-sensitive, and an unknown or empty name gives type::Empty.
TEST_F(ItemSpawnTest, KindNames) {
    const char* names[] = {"Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe",
                           "IronOreItem", "Pickaxe", "RawMeat", "Bread", "Flour"};
    for (u8 code = 1; code <= 11; ++code) {
        EXPECT_EQ(item_type_code_name(code), names[code - 1]);
        EXPECT_EQ(item_type_from_name(names[code - 1]), item_type_from_id(code));
    }
    EXPECT_EQ(item_type_code_name(0), "");
    EXPECT_EQ(item_type_code_name(12), "");
    EXPECT_EQ(item_type_from_name("berry"), &type::Empty);
    EXPECT_EQ(item_type_from_name(""), &type::Empty);
    EXPECT_EQ(item_type_from_name("IronOreItem"), &type::IronOreItem);
}

TEST_F(ItemSpawnTest, ShortcutsTakeTheirKindCountAndOwner) {
    const world_tile tile = tile_in_group(6, 1, 1);
    const player_id owner{7};
    struct Case {
        const char* name;
        ItemSpawnResult result;
        Type kind;
        s64 count;
        player_id owner;
    };
    s64 x = 0;
    // A braced initializer list evaluates its elements left to right. So next() gives x = 1 to 11
    // in the listed order, each case lands on its own tile, and nothing merges.
    auto next = [&] { return tile_in_group(6, ++x, 1); };
    // Gold, axe and pickaxe take the owner first. Itembed takes no owner and gets player_id{}. Axe
    // and pickaxe always spawn a count of 1.
    const Case cases[] = {
        {"berry", spawn_berry(next(), 2, owner), &type::Berry, 2, owner},
        {"gold", spawn_gold(owner, next(), 1000), &type::Gold, 1000, owner},
        {"itembed", spawn_itembed(next(), 3), &type::ItemBed, 3, player_id{}},
        {"itemwheat", spawn_itemwheat(next(), 4, owner), &type::ItemWheat, 4, owner},
        {"log", spawn_log(next(), 5, owner), &type::Log, 5, owner},
        {"axe", spawn_axe(owner, next()), &type::Axe, 1, owner},
        {"iron ore", spawn_iron_ore_item(next(), 6, owner), &type::IronOreItem, 6, owner},
        {"pickaxe", spawn_pickaxe(owner, next()), &type::Pickaxe, 1, owner},
        {"raw meat", spawn_raw_meat(next(), 7, owner), &type::RawMeat, 7, owner},
        {"bread", spawn_bread(next(), 8, owner), &type::Bread, 8, owner},
        {"flour", spawn_flour(next(), 9, owner), &type::Flour, 9, owner},
    };
    (void)tile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.result.ok);
        const ItemStack* stack = get_item(c.result.id);
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->item_type, c.kind);
        EXPECT_EQ(stack->count, c.count);
        EXPECT_EQ(stack->owner_id, c.owner);
    }
}

// The publish step records a CREATE change in group 7's committed changes. Undoing the later merge
// must give back exactly the merged amount and restore the earlier revision.
TEST_F(ItemSpawnTest, PublishingAndUndoingASpawn) {
    const world_tile tile = tile_in_group(7, 3, 3);
    const ItemSpawnResult created = spawn_log(tile, 10, player_id{7});
    ASSERT_TRUE(record_item_spawn_committed_change(created));
    const CommittedWorldChange* change = recorded_item_change(created.id);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, CommittedWorldOperation::CREATE);
    EXPECT_NE(find_committed_world_change(&group_slot(7).committed_changes, CommittedWorldObjectKind::ITEM,
                                          created.id.value, 0),
              nullptr);

    const ItemSpawnResult merged = spawn_log(tile, 4, player_id{7});
    ASSERT_EQ(merged.operation, ItemSpawnOperation::UPDATE);
    // A count of 0 is refused. The stack then holds 14, so taking back 14 is refused as well.
    EXPECT_FALSE(rollback_unpublished_item_spawn(merged, 0));
    EXPECT_FALSE(rollback_unpublished_item_spawn(merged, 14));  // only while it holds more
    // 14 - 4 restores 10, and the revision falls back from 2 to 1.
    ASSERT_TRUE(rollback_unpublished_item_spawn(merged, 4));
    EXPECT_EQ(get_item(created.id)->count, 10);
    EXPECT_EQ(get_item(created.id)->revision, 1u);
    // The stack has moved on: the old result no longer matches its revision.
    bump_item_stack_revision(get_item(created.id));
    // The revision is now 2 against the result's 1. Both rollback and publishing refuse the stale
    // result.
    EXPECT_FALSE(rollback_unpublished_item_spawn(created, 10));
    EXPECT_FALSE(record_item_spawn_committed_change(created));

    const ItemSpawnResult other = spawn_berry(tile, 2, player_id{7});
    // Undoing a spawn that created its stack removes the stack altogether rather than leaving it
    // at count 0.
    ASSERT_TRUE(rollback_unpublished_item_spawn(other, 2));
    EXPECT_EQ(get_item_raw(other.id), nullptr);
    // A failed result names no stack, so there is nothing to undo.
    EXPECT_FALSE(rollback_unpublished_item_spawn(item_spawn_failure(ItemSpawnError::INVALID_COUNT), 1));
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
