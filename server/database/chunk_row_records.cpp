/*
 * Reads the rows of one chunk from the blocks, entities and items tables. A ChunkRowQuery selects
 * a table label, an SQL text and a set of bounds: an inclusive tile range for blocks and items,
 * float world bounds for entities. The same statements go out three ways: worker prefetches that
 * wait for their result and check it, pipelined sends on the main connection that return a number
 * from db_async_send_read, and a synchronous main-thread query whose result the caller checks.
 * Generated creatures are read by id, through a statement built with one text parameter per
 * candidate. chunk_row_columns and db_checked_int8 decode results by column name and reject bad
 * values.
 */
#include "server/database/chunk_row_records.h"

#include <string>

#include "engine/definitions.h"
#include "engine/format.h"
#include "game/world/chunk.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

// Both kinds of bounds bind four values in the order min x, max x, min y, max y, the order the
// chunk SQL texts expect.
constexpr s32 CHUNK_BOUND_PARAMS = 4;
// A generated chunk holds a few dozen creatures at most; the id list is
// bounded by the statement's parameter count.
constexpr s64 GENERATED_ENTITY_QUERY_MAX_IDS = 65535;

using BoundParams = DbParams<CHUNK_BOUND_PARAMS>;

// Inclusive integer tile bounds as int8 parameters; see chunk_tile_bounds for the range.
BoundParams tile_bound_params(chunk_key key) {
    const ChunkTileBounds bounds = chunk_tile_bounds(key);
    BoundParams params;
    params.add_int8(bounds.min.x);
    params.add_int8(bounds.max.x);
    params.add_int8(bounds.min.y);
    params.add_int8(bounds.max.y);
    return params;
}

// World-coordinate bounds as float4 parameters, used only by the entity query.
BoundParams world_bound_params(chunk_key key) {
    const ChunkWorldBounds bounds = chunk_world_bounds(key);
    BoundParams params;
    params.add_float(bounds.min_x, DB_OID_FLOAT4);
    params.add_float(bounds.max_x, DB_OID_FLOAT4);
    params.add_float(bounds.min_y, DB_OID_FLOAT4);
    params.add_float(bounds.max_y, DB_OID_FLOAT4);
    return params;
}

// Only ENTITIES uses world bounds; every other query uses tile bounds.
BoundParams bound_params(ChunkRowQuery query, chunk_key key) {
    return query == ChunkRowQuery::ENTITIES ? world_bound_params(key) : tile_bound_params(key);
}

// Start line, the statement through the connection's waits, the check and,
// when ok, the end line. The result is handed back in every case.
// A read whose owner stopped waiting (the server stops), or that came after
// such a wait gave the connection up, failed for no fault of the database: a
// verbose line, not an error.
bool chunk_query_ok(DbState& db, const PgResult& result, std::string_view op, std::string_view table) {
    // A null result while the connection is still waiting, and every non-null result, go to
    // db_result_ok, which requires PGRES_TUPLES_OK and decides the outcome.
    if (!result && (db.wait_given_up || !db_keep_waiting(db))) {
        log_verbose(LOG_TOPIC_DATABASE, "%.% given up: its owner stopped waiting", op, table);
        return false;
    }
    return db_result_ok(result.get(), PGRES_TUPLES_OK, op, table).ok;
}

PgResult run_chunk_query(DbState& db, std::string_view op, std::string_view table, const char* sql,
                         const BoundParams& params, std::string_view detail) {
    // The start time returned by db_log_begin feeds the duration on the end line; the end line is
    // written only when the check passes.
    const f64 start = db_log_begin(op, table, sql, detail);
    PgResult result = db_wait_exec_params(db, sql, params.count, params.types, params.values, params.lengths,
                                          params.formats, DB_FORMAT_BINARY);
    if (chunk_query_ok(db, result, op, table)) {
        db_log_finish(op, table, start, PQntuples(result.get()), detail);
    }
    return result;
}

// Collects every live entity whose id is nonzero and has GENERATED_OBJECT_ID_BIT set. Destroyed
// entities and player-made ids are skipped.
template <typename T>
void collect_candidates(BucketArray<T, STORAGE_BUCKET_SLOTS>& array, std::vector<u64>& ids) {
    for (T& entity : array) {
        if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        if (entity.id.value == 0 || (entity.id.value & GENERATED_OBJECT_ID_BIT) == 0) continue;
        ids.push_back(entity.id.value);
    }
}

}  // namespace

// Each enum value has its own case; the empty fallback is reached only for a value outside the
// enum.
std::string_view chunk_row_query_table(ChunkRowQuery query) {
    switch (query) {
        case ChunkRowQuery::GENERATED_BLOCKS: return "blocks.generated";
        case ChunkRowQuery::BLOCKS: return "blocks";
        case ChunkRowQuery::ENTITIES: return "entities";
        case ChunkRowQuery::ITEMS: return "items";
    }
    return "";
}

const char* chunk_row_query_sql(ChunkRowQuery query) {
    switch (query) {
        case ChunkRowQuery::GENERATED_BLOCKS: return CHUNK_GENERATED_BLOCKS_SQL;
        case ChunkRowQuery::BLOCKS: return CHUNK_BLOCKS_SQL;
        case ChunkRowQuery::ENTITIES: return CHUNK_ENTITIES_SQL;
        case ChunkRowQuery::ITEMS: return CHUNK_ITEMS_SQL;
    }
    return "";
}

ChunkTileBounds chunk_tile_bounds(chunk_key key) {
    const s64 side = level_chunk_side(0);
    // The maximum is inclusive: with a side of 32, key (1, -1) gives x 32 to 63 and y -32 to -1.
    return {{key.x * side, key.y * side}, {(key.x + 1) * side - 1, (key.y + 1) * side - 1}};
}

ChunkWorldBounds chunk_world_bounds(chunk_key key) {
    const s64 side = level_chunk_side(0);
    const world_pos low = tile_to_world(world_tile{key.x * side, key.y * side});
    // The upper corner is converted at (key + 1) * side, one past the last tile, so the world
    // range reaches the far edge of that tile.
    const world_pos high = tile_to_world(world_tile{(key.x + 1) * side, (key.y + 1) * side});
    return {low.x, high.x, low.y, high.y};
}

// ---- worker prefetch ----

PgResult db_prefetch_tile_chunk_query(DbState& db, chunk_key key, std::string_view table, const char* sql) {
    // Every worker prefetch is labelled "prefetch", with the chunk key as its detail.
    return run_chunk_query(db, "prefetch", table, sql, tile_bound_params(key), tprint("chunk=%", key));
}

PgResult db_prefetch_items_for_chunk(DbState& db, chunk_key key) {
    return db_prefetch_tile_chunk_query(db, key, "items", CHUNK_ITEMS_SQL);
}

PgResult db_prefetch_blocks_for_chunk(DbState& db, chunk_key key) {
    return db_prefetch_tile_chunk_query(db, key, "blocks", CHUNK_BLOCKS_SQL);
}

PgResult db_prefetch_generated_block_overrides_for_chunk(DbState& db, chunk_key key) {
    return db_prefetch_tile_chunk_query(db, key, "blocks.generated", CHUNK_GENERATED_BLOCKS_SQL);
}

PgResult db_prefetch_entities_for_chunk(DbState& db, chunk_key key) {
    return run_chunk_query(db, "prefetch", "entities", CHUNK_ENTITIES_SQL, world_bound_params(key),
                           tprint("chunk=%", key));
}

void collect_generated_entity_candidate_ids(EntityStorage* storage, std::vector<u64>& ids) {
    // The list is cleared first, so a null storage leaves it empty.
    ids.clear();
    if (storage == nullptr) return;
    for_each_entity_array(*storage, [&ids](auto& array) { collect_candidates(array, ids); });
}

namespace {

// The statement of the generated-creature read: its text and its parameters
// (the ids as text).
struct GeneratedEntityQuery {
    // values holds pointers into texts. texts is sized once before those pointers are taken and
    // must not be resized afterwards.
    std::string sql;
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<s32> lengths;
    std::vector<s32> formats;
    std::vector<u32> types;
    s32 count = 0;
};

// False when the storage has no candidate (no query is needed).
bool generated_entity_query(EntityStorage* storage, GeneratedEntityQuery& q) {
    // Returns early for a null or empty storage, before any ids are collected.
    if (storage == nullptr || storage->count < 1) return false;
    std::vector<u64> ids;
    collect_generated_entity_candidate_ids(storage, ids);
    if (ids.empty()) return false;
    tamrik_assert(static_cast<s64>(ids.size()) <= GENERATED_ENTITY_QUERY_MAX_IDS,
                  "% generated creature ids do not fit one statement", ids.size());
    q.count = static_cast<s32>(ids.size());
    q.sql = CHUNK_GENERATED_ENTITIES_SQL_PREFIX;
    q.texts.resize(ids.size());
    q.values.resize(ids.size());
    q.lengths.resize(ids.size());
    // The ids travel as text-format int8 parameters; results still come back in binary.
    q.formats.assign(ids.size(), DB_FORMAT_TEXT);
    q.types.assign(ids.size(), DB_OID_INT8);
    // For three ids the SQL ends as prefix + "$1, $2, $3)". Each id passes through
    // db_checked_signed before it is written as decimal text.
    for (s32 i = 0; i < q.count; ++i) {
        const size_t at = static_cast<size_t>(i);
        if (i > 0) q.sql += ", ";
        q.sql += '$';
        q.sql += std::to_string(i + 1);
        q.texts[at] = std::to_string(db_checked_signed(ids[at]));
        q.values[at] = q.texts[at].c_str();
        q.lengths[at] = static_cast<s32>(q.texts[at].size());
    }
    q.sql += ")";
    return true;
}

}  // namespace

PgResult db_prefetch_generated_entities_for_storage(DbState& db, EntityStorage* storage) {
    GeneratedEntityQuery q;
    // The same empty result stands for "no candidate" and for a read that failed or was given up.
    if (!generated_entity_query(storage, q)) return {};
    const std::string_view detail = tprint("count=%", q.count);
    const f64 start = db_log_begin("prefetch", "entities.generated", q.sql, detail);
    PgResult result = db_wait_exec_params(db, q.sql.c_str(), q.count, q.types.data(), q.values.data(),
                                          q.lengths.data(), q.formats.data(), DB_FORMAT_BINARY);
    if (!chunk_query_ok(db, result, "prefetch", "entities.generated")) return {};
    db_log_finish("prefetch", "entities.generated", start, PQntuples(result.get()), detail);
    return result;
}

// ---- main connection, through the pipeline ----

u64 db_send_chunk_rows_read(DbState& db, ChunkRowQuery query, chunk_key key) {
    const std::string_view table = chunk_row_query_table(query);
    const char* sql = chunk_row_query_sql(query);
    const BoundParams params = bound_params(query, key);
    (void)db_log_begin("prefetch", table, sql, tprint("chunk=%", key));
    return db_async_send_read(db, "prefetch", table, 0, sql, params.count, params.types, params.values,
                              params.lengths, params.formats, DB_FORMAT_BINARY);
}

// Returns 0 without sending anything when the storage has no candidate.
u64 db_send_generated_entities_read(DbState& db, EntityStorage* storage) {
    GeneratedEntityQuery q;
    if (!generated_entity_query(storage, q)) return 0;
    (void)db_log_begin("prefetch", "entities.generated", q.sql, tprint("count=%", q.count));
    return db_async_send_read(db, "prefetch", "entities.generated", 0, q.sql.c_str(), q.count, q.types.data(),
                              q.values.data(), q.lengths.data(), q.formats.data(), DB_FORMAT_BINARY);
}

// ---- main-thread query ----

PgResult db_query_chunk_rows(DbState& db, ChunkRowQuery query, std::string_view op, chunk_key key) {
    const std::string_view table = chunk_row_query_table(query);
    const char* sql = chunk_row_query_sql(query);
    const BoundParams params = bound_params(query, key);
    (void)db_log_begin(op, table, sql, tprint("chunk=%", key));
    return db_wait_exec_params(db, sql, params.count, params.types, params.values, params.lengths, params.formats,
                               DB_FORMAT_BINARY);
}

// ---- checked decoding ----

ChunkRowColumns chunk_row_columns(const PGresult* result) {
    // For a null result every column keeps its default. The type column is tried as block_type,
    // then entity_type, then item_type, and PQfnumber gives -1 for a column the result lacks.
    ChunkRowColumns c;
    if (result == nullptr) return c;
    c.id = PQfnumber(result, "id");
    c.type = PQfnumber(result, "block_type");
    if (c.type < 0) c.type = PQfnumber(result, "entity_type");
    if (c.type < 0) c.type = PQfnumber(result, "item_type");
    c.owner_id = PQfnumber(result, "owner_id");
    c.x = PQfnumber(result, "x");
    c.y = PQfnumber(result, "y");
    c.health = PQfnumber(result, "health");
    c.state = PQfnumber(result, "state");
    c.build_progress = PQfnumber(result, "build_progress");
    c.needed_materials = PQfnumber(result, "needed_materials");
    c.data = PQfnumber(result, "data");
    c.deleted = PQfnumber(result, "deleted");
    c.count = PQfnumber(result, "count");
    c.owner_kind = PQfnumber(result, "owner_kind");
    c.owner_key = PQfnumber(result, "owner_key");
    c.slot_index = PQfnumber(result, "slot_index");
    c.slot_state = PQfnumber(result, "slot_state");
    return c;
}

// Fails for a missing column (negative index), for a NULL in a column that is not nullable, for a
// value that is not 8 bytes, and for a value outside [min, max] inclusive. An allowed NULL returns
// true with out 0. For example, with min 0 and max 255 a value of 300 logs the warning, returns
// false and leaves out at 0.
bool db_checked_int8(const PGresult* result, s32 row, s32 column, s64 min, s64 max, std::string_view op,
                     std::string_view table, s64 row_id, std::string_view column_name, s64& out, bool nullable) {
    out = 0;
    bool ok = column >= 0;
    if (ok && PQgetisnull(result, row, column)) {
        ok = nullable;
    } else if (ok) {
        ok = PQgetlength(result, row, column) == 8;
        if (ok) {
            out = db_binary_int8(result, row, column);
            ok = out >= min && out <= max;
        }
    }
    if (!ok) {
        log_warning(LOG_TOPIC_DATABASE, "%.%: row % has a missing, NULL or out-of-range % column; skipping.", op,
                    table, row_id, column_name);
        out = 0;
    }
    return ok;
}

}  // namespace tamrik
