// Rows of the entities table: elf workers, cows and pigs with an owner, and
// world-generated creatures (id bit 62) once written. A world-generated
// creature's row outlives it, marked deleted, so a regenerated chunk does not
// bring it back; any other entity's row is deleted.
//
// Writers as in block_records.h: queued while the pipeline runs, otherwise
// run synchronously.
//
// Threads: main thread only.
#pragma once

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

// The entity's row (queued or run now).
DbOutcome db_write_entity_row(DbState& db, const Entity* entity);
DbOutcome db_delete_entity(DbState& db, entity_id id);

// false for null, id 0 or a result without an "id" column; otherwise whether
// a row's binary int8 "id" equals id.
bool db_entity_result_contains_id(const PGresult* result, entity_id id);

}  // namespace tamrik
