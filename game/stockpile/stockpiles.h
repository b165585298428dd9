// Stockpiles: rectangles of tiles a player marked as storage, one item slot
// per tile (row-major from `start`; `end` is excluded on both axes). This
// module owns the world's stockpile table (keyed by id), the stockpile id
// counter, the slot geometry, the choice of a target tile and a target
// stockpile, creation and removal, and the STOCKPILE publications. It fills
// the items module's stockpile seam (`item_stockpile_services()`), through
// which item moves store slots and publish updates.
//
// Ownership: the table owns its records; a pointer into it stays valid until
// that stockpile is removed or the table is emptied (records do not move when
// others are added or removed). Code that keeps a stockpile keeps its id.
//
// Threads: creation, removal, loading and the table's reset run on the main
// thread outside the group step. Slot stores, revision bumps and publications
// also run on group threads (an elf delivering into or taking from a
// stockpile): stockpiles are a world structure, so a group thread does that
// inside a cross-group scope naming the world (the item moves do), and debug
// builds check it.
#pragma once

#include <optional>
#include <unordered_map>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

inline constexpr u64 STOCKPILE_FIRST_ID = 1;
inline constexpr s64 STOCKPILE_NO_SLOT = -1;

// ---- geometry ----

s64 stockpile_width(const Stockpile* stockpile);
s64 stockpile_height(const Stockpile* stockpile);
// (tile.y - start.y) * width + (tile.x - start.x); -1 outside [start, end) or for null.
s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile);
// Sizes the slots to width * height fresh slots (owner the stockpile, index,
// tile, state NONE, no stack, pool index -1); nothing for null.
void init_stockpile_slots(Stockpile* stockpile);
// Takes the next id; owner, corners, revision 1, capacity, then the slots.
void init_stockpile(Stockpile* stockpile, player_id owner, world_tile start, world_tile end);
world_tile make_world_tile(s64 x, s64 y);

// ---- the table ----

// Creates, stores and publishes (STOCKPILE CREATE) a stockpile; null (the id
// stays spent) for an area without extent or a refused publication, which is
// undone. Main thread.
Stockpile* create_stockpile_in_world(player_id owner, world_tile start, world_tile end);
// Removes the stockpile unless a slot holds a stack (RESERVED slots do not
// keep it); records nothing. The removal hook (below) hears of it. Main thread.
bool remove_stockpile_from_world(stockpile_id id);
// Stores a record as read from the database (its slots as given); the record
// already in the table under that id is replaced. Main thread.
Stockpile* stockpile_table_insert(const Stockpile& stockpile);
// The stockpile with the id, or null (keyed lookup).
Stockpile* find_stockpile_by_id(stockpile_id id);
// Calls fn(Stockpile&) for every stockpile, in table order.
template <typename Fn>
void for_each_stockpile(Fn&& fn);
s64 stockpile_count();
// Frees every stockpile's slots, empties the table, next id := 1.
void deinit_authoritative_stockpiles();
// When the id is not below the next id, next id := id + 1.
void bump_next_stockpile_id(stockpile_id id);
u64 next_stockpile_id();

// Told of every removed stockpile's id (the persistence side deletes its
// rows); null: nobody listens. Installed while no group steps.
using StockpileRemovalHook = void (*)(stockpile_id id);
StockpileRemovalHook& stockpile_removal_hook();

// ---- slots ----

// Stores a copy of the slot at its tile's index (owner replaced by the
// stockpile), laying the slots out first when there are none, then recounts;
// false for null or a tile outside. Does not bump or publish.
bool stockpile_store_slot_in_memory(Stockpile* stockpile, const ItemSlot& slot);
// The store, then the revision bump and the UPDATE publication's answer.
bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot);
// current := the number of slots that are not NONE; nothing for null.
void stockpile_recount(Stockpile* stockpile);
// revision + 1 (a wrap to 0 gives 1); nothing for null.
void stockpile_bump_revision(Stockpile* stockpile);

// ---- choosing a target ----

// The tile of the first NONE slot in slot order; nullopt when none or the id
// finds no stockpile.
std::optional<world_tile> get_next_stockpile_tile(stockpile_id id);
// The owner's stockpile with a free tile whose first free tile lies nearest
// to the tile (tile corners, world units); equal distances go to the lower
// id. Null when none.
Stockpile* find_best_stockpile_for_owner(player_id owner, world_tile tile);

// ---- publications ----

// STOCKPILE CREATE / UPDATE with the stockpile's revision; false for null or a refusal.
bool stockpile_publish_create(Stockpile* stockpile);
bool stockpile_publish_update(Stockpile* stockpile);

// Fills item_stockpile_services() with this module's table and slot writers.
void install_stockpile_item_services();

// ---- details ----

namespace stockpile_detail {
struct StockpileTable {
    // Node-based: a record keeps its address while others come and go.
    std::unordered_map<u64, Stockpile> records;
    u64 next_id = STOCKPILE_FIRST_ID;
};
StockpileTable& table();
}  // namespace stockpile_detail

template <typename Fn>
void for_each_stockpile(Fn&& fn) {
    for (auto& [id, stockpile] : stockpile_detail::table().records) fn(stockpile);
}

}  // namespace tamrik
