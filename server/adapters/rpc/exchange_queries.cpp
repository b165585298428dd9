// The exchange queries: the answer builders and the four request handlers
// that send them to the requester.
#include "server/adapters/rpc/exchange_queries.h"

#include <algorithm>
#include <string_view>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/order_books.h"
#include "game/item/item_pool.h"
#include "generated/rpc_dispatch.h"
#include "generated/rpc_events.h"
#include "generated/world_block_lookups.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/player_sessions.h"

namespace tamrik {

namespace {

// Copies the non-null orders not flagged removed from a pair-keyed table, in the table's iteration
// order, keeping at most EXCHANGE_SNAPSHOT_MAX_ENTRIES; side only names the table in the warning
// line.
template <class Order, class Table>
std::vector<Order> live_orders(const Table& table, std::string_view side, block_id exchange) {
    // A first pass counts every live order, so the reserve is sized and the warning can report
    // kept against live, e.g. cap of the list against 300 live orders.
    s64 live = 0;
    for (const auto& entry : table) live += entry.second != nullptr && !entry.second->removed ? 1 : 0;
    std::vector<Order> list;
    list.reserve(static_cast<std::size_t>(std::min(live, EXCHANGE_SNAPSHOT_MAX_ENTRIES)));
    for (const auto& [id, order] : table) {
        if (order == nullptr || order->removed) continue;
        // Checked before each copy, so a full list ends the scan at once.
        if (static_cast<s64>(list.size()) >= EXCHANGE_SNAPSHOT_MAX_ENTRIES) break;
        list.push_back(*order);
    }
    if (live > EXCHANGE_SNAPSHOT_MAX_ENTRIES) {
        log_warning(LOG_TOPIC_NETWORK, "Cut the % snapshot of exchange % to % of % orders.", side, exchange,
                    EXCHANGE_SNAPSHOT_MAX_ENTRIES, live);
    }
    return list;
}

// The requester's peer when the requester and the exchange exist; the
// exchange through `found`.
ENetPeer* query_peer(world_tile exchange_tile, block_id exchange, Exchange** found) {
    // The requester is the client whose request this thread is handling.
    const Player* player = server_thread_context().network_client.player;
    *found = get_exchange_in_ready_chunk(exchange_tile, exchange);
    // Either one missing yields null, and the handler then sends nothing; found is written even
    // when null.
    if (player == nullptr || *found == nullptr) return nullptr;
    return server_player_session_peer(player);
}

}  // namespace

std::vector<BidOrder> exchange_bid_orders_answer(const Exchange& exchange) {
    return live_orders<BidOrder>(exchange.bid_orders, "bid-order", exchange.id);
}

std::vector<AskOrder> exchange_ask_orders_answer(const Exchange& exchange) {
    return live_orders<AskOrder>(exchange.ask_orders, "ask-order", exchange.id);
}

// Takes a non-const exchange because get_orderbook is given a non-const pointer.
std::vector<Transaction> exchange_transactions_answer(Exchange& exchange) {
    std::vector<Transaction> list;
    for (const ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        const OrderBook* book = get_orderbook(&exchange, item);
        // A tradeable item without a book adds nothing.
        if (book == nullptr) continue;
        const std::vector<Transaction>& fills = book->fillbook;
        // The newest fills are at the end of fillbook, so the tail is copied in book order: with
        // 40 fills and 16 kept, fills 24 to 39; a shorter book gives all of its fills.
        const std::size_t kept = std::min(fills.size(), static_cast<std::size_t>(EXCHANGE_TRANSACTIONS_PER_BOOK));
        list.insert(list.end(), fills.end() - static_cast<std::ptrdiff_t>(kept), fills.end());
    }
    return list;
}

ExchangeItemsAnswer exchange_items_answer(const Exchange& exchange, player_id player, s64 max_entries) {
    // Free stacks first, each part in slot order.
    std::vector<const ItemStack*> free_stacks;
    std::vector<const ItemStack*> reserved_stacks;
    for (const ItemSlot& slot : exchange.item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        // Empty slots and other players' stacks are skipped.
        if (stack == nullptr || stack->owner_id != player) continue;
        (has_flag(stack->state, ITEM_STATE::RESERVED) ? reserved_stacks : free_stacks).push_back(stack);
    }
    ExchangeItemsAnswer answer;
    const s64 owned = static_cast<s64>(free_stacks.size() + reserved_stacks.size());
    // The free list is drained before the reserved one, so the cap drops reserved stacks first.
    for (const std::vector<const ItemStack*>* part : {&free_stacks, &reserved_stacks}) {
        for (const ItemStack* stack : *part) {
            if (static_cast<s64>(answer.stacks.size()) >= max_entries) break;
            const ItemSlot* live_slot = get_item_slot(stack->id);
            // A stack whose slot lookup by id fails is left out, so stacks and slots stay paired
            // index for index.
            if (live_slot == nullptr) continue;
            answer.stacks.push_back(*stack);
            answer.slots.push_back(*live_slot);
        }
    }
    // owned also counts stacks left out for lacking a slot, so the warning only fires on stacks
    // held beyond max_entries.
    if (owned > max_entries) {
        log_warning(LOG_TOPIC_NETWORK,
                    "Cut the exchange-items snapshot of exchange % for player % to % of % stacks, free stacks first.",
                    exchange.id, player, max_entries, owned);
    }
    return answer;
}

// ---- handlers ----

void handle_rpc_get_bid_orders(world_tile exchange_tile, block_id exchange) {
    Exchange* found = nullptr;
    ENetPeer* peer = query_peer(exchange_tile, exchange, &found);
    // A missing requester, exchange or session ends the request without an answer.
    if (peer == nullptr) return;
    send_rpc_bid_orders_snapshot(peer, exchange_tile, exchange, exchange_bid_orders_answer(*found));
}

void handle_rpc_get_ask_orders(world_tile exchange_tile, block_id exchange) {
    Exchange* found = nullptr;
    ENetPeer* peer = query_peer(exchange_tile, exchange, &found);
    if (peer == nullptr) return;
    send_rpc_ask_orders_snapshot(peer, exchange_tile, exchange, exchange_ask_orders_answer(*found));
}

void handle_rpc_get_transactions(world_tile exchange_tile, block_id exchange) {
    Exchange* found = nullptr;
    ENetPeer* peer = query_peer(exchange_tile, exchange, &found);
    if (peer == nullptr) return;
    send_rpc_transactions_snapshot(peer, exchange_tile, exchange, exchange_transactions_answer(*found));
}

void handle_rpc_get_exchange_items(world_tile exchange_tile, block_id exchange) {
    Exchange* found = nullptr;
    ENetPeer* peer = query_peer(exchange_tile, exchange, &found);
    if (peer == nullptr) return;
    // Stacks are matched by the client context's id, not by the player record query_peer checked.
    const ExchangeItemsAnswer answer = exchange_items_answer(*found, server_thread_context().network_client.id);
    send_rpc_exchange_items_snapshot(peer, exchange_tile, exchange, answer.stacks, answer.slots);
}

}  // namespace tamrik
