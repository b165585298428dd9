/*
 * Connects the exchange code to the server at start-up: the persistence flush's exchange writes,
 * the chunk teardown and hydration call sites, the cancellation of withdrawals and the
 * projection's replication outputs. server_exchange_chunk_teardown then runs once for every
 * exchange held by a chunk being torn down.
 */
#include "server/adapters/economy/exchange_adapters.h"

#include "game/economy/exchange_lifecycle.h"
#include "game/economy/exchange_requests.h"
#include "game/simulation/chunk_contents_teardown.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "server/adapters/economy/exchange_persistence.h"
#include "server/adapters/economy/exchange_projections.h"
#include "server/adapters/persistence/chunk_hydration.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

void install_exchange_adapters() {
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.flush_exchanges = &db_flush_exchanges;
    hooks.write_exchange_key = &exchange_write_persist_key;
    // Runs inside the chunk teardown the runtime installs.
    chunk_exchange_teardown() = &server_exchange_chunk_teardown;
    // A cancelled withdrawal gives its reserved units back under the guard.
    release_exchange_asset_call_site() = &exchange_withdrawal_cancelled;
    chunk_hydration_call_sites().restore_exchange_market = &restore_exchange_market;
    install_exchange_replication_senders();
}

void install_exchange_replication_senders() {
    ExchangeProjectionOutputs& outputs = exchange_projection_outputs();
    outputs.send_init_bid_order = &send_replication_init_bid_order;
    outputs.send_init_ask_order = &send_replication_init_ask_order;
    // send_replication_update_order and send_replication_destroy_order are overloaded for bid and
    // ask orders; each cast picks the overload matching the output's pointer type, which the bare
    // name could not select.
    outputs.send_update_bid_order =
        static_cast<void (*)(const BidOrder&, world_tile, block_id, player_id)>(&send_replication_update_order);
    outputs.send_update_ask_order =
        static_cast<void (*)(const AskOrder&, world_tile, block_id, player_id)>(&send_replication_update_order);
    outputs.send_destroy_bid_order =
        static_cast<void (*)(const BidOrder&, world_tile, block_id)>(&send_replication_destroy_order);
    outputs.send_destroy_ask_order =
        static_cast<void (*)(const AskOrder&, world_tile, block_id)>(&send_replication_destroy_order);
    outputs.send_init_transaction = &send_replication_init_transaction;
}

void server_exchange_chunk_teardown(Chunk* chunk) {
    // A null chunk is ignored.
    if (!chunk) return;
    for (Exchange& exchange : chunk->blocks._exchange) {
        // For each exchange, the adapter state kept under its id is released before its
        // authoritative runtime is deinitialised.
        release_server_exchange_adapter_state(exchange.id);
        deinit_exchange_authoritative_runtime(&exchange);
    }
}

}  // namespace tamrik
