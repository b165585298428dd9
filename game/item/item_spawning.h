// How new item stacks come into being: a stack value is made with a fresh or
// given id (`create_item_stack`), then attached to a holder. A stack attached
// to the world at a tile where a live stack of the same kind and owner player
// already lies is merged into that stack (operation UPDATE) instead of being
// added (CREATE). Every operation returns an `ItemSpawnResult`
// (game/changes/item_spawn_result.h) with the id of the stack that now holds
// the items; nothing here logs or records a committed change: the caller
// publishes a successful result with `record_item_spawn_committed_change` in
// the same frame and on the same thread, or undoes it with
// `rollback_unpublished_item_spawn` when its own work fails.
//
// Ids: the item id counter of the server state (`object_id_counters().item`)
// is taken by one atomic fetch-and-add and raised by an atomic
// compare-and-swap, so spawns on the eight group threads and the main thread
// each get their own ids. Ids are never handed back: the id of a stack that
// merged or failed to attach stays spent.
//
// Cost: the merge search walks the world slots of the tile's group in storage
// order (there is no index by tile); attaching allocates nothing beyond what
// the pool, the storage and the locator need to grow.
//
// Threads: as item_pool.h. The spawns of a tree's or an ore block's yield run
// on the group thread of the block's chunk and touch only that group's pool.
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/changes/item_spawn_result.h"
#include "game/item/item_records.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// The class name of an ITEM_TYPE code (1 "Berry" ... 11 "Flour"); "" for any other.
std::string_view item_type_code_name(u8 code);

// The next item id (the counter, then the counter + 1).
item_id next_item_id();
// Raises the counter to id + 1 when id is not below it; never lowers it.
void note_item_id_used(item_id id);

// A new stack value {item_type, count, owner, state NONE, revision 1} in no
// pool. Id 0 takes next_item_id(); a given id stays and is noted as used.
ItemStack create_item_stack(Type item_type, s64 count, item_id id, player_id owner_id);

// Puts the caller's stack into the holder's storage, merging into a live stack
// of the same kind lying on the tile when the holder is a chunk group (and, in
// strict mode, belongs to the same player); on a merge `stack->id` becomes the
// merged stack's id. Strict mode also refuses a non-positive count, an id
// already pooled and a merge past the s64 maximum, and checks the links
// after the merge or add. Every caller passes slot index 0 and strict.
ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile pos, s64 slot_index,
                                           bool strict);
// Attaches to the world at the tile as an item of the group; the tile must
// lie in that group.
ItemSpawnResult attach_item_to_world(ChunkGroup* group, ItemStack* stack, world_tile tile);

// Spawns count items of kind K owned by the player at the tile. K is one of
// the eleven item classes (Berry, Gold, ItemBed, ItemWheat, Log, Axe,
// IronOreItem, Pickaxe, RawMeat, Bread, Flour).
template <typename K>
ItemSpawnResult spawn_item_in_world(world_tile tile, s64 count, player_id owner);

ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count);
ItemSpawnResult spawn_itembed(world_tile tile, s64 count);  // owned by the world (player 0)
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_log(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_axe(player_id owner, world_tile tile);  // one axe
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile);  // one pickaxe
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_bread(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_flour(world_tile tile, s64 count, player_id owner);

// Undoes a spawn that was not published, while the stack is as the spawn left
// it (same revision): a CREATE removes the stack from its holder; an UPDATE
// takes count items back off the merged stack (only while it holds more) and
// steps its revision back by one unless it is 1. False otherwise.
bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count);

}  // namespace tamrik
