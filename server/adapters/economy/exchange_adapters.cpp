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
}

void server_exchange_chunk_teardown(Chunk* chunk) {
    if (!chunk) return;
    for (Exchange& exchange : chunk->blocks._exchange) {
        release_server_exchange_adapter_state(exchange.id);
        deinit_exchange_authoritative_runtime(&exchange);
    }
}

}  // namespace tamrik
