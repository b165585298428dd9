// The stockpiles and stockpile_slots tables: the zone row of a stockpile and
// one row per tile slot in use, their statements and readers. What to write
// when (marking instead of writing outside the frame flush, the slot
// replacement, the start-up load into the table) is the persistence side's
// (server/adapters/persistence/stockpile_persistence.h).
//
// Threads: main thread only, on the main connection. Writes queue into the
// open batch while the pipeline is active and run at once otherwise; the
// readers need the pipeline to be inactive.
#pragma once

#include <vector>

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// A zone row as stored; a NULL owner reads as 0.
struct StockpileZoneRow {
    s64 id = 0;
    s64 owner_id = 0;
    s64 start_x = 0, start_y = 0, end_x = 0, end_y = 0;
    s64 current = 0;
    s64 capacity = 0;
};

struct StockpileSlotRow {
    s64 stockpile_id = 0;
    s64 x = 0, y = 0;
    s64 item_id = 0;
    s64 state = 0;
};

// The zone upsert ("upsert" on "stockpiles").
DbOutcome db_write_stockpile_row(DbState& db, const Stockpile& stockpile);
// One slot upsert ("upsert" on "stockpile_slots").
DbOutcome db_write_stockpile_slot_row(DbState& db, stockpile_id id, const ItemSlot& slot);
// The delete of every slot row of the stockpile, logged as "replace"; queued
// as "delete" on "stockpile_slots", checked synchronously as "replace".
DbOutcome db_delete_stockpile_slot_rows(DbState& db, stockpile_id id);
// The delete of the zone row (its slot rows go with it), "delete" on "stockpiles".
DbOutcome db_delete_stockpile_row(DbState& db, stockpile_id id);

// Every zone row by id; every slot row by stockpile id, y, x.
DbRead<std::vector<StockpileZoneRow>> db_read_stockpile_zone_rows(DbState& db);
DbRead<std::vector<StockpileSlotRow>> db_read_stockpile_slot_rows(DbState& db);

}  // namespace tamrik
