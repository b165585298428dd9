/*
 * Reads the highest stored ids of the application tables and of the world object tables.
 * db_initialize_application_ids runs one text-format query with six maxima. It walks
 * WATERMARK_COLUMNS, parses each column with parse_next and stores the value into whichever
 * counters the caller supplied. db_read_object_id_watermarks runs one binary-format query and
 * copies five maxima into the output struct. Both fail unless exactly one row comes back, and
 * COALESCE makes an empty table report 0.
 */
#include "server/database/id_watermarks.h"

#include "engine/definitions.h"

namespace tamrik {

namespace {

// The ::text casts deliver each maximum as text, which parse_next reads by column name; an empty
// table yields 0 rather than NULL.
constexpr const char* APPLICATION_IDS_SQL =
    "SELECT "
    "COALESCE((SELECT MAX(id) FROM users), 0)::text AS player_max, "
    "COALESCE((SELECT MAX(id) FROM subscriptions), 0)::text AS subscription_max, "
    "COALESCE((SELECT MAX(id) FROM ask_orders), 0)::text AS ask_max, "
    "COALESCE((SELECT MAX(id) FROM bid_orders), 0)::text AS bid_max, "
    "COALESCE((SELECT MAX(id) FROM transactions), 0)::text AS transaction_max, "
    "COALESCE((SELECT MAX(id) FROM player_contracts), 0)::text AS player_contract_max";

// 4611686018427387904 is bit 62, the mark of world-generated ids. Tasks and
// stockpiles count every row, also those the load kept without loading; a
// negative id (a row the load keeps for that) counts as none.
constexpr const char* OBJECT_IDS_SQL =
    "SELECT "
    "COALESCE((SELECT MAX(id) FROM blocks WHERE (id & 4611686018427387904) = 0), 0) AS block_max, "
    "COALESCE((SELECT MAX(id) FROM entities WHERE (id & 4611686018427387904) = 0), 0) AS entity_max, "
    "COALESCE((SELECT MAX(id) FROM item_stacks WHERE (id & 4611686018427387904) = 0), 0) AS item_max, "
    "COALESCE((SELECT MAX(id) FROM tasks WHERE id > 0), 0) AS task_max, "
    "COALESCE((SELECT MAX(id) FROM stockpiles WHERE id > 0), 0) AS stockpile_max";

// One column to read: its result name, the error returned if it cannot be parsed, and a
// pointer-to-member that selects which counter pointer of DbApplicationIdCounters receives the
// value.
struct WatermarkColumn {
    const char* column;
    const char* error;
    std::atomic<u64>* DbApplicationIdCounters::*counter;
};

// This order is the parse order. The first column that fails stops the loop, so counters of
// earlier columns are already stored while later ones stay untouched.
constexpr WatermarkColumn WATERMARK_COLUMNS[] = {
    {"player_max", "invalid player id watermark", &DbApplicationIdCounters::next_player},
    {"subscription_max", "invalid subscription id watermark", &DbApplicationIdCounters::next_subscription},
    {"ask_max", "invalid ask-order id watermark", &DbApplicationIdCounters::next_ask_order},
    {"bid_max", "invalid bid-order id watermark", &DbApplicationIdCounters::next_bid_order},
    {"transaction_max", "invalid transaction id watermark", &DbApplicationIdCounters::next_transaction},
    {"player_contract_max", "invalid player-contract id watermark",
     &DbApplicationIdCounters::next_player_contract},
};

// A counter the caller did not supply is logged as 0.
u64 counter_value(std::atomic<u64>* counter) { return counter ? counter->load(std::memory_order_relaxed) : 0; }

}  // namespace

DbOutcome db_initialize_application_ids(DbState& db, const DbApplicationIdCounters& counters) {
    PgResult result;
    DbOutcome outcome = db_exec_params(db, "read", "id_watermarks", APPLICATION_IDS_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_TEXT, PGRES_TUPLES_OK, &result);
    if (!outcome.ok) return outcome;
    // The row check comes before any counter is written, so a result with zero or several rows
    // changes nothing.
    if (PQntuples(result.get()) != 1) return DbOutcome::failure("read.id_watermarks expected exactly one row");
    for (const WatermarkColumn& column : WATERMARK_COLUMNS) {
        DbRead<s64> next = parse_next(result.get(), column.column);
        if (!next.ok()) return DbOutcome::failure(column.error);
        // counters.*column.counter gives the caller's pointer for that field. A null pointer only
        // skips the store; the column is still parsed, and a bad value still fails the call.
        std::atomic<u64>* counter = counters.*column.counter;
        if (counter != nullptr) counter->store(static_cast<u64>(next.value()), std::memory_order_relaxed);
    }
    log_info(LOG_TOPIC_DATABASE,
             "db application IDs initialized next_player=% next_subscription=% next_ask=% next_bid=% "
             "next_transaction=% next_contract=%",
             counter_value(counters.next_player), counter_value(counters.next_subscription),
             counter_value(counters.next_ask_order), counter_value(counters.next_bid_order),
             counter_value(counters.next_transaction), counter_value(counters.next_player_contract));
    return DbOutcome::success();
}

DbOutcome db_read_object_id_watermarks(DbState& db, DbObjectIdWatermarks& out) {
    PgResult owned;
    // Unlike the application read, this one asks for binary results, because each column is an
    // uncast bigint that db_binary_int8 decodes directly.
    DbOutcome outcome = db_exec_params(db, "read", "object_id_watermarks", OBJECT_IDS_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    if (!outcome.ok) return outcome;
    const PGresult* result = owned.get();
    // out is written only after this check, so a failed read leaves it unchanged.
    if (PQntuples(result) != 1) return DbOutcome::failure("read.object_id_watermarks expected exactly one row");
    // Each maximum is taken from row 0 by column name and kept as an unsigned id.
    out.max_block_id = static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "block_max")));
    out.max_entity_id = static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "entity_max")));
    out.max_item_id = static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "item_max")));
    out.max_task_id = static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "task_max")));
    out.max_stockpile_id = static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "stockpile_max")));
    return DbOutcome::success();
}

}  // namespace tamrik
