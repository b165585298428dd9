// Rows of exchange orders: the bid_orders and ask_orders tables (id, owner,
// exchange, item type id, price, remaining volume; `created` is stamped by
// the database and never read). Six writers (create, volume update and delete
// of each side), the start-up cache loaders and the per-exchange readers.
//
// Writers: queued into the open batch while the pipeline runs, run at once
// otherwise (pipeline.h). A create while the pipeline runs outside a frame
// flush returns at once, ok, with its id and nothing sent (the exchange flush
// is its one caller). Each writer keeps the caches in step with what it has
// queued or executed (exchange_caches.h); a write whose queueing was refused
// leaves them alone. Parameters are binary int8; the item type travels as its
// registry id (0 when not seeded).
//
// Readers: while the caches are loaded a per-exchange read answers from them
// and sends nothing; otherwise it queries the table. Either way the orders
// come in id order, which is the order they were placed in, so time priority
// within a price survives a restart. Orders read back have no time.
//
// Threads: main thread only, with the main connection; the reads run while
// the pipeline is off (start-up, or inside a synchronous barrier).
#pragma once

#include <vector>

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* BID_ORDER_CREATE_SQL =
    "INSERT INTO bid_orders(id, owner_id, exchange_id, item_type, price, volume) VALUES ($1, $2, $3, $4, $5, $6)";
inline constexpr const char* ASK_ORDER_CREATE_SQL =
    "INSERT INTO ask_orders(id, owner_id, exchange_id, item_type, price, volume) VALUES ($1, $2, $3, $4, $5, $6)";
inline constexpr const char* BID_ORDER_VOLUME_SQL = "UPDATE bid_orders SET volume = $2 WHERE id = $1";
inline constexpr const char* ASK_ORDER_VOLUME_SQL = "UPDATE ask_orders SET volume = $2 WHERE id = $1";
inline constexpr const char* BID_ORDER_DELETE_SQL = "DELETE FROM bid_orders WHERE id = $1";
inline constexpr const char* ASK_ORDER_DELETE_SQL = "DELETE FROM ask_orders WHERE id = $1";
inline constexpr const char* BID_ORDER_CACHE_SQL = "SELECT * FROM bid_orders";
inline constexpr const char* ASK_ORDER_CACHE_SQL = "SELECT * FROM ask_orders";
inline constexpr const char* BID_ORDERS_OF_EXCHANGE_SQL = "SELECT * FROM bid_orders WHERE exchange_id = $1";
inline constexpr const char* ASK_ORDERS_OF_EXCHANGE_SQL = "SELECT * FROM ask_orders WHERE exchange_id = $1";

// A create's outcome and the id it used (0 after a synchronous failure).
template <typename Id>
struct DbCreated {
    DbOutcome outcome;
    Id id{};
};

// id 0 takes a new id from the side's counter first (also when the call then
// sends nothing).
DbCreated<bid_order_id> db_create_bid_order(DbState& db, player_id owner, block_id exchange, Type item_type,
                                            s64 price, s64 volume, bid_order_id id);
DbCreated<ask_order_id> db_create_ask_order(DbState& db, player_id owner, block_id exchange, Type item_type,
                                            s64 price, s64 volume, ask_order_id id);
DbOutcome db_update_bid_order_volume(DbState& db, bid_order_id id, s64 volume);
DbOutcome db_update_ask_order_volume(DbState& db, ask_order_id id, s64 volume);
DbOutcome db_delete_bid_order(DbState& db, bid_order_id id);
DbOutcome db_delete_ask_order(DbState& db, ask_order_id id);

// Every row of the table, in the order the database returns them.
DbRead<std::vector<Cached_Bid_Order>> db_read_bid_order_cache(DbState& db);
DbRead<std::vector<Cached_Ask_Order>> db_read_ask_order_cache(DbState& db);

// The exchange's orders in id order, from the cache ("read.bid_orders ok
// rows=% cache=hit exchange_id=%", verbose) or from the table.
DbRead<std::vector<BidOrder>> db_read_bid_orders(DbState& db, block_id exchange);
DbRead<std::vector<AskOrder>> db_read_ask_orders(DbState& db, block_id exchange);

}  // namespace tamrik
