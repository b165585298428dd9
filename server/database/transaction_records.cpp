/*
 * Records exchange fills in the transactions table, loads the whole table into the start-up cache,
 * and reads one exchange's fills. Both readers map rows through transaction_of_row, which also
 * turns the database-stamped created timestamp into an Apollo_Time. A create takes a fresh id when
 * given 0, binds eight parameters, and returns early while the pipeline runs outside a frame
 * flush. Otherwise it sends the insert and, if it did not fail and the exchange caches are loaded,
 * adds the fill to transaction_cache. db_read_transactions answers from that cache when it is
 * loaded and queries the database only when it is not.
 */
#include "server/database/transaction_records.h"

#include <algorithm>

#include "engine/definitions.h"
#include "game/economy/order_books.h"
#include "server/database/exchange_caches.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

// The game_created of a field: -1 for NULL.
constexpr f64 NO_GAME_TIME = -1.0;

// Columns are found by name on every call. The stored item type id is mapped back through the type
// registry, and a NULL game_created becomes NO_GAME_TIME (-1).
Transaction transaction_of_row(DbState& db, const PGresult* result, s32 row) {
    Transaction transaction;
    transaction.id = transaction_id{static_cast<u64>(db_binary_int8(result, row, PQfnumber(result, "id")))};
    transaction.price = db_binary_int8(result, row, PQfnumber(result, "price"));
    transaction.volume = db_binary_int8(result, row, PQfnumber(result, "volume"));
    transaction.item_type = db_item_type_from_id(db, db_binary_int8(result, row, PQfnumber(result, "item_type")));
    transaction.buyer_id = player_id{static_cast<u64>(db_binary_int8(result, row, PQfnumber(result, "buyer")))};
    transaction.seller_id = player_id{static_cast<u64>(db_binary_int8(result, row, PQfnumber(result, "seller")))};
    transaction.time = db_transaction_created_from_postgres(result, row, PQfnumber(result, "created"));
    const s32 game_column = PQfnumber(result, "game_created");
    transaction.game_created =
        PQgetisnull(result, row, game_column) ? NO_GAME_TIME : db_binary_float8(result, row, game_column);
    return transaction;
}

}  // namespace

// The widening to s128 is needed because the epoch offset alone, times
// DB_FEMTOSECONDS_PER_MICROSECOND, is about 9.6e23, far past the s64 limit. For micros = 0: (0 +
// 960,867,741,000,000) × 1,000,000,000 femtoseconds.
Apollo_Time db_transaction_created_from_postgres(const PGresult* result, s32 row, s32 column) {
    const s64 micros = db_binary_timestamptz(result, row, column);
    const s128 femtoseconds = (static_cast<s128>(micros) + DB_POSTGRES_EPOCH_AFTER_APOLLO_ZERO_MICROSECONDS) *
                              DB_FEMTOSECONDS_PER_MICROSECOND;
    return apollo_time_from_value(femtoseconds);
}

DbCreated<transaction_id> db_create_transaction(DbState& db, s64 price, s64 volume, block_id exchange,
                                                Type item_type, player_id buyer, player_id seller,
                                                f64 game_created, transaction_id id) {
    // A caller-supplied nonzero id is used as given; 0 draws the next id from the transaction
    // counter.
    if (id.value == 0) id = allocate_transaction_id();
    DbParams<8> params;
    params.add_id(id.value);
    params.add_int8(price);
    params.add_int8(volume);
    params.add_id(exchange.value);
    params.add_int8(db_item_type_id(db, item_type));
    params.add_id(buyer.value);
    params.add_id(seller.value);
    params.add_float(game_created, DB_OID_FLOAT8);
    // Returns the id at once, sending nothing and adding nothing to the cache.
    if (db.pipeline_active && !db.in_frame_flush) return {DbOutcome::success(), id};

    const std::string_view detail =
        db_very_verbose_enabled()
            ? tprint("price=%, volume=%, exchange_id=%, item_type=%, buyer=%, seller=%", price, volume, exchange,
                     item_type, buyer, seller)
            : std::string_view{};
    const DbWrite write{.op = "create", .table = "transactions", .object_id = id.value, .sql = TRANSACTION_CREATE_SQL,
                        .start_params = detail, .finish_rows = 0};
    DbOutcome outcome = db_send_or_exec_params(db, write, params);
    // A failed write reports its id only if it was queued; a statement refused while running
    // immediately yields id 0.
    if (!outcome.ok) {
        const transaction_id used = outcome.queued ? id : transaction_id{};
        return {std::move(outcome), used};
    }
    // The cached time is the server's current_apollo_time at the write, not the created value the
    // database stamps on the row.
    if (db.exchange_caches_loaded) {
        Cached_Transaction entry;
        entry.exchange_id = exchange;
        entry.transaction.id = id;
        entry.transaction.buyer_id = buyer;
        entry.transaction.seller_id = seller;
        entry.transaction.item_type = item_type;
        entry.transaction.price = price;
        entry.transaction.volume = volume;
        entry.transaction.time = current_apollo_time();
        entry.transaction.game_created = game_created;
        exchange_cache_put(db.transaction_cache, entry);
    }
    return {std::move(outcome), id};
}

// Loads every fill, in id order, with no parameter. The exchange column is looked up once, and the
// rest of each row comes from transaction_of_row.
DbRead<std::vector<Cached_Transaction>> db_read_transaction_cache(DbState& db) {
    DbExchangeQuery query = db_exchange_query(db, "transactions", TRANSACTION_CACHE_SQL, nullptr, "");
    if (!query.outcome.ok) return DbRead<std::vector<Cached_Transaction>>::failure(query.outcome.error);
    const PGresult* result = query.result.get();
    const s32 rows = PQntuples(result);
    const s32 exchange_column = PQfnumber(result, "exchange_id");
    std::vector<Cached_Transaction> entries;
    entries.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        Cached_Transaction entry;
        entry.exchange_id = block_id{static_cast<u64>(db_binary_int8(result, row, exchange_column))};
        entry.transaction = transaction_of_row(db, result, row);
        entries.push_back(entry);
    }
    // The result is released before the finish line is logged with the row count.
    query.result.reset();
    db_log_finish("read", "transactions", query.start, rows, "");
    return DbRead<std::vector<Cached_Transaction>>::success(std::move(entries));
}

DbRead<std::vector<Transaction>> db_read_transactions(DbState& db, block_id exchange) {
    std::vector<Transaction> transactions;
    // A cache hit scans every cached fill and keeps those of this exchange.
    if (db.exchange_caches_loaded) {
        for (const Cached_Transaction& entry : db.transaction_cache.entries) {
            if (entry.exchange_id == exchange) transactions.push_back(entry.transaction);
        }
        // Fills rewritten after a failed write joined the cache late.
        std::sort(transactions.begin(), transactions.end(),
                  [](const Transaction& a, const Transaction& b) { return a.id < b.id; });
        log_verbose(LOG_TOPIC_DATABASE, "read.transactions ok rows=% cache=hit exchange_id=%", transactions.size(),
                    exchange);
        return DbRead<std::vector<Transaction>>::success(std::move(transactions));
    }
    // On a miss the parameter text is formatted whatever the verbosity, and the exchange is bound
    // as $1.
    const std::string_view params_text = tprint("exchange_id=%", exchange);
    DbExchangeQuery query = db_exchange_query(db, "transactions", TRANSACTIONS_OF_EXCHANGE_SQL, &exchange, params_text);
    if (!query.outcome.ok) return DbRead<std::vector<Transaction>>::failure(query.outcome.error);
    const PGresult* result = query.result.get();
    const s32 rows = PQntuples(result);
    transactions.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) transactions.push_back(transaction_of_row(db, result, row));
    query.result.reset();
    db_log_finish("read", "transactions", query.start, rows, "cache=miss");
    return DbRead<std::vector<Transaction>>::success(std::move(transactions));
}

}  // namespace tamrik
