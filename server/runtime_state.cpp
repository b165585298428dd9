#include "server/runtime_state.h"

#include "engine/assert.h"
#include "engine/lifetime.h"
#include "game/world/chunk.h"

namespace tamrik {

ServerState server_state;
ENetHost* server_host = nullptr;
DbState server_db;

s64 logged_in_player_count = 0;

void reset_logged_in_player_count() { logged_in_player_count = 0; }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_LAST, reset_logged_in_player_count);

void server_raise_id_counter(std::atomic<u64>& counter, u64 stored_max) {
    const u64 next = stored_max + 1;
    u64 current = counter.load(std::memory_order_relaxed);
    while (current < next && !counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}


s64 server_tilemap_chunk_count() { return static_cast<s64>(server_state.tilemap->chunk_table.size()); }

}  // namespace tamrik
