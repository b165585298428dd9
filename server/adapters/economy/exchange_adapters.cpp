#include "server/adapters/economy/exchange_adapters.h"

#include "game/economy/exchange_lifecycle.h"
#include "game/world/chunk.h"
#include "server/adapters/economy/exchange_persistence.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/persistence/persistence_flush.h"

namespace tamrik {

void install_exchange_adapters() {
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.flush_exchanges = &db_flush_exchanges;
    hooks.write_exchange_key = &exchange_write_persist_key;
    world_tilemap().chunk_teardown_hook = &server_exchange_chunk_teardown;
}

void server_exchange_chunk_teardown(Chunk* chunk) {
    if (!chunk) return;
    for (Exchange& exchange : chunk->blocks._exchange) {
        release_server_exchange_adapter_state(exchange.id);
        deinit_exchange_authoritative_runtime(&exchange);
    }
}

}  // namespace tamrik
