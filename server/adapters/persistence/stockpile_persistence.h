// Stockpiles in the database: the writers the frame flush calls for a dirty
// stockpile (the zone row, then the replacement of its slot rows, in one
// batch), the slot writer, the start-up load into the stockpile table, and
// the delete of a removed stockpile's rows.
//
// Writers: with the pipeline on outside the frame flush, the zone and slot
// upserts only mark the stockpile dirty (the slot replacement queues its
// delete in any case); inside the flush they queue; with the pipeline off
// they run at once, and `db_save_stockpile` then runs the zone upsert and the
// slot replacement in one transaction.
//
// The load: every zone row by id, then every slot row; a row that does not
// fit (a negative id, owner or item, a state above 255) or a zone larger than
// STOCKPILE_LOAD_MAX_TILES is skipped with a warning naming its id (its rows
// stay; start-up raises the stockpile id counter above every zone row,
// server_raise_object_id_counters); each stockpile is recounted and its zone
// row rewritten.
//
// Threads: main thread only, on the main connection.
#pragma once

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// The largest zone the load lays out (the slot array holds one slot per tile).
inline constexpr s64 STOCKPILE_LOAD_MAX_TILES = 1024;

DbOutcome db_upsert_stockpile(DbState& db, const Stockpile* stockpile);
DbOutcome db_replace_stockpile_slots(DbState& db, const Stockpile* stockpile);
DbOutcome db_upsert_stockpile_slot(DbState& db, stockpile_id id, const ItemSlot& slot);
// Zone row and slot rows together: queued into the batch with the pipeline
// on, one transaction with it off.
DbOutcome db_save_stockpile(DbState& db, const Stockpile* stockpile);

// The start-up load (pipeline off). Fails when either read fails; the zones
// read before a failed slot read stay in the table.
DbOutcome db_read_stockpiles(DbState& db);

// A removed stockpile that has a row: its delete is queued for the next
// frame flush (before the upserts) and its persistence state dropped; a
// failed delete is queued again. Main thread.
void stockpile_persistence_removed(stockpile_id id);
// Writes the queued deletes (the frame flush's hook).
void write_stockpile_deletes(DbState& db, s64* written);
// The deletes waiting for the next flush (tests, the backlog).
s64 pending_stockpile_delete_count();

// Installs the flush hooks, the lookup and the stockpile removal hook. Call
// while no group steps.
void install_stockpile_persistence();

}  // namespace tamrik
