// The item storage port: where the items module meets the server's tables
// (chunk groups, the tilemap's indices, entities, blocks, stockpiles). The
// six table lookups of item_pool.h forward to their port function here and
// return its result unchanged:
//
//   get_item_pool                 -> get_item_pool_for_target
//   resolve_item_slot_storage     -> resolve_item_slot_storage_for_target
//   item_pool_id_for_owner        -> item_pool_id_for_owner_for_target
//   get/set/remove_item_locator   -> get/set/remove_item_locator_for_target
//
// The other port functions sit beside the operations they serve: the
// transactional move with its capture, restore and publishers in
// item_moves.h (transfer_item_between_owners_for_target), the amounts over
// every pool in item_search.h (item_amount_for_target,
// item_amount_all_owners_for_target).
//
// The world map's tables lie below the items layer and are read directly.
// Stockpiles lie above it: they are reached through the stockpile seam below,
// which the stockpiles module installs (until then a STOCKPILE holder is
// never found, and tests install a table of their own).
//
// Threads: as item_pool.h. The stockpile services are installed while no
// group steps and read from any thread.
#pragma once

#include <optional>

#include "engine/types.h"
#include "game/item/item_records.h"
#include "game/object/object.h"

namespace tamrik {

// The four stockpile services the STOCKPILE holder needs.
struct ItemStockpileServices {
    // The stockpile with the id, or null.
    Stockpile* (*find_stockpile_by_id)(stockpile_id id) = nullptr;
    // Stores a copy of the slot at its tile's slot (owner set to the stockpile)
    // and recounts the occupied tiles; false for a null stockpile or a tile
    // outside it.
    bool (*stockpile_store_slot_in_memory)(Stockpile* stockpile, const ItemSlot& slot) = nullptr;
    // revision + 1, a wrap to 0 giving 1; nothing for null.
    void (*stockpile_bump_revision)(Stockpile* stockpile) = nullptr;
    // Records a STOCKPILE UPDATE; false for null or a refused recording.
    bool (*stockpile_publish_update)(Stockpile* stockpile) = nullptr;
};
ItemStockpileServices& item_stockpile_services();

// The stockpile with the id through the seam; null when none is installed.
Stockpile* item_find_stockpile(stockpile_id id);
bool item_store_stockpile_slot(Stockpile* stockpile, const ItemSlot& slot);

// ---- the port functions ----

ItemPool* get_item_pool_for_target(chunk_group_id pool_id);
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner);
std::optional<chunk_group_id> item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile);
std::optional<ItemLocator> get_item_locator_for_target(item_id id);
void set_item_locator_for_target(item_id id, ItemLocator locator);
void remove_item_locator_for_target(item_id id);

}  // namespace tamrik
