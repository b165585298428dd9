/*
 * Tears down a chunk's authoritative contents: first each workshop's runtime, then its exchanges
 * through a replaceable hook. The hook defaults to deinit_chunk_exchanges, and setting it to null
 * skips the exchange teardown.
 */
#include "game/simulation/chunk_contents_teardown.h"

#include "game/economy/exchange_lifecycle.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"

namespace tamrik {

ChunkExchangeTeardown& chunk_exchange_teardown() {
    static ChunkExchangeTeardown teardown = &deinit_chunk_exchanges;
    return teardown;
}

void deinit_authoritative_chunk_contents(Chunk* chunk) {
    if (chunk == nullptr) return;
    for (Workshop& workshop : chunk->blocks._workshop) deinit_workshop_authoritative_runtime(&workshop);
    if (ChunkExchangeTeardown exchanges = chunk_exchange_teardown()) exchanges(chunk);
}

}  // namespace tamrik
