/*
 * Runs one limit order book per tradeable item for an exchange. Placing a bid or ask first
 * reserves the player's gold or goods. add_and_insert then puts the new order at the back of its
 * price level, and match trades it against the best opposite orders while their prices cross. Each
 * fill is settled in an asset batch, appended as a Transaction and journalled. Each side of a book
 * keeps a heap of price levels plus a price-to-level map that must name the same levels, and each
 * level holds a doubly linked first-come queue of orders and their summed volume. The Side traits
 * let one template body serve both bids and asks, and three atomic counters hand out the ids.
 */
#include "game/economy/order_books.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/apollo_time.h"
#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/heap.h"
#include "engine/lifetime.h"
#include "game/economy/exchange_assets.h"
#include "game/player.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
// Debug and sanitizer builds cross-check each indexed lookup against a linear walk; other builds
// skip the walk entirely.
constexpr bool CHECK_LOOKUPS_AGAINST_WALKS = true;
#else
constexpr bool CHECK_LOOKUPS_AGAINST_WALKS = false;
#endif

constexpr s64 MAX_S64 = std::numeric_limits<s64>::max();

// One counter per id kind, shared by every exchange and book, so within any one fill book the
// transaction ids rise in creation order.
std::atomic<u64> next_transaction_id{EXCHANGE_FIRST_ID};
std::atomic<u64> next_bid_order_id{EXCHANGE_FIRST_ID};
std::atomic<u64> next_ask_order_id{EXCHANGE_FIRST_ID};

// What differs between the two sides of a book.
template <typename O>
struct Side;

// Bid traits: the book's bidbook heap and bidlevels index, the exchange's bid_orders table, and
// AskOrder as the side an incoming bid is matched against.
template <>
struct Side<BidOrder> {
    using Level = BidLimitLevel;
    using Id = bid_order_id;
    using Opposite = AskOrder;
    static constexpr ORDER_TYPE type = ORDER_TYPE::BIDORDER;
    static Heap<Level*>& heap(OrderBook& book) { return book.bidbook; }
    static const Heap<Level*>& heap(const OrderBook& book) { return book.bidbook; }
    static std::unordered_map<s64, Level*>& levels(OrderBook& book) { return book.bidlevels; }
    static const std::unordered_map<s64, Level*>& levels(const OrderBook& book) { return book.bidlevels; }
    static std::unordered_map<Id, BidOrder*>& table(Exchange& exchange) { return exchange.bid_orders; }
    static Id allocate() { return allocate_bid_order_id(); }
};

// Ask traits, mirroring the bid ones: askbook, asklevels, ask_orders, and BidOrder as the opposite
// side.
template <>
struct Side<AskOrder> {
    using Level = AskLimitLevel;
    using Id = ask_order_id;
    using Opposite = BidOrder;
    static constexpr ORDER_TYPE type = ORDER_TYPE::ASKORDER;
    static Heap<Level*>& heap(OrderBook& book) { return book.askbook; }
    static const Heap<Level*>& heap(const OrderBook& book) { return book.askbook; }
    static std::unordered_map<s64, Level*>& levels(OrderBook& book) { return book.asklevels; }
    static const std::unordered_map<s64, Level*>& levels(const OrderBook& book) { return book.asklevels; }
    static std::unordered_map<Id, AskOrder*>& table(Exchange& exchange) { return exchange.ask_orders; }
    static Id allocate() { return allocate_ask_order_id(); }
};

// Id 0 is refused as no id by record_exchange_order_changed and find_exchange_transaction, so a
// counter left at 0 or wrapped past the u64 maximum is caught here rather than later.
u64 allocate_from(std::atomic<u64>& counter, const char* what) {
    const u64 id = counter.fetch_add(1, std::memory_order_relaxed);
    tamrik_assert(id > 0, "% id counter handed out 0", what);
    return id;
}

// The hash index answers in O(1); in checking builds a walk over the heap's tree must find the
// same level, or none, so an index out of step with its heap trips the assert.
template <typename O>
typename Side<O>::Level* find_level(OrderBook& book, s64 price) {
    auto& levels = Side<O>::levels(book);
    auto found = levels.find(price);
    typename Side<O>::Level* level = found == levels.end() ? nullptr : found->second;
    if constexpr (CHECK_LOOKUPS_AGAINST_WALKS) {
        typename Side<O>::Level* walked = nullptr;
        for (auto* candidate : Side<O>::heap(book).tree) {
            if (candidate->price == price) {
                walked = candidate;
                break;
            }
        }
        tamrik_assert(walked == level, "order book level index disagrees with its heap price=%", price);
    }
    return level;
}

// Appending at the tail keeps each price's queue in arrival order, which is the order best_of
// serves them in. next is cleared first because the order becomes the last in the queue.
template <typename O>
void link_at_tail(OrderBook& book, O* order) {
    using Level = typename Side<O>::Level;
    Level* level = find_level<O>(book, order->price);
    order->next = nullptr;
    if (level) {
        // The add writes the new sum straight into level->volume; for example 10 + 6 leaves 16.
        tamrik_assert(!__builtin_add_overflow(level->volume, order->volume, &level->volume),
                      "order book level volume overflow price=%", level->price);
        if (level->tail == nullptr) {
            tamrik_assert(level->head == nullptr, "order book level price=% has a head but no tail", level->price);
            level->head = order;
            order->previous = nullptr;
        } else {
            level->tail->next = order;
            order->previous = level->tail;
        }
        level->tail = order;
    } else {
        // A missing level is created holding only this order. It must enter both the heap and the
        // price index, or find_level and side_fault report a mismatch.
        level = new Level{};
        level->price = order->price;
        level->volume = order->volume;
        level->head = order;
        level->tail = order;
        order->previous = nullptr;
        tamrik_assert(heap_insert(Side<O>::heap(book), level), "order book level price=% already in its heap",
                      level->price);
        Side<O>::levels(book)[level->price] = level;
    }
    // Set in both branches; unlink, take_out and match reach the level's volume through it.
    order->limitlevel = level;
}

// Takes the order out of its level's queue wherever it stands; a level left
// without orders leaves its heap and is freed. The level's volume is the
// caller's.
template <typename O>
void unlink(OrderBook& book, O* order) {
    using Level = typename Side<O>::Level;
    // The order must be linked. limitlevel is cleared below, so a second unlink of the same order
    // trips this assert.
    Level* level = order->limitlevel;
    tamrik_assert(level != nullptr, "order % is in no level", order->id);
    if (order->previous) {
        order->previous->next = order->next;
    } else {
        level->head = order->next;
    }
    if (order->next) {
        order->next->previous = order->previous;
    } else {
        level->tail = order->previous;
    }
    order->previous = nullptr;
    order->next = nullptr;
    order->limitlevel = nullptr;
    if (level->head == nullptr) {
        tamrik_assert(heap_remove(Side<O>::heap(book), level), "order book level price=% missing from its heap",
                      level->price);
        Side<O>::levels(book).erase(level->price);
        delete level;
    }
}

// Null for a null book or an empty side; otherwise the oldest order at the best price, since a
// level in the heap always has a head.
template <typename O>
O* best_of(OrderBook* book) {
    if (!book) return nullptr;
    auto [level, ok] = heap_peek(Side<O>::heap(*book));
    if (!ok) return nullptr;
    tamrik_assert(level->head != nullptr, "order book level price=% in a heap has no head", level->price);
    return level->head;
}

// The order enters the id table before it is linked, so lookups by id find it from the start. No
// reservation and no journal entry happen here.
template <typename O>
O* add_and_insert(Exchange* exchange, ITEM_TYPE item_type, player_id owner, s64 price, s64 volume) {
    OrderBook* book = get_orderbook(exchange, item_type);
    if (!book) return nullptr;
    O* order = new O();
    order->id = Side<O>::allocate();
    order->owner_id = owner;
    order->item_type = item_type_from_id(static_cast<u8>(item_type));
    order->price = price;
    order->volume = volume;
    order->time = current_apollo_time();
    Side<O>::table(*exchange)[order->id] = order;
    link_at_tail(*book, order);
    return order;
}

// What a live order still holds reserved: gold for a bid, units for an ask.
Type reserved_class(const BidOrder*) { return class_type<Gold>(); }
Type reserved_class(const AskOrder* order) { return order->item_type; }
// price x volume was tested at placement and fills only lower it; an order
// read back from a row that breaks it asks for more than can be held.
s64 reserved_amount(const BidOrder* order) {
    // For price 3 and volume 4 this gives 12; an overflowing product saturates to MAX_S64.
    s64 amount = 0;
    return __builtin_mul_overflow(order->price, order->volume, &amount) ? MAX_S64 : amount;
}
s64 reserved_amount(const AskOrder* order) { return order->volume; }

template <typename O>
void record_order(Exchange* exchange, O* order, CommittedWorldOperation operation) {
    // Only the raw id value is passed; id 0 would be refused there.
    record_exchange_order_changed(exchange, Side<O>::type, order->id.value, operation);
}

// An order whose volume reached 0 leaves the book.
template <typename O>
void remove_emptied(Exchange* exchange, OrderBook& book, O* order) {
    // No volume is subtracted: match already took the fill off the level, so the level's volume no
    // longer counts this order.
    unlink(book, order);
    order->removed = true;
    record_order(exchange, order, CommittedWorldOperation::DESTROY);
}

// Release comes first, so a refusal leaves the order untouched in its book. The volume leaves the
// level before unlink, because unlink deletes a level whose queue empties. For example, a level of
// 10 holding orders of 4 and 6 keeps 6 after the first is taken out.
template <typename O>
bool take_out(Exchange* exchange, OrderBook& book, O* order) {
    if (!release_exchange_asset(exchange, order->owner_id, reserved_class(order), reserved_amount(order))) return false;
    order->limitlevel->volume -= order->volume;
    unlink(book, order);
    order->removed = true;
    record_order(exchange, order, CommittedWorldOperation::DESTROY);
    return true;
}

template <typename O>
void withdraw_after_failed_settlement(Exchange* exchange, OrderBook& book, O* order) {
    // When the release is refused, CREATE is recorded here because match returns before its own
    // final CREATE, and the kept remainder still needs journalling.
    if (take_out(exchange, book, order)) return;
    log_error(LOG_TOPIC_ITEMS, "Exchange order kept after a failed settlement exchange=% order=%", exchange->id,
              order->id);
    record_order(exchange, order, CommittedWorldOperation::CREATE);
}

// Both overloads ask whether the bid price is at or above the ask price, so match can call
// crosses(live, best) whichever side is incoming.
bool crosses(const BidOrder* incoming, const AskOrder* resting) { return incoming->price >= resting->price; }
bool crosses(const AskOrder* incoming, const BidOrder* resting) { return resting->price >= incoming->price; }

template <typename In>
bool match(Exchange* exchange, In* incoming) {
    using Opp = typename Side<In>::Opposite;
    if (!exchange || !incoming) return false;
    OrderBook* book = get_orderbook(exchange, item_type_of(incoming->item_type));
    if (!book) return false;
    // With no opposite orders there is nothing to trade, and the incoming order is only journalled
    // as created.
    if (Side<Opp>::heap(*book).tree.empty()) {
        record_order(exchange, incoming, CommittedWorldOperation::CREATE);
        return true;
    }
    In* live = incoming;
    Opp* best = best_of<Opp>(book);
    // live turns null once the incoming order empties; best turns null once the opposite side
    // empties.
    while (live && best && live->volume > 0 && best->volume > 0 && crosses(live, best)) {
        BidOrder* bid;
        AskOrder* ask;
        if constexpr (std::is_same_v<In, BidOrder>) {
            bid = live;
            ask = best;
        } else {
            bid = best;
            ask = live;
        }
        // Trades run at the resting order's price. Example: a bid of 10 for 5 against asks of 8
        // for 3 and 9 for 4 fills 3 at 8 (30 gold consumed, 24 paid, 6 refunded), then 2 at 9. The
        // bid empties and leaves, and the ask at 9 keeps 2 and is journalled as updated.
        const s64 trade_price = best->price;
        const s64 fill = std::min(live->volume, best->volume);
        if (!settle_exchange_fill(exchange, book->item_type, bid->owner_id, ask->owner_id, bid->price, trade_price,
                                  fill)) {
            log_error(LOG_TOPIC_ITEMS, "Exchange settlement failed exchange=% bid=% ask=%", exchange->id, bid->id,
                      ask->id);
            // On failure that fill changes nothing, and fills made earlier in this loop stand.
            withdraw_after_failed_settlement(exchange, *book, live);
            return false;
        }
        live->volume -= fill;
        best->volume -= fill;
        // Both levels drop by the fill here, so the later remove_emptied calls need not adjust
        // them.
        live->limitlevel->volume -= fill;
        best->limitlevel->volume -= fill;
        tamrik_assert(live->volume >= 0 && best->volume >= 0, "exchange order volume below zero after a fill bid=% ask=%",
                      bid->id, ask->id);
        insert_and_add_transaction(book, trade_price, fill, exchange, book->item_type, bid->owner_id, ask->owner_id);
        // The bid is handled first: the incoming one for a bid, the resting
        // one for an ask.
        auto settle_incoming = [&] {
            if (live->volume == 0) {
                remove_emptied(exchange, *book, live);
                live = nullptr;
            }
        };
        auto settle_resting = [&] {
            if (best->volume > 0) {
                record_order(exchange, best, CommittedWorldOperation::UPDATE);
            } else {
                remove_emptied(exchange, *book, best);
            }
        };
        if constexpr (std::is_same_v<In, BidOrder>) {
            settle_incoming();
            settle_resting();
        } else {
            settle_resting();
            settle_incoming();
        }
        // best is re-read after each fill because an emptied best was unlinked, possibly with its
        // level deleted. If best kept volume, live must have emptied, and the loop ends.
        best = best_of<Opp>(book);
    }
    if (live) record_order(exchange, live, CommittedWorldOperation::CREATE);
    return true;
}

template <typename O>
EXCHANGE_ACTION_RESULT place(Exchange* exchange, player_id player, Type item_class, s64 price, s64 volume) {
    constexpr bool is_bid = std::is_same_v<O, BidOrder>;
    // The checks run in this order, so the first one broken decides nothing else is looked at.
    if (!exchange || !get_player(player) || !exchange_item_is_tradeable(item_class) || price < 1 || volume < 1) {
        return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    }
    // Bids reserve price x volume gold, and this bound keeps the product within s64; for volume 2,
    // prices up to MAX_S64 / 2 pass. Asks reserve only units, so they have no product to bound.
    if (is_bid && price > MAX_S64 / volume) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    ExchangeAssetBatch reservation(exchange);
    // Only the reserve of the matching side is evaluated, so price * volume is never computed for
    // an ask.
    const bool reserved = is_bid ? reservation.reserve(player, class_type<Gold>(), price * volume)
                                 : reservation.reserve(player, item_class, volume);
    if (!reserved) {
        reservation.rollback();
        return is_bid ? EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
    }
    O* order = add_and_insert<O>(exchange, item_type_of(item_class), player, price, volume);
    if (!order) {
        reservation.rollback();
        return EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE;
    }
    // The reservation is committed before matching so the fills can consume the order's reserved
    // assets.
    reservation.commit();
    // A false from match leaves the order placed and earlier fills standing; only the answer
    // becomes INTERNAL_FAILURE.
    return match(exchange, order) ? EXCHANGE_ACTION_RESULT::OK : EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE;
}

template <typename O>
bool cancel(Exchange* exchange, O* order) {
    // A removed order is refused, so one order's reservation is never released twice.
    if (!exchange || !order || order->removed) return false;
    OrderBook* book = get_orderbook(exchange, item_type_of(order->item_type));
    if (!book) return false;
    if (take_out(exchange, *book, order)) return true;
    log_error(LOG_TOPIC_ITEMS, "Exchange cancel could not release exchange=% order=%", exchange->id, order->id);
    return false;
}

template <typename O>
EXCHANGE_ACTION_RESULT cancel_request(Exchange* exchange, player_id player, u64 order_id) {
    auto& table = Side<O>::table(*exchange);
    // The raw id is wrapped in the side's id type for the table lookup.
    auto found = table.find(typename Side<O>::Id{order_id});
    if (found == table.end()) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    O* order = found->second;
    // Only the owner's live order may be cancelled; anything else answers INVALID_REQUEST before
    // anything changes.
    if (order->removed || order->owner_id != player) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    return cancel(exchange, order) ? EXCHANGE_ACTION_RESULT::OK : EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE;
}

template <typename O>
void free_side(OrderBook& book) {
    // Only the levels are deleted here; the orders are freed through the exchange's tables by
    // clear_exchange_market.
    for (auto* level : Side<O>::heap(book).tree) delete level;
    Side<O>::heap(book).tree.clear();
    Side<O>::levels(book).clear();
}

template <typename O>
std::string side_fault(const OrderBook& book) {
    const auto& heap = Side<O>::heap(book);
    const auto& levels = Side<O>::levels(book);
    if (levels.size() != heap.tree.size()) {
        return sprint("% levels indexed, % in the heap", levels.size(), heap.tree.size());
    }
    for (std::size_t i = 0; i < heap.tree.size(); ++i) {
        const auto* level = heap.tree[i];
        if (level->heap_index != i) return sprint("level price=% thinks it sits at %, not %", level->price, level->heap_index, i);
        // The parent of slot i is at (i - 1) / 2; for i = 5 that is 2. A child that heap.before
        // places ahead of its parent breaks the heap order.
        if (i > 0 && heap.before(heap.tree[i], heap.tree[(i - 1) / 2])) return sprint("heap order broken at %", i);
        auto indexed = levels.find(level->price);
        if (indexed == levels.end() || indexed->second != level) return sprint("level price=% not indexed", level->price);
        if (!level->head || !level->tail) return sprint("level price=% has no head or tail", level->price);
        s64 sum = 0;
        const O* previous = nullptr;
        for (const O* order = level->head; order; order = order->next) {
            if (order->previous != previous) return sprint("order % links back wrongly", order->id);
            if (order->limitlevel != level) return sprint("order % names another level", order->id);
            if (order->price != level->price) return sprint("order % of price % in level %", order->id, order->price, level->price);
            // Removed or emptied orders must already be unlinked, because remove_emptied and
            // take_out unlink them.
            if (order->removed || order->volume < 1) return sprint("order % in level % is not live", order->id, level->price);
            sum += order->volume;
            previous = order;
        }
        if (previous != level->tail) return sprint("level price=% tail is not its last order", level->price);
        if (sum != level->volume) return sprint("level price=% volume % but its orders hold %", level->price, level->volume, sum);
    }
    return "";
}

}  // namespace

// ---- records ----

bool exchange_item_is_tradeable(Type item_class) {
    // A linear scan is enough, since the list has eight entries.
    const ITEM_TYPE code = item_type_of(item_class);
    return std::find(EXCHANGE_TRADEABLE_ITEM_TYPES.begin(), EXCHANGE_TRADEABLE_ITEM_TYPES.end(), code) !=
           EXCHANGE_TRADEABLE_ITEM_TYPES.end();
}

OrderBook* order_book_for_item_type(OrderBookSet* books, ITEM_TYPE item_type) {
    if (!books) return nullptr;
    // Each tradeable item maps to its fixed member of the book set; any other item has no book.
    switch (item_type) {
        case ITEM_TYPE::BERRY: return &books->berry;
        case ITEM_TYPE::ITEMBED: return &books->itembed;
        case ITEM_TYPE::ITEMWHEAT: return &books->itemwheat;
        case ITEM_TYPE::LOG: return &books->log;
        case ITEM_TYPE::IRONOREITEM: return &books->ironoreitem;
        case ITEM_TYPE::RAWMEAT: return &books->rawmeat;
        case ITEM_TYPE::BREAD: return &books->bread;
        case ITEM_TYPE::FLOUR: return &books->flour;
        default: return nullptr;
    }
}

OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE item_type) {
    return exchange ? order_book_for_item_type(&exchange->books, item_type) : nullptr;
}

BidOrder* get_bid_order(Exchange* exchange, bid_order_id id) {
    if (!exchange) return nullptr;
    auto found = exchange->bid_orders.find(id);
    return found == exchange->bid_orders.end() ? nullptr : found->second;
}

AskOrder* get_ask_order(Exchange* exchange, ask_order_id id) {
    if (!exchange) return nullptr;
    auto found = exchange->ask_orders.find(id);
    return found == exchange->ask_orders.end() ? nullptr : found->second;
}

Transaction* find_exchange_transaction(Exchange* exchange, transaction_id id) {
    // Id 0 is never handed out, so it is answered null at once.
    if (!exchange || id.value == 0) return nullptr;
    Transaction* found = nullptr;
    for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        std::vector<Transaction>& fills = get_orderbook(exchange, item)->fillbook;
        // lower_bound relies on each fill book being in ascending id order, which
        // insert_and_add_transaction asserts on every append. Books are searched in the
        // tradeable-items order, and the first hit wins.
        auto at = std::lower_bound(fills.begin(), fills.end(), id,
                                   [](const Transaction& t, transaction_id wanted) { return t.id < wanted; });
        if (at != fills.end() && at->id == id) {
            found = &*at;
            break;
        }
    }
    if constexpr (CHECK_LOOKUPS_AGAINST_WALKS) {
        Transaction* walked = nullptr;
        for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
            for (Transaction& t : get_orderbook(exchange, item)->fillbook) {
                // The walk keeps its first match, in the same book order as the search, so the two
                // agree whenever the ids are in order.
                if (t.id == id && !walked) walked = &t;
            }
        }
        tamrik_assert(walked == found, "exchange fill book out of id order exchange=% transaction=%", exchange->id, id);
    }
    return found;
}

// ---- id counters ----

transaction_id allocate_transaction_id() { return transaction_id{allocate_from(next_transaction_id, "transaction")}; }
bid_order_id allocate_bid_order_id() { return bid_order_id{allocate_from(next_bid_order_id, "bid order")}; }
ask_order_id allocate_ask_order_id() { return ask_order_id{allocate_from(next_ask_order_id, "ask order")}; }

std::atomic<u64>& transaction_id_counter() { return next_transaction_id; }
std::atomic<u64>& bid_order_id_counter() { return next_bid_order_id; }
std::atomic<u64>& ask_order_id_counter() { return next_ask_order_id; }

void reset_exchange_id_counters() {
    next_transaction_id.store(EXCHANGE_FIRST_ID, std::memory_order_relaxed);
    next_bid_order_id.store(EXCHANGE_FIRST_ID, std::memory_order_relaxed);
    next_ask_order_id.store(EXCHANGE_FIRST_ID, std::memory_order_relaxed);
}
// Registers the counter reset with the world lifetime, ordered LIFETIME_ORDER_LAST.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_LAST, reset_exchange_id_counters);

// ---- requests ----

EXCHANGE_ACTION_RESULT exchange_place_bid(Exchange* exchange, player_id player, Type item_class, s64 price,
                                          s64 volume) {
    return place<BidOrder>(exchange, player, item_class, price, volume);
}

EXCHANGE_ACTION_RESULT exchange_place_ask(Exchange* exchange, player_id player, Type item_class, s64 price,
                                          s64 volume) {
    return place<AskOrder>(exchange, player, item_class, price, volume);
}

EXCHANGE_ACTION_RESULT exchange_cancel_order(Exchange* exchange, player_id player, ORDER_TYPE order_type,
                                             u64 order_id) {
    // The exchange is checked here because cancel_request reads its table without a null test.
    if (!exchange || !get_player(player)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    switch (order_type) {
        case ORDER_TYPE::BIDORDER: return cancel_request<BidOrder>(exchange, player, order_id);
        case ORDER_TYPE::ASKORDER: return cancel_request<AskOrder>(exchange, player, order_id);
        default: return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    }
}

// ---- the steps ----

BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE item_type, player_id owner, s64 price, s64 volume) {
    return add_and_insert<BidOrder>(exchange, item_type, owner, price, volume);
}

AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE item_type, player_id owner, s64 price, s64 volume) {
    return add_and_insert<AskOrder>(exchange, item_type, owner, price, volume);
}

bool match_and_update(Exchange* exchange, BidOrder* incoming) { return match(exchange, incoming); }
bool match_and_update(Exchange* exchange, AskOrder* incoming) { return match(exchange, incoming); }

bool settle_exchange_fill(Exchange* exchange, Type item_class, player_id buyer, player_id seller, s64 bid_price,
                          s64 trade_price, s64 fill) {
    if (!exchange) return false;
    // The products are taken in 128 bits so they cannot overflow, then checked against the s64
    // range. For example, a bid of 10 filled 3 at 8 gives a cost of 30, proceeds of 24 and a
    // refund of 6.
    const s128 cost = static_cast<s128>(bid_price) * fill;
    const s128 proceeds = static_cast<s128>(trade_price) * fill;
    if (cost > MAX_S64 || proceeds > MAX_S64 || cost < 0 || proceeds < 0) return false;
    const Type gold = class_type<Gold>();
    ExchangeAssetBatch batch(exchange);
    // The chain stops at the first refused step. The rollback then undoes every earlier consume
    // and credit of the batch, so a fill moves either all of its assets or none.
    const bool settled = batch.consume(buyer, gold, static_cast<s64>(cost)) && batch.consume(seller, item_class, fill) &&
                         batch.credit(seller, gold, static_cast<s64>(proceeds)) &&
                         batch.credit(buyer, gold, static_cast<s64>(cost - proceeds)) &&
                         batch.credit(buyer, item_class, fill);
    if (!settled) {
        batch.rollback();
        return false;
    }
    batch.commit();
    return true;
}

Transaction* insert_and_add_transaction(OrderBook* book, s64 price, s64 volume, Exchange* exchange, Type item_class,
                                        player_id buyer, player_id seller) {
    if (!book) return nullptr;
    Transaction transaction;
    transaction.id = allocate_transaction_id();
    transaction.buyer_id = buyer;
    transaction.seller_id = seller;
    transaction.item_type = item_class;
    transaction.price = price;
    transaction.volume = volume;
    transaction.time = current_apollo_time();
    transaction.game_created = current_game_seconds();
    // Appends must keep ids ascending, or find_exchange_transaction's halving search would miss
    // entries.
    tamrik_assert(book->fillbook.empty() || book->fillbook.back().id < transaction.id,
                  "exchange fill book out of id order transaction=%", transaction.id);
    book->fillbook.push_back(transaction);
    // push_back may reallocate, so this pointer stays valid only until the fill book next grows.
    Transaction* appended = &book->fillbook.back();
    record_exchange_transaction_created(exchange, appended);
    return appended;
}

bool cancel_bid_order(Exchange* exchange, BidOrder* order) { return cancel(exchange, order); }
bool cancel_ask_order(Exchange* exchange, AskOrder* order) { return cancel(exchange, order); }

BidOrder* get_best_bid(OrderBook* book) { return best_of<BidOrder>(book); }
AskOrder* get_best_ask(OrderBook* book) { return best_of<AskOrder>(book); }

bool record_exchange_order_changed(Exchange* exchange, ORDER_TYPE order_type, u64 id,
                                   CommittedWorldOperation operation) {
    // Id 0 and operation NONE journal nothing and answer false.
    if (!exchange || id == 0 || operation == CommittedWorldOperation::NONE) return false;
    switch (order_type) {
        case ORDER_TYPE::BIDORDER:
            return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_BID_ORDER, id, operation);
        case ORDER_TYPE::ASKORDER:
            return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASK_ORDER, id, operation);
        default: return false;
    }
}

bool record_exchange_transaction_created(Exchange* exchange, const Transaction* transaction) {
    if (!exchange || !transaction) return false;
    return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_TRANSACTION,
                                            transaction->id.value, CommittedWorldOperation::CREATE);
}

// ---- levels ----

void link_bid_order_at_tail(OrderBook* book, BidOrder* order) { link_at_tail(*book, order); }
void link_ask_order_at_tail(OrderBook* book, AskOrder* order) { link_at_tail(*book, order); }
BidLimitLevel* find_bid_level(OrderBook* book, s64 price) { return find_level<BidOrder>(*book, price); }
AskLimitLevel* find_ask_level(OrderBook* book, s64 price) { return find_level<AskOrder>(*book, price); }

void clear_exchange_market(Exchange* exchange) {
    if (!exchange) return;
    // Orders are freed through the tables; free_side then frees the levels, which never delete
    // orders themselves.
    for (auto& [id, order] : exchange->bid_orders) delete order;
    for (auto& [id, order] : exchange->ask_orders) delete order;
    exchange->bid_orders.clear();
    exchange->ask_orders.clear();
    for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        OrderBook* book = get_orderbook(exchange, item);
        free_side<BidOrder>(*book);
        free_side<AskOrder>(*book);
        book->fillbook.clear();
        // shrink_to_fit returns the fill books' capacity, not just their contents.
        book->fillbook.shrink_to_fit();
    }
}

// ---- checks ----

std::string order_book_fault(const OrderBook& book) {
    // Bids are checked before asks, and the prefix names the side that failed.
    std::string fault = side_fault<BidOrder>(book);
    if (!fault.empty()) return "bids: " + fault;
    fault = side_fault<AskOrder>(book);
    if (!fault.empty()) return "asks: " + fault;
    return "";
}

bool order_book_crossed(const OrderBook& book) {
    // Only the top level of each heap is read, so this is O(1) per side.
    auto [bid, has_bid] = heap_peek(book.bidbook);
    auto [ask, has_ask] = heap_peek(book.askbook);
    return has_bid && has_ask && bid->price >= ask->price;
}

}  // namespace tamrik
