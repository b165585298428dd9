// Rows of the entities table: elf workers, cows and pigs with an owner, and
// world-generated creatures (id bit 62) once written. A world-generated
// creature's row outlives it, marked deleted, so a regenerated chunk does not
// bring it back; any other entity's row is deleted.
//
// Writer paths as in block_records.h: the upsert only marks the entity dirty
// while the pipeline runs outside a frame flush; the delete is queued
// whenever the pipeline runs; with the pipeline off both run synchronously.
//
// Threads: main thread only.
#pragma once

#include "game/chunk_group.h"
#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* ENTITY_UPSERT_SQL =
    "INSERT INTO entities(id, entity_type, owner_id, x, y, health, data, deleted) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, false) ON CONFLICT (id) DO UPDATE SET entity_type = EXCLUDED.entity_type, owner_id = "
    "EXCLUDED.owner_id, x = EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, "
    "deleted = false";
inline constexpr const char* ENTITY_SOFT_DELETE_SQL = "UPDATE entities SET deleted = true WHERE id = $1";
inline constexpr const char* ENTITY_DELETE_SQL = "DELETE FROM entities WHERE id = $1";

// Bit 62 of the id: a world-generated creature.
bool entity_id_is_generated(entity_id id);

// Turns one stored entities row into a live entity of its class in the
// group: class defaults, then the data JSON (defaults kept when it does not
// read), then the row columns; registers it in the entity index, raises the
// entity id counter and marks it saved. False for a class outside the family
// or a record the storage refuses (then nothing else happens).
bool db_inject_entity(ChunkGroup* group, Type entity_class, entity_id id, player_id owner_id, world_pos position,
                      s32 health, std::string_view data);

DbOutcome db_upsert_entity(DbState& db, const Entity* entity);
DbOutcome db_delete_entity(DbState& db, entity_id id);

}  // namespace tamrik
