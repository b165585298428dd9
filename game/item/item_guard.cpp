/*
 * Fills a GroupGuardSet with what an item operation must lock. A stack's pool group always goes in
 * first. The holder behind that pool entry is read only once the guard already holds that group,
 * so the first pass names the pool alone and the pass under the locks adds the holder's needs. A
 * stockpile holder adds the world and the group of its start tile, an exchange holder adds the
 * world, and other kinds add nothing more. A move combines the stack's side with the target
 * holder's side, taking the position from the stack's slot when no tile is given.
 */
#include "game/item/item_guard.h"

#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// A stockpile's start tile is added only when the stockpile is found; the world is added either
// way.
void add_holder_needs(GroupGuardSet& set, ItemOwner owner) {
    if (owner.kind == OWNER_KIND::STOCKPILE) {
        set.add_world();
        if (const Stockpile* stockpile = item_find_stockpile(stockpile_id{owner.key})) set.add_tile(stockpile->start);
    } else if (owner.kind == OWNER_KIND::EXCHANGE) {
        set.add_world();
    }
}

}  // namespace

void item_guard_add_stack(GroupGuardSet& set, item_id id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return;
    // Added before the hold check, so even the first pass names the pool group.
    set.add(locator->pool_id);
    ChunkGroup* group = find_chunk_group_by_id(locator->pool_id);
    // Without the group held, the placements may not be read; the set keeps the pool alone.
    if (!group || !group_guard_holds(group)) return;
    const ItemPool& pool = group->item_pool;
    // An out-of-range index adds no holder needs rather than reading past the placements.
    if (locator->stack_index < 0 || locator->stack_index >= static_cast<s64>(pool.placements.size())) return;
    add_holder_needs(set, pool.placements[static_cast<std::size_t>(locator->stack_index)].owner);
}

void item_guard_add_holder(GroupGuardSet& set, ItemOwner owner, world_tile tile) {
    if (const std::optional<chunk_group_id> pool = item_pool_id_for_owner(owner, tile)) set.add(*pool);
    add_holder_needs(set, owner);
}

void item_guard_add_move(GroupGuardSet& set, item_id id, ItemOwner target, std::optional<world_tile> tile) {
    item_guard_add_stack(set, id);
    if (tile) {
        item_guard_add_holder(set, target, *tile);
        return;
    }
    // The stack keeps its position: known once its group is held.
    const std::optional<ItemLocator> locator = get_item_locator(id);
    ChunkGroup* group = locator ? find_chunk_group_by_id(locator->pool_id) : nullptr;
    if (group && group_guard_holds(group)) {
        if (const ItemSlot* slot = get_item_slot_raw(id)) {
            item_guard_add_holder(set, target, slot->pos);
            return;
        }
    }
    // With the stack's position still unknown, only the target holder's world and stockpile needs
    // go in, not the pool it would land in.
    add_holder_needs(set, target);
}

}  // namespace tamrik
