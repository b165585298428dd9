// A player's start: the search for a tile an elf may spawn on near the
// player's home cell, and the starting bundle issued once per player.
//
// Until the starter-state module defines them here, both are stand-ins in
// starter_state_pending.cpp: the search walks the rings as the real one will;
// the bundle is never issued (false, nothing changed).
//
// Threads: main thread only (the command phase).
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Rings of tiles searched around the player's home cell.
inline constexpr s64 PLAYER_SPAWN_TILE_MAX_RADIUS = 32;

struct PlayerSpawnTile {
    world_tile tile{};
    bool found = false;
};

// The first traversable tile of a loaded, ready chunk on the rings of
// radius 0 to PLAYER_SPAWN_TILE_MAX_RADIUS around the player's home spiral
// cell (each ring row by row, y then x ascending); the home cell, not found,
// when there is none. Requests no chunk.
PlayerSpawnTile find_player_spawn_tile(player_id id);

// Issues the player's starting bundle at the tile unless it was issued
// before; false when it could not.
bool issue_starting_bundle_if_needed(player_id id, world_tile tile);

}  // namespace tamrik
