/*
 * Reads and writes the rows of the bid and ask order tables through one set of templates, with a
 * Rows<O> trait per side supplying the table name, SQL texts, cache and id counter. Each writer
 * packs its parameters, passes them to db_send_or_exec_params, which queues the write while the
 * pipeline runs and executes it otherwise, and then mirrors the change into the side's exchange
 * cache if one is loaded. Readers either load the whole table for the cache or gather one
 * exchange's orders, from the cache when it is loaded or from the table, sorted by id.
 */
#include "server/database/order_records.h"

#include <algorithm>

#include "engine/apollo_time.h"
#include "engine/definitions.h"
#include "game/economy/order_books.h"
#include "server/database/exchange_caches.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

// What differs between the bid and the ask rows.
template <typename O>
struct Rows;

// The bid side's table, SQL texts, cache and id counter; every template below reaches bid rows
// only through these members.
template <>
struct Rows<BidOrder> {
    using Id = bid_order_id;
    using Cached = Cached_Bid_Order;
    static constexpr std::string_view table = "bid_orders";
    static constexpr const char* create_sql = BID_ORDER_CREATE_SQL;
    static constexpr const char* volume_sql = BID_ORDER_VOLUME_SQL;
    static constexpr const char* delete_sql = BID_ORDER_DELETE_SQL;
    static constexpr const char* cache_sql = BID_ORDER_CACHE_SQL;
    static constexpr const char* exchange_sql = BID_ORDERS_OF_EXCHANGE_SQL;
    // Returns a reference into db, so writers and readers change and scan the same cache.
    static DbExchangeCache<Cached>& cache(DbState& db) { return db.bid_order_cache; }
    static Id allocate() { return allocate_bid_order_id(); }
    static void log_cache_hit(s64 rows, block_id exchange) {
        log_verbose(LOG_TOPIC_DATABASE, "read.bid_orders ok rows=% cache=hit exchange_id=%", rows, exchange);
    }
};

// The ask side, built exactly like the bid side so that one template body serves both.
template <>
struct Rows<AskOrder> {
    using Id = ask_order_id;
    using Cached = Cached_Ask_Order;
    static constexpr std::string_view table = "ask_orders";
    static constexpr const char* create_sql = ASK_ORDER_CREATE_SQL;
    static constexpr const char* volume_sql = ASK_ORDER_VOLUME_SQL;
    static constexpr const char* delete_sql = ASK_ORDER_DELETE_SQL;
    static constexpr const char* cache_sql = ASK_ORDER_CACHE_SQL;
    static constexpr const char* exchange_sql = ASK_ORDERS_OF_EXCHANGE_SQL;
    static DbExchangeCache<Cached>& cache(DbState& db) { return db.ask_order_cache; }
    static Id allocate() { return allocate_ask_order_id(); }
    static void log_cache_hit(s64 rows, block_id exchange) {
        log_verbose(LOG_TOPIC_DATABASE, "read.ask_orders ok rows=% cache=hit exchange_id=%", rows, exchange);
    }
};

template <typename O>
DbCreated<typename Rows<O>::Id> create(DbState& db, player_id owner, block_id exchange, Type item_type, s64 price,
                                       s64 volume, typename Rows<O>::Id id) {
    // Allocation comes before the early pipeline return, so a counter id is used up even when this
    // call sends nothing.
    if (id.value == 0) id = Rows<O>::allocate();
    DbParams<6> params;
    params.add_id(id.value);
    params.add_id(owner.value);
    params.add_id(exchange.value);
    // The item type is stored as its registry id, and order_of_row turns that id back into a Type.
    params.add_int8(db_item_type_id(db, item_type));
    params.add_int8(price);
    params.add_int8(volume);
    // Only the exchange flush writes orders; outside it the write waits for it.
    if (db.pipeline_active && !db.in_frame_flush) return {DbOutcome::success(), id};

    // The detail text is formatted only when very verbose logging is on; otherwise an empty view
    // goes into the write.
    const std::string_view detail =
        db_very_verbose_enabled()
            ? tprint("owner_id=%, exchange_id=%, item_type=%, price=%, volume=%", owner, exchange, item_type, price, volume)
            : std::string_view{};
    const DbWrite write{.op = "create", .table = Rows<O>::table, .object_id = id.value, .sql = Rows<O>::create_sql,
                        .start_params = detail, .finish_rows = 0};
    DbOutcome outcome = db_send_or_exec_params(db, write, params);
    if (!outcome.ok) {
        // A refused queueing still reports the id it tried, while a failed synchronous write
        // reports a default id, so a zero id means nothing was attempted under that id.
        const typename Rows<O>::Id used = outcome.queued ? id : typename Rows<O>::Id{};
        return {std::move(outcome), used};
    }
    // A successful or queued create is mirrored here; only this entry gets the current time, since
    // rows read back from the table leave time at zero.
    if (db.exchange_caches_loaded) {
        typename Rows<O>::Cached entry;
        entry.exchange_id = exchange;
        entry.order.owner_id = owner;
        entry.order.item_type = item_type;
        entry.order.price = price;
        entry.order.volume = volume;
        entry.order.time = current_apollo_time();
        entry.order.id = id;
        exchange_cache_put(Rows<O>::cache(db), entry);
    }
    return {std::move(outcome), id};
}

template <typename O>
DbOutcome update_volume(DbState& db, typename Rows<O>::Id id, s64 volume) {
    DbParams<2> params;
    params.add_id(id.value);
    params.add_int8(volume);
    const std::string_view detail = db_very_verbose_enabled() ? tprint("id=%, volume=%", id, volume) : std::string_view{};
    const DbWrite write{.op = "update", .table = Rows<O>::table, .object_id = id.value, .sql = Rows<O>::volume_sql,
                        .start_params = detail};
    DbOutcome outcome = db_send_or_exec_params(db, write, params);
    // The cache changes only after a successful or queued write, and an id missing from the cache
    // is skipped silently.
    if (outcome.ok && db.exchange_caches_loaded) {
        if (auto* entry = exchange_cache_find(Rows<O>::cache(db), id.value)) entry->order.volume = volume;
    }
    return outcome;
}

template <typename O>
DbOutcome remove(DbState& db, typename Rows<O>::Id id) {
    DbParams<1> params;
    params.add_id(id.value);
    const std::string_view detail = db_very_verbose_enabled() ? tprint("id=%", id) : std::string_view{};
    const DbWrite write{.op = "delete", .table = Rows<O>::table, .object_id = id.value, .sql = Rows<O>::delete_sql,
                        .start_params = detail};
    DbOutcome outcome = db_send_or_exec_params(db, write, params);
    // Removal from the cache follows the same rule as the volume update: only on success, and only
    // while the caches are loaded.
    if (outcome.ok && db.exchange_caches_loaded) exchange_cache_remove(Rows<O>::cache(db), id.value);
    return outcome;
}

// The order's columns of one row; `time` stays zero.
template <typename O>
O order_of_row(DbState& db, const PGresult* result, s32 row) {
    // Columns are found by name for each row, so the column order of SELECT * does not matter;
    // time is never set.
    O order;
    order.id = typename Rows<O>::Id{static_cast<u64>(db_binary_int8(result, row, PQfnumber(result, "id")))};
    order.owner_id = player_id{static_cast<u64>(db_binary_int8(result, row, PQfnumber(result, "owner_id")))};
    order.item_type = db_item_type_from_id(db, db_binary_int8(result, row, PQfnumber(result, "item_type")));
    order.price = db_binary_int8(result, row, PQfnumber(result, "price"));
    order.volume = db_binary_int8(result, row, PQfnumber(result, "volume"));
    return order;
}

template <typename O>
DbRead<std::vector<typename Rows<O>::Cached>> read_cache(DbState& db) {
    using Cached = typename Rows<O>::Cached;
    // No exchange parameter and empty parameter text, so the whole table is read.
    DbExchangeQuery query = db_exchange_query(db, Rows<O>::table, Rows<O>::cache_sql, nullptr, "");
    if (!query.outcome.ok) return DbRead<std::vector<Cached>>::failure(query.outcome.error);
    const PGresult* result = query.result.get();
    const s32 rows = PQntuples(result);
    // The exchange column is looked up once because every row of the result shares it.
    const s32 exchange_column = PQfnumber(result, "exchange_id");
    std::vector<Cached> entries;
    entries.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        Cached entry;
        entry.exchange_id = block_id{static_cast<u64>(db_binary_int8(result, row, exchange_column))};
        entry.order = order_of_row<O>(db, result, row);
        entries.push_back(entry);
    }
    // The PGresult is released once every row has been copied into entries.
    query.result.reset();
    db_log_finish("read", Rows<O>::table, query.start, rows, "");
    return DbRead<std::vector<Cached>>::success(std::move(entries));
}

template <typename O>
void sort_by_id(std::vector<O>& orders) {
    // Orders are sorted by ascending id, so ids 7, 3, 5 come out as 3, 5, 7; both read paths call
    // this, so cache and table reads agree on order.
    std::sort(orders.begin(), orders.end(), [](const O& a, const O& b) { return a.id < b.id; });
}

template <typename O>
DbRead<std::vector<O>> read_exchange(DbState& db, block_id exchange) {
    std::vector<O> orders;
    // With caches loaded, every entry of the side is scanned and no query is sent; an exchange
    // with no orders gives an empty success.
    if (db.exchange_caches_loaded) {
        for (const auto& entry : Rows<O>::cache(db).entries) {
            if (entry.exchange_id == exchange) orders.push_back(entry.order);
        }
        sort_by_id(orders);
        Rows<O>::log_cache_hit(static_cast<s64>(orders.size()), exchange);
        return DbRead<std::vector<O>>::success(std::move(orders));
    }
    // Unlike the writers' detail text, this parameter text is always formatted because the query
    // logs it.
    const std::string_view params_text = tprint("exchange_id=%", exchange);
    DbExchangeQuery query = db_exchange_query(db, Rows<O>::table, Rows<O>::exchange_sql, &exchange, params_text);
    // A failed query returns its error, and orders is dropped.
    if (!query.outcome.ok) return DbRead<std::vector<O>>::failure(query.outcome.error);
    const PGresult* result = query.result.get();
    const s32 rows = PQntuples(result);
    orders.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) orders.push_back(order_of_row<O>(db, result, row));
    query.result.reset();
    sort_by_id(orders);
    db_log_finish("read", Rows<O>::table, query.start, rows, "cache=miss");
    return DbRead<std::vector<O>>::success(std::move(orders));
}

}  // namespace

// The public functions for each side only choose the template's side; all behaviour lives in the
// templates above.
DbCreated<bid_order_id> db_create_bid_order(DbState& db, player_id owner, block_id exchange, Type item_type,
                                            s64 price, s64 volume, bid_order_id id) {
    return create<BidOrder>(db, owner, exchange, item_type, price, volume, id);
}

DbCreated<ask_order_id> db_create_ask_order(DbState& db, player_id owner, block_id exchange, Type item_type,
                                            s64 price, s64 volume, ask_order_id id) {
    return create<AskOrder>(db, owner, exchange, item_type, price, volume, id);
}

DbOutcome db_update_bid_order_volume(DbState& db, bid_order_id id, s64 volume) {
    return update_volume<BidOrder>(db, id, volume);
}
DbOutcome db_update_ask_order_volume(DbState& db, ask_order_id id, s64 volume) {
    return update_volume<AskOrder>(db, id, volume);
}
DbOutcome db_delete_bid_order(DbState& db, bid_order_id id) { return remove<BidOrder>(db, id); }
DbOutcome db_delete_ask_order(DbState& db, ask_order_id id) { return remove<AskOrder>(db, id); }

// Cache loaders return rows in the order the query yields them, unsorted, unlike the per-exchange
// readers.
DbRead<std::vector<Cached_Bid_Order>> db_read_bid_order_cache(DbState& db) { return read_cache<BidOrder>(db); }
DbRead<std::vector<Cached_Ask_Order>> db_read_ask_order_cache(DbState& db) { return read_cache<AskOrder>(db); }

DbRead<std::vector<BidOrder>> db_read_bid_orders(DbState& db, block_id exchange) {
    return read_exchange<BidOrder>(db, exchange);
}
DbRead<std::vector<AskOrder>> db_read_ask_orders(DbState& db, block_id exchange) {
    return read_exchange<AskOrder>(db, exchange);
}

}  // namespace tamrik
