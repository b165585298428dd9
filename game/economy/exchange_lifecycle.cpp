/*
 * Places, empties and tears down exchange blocks, and deletes orders whose removal has been
 * projected. Both the rollback of a placement and the destroy check refuse a populated exchange by
 * asserting exchange_authoritative_runtime_is_empty, which scans the order tables, the item slots
 * and every tradeable book. Teardown frees the market first, then hands each asset stack back to
 * the item model before the slots and the asset index are cleared.
 */
#include "game/economy/exchange_lifecycle.h"

#include "engine/assert.h"
#include "game/economy/order_books.h"
#include "game/item/item_pool.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

// Only an order already flagged removed is freed and erased; a missing or live order returns false
// and leaves the table as it was.
template <typename Table>
bool remove_removed(Table& table, u64 order_id) {
    auto found = table.find(typename Table::key_type{order_id});
    if (found == table.end() || !found->second->removed) return false;
    delete found->second;
    table.erase(found);
    return true;
}

}  // namespace

BlockSpawnResult spawn_exchange(player_id owner, world_tile tile) { return spawn_block_in_world<Exchange>(owner, tile); }

bool exchange_authoritative_runtime_is_empty(Exchange* exchange) {
    if (!exchange) return false;
    if (!exchange->bid_orders.empty() || !exchange->ask_orders.empty() || !exchange->item_slots.slots.empty()) {
        return false;
    }
    for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        const OrderBook* book = get_orderbook(exchange, item);
        if (!book->bidbook.tree.empty() || !book->askbook.tree.empty() || !book->fillbook.empty()) return false;
    }
    return true;
}

bool remove_exchange_from_world(world_tile tile, block_id id) {
    Exchange* exchange = get_exchange_from_chunk_raw(tile, id);
    if (!exchange) return false;
    tamrik_assert(exchange_authoritative_runtime_is_empty(exchange), "cannot rollback populated Exchange id=%",
                  exchange->id);
    // The market, slots and index are emptied while the block still exists, before the block
    // itself is removed.
    deinit_exchange_authoritative_runtime(exchange);
    return remove_block_from_world(tile, id);
}

void assert_exchange_may_be_destroyed(Exchange* exchange) {
    if (!exchange) return;
    tamrik_assert(exchange_authoritative_runtime_is_empty(exchange), "cannot destroy populated Exchange id=%",
                  exchange->id);
}

void deinit_exchange_authoritative_runtime(Exchange* exchange) {
    if (!exchange) return;
    deinit_exchange_market(exchange);
    std::vector<ItemSlot>& slots = exchange->item_slots.slots;
    // Each pass must shorten slots: the loop relies on a successful removal taking the last slot
    // out with its stack, and otherwise pops that slot here.
    while (!slots.empty()) {
        const item_id stack = slots.back().stack_id;
        // A slot whose stack cannot be taken out (its pool is gone) is
        // dropped with it.
        if (stack.value == 0 || !remove_item_from_owner(stack)) slots.pop_back();
    }
    slots.shrink_to_fit();
    // The index lists stack ids that are gone now, so it starts over empty.
    exchange->assets = ExchangeAssetIndex{};
}

void deinit_exchange_market(Exchange* exchange) { clear_exchange_market(exchange); }

void deinit_chunk_exchanges(Chunk* chunk) {
    if (!chunk) return;
    for (Exchange& exchange : chunk->blocks._exchange) deinit_exchange_authoritative_runtime(&exchange);
}

bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE order_type, u64 order_id) {
    if (!exchange || order_id == 0) return false;
    switch (order_type) {
        case ORDER_TYPE::BIDORDER: return remove_removed(exchange->bid_orders, order_id);
        case ORDER_TYPE::ASKORDER: return remove_removed(exchange->ask_orders, order_id);
        default: return false;
    }
}

Exchange* get_exchange_in_ready_chunk(world_tile tile, block_id id) {
    if (!chunk_is_ready(get_chunk(tile))) return nullptr;
    return get_exchange_from_chunk(tile, id);
}

}  // namespace tamrik
