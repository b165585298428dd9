// The economy tables: economy_state (one row: the accounting epoch and the
// day bookkeeping), economy_base_prices (the frozen base prices), the
// production events with their lines, and the closed days (daily_item_prices,
// daily_economy, daily_player_wealth, daily_player_wealth_items).
//
// Writers. An accepted production event is written with its lines in one
// statement; a closed day (its 11 final prices, its record, every player's
// closing wealth with its lines) and the advance of the stored open day in
// another, so a day is stored whole or not at all. Both are safe to send
// again: stored rows stay as they are, and the open day only rises
// (GREATEST), so a late retry of an earlier day never lowers it. Their values
// are printed into the statement text (integers in decimal, floats in the
// shared float text, booleans as "(0 <> 0)"/"(1 <> 0)", item classes as their
// item_types id); all are numbers the server made, never outside text. Since
// each text is used once, they are sent unnamed, never prepared (a prepared
// statement per event or day would stay on the connection for good). With
// the pipeline on they join the open batch (labels "upsert" and
// "economic_production_events" / "daily_economy", the event id or the day as
// object id), so success means queued; with it off they run at once.
//
// Load. db_load_economy_state rebuilds the economy runtime from the tables in
// one synchronous pass (pipeline off: at start-up, or inside a synchronous
// barrier), creating the economy_state row and the base prices on the first
// start, in one transaction.
//
// Threads: main thread only, on the main connection. The writers read the
// economy runtime (game/economy/economy.h).
#pragma once

#include <string_view>

#include "game/economy/economy.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// The final prices a closed day must have.
inline constexpr s64 ECONOMY_DAY_FINAL_PRICE_COUNT = ECONOMY_ITEM_TYPE_COUNT;

// Writes one event with all its lines. Refused, with nothing sent, for a null
// event, id 0 or a line count outside 1..32: "invalid economic production
// event".
DbOutcome db_create_economic_production_event(DbState& db, const EconomicProductionEvent* event);

// Writes the closed day from the runtime and raises the stored open day to
// next_open_day. Refused, with nothing sent, in this order: a day below 1 or
// next_open_day other than day + 1 ("invalid economic day close"), no record
// of the day ("missing finalized economic record for day %"), not exactly 11
// final prices of the day ("incomplete finalized price set for day %: %/%").
DbOutcome db_create_final_economic_day_atomic(DbState& db, s64 day, s64 next_open_day);

// Sets the stored open day to exactly the day (also a smaller one); labels
// "upsert" / "economy_state". Nothing in the server calls it: the day close
// raises the open day itself.
DbOutcome db_update_economy_open_day(DbState& db, s64 day);

// The texts the two writers send (in the calling thread's temporary
// storage); the refusals above give an empty text.
std::string_view economy_production_event_statement(const DbState& db, const EconomicProductionEvent& event);
std::string_view economy_final_day_statement(const DbState& db, s64 day, s64 next_open_day);

// Rebuilds the economy runtime from the tables; true when the whole economy
// was restored. Every refusal logs its cause. Requires the pipeline off.
bool db_load_economy_state(DbState& db);

// ---- result helpers of the load (text results) ----

// Runs a read with no parameters and text results; a failure is logged
// ("read.<table> failed: ...") and gives an empty handle.
PgResult db_economy_query(DbState& db, const char* sql, std::string_view table);

struct DbEconomyInteger {
    s64 value = 0;
    bool ok = false;
};
// The field as a signed base-10 integer; (0, false) for a missing column, a
// NULL field or text that is not one.
DbEconomyInteger db_economy_s64(const PGresult* result, s32 row, const char* column);
// True exactly for "t", "true" or "1"; false for a missing column or NULL.
bool db_economy_bool(const PGresult* result, s32 row, const char* column);

}  // namespace tamrik
