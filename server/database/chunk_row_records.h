// The stored rows of one chunk: the five chunk queries (item stacks, player
// blocks, overrides of world-generated blocks, live entities, and the stored
// rows of a chunk's generated creatures), their bounds and parameters, the
// runs of those queries on a connection, and the checked decoding of their
// integer columns.
//
// Bounds: blocks, overrides and item slots by tile, both ends inclusive
// (chunk_tile_bounds); entities by world position, lower bound inclusive and
// upper exclusive, so every position belongs to exactly one chunk
// (chunk_world_bounds). Integer bounds and ids travel as described per query
// below; every query asks for binary results and the readers find columns by
// name.
//
// Ownership: every run returns a PgResult that the caller owns; the result is
// returned also when its status is not ok (the reader rejects it), and is
// empty only when libpq gave none (or, for the generated creatures, when the
// query failed or was not needed).
//
// Threads: the prefetch runs on a generation worker with that worker's own
// connection; the reads through the pipeline run on the main thread with the
// main connection in pipeline mode, and db_query_chunk_rows with it out of
// pipeline mode. The pure helpers (bounds, decoding) run on any thread. Log
// lines go through the thread-safe logger.
#pragma once

#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* CHUNK_ITEMS_SQL =
    "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, sl.owner_kind, sl.owner_key, sl.x, sl.y, "
    "sl.slot_index, sl.state AS slot_state FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id WHERE sl.x "
    ">= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4";
inline constexpr const char* CHUNK_BLOCKS_SQL =
    "SELECT id, block_type, owner_id, x, y, health, state, build_progress, needed_materials::text AS "
    "needed_materials, data::text AS data FROM blocks WHERE generated = false AND deleted = false AND x >= $1 AND "
    "x <= $2 AND y >= $3 AND y <= $4";
inline constexpr const char* CHUNK_GENERATED_BLOCKS_SQL =
    "SELECT id, block_type, x, y, health, state, build_progress, needed_materials::text AS needed_materials, "
    "data::text AS data, deleted::text AS deleted FROM blocks WHERE generated = true AND x >= $1 AND x <= $2 AND y "
    ">= $3 AND y <= $4";
inline constexpr const char* CHUNK_ENTITIES_SQL =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data FROM entities WHERE deleted = false AND x "
    ">= $1 AND x < $2 AND y >= $3 AND y < $4";
inline constexpr const char* CHUNK_GENERATED_ENTITIES_SQL_PREFIX =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data, deleted::text AS deleted FROM entities "
    "WHERE id IN (";

// One of the four chunk queries a hydration reader consumes.
enum class ChunkRowQuery : u8 { GENERATED_BLOCKS, BLOCKS, ENTITIES, ITEMS };

// Table label and SQL of a query ("blocks.generated", "blocks", "entities", "items").
std::string_view chunk_row_query_table(ChunkRowQuery query);
const char* chunk_row_query_sql(ChunkRowQuery query);

struct ChunkTileBounds {
    world_tile min;
    world_tile max;
};
// min = key * 32, max = key * 32 + 31 on each axis, both inclusive.
ChunkTileBounds chunk_tile_bounds(chunk_key key);

struct ChunkWorldBounds {
    f32 min_x = 0.0f;
    f32 max_x = 0.0f;
    f32 min_y = 0.0f;
    f32 max_y = 0.0f;
};
// The world positions of tiles key * 32 (inclusive) and (key + 1) * 32
// (exclusive) on each axis.
ChunkWorldBounds chunk_world_bounds(chunk_key key);

// ---- worker prefetch (the worker's own connection) ----

// Runs one tile-bound query with op "prefetch": start line with detail
// "chunk=%", the check against PGRES_TUPLES_OK (an error line on failure),
// the end line with the row count when ok.
PgResult db_prefetch_tile_chunk_query(DbState& db, chunk_key key, std::string_view table, const char* sql);
PgResult db_prefetch_items_for_chunk(DbState& db, chunk_key key);
PgResult db_prefetch_blocks_for_chunk(DbState& db, chunk_key key);
PgResult db_prefetch_generated_block_overrides_for_chunk(DbState& db, chunk_key key);
PgResult db_prefetch_entities_for_chunk(DbState& db, chunk_key key);
// The stored rows (tombstones included) of the storage's live creatures with
// a world-generated id, cows then elves then pigs. Empty without a query for
// an absent or empty storage or when no creature qualifies; empty (the
// failed result freed, its error line logged) when the query fails.
PgResult db_prefetch_generated_entities_for_storage(DbState& db, EntityStorage* storage);
// The ids db_prefetch_generated_entities_for_storage asks for, in its order.
void collect_generated_entity_candidate_ids(EntityStorage* storage, std::vector<u64>& ids);

// ---- main connection, through its pipeline ----

// Sends the query of one row set of the chunk, or the read of the storage's
// stored generated creatures, as a read into the main connection's pipeline
// (op "prefetch" and the prefetch's table labels; the start line at once, no
// end line: the caller logs it with the answer). The ticket for
// db_async_read_poll (pipeline.h), or 0 when the send was refused or, for the
// creatures, when the storage has no candidate.
u64 db_send_chunk_rows_read(DbState& db, ChunkRowQuery query, chunk_key key);
u64 db_send_generated_entities_read(DbState& db, EntityStorage* storage);

// ---- main-thread query (reader protocol) ----

// Runs the query of a reader on the main connection (pipeline off): start
// line with the reader's op and table label and detail "chunk=%". The
// result as for the prefetch (status not tested here).
PgResult db_query_chunk_rows(DbState& db, ChunkRowQuery query, std::string_view op, chunk_key key);

// ---- checked decoding ----

// The columns of one result found by name (-1 when absent).
struct ChunkRowColumns {
    s32 id = -1, type = -1, owner_id = -1, x = -1, y = -1, health = -1, state = -1, build_progress = -1;
    s32 needed_materials = -1, data = -1, deleted = -1, count = -1, owner_kind = -1, owner_key = -1;
    s32 slot_index = -1, slot_state = -1;
};
ChunkRowColumns chunk_row_columns(const PGresult* result);

// Decodes the binary int8 of a column into out, checked against [min, max].
// A missing column, a NULL or a value outside the range logs the Database
// warning "%.%: row % has a missing, NULL or out-of-range % column; skipping."
// (op, table, the row's id as read, the column name) and gives false.
// nullable: a NULL reads as 0 (owner columns, which the schema leaves open).
bool db_checked_int8(const PGresult* result, s32 row, s32 column, s64 min, s64 max, std::string_view op,
                     std::string_view table, s64 row_id, std::string_view column_name, s64& out,
                     bool nullable = false);

inline constexpr s64 DB_U8_MAX = 255;
inline constexpr s64 DB_S32_MIN = -2147483648LL;
inline constexpr s64 DB_S32_MAX = 2147483647LL;
inline constexpr s64 DB_S64_MAX = 0x7fffffffffffffffLL;
inline constexpr s64 DB_S64_MIN = -DB_S64_MAX - 1;

}  // namespace tamrik
