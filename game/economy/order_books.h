// Order books and matching: every exchange keeps one limit order book per
// tradeable item, gold being the money. A bid (buy) or an ask (sell) reserves
// its gold or its goods among the player's assets at the exchange
// (exchange_assets.h), joins its book at the back of the queue of its price,
// and is matched against the other side at the resting order's price; each
// fill is settled at once and recorded as a Transaction in the book's fill
// book. Every order and transaction change is journalled with the exchange's
// block id as scope for the projections.
//
// Records (generated from the class descriptions): the Exchange block owns
// its orders (`bid_orders`, `ask_orders`: id -> order, live or flagged
// `removed`) and its eight books (`books`); a book owns its price levels (in
// its two heaps) and its transactions (`fillbook`, creation order). An order
// links into its level's queue (`limitlevel`, `previous`, `next`). A removed
// order stays in its table, out of every level, until its removal has been
// projected and persisted (remove_projected_exchange_order frees it).
//
// Index: each book also maps every price to its level (`bidlevels`,
// `asklevels`), and each level knows its place in its heap, so finding,
// adding and dropping a level costs O(log levels); the best level is the top
// of its heap. Builds with assertions compare each price lookup with a walk
// over the side's levels.
//
// Decided behaviour beyond the plain rules:
// - A settlement is all or nothing (exchange_assets.h). When one fails, that
//   fill changes nothing, the error line "Exchange settlement failed
//   exchange=% bid=% ask=%" is logged, the incoming order's remainder leaves
//   the book with its reservation released (a DESTROY), earlier fills stand,
//   and the placement answers INTERNAL_FAILURE. Should even that release be
//   refused, the remainder stays in the book as a live order (CREATE) with
//   the error line "Exchange order kept after a failed settlement
//   exchange=% order=%": its reservation stays backed, and its owner may
//   cancel it later.
// - A cancel whose release is refused changes nothing, logs "Exchange cancel
//   could not release exchange=% order=%" and answers INTERNAL_FAILURE.
// - Order and transaction `time`: the wall clock as Apollo_Time.
//
// Threads: main thread only (the command phase, the restore at hydration,
// the persistence flush), while the chunk-group threads wait at their
// barrier. The id counters are atomic; the persistence layer takes ids too.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "engine/types.h"
#include "game/changes/journal.h"
#include "game/object/object.h"

namespace tamrik {

// ---- records ----

// The tradeable items in the order every walk over an exchange's books uses.
inline constexpr std::array<ITEM_TYPE, 8> EXCHANGE_TRADEABLE_ITEM_TYPES = {
    ITEM_TYPE::BERRY,       ITEM_TYPE::ITEMBED, ITEM_TYPE::ITEMWHEAT, ITEM_TYPE::LOG,
    ITEM_TYPE::IRONOREITEM, ITEM_TYPE::RAWMEAT, ITEM_TYPE::BREAD,     ITEM_TYPE::FLOUR};

bool exchange_item_is_tradeable(Type item_class);
// The book of a tradeable item; null for any other value (GOLD, AXE,
// PICKAXE, NONE, ...).
OrderBook* order_book_for_item_type(OrderBookSet* books, ITEM_TYPE item_type);
OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE item_type);
// Table lookups; removed orders too. Null for a missing exchange or id.
BidOrder* get_bid_order(Exchange* exchange, bid_order_id id);
AskOrder* get_ask_order(Exchange* exchange, ask_order_id id);
// The transaction with the id in any of the exchange's fill books; null when
// none. A fill book is in id order (its transactions are appended as they are
// made, and stored ones come back in id order), so each book is searched by
// halving; builds with assertions compare with a walk.
Transaction* find_exchange_transaction(Exchange* exchange, transaction_id id);

// ---- id counters ----

// The value before an atomic add of 1; always above 0 (asserted).
transaction_id allocate_transaction_id();
bid_order_id allocate_bid_order_id();
ask_order_id allocate_ask_order_id();
// The counters themselves (the start-up raises them above the stored ids).
std::atomic<u64>& transaction_id_counter();
std::atomic<u64>& bid_order_id_counter();
std::atomic<u64>& ask_order_id_counter();
// The first id every counter hands out.
inline constexpr u64 EXCHANGE_FIRST_ID = 1;
// Every counter back to its first id (the world's lifetime).
void reset_exchange_id_counters();

// ---- requests ----

// Places a bid (or an ask) and matches it. INVALID_REQUEST unless, in this
// order: the exchange is given, the player exists, the item is tradeable,
// price >= 1, volume >= 1, and (bids) price <= the s64 maximum / volume.
// INSUFFICIENT_GOLD (INSUFFICIENT_ITEMS) when price x volume gold (volume
// units) cannot be reserved; INTERNAL_FAILURE when a settlement failed (see
// the header comment); else OK.
EXCHANGE_ACTION_RESULT exchange_place_bid(Exchange* exchange, player_id player, Type item_class, s64 price,
                                          s64 volume);
EXCHANGE_ACTION_RESULT exchange_place_ask(Exchange* exchange, player_id player, Type item_class, s64 price,
                                          s64 volume);
// Cancels one's own live order: OK after its reservation was released;
// INVALID_REQUEST for a missing exchange or player, an unknown, removed or
// foreign order, or another order type; INTERNAL_FAILURE when the release was
// refused (nothing changed).
EXCHANGE_ACTION_RESULT exchange_cancel_order(Exchange* exchange, player_id player, ORDER_TYPE order_type,
                                             u64 order_id);

// ---- the steps ----

// A new order (id from its counter, time now) in the exchange's table and at
// the back of its price's queue; no reservation, no matching, nothing
// recorded. Null for a missing exchange or an item without a book.
BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE item_type, player_id owner, s64 price, s64 volume);
AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE item_type, player_id owner, s64 price, s64 volume);

// Matches one incoming order against the other side and records what
// happened to both (see the header comment). False when a settlement failed.
bool match_and_update(Exchange* exchange, BidOrder* incoming);
bool match_and_update(Exchange* exchange, AskOrder* incoming);

// Moves the assets of one fill, all or nothing: cost = bid price x fill
// reserved gold of the buyer and fill reserved units of the seller are
// consumed; the seller is credited trade price x fill gold, the buyer
// cost - proceeds gold and fill units, all free. False, nothing changed,
// when any part cannot be done.
bool settle_exchange_fill(Exchange* exchange, Type item_class, player_id buyer, player_id seller, s64 bid_price,
                          s64 trade_price, s64 fill);

// Appends a Transaction (new id, time now, game_created = the world clock's
// game seconds) to the book's fill book and records its creation; the
// appended element, valid until the fill book next grows.
Transaction* insert_and_add_transaction(OrderBook* book, s64 price, s64 volume, Exchange* exchange, Type item_class,
                                        player_id buyer, player_id seller);

// Takes a live order out of its book: its remaining reservation released,
// its volume out of its level, unlinked (an emptied level leaves its heap and
// is freed), `removed` set, a DESTROY recorded; the order keeps its
// remaining volume. False, nothing changed, when the release is refused.
bool cancel_bid_order(Exchange* exchange, BidOrder* order);
bool cancel_ask_order(Exchange* exchange, AskOrder* order);

// The head of the top level of a side; null when the side is empty.
BidOrder* get_best_bid(OrderBook* book);
AskOrder* get_best_ask(OrderBook* book);

// Journal an order change (EXCHANGE_BID_ORDER for BIDORDER, EXCHANGE_ASK_ORDER
// for ASKORDER) or a new transaction; false for a missing exchange or
// transaction, id 0, operation NONE or another order type.
bool record_exchange_order_changed(Exchange* exchange, ORDER_TYPE order_type, u64 id,
                                   CommittedWorldOperation operation);
bool record_exchange_transaction_created(Exchange* exchange, const Transaction* transaction);

// ---- levels (the restore re-enters stored orders this way) ----

// Appends the order to the queue of its price on its side, making the level
// when there is none, and sets its links; the order's volume joins the
// level's. The order must not be linked anywhere.
void link_bid_order_at_tail(OrderBook* book, BidOrder* order);
void link_ask_order_at_tail(OrderBook* book, AskOrder* order);
// The level of a price, or null.
BidLimitLevel* find_bid_level(OrderBook* book, s64 price);
AskLimitLevel* find_ask_level(OrderBook* book, s64 price);

// Frees every order of both tables and every level of every book, and
// empties the tables, heaps, level indices and fill books.
void clear_exchange_market(Exchange* exchange);

// ---- checks ----

// "" when the book holds together: heap order and positions, the price index
// names exactly the heap's levels, each level's queue is linked both ways,
// its orders are live, of its price and link back to it, and its volume is
// their sum. Otherwise the first fault. Any thread that owns the book.
std::string order_book_fault(const OrderBook& book);
// A bid level at or above the lowest ask level.
bool order_book_crossed(const OrderBook& book);

}  // namespace tamrik
