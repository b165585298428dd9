/*
 * Moves item stacks between holders and pools, each public entry passing two lambdas to
 * with_group_guard: the first names the groups to lock through item_guard, and the second runs the
 * matching in-guard worker. The core move either changes only the slot position for the same
 * holder, moves the slot between storages within one pool, or copies the stack into the target
 * pool and removes it from the source, re-adding it to the source when the target refuses. The
 * transactional path captures an ItemOwnerTransfer, moves, raises the revision and publishes,
 * restoring from the capture when publication fails. It then publishes each stockpile on either
 * side. Pool migration, the sweep of world stacks and the drop of carried stacks are built on
 * these calls.
 */
#include "game/item/item_moves.h"

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_guard.h"
#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/step_hooks.h"

namespace tamrik {

namespace {

template <typename T>
bool index_inside(s64 index, const std::vector<T>& array) {
    // A negative index fails the first test before the cast, so -1 cannot wrap into a large
    // unsigned index.
    return index >= 0 && static_cast<u64>(index) < array.size();
}

void assert_settled(chunk_group_id pool_id, std::initializer_list<s64> touched, item_id id) {
    const bool settled = check_item_pool_after_change(pool_id, touched);
    tamrik_assert(settled, "item pool % broken after move stack=%", pool_id, id);
}

// The entry whose placement a slot removal re-pointed, checked where it lives.
void assert_repointed_settled(const ItemPoolEntry& repointed, item_id id) {
    // Skipped for a negative stack_index, which names no entry to check.
    if (repointed.stack_index >= 0) assert_settled(repointed.pool_id, {repointed.stack_index}, id);
}

// The stockpile's start tile lies in a chunk with a group.
bool stockpile_is_placed(ItemOwner owner) {
    const Stockpile* stockpile = item_find_stockpile(stockpile_id{owner.key});
    // A stockpile whose start lies outside any grouped chunk counts as unplaced, and transfers to
    // or from it are refused.
    return stockpile && get_chunk_group(stockpile->start) != nullptr;
}

Entity* live_entity(entity_id id) {
    const Tilemap& map = world_tilemap();
    // The entity is found through the tilemap's id-to-group index and then in that group's list;
    // it is null when unindexed, when its group is gone, or when flagged DESTROYED.
    const auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return nullptr;
    ChunkGroup* group = find_chunk_group_by_id(found->second);
    Entity* entity = group ? find_entity_by_id(&group->entities, id) : nullptr;
    return entity && !has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED) ? entity : nullptr;
}

}  // namespace

ItemOwnerTransfer empty_item_owner_transfer() { return ItemOwnerTransfer{}; }

namespace {
// Every check that can refuse without a change comes first: locator, source pool and index, slot,
// target pool, target storage, source storage.
bool move_item_between_owners_in_guard(item_id id, ItemOwner target, ItemTargetTile tile) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return false;
    const chunk_group_id source_pool_id = locator->pool_id;
    const s64 stack_index = locator->stack_index;
    ItemPool* source_pool = get_item_pool(source_pool_id);
    if (!source_pool || !index_inside(stack_index, source_pool->stacks)) return false;
    const ItemSlot* found_slot = get_item_slot_raw(id);
    if (!found_slot) return false;
    // Copied by value, so it outlives the removal from the source storage and can be re-added on
    // rollback.
    const ItemSlot source_slot = *found_slot;
    const world_tile target_pos = tile ? *tile : source_slot.pos;

    const std::optional<chunk_group_id> target_pool_id = item_pool_id_for_owner(target, target_pos);
    if (!target_pool_id) return false;
    ItemSlotStorage* target_storage = resolve_item_slot_storage(target);
    if (!target_storage) return false;
    // Stockpile storages are not reserved: a stockpile fills its fixed tile slots instead of
    // appending.
    if (target.kind != OWNER_KIND::STOCKPILE) reserve_one_more(target_storage->slots);

    // Copied before item_pool_remove_at can overwrite this index.
    const ItemPlacement source_placement = source_pool->placements[static_cast<std::size_t>(stack_index)];
    ItemSlotStorage* source_storage = resolve_item_slot_storage(source_placement.owner);
    if (!source_storage) return false;

    // The same holder: only the position changes (a stockpile stack moved
    // to its own tile changes nothing).
    if (item_owner_equal(source_placement.owner, target) &&
        (target.kind != OWNER_KIND::STOCKPILE || source_slot.pos == target_pos)) {
        source_storage->slots[static_cast<std::size_t>(source_placement.slot_index)].pos = target_pos;
        assert_settled(source_pool_id, {stack_index}, id);
        return true;
    }

    ItemSlot new_slot;
    new_slot.owner = target;
    new_slot.pos = target_pos;
    // The slot number and stack id carry over; the pool links are filled in for each case below.
    new_slot.index = source_slot.index;
    new_slot.stack_id = id;
    new_slot.state = ITEM_SLOT_STATE::OCCUPIED;

    // Same pool: the stack keeps its index, and only its slot moves from the source storage to the
    // target storage.
    if (*target_pool_id == source_pool_id) {
        ItemPoolEntry repointed;
        // The removal may re-point the entry whose slot took the removed one's place; repointed
        // names that entry so it can be checked afterwards.
        if (!item_slot_storage_remove_repointing(source_placement.owner, source_storage, source_placement.slot_index,
                                                 &repointed)) {
            return false;
        }
        new_slot.pool_id = source_pool_id;
        new_slot.pool_index = stack_index;
        const s64 new_slot_index = item_slot_storage_add(target_storage, new_slot);
        // The pool did not change size: the pointer is still good.
        ItemPlacement& placement = source_pool->placements[static_cast<std::size_t>(stack_index)];
        if (new_slot_index < 0) {
            // The source storage takes its slot back: an appending storage
            // appends, a stockpile's tile slot was emptied above.
            const s64 back = item_slot_storage_add(source_storage, source_slot);
            if (back >= 0) placement = ItemPlacement{source_placement.owner, back};
            assert_settled(source_pool_id, {stack_index}, id);
            assert_repointed_settled(repointed, id);
            return false;
        }
        placement = ItemPlacement{target, new_slot_index};
        assert_settled(source_pool_id, {stack_index}, id);
        assert_repointed_settled(repointed, id);
        return true;
    }

    // Different pools: room in both target arrays is made before the source is touched, then the
    // stack is copied over and the source entry removed.
    ItemPool* target_pool = get_item_pool(*target_pool_id);
    if (!target_pool) return false;
    reserve_one_more(target_pool->stacks);
    reserve_one_more(target_pool->placements);
    const ItemStack stack_copy = source_pool->stacks[static_cast<std::size_t>(stack_index)];

    ItemPoolEntry repointed;
    if (!item_slot_storage_remove_repointing(source_placement.owner, source_storage, source_placement.slot_index,
                                             &repointed)) {
        return false;
    }
    // The adjustment treats removal as moving the old last entry into the gap. Example: with
    // stacks 0..4, removing index 1 puts stack 4 at index 1, so a repointed index of 4 becomes 1.
    const s64 old_last = static_cast<s64>(source_pool->stacks.size()) - 1;
    if (!item_pool_remove_at(source_pool_id, stack_index)) return false;
    if (repointed.pool_id == source_pool_id && repointed.stack_index == old_last) repointed.stack_index = stack_index;
    assert_settled(source_pool_id, {stack_index}, id);
    assert_repointed_settled(repointed, id);

    // item_pool_add checks the pool it changed.
    if (item_pool_add(*target_pool_id, stack_copy, new_slot)) return true;
    // Target refused: the copy and its original slot go back into the source pool, and only a
    // failed re-add asserts.
    if (!item_pool_add(source_pool_id, stack_copy, source_slot)) {
        tamrik_assert(false, "item move rollback failed stack=% source_pool=% target_pool=%", id, source_pool_id,
                      *target_pool_id);
    }
    return false;
}
}  // namespace

bool move_item_between_owners(item_id id, ItemOwner target, ItemTargetTile tile) {
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_move(set, id, target, tile); },
                            [&] { return move_item_between_owners_in_guard(id, target, tile); });
}

bool publish_committed_item_move(ItemStack* stack) {
    return record_item_committed_change(stack, CommittedWorldOperation::MOVE);
}

bool publish_transferred_stockpile(ItemOwner owner) {
    if (owner.kind != OWNER_KIND::STOCKPILE) return true;
    Stockpile* stockpile = item_find_stockpile(stockpile_id{owner.key});
    if (!stockpile || !get_chunk_group(stockpile->start)) return false;
    const ItemStockpileServices& services = item_stockpile_services();
    // Both hooks must be present; when one is missing, the call refuses before the revision is
    // bumped.
    if (!services.stockpile_bump_revision || !services.stockpile_publish_update) return false;
    services.stockpile_bump_revision(stockpile);
    return services.stockpile_publish_update(stockpile);
}

// Takes no guard of its own; the transactional worker calls it with the move's groups already
// held.
std::optional<ItemOwnerTransfer> capture_item_owner_transfer(item_id id, ItemOwner target, ItemTargetTile tile) {
    const ItemStack* stack = get_item_raw(id);
    const ItemSlot* slot = get_item_slot_raw(id);
    if (!stack || !slot) return std::nullopt;
    ItemOwnerTransfer transfer = empty_item_owner_transfer();
    transfer.source_slot = *slot;
    transfer.source_revision = stack->revision;
    const world_tile target_pos = tile ? *tile : slot->pos;
    // A stockpile target's first tile slot at the target position is the one the move will fill;
    // it is kept so that restore can write it back.
    if (target.kind == OWNER_KIND::STOCKPILE) {
        const ItemSlotStorage* storage = resolve_item_slot_storage(target);
        if (!storage) return std::nullopt;
        for (const ItemSlot& tile_slot : storage->slots) {
            if (tile_slot.pos == target_pos) {
                transfer.target_slot = tile_slot;
                transfer.has_target_slot = true;
                break;
            }
        }
        if (!transfer.has_target_slot) return std::nullopt;
    }
    return transfer;
}

namespace {
bool restore_item_owner_transfer_in_guard(item_id id, const ItemOwnerTransfer& transfer) {
    if (!get_item_raw(id)) return false;
    // The bare move back takes its own guard. The fields below are then overwritten because the
    // move set the slot state to OCCUPIED and the transfer raised the revision.
    if (!move_item_between_owners(id, transfer.source_slot.owner, transfer.source_slot.pos)) return false;
    ItemStack* stack = get_item_raw(id);
    ItemSlot* slot = get_item_slot_raw(id);
    if (!stack || !slot) return false;
    stack->revision = transfer.source_revision;
    slot->index = transfer.source_slot.index;
    slot->state = transfer.source_slot.state;
    // Writes the stockpile target's tile slot back from the capture, undoing the fill made by the
    // forward move.
    if (transfer.has_target_slot) {
        Stockpile* stockpile = item_find_stockpile(stockpile_id{transfer.target_slot.owner.key});
        if (!stockpile) return false;
        if (!item_store_stockpile_slot(stockpile, transfer.target_slot)) return false;
    }
    // Success is judged by reading back holder, position and revision, not by the steps returning
    // true.
    const std::optional<ItemOwner> owner = get_item_owner(id);
    const std::optional<world_tile> pos = get_item_pos_raw(id);
    const ItemStack* restored = get_item_raw(id);
    return owner && item_owner_equal(*owner, transfer.source_slot.owner) && pos && *pos == transfer.source_slot.pos &&
           restored && restored->revision == transfer.source_revision;
}
}  // namespace

bool restore_item_owner_transfer(item_id id, const ItemOwnerTransfer& transfer) {
    // Locks the stack's current group and the source holder at its captured tile, where the stack
    // goes back.
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_stack(set, id); item_guard_add_holder(set, transfer.source_slot.owner, transfer.source_slot.pos); },
                            [&] { return restore_item_owner_transfer_in_guard(id, transfer); });
}

namespace {
bool transfer_item_between_owners_transactional_in_guard(item_id id, ItemOwner target, ItemTargetTile tile,
                                                ItemMovePublisher publish) {
    // A null publisher refuses before anything is captured.
    if (!publish) return false;
    const std::optional<ItemOwnerTransfer> transfer = capture_item_owner_transfer(id, target, tile);
    if (!transfer) return false;
    const ItemOwner source = transfer->source_slot.owner;
    // A stockpile on either side must be placed, because its UPDATE publication after the move
    // needs a grouped start tile.
    if (source.kind == OWNER_KIND::STOCKPILE && !stockpile_is_placed(source)) return false;
    if (target.kind == OWNER_KIND::STOCKPILE && !stockpile_is_placed(target)) return false;

    // The move undoes its own partial work: nothing to restore or publish.
    if (!move_item_between_owners(id, target, tile)) return false;

    ItemStack* stack = get_item_raw(id);
    // The move succeeded, but the stack is now missing: restore from the capture, asserting if
    // that fails.
    if (!stack) {
        const bool restored = restore_item_owner_transfer(id, *transfer);
        tamrik_assert(restored, "item transfer rollback lost stack=%", id);
        return false;
    }
    // Raised after the move and before publishing, so the published record carries the new
    // revision; a restore puts the captured one back.
    bump_item_stack_revision(stack);
    if (!publish(stack)) {
        const bool restored = restore_item_owner_transfer(id, *transfer);
        tamrik_assert(restored, "item transfer publication rollback failed stack=%", id);
        return false;
    }
    // Stockpile publications follow the stack's own and are not rolled back; a failure only
    // asserts.
    if (source.kind == OWNER_KIND::STOCKPILE) {
        const bool published = publish_transferred_stockpile(source);
        tamrik_assert(published, "source stockpile transfer publication failed stockpile=% stack=%", source.key, id);
    }
    // A stockpile that is both source and target is published once.
    if (target.kind == OWNER_KIND::STOCKPILE && !item_owner_equal(target, source)) {
        const bool published = publish_transferred_stockpile(target);
        tamrik_assert(published, "target stockpile transfer publication failed stockpile=% stack=%", target.key, id);
    }
    return true;
}
}  // namespace

bool transfer_item_between_owners_transactional(item_id id, ItemOwner target, ItemTargetTile tile,
                                                ItemMovePublisher publish) {
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_move(set, id, target, tile); },
                            [&] { return transfer_item_between_owners_transactional_in_guard(id, target, tile, publish); });
}

bool transfer_item_between_owners_for_target(item_id id, ItemOwner target, ItemTargetTile tile) {
    // Publishes as an ITEM MOVE through publish_committed_item_move.
    return transfer_item_between_owners_transactional(id, target, tile, &publish_committed_item_move);
}

bool transfer_item_between_owners(item_id id, ItemOwner target, ItemTargetTile tile) {
    return transfer_item_between_owners_for_target(id, target, tile);
}

namespace {
bool migrate_item_stack_to_pool_in_guard(item_id id, chunk_group_id target_pool_id) {
    const std::optional<ItemLocator> locator = get_item_locator(id);
    if (!locator) return false;
    // Already in the target pool: success with no change and no check.
    if (locator->pool_id == target_pool_id) return true;
    ItemPool* source_pool = get_item_pool(locator->pool_id);
    ItemPool* target_pool = get_item_pool(target_pool_id);
    if (!source_pool || !target_pool || !index_inside(locator->stack_index, source_pool->stacks)) return false;
    // Stack and placement are copied before item_pool_remove_at changes the source arrays.
    const ItemStack stack = source_pool->stacks[static_cast<std::size_t>(locator->stack_index)];
    const ItemPlacement placement = source_pool->placements[static_cast<std::size_t>(locator->stack_index)];
    // The slot must exist, since its pool links are rewritten after the move.
    if (!get_item_slot_raw(id)) return false;
    reserve_one_more(target_pool->stacks);
    reserve_one_more(target_pool->placements);
    if (!item_pool_remove_at(locator->pool_id, locator->stack_index)) return false;

    // The target's old size is the index the push below appends at.
    const s64 new_index = static_cast<s64>(target_pool->stacks.size());
    target_pool->stacks.push_back(stack);
    target_pool->placements.push_back(placement);
    // All three links now point at the target: the locator here, the pool entry through the
    // pushes, and the slot just below.
    set_item_locator(id, ItemLocator{target_pool_id, new_index});
    // The holder's storage kept its size: the slot stands where it stood.
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    tamrik_assert(storage && index_inside(placement.slot_index, storage->slots),
                  "item pool migration lost the slot of stack=%", id);
    ItemSlot& slot = storage->slots[static_cast<std::size_t>(placement.slot_index)];
    slot.pool_id = target_pool_id;
    slot.pool_index = new_index;

    // Checks the source at the vacated index and the target at the new one.
    assert_settled(locator->pool_id, {locator->stack_index}, id);
    assert_settled(target_pool_id, {new_index}, id);
    return true;
}
}  // namespace

bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool_id) {
    return with_group_guard([&](GroupGuardSet& set) { item_guard_add_stack(set, id); set.add(target_pool_id); },
                            [&] { return migrate_item_stack_to_pool_in_guard(id, target_pool_id); });
}

void migrate_items_out(ChunkGroup& group) {
    std::vector<ItemSlot>& slots = group.world_item_slots.slots;
    // A stack whose tile has no group, lies in this group, or fails to transfer is stepped past,
    // so each index either advances or shrinks the array.
    for (std::size_t i = 0; i < slots.size();) {
        const ItemSlot slot = slots[i];
        ChunkGroup* there = get_chunk_group(slot.pos);
        // A moved stack's slot was swap-removed: look at the same index again.
        if (there && there != &group &&
            transfer_item_between_owners(slot.stack_id, item_owner_chunk_group(there->id), slot.pos)) {
            continue;
        }
        ++i;
    }
}

namespace {

// The tile a carried stack would be dropped on.
std::optional<world_tile> drop_tile_of(item_id id, world_tile fallback_tile) {
    const std::optional<ItemOwner> owner = get_item_owner(id);
    // Only an ENTITY holder has a carrier; any other holder gives no tile, and the drop refuses.
    if (!owner || owner->kind != OWNER_KIND::ENTITY) return std::nullopt;
    const Entity* entity = live_entity(entity_id{owner->key});
    // A missing or DESTROYED carrier gives the fallback tile; a live one gives the tile under its
    // position.
    return entity ? world_to_tile(entity->p) : fallback_tile;
}

bool drop_entity_item_to_world_in_guard(item_id id, world_tile fallback_tile) {
    const std::optional<world_tile> found_tile = drop_tile_of(id, fallback_tile);
    if (!found_tile) return false;
    const world_tile drop_tile = *found_tile;
    // The drop tile must lie in a grouped chunk, whose id becomes the new holder.
    const ChunkGroup* group = get_chunk_group(drop_tile);
    if (!group) return false;
    ItemStack* stack = get_item(id);
    if (!stack) return false;
    const bool was_reserved = has_flag(stack->state, ITEM_STATE::RESERVED);
    // Cleared before the transfer, so a published MOVE carries the unreserved state.
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    if (transfer_item_between_owners(id, item_owner_chunk_group(group->id), drop_tile)) return true;
    // The stack stayed with the entity, but its reservation is gone: say so.
    if (was_reserved) {
        // A stack that was not reserved saw no change, so nothing is published; the UPDATE's own
        // result is not checked.
        if (ItemStack* kept = get_item_raw(id)) {
            bump_item_stack_revision(kept);
            (void)record_item_committed_change(kept, CommittedWorldOperation::UPDATE);
        }
    }
    return false;
}

}  // namespace

bool drop_entity_item_to_world(item_id id, world_tile fallback_tile) {
    return with_group_guard(
        [&](GroupGuardSet& set) {
            // The stack's group goes in first; the carrier's tile is added only once that group is
            // held, and before that the fallback tile's group is added.
            item_guard_add_stack(set, id);
            const std::optional<ItemLocator> locator = get_item_locator(id);
            const ChunkGroup* group = locator ? find_chunk_group_by_id(locator->pool_id) : nullptr;
            // The carrier's position is read under its group's lock.
            const std::optional<world_tile> tile =
                group && group_guard_holds(group) ? drop_tile_of(id, fallback_tile) : std::optional{fallback_tile};
            if (tile) set.add_tile(*tile);
        },
        [&] { return drop_entity_item_to_world_in_guard(id, fallback_tile); });
}

}  // namespace tamrik
