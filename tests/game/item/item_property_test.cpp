// Random spawns, merges, attaches, moves between every holder kind within and
// across groups, sweeps, carriers changing group, drops, reservations,
// consumption and removals. After every step each stack has exactly one slot,
// placement and locator entry, every pool validates in full, and the items
// each player holds of each kind change only by what was spawned or consumed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <random>

#include "item_test_support.h"

namespace tamrik {
namespace {

// Each seed runs this many steps, and the end of the test expects every counted case to have
// happened at least once in them, so a much smaller number can fail that check without any fault
// in the items.
constexpr int STEPS = 2500;
// Fixed seeds make every run replay the same steps, so a failure reported under its seed and step
// number can be reproduced.
constexpr u64 SEEDS[] = {1, 77, 20240611};
// Spawning and consumption draw kinds from this same list, so consumption finds stacks that
// earlier spawns made.
const Type KINDS[] = {&type::Log, &type::Berry, &type::Bread};
// Two owners, so a count credited to the wrong player shows in the (kind, player) totals.
const player_id PLAYERS[] = {player_id{7}, player_id{8}};

using Totals = std::map<std::pair<Type, u64>, s64>;

// The live items of each (kind, player), over every pool.
Totals pooled_totals() {
    // Keyed by (kind, owner value). DESTROYED stacks are left out even while still pooled,
    // matching consume(), which takes a used-up stack off the expected totals at once.
    Totals totals;
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) totals[{stack.item_type, stack.owner_id.value}] += stack.count;
        }
    }
    // Zero entries are dropped so that a kind spawned and then fully consumed compares equal to an
    // expected map without that key.
    std::erase_if(totals, [](const auto& entry) { return entry.second == 0; });
    return totals;
}

// Fixture state lives across all seeds of the one test, so the test clears each vector and map
// before building the next world. Every choice comes from `random`, so one seed always makes the
// same run.
class ItemPropertyTest : public ItemTest {
protected:
    std::mt19937_64 random;
    // Kept as ids rather than pointers. elf() resolves each one through the entity index, which
    // carrier_changes_group updates when a record moves to another group's storage.
    std::vector<entity_id> elves;
    std::vector<ItemOwner> fixed_holders;  // workshops, exchanges, stockpiles
    std::vector<Stockpile*> stockpiles;
    // What pooled_totals must equal after each step. Spawns add their count; rollbacks and
    // consumption subtract what they undid or took.
    Totals expected;
    // What the run did, so that a run that never reaches a case shows.
    std::map<std::string, s64> done;

    // Chunks (0, 0) in group 1, (2, 0) and (1, 0) in group 2 (so groups 1
    // and 2 touch), (10, 0) in group 3 and (20, 0) in group 4.
    void build_world() {
        // (2, 0) is made before (1, 0), so the bridging chunk joins an existing group. The
        // assertions check that it lands in group 2 and that five chunks make four groups, so it
        // neither formed its own group nor merged groups 1 and 2.
        for (const chunk_key key : {chunk_key{0, 0}, chunk_key{2, 0}, chunk_key{1, 0}, chunk_key{10, 0}, chunk_key{20, 0}}) {
            make_grouped_chunk(key);
        }
        ASSERT_EQ(get_chunk(chunk_key{1, 0})->group->id, chunk_group_id{2});
        ASSERT_EQ(active_chunk_group_count(), 4);
        // Every chunk but (2, 0) gets two elves, a workshop and an exchange at the same local
        // offsets. That gives eight elves and eight fixed holders before the stockpiles.
        for (const chunk_key key : {chunk_key{0, 0}, chunk_key{1, 0}, chunk_key{10, 0}, chunk_key{20, 0}}) {
            const world_tile origin{key.x * CHUNK_SIDE_TILES, key.y * CHUNK_SIDE_TILES};
            elves.push_back(make_elf(world_tile_add(origin, world_tile{3, 3}))->id);
            elves.push_back(make_elf(world_tile_add(origin, world_tile{4, 9}))->id);
            fixed_holders.push_back(item_owner_workshop(place_block<Workshop>(world_tile_add(origin, world_tile{20, 20}))->id));
            fixed_holders.push_back(item_owner_exchange(place_block<Exchange>(world_tile_add(origin, world_tile{22, 20}))->id));
        }
        // One stockpile across the border of groups 1 and 2, one inside group 3.
        stockpiles.push_back(make_test_stockpile(player_id{7}, world_tile{30, 5}, world_tile{34, 7}));
        stockpiles.push_back(make_test_stockpile(player_id{8}, world_tile{325, 5}, world_tile{328, 8}));
        // Stockpile holders join the same list, so some_target can pick them. It then also draws
        // one of the stockpile's slot tiles.
        for (Stockpile* stockpile : stockpiles) fixed_holders.push_back(stockpile_item_owner(stockpile->id));
    }

    // n must be above zero, since a modulo by zero is undefined. pick_from therefore needs a
    // non-empty vector.
    u64 pick(u64 n) { return random() % n; }

    template <typename T>
    const T& pick_from(const std::vector<T>& items) {
        return items[pick(items.size())];
    }

    // A tile of one of the loaded chunks, from a handful per chunk so that
    // spawns meet lying stacks.
    world_tile some_tile() {
        // Example: key (1, 0) with pick(4) = 2 and pick(3) = 1 gives tile {CHUNK_SIDE_TILES + 2,
        // 1}. Twelve tiles per chunk keep spawns landing on lying stacks. y comes from the pick
        // alone because every key has y 0.
        const chunk_key keys[] = {{0, 0}, {1, 0}, {2, 0}, {10, 0}, {20, 0}};
        const chunk_key key = keys[pick(std::size(keys))];
        return world_tile{key.x * CHUNK_SIDE_TILES + static_cast<s64>(pick(4)), static_cast<s64>(pick(3))};
    }

    // Includes DESTROYED stacks that are still pooled, so move() may pick them and
    // remove_destroyed() can find them.
    std::vector<item_id> pooled_ids() {
        std::vector<item_id> ids;
        for (const ChunkGroup* group : world_tilemap().active_groups) {
            for (const ItemStack& stack : group->item_pool.stacks) ids.push_back(stack.id);
        }
        return ids;
    }

    // entity_index maps an elf to the id of its current group; at() throws if the elf is not
    // registered.
    Entity* elf(entity_id id) {
        ChunkGroup* group = find_chunk_group_by_id(world_tilemap().entity_index.at(id));
        return find_entity_by_id(&group->entities, id);
    }

    // A holder and a tile for it.
    std::pair<ItemOwner, ItemTargetTile> some_target() {
        // Case 0 gives a world holder and case 1 a carrier. Cases 2 and 3 both pick a fixed
        // holder, so half of all targets are workshops, exchanges or stockpiles. Carriers and
        // non-stockpile fixed holders get KEEP_ITEM_POSITION.
        switch (pick(4)) {
            case 0: {
                const world_tile tile = some_tile();
                // Now and then a world holder other than the tile's group,
                // which the sweep corrects later.
                const u64 group = pick(3) == 0 ? 1 + pick(4) : get_chunk_group(tile)->id.value;
                return {item_owner_chunk_group(chunk_group_id{group}), tile};
            }
            case 1: return {item_owner_entity(pick_from(elves)), KEEP_ITEM_POSITION};
            default: {
                const ItemOwner holder = pick_from(fixed_holders);
                // A stockpile takes the item onto one of its own slot tiles, so its target tile is
                // drawn from those slots.
                if (holder.kind != OWNER_KIND::STOCKPILE) return {holder, KEEP_ITEM_POSITION};
                const Stockpile* stockpile = test_find_stockpile(stockpile_id{holder.key});
                const ItemSlot& tile = pick_from(stockpile->item_slots.slots);
                return {holder, tile.pos};
            }
        }
    }

    // Adds 1 to 20 of one kind for one player. One spawn in three attaches straight to a random
    // holder, using a random tile when the target keeps position. The rest lie in the world of the
    // tile's own group. A failed attach leaves expected unchanged.
    void spawn() {
        const Type kind = KINDS[pick(std::size(KINDS))];
        const player_id owner = PLAYERS[pick(std::size(PLAYERS))];
        const s64 count = 1 + static_cast<s64>(pick(20));
        ItemStack stack = create_item_stack(kind, count, item_id{}, owner);
        ItemSpawnResult result;
        if (pick(3) == 0) {
            const auto [holder, tile] = some_target();
            const world_tile pos = tile ? *tile : some_tile();
            result = attach_item_stack_mutation(&stack, holder, pos, 0, true);
        } else {
            const world_tile tile = some_tile();
            result = attach_item_to_world(get_chunk_group(tile), &stack, tile);
        }
        if (!result.ok) return;
        // UPDATE means the count was added to a stack already there rather than creating a new
        // one.
        done[result.operation == ItemSpawnOperation::UPDATE ? "merge" : "create"] += 1;
        expected[{kind, owner.value}] += count;
        // One successful spawn in eight is rolled back before it is published, so expected takes
        // the count back off. The rest are recorded as committed.
        if (pick(8) == 0) {
            ASSERT_TRUE(rollback_unpublished_item_spawn(result, count));
            expected[{kind, owner.value}] -= count;
            return;
        }
        ASSERT_TRUE(record_item_spawn_committed_change(result));
    }

    // Holder, position, revision and pool are read before the transfer so that either outcome can
    // be checked. A success must change the owner and bump the revision once; a refusal must leave
    // owner, position and revision unchanged.
    void move() {
        const std::vector<item_id> ids = pooled_ids();
        if (ids.empty()) return;
        const item_id id = pick_from(ids);
        const ItemOwner holder_before = *get_item_owner(id);
        const world_tile pos_before = *get_item_pos_raw(id);
        const u64 revision_before = get_item_raw(id)->revision;
        const auto [target, tile] = some_target();
        const chunk_group_id pool_before = get_item_locator(id)->pool_id;
        if (transfer_item_between_owners(id, target, tile)) {
            // The counter name carries the target kind, such as "move to STOCKPILE", and the end
            // of the test expects one of each.
            done[sprint("move to %", target.kind)] += 1;
            if (get_item_locator(id)->pool_id != pool_before) done["move across groups"] += 1;
            EXPECT_TRUE(item_owner_equal(*get_item_owner(id), target));
            // Example: revision 5 becomes 6, while UINT64_MAX wraps to 1 rather than 0.
            EXPECT_EQ(get_item_raw(id)->revision, revision_before == UINT64_MAX ? 1 : revision_before + 1);
        } else {
            done["refused move"] += 1;
            EXPECT_TRUE(item_owner_equal(*get_item_owner(id), holder_before));
            EXPECT_EQ(*get_item_pos_raw(id), pos_before);
            EXPECT_EQ(get_item_raw(id)->revision, revision_before);
        }
    }

    // An elf walks into another group: its record changes storage, then each
    // carried stack is re-pooled.
    void carrier_changes_group() {
        const entity_id id = pick_from(elves);
        const chunk_group_id from = world_tilemap().entity_index.at(id);
        ChunkGroup* to = world_tilemap().active_groups[pick(world_tilemap().active_groups.size())];
        // Drawing the elf's own group makes this step a no-op.
        if (to->id == from) return;
        // The record is copied before it leaves its old storage. The copy's slots drive the
        // re-pooling loop below, and the copy is placed five tiles into the new group's first
        // chunk.
        Elf moved = *static_cast<Elf*>(elf(id));
        const chunk_key there = to->chunks.front();
        moved.p = tile_to_world_center(world_tile{there.x * CHUNK_SIDE_TILES + 5, there.y * CHUNK_SIDE_TILES + 5});
        ASSERT_TRUE(remove_entity_from_storage(&find_chunk_group_by_id(from)->entities, id));
        ASSERT_TRUE(entity_storage_add(&to->entities, moved));
        // The index is updated before the stacks move, so later elf() calls find the elf in its
        // new group.
        register_entity_in_group(id, to);
        for (const ItemSlot& slot : moved.item_slots.slots) {
            ASSERT_TRUE(migrate_item_stack_to_pool(slot.stack_id, to->id));
            done["re-pooled"] += 1;
        }
    }

    // Takes 1 to 30 of one kind from a random slot storage. The amounts taken from the touched
    // stacks must add up to the returned count.
    void consume() {
        const std::vector<ItemSlotStorage*> storages = every_slot_storage();
        ItemSlotStorage* storage = pick_from(storages);
        std::vector<TouchedItemStack> touched;
        const Type kind = KINDS[pick(std::size(KINDS))];
        const s64 consumed = consume_items_of_type_in_storage(storage, kind, 1 + static_cast<s64>(pick(30)), &touched);
        s64 accounted = 0;
        for (const TouchedItemStack& record : touched) {
            ItemStack* stack = get_item_raw(record.id);
            // A used-up stack lost its whole recorded count. Otherwise record.count is the count
            // before and the stack keeps the rest: 12 before and 5 left means 7 taken.
            const s64 taken = record.operation == CommittedWorldOperation::DESTROY ? record.count : record.count - stack->count;
            // Charged to the stack's owner, since one storage can hold both players' items.
            expected[{kind, stack->owner_id.value}] -= taken;
            accounted += taken;
            done[record.operation == CommittedWorldOperation::DESTROY ? "used up" : "decremented"] += 1;
            ASSERT_TRUE(record_item_committed_change(stack, record.operation));
        }
        EXPECT_EQ(accounted, consumed);
    }

    // The pending destroy: a used-up stack leaves its holder and pool.
    void remove_destroyed() {
        for (const item_id id : pooled_ids()) {
            // Each destroyed stack is removed with even odds, so some linger into later steps.
            // Their counts already left expected when they were consumed.
            if (!has_flag(get_item_raw(id)->state, ITEM_STATE::DESTROYED) || pick(2) != 0) continue;
            ASSERT_TRUE(remove_item_from_owner(id));
            done["removed"] += 1;
        }
    }

    // A search reserves the stack it returns. The other branch clears RESERVED directly on a
    // random stack, so reservations keep turning over and searches keep finding stacks.
    void reserve_or_release() {
        if (pick(2) == 0) {
            (void)find_best_stack(KINDS[pick(std::size(KINDS))], some_tile(), 1 + static_cast<s64>(pick(10)));
            return;
        }
        const std::vector<item_id> ids = pooled_ids();
        if (!ids.empty()) get_item_raw(pick_from(ids))->state &= ~ITEM_STATE::RESERVED;
    }

    // Hands a random stack of a random elf to the world at a random tile. An elf carrying nothing
    // skips the step.
    void drop() {
        const Entity* carrier = elf(pick_from(elves));
        if (carrier->item_slots.slots.empty()) return;
        if (drop_entity_item_to_world(pick_from(carrier->item_slots.slots).stack_id, some_tile())) done["dropped"] += 1;
    }

    // Counts how many world slots the sweep took out of this group; the end of the test expects
    // this to be nonzero at least once.
    void sweep() {
        ChunkGroup& group = *world_tilemap().active_groups[pick(world_tilemap().active_groups.size())];
        const std::size_t before = group.world_item_slots.slots.size();
        migrate_items_out(group);
        done["swept"] += static_cast<s64>(before - group.world_item_slots.slots.size());
    }

    // Weights out of ten: spawn 3, move 3, sweep 1, carrier move or drop 1 (a carrier move one
    // time in three), consume or remove 1 (even odds), reservation 1.
    void step() {
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: spawn(); break;
            case 3:
            case 4:
            case 5: move(); break;
            case 6: sweep(); break;
            case 7: pick(3) == 0 ? carrier_changes_group() : drop(); break;
            case 8: pick(2) == 0 ? consume() : remove_destroyed(); break;
            default: reserve_or_release(); break;
        }
    }
};

TEST_F(ItemPropertyTest, LinksAndTotalsHoldThroughRandomWork) {
    for (const u64 seed : SEEDS) {
        SCOPED_TRACE(sprint("seed %", seed));
        // Each seed starts from cleared item state and empty fixture lists, so nothing from the
        // previous seed leaks into its world or totals.
        reset_item_state_for_test();
        elves.clear();
        fixed_holders.clear();
        stockpiles.clear();
        expected.clear();
        random.seed(seed);
        build_world();
        for (int i = 0; i < STEPS; ++i) {
            step();
            ASSERT_EQ(item_links_fault(), "") << "after step " << i;
            // Zeros are dropped from expected just as pooled_totals drops them, so a kind used up
            // to zero still compares equal.
            std::erase_if(expected, [](const auto& entry) { return entry.second == 0; });
            ASSERT_EQ(pooled_totals(), expected) << "after step " << i;
        }
        // Nothing of this run may stay in another group's world.
        for (ChunkGroup* group : world_tilemap().active_groups) migrate_items_out(*group);
        for (const ChunkGroup* group : world_tilemap().active_groups) {
            // After every group is swept, each world slot must lie on a tile of the group holding
            // it.
            for (const ItemSlot& slot : group->world_item_slots.slots) EXPECT_EQ(get_chunk_group(slot.pos), group);
        }
        EXPECT_GT(pooled_stack_count(), 0);
        for (const char* what : {"create", "merge", "move to CHUNK_GROUP", "move to ENTITY", "move to WORKSHOP",
                                 "move to EXCHANGE", "move to STOCKPILE", "move across groups", "refused move", "swept",
                                 "re-pooled", "dropped", "used up", "decremented", "removed"}) {
            // These names must match the counter strings built in the step methods letter for
            // letter; a misspelt one would read as zero.
            EXPECT_GT(done[what], 0) << what;
        }
        // Cleared so that each seed must reach every case on its own.
        done.clear();
    }
}

}  // namespace
}  // namespace tamrik
