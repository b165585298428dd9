/*
 * Turns the exchange write queues into database statements once per frame, and writes single keys
 * for the frame flush's failure mode. OrderRows gives the bid and ask sides one shape, so
 * write_order, write_order_delete and apply_drops are each written once as templates.
 * db_flush_exchanges sends the retried deletes first, then ask orders, bid orders and
 * transactions, and skips every held key. Finished deletions are collected in drop lists and
 * applied only after every queued id has been visited. A write that fails is queued again and
 * waits for a later frame.
 */
#include "server/adapters/economy/exchange_persistence.h"

#include <vector>

#include "game/economy/exchange_lifecycle.h"
#include "game/economy/order_books.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/order_records.h"
#include "server/database/transaction_records.h"

namespace tamrik {

namespace {

// What differs between the two order tables.
template <typename O>
struct OrderRows;

// Routes each step to the bid tables. state() passes an empty exchange and false, so it only looks
// up and may return null; every caller checks for that.
template <>
struct OrderRows<BidOrder> {
    using Id = bid_order_id;
    using State = BidOrderPersistenceState;
    static constexpr ORDER_TYPE type = ORDER_TYPE::BIDORDER;
    static constexpr PersistKind kind = PersistKind::BID_ORDER;
    static constexpr PersistKind delete_kind = PersistKind::BID_ORDER_DELETE;
    static State* state(Id id) { return bid_order_persistence_state(id, {}, false); }
    static void remove_state(Id id) { remove_bid_order_persistence_state(id); }
    static void requeue(Id id) { queue_bid_order_persistence_write(id); }
    static void retry_delete(Id id) { queue_bid_order_persistence_delete_retry(id); }
    static BidOrder* find(Exchange* exchange, Id id) { return get_bid_order(exchange, id); }
    // The row is created with the order's own id, so the database row and the in-memory order
    // share one key.
    static bool create(DbState& db, const BidOrder& order, block_id exchange) {
        return db_create_bid_order(db, order.owner_id, exchange, order.item_type, order.price, order.volume, order.id)
            .outcome.ok;
    }
    // Only the volume goes to an existing row; owner, item and price are sent once, by create.
    static bool update(DbState& db, const BidOrder& order) { return db_update_bid_order_volume(db, order.id, order.volume).ok; }
    static bool remove(DbState& db, Id id) { return db_delete_bid_order(db, id).ok; }
    static void count(DbFlushStats& stats) { stats.bids += 1; }
};

template <>
struct OrderRows<AskOrder> {
    using Id = ask_order_id;
    using State = AskOrderPersistenceState;
    static constexpr ORDER_TYPE type = ORDER_TYPE::ASKORDER;
    static constexpr PersistKind kind = PersistKind::ASK_ORDER;
    static constexpr PersistKind delete_kind = PersistKind::ASK_ORDER_DELETE;
    static State* state(Id id) { return ask_order_persistence_state(id, {}, false); }
    static void remove_state(Id id) { remove_ask_order_persistence_state(id); }
    static void requeue(Id id) { queue_ask_order_persistence_write(id); }
    static void retry_delete(Id id) { queue_ask_order_persistence_delete_retry(id); }
    static AskOrder* find(Exchange* exchange, Id id) { return get_ask_order(exchange, id); }
    static bool create(DbState& db, const AskOrder& order, block_id exchange) {
        return db_create_ask_order(db, order.owner_id, exchange, order.item_type, order.price, order.volume, order.id)
            .outcome.ok;
    }
    static bool update(DbState& db, const AskOrder& order) { return db_update_ask_order_volume(db, order.id, order.volume).ok; }
    static bool remove(DbState& db, Id id) { return db_delete_ask_order(db, id).ok; }
    static void count(DbFlushStats& stats) { stats.asks += 1; }
};

// An order whose deletion is done: dropped after the pass.
struct Drop {
    block_id exchange{};
    u64 order = 0;
};

// The live exchange that holds the states of this id; null when it is gone
// or flagged DESTROYED.
Exchange* writable_exchange(block_id id) {
    Exchange* exchange = get_exchange_globally_raw(id);
    if (!exchange || has_flag(exchange->state, BLOCK_STATE::DESTROYED)) return nullptr;
    return exchange;
}

// Decides per id: a requested delete wins over a dirty write, so an order that is both dirty and
// awaiting deletion sends only its delete.
template <typename O>
void write_order(DbState& db, u64 raw_id, DbFlushStats& stats, std::vector<Drop>& drops) {
    using Rows = OrderRows<O>;
    const typename Rows::Id id{raw_id};
    typename Rows::State* state = Rows::state(id);
    if (!state) return;
    Exchange* exchange = writable_exchange(state->exchange_id);
    if (!exchange) return;
    if (state->delete_requested) {
        // Example: an order placed and cancelled inside one frame was never saved, so it is
        // dropped without any statement.
        if (!state->saved) {
            // Never written: nothing to delete.
            stats.never_submitted_deletes += 1;
            drops.push_back(Drop{exchange->id, raw_id});
        } else if (Rows::remove(db, id)) {
            stats.deletes += 1;
            drops.push_back(Drop{exchange->id, raw_id});
        } else {
            // The state keeps delete_requested, so the requeued id takes this branch again next
            // frame.
            Rows::requeue(id);
        }
        return;
    }
    // A queued id whose state is clean and not deleting costs nothing.
    if (!state->dirty) return;
    const O* order = Rows::find(exchange, id);
    if (!order) {
        // Nothing left to write from.
        Rows::remove_state(id);
        return;
    }
    // saved picks the statement. First flush after placement: saved is false, so create; a later
    // partial fill: saved is true, so a volume update.
    const bool written = state->saved ? Rows::update(db, *order) : Rows::create(db, *order, exchange->id);
    // The state may have moved: the writers do not touch the tables, but
    // look it up again all the same.
    state = Rows::state(id);
    if (!state) return;
    if (written) {
        state->dirty = false;
        state->saved = true;
        Rows::count(stats);
    } else {
        // dirty stays true, so the next frame sends the same statement again.
        Rows::requeue(id);
    }
}

// Removes the persistence state first, then frees the order from its exchange through
// remove_projected_exchange_order.
template <typename O>
void apply_drops(const std::vector<Drop>& drops) {
    using Rows = OrderRows<O>;
    for (const Drop& drop : drops) {
        Rows::remove_state(typename Rows::Id{drop.order});
        remove_projected_exchange_order(get_exchange_globally_raw(drop.exchange), Rows::type, drop.order);
    }
}

// Serves ids handed back after failed deletes: no state is consulted, only the row; a failure goes
// to the retry queue, not the write queue.
template <typename O>
void write_order_delete(DbState& db, u64 raw_id, DbFlushStats& stats) {
    using Rows = OrderRows<O>;
    if (Rows::remove(db, typename Rows::Id{raw_id})) {
        stats.deletes += 1;
    } else {
        Rows::retry_delete(typename Rows::Id{raw_id});
    }
}

// Transactions are only created here. A missing state, exchange or fill ends the write silently
// and nothing is requeued.
void write_transaction(DbState& db, u64 raw_id, DbFlushStats& stats) {
    const transaction_id id{raw_id};
    TransactionPersistenceState* state = transaction_persistence_state(id, {}, false);
    if (!state || !state->dirty) return;
    Exchange* exchange = writable_exchange(state->exchange_id);
    if (!exchange) return;
    const Transaction* fill = find_exchange_transaction(exchange, id);
    if (!fill) return;
    const bool written = db_create_transaction(db, fill->price, fill->volume, exchange->id, fill->item_type,
                                               fill->buyer_id, fill->seller_id, fill->game_created, id)
                             .outcome.ok;
    state = transaction_persistence_state(id, {}, false);
    if (!state) return;
    if (written) {
        state->dirty = false;
        state->saved = true;
        stats.transactions += 1;
    } else {
        queue_transaction_persistence_write(id);
    }
}

bool held(PersistKind kind, u64 id) { return persistence_is_held(PersistKey{kind, id}); }

}  // namespace

// Deletes run before order writes, and drops are applied only after all writes.
void db_flush_exchanges(DbState& db, DbFlushStats& stats) {
    // Kept across frames: the queues and these buffers trade storage.
    static TakenExchangeWrites taken;
    static std::vector<Drop> ask_drops;
    static std::vector<Drop> bid_drops;
    persistence_take_exchange_writes(taken);
    // Cleared here, so a drop list holds only this frame's finished deletions.
    ask_drops.clear();
    bid_drops.clear();
    // A held write is the failure mode's to send.
    for (u64 id : taken.ask_deletes) {
        if (!held(PersistKind::ASK_ORDER_DELETE, id)) write_order_delete<AskOrder>(db, id, stats);
    }
    for (u64 id : taken.bid_deletes) {
        if (!held(PersistKind::BID_ORDER_DELETE, id)) write_order_delete<BidOrder>(db, id, stats);
    }
    for (u64 id : taken.asks) {
        if (!held(PersistKind::ASK_ORDER, id)) write_order<AskOrder>(db, id, stats, ask_drops);
    }
    for (u64 id : taken.bids) {
        if (!held(PersistKind::BID_ORDER, id)) write_order<BidOrder>(db, id, stats, bid_drops);
    }
    for (u64 id : taken.transactions) {
        if (!held(PersistKind::TRANSACTION, id)) write_transaction(db, id, stats);
    }
    apply_drops<AskOrder>(ask_drops);
    apply_drops<BidOrder>(bid_drops);
}

// One key at a time: its own drop list is applied at once. Kinds that are not exchange kinds are
// ignored.
void exchange_write_persist_key(DbState& db, PersistKey key, DbFlushStats& stats) {
    std::vector<Drop> drops;
    switch (key.kind) {
        case PersistKind::BID_ORDER:
            write_order<BidOrder>(db, key.id, stats, drops);
            apply_drops<BidOrder>(drops);
            break;
        case PersistKind::ASK_ORDER:
            write_order<AskOrder>(db, key.id, stats, drops);
            apply_drops<AskOrder>(drops);
            break;
        case PersistKind::TRANSACTION: write_transaction(db, key.id, stats); break;
        case PersistKind::BID_ORDER_DELETE: write_order_delete<BidOrder>(db, key.id, stats); break;
        case PersistKind::ASK_ORDER_DELETE: write_order_delete<AskOrder>(db, key.id, stats); break;
        default: break;
    }
}

}  // namespace tamrik
