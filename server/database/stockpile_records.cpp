/*
 * Writes stockpile zones and their tile slots to the stockpiles and stockpile_slots tables and
 * reads both tables back at start-up. Each writer binds fields into a fixed-size DbParams in the
 * order of the statement's $n placeholders. It then hands a DbWrite to db_send_or_exec_params,
 * which either queues into the open batch or runs at once. The readers run a parameterless binary
 * SELECT, find each column by name once, and map every row through int8_or_zero, so a NULL column
 * reads as 0. Slot rows are keyed by stockpile and tile, and clearing a stockpile's slots is its
 * own statement.
 */
#include "server/database/stockpile_records.h"

#include "engine/definitions.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

// Keyed on id, so writing a stockpile again overwrites every column of its row. "current" is
// quoted both in the column list and in the update set.
constexpr const char* STOCKPILE_UPSERT_SQL =
    "INSERT INTO stockpiles(id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, "
    "start_x = EXCLUDED.start_x, start_y = EXCLUDED.start_y, end_x = EXCLUDED.end_x, end_y = EXCLUDED.end_y, "
    "\"current\" = EXCLUDED.\"current\", capacity = EXCLUDED.capacity";
// The conflict target (stockpile_id, x, y) makes each tile one row. A second write for tile (3,4)
// of the same stockpile replaces its item_id and state instead of adding a row. PostgreSQL needs a
// matching unique index for this clause.
constexpr const char* STOCKPILE_SLOT_UPSERT_SQL =
    "INSERT INTO stockpile_slots(stockpile_id, x, y, item_id, state) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (stockpile_id, x, y) DO UPDATE SET item_id = EXCLUDED.item_id, state = EXCLUDED.state";
// Removes every slot row of one stockpile, from none to many, in one statement.
constexpr const char* STOCKPILE_SLOT_DELETE_SQL = "DELETE FROM stockpile_slots WHERE stockpile_id = $1";
constexpr const char* STOCKPILE_DELETE_SQL = "DELETE FROM stockpiles WHERE id = $1";
// The ordering groups slots by stockpile and walks each one row by row: y first, then x within the
// row.
constexpr const char* STOCKPILE_SLOT_READ_SQL =
    "SELECT stockpile_id, x, y, item_id, state FROM stockpile_slots ORDER BY stockpile_id, y, x";
constexpr const char* STOCKPILE_READ_SQL =
    "SELECT id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity FROM stockpiles ORDER BY id";

// Checks for NULL before decoding, because a NULL field carries no int8 bytes to read. Every
// column of both readers goes through here, so a stored NULL and a stored 0 look the same.
s64 int8_or_zero(const PGresult* result, s32 row, s32 column) {
    return PQgetisnull(result, row, column) ? 0 : db_binary_int8(result, row, column);
}

}  // namespace

// Binds $1..$8 in the column order of STOCKPILE_UPSERT_SQL. finish_rows = 1 because an upsert
// touches exactly one row whether it inserts or updates.
DbOutcome db_write_stockpile_row(DbState& db, const Stockpile& s) {
    DbParams<8> params;
    params.add_id(s.id.value);
    params.add_id(s.owner_id.value);
    params.add_int8(s.start.x);
    params.add_int8(s.start.y);
    params.add_int8(s.end.x);
    params.add_int8(s.end.y);
    params.add_int8(s.current);
    params.add_int8(s.capacity);
    return db_send_or_exec_params(
        db,
        DbWrite{.op = "upsert", .table = "stockpiles", .object_id = s.id.value, .sql = STOCKPILE_UPSERT_SQL,
                .start_params = db_very_verbose_enabled()
                                    ? tprint("id=% owner=% start=% end=% current=% capacity=%", s.id, s.owner_id,
                                             s.start, s.end, s.current, s.capacity)
                                    : std::string_view{},
                .finish_rows = 1},
        params);
}

// The slot's stack_id is stored in the item_id column. Its state enum is widened to s64 to fit the
// int8 column.
DbOutcome db_write_stockpile_slot_row(DbState& db, stockpile_id id, const ItemSlot& slot) {
    DbParams<5> params;
    params.add_id(id.value);
    params.add_int8(slot.pos.x);
    params.add_int8(slot.pos.y);
    params.add_id(slot.stack_id.value);
    params.add_int8(static_cast<s64>(slot.state));
    return db_send_or_exec_params(
        db,
        DbWrite{.op = "upsert", .table = "stockpile_slots", .object_id = id.value, .sql = STOCKPILE_SLOT_UPSERT_SQL,
                .start_params = db_very_verbose_enabled() ? tprint("stockpile_id=% pos=% item=% state=%", id, slot.pos,
                                                                   slot.stack_id, slot.state)
                                                          : std::string_view{},
                .finish_rows = 1},
        params);
}

DbOutcome db_delete_stockpile_slot_rows(DbState& db, stockpile_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    // This path logs its own begin line, because the overload used below takes the statement and
    // labels directly rather than a DbWrite.
    db_log_begin("replace", "stockpile_slots", STOCKPILE_SLOT_DELETE_SQL,
                 db_very_verbose_enabled() ? tprint("stockpile_id=%", id) : std::string_view{});
    // The batch knows the statement as the delete it is; a synchronous run is
    // checked as the replacement it belongs to.
    return db_send_or_exec_params(db, STOCKPILE_SLOT_DELETE_SQL, params, db.pipeline_active ? "delete" : "replace",
                                  "stockpile_slots", id.value);
}

DbOutcome db_delete_stockpile_row(DbState& db, stockpile_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    return db_send_or_exec_params(
        db,
        DbWrite{.op = "delete", .table = "stockpiles", .object_id = id.value, .sql = STOCKPILE_DELETE_SQL,
                .start_params = db_very_verbose_enabled() ? tprint("id=%", id) : std::string_view{}},
        params);
}

// Runs with no parameters (count 0 and null arrays) in binary format. Anything other than a tuples
// result counts as failure. PgResult owns the result and releases it when the function returns.
DbRead<std::vector<StockpileZoneRow>> db_read_stockpile_zone_rows(DbState& db) {
    PgResult owned;
    DbOutcome outcome = db_exec_params(db, "read", "stockpiles", STOCKPILE_READ_SQL, 0, nullptr, nullptr, nullptr,
                                       nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    // On failure no rows are returned, only the error text.
    if (!outcome.ok) return DbRead<std::vector<StockpileZoneRow>>::failure(std::move(outcome.error));
    const PGresult* result = owned.get();
    const s32 rows = PQntuples(result);
    // Column positions are looked up once, by name, so the SELECT list can be reordered without
    // touching the loop.
    const s32 c_id = PQfnumber(result, "id"), c_owner = PQfnumber(result, "owner_id");
    const s32 c_sx = PQfnumber(result, "start_x"), c_sy = PQfnumber(result, "start_y");
    const s32 c_ex = PQfnumber(result, "end_x"), c_ey = PQfnumber(result, "end_y");
    const s32 c_current = PQfnumber(result, "current"), c_capacity = PQfnumber(result, "capacity");
    std::vector<StockpileZoneRow> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        StockpileZoneRow z;
        z.id = int8_or_zero(result, row, c_id);
        z.owner_id = int8_or_zero(result, row, c_owner);
        z.start_x = int8_or_zero(result, row, c_sx);
        z.start_y = int8_or_zero(result, row, c_sy);
        z.end_x = int8_or_zero(result, row, c_ex);
        z.end_y = int8_or_zero(result, row, c_ey);
        z.current = int8_or_zero(result, row, c_current);
        z.capacity = int8_or_zero(result, row, c_capacity);
        out.push_back(z);
    }
    return DbRead<std::vector<StockpileZoneRow>>::success(std::move(out));
}

// Same pattern as the zone reader, over stockpile_slots, with rows already grouped by stockpile
// and ordered by y, then x.
DbRead<std::vector<StockpileSlotRow>> db_read_stockpile_slot_rows(DbState& db) {
    PgResult owned;
    DbOutcome outcome = db_exec_params(db, "read", "stockpile_slots", STOCKPILE_SLOT_READ_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    if (!outcome.ok) return DbRead<std::vector<StockpileSlotRow>>::failure(std::move(outcome.error));
    const PGresult* result = owned.get();
    const s32 rows = PQntuples(result);
    const s32 c_id = PQfnumber(result, "stockpile_id"), c_x = PQfnumber(result, "x"), c_y = PQfnumber(result, "y");
    const s32 c_item = PQfnumber(result, "item_id"), c_state = PQfnumber(result, "state");
    std::vector<StockpileSlotRow> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        // The braced initializer follows the field order of StockpileSlotRow: stockpile_id, x, y,
        // item_id, state.
        out.push_back(StockpileSlotRow{int8_or_zero(result, row, c_id), int8_or_zero(result, row, c_x),
                                       int8_or_zero(result, row, c_y), int8_or_zero(result, row, c_item),
                                       int8_or_zero(result, row, c_state)});
    }
    return DbRead<std::vector<StockpileSlotRow>>::success(std::move(out));
}

}  // namespace tamrik
