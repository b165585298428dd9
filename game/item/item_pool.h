// The ownership of item stacks. A stack in the world is held in three linked
// places at once:
// 1. its record sits in the item pool of one chunk group (`ChunkGroup.item_pool`),
//    beside a placement naming its holder and the holder's slot;
// 2. that slot sits in the holder's slot storage: the world slots of a group
//    (lying on the ground), an entity's carried slots, a workshop's or an
//    exchange's slots, or a stockpile's per-tile slots;
// 3. the item locator index (`Tilemap.item_locator_index`) maps the stack's id
//    to its pool and its index there.
// The operations here add a stack to a pool and take it out again keeping the
// three links (removals swap the last element into the gap and re-point what
// moved, so nothing is ever scanned for an id), look stacks up by id, and
// check a pool's links after every structural change. Moves are
// item_moves.h, spawning item_spawning.h, searches item_search.h.
//
// The six lookups of the server's tables (`get_item_pool`,
// `resolve_item_slot_storage`, `item_pool_id_for_owner` and the three locator
// operations) hand the call to their port function (item_storage_port.h).
//
// Pool checks: every structural change is followed by the check of the pools
// it changed, and a failed check is a broken invariant (assertion). Builds
// with assertions of their own (debug, the sanitizer builds the tests run in)
// walk the whole pool (`validate_item_pool`); release builds check the same
// rules, logging the same lines, on the entries the operation touched (the
// added or vacated index, the stack moved into it, the stack whose slot was
// re-pointed), so that hydration and moves stay O(1) in the pool's size.
//
// Ownership: the pools, storages and the index own their records. A pointer
// returned by a lookup (stack, slot, pool, storage) is invalidated by the
// next structural change of that pool or storage, by a move, and by the world
// reset; keep ids, not pointers.
//
// Threads: a chunk group's thread works on its own group's pool and world
// slots during the step, the main thread on every pool outside the step. The
// locator index is safe on any thread. Reaching a second group's pool or a
// holder located in another group from a group thread needs the cross-group
// guard; each operation here is one call it can enclose, and none keeps a
// pointer past its return.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/types.h"
#include "game/item/item_records.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// ---- holder makers ----

ItemOwner item_owner_chunk_group(chunk_group_id id);
ItemOwner item_owner_workshop(block_id id);
ItemOwner item_owner_entity(entity_id id);
ItemOwner stockpile_item_owner(stockpile_id id);
ItemOwner item_owner_exchange(block_id id);

// ---- structural operations ----

// Adds a copy of the stack (a revision of 0 becomes 1) with a copy of the slot
// (stack id, OCCUPIED and the pool links filled in; owner, pos and index as
// passed) to the pool and to the slot owner's storage, and enters the locator.
// False, changing nothing, for id 0, an id already pooled, a missing pool or
// storage, or a storage that refuses the slot. A failed check afterwards logs
// "item.pool add validation failed ..." and stops the process.
bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot);
// Swap-removes the stack at the index (the last stack moves into it, its
// locator and slot re-pointed) and drops the removed stack's locator entry.
// The holder's slot is not touched: callers remove it first. False for a
// missing pool or an index outside the stacks.
bool item_pool_remove_at(chunk_group_id pool_id, s64 stack_index);
// Adds the slot; returns its index, -1 when refused. A STOCKPILE slot goes to
// the stockpile's tile slot at slot.pos, refused when there is none or it
// holds another stack; any other holder appends.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot);
// Removes the slot: a STOCKPILE tile slot is emptied in place (stack 0, state
// NONE, no pool) and stored back through the stockpile; any other storage
// swap-removes and re-points the placement of the stack that moved.
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index);
// Re-points the slot of the stack now at the index to that index.
void update_moved_owner_slot(ItemPool* pool, s64 stack_index);
// Takes the stack out of its holder and its pool (slot, pool entry, locator).
bool remove_item_from_owner(item_id id);
// Removes every slot's stack from its holder and pool and empties the
// storage (a stockpile's tile slots too).
void clear_item_slot_storage(ItemSlotStorage* storage);
// Walks every stack of the pool and checks its links in order; the first
// broken rule logs one critical error line (topic Items) and gives false.
bool validate_item_pool(chunk_group_id pool_id);
// revision + 1, a wrap to 0 giving 1; nothing for null. Called after a change
// to a stack and before the change is published.
void bump_item_stack_revision(ItemStack* stack);

// ---- lookups (null, or nullopt, when absent; never log) ----

// The pool of the active group with the id; an inactive group's is unreachable.
ItemPool* get_item_pool(chunk_group_id pool_id);
// The slot storage of the holder (entities, workshops and exchanges found in
// any state, destroyed ones included).
ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner);
// The pool that holds the holder's stacks; tile matters for STOCKPILE only.
std::optional<chunk_group_id> item_pool_id_for_owner(ItemOwner owner, world_tile tile);
std::optional<ItemLocator> get_item_locator(item_id id);
void set_item_locator(item_id id, ItemLocator locator);
void remove_item_locator(item_id id);

// The _raw forms also return stacks flagged DESTROYED.
ItemStack* get_item_raw(item_id id);
ItemStack* get_item(item_id id);
ItemSlot* get_item_slot_raw(item_id id);
ItemSlot* get_item_slot(item_id id);
// The stack the slot holds (through its pool links); null for none.
ItemStack* slot_get_stack(const ItemSlot* slot);
std::optional<ItemOwner> get_item_owner(item_id id);
std::optional<world_tile> get_item_pos_raw(item_id id);
std::optional<world_tile> get_item_pos(item_id id);

// Fills the item lookups of the committed-change recorders
// (committed_change_item_lookups()). Start-up, main thread.
void install_item_committed_change_lookups();

// ---- inside the items module ----

// A pool entry an operation touched: checked after the operation.
struct ItemPoolEntry {
    chunk_group_id pool_id{};
    s64 stack_index = -1;
};

// The check after a structural change (see the header comment): the whole
// pool in builds with assertions, else the listed entries of that pool.
// False with the line of the first broken rule logged.
bool check_item_pool_after_change(chunk_group_id pool_id, std::initializer_list<s64> touched);
// True: the whole-pool walk is the check after each change.
bool item_pool_checks_walk_whole_pools();

// item_slot_storage_remove that also names the stack whose placement was
// re-pointed by the swap (stack_index -1 when none).
bool item_slot_storage_remove_repointing(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index,
                                         ItemPoolEntry* repointed);

// Room a pool or storage array takes when it first grows, and the factor by
// which a full one grows.
inline constexpr std::size_t ITEM_ARRAY_FIRST_CAPACITY = 4;
inline constexpr std::size_t ITEM_ARRAY_GROWTH_FACTOR = 2;

// Makes room for one more element before a change, so that the append that
// follows cannot fail half-way; a full array grows geometrically.
template <typename T>
void reserve_one_more(std::vector<T>& array) {
    if (array.size() < array.capacity()) return;
    array.reserve(array.capacity() == 0 ? ITEM_ARRAY_FIRST_CAPACITY : array.capacity() * ITEM_ARRAY_GROWTH_FACTOR);
}

}  // namespace tamrik
