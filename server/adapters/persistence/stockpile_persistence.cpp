/*
 * Reads and writes stockpile zone rows and their slot rows, and queues the deletes of removed
 * stockpiles. Outside the frame flush with the pipeline on, the writers only mark the stockpile
 * dirty. The flush reaches them through the hooks that install_stockpile_persistence sets, with
 * in_frame_flush set, and they queue statements there. Removed stockpiles that had a row collect
 * in pending_deletes until write_stockpile_deletes runs. The load builds the table from zone rows
 * first, because slots are placed into the slot arrays that the zones size.
 */
#include "server/adapters/persistence/stockpile_persistence.h"

#include <mutex>
#include <vector>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/item/item_pool.h"
#include "game/stockpile/stockpiles.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/pipeline.h"
#include "server/database/stockpile_records.h"

namespace tamrik {

namespace {

// The highest slot state the load accepts before casting it to ITEM_SLOT_STATE; rows with a higher
// state are skipped.
constexpr s64 SLOT_STATE_MAX = 255;

std::vector<u64>& pending_deletes() {
    static std::vector<u64> ids;
    return ids;
}

void reset_stockpile_delete_queue() { pending_deletes().clear(); }

// A parameterless statement in text format that must return PGRES_COMMAND_OK; used for BEGIN,
// COMMIT and ROLLBACK.
DbOutcome run_control(DbState& db, std::string_view op, const char* sql) {
    return db_exec_params(db, op, "stockpiles", sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT,
                          PGRES_COMMAND_OK);
}

bool zone_row_fits(const StockpileZoneRow& row) {
    if (row.id < 0 || row.owner_id < 0) {
        log_warning(LOG_TOPIC_DATABASE, "read.stockpiles: stockpile id=% does not fit its fields; skipping.", row.id);
        return false;
    }
    // A reversed extent counts as 0. Example: x from 0 to 40 and y from 0 to 30 gives 1200 tiles,
    // which is above 1024, so the row is skipped.
    const s64 width = row.end_x > row.start_x ? row.end_x - row.start_x : 0;
    const s64 height = row.end_y > row.start_y ? row.end_y - row.start_y : 0;
    // Checked per axis first: the product of two large extents would overflow.
    if (width > STOCKPILE_LOAD_MAX_TILES || height > STOCKPILE_LOAD_MAX_TILES ||
        width * height > STOCKPILE_LOAD_MAX_TILES) {
        log_warning(LOG_TOPIC_DATABASE, "read.stockpiles: stockpile id=% spans more than % tiles; skipping.", row.id,
                    STOCKPILE_LOAD_MAX_TILES);
        return false;
    }
    return true;
}

}  // namespace

LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES, reset_stockpile_delete_queue);

DbOutcome db_upsert_stockpile(DbState& db, const Stockpile* stockpile) {
    if (stockpile == nullptr) return DbOutcome::failure("upsert.stockpiles null stockpile");
    // Deferred: the frame flush later calls this through its hook with in_frame_flush set, and the
    // row is written then.
    if (db.pipeline_active && !db.in_frame_flush) {
        stockpile_mark_db_dirty(stockpile);
        return DbOutcome::success();
    }
    return db_write_stockpile_row(db, *stockpile);
}

DbOutcome db_upsert_stockpile_slot(DbState& db, stockpile_id id, const ItemSlot& slot) {
    if (db.pipeline_active && !db.in_frame_flush) {
        const Stockpile* stockpile = find_stockpile_by_id(id);
        // A slot of an unknown stockpile fails with an empty error text.
        if (stockpile == nullptr) return DbOutcome::failure("");
        stockpile_mark_db_dirty(stockpile);
        return DbOutcome::success();
    }
    return db_write_stockpile_slot_row(db, id, slot);
}

DbOutcome db_replace_stockpile_slots(DbState& db, const Stockpile* stockpile) {
    if (stockpile == nullptr) return DbOutcome::failure("replace.stockpile_slots null stockpile");
    const f64 start = db_now_seconds();
    // All slot rows are deleted before the live slots are written, so a tile emptied since the
    // last save keeps no row.
    DbOutcome deleted = db_delete_stockpile_slot_rows(db, stockpile->id);
    if (!deleted.ok) {
        if (db.pipeline_active) return DbOutcome::failure("could not queue stockpile slot replacement");
        return deleted;
    }
    s64 written = 0;
    for (const ItemSlot& slot : stockpile->item_slots.slots) {
        // An empty slot gets no row.
        if (slot.state == ITEM_SLOT_STATE::NONE) continue;
        DbOutcome outcome = db_upsert_stockpile_slot(db, stockpile->id, slot);
        if (!outcome.ok) return outcome;
        written += 1;
    }
    // Logged only when run at once; queued statements have not finished yet.
    if (!db.pipeline_active) db_log_finish("replace", "stockpile_slots", start, written, {});
    DbOutcome outcome = DbOutcome::success();
    // Carries the delete's queued flag, so the caller can see whether statements went into the
    // batch.
    outcome.queued = deleted.queued;
    return outcome;
}

DbOutcome db_save_stockpile(DbState& db, const Stockpile* stockpile) {
    if (db.pipeline_active) {
        DbOutcome zone = db_upsert_stockpile(db, stockpile);
        if (!zone.ok) return zone;
        return db_replace_stockpile_slots(db, stockpile);
    }
    // A failure half-way must not leave the zone row without its slots.
    DbOutcome outcome = run_control(db, "begin", "BEGIN");
    if (!outcome.ok) return outcome;
    outcome = db_upsert_stockpile(db, stockpile);
    if (outcome.ok) outcome = db_replace_stockpile_slots(db, stockpile);
    if (!outcome.ok) {
        (void)run_control(db, "rollback", "ROLLBACK");
        return outcome;
    }
    return run_control(db, "commit", "COMMIT");
}

DbOutcome db_read_stockpiles(DbState& db) {
    DbRead<std::vector<StockpileZoneRow>> zones = db_read_stockpile_zone_rows(db);
    if (!zones.ok()) return DbOutcome::failure(zones.error());
    for (const StockpileZoneRow& row : zones.value()) {
        if (!zone_row_fits(row)) continue;
        Stockpile stockpile;
        stockpile.id = stockpile_id{static_cast<u64>(row.id)};
        stockpile.owner_id = player_id{static_cast<u64>(row.owner_id)};
        stockpile.start = world_tile{row.start_x, row.start_y};
        stockpile.end = world_tile{row.end_x, row.end_y};
        stockpile.current = row.current;
        stockpile.capacity = row.capacity;
        // Each stored zone starts at revision 0 and is marked saved, since its row already exists;
        // its slot array is laid out from the zone's extent.
        stockpile.revision = 0;
        Stockpile* stored = stockpile_table_insert(stockpile);
        init_stockpile_slots(stored);
        stockpile_persistence_mark_saved(stored);
        bump_next_stockpile_id(stored->id);
    }
    DbRead<std::vector<StockpileSlotRow>> slots = db_read_stockpile_slot_rows(db);
    if (!slots.ok()) return DbOutcome::failure(slots.error());
    for (const StockpileSlotRow& row : slots.value()) {
        // Checked before the casts to unsigned ids and to the enum.
        if (row.stockpile_id < 0 || row.item_id < 0 || row.state < 0 || row.state > SLOT_STATE_MAX) {
            log_warning(LOG_TOPIC_DATABASE, "read.stockpile_slots: slot of stockpile id=% at % does not fit its fields; skipping.",
                        row.stockpile_id, world_tile{row.x, row.y});
            continue;
        }
        Stockpile* stockpile = find_stockpile_by_id(stockpile_id{static_cast<u64>(row.stockpile_id)});
        if (stockpile == nullptr) {
            log_warning(LOG_TOPIC_DATABASE, "read.stockpile_slots: slot references missing stockpile id=%; skipping.",
                        row.stockpile_id);
            continue;
        }
        ItemSlot slot{};
        slot.owner = stockpile_item_owner(stockpile->id);
        slot.pos = world_tile{row.x, row.y};
        slot.stack_id = item_id{static_cast<u64>(row.item_id)};
        slot.state = static_cast<ITEM_SLOT_STATE>(row.state);
        slot.pool_index = -1;
        // Only a warning; the slot is still loaded.
        if (slot.stack_id.value != 0 && !get_item_owner(slot.stack_id)) {
            log_warning(LOG_TOPIC_DATABASE,
                        "read.stockpile_slots: stockpile % slot % references item % before item persistence is "
                        "available.",
                        stockpile->id, slot.pos, slot.stack_id);
        }
        const s64 index = stockpile_slot_index(stockpile, slot.pos);
        // A slot whose tile lies outside its zone's slot array is dropped without a warning.
        if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) continue;
        slot.index = index;
        stockpile->item_slots.slots[static_cast<std::size_t>(index)] = slot;
    }
    // The counts are rebuilt from the loaded slots and each zone row is written again at once,
    // since the pipeline is off during the load; failures of that write are ignored.
    for_each_stockpile([&](Stockpile& stockpile) {
        stockpile_recount(&stockpile);
        (void)db_upsert_stockpile(db, &stockpile);
    });
    return DbOutcome::success();
}

void stockpile_persistence_removed(stockpile_id id) {
    // Only a stockpile marked saved has a row to delete; one never written needs no delete.
    const StockpilePersistenceState* state = stockpile_persistence_state(id, false);
    const bool saved = state != nullptr && state->saved;
    remove_stockpile_persistence_state(id);
    if (saved) pending_deletes().push_back(id.value);
}

s64 pending_stockpile_delete_count() { return static_cast<s64>(pending_deletes().size()); }
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, pending_stockpile_delete_count);

void write_stockpile_deletes(DbState& db, s64* written) {
    if (pending_deletes().empty()) return;
    std::vector<u64> ids;
    // Swapped out, so ids that fail are pushed into the emptied queue and retried at the next
    // flush instead of in this loop. Example: with queued ids 3 and 8, if 8 fails, the queue
    // afterwards holds only 8.
    ids.swap(pending_deletes());
    for (u64 id : ids) {
        const DbOutcome outcome = db_delete_stockpile_row(db, stockpile_id{id});
        if (outcome.ok) {
            if (written != nullptr) *written += 1;
        } else {
            pending_deletes().push_back(id);
        }
    }
}

void install_stockpile_persistence() {
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.upsert_stockpile = &db_upsert_stockpile;
    hooks.replace_stockpile_slots = &db_replace_stockpile_slots;
    hooks.write_stockpile_deletes = &write_stockpile_deletes;
    // Used by the flush to put a stockpile's delete back on the queue.
    hooks.queue_stockpile_delete_retry = [](u64 id) { pending_deletes().push_back(id); };
    persistence_object_lookups().find_stockpile = &find_stockpile_by_id;
    // From here on, every stockpile removal reaches stockpile_persistence_removed.
    stockpile_removal_hook() = &stockpile_persistence_removed;
}

}  // namespace tamrik
