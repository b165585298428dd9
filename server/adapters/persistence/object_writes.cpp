/*
 * Routes the persistence layer's object writes. While writes are batched and no frame flush is
 * running, an upsert only sets the object's dirty mark and reports success, so the flush writes
 * it; otherwise the row is written at once. Generated-block overrides and tombstones succeed
 * without writing for non-generated ids. Retry-form block rows that were queued are remembered
 * with the open batch id.
 */
#include "server/adapters/persistence/object_writes.h"

#include "engine/definitions.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

// Outside a frame flush an upsert waits for the flush: the mark queues it
// (also while the connection is down: the flush after the reconnect).
bool deferred_to_flush(const DbState& db) { return db_batched_writes(db) && !db.in_frame_flush; }

std::string_view block_type_name_of(const Block* block) { return type_struct_name(block->block_type); }

}  // namespace

DbOutcome db_upsert_block_row(DbState& db, const Block* block, bool generated, bool deleted) {
    // Success here means only that the block was marked; the write itself happens in a later
    // flush.
    if (block != nullptr && deferred_to_flush(db)) {
        block_mark_persist_dirty(block);
        return DbOutcome::success();
    }
    return db_write_block_row(db, block, generated, deleted);
}

DbOutcome db_upsert_block(DbState& db, const Block* block) { return db_upsert_block_row(db, block, false, false); }

DbOutcome db_upsert_generated_block_override(DbState& db, const Block* block) {
    // Only generated ids are overridden; any other id succeeds without a write, with a verbose
    // line recording the skip.
    if (!block_id_is_generated(block->id)) {
        log_verbose(LOG_TOPIC_DATABASE, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%",
                    block->id, block_type_name_of(block), block->pos);
        return DbOutcome::success();
    }
    DbOutcome outcome = db_upsert_block_row(db, block, true, false);
    if (outcome.ok) {
        log_verbose(LOG_TOPIC_DATABASE, "upsert.blocks.generated override id=% type=% pos=% health=% state=%",
                    block->id, block_type_name_of(block), block->pos, block->health, block->state);
    }
    return outcome;
}

DbOutcome db_tombstone_generated_block(DbState& db, const Block* block) {
    if (!block_id_is_generated(block->id)) {
        log_verbose(LOG_TOPIC_DATABASE,
                    "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%", block->id,
                    block_type_name_of(block), block->pos);
        return DbOutcome::success();
    }
    // A tombstone is written whenever it is called (its caller raises the
    // frame-flush flag): it must not wait for a dirty mark of a block that is
    // leaving memory. Its payload stays behind for a retry.
    BlockRowRetry row = block_row_retry_from(db, block, true);
    // A zero type id means the block's type has no seeded row, so the tombstone fails instead of
    // sending a row without a type.
    if (row.block_type_id == 0) {
        std::string error = sprint("upsert.blocks: unknown block_type % (not seeded)", block->block_type);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    // The tombstone is sent through the retry path, so a queued one is remembered with its batch.
    DbOutcome outcome = db_write_block_row_retry(db, row);
    if (outcome.ok) {
        log_verbose(LOG_TOPIC_DATABASE, "upsert.blocks.generated tombstone id=% type=% pos=%", block->id,
                    block_type_name_of(block), block->pos);
    }
    return outcome;
}

DbOutcome db_delete_block(DbState& db, block_id id) {
    // Only the id is set; the other fields keep BlockRowRetry's defaults, and the delete goes
    // through the same retry path.
    BlockRowRetry row;
    row.id = id.value;
    return db_write_block_row_retry(db, row);
}

DbOutcome db_write_block_row_retry(DbState& db, const BlockRowRetry& row) {
    DbOutcome sent = db_send_block_row_retry(db, row);
    // Only a row the send queued into a batch is remembered, keyed by the open batch id, keeping
    // its payload for a retry.
    if (sent.ok && sent.queued) persistence_remember_block_row(row, db.open_batch_id);
    return sent;
}

DbOutcome db_upsert_entity(DbState& db, const Entity* entity) {
    if (entity != nullptr && deferred_to_flush(db)) {
        entity_mark_persist_dirty(entity);
        return DbOutcome::success();
    }
    return db_write_entity_row(db, entity);
}

DbOutcome db_upsert_item(DbState& db, const ItemStack* stack) {
    if (stack != nullptr && deferred_to_flush(db)) {
        item_mark_persist_dirty(stack);
        return DbOutcome::success();
    }
    return db_write_item_rows(db, stack);
}

// Tasks use their own dirty mark but follow the same rule of deferring to the flush.
DbOutcome db_upsert_task(DbState& db, const Task* task) {
    if (task != nullptr && deferred_to_flush(db)) {
        task_mark_db_dirty(task);
        return DbOutcome::success();
    }
    return db_write_task_row(db, task);
}

}  // namespace tamrik
