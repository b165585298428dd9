// What an item operation locks under the cross-group guard
// (game/world/group_guard.h): the groups whose pools, slots and journals it
// touches, and the world for holders that belong to no group (stockpiles,
// exchange assets).
//
// Threads: any; meaningful on a group thread inside its run. A stack's holder
// is read only where the calling thread holds the stack's group (or off a
// group thread), so the first pass of a guarded call names the pool alone and
// the pass under the locks adds what the holder needs.
#pragma once

#include <optional>

#include "engine/math.h"
#include "game/item/item_records.h"
#include "game/world/group_guard.h"

namespace tamrik {

// The group whose pool holds the stack, and what its holder needs.
void item_guard_add_stack(GroupGuardSet& set, item_id id);
// The group whose pool would hold a stack of the holder at the tile, and
// what the holder needs (a stockpile: the world and the group of its start
// tile, whose journal takes its update; an exchange: the world).
void item_guard_add_holder(GroupGuardSet& set, ItemOwner owner, world_tile tile);
// A move of the stack to the holder at the tile (or at the stack's own
// position): both sides.
void item_guard_add_move(GroupGuardSet& set, item_id id, ItemOwner target, std::optional<world_tile> tile);

}  // namespace tamrik
