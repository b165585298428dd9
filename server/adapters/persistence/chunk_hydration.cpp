/*
 * Loads a generated chunk's stored rows from the database and applies them to the live chunk. The
 * rows are generated-block overrides, player blocks, entities, items, and stored copies of
 * generated creatures. A worker prefetches these result sets on the DbState passed as its thread
 * data and prunes the generated creatures that already have a stored row. On the main thread,
 * fill_missing_chunk_stored_rows fetches whatever is still missing, either as pipelined reads
 * polled over several calls or one read at a time. hydrate_generated_chunk_from_database then
 * applies the sets in a fixed order (overrides, blocks, build-task repair, entities, items,
 * exchange markets) and times each step into a metric.
 */
#include "server/adapters/persistence/chunk_hydration.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/timing.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/item/item_storage_port.h"
#include "game/task/build_tasks.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/row_injection.h"
#include "server/database/block_records.h"
#include "server/database/entity_records.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// The same reason text is passed to the barrier's begin and end, so the two calls pair up.
constexpr std::string_view HYDRATION_BARRIER_REASON = "chunk hydration";
constexpr std::string_view HYDRATION_METRIC = "hydrate_generated_chunk_from_database";

// ---- the market's step, installed by a higher layer ----

void no_exchange_market(Exchange*) {}

// Starts as a do-nothing step, so hydration works before a higher layer installs the market
// restore; reset_chunk_hydration_call_sites goes back to this default.
ChunkHydrationCallSites the_call_sites{no_exchange_market};

// ---- helpers ----

bool result_ok(const PgResult& result) {
    // A null result and any status other than PGRES_TUPLES_OK both count as not read, so an error
    // result is treated like a missing one.
    return result && PQresultStatus(result.get()) == PGRES_TUPLES_OK;
}

// Empty text stands for no data and is accepted; any other text must parse as JSON.
bool json_text_ok(std::string_view text) { return text.empty() || nlohmann::json::accept(text); }

// A null type and type::Empty both mean the registry had no class for the stored id.
bool is_empty_class(Type type) { return type == nullptr || type == &type::Empty; }

// Adds one step's milliseconds to its metric.
void add_step_metric(std::string_view step, f64 ms) {
    // One static location for every step, so the metric is told apart only by the step name.
    static const Source_Code_Location where{__FILE__, __LINE__, 0};
    Metric_Accumulator* metric = metric_accumulator_for(where, HYDRATION_METRIC, step);
    metric->sum += ms;
    metric->count += 1;
}

template <typename F>
f64 timed_step(std::string_view step, F&& f) {
    // The time is measured around f alone and returned in milliseconds, so the caller can also
    // store it in its timings.
    const f64 start = seconds_since_init();
    f();
    const f64 ms = perf_elapsed_ms(start);
    add_step_metric(step, ms);
    return ms;
}

// The reader protocol: find the chunk (and its group when needed), take the
// handed-over result or run the query when allowed, test it, hand each row
// to row_fn, free the result and log the end with detail_fn's text.
template <typename RowFn, typename DetailFn>
void read_chunk_rows(DbState& db, chunk_key key, PgResult result, bool allow_query, ChunkRowQuery query,
                     std::string_view op, bool needs_group, RowFn&& row_fn, DetailFn&& detail_fn) {
    Chunk* chunk = get_chunk(key);
    // A chunk that is gone, or one with no group when the reader needs one, reads nothing; a
    // handed-over result is then freed with the parameter.
    if (chunk == nullptr || (needs_group && chunk->group == nullptr)) return;
    const std::string_view table = chunk_row_query_table(query);
    const f64 start = db_now_seconds();
    // The reader queries by itself only when no result was handed over, querying is allowed, and a
    // connection exists. A reader given an empty result with allow_query false does nothing.
    if (!result && allow_query && db.conn != nullptr) result = db_query_chunk_rows(db, query, op, key);
    if (!result) return;
    // A result with any other status returns before any row is applied.
    if (!db_result_ok(result.get(), PGRES_TUPLES_OK, op, table).ok) return;
    const PGresult* rows = result.get();
    const s32 count = PQntuples(rows);
    const ChunkRowColumns columns = chunk_row_columns(rows);
    // Column positions are resolved once per result and passed to every row call.
    for (s32 row = 0; row < count; ++row) row_fn(chunk, rows, row, columns);
    result.reset();
    // detail_fn runs only after every row, so the counters it prints are final.
    db_log_finish(op, table, start, count, detail_fn());
}

// The id of a row for warnings, read without checks (0 when unreadable).
s64 row_id_for_log(const PGresult* result, s32 row, const ChunkRowColumns& c) {
    // Used only in warning text, so the value is read without range checks.
    return c.id >= 0 ? db_binary_int8(result, row, c.id) : 0;
}

// The columns every block row has; false (with its warning) when one does
// not fit.
bool decode_block_row(const PGresult* r, s32 row, const ChunkRowColumns& c, std::string_view op,
                      std::string_view table, bool with_owner, BlockRowValues& out, s64& type_id,
                      std::string_view& needed_text) {
    const s64 log_id = row_id_for_log(r, row, c);
    s64 id = 0, owner = 0, x = 0, y = 0, health = 0, state = 0;
    // Each checked read gives up on the row when the value is outside its range: ids and types are
    // non-negative, health fits s32, and state fits u8. This keeps the casts below from
    // truncating.
    if (!db_checked_int8(r, row, c.id, 0, DB_S64_MAX, op, table, log_id, "id", id)) return false;
    if (!db_checked_int8(r, row, c.type, 0, DB_S64_MAX, op, table, log_id, "block_type", type_id)) return false;
    // Only player blocks carry an owner. For generated overrides owner stays 0.
    if (with_owner && !db_checked_int8(r, row, c.owner_id, 0, DB_S64_MAX, op, table, log_id, "owner_id", owner, true)) {
        return false;
    }
    if (!db_checked_int8(r, row, c.x, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "x", x)) return false;
    if (!db_checked_int8(r, row, c.y, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "y", y)) return false;
    if (!db_checked_int8(r, row, c.health, DB_S32_MIN, DB_S32_MAX, op, table, log_id, "health", health)) return false;
    if (!db_checked_int8(r, row, c.state, 0, DB_U8_MAX, op, table, log_id, "state", state)) return false;
    out.id = block_id{static_cast<u64>(id)};
    out.owner_id = player_id{static_cast<u64>(owner)};
    out.pos = world_tile{x, y};
    out.health = static_cast<s32>(health);
    out.state = static_cast<BLOCK_STATE>(state);
    // Optional columns: a missing column gives 0 progress and empty text.
    out.build_progress = c.build_progress >= 0 ? db_binary_float4(r, row, c.build_progress) : 0.0f;
    // needed_materials is handed back as raw text; the caller parses it as JSON and warns when
    // that fails.
    needed_text = c.needed_materials >= 0 ? db_text_value(r, row, c.needed_materials) : std::string_view{};
    out.data = c.data >= 0 ? db_text_value(r, row, c.data) : std::string_view{};
    return true;
}

template <typename T>
s64 prune_array(EntityStorage* storage, BucketArray<T, STORAGE_BUCKET_SLOTS>& array, const PGresult* persisted) {
    // Collected first: freeing a slot while the array is walked would skip records.
    std::vector<T*> doomed;
    for (T& entity : array) {
        // Destroyed entities and owned entities are never pruned; only unowned generated
        // candidates are checked against the stored ids.
        if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        if (entity.owner_id.value != 0) continue;
        // A generated creature whose id already has a stored row is removed. Without this,
        // db_read_entities_for_chunk would find the id live and refuse to load the stored row.
        if (db_entity_result_contains_id(persisted, entity.id)) doomed.push_back(&entity);
    }
    // Freed after the walk, from the collected pointers; the count returned is the number of
    // entities collected.
    for (T* entity : doomed) (void)entity_storage_free_slot(storage, entity);
    return static_cast<s64>(doomed.size());
}

void prune_with_line(EntityStorage* storage, const PGresult* persisted, chunk_key key) {
    const s64 pruned = prune_persisted_generated_entities(storage, persisted);
    if (pruned > 0) {
        log_verbose(LOG_TOPIC_CONTENT, "generated.entities pruned persisted candidates chunk=% pruned=% remaining=%",
                    key, pruned, storage->count);
    }
}

bool has_generated_candidates(EntityStorage* storage) {
    // A thread_local buffer is reused across calls, and each thread gets its own, because this
    // runs on workers and on the main thread.
    thread_local std::vector<u64> ids;
    collect_generated_entity_candidate_ids(storage, ids);
    return !ids.empty();
}

ChunkHydrationTimings hydrate_on_main_connection(Chunk* chunk, ChunkStoredRows* rows) {
    // With handed-over rows the readers use only those; with null rows they query the main
    // connection themselves.
    return hydrate_generated_chunk_from_database(server_db, chunk, rows, rows != nullptr);
}

}  // namespace

ChunkHydrationCallSites& chunk_hydration_call_sites() { return the_call_sites; }

void reset_chunk_hydration_call_sites() {
    the_call_sites = ChunkHydrationCallSites{no_exchange_market};
}

// ---- worker side ----

s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted) {
    // A null storage or a null result prunes nothing and reports 0.
    if (storage == nullptr || persisted == nullptr) return 0;
    s64 pruned = 0;
    // Visits every typed entity array in the storage and sums what each prune removed.
    for_each_entity_array(*storage, [&](auto& array) { pruned += prune_array(storage, array, persisted); });
    return pruned;
}

void prefetch_generated_chunk_rows(ChunkGenerationWork* work, void* thread_data) {
    auto* db = static_cast<DbState*>(thread_data);
    // With no DbState or no connection nothing is prefetched. The rows stay empty, and the main
    // thread's fill reads them instead.
    if (db == nullptr || db->conn == nullptr) return;
    const chunk_key key = work->key;
    ChunkStoredRows& rows = chunk_stored_rows(work);
    // A read that lost the connection closed it: the reads after it could
    // only fail, each with the same error line again. What is left unread
    // marks the rows failed, and the prefetch runs anew on a new connection.
    rows.generated_block_overrides = db_prefetch_generated_block_overrides_for_chunk(*db, key);
    // The stored-creature read runs only when the generated storage holds at least one entity.
    if (work->entities != nullptr && work->entities->count >= 1) {
        if (db->conn != nullptr) {
            rows.persisted_generated_entities = db_prefetch_generated_entities_for_storage(*db, work->entities);
        }
        // Pruning happens here on the worker, before the chunk reaches the main thread. A missing
        // result only raises the flag, which the fill later clears once the read succeeds.
        if (rows.persisted_generated_entities) {
            prune_with_line(work->entities, rows.persisted_generated_entities.get(), key);
        } else {
            rows.persisted_entity_prefetch_failed = true;
        }
    }
    // Each later read checks the connection again, since an earlier failed read may have closed
    // it.
    if (db->conn != nullptr) rows.blocks = db_prefetch_blocks_for_chunk(*db, key);
    if (db->conn != nullptr) rows.entities = db_prefetch_entities_for_chunk(*db, key);
    if (db->conn != nullptr) rows.items = db_prefetch_items_for_chunk(*db, key);
    // Any of the four sets not reading as TUPLES_OK marks the prefetch failed. The stored-creature
    // result is tracked by its own flag instead.
    rows.read_failed = !result_ok(rows.generated_block_overrides) || !result_ok(rows.blocks) ||
                       !result_ok(rows.entities) || !result_ok(rows.items);
    // A storage whose creatures have no stored-row candidate needed no read.
    if (rows.persisted_entity_prefetch_failed && !has_generated_candidates(work->entities)) {
        // With no candidates the missing creature read does not matter, so it is not held against
        // the rows.
        rows.persisted_entity_prefetch_failed = false;
    }
}

// ---- main thread ----

bool chunk_stored_rows_complete(const ChunkGenerationWork* work) {
    const ChunkStoredRows* rows = work->stored_rows;
    // Missing rows, or a creature read that failed and is still needed, make the set incomplete.
    if (rows == nullptr || rows->persisted_entity_prefetch_failed) return false;
    if (!result_ok(rows->generated_block_overrides) || !result_ok(rows->blocks) || !result_ok(rows->entities) ||
        !result_ok(rows->items)) {
        return false;
    }
    // The creature result is required only when there are candidates it could prune. For example,
    // a chunk with no unowned generated creatures is complete without it.
    return rows->persisted_generated_entities || !has_generated_candidates(work->entities);
}

namespace {

// One of the four tile and world-bound row sets: its result, the ticket of
// its read in the pipeline and its query.
struct RowSetRead {
    // Member pointers let one loop handle all four sets. A nonzero ticket means a read of that set
    // is in flight.
    PgResult ChunkStoredRows::*result;
    u64 ChunkStoredRows::*ticket;
    // query names the table used in the log lines.
    ChunkRowQuery query;
};
constexpr RowSetRead ROW_SET_READS[] = {
    {&ChunkStoredRows::generated_block_overrides, &ChunkStoredRows::generated_block_overrides_read,
     ChunkRowQuery::GENERATED_BLOCKS},
    {&ChunkStoredRows::blocks, &ChunkStoredRows::blocks_read, ChunkRowQuery::BLOCKS},
    {&ChunkStoredRows::entities, &ChunkStoredRows::entities_read, ChunkRowQuery::ENTITIES},
    {&ChunkStoredRows::items, &ChunkStoredRows::items_read, ChunkRowQuery::ITEMS},
};

bool reads_outstanding(const ChunkStoredRows& rows) {
    // Any nonzero ticket, including the stored-creature ticket, counts as in flight. The fill then
    // polls for answers instead of sending the reads again.
    for (const RowSetRead& set : ROW_SET_READS) {
        if (rows.*set.ticket != 0) return true;
    }
    return rows.persisted_generated_entities_read != 0;
}

bool persisted_creatures_missing(const ChunkStoredRows& rows, ChunkGenerationWork* work) {
    return !rows.persisted_generated_entities && has_generated_candidates(work->entities);
}

// The stored creatures arrived: the generated ones they name are left out.
void take_persisted_creatures(ChunkStoredRows& rows, ChunkGenerationWork* work, PgResult result) {
    rows.persisted_generated_entities = std::move(result);
    rows.persisted_entity_prefetch_failed = false;
    prune_with_line(work->entities, rows.persisted_generated_entities.get(), work->key);
}

// The reads of what the record lacks, in one batch of their own (a failed
// read rolls back no write, a failed write skips no read). False when a send
// was refused.
bool send_missing_row_reads(DbState& db, ChunkGenerationWork* work, ChunkStoredRows& rows) {
    // The first sync closes the open batch, so the reads start a batch of their own; the last sync
    // closes theirs.
    if (!db_async_sync_frame(db)) return false;
    rows.read_connection = &db;
    // The send time is what take_row_read_answers logs each answer against.
    rows.reads_sent_at = db_now_seconds();
    for (const RowSetRead& set : ROW_SET_READS) {
        // Sets that already read correctly are not asked again. A failed result is dropped before
        // its resend, so an old error is never kept as an answer.
        if (result_ok(rows.*set.result)) continue;
        (rows.*set.result).reset();
        rows.*set.ticket = db_send_chunk_rows_read(db, set.query, work->key);
        // A zero ticket means the send was refused. Tickets already issued stay set until the
        // fill's forget_chunk_stored_row_reads clears them.
        if (rows.*set.ticket == 0) return false;
    }
    if (persisted_creatures_missing(rows, work)) {
        rows.persisted_generated_entities_read = db_send_generated_entities_read(db, work->entities);
        if (rows.persisted_generated_entities_read == 0) return false;
    }
    return db_async_sync_frame(db);
}

// Takes the answers that came. FAILED as soon as one read failed.
ChunkRowsFill take_row_read_answers(DbState& db, ChunkGenerationWork* work, ChunkStoredRows& rows) {
    bool waiting = false;
    const auto take = [&](u64& ticket, PgResult& answer) {
        // A zero ticket counts as done without a poll, so sets that were never sent pass through.
        if (ticket == 0) return DbReadState::DONE;
        const DbReadState state = db_async_read_poll(db, ticket, &answer);
        // A finished or failed poll clears the ticket. Only a pending one stays for the next call.
        if (state != DbReadState::PENDING) ticket = 0;
        waiting = waiting || state == DbReadState::PENDING;
        return state;
    };
    const std::string_view detail = tprint("chunk=%", work->key);
    for (const RowSetRead& set : ROW_SET_READS) {
        PgResult answer;
        // Captured before take clears the ticket, so only a read that was actually in flight
        // replaces the set's result; an unsent set keeps the result it had.
        const bool answered = rows.*set.ticket != 0;
        const DbReadState state = take(rows.*set.ticket, answer);
        // The first failed answer ends the fill. The caller then forgets every remaining ticket.
        if (state == DbReadState::FAILED) return ChunkRowsFill::FAILED;
        if (state == DbReadState::DONE && answered) {
            db_log_finish("prefetch", chunk_row_query_table(set.query), rows.reads_sent_at, PQntuples(answer.get()),
                          detail);
            rows.*set.result = std::move(answer);
        }
    }
    PgResult creatures;
    const bool asked = rows.persisted_generated_entities_read != 0;
    const DbReadState state = take(rows.persisted_generated_entities_read, creatures);
    if (state == DbReadState::FAILED) return ChunkRowsFill::FAILED;
    // Stored creatures that arrive are pruned against at once, the same way the worker's prefetch
    // did.
    if (state == DbReadState::DONE && asked) take_persisted_creatures(rows, work, std::move(creatures));
    // WAITING leaves the pending tickets in place, so the next call polls them again instead of
    // sending anew.
    return waiting ? ChunkRowsFill::WAITING : ChunkRowsFill::DONE;
}

// The reads one after another, each waited for: a connection out of
// pipeline mode has no other way.
bool fill_synchronously(DbState& db, ChunkGenerationWork* work, ChunkStoredRows& rows) {
    const chunk_key key = work->key;
    bool ok = true;
    // Reads run in a fixed order: overrides, creatures, blocks, entities, items. The first failure
    // skips every read after it.
    if (ok && !result_ok(rows.generated_block_overrides)) {
        rows.generated_block_overrides = db_prefetch_generated_block_overrides_for_chunk(db, key);
        ok = result_ok(rows.generated_block_overrides);
    }
    // persisted_creatures_missing is false when there are no candidates, so that read is skipped
    // entirely.
    if (ok && persisted_creatures_missing(rows, work)) {
        PgResult creatures = db_prefetch_generated_entities_for_storage(db, work->entities);
        ok = static_cast<bool>(creatures);
        if (ok) take_persisted_creatures(rows, work, std::move(creatures));
    }
    // The prefetch's creature flag is cleared only when everything up to here succeeded.
    if (ok) rows.persisted_entity_prefetch_failed = false;
    if (ok && !result_ok(rows.blocks)) {
        rows.blocks = db_prefetch_blocks_for_chunk(db, key);
        ok = result_ok(rows.blocks);
    }
    if (ok && !result_ok(rows.entities)) {
        rows.entities = db_prefetch_entities_for_chunk(db, key);
        ok = result_ok(rows.entities);
    }
    if (ok && !result_ok(rows.items)) {
        rows.items = db_prefetch_items_for_chunk(db, key);
        ok = result_ok(rows.items);
    }
    return ok;
}

}  // namespace

ChunkRowsFill fill_missing_chunk_stored_rows(DbState& db, ChunkGenerationWork* work) {
    ChunkStoredRows& rows = chunk_stored_rows(work);
    ChunkRowsFill fill = ChunkRowsFill::FAILED;
    // With no connection nothing can be read, and the fill fails.
    if (db.conn == nullptr) {
        fill = ChunkRowsFill::FAILED;
    } else if (!db.pipeline_active) {
        // Tickets from an earlier pipelined attempt are dropped first; those answers can no longer
        // be polled on a connection outside pipeline mode.
        forget_chunk_stored_row_reads(rows);
        fill = fill_synchronously(db, work, rows) ? ChunkRowsFill::DONE : ChunkRowsFill::FAILED;
    } else if (!reads_outstanding(rows) && !send_missing_row_reads(db, work, rows)) {
        fill = ChunkRowsFill::FAILED;
    } else {
        fill = take_row_read_answers(db, work, rows);
    }
    // Only a waiting fill keeps its tickets.
    if (fill == ChunkRowsFill::WAITING) return fill;
    forget_chunk_stored_row_reads(rows);
    // DONE is checked again against the full completeness test, so a set that came back
    // empty-handed turns the fill into FAILED.
    if (fill == ChunkRowsFill::DONE && !chunk_stored_rows_complete(work)) fill = ChunkRowsFill::FAILED;
    // read_failed mirrors the final outcome for later checks of the rows.
    rows.read_failed = fill == ChunkRowsFill::FAILED;
    return fill;
}

// Applies rows that override or delete generated blocks. Each row patches an existing worldgen
// block, removes it as a tombstone, or is skipped, and every case is counted for the finish line.
void db_apply_generated_block_overrides_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query) {
    constexpr std::string_view op = "apply";
    constexpr std::string_view table = "blocks.generated";
    s64 patched = 0, tombstoned = 0, skipped = 0;
    auto row_fn = [&](Chunk* chunk, const PGresult* r, s32 row, const ChunkRowColumns& c) {
        BlockRowValues values;
        s64 type_id = 0;
        std::string_view needed_text;
        if (!decode_block_row(r, row, c, op, table, false, values, type_id, needed_text)) {
            skipped += 1;
            return;
        }
        // Only the exact text "true" in the deleted column marks a tombstone; any other value, or
        // a missing column, applies the row as a patch.
        const bool tombstone = c.deleted >= 0 && db_text_value(r, row, c.deleted) == "true";
        values.block_type = db_block_type_from_id(db, type_id);
        // An unknown type skips the row before the tombstone test, so a tombstone with an
        // unregistered type leaves the generated block in place.
        if (is_empty_class(values.block_type)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "apply.blocks.generated: block % at % has unknown block_type id=% (not in registry); skipping.",
                        values.id, values.pos, type_id);
            skipped += 1;
            return;
        }
        // Malformed needed_materials JSON only warns; values keeps its default materials and the
        // row still applies.
        DbRead<std::array<NeededMaterial, 8>> needed = block_needed_materials_from_json(needed_text);
        if (needed.ok()) {
            values.needed_materials = needed.value();
        } else {
            log_warning(LOG_TOPIC_DATABASE,
                        "apply.blocks.generated: malformed needed_materials JSON for block % at %; using none.",
                        values.id, values.pos);
        }
        // Malformed data JSON is only warned about here; the row still goes on to be applied.
        if (!json_text_ok(values.data)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "apply.blocks.generated: malformed data JSON for block % at %; specialization dropped.",
                        values.id, values.pos);
        }
        if (tombstone) {
            destroy_block_from_chunk(values.pos, values.id);
            // The regenerated block's checkpoint stamp goes with it.
            remove_block_persistence_state(values.id);
            tombstoned += 1;
            return;
        }
        // A patch lands only when db_apply_block_to_existing accepts it against the block the
        // generator made; otherwise the row is skipped with a warning.
        if (db_apply_block_to_existing(chunk, values)) {
            patched += 1;
            log_verbose(LOG_TOPIC_DATABASE, "apply.blocks.generated patched id=% type=% pos=% health=% state=%",
                        values.id, type_struct_name(values.block_type), values.pos, values.health, values.state);
        } else {
            skipped += 1;
            log_warning(LOG_TOPIC_DATABASE,
                        "apply.blocks.generated: override for % block id=% at % did not match current worldgen; "
                        "skipping.",
                        type_struct_name(values.block_type), values.id, values.pos);
        }
    };
    // Overrides need no chunk group, so the reader is called with needs_group false.
    read_chunk_rows(db, key, std::move(result), allow_query, ChunkRowQuery::GENERATED_BLOCKS, op, false, row_fn,
                    [&] { return tprint("chunk=% patched=% tombstoned=% skipped=%", key, patched, tombstoned, skipped); });
}

// Loads player-built blocks into free tiles, skipping rows whose type is unknown or whose tile is
// taken. It keeps no counters, so its finish line has empty detail.
void db_read_blocks_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query) {
    constexpr std::string_view op = "read";
    constexpr std::string_view table = "blocks";
    auto row_fn = [&](Chunk* chunk, const PGresult* r, s32 row, const ChunkRowColumns& c) {
        BlockRowValues values;
        s64 type_id = 0;
        std::string_view needed_text;
        if (!decode_block_row(r, row, c, op, table, true, values, type_id, needed_text)) return;
        values.block_type = db_block_type_from_id(db, type_id);
        if (is_empty_class(values.block_type)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "read.blocks: block % at % has unknown block_type id=% (not in registry); skipping.",
                        values.id, values.pos, type_id);
            return;
        }
        DbRead<std::array<NeededMaterial, 8>> needed = block_needed_materials_from_json(needed_text);
        if (needed.ok()) {
            values.needed_materials = needed.value();
        } else {
            log_warning(LOG_TOPIC_DATABASE, "read.blocks: malformed needed_materials JSON for block % at %; using none.",
                        values.id, values.pos);
        }
        if (!json_text_ok(values.data)) {
            log_warning(LOG_TOPIC_DATABASE, "read.blocks: malformed data JSON for block % at %; specialization dropped.",
                        values.id, values.pos);
        }
        // A block goes in only where the tile is free. An injected block is then marked saved,
        // since it matches its stored row.
        if (can_place_block(chunk, values.pos)) {
            if (db_inject_block(chunk, values)) {
                if (Block* block = get_block_from_chunk(values.pos, values.id)) block_persistence_mark_saved(block);
            }
            return;
        }
        // On overlap, the warning names the occupant, or an empty id and type::Empty when no block
        // is found by position.
        const Block* occupant = find_block_in_storage_by_pos(&chunk->blocks, values.pos);
        log_warning(LOG_TOPIC_DATABASE, "read.blocks: block % type=% at % overlaps existing block % type=%; skipping.",
                    values.id, type_struct_name(values.block_type), values.pos,
                    occupant != nullptr ? occupant->id : block_id{},
                    type_struct_name(occupant != nullptr ? occupant->block_type : &type::Empty));
    };
    read_chunk_rows(db, key, std::move(result), allow_query, ChunkRowQuery::BLOCKS, op, false, row_fn,
                    [] { return std::string_view{}; });
}

// Loads stored entities into the chunk's group, so it needs the group. A row whose id is already
// live is not loaded.
void db_read_entities_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query) {
    constexpr std::string_view op = "read";
    constexpr std::string_view table = "entities";
    auto row_fn = [&](Chunk* chunk, const PGresult* r, s32 row, const ChunkRowColumns& c) {
        const s64 log_id = row_id_for_log(r, row, c);
        s64 id = 0, type_id = 0, owner = 0, health = 0;
        if (!db_checked_int8(r, row, c.id, 0, DB_S64_MAX, op, table, log_id, "id", id)) return;
        if (!db_checked_int8(r, row, c.type, 0, DB_S64_MAX, op, table, log_id, "entity_type", type_id)) return;
        if (!db_checked_int8(r, row, c.owner_id, 0, DB_S64_MAX, op, table, log_id, "owner_id", owner, true)) return;
        if (!db_checked_int8(r, row, c.health, DB_S32_MIN, DB_S32_MAX, op, table, log_id, "health", health)) return;
        // Entity positions are float4 world coordinates; a missing column gives 0.
        const world_pos p{c.x >= 0 ? db_binary_float4(r, row, c.x) : 0.0f,
                          c.y >= 0 ? db_binary_float4(r, row, c.y) : 0.0f};
        const std::string_view data = c.data >= 0 ? db_text_value(r, row, c.data) : std::string_view{};
        const Type entity_class = db_entity_type_from_id(db, type_id);
        if (is_empty_class(entity_class)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "read.entities: entity % has unknown entity_type id=% (not in registry); skipping.", id,
                        type_id);
            return;
        }
        const entity_id eid{static_cast<u64>(id)};
        // The live entity wins over its stored row. This is why generated creatures with stored
        // rows are pruned before hydration.
        if (const Entity* live = get_entity_raw(eid)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "read.entities: entity % is already live at %; its stored row at % is not loaded.", eid,
                        live->p, p);
            return;
        }
        (void)db_inject_entity(chunk->group, entity_class, eid, player_id{static_cast<u64>(owner)}, p,
                               static_cast<s32>(health), data);
    };
    read_chunk_rows(db, key, std::move(result), allow_query, ChunkRowQuery::ENTITIES, op, true, row_fn,
                    [] { return std::string_view{}; });
}

// Loads item stacks into the chunk group's pool. A stack whose holder cannot be found is skipped
// and left in its rows; loaded and skipped counts go into the finish line.
void db_read_items_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query) {
    constexpr std::string_view op = "read";
    constexpr std::string_view table = "items";
    s64 loaded = 0, skipped = 0;
    auto row_fn = [&](Chunk* chunk, const PGresult* r, s32 row, const ChunkRowColumns& c) {
        const s64 log_id = row_id_for_log(r, row, c);
        s64 id = 0, owner = 0, type_id = 0, count = 0, state = 0, kind = 0, owner_key = 0, x = 0, y = 0;
        s64 slot_index = 0, slot_state = 0;
        // The checks short-circuit, so the first column out of range rejects the row and the rest
        // are not read.
        const bool decoded =
            db_checked_int8(r, row, c.id, 0, DB_S64_MAX, op, table, log_id, "id", id) &&
            db_checked_int8(r, row, c.owner_id, 0, DB_S64_MAX, op, table, log_id, "owner_id", owner, true) &&
            db_checked_int8(r, row, c.type, 0, DB_S64_MAX, op, table, log_id, "item_type", type_id) &&
            db_checked_int8(r, row, c.count, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "count", count) &&
            db_checked_int8(r, row, c.state, 0, DB_U8_MAX, op, table, log_id, "state", state) &&
            db_checked_int8(r, row, c.owner_kind, 0, DB_U8_MAX, op, table, log_id, "owner_kind", kind) &&
            db_checked_int8(r, row, c.owner_key, 0, DB_S64_MAX, op, table, log_id, "owner_key", owner_key) &&
            db_checked_int8(r, row, c.x, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "x", x) &&
            db_checked_int8(r, row, c.y, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "y", y) &&
            db_checked_int8(r, row, c.slot_index, DB_S64_MIN, DB_S64_MAX, op, table, log_id, "slot_index",
                            slot_index) &&
            db_checked_int8(r, row, c.slot_state, 0, DB_U8_MAX, op, table, log_id, "slot_state", slot_state);
        if (!decoded) {
            skipped += 1;
            return;
        }
        const item_id iid{static_cast<u64>(id)};
        const world_tile pos{x, y};
        const Type item_class = db_item_type_from_id(db, type_id);
        if (is_empty_class(item_class)) {
            log_warning(LOG_TOPIC_DATABASE, "read.items: stack % at % has unknown item_type id=%; skipping.", iid, pos,
                        type_id);
            skipped += 1;
            return;
        }
        // count is read with the full s64 range and handed as read to create_item_stack.
        ItemStack stack = create_item_stack(item_class, count, iid, player_id{static_cast<u64>(owner)});
        stack.state = static_cast<ITEM_STATE>(state);
        // A stack already in the world keeps its own persistence state: a
        // dirty mark cleared here would lose its pending write.
        if (!get_item_locator(iid).has_value()) item_persistence_mark_saved(&stack);

        ItemSlot slot{};
        slot.pos = pos;
        slot.index = slot_index;
        slot.stack_id = iid;
        slot.state = static_cast<ITEM_SLOT_STATE>(slot_state);
        // The slot starts with no pool place; pool_id and pool_index are left empty for
        // item_pool_add.
        slot.pool_id = chunk_group_id{};
        slot.pool_index = -1;
        const u64 holder = static_cast<u64>(owner_key);
        // Each owner kind is resolved to a live holder. A missing workshop, entity or exchange is
        // warned about; a missing stockpile skips the row silently.
        switch (static_cast<OWNER_KIND>(kind)) {
            case OWNER_KIND::CHUNK_GROUP: slot.owner = item_owner_chunk_group(chunk->group->id); break;
            case OWNER_KIND::WORKSHOP:
                if (get_workshop_globally(block_id{holder}) == nullptr) {
                    log_warning(LOG_TOPIC_DATABASE, "read.items: stack % references missing workshop owner=% at %; skipping.",
                                iid, holder, pos);
                    skipped += 1;
                    return;
                }
                slot.owner = item_owner_workshop(block_id{holder});
                break;
            case OWNER_KIND::ENTITY:
                if (get_entity(entity_id{holder}) == nullptr) {
                    log_warning(LOG_TOPIC_DATABASE, "read.items: stack % references missing entity owner=% at %; skipping.",
                                iid, holder, pos);
                    skipped += 1;
                    return;
                }
                slot.owner = item_owner_entity(entity_id{holder});
                break;
            case OWNER_KIND::STOCKPILE:
                // Until the stockpiles are loaded none is found: the stack
                // stays in its rows, like any stack whose holder is gone.
                if (item_find_stockpile(stockpile_id{holder}) == nullptr) {
                    skipped += 1;
                    return;
                }
                slot.owner = stockpile_item_owner(stockpile_id{holder});
                break;
            case OWNER_KIND::EXCHANGE:
                if (get_exchange_globally(block_id{holder}) == nullptr) {
                    log_warning(LOG_TOPIC_DATABASE, "read.items: stack % references missing exchange owner=% at %; skipping.",
                                iid, holder, pos);
                    skipped += 1;
                    return;
                }
                slot.owner = item_owner_exchange(block_id{holder});
                break;
            default:
                log_warning(LOG_TOPIC_DATABASE, "read.items: stack % has unsupported owner kind=% key=% at %; skipping.",
                            iid, kind, holder, pos);
                skipped += 1;
                return;
        }
        // A stack the pool refuses counts as skipped.
        if (item_pool_add(chunk->group->id, stack, slot)) {
            loaded += 1;
        } else {
            skipped += 1;
        }
    };
    read_chunk_rows(db, key, std::move(result), allow_query, ChunkRowQuery::ITEMS, op, true, row_fn,
                    [&] { return tprint("chunk=% loaded=% skipped=%", key, loaded, skipped); });
}

ChunkHydrationTimings hydrate_generated_chunk_from_database(DbState& db, Chunk* chunk, ChunkStoredRows* rows,
                                                            bool has_results) {
    ChunkHydrationTimings t;
    const chunk_key key = chunk->key;
    bool barrier = false;
    // The barrier is used only when this call reads for itself on a pipelined connection. Failing
    // to enter it returns zero timings and applies nothing, not even the exchange step.
    if (!has_results && db.pipeline_active) {
        bool entered = false;
        t.barrier_begin_ms = timed_step("barrier_begin", [&] { entered = db_sync_barrier_begin(db, HYDRATION_BARRIER_REASON); });
        if (!entered) return ChunkHydrationTimings{};
        barrier = true;
    }
    // Handed-over results turn the readers' own queries off. An empty handed-over set then stays
    // empty and is not queried.
    const bool allow_query = !has_results;
    // Handed-over rows are applied whatever the main connection's state; a
    // reader queries only with a connection.
    const bool readers_run = has_results || db.conn != nullptr;
    auto take = [&](PgResult ChunkStoredRows::*field) {
        // The move leaves the field empty, so each handed-over result is applied once and freed by
        // its reader.
        return rows != nullptr ? std::move(rows->*field) : PgResult{};
    };
    if (readers_run) {
        t.generated_overrides_ms = timed_step("generated_overrides", [&] {
            db_apply_generated_block_overrides_for_chunk(db, key, take(&ChunkStoredRows::generated_block_overrides),
                                                         allow_query);
        });
        t.blocks_ms = timed_step("blocks", [&] {
            db_read_blocks_for_chunk(db, key, take(&ChunkStoredRows::blocks), allow_query);
        });
        // Repair runs after both block passes and before entities, once the chunk's blocks are
        // final.
        t.repair_ms = timed_step("repair", [&] { (void)repair_build_tasks_for_chunk(chunk); });
        t.entities_ms = timed_step("entities", [&] {
            db_read_entities_for_chunk(db, key, take(&ChunkStoredRows::entities), allow_query);
        });
        t.items_ms = timed_step("items", [&] {
            // Stale reservations are released only after the items are in the pool, in the same
            // timed step.
            db_read_items_for_chunk(db, key, take(&ChunkStoredRows::items), allow_query);
            (void)release_stale_reserved_stacks_for_chunk(chunk);
        });
    }
    // The exchange step runs even when the readers were skipped, restoring markets for whatever
    // exchanges the chunk holds.
    t.exchanges_ms = timed_step("exchanges", [&] {
        for (Exchange& exchange : chunk->blocks._exchange) {
            // Destroyed exchanges are skipped; t.exchanges counts only those whose market was
            // restored.
            if (has_flag(exchange.state, BLOCK_STATE::DESTROYED)) continue;
            the_call_sites.restore_exchange_market(&exchange);
            t.exchanges += 1;
        }
    });
    if (barrier) {
        // The end is paired with the begin above, under the same reason text.
        t.barrier_end_ms = timed_step("barrier_end", [&] { (void)db_sync_barrier_end(db, HYDRATION_BARRIER_REASON); });
    }
    return t;
}

void install_chunk_hydration() {
    // Hooks the worker prefetch and the main-thread hydration into the chunk generator; hydration
    // then always runs on server_db.
    set_generated_chunk_prefetch(prefetch_generated_chunk_rows);
    set_chunk_hydration(hydrate_on_main_connection);
}

}  // namespace tamrik
