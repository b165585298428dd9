/*
 * Carries committed exchange changes outside the market (economy mirror, persistence marks, player
 * messages) and puts stored orders and fills back into an exchange when its chunk is read.
 * Projected gives bid and ask sides one shape for project_order and add_persisted. Every output
 * goes through the function pointers of the one ExchangeProjectionOutputs from
 * exchange_projection_outputs, and each call is skipped when its pointer is null. An order destroy
 * either hands the row to the persistence flush for deletion or frees the order at once; creates
 * and updates mark it dirty for the next frame flush.
 */
#include "server/adapters/economy/exchange_projections.h"

#include <vector>

#include "engine/definitions.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/order_books.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/player_sessions.h"
#include "server/database/order_records.h"
#include "server/database/transaction_records.h"

namespace tamrik {

namespace {

// What differs between the two sides.
template <typename O>
struct Projected;

// state() and mark_saved pass true with the exchange, so a missing state is created; mark_saved
// dereferences the result on that basis.
template <>
struct Projected<BidOrder> {
    using Id = bid_order_id;
    static constexpr bool is_bid = true;
    static constexpr ORDER_TYPE type = ORDER_TYPE::BIDORDER;
    static constexpr std::string_view name = "bid order";
    static BidOrder* find(Exchange* exchange, Id id) { return get_bid_order(exchange, id); }
    static BidOrderPersistenceState* state(Id id, block_id exchange) {
        return bid_order_persistence_state(id, exchange, true);
    }
    static void mark_dirty(Id id, block_id exchange) { bid_order_persistence_mark_dirty(id, exchange); }
    static void request_delete(Id id) { bid_order_persistence_request_delete(id); }
    static void remove_state(Id id) { remove_bid_order_persistence_state(id); }
    static void send_create(const Exchange& exchange, const BidOrder& order, player_id player) {
        if (auto send = exchange_projection_outputs().send_init_bid_order) send(exchange.pos, exchange.id, order, player);
    }
    static void send_update(const Exchange& exchange, const BidOrder& order, player_id player) {
        if (auto send = exchange_projection_outputs().send_update_bid_order) send(order, exchange.pos, exchange.id, player);
    }
    // Takes no player: one destroy message, not one per subscriber.
    static void send_destroy(const Exchange& exchange, const BidOrder& order) {
        if (auto send = exchange_projection_outputs().send_destroy_bid_order) send(order, exchange.pos, exchange.id);
    }
    static std::unordered_map<Id, BidOrder*>& table(Exchange& exchange) { return exchange.bid_orders; }
    // Restored orders join the back of their price's queue.
    static void link(OrderBook* book, BidOrder* order) { link_bid_order_at_tail(book, order); }
    static void mark_saved(Id id, block_id exchange) { bid_order_persistence_state(id, exchange, true)->saved = true; }
};

template <>
struct Projected<AskOrder> {
    using Id = ask_order_id;
    static constexpr bool is_bid = false;
    static constexpr ORDER_TYPE type = ORDER_TYPE::ASKORDER;
    static constexpr std::string_view name = "ask order";
    static AskOrder* find(Exchange* exchange, Id id) { return get_ask_order(exchange, id); }
    static AskOrderPersistenceState* state(Id id, block_id exchange) {
        return ask_order_persistence_state(id, exchange, true);
    }
    static void mark_dirty(Id id, block_id exchange) { ask_order_persistence_mark_dirty(id, exchange); }
    static void request_delete(Id id) { ask_order_persistence_request_delete(id); }
    static void remove_state(Id id) { remove_ask_order_persistence_state(id); }
    static void send_create(const Exchange& exchange, const AskOrder& order, player_id player) {
        if (auto send = exchange_projection_outputs().send_init_ask_order) send(exchange.pos, exchange.id, order, player);
    }
    static void send_update(const Exchange& exchange, const AskOrder& order, player_id player) {
        if (auto send = exchange_projection_outputs().send_update_ask_order) send(order, exchange.pos, exchange.id, player);
    }
    static void send_destroy(const Exchange& exchange, const AskOrder& order) {
        if (auto send = exchange_projection_outputs().send_destroy_ask_order) send(order, exchange.pos, exchange.id);
    }
    static std::unordered_map<Id, AskOrder*>& table(Exchange& exchange) { return exchange.ask_orders; }
    static void link(OrderBook* book, AskOrder* order) { link_ask_order_at_tail(book, order); }
    static void mark_saved(Id id, block_id exchange) { ask_order_persistence_state(id, exchange, true)->saved = true; }
};

// Deleting a saved row needs a database in service (connected, or lost and
// being made again: its writes wait and go out after the reconnect).
bool database_in_service() {
    const DbState* db = persistence_bound_db();
    return db != nullptr && db_in_service(*db);
}

// Returns false only when the order is not in the exchange.
template <typename O>
bool project_order(Exchange* exchange, const CommittedWorldChange& change) {
    using P = Projected<O>;
    const typename P::Id id{change.id};
    O* order = P::find(exchange, id);
    if (!order) return false;
    // Fetched (and created if absent) before the branch, so both paths can read or change it.
    auto* state = P::state(id, exchange->id);
    const ExchangeProjectionOutputs& outputs = exchange_projection_outputs();
    // The quote leaves the economy and the destroy goes out before the order can be freed below,
    // while it still exists.
    if (change.operation == CommittedWorldOperation::DESTROY) {
        if (outputs.remove_quote) outputs.remove_quote(exchange->id, change.id, P::is_bid);
        P::send_destroy(*exchange, *order);
        // Deferred path: the order stays in the exchange until the flush's delete succeeds and
        // apply_drops frees it. Otherwise (never saved, or no database in service) nothing waits
        // for the flush.
        if (database_in_service() && state->saved) {
            P::request_delete(id);
        } else {
            P::remove_state(id);
            remove_projected_exchange_order(exchange, P::type, change.id);
        }
        return true;
    }
    // The quote carries the order's current price and volume.
    if (outputs.project_quote) {
        outputs.project_quote(EconomyQuote{exchange->id, change.id, order->owner_id, order->item_type, order->price,
                                           order->volume, P::is_bid});
    }
    // Marked even when nobody is subscribed, so the write never depends on listeners.
    P::mark_dirty(id, exchange->id);
    if (const std::vector<player_id>* subscribers = server_exchange_subscribers(exchange->id)) {
        for (player_id player : *subscribers) {
            // Only CREATE and UPDATE send; any other operation still projects the quote and marks
            // the order dirty.
            if (change.operation == CommittedWorldOperation::CREATE) {
                P::send_create(*exchange, *order, player);
            } else if (change.operation == CommittedWorldOperation::UPDATE) {
                P::send_update(*exchange, *order, player);
            }
        }
    }
    return true;
}

// Always returns true, also when the player holds nothing here.
bool project_assets(Exchange* exchange, player_id player) {
    thread_local std::vector<item_id> stacks;
    // The used-up stacks too: the economy drops their holdings.
    exchange_player_all_stacks(exchange, player, true, stacks);
    const ExchangeProjectionOutputs& outputs = exchange_projection_outputs();
    for (item_id id : stacks) {
        // true above includes used-up stacks, so the economy mirror also sees holdings that
        // dropped to nothing.
        ItemStack* stack = get_item_raw(id);
        if (outputs.project_holding) outputs.project_holding(stack);
        // Destroyed stacks are mirrored but not queued for persistence.
        if (!has_flag(stack->state, ITEM_STATE::DESTROYED)) item_mark_persist_dirty(stack);
    }
    // Sent even when no stack is left, so the client's list empties.
    send_exchange_items_snapshot(exchange, player);
    return true;
}

void log_skipped(std::string_view what, u64 id, block_id exchange, std::string_view reason) {
    log_warning(LOG_TOPIC_DATABASE, "Exchange restore skipped % % of exchange %: %", what, id, exchange, reason);
}

// Checks in order: duplicate id, no book for the item, volume or price below 1. Example: a stored
// row with price 0 is logged as "no volume or no price" and nothing is allocated.
template <typename O>
O* add_persisted(Exchange* exchange, const O& stored) {
    using P = Projected<O>;
    if (!exchange) return nullptr;
    auto& table = P::table(*exchange);
    if (table.count(stored.id) != 0) {
        log_skipped(P::name, stored.id.value, exchange->id, "already present");
        return nullptr;
    }
    OrderBook* book = get_orderbook(exchange, item_type_of(stored.item_type));
    if (!book) {
        log_skipped(P::name, stored.id.value, exchange->id, "no order book for its item");
        return nullptr;
    }
    if (stored.volume < 1 || stored.price < 1) {
        log_skipped(P::name, stored.id.value, exchange->id, "no volume or no price");
        return nullptr;
    }
    O* order = new O();
    order->id = stored.id;
    order->owner_id = stored.owner_id;
    order->item_type = stored.item_type;
    order->price = stored.price;
    order->volume = stored.volume;
    order->time = stored.time;
    table[order->id] = order;
    // Marked saved, so a later change makes the flush update this row instead of creating it
    // again.
    P::mark_saved(order->id, exchange->id);
    P::link(book, order);
    return order;
}

void restore_transactions(Exchange* exchange, const std::vector<Transaction>& rows) {
    for (const Transaction& row : rows) {
        OrderBook* book = get_orderbook(exchange, item_type_of(row.item_type));
        if (!book) {
            log_skipped("transaction", row.id.value, exchange->id, "no order book for its item");
            continue;
        }
        // Rows come in id order; a book already past this id holds it.
        if (find_exchange_transaction(exchange, row.id) || (!book->fillbook.empty() && book->fillbook.back().id >= row.id)) {
            log_skipped("transaction", row.id.value, exchange->id, "already present");
            continue;
        }
        book->fillbook.push_back(row);
        transaction_persistence_state(row.id, exchange->id, true)->saved = true;
    }
}

}  // namespace

// One table for the process; installers write their senders into it and every projection reads
// from it.
ExchangeProjectionOutputs& exchange_projection_outputs() {
    static ExchangeProjectionOutputs outputs;
    return outputs;
}

bool project_server_exchange_change(const CommittedWorldChange& change) {
    // The change's scope id is the exchange's block id.
    Exchange* exchange = get_exchange_globally_raw(block_id{change.scope_id});
    if (!exchange) {
        log_warning(LOG_TOPIC_DATABASE, "exchange change projection skipped missing exchange=% kind=% id=%",
                    change.scope_id, change.kind, change.id);
        return false;
    }
    switch (change.kind) {
        // For asset changes the change id is a player id.
        case CommittedWorldObjectKind::EXCHANGE_ASSETS: return project_assets(exchange, player_id{change.id});
        case CommittedWorldObjectKind::EXCHANGE_BID_ORDER:
        case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER: return project_server_exchange_order_change(exchange, change);
        case CommittedWorldObjectKind::EXCHANGE_TRANSACTION:
            return project_server_exchange_transaction_change(exchange, change);
        default: return false;
    }
}

bool project_server_exchange_order_change(Exchange* exchange, const CommittedWorldChange& change) {
    // Guarded because it is reachable directly, not only through the dispatch above.
    if (!exchange) return false;
    switch (change.kind) {
        case CommittedWorldObjectKind::EXCHANGE_BID_ORDER: return project_order<BidOrder>(exchange, change);
        case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER: return project_order<AskOrder>(exchange, change);
        default: return false;
    }
}

// The operation is not read: every change of this kind is projected and sent as a new fill.
bool project_server_exchange_transaction_change(Exchange* exchange, const CommittedWorldChange& change) {
    const Transaction* fill = find_exchange_transaction(exchange, transaction_id{change.id});
    if (!fill) return false;
    const ExchangeProjectionOutputs& outputs = exchange_projection_outputs();
    if (outputs.project_transaction) outputs.project_transaction(exchange->id, *fill);
    transaction_persistence_mark_dirty(fill->id, exchange->id);
    if (const std::vector<player_id>* subscribers = server_exchange_subscribers(exchange->id)) {
        for (player_id player : *subscribers) {
            if (outputs.send_init_transaction) outputs.send_init_transaction(exchange->pos, exchange->id, *fill, player);
        }
    }
    return true;
}

// Builds parallel copies, so stacks[i] belongs with slots[i].
void send_exchange_items_snapshot(Exchange* exchange, player_id player) {
    if (!exchange || !get_player(player)) return;
    ENetPeer* peer = server_player_session_peer(player);
    if (!peer) return;
    thread_local std::vector<item_id> ids;
    thread_local std::vector<ItemStack> stacks;
    thread_local std::vector<ItemSlot> slots;
    stacks.clear();
    slots.clear();
    // false leaves out used-up stacks; a stack without a slot is skipped below.
    exchange_player_all_stacks(exchange, player, false, ids);
    for (item_id id : ids) {
        const ItemSlot* slot = get_item_slot(id);
        if (!slot) continue;
        stacks.push_back(*get_item_raw(id));
        slots.push_back(*slot);
    }
    if (auto send = exchange_projection_outputs().send_items_snapshot) send(peer, exchange->pos, exchange->id, stacks, slots);
}

// Bids, asks and fills are read separately, so one failed read does not stop the others.
void restore_exchange_market(Exchange* exchange) {
    if (!exchange) return;
    DbState* db = persistence_bound_db();
    if (!db) return;
    const DbRead<std::vector<BidOrder>> bids = db_read_bid_orders(*db, exchange->id);
    if (bids.ok()) {
        for (const BidOrder& stored : bids.value()) add_persisted_bid_to_exchange(exchange, stored);
    } else {
        log_error(LOG_TOPIC_DATABASE, "Failed to read bid orders for exchange %: %", exchange->id, bids.error());
    }
    const DbRead<std::vector<AskOrder>> asks = db_read_ask_orders(*db, exchange->id);
    if (asks.ok()) {
        for (const AskOrder& stored : asks.value()) add_persisted_ask_to_exchange(exchange, stored);
    } else {
        log_error(LOG_TOPIC_DATABASE, "Failed to read ask orders for exchange %: %", exchange->id, asks.error());
    }
    const DbRead<std::vector<Transaction>> fills = db_read_transactions(*db, exchange->id);
    if (fills.ok()) {
        restore_transactions(exchange, fills.value());
    } else {
        log_error(LOG_TOPIC_DATABASE, "Failed to read transactions for exchange %: %", exchange->id, fills.error());
    }
    // The chunk's stacks were read back into the exchange's slots before.
    exchange_assets_reindex(exchange);
}

// Thin wrappers that pick the side for the template.
BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& stored) { return add_persisted(exchange, stored); }
AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& stored) { return add_persisted(exchange, stored); }

}  // namespace tamrik
