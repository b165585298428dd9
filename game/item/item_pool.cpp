/*
 * Keeps each item stack linked in three places and adds, removes and looks up stacks through those
 * links: its record and placement at one index of a chunk group's pool, the slot in its holder's
 * storage, and the locator entry from id to pool and index. Adding reserves array room before the
 * holder's storage accepts the slot, so the appends after it cannot fail. Removal takes out the
 * holder's slot first, then swaps the pool's last stack into the gap and re-points its locator and
 * slot. Lookups range-check every hop and return null when the stored id differs.
 */
#include "game/item/item_pool.h"

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_guard.h"
#include "game/item/item_storage_port.h"

namespace tamrik {

namespace {

#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
// Fixed at compile time, so check_item_pool_after_change and assert_repointed_settled branch on a
// constant rather than on a runtime setting.
constexpr bool WALK_WHOLE_POOLS = true;
#else
constexpr bool WALK_WHOLE_POOLS = false;
#endif

// Rejects negatives before the unsigned cast, so -1, the no-index value used throughout, is
// outside every array instead of wrapping to a huge u64.
template <typename T>
bool index_inside(s64 index, const std::vector<T>& array) {
    return index >= 0 && static_cast<u64>(index) < array.size();
}

// Signed so it compares directly with s64 indexes; count_of minus 1 is the last index, or -1 for
// an empty array.
template <typename T>
s64 count_of(const std::vector<T>& array) {
    return static_cast<s64>(array.size());
}

// Rules 1 and 2: the pool exists and its arrays are parallel.
ItemPool* pool_with_parallel_arrays(chunk_group_id pool_id) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) {
        log_critical(LOG_TOPIC_ITEMS, "item.pool invalid: missing pool pool=%", pool_id);
        return nullptr;
    }
    // Checked before any entry is walked, because check_pool_entry reads placements at stack
    // indexes and a length mismatch would read past the shorter array.
    if (pool->stacks.size() != pool->placements.size()) {
        log_critical(LOG_TOPIC_ITEMS, "item.pool invalid: count mismatch pool=% stacks=% placements=%", pool_id,
                     count_of(pool->stacks), count_of(pool->placements));
        return nullptr;
    }
    return pool;
}

// Rule 3 for the stack at index i.
bool check_pool_entry(chunk_group_id pool_id, ItemPool& pool, s64 i) {
    const ItemStack& stack = pool.stacks[static_cast<std::size_t>(i)];
    // The locator must name this exact pool and index; a stack moved by a swap whose locator was
    // not rewritten fails here.
    const std::optional<ItemLocator> locator = get_item_locator(stack.id);
    if (!locator) {
        log_critical(LOG_TOPIC_ITEMS, "item.pool invalid: missing locator pool=% stack_index=% stack=% type=%", pool_id,
                     i, stack.id, stack.item_type);
        return false;
    }
    if (locator->pool_id != pool_id || locator->stack_index != i) {
        log_critical(LOG_TOPIC_ITEMS,
                     "item.pool invalid: locator mismatch pool=% stack_index=% stack=% type=% locator_pool=% "
                     "locator_index=%",
                     pool_id, i, stack.id, stack.item_type, locator->pool_id, locator->stack_index);
        return false;
    }
    const ItemPlacement& placement = pool.placements[static_cast<std::size_t>(i)];
    // The holder must still have storage, and the slot index must fit it, before the slot itself
    // is read.
    const ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) {
        log_critical(LOG_TOPIC_ITEMS,
                     "item.pool invalid: missing owner storage pool=% stack_index=% stack=% type=% owner=% slot_index=%",
                     pool_id, i, stack.id, stack.item_type, placement.owner, placement.slot_index);
        return false;
    }
    if (!index_inside(placement.slot_index, storage->slots)) {
        log_critical(LOG_TOPIC_ITEMS,
                     "item.pool invalid: placement slot out of range pool=% stack_index=% stack=% type=% owner=% "
                     "slot_index=% storage_slots=%",
                     pool_id, i, stack.id, stack.item_type, placement.owner, placement.slot_index,
                     count_of(storage->slots));
        return false;
    }
    const ItemSlot& slot = storage->slots[static_cast<std::size_t>(placement.slot_index)];
    // All three backlinks must agree: for stack 5 at index 2 of pool 7, the slot must hold stack
    // 5, pool 7 and pool_index 2.
    if (slot.stack_id != stack.id || slot.pool_id != pool_id || slot.pool_index != i) {
        log_critical(LOG_TOPIC_ITEMS,
                     "item.pool invalid: slot backlink mismatch pool=% stack_index=% stack=% type=% owner=% "
                     "slot_index=% slot_stack=% slot_pool=% slot_pool_index=% slot_state=% slot_pos=%",
                     pool_id, i, stack.id, stack.item_type, placement.owner, placement.slot_index, slot.stack_id,
                     slot.pool_id, slot.pool_index, slot.state, slot.pos);
        return false;
    }
    return true;
}

// The entry of the re-pointed stack after its pool lost the stack at
// `removed` (the last stack moved into it).
ItemPoolEntry after_removal(ItemPoolEntry entry, chunk_group_id pool_id, s64 removed, s64 old_last) {
    // Example: pool 3 with 6 stacks loses index 1, so the stack at old_last 5 now sits at 1 and
    // entry {3, 5} becomes {3, 1}. Entries of other pools or indexes pass unchanged.
    if (entry.pool_id == pool_id && entry.stack_index == old_last) entry.stack_index = removed;
    return entry;
}

// The check has already logged which rule broke; this only turns a failure into an assertion
// naming the operation and stack.
void assert_pool_settled(chunk_group_id pool_id, std::initializer_list<s64> touched, std::string_view operation,
                         item_id id) {
    const bool settled = check_item_pool_after_change(pool_id, touched);
    tamrik_assert(settled, "item pool % broken after % stack=%", pool_id, operation, id);
}

void assert_repointed_settled(ItemPoolEntry repointed, chunk_group_id changed_pool, std::string_view operation,
                              item_id id) {
    // -1 means the slot removal moved no stack that has a pool entry, so there is nothing further
    // to check.
    if (repointed.stack_index < 0) return;
    // The whole walk of the changed pool has covered it already.
    if (WALK_WHOLE_POOLS && repointed.pool_id == changed_pool) return;
    // A stack in another pool, or any stack in release builds, is checked at its single index.
    assert_pool_settled(repointed.pool_id, {repointed.stack_index}, operation, id);
}

// The committed-change recorders' view of the items.
chunk_group_id locator_pool_of(item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    // A default chunk_group_id stands for an id with no locator.
    return locator ? locator->pool_id : chunk_group_id{};
}

ItemStack* stack_of_slot(ItemSlot* slot) { return slot_get_stack(slot); }

}  // namespace

// ---- holder makers ----

ItemOwner item_owner_chunk_group(chunk_group_id id) { return ItemOwner{OWNER_KIND::CHUNK_GROUP, id.value}; }
// Each maker tags the id's raw value with its OWNER_KIND; workshop and exchange both take a
// block_id, so only the kind tells them apart.
ItemOwner item_owner_workshop(block_id id) { return ItemOwner{OWNER_KIND::WORKSHOP, id.value}; }
ItemOwner item_owner_entity(entity_id id) { return ItemOwner{OWNER_KIND::ENTITY, id.value}; }
ItemOwner stockpile_item_owner(stockpile_id id) { return ItemOwner{OWNER_KIND::STOCKPILE, id.value}; }
ItemOwner item_owner_exchange(block_id id) { return ItemOwner{OWNER_KIND::EXCHANGE, id.value}; }

// ---- checks ----

bool item_pool_checks_walk_whole_pools() { return WALK_WHOLE_POOLS; }

// Stops at the first broken entry, so a call logs at most one critical line. An empty pool whose
// arrays match is valid.
bool validate_item_pool(chunk_group_id pool_id) {
    ItemPool* pool = pool_with_parallel_arrays(pool_id);
    if (!pool) return false;
    for (s64 i = 0; i < count_of(pool->stacks); ++i) {
        if (!check_pool_entry(pool_id, *pool, i)) return false;
    }
    return true;
}

// Touched indexes outside the stacks are skipped, so after removing the last stack a caller can
// still pass the vacated index.
bool check_item_pool_after_change(chunk_group_id pool_id, std::initializer_list<s64> touched) {
    if (WALK_WHOLE_POOLS) return validate_item_pool(pool_id);
    ItemPool* pool = pool_with_parallel_arrays(pool_id);
    if (!pool) return false;
    for (const s64 i : touched) {
        if (index_inside(i, pool->stacks) && !check_pool_entry(pool_id, *pool, i)) return false;
    }
    return true;
}

// Keeps 0 off a bumped stack: a wrap past the maximum lands on 1, the same value item_pool_add
// gives a revision of 0.
void bump_item_stack_revision(ItemStack* stack) {
    if (!stack) return;
    stack->revision += 1;
    if (stack->revision == 0) stack->revision = 1;
}

// ---- structural operations ----

bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot) {
    // Id 0 means no stack, and a stack found by get_item_raw is already pooled; either case
    // refuses before anything changes.
    if (stack.id.value == 0 || get_item_raw(stack.id)) return false;
    ItemPool* pool = get_item_pool(pool_id);
    ItemSlotStorage* storage = resolve_item_slot_storage(slot.owner);
    if (!pool || !storage) return false;
    group_guard_check_write(pool_id, "the item pool");

    ItemStack added = stack;
    if (added.revision == 0) added.revision = 1;
    // The new stack goes at the end, so its index is the current count; the slot records that
    // index before the append happens.
    const s64 stack_index = count_of(pool->stacks);
    ItemSlot placed = slot;
    placed.stack_id = stack.id;
    placed.state = ITEM_SLOT_STATE::OCCUPIED;
    placed.pool_id = pool_id;
    placed.pool_index = stack_index;
    // Room first: once the slot is in, the appends cannot fail.
    reserve_one_more(pool->stacks);
    reserve_one_more(pool->placements);
    // The only step that can refuse. A stockpile returns its existing tile slot's index, and any
    // other holder returns the appended slot's index.
    const s64 slot_index = item_slot_storage_add(storage, placed);
    // A refusal leaves the pool with spare capacity only and no new elements.
    if (slot_index < 0) return false;

    pool->stacks.push_back(added);
    pool->placements.push_back(ItemPlacement{slot.owner, slot_index});
    // The locator is written last, once both pool arrays hold the entry at stack_index.
    set_item_locator(stack.id, ItemLocator{pool_id, stack_index});

    // Only the new index is named, because no existing entry moved.
    if (!check_item_pool_after_change(pool_id, {stack_index})) {
        log_critical(LOG_TOPIC_ITEMS,
                     "item.pool add validation failed incoming_stack=% type=% owner=% pos=% slot_index=% "
                     "stack_count=% pool=% pool_stack_index=%",
                     stack.id, stack.item_type, slot.owner, slot.pos, slot_index, stack.count, pool_id, stack_index);
        tamrik_assert(false, "item pool % broken after add stack=%", pool_id, stack.id);
    }
    return true;
}

bool item_pool_remove_at(chunk_group_id pool_id, s64 stack_index) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool || !index_inside(stack_index, pool->stacks)) return false;
    group_guard_check_write(pool_id, "the item pool");
    // The arrays must be parallel, or the swap below would pair a stack with another stack's
    // placement.
    tamrik_assert(pool->stacks.size() == pool->placements.size(), "item pool % holds % stacks and % placements",
                  pool_id, count_of(pool->stacks), count_of(pool->placements));
    // Saved before the swap overwrites the element at stack_index.
    const item_id removed = pool->stacks[static_cast<std::size_t>(stack_index)].id;
    const s64 last = count_of(pool->stacks) - 1;
    // Example: with 4 stacks, removing index 1 copies stack 3 and its placement into 1, points its
    // locator and slot to 1, then pops index 3. Removing the last index only pops.
    if (stack_index != last) {
        const auto at = static_cast<std::size_t>(stack_index);
        pool->stacks[at] = pool->stacks.back();
        pool->placements[at] = pool->placements.back();
        set_item_locator(pool->stacks[at].id, ItemLocator{pool_id, stack_index});
        // Must follow the placement copy, since update_moved_owner_slot reads
        // placements[stack_index] to find the moved stack's slot.
        update_moved_owner_slot(pool, stack_index);
    }
    pool->stacks.pop_back();
    pool->placements.pop_back();
    // Drops only the removed id's entry; the moved stack's entry was rewritten above.
    remove_item_locator(removed);
    return true;
}

s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot) {
    if (!storage) return -1;
    // Non-stockpile holders append, so the returned index is the new last slot.
    if (slot.owner.kind != OWNER_KIND::STOCKPILE) {
        storage->slots.push_back(slot);
        return count_of(storage->slots) - 1;
    }
    s64 tile_index = -1;
    // Stockpile storages hold one slot per tile, found by a linear scan on pos; the first match
    // wins.
    for (s64 i = 0; i < count_of(storage->slots); ++i) {
        if (storage->slots[static_cast<std::size_t>(i)].pos == slot.pos) {
            tile_index = i;
            break;
        }
    }
    if (tile_index < 0) return -1;
    const ItemSlot& held = storage->slots[static_cast<std::size_t>(tile_index)];
    // A tile slot that already holds the same stack id is accepted, so the call refuses only a
    // different stack.
    if (held.stack_id.value != 0 && held.stack_id != slot.stack_id) return -1;
    Stockpile* stockpile = item_find_stockpile(stockpile_id{slot.owner.key});
    if (!stockpile) return -1;
    // The slot is stored through the stockpile and not written into storage->slots here; the
    // returned index is the tile's.
    if (!item_store_stockpile_slot(stockpile, slot)) return -1;
    return tile_index;
}

bool item_slot_storage_remove_repointing(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index,
                                         ItemPoolEntry* repointed) {
    // Cleared first so callers see stack_index -1 on every early return and on any removal that
    // moved nothing.
    if (repointed) *repointed = ItemPoolEntry{};
    if (!storage || !index_inside(slot_index, storage->slots)) return false;
    // Stockpile tile slots stay in the array and are emptied and written back through the
    // stockpile, so no other slot moves and repointed stays empty.
    if (owner.kind == OWNER_KIND::STOCKPILE) {
        ItemSlot& slot = storage->slots[static_cast<std::size_t>(slot_index)];
        slot.stack_id = item_id{};
        slot.state = ITEM_SLOT_STATE::NONE;
        slot.pool_id = chunk_group_id{};
        slot.pool_index = -1;
        const ItemSlot emptied = slot;
        Stockpile* stockpile = item_find_stockpile(stockpile_id{owner.key});
        if (!stockpile) return false;
        return item_store_stockpile_slot(stockpile, emptied);
    }
    const s64 last = count_of(storage->slots) - 1;
    // Swap-remove: with 5 slots, removing 2 copies slot 4 into 2, so the moved stack's placement
    // must change its slot_index from 4 to 2.
    if (slot_index != last) {
        ItemSlot& moved = storage->slots[static_cast<std::size_t>(slot_index)];
        moved = storage->slots.back();
        // A moved slot holding stack 0 has no placement to fix.
        if (moved.stack_id.value != 0) {
            const std::optional<ItemLocator> locator = get_item_locator(moved.stack_id);
            ItemPool* pool = locator ? get_item_pool(locator->pool_id) : nullptr;
            // If the moved stack has no locator or pool, the slot still moves but no placement is
            // re-pointed, and repointed keeps stack_index -1.
            if (pool && index_inside(locator->stack_index, pool->placements)) {
                pool->placements[static_cast<std::size_t>(locator->stack_index)].slot_index = slot_index;
                if (repointed) *repointed = ItemPoolEntry{locator->pool_id, locator->stack_index};
            }
        }
    }
    storage->slots.pop_back();
    return true;
}

bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index) {
    // The same removal, discarding which stack was re-pointed.
    return item_slot_storage_remove_repointing(owner, storage, slot_index, nullptr);
}

// Runs after a pool swap has copied the last stack and its placement into stack_index. That
// placement still names the holder's slot, which gets the new index and the stack's id. Does
// nothing when any link is missing.
void update_moved_owner_slot(ItemPool* pool, s64 stack_index) {
    if (!pool || !index_inside(stack_index, pool->stacks) || !index_inside(stack_index, pool->placements)) return;
    const ItemPlacement& placement = pool->placements[static_cast<std::size_t>(stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_inside(placement.slot_index, storage->slots)) return;
    ItemSlot& slot = storage->slots[static_cast<std::size_t>(placement.slot_index)];
    slot.pool_index = stack_index;
    slot.stack_id = pool->stacks[static_cast<std::size_t>(stack_index)].id;
}

namespace {
bool remove_item_from_owner_in_guard(item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return false;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_inside(locator->stack_index, pool->placements)) return false;
    // Copied by value because item_pool_remove_at overwrites this element when it swaps the last
    // stack in.
    const ItemPlacement placement = pool->placements[static_cast<std::size_t>(locator->stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) return false;
    ItemPoolEntry repointed;
    // The holder's slot comes out first, while the placement can still locate it; the pool entry
    // follows.
    if (!item_slot_storage_remove_repointing(placement.owner, storage, placement.slot_index, &repointed)) return false;
    // Recorded before removal so after_removal can tell whether the re-pointed entry was the
    // pool's last stack, which the pool swap then moves into the vacated index.
    const s64 old_last = count_of(pool->stacks) - 1;
    if (!item_pool_remove_at(locator->pool_id, locator->stack_index)) return false;
    // The vacated index now holds the former last stack, or lies past the end and is skipped by
    // release checks.
    assert_pool_settled(locator->pool_id, {locator->stack_index}, "remove", id);
    assert_repointed_settled(after_removal(repointed, locator->pool_id, locator->stack_index, old_last),
                             locator->pool_id, "remove", id);
    return true;
}
}  // namespace

bool remove_item_from_owner(item_id id) {
    // The first callable names the stack to the cross-group guard set; the second performs the
    // removal.
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_stack(set, id); },
                            [&] { return remove_item_from_owner_in_guard(id); });
}

void clear_item_slot_storage(ItemSlotStorage* storage) {
    if (!storage) return;
    // Works from the back: a successful removal swap-removes the holder's slot at that stack's
    // placement.
    while (!storage->slots.empty()) {
        const item_id held = storage->slots.back().stack_id;
        // A removal takes the slot away (or empties a stockpile tile slot in
        // place, which the next round drops).
        if (held.value != 0 && remove_item_from_owner(held)) continue;
        // Empty slots, and slots whose stack could not be removed, are dropped directly.
        storage->slots.pop_back();
    }
}

// ---- lookups ----

ItemPool* get_item_pool(chunk_group_id pool_id) { return get_item_pool_for_target(pool_id); }

ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner) { return resolve_item_slot_storage_for_target(owner); }

std::optional<chunk_group_id> item_pool_id_for_owner(ItemOwner owner, world_tile tile) {
    return item_pool_id_for_owner_for_target(owner, tile);
}

std::optional<ItemLocator> get_item_locator(item_id id) { return get_item_locator_for_target(id); }
void set_item_locator(item_id id, ItemLocator locator) { set_item_locator_for_target(id, locator); }
void remove_item_locator(item_id id) { remove_item_locator_for_target(id); }

ItemStack* get_item_raw(item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return nullptr;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_inside(locator->stack_index, pool->stacks)) return nullptr;
    ItemStack& stack = pool->stacks[static_cast<std::size_t>(locator->stack_index)];
    // Null rather than another stack when the locator's index now holds a different id.
    return stack.id == id ? &stack : nullptr;
}

ItemStack* get_item(item_id id) {
    ItemStack* stack = get_item_raw(id);
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) ? stack : nullptr;
}

// Follows locator, placement and storage, range-checking each hop, and returns the slot only if it
// still names the id.
ItemSlot* get_item_slot_raw(item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return nullptr;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_inside(locator->stack_index, pool->placements)) return nullptr;
    const ItemPlacement& placement = pool->placements[static_cast<std::size_t>(locator->stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_inside(placement.slot_index, storage->slots)) return nullptr;
    ItemSlot& slot = storage->slots[static_cast<std::size_t>(placement.slot_index)];
    return slot.stack_id == id ? &slot : nullptr;
}

// The stack is checked first, so the slot of a DESTROYED stack is hidden even though the slot
// itself is intact.
ItemSlot* get_item_slot(item_id id) { return get_item(id) ? get_item_slot_raw(id) : nullptr; }

// Uses the slot's own pool links rather than the locator, so it works from a slot alone; stack id
// 0 marks an empty slot.
ItemStack* slot_get_stack(const ItemSlot* slot) {
    if (!slot || slot->stack_id.value == 0) return nullptr;
    ItemPool* pool = get_item_pool(slot->pool_id);
    if (!pool || !index_inside(slot->pool_index, pool->stacks)) return nullptr;
    ItemStack& stack = pool->stacks[static_cast<std::size_t>(slot->pool_index)];
    return stack.id == slot->stack_id ? &stack : nullptr;
}

// The owner comes from the placement alone; the holder's storage is not consulted.
std::optional<ItemOwner> get_item_owner(item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return std::nullopt;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_inside(locator->stack_index, pool->placements)) return std::nullopt;
    return pool->placements[static_cast<std::size_t>(locator->stack_index)].owner;
}

std::optional<world_tile> get_item_pos_raw(item_id id) {
    const ItemSlot* slot = get_item_slot_raw(id);
    if (!slot) return std::nullopt;
    return slot->pos;
}

// Null for DESTROYED stacks, unlike get_item_pos_raw.
std::optional<world_tile> get_item_pos(item_id id) {
    const ItemSlot* slot = get_item_slot(id);
    if (!slot) return std::nullopt;
    return slot->pos;
}

void install_item_committed_change_lookups() {
    // Installs three plain function pointers: a pool id per item (default when unknown), raw stack
    // lookup including DESTROYED stacks, and slot-to-stack lookup.
    committed_change_item_lookups() = CommittedChangeItemLookups{&locator_pool_of, &get_item_raw, &stack_of_slot};
}

}  // namespace tamrik
