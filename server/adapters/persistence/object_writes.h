// When the rows of blocks, entities, item stacks and tasks are written.
//
// With the pipeline active inside a frame flush the statement is queued and
// the result tells whether it was queued; with the pipeline active outside a
// flush an upsert only marks the object dirty and succeeds (the next flush
// writes it), while a delete or a tombstone is queued at once (it joins the
// open batch, closed by the next flush); with the pipeline off the statement
// runs synchronously. A queued delete or tombstone of a block leaves its
// retry payload with the persistence state, so a rolled-back write comes
// back even though the block has left memory.
//
// The statements themselves are the records modules' (server/database/).
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include "game/object/object.h"
#include "server/database/block_records.h"
#include "server/database/entity_records.h"
#include "server/database/item_records.h"
#include "server/database/postgres_backend.h"
#include "server/database/task_records.h"

namespace tamrik {

DbOutcome db_upsert_block_row(DbState& db, const Block* block, bool generated, bool deleted);
DbOutcome db_upsert_block(DbState& db, const Block* block);
DbOutcome db_upsert_generated_block_override(DbState& db, const Block* block);
DbOutcome db_tombstone_generated_block(DbState& db, const Block* block);
DbOutcome db_delete_block(DbState& db, block_id id);
// Sends a row retry (delete or tombstone) and, while the pipeline runs,
// remembers its payload with the batch it joined.
DbOutcome db_write_block_row_retry(DbState& db, const BlockRowRetry& row);

DbOutcome db_upsert_entity(DbState& db, const Entity* entity);
DbOutcome db_upsert_item(DbState& db, const ItemStack* stack);
DbOutcome db_upsert_task(DbState& db, const Task* task);

}  // namespace tamrik
