// Stored rows back into the live world: a player's block or a stored
// creature becomes a record in its chunk or group, and a stored override is
// applied onto the block that world generation made again.
//
// The rows come from the readers of server/database/ (BlockRowValues and
// the entity columns); what is made here is the world map's (game/world/).
//
// Threads: main thread only, while the chunk-group threads wait at their
// start barrier (the tables written here are the world map's).
#pragma once

#include <string_view>

#include "game/object/object.h"
#include "game/world/chunk.h"
#include "server/database/block_records.h"

namespace tamrik {

// Builds the block of the row's class from its class defaults, the data JSON
// (kept at the defaults when it does not read) and the row columns (which
// always win), and stores it in the chunk; raises the block id counter. False,
// changing nothing, for an occupied tile, a tile outside the chunk or a class
// outside the family. The caller marks the stored block saved.
bool db_inject_block(Chunk* chunk, const BlockRowValues& row);

// Applies a stored override onto the live block of that class and id in the
// chunk (a world-generated block regenerated from noise): the row's
// replicated values replace the live ones; the live block keeps its revision,
// its persistence state and every member noted NoNetworking. False, changing
// nothing, when no such block stands at the row's tile.
bool db_apply_block_to_existing(Chunk* chunk, const BlockRowValues& row);

// Turns one stored entities row into a live entity of its class in the
// group: class defaults, then the data JSON (defaults kept when it does not
// read), then the row columns; registers it in the entity index, raises the
// entity id counter and marks it saved. False for a class outside the family
// or a record the storage refuses (then nothing else happens).
bool db_inject_entity(ChunkGroup* group, Type entity_class, entity_id id, player_id owner_id, world_pos position,
                      s32 health, std::string_view data);

}  // namespace tamrik
