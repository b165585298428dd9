/*
 * Defines the process-wide server record, the client host and the database connection, and at
 * start-up raises every object id counter above the largest id the database holds, so new ids
 * never repeat stored ones. The logged-in player count is zeroed when connections are reset.
 */
#include "server/runtime_state.h"

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/stockpile/stockpiles.h"
#include "game/world/chunk.h"
#include "server/database/id_watermarks.h"

namespace tamrik {

ServerState server_state;
ENetHost* server_host = nullptr;
DbState server_db;

s64 logged_in_player_count = 0;

void reset_logged_in_player_count() { logged_in_player_count = 0; }
// Registered to run last among the resets of the connections lifetime.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_LAST, reset_logged_in_player_count);

void server_raise_id_counter(std::atomic<u64>& counter, u64 stored_max) {
    const u64 next = stored_max + 1;
    // The loop stores stored_max + 1 only while the counter is below it. On failure
    // compare_exchange_weak reloads current, so a larger value from another thread ends the loop
    // and a spurious failure retries. Example: counter 5 and stored_max 9 give 10, while counter
    // 12 stays 12. If stored_max is the largest u64, next wraps to 0 and the counter is left as it
    // is.
    u64 current = counter.load(std::memory_order_relaxed);
    while (current < next && !counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

DbOutcome server_raise_object_id_counters() {
    DbObjectIdWatermarks watermarks;
    DbOutcome outcome = db_read_object_id_watermarks(server_db, watermarks);
    // A failed read returns before any counter is touched.
    if (!outcome.ok) return outcome;
    server_raise_id_counter(server_state.block_id_counter, watermarks.max_block_id);
    server_raise_id_counter(server_state.entity_id_counter, watermarks.max_entity_id);
    server_raise_id_counter(server_state.item_id_counter, watermarks.max_item_id);
    // The load leaves rows it cannot use in the table; a new task or
    // stockpile that took one's id would overwrite it with its upsert.
    server_raise_id_counter(server_state.task_id_counter, watermarks.max_task_id);
    // The stockpile counter has its own raising function and is given the stored maximum itself.
    bump_next_stockpile_id(stockpile_id{watermarks.max_stockpile_id});
    log_info(LOG_TOPIC_DATABASE,
             "db object IDs initialized next_block=% next_entity=% next_item=% next_task=% next_stockpile=%",
             server_state.block_id_counter.load(std::memory_order_relaxed),
             server_state.entity_id_counter.load(std::memory_order_relaxed),
             server_state.item_id_counter.load(std::memory_order_relaxed),
             server_state.task_id_counter.load(std::memory_order_relaxed), next_stockpile_id());
    return outcome;
}

// Dereferences the tilemap pointer without a null check.
s64 server_tilemap_chunk_count() { return static_cast<s64>(server_state.tilemap->chunk_table.size()); }

}  // namespace tamrik
