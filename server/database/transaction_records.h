// Rows of exchange fills: the transactions table (id, price, volume,
// exchange, item type id, buyer, seller, `created` stamped by the database,
// game_created in game seconds or NULL in rows older than that column), its
// writer, its start-up cache loader, the per-exchange reader and the
// conversion of `created` into an Apollo_Time.
//
// The writer and the readers follow the rules of order_records.h: a create
// while the pipeline runs outside a frame flush returns at once with its id;
// queued or executed creates join the transaction cache while it is loaded;
// the per-exchange read answers from the cache when it is loaded. Rows come
// in id order. game_created is sent as float8 text.
//
// Threads: main thread only, with the main connection.
#pragma once

#include <vector>

#include "engine/apollo_time.h"
#include "game/object/object.h"
#include "server/database/order_records.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* TRANSACTION_CREATE_SQL =
    "INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller, game_created) VALUES ($1, "
    "$2, $3, $4, $5, $6, $7, $8)";
inline constexpr const char* TRANSACTION_CACHE_SQL =
    "SELECT id, price, volume, exchange_id, item_type, buyer, seller, created, game_created FROM transactions ORDER "
    "BY id";
inline constexpr const char* TRANSACTIONS_OF_EXCHANGE_SQL =
    "SELECT id, price, volume, item_type, buyer, seller, created, game_created FROM transactions WHERE exchange_id "
    "= $1 ORDER BY id";

// The `created` value of a binary result (microseconds since
// 2000-01-01T00:00:00Z) as femtoseconds since the Apollo zero.
inline constexpr s64 DB_POSTGRES_EPOCH_AFTER_APOLLO_ZERO_MICROSECONDS = 960'867'741'000'000;
inline constexpr s64 DB_FEMTOSECONDS_PER_MICROSECOND = 1'000'000'000;
Apollo_Time db_transaction_created_from_postgres(const PGresult* result, s32 row, s32 column);

// id 0 takes a new id from the transaction counter first.
DbCreated<transaction_id> db_create_transaction(DbState& db, s64 price, s64 volume, block_id exchange,
                                                Type item_type, player_id buyer, player_id seller,
                                                f64 game_created, transaction_id id);

DbRead<std::vector<Cached_Transaction>> db_read_transaction_cache(DbState& db);
// The exchange's transactions in id order ("read.transactions ok rows=%
// cache=hit exchange_id=%" when served from the cache).
DbRead<std::vector<Transaction>> db_read_transactions(DbState& db, block_id exchange);

}  // namespace tamrik
