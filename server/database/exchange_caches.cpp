/*
 * Runs synchronous reads of the exchange tables and does the start-up load that seeds the type
 * registries and fills the three exchange caches. db_exchange_query binds an optional exchange id,
 * logs the start line and waits for binary results. On failure it drops the result, so a caller
 * only ever sees rows from a read that succeeded. db_load_startup_caches seeds the registries
 * first, then clears the caches and their loaded flag. It refills bids, asks and transactions in
 * turn and sets the flag only after all three reads succeed.
 */
#include "server/database/exchange_caches.h"

#include "engine/definitions.h"
#include "server/database/order_records.h"
#include "server/database/transaction_records.h"
#include "server/database/type_registry.h"

namespace tamrik {

DbExchangeQuery db_exchange_query(DbState& db, std::string_view table, const char* sql, const block_id* exchange,
                                  std::string_view params_text) {
    DbExchangeQuery query;
    // The failure is returned before db_log_begin, so no start line is written.
    if (db.conn == nullptr) {
        query.outcome = DbOutcome::failure(db_no_connection_error("read", table));
        return query;
    }
    DbParams<1> params;
    // With a null exchange nothing is added, and the statement runs with no parameter.
    if (exchange != nullptr) params.add_id(exchange->value);
    query.start = db_log_begin("read", table, sql, params_text);
    query.result = db_wait_exec_params(db, sql, params.count, params.types, params.values, params.lengths,
                                       params.formats, DB_FORMAT_BINARY);
    query.outcome = db_result_ok(query.result.get(), PGRES_TUPLES_OK, "read", table);
    // The result is reset so that a failed outcome never comes with rows.
    if (!query.outcome.ok) query.result.reset();
    return query;
}

DbOutcome db_load_startup_caches(DbState& db) {
    DbOutcome outcome = db_seed_entity_types(db);
    if (outcome.ok) outcome = db_seed_block_types(db);
    if (outcome.ok) outcome = db_seed_item_types(db);
    if (outcome.ok) outcome = db_seed_task_types(db);
    if (!outcome.ok) return outcome;

    // The item registry comes first: the rows name their item types by id.
    db.exchange_caches_loaded = false;
    // The flag is cleared and the caches emptied first. A read that fails partway therefore leaves
    // the flag unset, and no reader answers from caches that are only partly filled.
    db.bid_order_cache = {};
    db.ask_order_cache = {};
    db.transaction_cache = {};
    DbRead<std::vector<Cached_Bid_Order>> bids = db_read_bid_order_cache(db);
    if (!bids.ok()) return DbOutcome::failure(bids.error());
    // exchange_cache_assign puts the rows in their read order, so if a read returns two rows with
    // one id, a single entry holding the later row remains.
    exchange_cache_assign(db.bid_order_cache, bids.value());
    DbRead<std::vector<Cached_Ask_Order>> asks = db_read_ask_order_cache(db);
    if (!asks.ok()) return DbOutcome::failure(asks.error());
    exchange_cache_assign(db.ask_order_cache, asks.value());
    DbRead<std::vector<Cached_Transaction>> fills = db_read_transaction_cache(db);
    if (!fills.ok()) return DbOutcome::failure(fills.error());
    exchange_cache_assign(db.transaction_cache, fills.value());
    db.exchange_caches_loaded = true;

    log_verbose(LOG_TOPIC_DATABASE,
                "startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=% "
                "ask_orders=% transactions=%",
                db.entity_registry.by_name.size(), db.block_registry.by_name.size(), db.item_registry.by_name.size(),
                db.task_registry.by_name.size(), exchange_cache_size(db.bid_order_cache),
                exchange_cache_size(db.ask_order_cache), exchange_cache_size(db.transaction_cache));
    return DbOutcome::success();
}

}  // namespace tamrik
