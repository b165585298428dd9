/*
 * Writes the economy's records and loads them back at startup. The writers print every value into
 * SQL text (format_into/tprint) and send it with no parameters, either queued on the main
 * connection's pipeline or run at once when the pipeline is off. A day close is one statement
 * whose chained WITH clauses write prices, the day record, player wealth and wealth items, then
 * advance open_day. db_load_economy_state must run with the pipeline off. It resets the runtime,
 * reads or creates the state row and base prices, freezes the price basis, initializes the
 * runtime, then restores prices, records, wealth, holdings and open-day events, and finally
 * projects the cached exchange orders and fills.
 */
#include "server/database/economy_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/logging.h"
#include "game/changes/production_events.h"
#include "game/world_clock.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

// ---- statement texts ----

constexpr std::string_view EVENT_HEAD =
    "WITH saved_event AS (\n    INSERT INTO economic_production_events\n"
    "        (id,producer_id,game_created,game_day,location_x,location_y,kind,source_id)\n"
    "    VALUES (%,%,%,%,%,%,%,%)\n    ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id\n    RETURNING id\n)\n"
    "INSERT INTO economic_production_lines\n    (event_id,line_index,direction,item_type,quantity)\n";
// ON CONFLICT DO UPDATE in EVENT_HEAD makes RETURNING yield the id even when the event row already
// exists (DO NOTHING would return no row), so this CROSS JOIN still has one row to pair with the
// lines.
constexpr std::string_view EVENT_SELECT =
    " SELECT saved_event.id,rows.line_index,rows.direction,rows.item_type,rows.quantity FROM saved_event CROSS "
    "JOIN (VALUES ";
// One tuple per production line: line index, direction, item type id and quantity; tuples are
// joined with commas.
constexpr std::string_view EVENT_LINE = "(%,%,%,%)";
// Re-sending an event whose lines are already stored inserts nothing new, because existing
// (event_id, line_index) pairs are skipped.
constexpr std::string_view EVENT_TAIL =
    ") AS rows(line_index,direction,item_type,quantity) ON CONFLICT (event_id,line_index) DO NOTHING";

// Price rows already stored for a day and item are kept unchanged (DO NOTHING below).
constexpr std::string_view DAY_PRICES_HEAD =
    "WITH saved_prices AS (INSERT INTO daily_item_prices(game_day,item_type,price,source,eligible_volume,"
    "quote_depth,confidence) VALUES ";
constexpr std::string_view DAY_PRICE_ROW = "(%,%,%,%,%,%,%)";
// Booleans arrive as the integers 0/1 and become SQL booleans through "<> 0". The daily_economy
// conflict does a no-op update so saved_day returns the day even on a repeated close, which lets
// the wealth rows join to it.
constexpr std::string_view DAY_RECORD =
    " ON CONFLICT (game_day,item_type) DO NOTHING RETURNING game_day\n), saved_day AS (\n"
    "    INSERT INTO daily_economy\n"
    "        (game_day,nominal_output,nominal_inputs,nominal_value_added,\n"
    "         real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,\n"
    "         world_wealth,gold_supply,wealth_valid)\n"
    "    VALUES (%,%,%,%,%,%,%,%,(% <> 0),(% <> 0),%,%,(% <> 0))\n"
    "    ON CONFLICT (game_day) DO UPDATE SET game_day = EXCLUDED.game_day\n    RETURNING game_day\n)\n";
// Wealth rows are staged as a VALUES list and inserted only through the join with saved_day.
constexpr std::string_view DAY_WEALTH_HEAD =
    ", wealth_rows(game_day,player_id,gold,non_gold_value,total,valid) AS (VALUES ";
constexpr std::string_view DAY_WEALTH_ROW = "(%,%,%,%,%,(% <> 0))";
// The no-op update on conflict makes saved_wealth return every player of the day, so item rows can
// join to players that were already stored.
constexpr std::string_view DAY_WEALTH_TAIL =
    "), saved_wealth AS (\n    INSERT INTO daily_player_wealth\n"
    "        (game_day,player_id,gold,non_gold_value,total,valid)\n"
    "    SELECT w.game_day,w.player_id,w.gold,w.non_gold_value,w.total,w.valid\n"
    "    FROM wealth_rows w JOIN saved_day d ON d.game_day = w.game_day\n"
    "    ON CONFLICT (game_day,player_id) DO UPDATE SET game_day = EXCLUDED.game_day\n"
    "    RETURNING game_day,player_id\n)\n";
// Appended only when at least one snapshot has lines, since a VALUES list with no rows is a syntax
// error.
constexpr std::string_view DAY_ITEMS_HEAD =
    ", wealth_item_rows(game_day,player_id,item_type,quantity,unit_price,value,price_source) AS (VALUES ";
constexpr std::string_view DAY_ITEM_ROW = "(%,%,%,%,%,%,%)";
// Items are inserted only for players present in saved_wealth; existing (day, player, item) rows
// are kept.
constexpr std::string_view DAY_ITEMS_TAIL =
    "), saved_wealth_items AS (\n    INSERT INTO daily_player_wealth_items\n"
    "        (game_day,player_id,item_type,quantity,unit_price,value,price_source)\n"
    "    SELECT i.game_day,i.player_id,i.item_type,i.quantity,i.unit_price,\n"
    "           i.value,i.price_source\n"
    "    FROM wealth_item_rows i\n"
    "    JOIN saved_wealth w ON w.game_day = i.game_day AND w.player_id = i.player_id\n"
    "    ON CONFLICT (game_day,player_id,item_type) DO NOTHING\n    RETURNING game_day\n)\n";
// GREATEST keeps open_day from moving backwards; for example a stored 9 with a printed 7 stays 9.
// The update runs only when saved_day returned a row.
constexpr std::string_view DAY_OPEN_DAY =
    " UPDATE economy_state SET open_day = GREATEST(open_day, %) WHERE id = 1 AND EXISTS (SELECT 1 FROM saved_day)";

// Unlike the day close, this sets open_day unconditionally, and the day travels as parameter $1.
constexpr const char* OPEN_DAY_UPDATE_SQL = "UPDATE economy_state SET open_day = $1 WHERE id = 1";

// The state lives in the single row with id 1.
constexpr const char* STATE_READ_SQL =
    "SELECT accounting_epoch, open_day, first_day, first_day_partial FROM economy_state WHERE id = 1";
// first_day_partial is printed as the literal true or false.
constexpr std::string_view STATE_INSERT =
    "INSERT INTO economy_state(id, accounting_epoch, open_day, config_version, first_day, first_day_partial) "
    "VALUES (1, %, %, %, %, %)";
// DO NOTHING keeps an item's stored base price even if the configuration has changed, so the
// stored basis stays frozen.
constexpr std::string_view BASE_PRICE_INSERT =
    "INSERT INTO economy_base_prices(item_type, price) VALUES (%, %) ON CONFLICT (item_type) DO NOTHING";
constexpr const char* BASE_PRICES_READ_SQL = "SELECT item_type, price FROM economy_base_prices ORDER BY item_type";
// COALESCE turns an empty table into max_id 0 instead of NULL.
constexpr const char* MAX_EVENT_ID_SQL = "SELECT COALESCE(MAX(id), 0) AS max_id FROM economic_production_events";
// Ordered so prices are stored day by day, item by item.
constexpr const char* FINAL_PRICES_READ_SQL =
    "SELECT game_day, item_type, price, source, eligible_volume, quote_depth, confidence FROM daily_item_prices "
    "ORDER BY game_day, item_type";
constexpr const char* DAILY_ECONOMY_READ_SQL =
    "SELECT game_day, nominal_output, nominal_inputs, nominal_value_added, real_output, real_inputs, "
    "real_value_added, event_count, gdp_valid, partial, world_wealth, gold_supply, wealth_valid FROM daily_economy "
    "ORDER BY game_day";
// LEFT JOIN gives a player with no items one row whose item columns are NULL. The ORDER BY puts
// each (day, player) group's rows together, which restore_player_wealth depends on.
constexpr const char* PLAYER_WEALTH_READ_SQL =
    "SELECT w.game_day, w.player_id, w.gold, w.non_gold_value, w.total, w.valid,\n"
    "       i.item_type, i.quantity, i.unit_price, i.value, i.price_source\n"
    "FROM daily_player_wealth w\n"
    "LEFT JOIN daily_player_wealth_items i\n"
    "  ON i.game_day = w.game_day AND i.player_id = w.player_id\n"
    "ORDER BY w.game_day, w.player_id, i.item_type\n";
constexpr const char* HOLDINGS_READ_SQL = "SELECT id, owner_id, item_type, count, state FROM item_stacks ORDER BY id";
// Loads only events of the open day created at or after the epoch, ordered by id and then line
// index so each event's lines are adjacent.
constexpr std::string_view EVENTS_READ =
    "SELECT e.id, e.producer_id, e.game_created, e.location_x, e.location_y, e.kind, e.source_id, l.line_index, "
    "l.direction, l.item_type, l.quantity FROM economic_production_events e JOIN economic_production_lines l ON "
    "l.event_id = e.id WHERE e.game_day = % AND e.game_created >= % ORDER BY e.id, l.line_index";

constexpr std::string_view INVALID_EVENT = "invalid economic production event";
constexpr std::string_view INVALID_DAY_CLOSE = "invalid economic day close";

// Enum columns hold one byte.
constexpr s64 ECONOMY_ENUM_MAX = std::numeric_limits<u8>::max();

// Ids are stored as signed 64-bit; the cast keeps the bit pattern.
s64 sql_id(u64 id) { return static_cast<s64>(id); }
s64 sql_enum(u8 value) { return static_cast<s64>(value); }
// Prints 1 or 0 for the "(% <> 0)" slots in the day statements.
s64 sql_bool(bool value) { return value ? 1 : 0; }

// ---- sending ----

// The text carries its values: sent unnamed (see the header).
DbOutcome send_printed(DbState& db, std::string_view op, std::string_view table, u64 object_id, const char* sql) {
    // With the pipeline off, the statement runs at once and must end in PGRES_COMMAND_OK.
    if (!db.pipeline_active) {
        return db_exec_params(db, op, table, sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT,
                              PGRES_COMMAND_OK);
    }
    (void)db_log_begin(op, table, sql, "");
    DbOutcome outcome = DbOutcome::success();
    // Zero parameters: every value is already printed into the text.
    if (!db_async_send_params(db, op, table, object_id, sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT,
                              PGRES_COMMAND_OK)) {
        outcome = DbOutcome::failure(sprint("%.%.async_send failed", op, table));
    }
    // queued is set even when the send fails, so the caller knows the pipeline path was taken.
    outcome.queued = true;
    return outcome;
}

// When keep is given, it receives the query's result for reading.
DbOutcome run_now(DbState& db, std::string_view op, std::string_view table, const char* sql,
                  ExecStatusType expected = PGRES_COMMAND_OK, PgResult* keep = nullptr) {
    return db_exec_params(db, op, table, sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT, expected, keep);
}

// ---- day close checks ----

std::string day_close_refusal(s64 day, s64 next_open_day) {
    // A close needs a day no earlier than the first game day and a next open day exactly one
    // later; for example, closing day 5 needs next_open_day 6.
    if (day < ECONOMY_FIRST_GAME_DAY || next_open_day != day + 1) return std::string{INVALID_DAY_CLOSE};
    if (economy_find_daily_record(day) == nullptr) return sprint("missing finalized economic record for day %", day);
    // Every finalized price of the day must be present before the close is written.
    const s64 prices = static_cast<s64>(economy_final_price_positions(day).size());
    if (prices != ECONOMY_DAY_FINAL_PRICE_COUNT) {
        return sprint("incomplete finalized price set for day %: %/%", day, prices, ECONOMY_DAY_FINAL_PRICE_COUNT);
    }
    // An empty string means the close is accepted.
    return {};
}

bool event_writable(const EconomicProductionEvent* event) {
    // A writable event has a non-zero id and between 1 and ECONOMIC_PRODUCTION_EVENT_MAX_LINES
    // lines.
    return event != nullptr && event->id.value != 0 && event->line_count >= 1 &&
           event->line_count <= ECONOMIC_PRODUCTION_EVENT_MAX_LINES;
}

// ---- text values ----

bool parse_s64(std::string_view text, s64* out) {
    // Base 10, and the whole text must be consumed: "12x" and "" fail, and an out-of-range value
    // fails with result_out_of_range.
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// PostgreSQL's float8 text: digits, an exponent, or NaN / Infinity.
bool parse_f64(std::string_view text, f64* out) {
    // As with parse_s64, trailing characters fail the parse.
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// Gives -1 when the result has no column of that name.
s32 column_of(const PGresult* result, const char* column) { return PQfnumber(result, column); }

// Empty for an absent column or a NULL, so it cannot tell a NULL from an empty text; use
// field_null for that.
std::string_view field_text(const PGresult* result, s32 row, const char* column) {
    const s32 index = column_of(result, column);
    if (index < 0 || PQgetisnull(result, row, index)) return {};
    return db_text_value(result, row, index);
}

// An absent column counts as NULL.
bool field_null(const PGresult* result, s32 row, const char* column) {
    const s32 index = column_of(result, column);
    return index < 0 || PQgetisnull(result, row, index);
}

// An unreadable value counts as 0.
s64 s64_or_zero(const PGresult* result, s32 row, const char* column) {
    // db_economy_s64 sets value to 0 whenever ok is false.
    return db_economy_s64(result, row, column).value;
}

// Ids are stored as signed 64-bit numbers; a negative one is unreadable (0).
u64 id_or_zero(const PGresult* result, s32 row, const char* column) {
    // A negative stored id, for example -1, reads as 0, just like a NULL.
    const DbEconomyInteger read = db_economy_s64(result, row, column);
    return read.ok && read.value >= 0 ? static_cast<u64>(read.value) : 0;
}

// Enum columns outside their byte are unreadable.
DbEconomyInteger enum_value(const PGresult* result, s32 row, const char* column) {
    DbEconomyInteger read = db_economy_s64(result, row, column);
    // An out-of-range value, for example 300, gives the same empty result as a NULL.
    if (read.ok && (read.value < 0 || read.value > ECONOMY_ENUM_MAX)) return {};
    return read;
}

u8 enum_or_zero(const PGresult* result, s32 row, const char* column) {
    return static_cast<u8>(enum_value(result, row, column).value);
}

// The value the database will hold once the float is printed into a
// statement (six decimals), so memory and the stored row agree exactly.
f64 as_printed(f64 value) {
    // Prints the value with the same float writer, then parses the text back; if it does not
    // parse, the unrounded value is kept.
    char text[FLOAT_TEXT_MAX_LENGTH];
    const std::size_t length = float_text_write(text, value);
    f64 parsed = value;
    return parse_f64(std::string_view{text, length}, &parsed) ? parsed : value;
}

// ---- the load's steps ----

struct EconomyStateValues {
    // Game seconds at which accounting began.
    f64 epoch = 0.0;
    s64 open_day = 0;
    s64 first_day = 0;
    // Whether the first day started before the epoch, so its totals cover only part of it.
    bool first_day_partial = false;
};

// Steps 3 and 4 on the first start: the state row and the base prices in one
// transaction, so a failed start leaves neither half behind.
bool create_state_and_base_prices(DbState& db, const EconomyStateValues& state, bool create_state) {
    // A transaction is opened only when the connection is idle. Inside a caller's transaction the
    // writes join it, and this function neither commits nor rolls back.
    const bool own_transaction = db.conn != nullptr && PQtransactionStatus(db.conn) == PQTRANS_IDLE;
    // If BEGIN fails, nothing is written.
    if (own_transaction && !run_now(db, "begin", "economy_state", "BEGIN").ok) return false;
    bool ok = true;
    if (create_state) {
        const std::string_view sql = tprint(STATE_INSERT, state.epoch, state.open_day, economy_runtime().config_version,
                                            state.first_day, state.first_day_partial ? "true" : "false");
        ok = run_now(db, "insert", "economy_state", sql.data()).ok;
    }
    // Stops at the first failed insert, leaving the remaining base prices unwritten.
    for (const EconomyItemConfig& config : economy_runtime().configs) {
        if (!ok) break;
        // One row per configured item; items already stored keep their price because of the DO
        // NOTHING.
        const std::string_view sql =
            tprint(BASE_PRICE_INSERT, db_item_type_id(db, config.item_type), config.base_price);
        ok = run_now(db, "insert", "economy_base_prices", sql.data()).ok;
    }
    // Without its own transaction, the caller must handle a failure.
    if (!own_transaction) return ok;
    if (!ok) {
        (void)run_now(db, "rollback", "economy_state", "ROLLBACK");
        return false;
    }
    return run_now(db, "commit", "economy_state", "COMMIT").ok;
}

bool read_frozen_basis(DbState& db, std::vector<EconomyItemConfig>* frozen) {
    PgResult result = db_economy_query(db, BASE_PRICES_READ_SQL, "economy_base_prices");
    if (!result) return false;
    for (s32 row = 0; row < PQntuples(result.get()); ++row) {
        const DbEconomyInteger item_id = db_economy_s64(result.get(), row, "item_type");
        const DbEconomyInteger price = db_economy_s64(result.get(), row, "price");
        // Any unreadable row makes the whole load fail, unlike the skipped rows in
        // restore_final_prices.
        if (!item_id.ok || !price.ok) {
            log_error(LOG_TOPIC_DATABASE, "Frozen economic price basis has an unreadable row: item_type=% price=%",
                      field_text(result.get(), row, "item_type"), field_text(result.get(), row, "price"));
            return false;
        }
        const Type item = db_item_type_from_id(db, item_id.value);
        // An id that maps to no class, or to Empty, also fails the load.
        if (item == nullptr || item == &type::Empty) {
            log_error(LOG_TOPIC_DATABASE, "Frozen economic price basis names no item class: item_type=%",
                      item_id.value);
            return false;
        }
        const EconomyItemConfig* current = economy_find_item_config(item);
        // The price comes from the stored basis; the volume and depth thresholds come from the
        // current configuration, or 0 when the item is no longer configured.
        frozen->push_back(EconomyItemConfig{item, price.value, current != nullptr ? current->minimum_daily_volume : 0,
                                            current != nullptr ? current->minimum_quote_depth : 0});
    }
    return true;
}

bool restore_final_prices(DbState& db) {
    PgResult result = db_economy_query(db, FINAL_PRICES_READ_SQL, "daily_item_prices");
    if (!result) return false;
    for (s32 row = 0; row < PQntuples(result.get()); ++row) {
        const PGresult* r = result.get();
        // Source and confidence must fit a byte; the other five columns only need to parse.
        const DbEconomyInteger values[] = {db_economy_s64(r, row, "game_day"),    db_economy_s64(r, row, "item_type"),
                                           db_economy_s64(r, row, "price"),       enum_value(r, row, "source"),
                                           db_economy_s64(r, row, "eligible_volume"),
                                           db_economy_s64(r, row, "quote_depth"), enum_value(r, row, "confidence")};
        // A row with any unreadable column is skipped without a log line.
        if (!std::all_of(std::begin(values), std::end(values), [](const DbEconomyInteger& v) { return v.ok; })) {
            continue;
        }
        EconomicItemPrice price;
        price.game_day = values[0].value;
        // The item id is not checked here; the stored price keeps whatever db_item_type_from_id
        // returns.
        price.item_type = db_item_type_from_id(db, values[1].value);
        price.price = values[2].value;
        price.source = static_cast<ECONOMIC_PRICE_SOURCE>(values[3].value);
        price.eligible_volume = values[4].value;
        price.quote_depth = values[5].value;
        price.confidence = static_cast<ECONOMIC_CONFIDENCE>(values[6].value);
        price.status = ECONOMIC_PRICE_STATUS::FINAL;
        economy_store_final_price(price);
    }
    return true;
}

bool restore_daily_records(DbState& db) {
    PgResult result = db_economy_query(db, DAILY_ECONOMY_READ_SQL, "daily_economy");
    if (!result) return false;
    const PGresult* r = result.get();
    // Every row is stored; unreadable integers become 0 and unreadable booleans false.
    for (s32 row = 0; row < PQntuples(r); ++row) {
        EconomyDailyRecord record;
        record.gdp.game_day = s64_or_zero(r, row, "game_day");
        record.gdp.nominal_output = s64_or_zero(r, row, "nominal_output");
        record.gdp.nominal_inputs = s64_or_zero(r, row, "nominal_inputs");
        record.gdp.nominal_value_added = s64_or_zero(r, row, "nominal_value_added");
        record.gdp.real_output = s64_or_zero(r, row, "real_output");
        record.gdp.real_inputs = s64_or_zero(r, row, "real_inputs");
        record.gdp.real_value_added = s64_or_zero(r, row, "real_value_added");
        record.gdp.event_count = s64_or_zero(r, row, "event_count");
        record.gdp.valid = db_economy_bool(r, row, "gdp_valid");
        record.gdp.partial = db_economy_bool(r, row, "partial");
        record.gdp.status = ECONOMIC_PRICE_STATUS::FINAL;
        record.world_wealth = s64_or_zero(r, row, "world_wealth");
        record.gold_supply = s64_or_zero(r, row, "gold_supply");
        record.wealth_valid = db_economy_bool(r, row, "wealth_valid");
        economy_store_daily_record(record);
    }
    return true;
}

bool restore_player_wealth(DbState& db) {
    PgResult result = db_economy_query(db, PLAYER_WEALTH_READ_SQL, "daily_player_wealth");
    if (!result) return false;
    const PGresult* r = result.get();
    // open collects the rows of one (day, player) group; grouping relies on the query's ORDER BY.
    EconomicWealthSnapshot open;
    bool is_open = false;
    for (s32 row = 0; row < PQntuples(r); ++row) {
        const s64 day = s64_or_zero(r, row, "game_day");
        const player_id player{id_or_zero(r, row, "player_id")};
        // A new day or player closes the group: the snapshot is stored, then deinitialized before
        // it is reused.
        if (is_open && (day != open.game_day || player != open.owner_id)) {
            economy_store_daily_player_wealth(open.game_day, open);
            economy_deinit_wealth(&open);
            is_open = false;
        }
        // The header fields come from the group's first row.
        if (!is_open) {
            open.owner_id = player;
            open.game_day = day;
            open.valid = db_economy_bool(r, row, "valid");
            open.gold = s64_or_zero(r, row, "gold");
            open.non_gold_value = s64_or_zero(r, row, "non_gold_value");
            open.total = s64_or_zero(r, row, "total");
            open.status = ECONOMIC_PRICE_STATUS::FINAL;
            is_open = true;
        }
        // A NULL item_type comes from the LEFT JOIN for a player without items; the snapshot is
        // still stored, with no lines.
        if (field_null(r, row, "item_type")) continue;
        EconomicWealthLine line;
        line.item_type = db_item_type_from_id(db, s64_or_zero(r, row, "item_type"));
        line.quantity = s64_or_zero(r, row, "quantity");
        line.unit_price = s64_or_zero(r, row, "unit_price");
        line.value = s64_or_zero(r, row, "value");
        line.price_source = static_cast<ECONOMIC_PRICE_SOURCE>(enum_or_zero(r, row, "price_source"));
        open.lines.push_back(line);
    }
    // Flushes the last group, which no later row closes.
    if (is_open) economy_store_daily_player_wealth(open.game_day, open);
    return true;
}

bool restore_holdings(DbState& db) {
    PgResult result = db_economy_query(db, HOLDINGS_READ_SQL, "item_stacks");
    if (!result) return false;
    const PGresult* r = result.get();
    // Every item stack is seeded, in id order, whatever its owner or state.
    for (s32 row = 0; row < PQntuples(r); ++row) {
        EconomyHolding holding;
        holding.id = item_id{id_or_zero(r, row, "id")};
        holding.owner_id = player_id{id_or_zero(r, row, "owner_id")};
        holding.item_type = db_item_type_from_id(db, s64_or_zero(r, row, "item_type"));
        holding.count = s64_or_zero(r, row, "count");
        holding.state = static_cast<ITEM_STATE>(enum_or_zero(r, row, "state"));
        economy_seed_holding(holding);
    }
    return true;
}

// Hands a folded event to the runtime, unless its stamp is no finite time.
void accept_stored_event(const EconomicProductionEvent& event) {
    // A stamp that is NaN or infinite skips the whole event with a warning.
    if (!std::isfinite(event.game_created)) {
        log_warning(LOG_TOPIC_DATABASE, "Skipped stored economic production event id=%: game_created % is not a finite game time.",
                    event.id, event.game_created);
        return;
    }
    (void)economy_accept_production_event(&event, false);
}

bool restore_open_day_events(DbState& db, s64 open_day, f64 epoch) {
    // The open day and the epoch are printed into the query text.
    const std::string_view sql = tprint(EVENTS_READ, open_day, epoch);
    PgResult result = db_economy_query(db, sql.data(), "economic_production_events");
    if (!result) return false;
    const PGresult* r = result.get();
    EconomicProductionEvent open;
    bool is_open = false;
    for (s32 row = 0; row < PQntuples(r); ++row) {
        const economic_event_id id{id_or_zero(r, row, "id")};
        // Rows of one event are adjacent (ordered by id), so a change of id completes the previous
        // event.
        if (is_open && id != open.id) {
            accept_stored_event(open);
            open = EconomicProductionEvent{};
            is_open = false;
        }
        if (!is_open) {
            open.id = id;
            open.producer_id = player_id{id_or_zero(r, row, "producer_id")};
            f64 game_created = 0.0;
            // game_created is read as text; an unreadable value becomes 0.0, which is finite and
            // therefore accepted by accept_stored_event.
            open.game_created = parse_f64(field_text(r, row, "game_created"), &game_created) ? game_created : 0.0;
            open.location = world_tile{s64_or_zero(r, row, "location_x"), s64_or_zero(r, row, "location_y")};
            open.kind = static_cast<ECONOMIC_PRODUCTION_KIND>(enum_or_zero(r, row, "kind"));
            open.source_id = id_or_zero(r, row, "source_id");
            is_open = true;
        }
        // A refused line (no class, a quantity below 1, a 33rd line) is left out.
        (void)economy_add_production_line(&open, db_item_type_from_id(db, s64_or_zero(r, row, "item_type")),
                                          s64_or_zero(r, row, "quantity"),
                                          static_cast<ECONOMIC_FLOW_DIRECTION>(enum_or_zero(r, row, "direction")));
    }
    // Hands over the last event, which no later row completes.
    if (is_open) accept_stored_event(open);
    return true;
}

}  // namespace

// ---- writers ----

std::string_view economy_production_event_statement(const DbState& db, const EconomicProductionEvent& event) {
    // An unwritable event gives an empty view; db_create_economic_production_event checks first
    // and returns a failure instead.
    if (!event_writable(&event)) return {};
    Text_Builder text;
    // The game day column is derived from game_created, not stored separately on the event.
    format_into(text, EVENT_HEAD, sql_id(event.id.value), sql_id(event.producer_id.value), event.game_created,
                economy_day_from_created(event.game_created), event.location.x, event.location.y,
                sql_enum(static_cast<u8>(event.kind)), sql_id(event.source_id));
    text.append(EVENT_SELECT);
    // Line indices start at 0; two lines print "(0,…),(1,…)".
    for (s32 i = 0; i < event.line_count; ++i) {
        const EconomicProductionLine& line = event.lines[static_cast<std::size_t>(i)];
        if (i > 0) text.append(',');
        format_into(text, EVENT_LINE, i, sql_enum(static_cast<u8>(line.direction)), db_item_type_id(db, line.item_type),
                    line.quantity);
    }
    text.append(EVENT_TAIL);
    return text.view();
}

std::string_view economy_final_day_statement(const DbState& db, s64 day, s64 next_open_day) {
    // A refused close gives an empty view; db_create_final_economic_day_atomic reports the reason
    // instead.
    if (!day_close_refusal(day, next_open_day).empty()) return {};
    const EconomyRuntime& runtime = economy_runtime();
    Text_Builder text;
    text.append(DAY_PRICES_HEAD);
    bool first = true;
    // Positions index runtime.final_prices; day_close_refusal has already checked that there are
    // exactly ECONOMY_DAY_FINAL_PRICE_COUNT of them, so the VALUES list is never empty.
    for (const std::size_t position : economy_final_price_positions(day)) {
        const EconomicItemPrice& price = runtime.final_prices[position];
        if (!first) text.append(',');
        first = false;
        format_into(text, DAY_PRICE_ROW, day, db_item_type_id(db, price.item_type), price.price,
                    sql_enum(static_cast<u8>(price.source)), price.eligible_volume, price.quote_depth,
                    sql_enum(static_cast<u8>(price.confidence)));
    }
    // Non-null, because day_close_refusal rejects a day with no record.
    const EconomyDailyRecord& record = *economy_find_daily_record(day);
    format_into(text, DAY_RECORD, day, record.gdp.nominal_output, record.gdp.nominal_inputs,
                record.gdp.nominal_value_added, record.gdp.real_output, record.gdp.real_inputs,
                record.gdp.real_value_added, record.gdp.event_count, sql_bool(record.gdp.valid),
                sql_bool(record.gdp.partial), record.world_wealth, record.gold_supply, sql_bool(record.wealth_valid));

    const std::span<const std::size_t> wealth = economy_daily_player_wealth_positions(day);
    // Total wealth lines across all players decide whether the items section is printed at all.
    s64 lines = 0;
    for (const std::size_t position : wealth) {
        lines += static_cast<s64>(runtime.daily_player_wealth[position].snapshot.lines.size());
    }
    // With no wealth snapshots, both wealth sections are left out, because an empty VALUES list is
    // invalid SQL.
    if (!wealth.empty()) {
        text.append(DAY_WEALTH_HEAD);
        first = true;
        for (const std::size_t position : wealth) {
            const EconomicWealthSnapshot& snapshot = runtime.daily_player_wealth[position].snapshot;
            if (!first) text.append(',');
            first = false;
            format_into(text, DAY_WEALTH_ROW, day, sql_id(snapshot.owner_id.value), snapshot.gold,
                        snapshot.non_gold_value, snapshot.total, sql_bool(snapshot.valid));
        }
        text.append(DAY_WEALTH_TAIL);
        if (lines > 0) {
            text.append(DAY_ITEMS_HEAD);
            first = true;
            for (const std::size_t position : wealth) {
                const EconomicWealthSnapshot& snapshot = runtime.daily_player_wealth[position].snapshot;
                for (const EconomicWealthLine& line : snapshot.lines) {
                    if (!first) text.append(',');
                    first = false;
                    format_into(text, DAY_ITEM_ROW, day, sql_id(snapshot.owner_id.value),
                                db_item_type_id(db, line.item_type), line.quantity, line.unit_price, line.value,
                                sql_enum(static_cast<u8>(line.price_source)));
                }
            }
            text.append(DAY_ITEMS_TAIL);
        }
    }
    // The UPDATE is the statement's main query. PostgreSQL runs every data-modifying WITH clause
    // exactly once even when nothing references it, so the whole close commits or fails as a
    // single statement.
    format_into(text, DAY_OPEN_DAY, next_open_day);
    return text.view();
}

DbOutcome db_create_economic_production_event(DbState& db, const EconomicProductionEvent* event) {
    // Checked before building, so an unwritable event never reaches send_printed.
    if (!event_writable(event)) return DbOutcome::failure(std::string{INVALID_EVENT});
    const std::string_view sql = economy_production_event_statement(db, *event);
    return send_printed(db, "upsert", "economic_production_events", event->id.value, sql.data());
}

DbOutcome db_create_final_economic_day_atomic(DbState& db, s64 day, s64 next_open_day) {
    // The refusal text becomes the failure message.
    std::string refusal = day_close_refusal(day, next_open_day);
    if (!refusal.empty()) return DbOutcome::failure(std::move(refusal));
    const std::string_view sql = economy_final_day_statement(db, day, next_open_day);
    // The day number serves as the logged object id.
    return send_printed(db, "upsert", "daily_economy", static_cast<u64>(day), sql.data());
}

DbOutcome db_update_economy_open_day(DbState& db, s64 day) {
    // Unlike the printed writers, the day is bound as one int8 parameter.
    DbParams<1> params;
    params.add_int8(day);
    DbWrite write;
    write.op = "upsert";
    write.table = "economy_state";
    write.object_id = static_cast<u64>(day);
    write.sql = OPEN_DAY_UPDATE_SQL;
    return db_send_or_exec_params(db, write, params);
}

// ---- load ----

PgResult db_economy_query(DbState& db, const char* sql, std::string_view table) {
    // Expects PGRES_TUPLES_OK; callers treat an empty result as a failed read.
    PgResult result;
    (void)run_now(db, "read", table, sql, PGRES_TUPLES_OK, &result);
    return result;
}

DbEconomyInteger db_economy_s64(const PGresult* result, s32 row, const char* column) {
    // NULL or absent gives not ok.
    if (field_null(result, row, column)) return {};
    DbEconomyInteger read;
    read.ok = parse_s64(field_text(result, row, column), &read.value);
    // A parse failure also leaves value at 0, which s64_or_zero relies on.
    if (!read.ok) read.value = 0;
    return read;
}

bool db_economy_bool(const PGresult* result, s32 row, const char* column) {
    if (field_null(result, row, column)) return false;
    const std::string_view text = field_text(result, row, column);
    // Only "t", "true" and "1" read as true; anything else, including NULL, reads as false.
    return text == "t" || text == "true" || text == "1";
}

bool db_load_economy_state(DbState& db) {
    // The load runs its queries one by one and reads each answer at once, which the pipeline does
    // not allow.
    tamrik_assert(!db.pipeline_active, "db_load_economy_state needs the pipeline off");
    // Clears the runtime before any restore fills it again.
    economy_reset_runtime(true);

    // The first start takes the clock's moment as the epoch, as the row will
    // store it.
    const f64 now = as_printed(current_game_seconds());
    if (!std::isfinite(now)) {
        log_error(LOG_TOPIC_DATABASE, "Economy state cannot start: the world clock reads %.", now);
        return false;
    }
    EconomyStateValues state;
    state.epoch = now;
    // These clock-based values apply only on the first start; a stored state row overrides them.
    state.open_day = world_clock_day_number(now);
    state.first_day = state.open_day;
    // Partial when the open day began before now, its start taken as (open_day - 1) days of
    // seconds. With 100-second days, open_day 3 and now 250, 200 < 250 gives true; with now 200 it
    // gives false.
    state.first_day_partial = static_cast<f64>(state.open_day - 1) * WORLD_CLOCK_SECONDS_PER_DAY < now;

    bool create_state = false;
    {
        PgResult result = db_economy_query(db, STATE_READ_SQL, "economy_state");
        if (!result) return false;
        // Exactly one row means a stored state; with no row the state is created from the clock.
        if (PQntuples(result.get()) == 1) {
            const std::string_view epoch_text = field_text(result.get(), 0, "accounting_epoch");
            f64 epoch = 0.0;
            // A stored epoch that does not parse or is not finite fails the load rather than
            // falling back to the clock.
            if (!parse_f64(epoch_text, &epoch) || !std::isfinite(epoch)) {
                log_error(LOG_TOPIC_DATABASE, "Economy state has an invalid accounting_epoch: '%'", epoch_text);
                return false;
            }
            state.epoch = epoch;
            // Unreadable stored day numbers become 0.
            state.open_day = s64_or_zero(result.get(), 0, "open_day");
            state.first_day = s64_or_zero(result.get(), 0, "first_day");
            state.first_day_partial = db_economy_bool(result.get(), 0, "first_day_partial");
        } else {
            create_state = true;
        }
    }
    // Runs on every start so that newly configured items get base prices; the state row is
    // inserted only when none was found.
    if (!create_state_and_base_prices(db, state, create_state)) return false;

    std::vector<EconomyItemConfig> frozen;
    if (!read_frozen_basis(db, &frozen)) return false;
    // The stored basis must cover exactly ECONOMY_ITEM_TYPE_COUNT items; extra or missing rows
    // fail the load.
    if (static_cast<s64>(frozen.size()) != ECONOMY_ITEM_TYPE_COUNT) {
        log_error(LOG_TOPIC_DATABASE, "Frozen economic price basis is incomplete: rows=% expected=%", frozen.size(),
                  ECONOMY_ITEM_TYPE_COUNT);
        return false;
    }
    // The runtime starts from the frozen stored prices, not the current configured ones.
    economy_initialize_runtime(state.epoch, state.open_day, frozen, state.first_day, state.first_day_partial);

    {
        PgResult result = db_economy_query(db, MAX_EVENT_ID_SQL, "economic_production_events");
        if (!result) return false;
        const DbEconomyInteger max_id =
            PQntuples(result.get()) == 1 ? db_economy_s64(result.get(), 0, "max_id") : DbEconomyInteger{};
        // A missing, unreadable or negative maximum fails the load.
        if (!max_id.ok || max_id.value < 0) {
            log_error(LOG_TOPIC_DATABASE, "Economic production event ids are unreadable: max_id=%",
                      PQntuples(result.get()) == 1 ? field_text(result.get(), 0, "max_id") : std::string_view{});
            return false;
        }
        // New event ids continue after the largest stored one; an empty table gives 0.
        economy_remember_event_id(economic_event_id{static_cast<u64>(max_id.value)});
    }
    // These restores run only after economy_initialize_runtime; the open-day events go last and
    // pass through economy_accept_production_event.
    if (!restore_final_prices(db)) return false;
    if (!restore_daily_records(db)) return false;
    if (!restore_player_wealth(db)) return false;
    if (!restore_holdings(db)) return false;
    if (!restore_open_day_events(db, state.open_day, state.epoch)) return false;
    // Quotes and fills of every exchange, loaded or not, from the exchange
    // caches (read before this load).
    for (const Cached_Bid_Order& entry : db.bid_order_cache.entries) {
        const BidOrder& order = entry.order;
        // true marks a bid quote.
        economy_project_quote(EconomyQuote{entry.exchange_id, order.id.value, order.owner_id, order.item_type,
                                           order.price, order.volume, true});
    }
    for (const Cached_Ask_Order& entry : db.ask_order_cache.entries) {
        const AskOrder& order = entry.order;
        // false marks an ask quote.
        economy_project_quote(EconomyQuote{entry.exchange_id, order.id.value, order.owner_id, order.item_type,
                                           order.price, order.volume, false});
    }
    for (const Cached_Transaction& entry : db.transaction_cache.entries) {
        economy_project_transaction(entry.exchange_id, entry.transaction);
    }

    const EconomyRuntime& runtime = economy_runtime();
    // The summary counts are read from the runtime after all the restores and projections.
    log_info(LOG_TOPIC_DATABASE, "Economy restored epoch=% open_day=% frozen_prices=% holdings=% fills=% events=%",
             state.epoch, state.open_day, frozen.size(), runtime.holdings.size(), runtime.trade_records.size(),
             runtime.events.size());
    return true;
}

}  // namespace tamrik
