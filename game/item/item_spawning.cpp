/*
 * Builds item stacks and places them with a holder. create_item_stack makes the record with a
 * fresh or given id. attach_item_stack_mutation then either merges the stack into a matching stack
 * lying on the same world tile, or adds it to the holder's pool with a new slot; in strict mode it
 * verifies the outcome and undoes it on a mismatch. The world attach and the spawn wrappers take
 * the guard for the target group and tile first, and rollback_unpublished_item_spawn undoes a
 * spawn, using the result's revision to detect later changes.
 */
#include "game/item/item_spawning.h"

#include <limits>

#include "game/item/item_guard.h"
#include "game/item/item_pool.h"
#include "game/object/id_counters.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// The bound that a strict merge keeps the summed count under.
constexpr s64 MAX_STACK_COUNT = std::numeric_limits<s64>::max();
// Every attach of this module puts its slot at number 0.
constexpr s64 SPAWN_SLOT_INDEX = 0;
// The count of the tool shortcuts.
constexpr s64 SINGLE_ITEM = 1;

// Converts container sizes to s64 so they compare with s64 counts and indices without mixing
// signed and unsigned.
template <typename T>
s64 count_of(const std::vector<T>& array) {
    return static_cast<s64>(array.size());
}

// The first live stack of the kind (and, strictly, of the player) lying on
// the tile, in storage order; RESERVED stacks count.
ItemStack* merge_target(ItemSlotStorage& storage, const ItemStack& stack, world_tile pos, bool strict) {
    // Only slots on exactly this tile are tested, and the first match ends the scan, so a later
    // matching stack on the same tile is never chosen.
    for (const ItemSlot& slot : storage.slots) {
        if (!(slot.pos == pos)) continue;
        ItemStack* lying = slot_get_stack(&slot);
        if (!lying || has_flag(lying->state, ITEM_STATE::DESTROYED)) continue;
        if (lying->item_type != stack.item_type) continue;
        if (strict && lying->owner_id != stack.owner_id) continue;
        return lying;
    }
    return nullptr;
}

bool slot_matches(const ItemSlot* slot, ItemOwner owner, world_tile pos) {
    return slot && item_owner_equal(slot->owner, owner) && slot->pos == pos;
}

ItemSpawnResult merge_into(ItemStack& target, ItemStack& stack, ItemOwner owner, world_tile pos, bool strict) {
    // Written as a subtraction so the test itself cannot overflow: with target.count = MAX - 2 and
    // stack.count 5, MAX - 5 < MAX - 2 and the merge fails. Only strict merges check.
    if (strict && target.count > MAX_STACK_COUNT - stack.count) return item_spawn_failure(ItemSpawnError::COUNT_OVERFLOW);
    const s64 count_before = target.count;
    const u64 revision_before = target.revision;
    target.count += stack.count;
    bump_item_stack_revision(&target);
    // The caller's stack now carries the target's id, so it names the record that absorbed its
    // count.
    stack.id = target.id;
    if (strict) {
        // Strict mode checks three things: the id still resolves to this very record, its slot
        // still sits with the owner on the tile, and the sum came out exact. On any mismatch the
        // count and revision are put back and the merge fails.
        const bool same_record = get_item_raw(target.id) == &target;
        const bool slot_kept = slot_matches(get_item_slot_raw(target.id), owner, pos);
        if (!same_record || !slot_kept || target.count != count_before + stack.count) {
            target.count = count_before;
            target.revision = revision_before;
            return item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
        }
    }
    // A merge reports UPDATE with the target's new revision, which the rollback later compares
    // against.
    return item_spawn_success(target.id, ItemSpawnOperation::UPDATE, target.revision);
}

// The check after an add: the stack went to the end of the pool as written,
// with its slot, and the pool (and a storage that appends) grew by one.
bool added_as_written(const ItemStack& stack, ItemOwner owner, world_tile pos, chunk_group_id pool_id,
                      s64 pool_count_before, s64 slots_before) {
    const std::optional<ItemLocator> locator = get_item_locator(stack.id);
    // The locator index must equal the pool's old size: a pool of 5 stacks places the new stack at
    // index 5 and then holds 6.
    if (!locator || locator->pool_id != pool_id || locator->stack_index != pool_count_before) return false;
    const ItemStack* pooled = get_item_raw(stack.id);
    // The pooled record must agree with the written stack in id, owner, kind, count and revision.
    if (!pooled || pooled->id != stack.id || pooled->owner_id != stack.owner_id || pooled->item_type != stack.item_type ||
        pooled->count != stack.count || pooled->revision != stack.revision) {
        return false;
    }
    if (!slot_matches(get_item_slot_raw(stack.id), owner, pos)) return false;
    const ItemPool* pool = get_item_pool(pool_id);
    const ItemSlotStorage* storage = resolve_item_slot_storage(owner);
    if (!pool || !storage || count_of(pool->stacks) != pool_count_before + 1) return false;
    // A stockpile keeps one slot per tile: the stack took its tile's slot.
    const s64 slots_added = owner.kind == OWNER_KIND::STOCKPILE ? 0 : 1;
    return count_of(storage->slots) == slots_before + slots_added;
}

}  // namespace

std::string_view item_type_code_name(u8 code) {
    const Type kind = item_type_from_id(code);
    // Returns an empty view when the code yields no kind, or when its kind is not an item type.
    if (!kind || item_type_of(kind) == ITEM_TYPE::NONE) return {};
    return kind->name;
}

// Relaxed ordering is enough here: fetch_add gives each caller a distinct value whatever the
// memory order.
item_id next_item_id() { return item_id{object_id_counters().item.fetch_add(1, std::memory_order_relaxed)}; }

void note_item_id_used(item_id id) { remember_object_id(object_id_counters().item, id.value); }

ItemStack create_item_stack(Type item_type, s64 count, item_id id, player_id owner_id) {
    ItemStack stack;
    // Id 0 asks for a fresh id; any other id is kept and reported to the counter through
    // note_item_id_used. New stacks start with no state flags and revision 1.
    if (id.value == 0) {
        stack.id = next_item_id();
    } else {
        stack.id = id;
        note_item_id_used(id);
    }
    stack.owner_id = owner_id;
    stack.item_type = item_type;
    stack.count = count;
    stack.state = ITEM_STATE::NONE;
    stack.revision = 1;
    return stack;
}

ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile pos, s64 slot_index,
                                           bool strict) {
    // These checks run before any change: a null stack or id 0 always fails, and strict mode also
    // refuses a count of 0 or less and an id the locator index already holds.
    if (!stack || stack->id.value == 0) return item_spawn_failure(ItemSpawnError::INVALID_ID);
    if (strict) {
        if (stack->count <= 0) return item_spawn_failure(ItemSpawnError::INVALID_COUNT);
        if (get_item_locator(stack->id)) return item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
    }
    if (stack->revision == 0) stack->revision = 1;

    // Only stacks held by a chunk group can merge; stacks for any other holder always get their
    // own pool entry and slot.
    if (owner.kind == OWNER_KIND::CHUNK_GROUP) {
        if (ItemSlotStorage* world_slots = resolve_item_slot_storage(owner)) {
            if (ItemStack* target = merge_target(*world_slots, *stack, pos, strict)) {
                return merge_into(*target, *stack, owner, pos, strict);
            }
        }
    }

    const std::optional<chunk_group_id> pool_id = item_pool_id_for_owner(owner, pos);
    if (!pool_id) return item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    const ItemPool* pool = get_item_pool(*pool_id);
    const ItemSlotStorage* storage = resolve_item_slot_storage(owner);
    if (!pool || !storage) return item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);
    // These sizes are taken before the add because added_as_written compares against them.
    const s64 pool_count_before = count_of(pool->stacks);
    const s64 slots_before = count_of(storage->slots);

    ItemSlot slot;
    slot.owner = owner;
    slot.pos = pos;
    slot.index = slot_index;
    slot.stack_id = stack->id;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    // The slot records the holder, tile, slot number and stack id; if item_pool_add refuses, the
    // result is STORAGE_INSERT_FAILED.
    if (!item_pool_add(*pool_id, *stack, slot)) return item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);

    if (strict && !added_as_written(*stack, owner, pos, *pool_id, pool_count_before, slots_before)) {
        const std::optional<ItemLocator> locator = get_item_locator(stack->id);
        // The add is undone only when the id resolves into this pool with a record, so a stack
        // found elsewhere is left untouched; the result is IDENTITY_CONFLICT in either case.
        if (locator && locator->pool_id == *pool_id && get_item_raw(stack->id)) (void)remove_item_from_owner(stack->id);
        return item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
    }
    return item_spawn_success(stack->id, ItemSpawnOperation::CREATE, stack->revision);
}

namespace {
ItemSpawnResult attach_item_to_world_in_guard(ChunkGroup* group, ItemStack* stack, world_tile tile) {
    if (!group) return item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    // The group must be both the one covering the tile and the one registered under its id:
    // passing group 3 for a tile in group 4 gives CHUNK_GROUP_MISMATCH. Strict mode is always on
    // here.
    const ChunkGroup* tile_group = get_chunk_group(tile);
    const ChunkGroup* by_id = find_chunk_group_by_id(group->id);
    if (!tile_group || !by_id) return item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    if (tile_group->id != group->id || by_id != group) return item_spawn_failure(ItemSpawnError::CHUNK_GROUP_MISMATCH);
    return attach_item_stack_mutation(stack, item_owner_chunk_group(group->id), tile, SPAWN_SLOT_INDEX, true);
}
}  // namespace

ItemSpawnResult attach_item_to_world(ChunkGroup* group, ItemStack* stack, world_tile tile) {
    // The guard covers the given group and the tile, so the group checks and the attach run under
    // the same guard.
    return with_group_guard([&](GroupGuardSet& set) { set.add(group); set.add_tile(tile); }, [&] { return attach_item_to_world_in_guard(group, stack, tile); });
}

template <typename K>
ItemSpawnResult spawn_item_in_world(world_tile tile, s64 count, player_id owner) {
    // A count of 0 or less fails before any id is taken. The stack is a local built with
    // item_id{}, whose value 0 makes create_item_stack draw a fresh id.
    if (count <= 0) return item_spawn_failure(ItemSpawnError::INVALID_COUNT);
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    ItemStack stack = create_item_stack(class_type<K>(), count, item_id{}, owner);
    return attach_item_to_world(group, &stack, tile);
}

// The template body exists only in this file, so each kind is instantiated here; other files can
// call spawn_item_in_world only for these kinds.
template ItemSpawnResult spawn_item_in_world<Berry>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Gold>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<ItemBed>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<ItemWheat>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Log>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Axe>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<IronOreItem>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Pickaxe>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<RawMeat>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Bread>(world_tile, s64, player_id);
template ItemSpawnResult spawn_item_in_world<Flour>(world_tile, s64, player_id);

ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<Berry>(tile, count, owner);
}
// spawn_gold, spawn_axe and spawn_pickaxe take the owner first, while the other wrappers take it
// last; spawn_itembed always uses the empty player id.
ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count) {
    return spawn_item_in_world<Gold>(tile, count, owner);
}
ItemSpawnResult spawn_itembed(world_tile tile, s64 count) { return spawn_item_in_world<ItemBed>(tile, count, player_id{}); }
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<ItemWheat>(tile, count, owner);
}
ItemSpawnResult spawn_log(world_tile tile, s64 count, player_id owner) { return spawn_item_in_world<Log>(tile, count, owner); }
// Tools are spawned one at a time, using a count of SINGLE_ITEM.
ItemSpawnResult spawn_axe(player_id owner, world_tile tile) { return spawn_item_in_world<Axe>(tile, SINGLE_ITEM, owner); }
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<IronOreItem>(tile, count, owner);
}
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile) {
    return spawn_item_in_world<Pickaxe>(tile, SINGLE_ITEM, owner);
}
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<RawMeat>(tile, count, owner);
}
ItemSpawnResult spawn_bread(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<Bread>(tile, count, owner);
}
ItemSpawnResult spawn_flour(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world<Flour>(tile, count, owner);
}

namespace {
bool rollback_unpublished_item_spawn_in_guard(const ItemSpawnResult& result, s64 count) {
    // Only a successful result with a positive count can be undone, and the revision test refuses
    // when the stack has changed since the spawn.
    if (!result.ok || count < 1) return false;
    ItemStack* stack = get_item_raw(result.id);
    if (!stack || stack->revision != result.revision) return false;
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return remove_item_from_owner(result.id);
        case ItemSpawnOperation::UPDATE:
            // The undo must leave the stack nonempty: a stack of 8 after merging 3 goes back to 5,
            // while a count of 8 or more is refused. The revision goes back one step but not below
            // 1.
            if (stack->count <= count) return false;
            stack->count -= count;
            if (stack->revision > 1) stack->revision -= 1;
            return true;
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}
}  // namespace

bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count) {
    // The guard is built from the result's stack through item_guard_add_stack before the in-guard
    // undo runs.
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_stack(set, result.id); }, [&] { return rollback_unpublished_item_spawn_in_guard(result, count); });
}

}  // namespace tamrik
